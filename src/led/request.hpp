// What a "cmd:host_led" payload may ask for, and how a GPU index becomes the LED identity
// of a card on this node.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "gpu/records.hpp"
#include "led/error.hpp"
#include "led/rgb/controller.hpp"

namespace tarn::led {

struct EffectRequest {
  std::string effect;
  std::vector<rgb::RgbColor> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<rgb::EffectDirection> direction;
  bool operator==(const EffectRequest&) const = default;
};

// {"effect", "colors" (when any), "speed", "brightness", "direction" (each when set)}.
json::Object effect_request_json(const EffectRequest& r);

struct LedTarget {
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::optional<std::string> gpu_uuid;
  bool operator==(const LedTarget&) const = default;
};

std::expected<EffectRequest, LedError> parse_effect_request(const json::Object& payload);
std::expected<std::optional<std::uint8_t>, LedError> parse_percent_field(
    const json::Object& payload, std::string_view key);
// 1..32 distinct indices.
std::expected<std::vector<std::uint32_t>, LedError> read_gpu_indices(const json::Object& payload);

// Trimmed, A-Z lowered: how LED identities compare.
std::string lower_trimmed(std::string_view s);

// Nothing when the PCI bus id does not normalise. A MIG instance carries its parent's UUID.
std::optional<LedTarget> led_target_identity(const gpu::GpuInventoryEntry& entry);

using Inventory = std::expected<std::vector<gpu::GpuInventoryEntry>, std::string>;

std::expected<LedTarget, LedError> resolve_led_target(const Inventory& inventory,
                                                      std::uint32_t index);
std::expected<std::vector<std::pair<std::uint32_t, LedTarget>>, LedError> resolve_led_targets(
    const std::vector<gpu::GpuInventoryEntry>& inventory,
    const std::vector<std::uint32_t>& indices);

}  // namespace tarn::led
