// One effect on up to 32 GPUs at once: controllers opened in parallel, then applied
// together behind a barrier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "led/request.hpp"
#include "led/state.hpp"

namespace tarn::led {

// Never fails once started: each GPU's outcome is in its record.
json::Value apply_led_effect_batch(const LedState& state,
                                   const std::vector<std::pair<std::uint32_t, LedTarget>>& targets,
                                   const EffectRequest& request,
                                   const std::filesystem::path& manifest);

}  // namespace tarn::led
