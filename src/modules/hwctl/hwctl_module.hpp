// The `hwctl` module: a detailed record of every GPU, and clock and power changes through
// the GPU backend. Every backend call runs on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "gpu/backend.hpp"
#include "link/module.hpp"
#include "modules/hwctl/write_capability.hpp"

namespace tarn::modules::hwctl {

inline constexpr std::string_view kName = "hwctl";
inline constexpr std::string_view kHostNvidia = "cmd:host_nvidia";
inline constexpr std::string_view kApplyThrottles = "cmd:apply_throttles";
inline constexpr std::string_view kGpuDetails = "cmd:gpu_details";

// GPU model substrings (lower case, tried in order) that the "bench" target locks at 1200 MHz.
inline constexpr std::string_view kBenchClockTargets[] = {
    "a100", "rtx 30", "rtx30",  "a40",   "a5000", "a6000",  "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200",   "rtx 20", "rtx20", "t4",    "rtx 50", "rtx50", "b200",   "b100"};
inline constexpr std::uint32_t kBenchClockMhz = 1200;

class HwctlModule final : public link::Module {
 public:
  // runtime_kind answers the engine runtime ("docker" or "process"), asked on every write
  // command; proc_status is where the privilege checks read this process's status.
  explicit HwctlModule(std::function<std::string()> runtime_kind,
                       std::filesystem::path proc_status = kProcSelfStatus);

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  // Calls NVML (device count, write blocker): callers on the runtime run it on the
  // blocking pool.
  link::ModuleStatus status(const link::CommandContext& ctx) const override;

 private:
  std::function<std::string()> runtime_kind_;
  std::filesystem::path proc_status_;
};

// The commands as blocking functions over a backend (the module runs them on the pool).
link::HandlerResult gpu_details(const gpu::GpuBackend& gpu);
link::HandlerResult host_nvidia(const gpu::GpuBackend& gpu, const json::Value& payload,
                                const std::filesystem::path& proc_status = kProcSelfStatus);
link::HandlerResult apply_throttles(const gpu::GpuBackend& gpu, const json::Value& payload,
                                    const std::filesystem::path& proc_status = kProcSelfStatus);

}  // namespace tarn::modules::hwctl
