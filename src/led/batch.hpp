// One effect on up to 32 GPUs at once: controllers opened in parallel, then applied
// together behind a barrier.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "led/request.hpp"
#include "led/state.hpp"

namespace tarn::led {

// Starts one thread of the batch's apply phase; throws std::system_error when the system
// cannot (as std::jthread does). Tests make it fail.
using BatchThreadStarter = std::function<std::jthread(std::function<void()>)>;

// The record of a card whose apply thread could not be started.
inline constexpr std::string_view kEffectThreadNotStarted = "LED effect task could not be started";

// Never fails once started: each GPU's outcome is in its record.
json::Value apply_led_effect_batch(const LedState& state,
                                   const std::vector<std::pair<std::uint32_t, LedTarget>>& targets,
                                   const EffectRequest& request,
                                   const std::filesystem::path& manifest,
                                   const BatchThreadStarter& start_thread = {});

}  // namespace tarn::led
