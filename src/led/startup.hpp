// LED work no command starts: the start-up replay of durable effects, the default preset
// for cards nobody chose an effect for, and the background discovery of the status report.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "led/rgb/report.hpp"
#include "led/state.hpp"

namespace tarn::led {

using GpuList = std::vector<gpu::GpuInventoryEntry>;

// The durable state is read from the manifest named here (start-up passes manifest_path()).
struct LedStartupDeps {
  std::filesystem::path manifest;
  rgb::DiscoveryReporting reporting;
};

// Replays the durable effects (awaited), then starts the default preset without waiting.
rt::Awaitable<void> led_startup(LedState state, GpuList gpus, LedStartupDeps deps);

// The number of effects shown again, or the read error. Takes no hardware lock, never saves.
std::expected<std::size_t, std::string> replay_durable_led_effects(
    const LedState& state, const GpuList& gpus, const std::filesystem::path& manifest);

void apply_default_led_preset(const LedState& state, const GpuList& gpus,
                              const std::optional<std::vector<std::uint32_t>>& candidates,
                              const std::filesystem::path& manifest);
void apply_default_led_preset_after_discovery(const LedState& state, const GpuList& gpus,
                                              const rgb::RgbDiscovery& discovery,
                                              const std::filesystem::path& manifest);
// One discovery of the RGB controllers, holding the hardware lock (taken before the
// probe-cache lock) for the discovery alone: its probes select registers on the same buses
// as the sessions, and an ENE register write is a select then a value, so a probe between
// the two would send a session's value to another register. Released before returning, so
// the caller may apply the default preset (which takes the lock itself).
rgb::RgbDiscovery discover_rgb_controllers_locked(const LedState& state,
                                                  const rgb::DiscoveryReporting& reporting);
// Fills the discovery cache; clears the pending flag however it ends.
void run_background_led_discovery(const LedState& state, const GpuList& gpus,
                                  const LedStartupDeps& deps);

// The first of "rainbow", "static", "direct" the table offers ("static" and "direct" only
// with colours); none when it offers none of them.
const rgb::EffectDescriptor* choose_default_preset_row(
    std::span<const rgb::EffectDescriptor> table);
// The default preset request from one effects-table row.
EffectRequest default_preset_request(const rgb::EffectDescriptor& row);

}  // namespace tarn::led
