// Durable LED effects: the "ledEffects" entries of worker-state.json, their validity, the
// merge that saves applied effects and the read that gives the valid ones back.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "led/request.hpp"
#include "manifest/led_effect.hpp"

namespace tarn::led {

namespace fs = std::filesystem;

struct DurableLedEffect {
  LedTarget target;
  EffectRequest request;
};

struct AppliedLedEffect {
  LedTarget target;
  EffectRequest request;
};

struct DurableLedState {
  std::vector<DurableLedEffect> entries;
  std::vector<std::string> invalid;  // "LED state entry {i}: {error}"
};

// Trimmed and lower-cased; an empty UUID becomes absent. "LED identity requires a PCI
// address, GPU name and vendor".
std::expected<LedTarget, std::string> normalize_led_identity(LedTarget t);
std::expected<DurableLedEffect, std::string> validate_persisted_led_effect(
    const manifest::PersistedLedEffect& e);
std::expected<json::Value, std::string> persisted_led_effect_json(const AppliedLedEffect& e);

// Merges the effects into the worker state beside the manifest under the worker-state
// lock; an unchanged state whose file is already 0600 is not written.
std::expected<void, std::string> save_durable_led_effects(
    const fs::path& manifest, const std::vector<AppliedLedEffect>& effects);
std::expected<DurableLedState, std::string> read_durable_led_state(const fs::path& manifest);
// The manifest named by the environment or the default.
std::expected<DurableLedState, std::string> read_durable_led_state();

// (GPU index, current pciBdf) of the saved GPU: by UUID when it has one, else by pciBdf,
// name and vendor.
std::expected<std::pair<std::uint32_t, std::string>, std::string> resolve_saved_effect_gpu(
    const DurableLedEffect& entry, const std::vector<gpu::GpuInventoryEntry>& inventory);

}  // namespace tarn::led
