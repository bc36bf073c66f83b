// The constructors of the controller families, as the factory builds them after it has
// confirmed which one answers on a bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "led/rgb/controller.hpp"

namespace tarn::led::rgb {

// Sleeps the calling thread; tests count the pauses instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleep_thread(std::chrono::milliseconds d);

// ENE: the controller name (0x1000–0x100F up to the first zero byte) and the 64-byte
// configuration table choose the colour bases and the LED count.
RgbControllerPtr make_ene_controller(I2cBusPtr bus, std::uint8_t address, std::string_view name,
                                     std::span<const std::uint8_t> config);
RgbControllerPtr make_aura_controller(I2cBusPtr bus, std::uint8_t address);
// generation 0 (MsiGpu) or 1 (MsiGpuV2).
RgbControllerPtr make_msi_controller(I2cBusPtr bus, std::uint8_t address, int generation,
                                     Sleeper sleep = sleep_thread);

}  // namespace tarn::led::rgb
