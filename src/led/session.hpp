// The LED sessions: locate, clear and effect on one GPU, and the building blocks the batch,
// the start-up replay and the default preset share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/json.hpp"
#include "led/error.hpp"
#include "led/request.hpp"
#include "led/state.hpp"

namespace tarn::led {

// 80 % white, r | g << 8 | b << 16.
inline constexpr std::uint32_t kLocateColor = 13421772;

// A fresh controller of the card, or NoController "{pci}: {reason}".
std::expected<rgb::RgbControllerPtr, rgb::RgbError> open_gpu_rgb_controller(
    const rgb::RgbPlatform& platform, const std::string& pci_bdf);

std::expected<rgb::ValidatedEffect, rgb::RgbError> validate_effect(
    const EffectRequest& request, std::span<const rgb::EffectDescriptor> table);

LedError rgb_error_to_module_error(const rgb::RgbError& e);

using LedReply = std::expected<json::Value, LedError>;

LedReply locate_gpu_led(const LedState& state, std::uint32_t gpu, const LedTarget& target);
LedReply clear_gpu_led_task(const LedState& state, std::uint32_t gpu);
// The caller holds the hardware lock.
LedReply clear_gpu_led(core::Guarded<LedSessions>& sessions, std::uint32_t gpu);
std::expected<void, LedError> clear_other_locates(core::Guarded<LedSessions>& sessions,
                                                  std::uint32_t gpu);
LedReply apply_led_effect(const LedState& state, std::uint32_t gpu, const LedTarget& target,
                          const EffectRequest& request, const std::filesystem::path& manifest);
// Validates, applies and records the GPU's last effect; the effect record.
std::expected<json::Object, LedError> apply_effect_to_controller(
    core::Guarded<LedSessions>& sessions, std::uint32_t gpu, rgb::RgbController& controller,
    const EffectRequest& request);

// "GPU {} is being located; clear locate before applying an effect".
LedError located_refusal(std::uint32_t gpu);

}  // namespace tarn::led
