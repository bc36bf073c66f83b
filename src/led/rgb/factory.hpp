// The controller factory: confirms which family answers on a bus, candidate by candidate,
// and builds it.
#pragma once

#include <span>
#include <variant>

#include "led/rgb/catalog.hpp"
#include "led/rgb/controller.hpp"

namespace tarn::led::rgb {

struct OpenedController {
  RgbControllerPtr controller;
  MatchedBy matched_by;
  IdentifiedBy identified_by;
};

// The first confirmed candidate's controller, or the bus handed back open and unchanged
// when none is confirmed (the caller closes it). A failed probe only moves on.
std::variant<OpenedController, I2cBusPtr> open_rgb_controller(
    I2cBusPtr bus, std::span<const ControllerCandidate> candidates, bool subsystem_device_known);

}  // namespace tarn::led::rgb
