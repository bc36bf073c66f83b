// One durable LED effect as worker-state.json keeps it (the `ledEffects` entries). The
// LED code owns what an entry means; the worker state only reads and writes the record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/json_decode.hpp"

namespace tarn::manifest {

namespace jd = json::jd;

struct PersistedLedEffect {
  std::optional<std::string> gpu_uuid;
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::string effect;
  std::vector<std::string> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<std::string> direction;  // "left" or "right"
  bool operator==(const PersistedLedEffect&) const = default;
};

// Strict: an object with only the nine members (none repeated), or an array of exactly
// nine values in member order. Errors are the reader's texts.
jd::Decoded<PersistedLedEffect> read_persisted_led_effect(jd::Reader& r);
std::expected<PersistedLedEffect, std::string> parse_persisted_led_effect(
    const boost::json::value& v);

// Always an object; absent gpuUuid/speed/brightness/direction and empty colors left out.
boost::json::value persisted_led_effect_to_value(const PersistedLedEffect& e);

}  // namespace tarn::manifest
