// The `led` module: locate, clear, effects and effect batches on the GPU cards' RGB
// controllers, the operator's LED program, the refresh of the discovery and the LED part of
// "cmd:host_status". It only dispatches and formats; the hardware work runs in the LED
// sessions on the blocking pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "led/startup.hpp"
#include "led/state.hpp"
#include "link/module.hpp"

namespace tarn::modules::led {

inline constexpr std::string_view kName = "led";
inline constexpr std::string_view kHostLed = "cmd:host_led";
inline constexpr std::string_view kHostLedRefresh = "cmd:host_led_refresh";

struct LedModuleDeps {
  std::function<std::string()> runtime_kind;  // default: engine_runtime_kind
  std::function<bool()> is_root;              // default: is_effective_root
  tarn::led::rgb::DiscoveryReporting reporting;
};

class LedModule final : public link::Module {
 public:
  explicit LedModule(tarn::led::LedState state, LedModuleDeps deps = {});

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  std::optional<json::Value> report(const link::CommandContext& ctx) const override;

 private:
  tarn::led::LedState state_;
  LedModuleDeps deps_;
};

// The reply of the LED program, or its refusal. The program's exit is awaited without a
// thread, however long it runs.
rt::Awaitable<std::expected<json::Value, tarn::led::LedError>> run_led_program(
    json::Value payload, std::filesystem::path manifest);

json::Array active_locate_gpus(const tarn::led::LedState& state);
json::Array last_effects_json(const tarn::led::LedState& state);
json::Array gpu_led_diagnostics(const tarn::led::rgb::RgbDiscovery& d,
                                const tarn::led::GpuList& inventory);
json::Array controllable_gpu_indices(const tarn::led::rgb::RgbDiscovery& d,
                                     const tarn::led::GpuList& inventory);

}  // namespace tarn::modules::led
