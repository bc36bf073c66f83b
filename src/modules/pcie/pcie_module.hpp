// The `pcie` module: AER error counters of the GPUs' PCI functions, and host–device copy
// bandwidth measured in this process through the CUDA driver. It keeps no state; every
// command is answered from fresh reads, and neither command fails with a ModuleError.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "gpu/aer.hpp"
#include "gpu/backend.hpp"
#include "gpu/cuda/library.hpp"
#include "link/module.hpp"

namespace tarn::modules::pcie {

inline constexpr std::string_view kName = "pcie";
inline constexpr std::string_view kPcieAer = "cmd:pcie_aer";
inline constexpr std::string_view kPcieBandwidth = "cmd:pcie_bandwidth";
inline constexpr std::string_view kStatusDetail = "aer read; bandwidth in-process (libcuda)";
inline constexpr std::string_view kBandwidthImage = "in-process (libcuda)";

class PcieModule final : public link::Module {
 public:
  // sysfs_root: where the PCI device directories are; clock: times the copies (the steady
  // clock unless a test hands in another).
  explicit PcieModule(std::filesystem::path sysfs_root = gpu::kSysfsPciDevices,
                      gpu::cuda::MonotonicClock clock = {});

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }

 private:
  std::filesystem::path sysfs_root_;
  gpu::cuda::MonotonicClock clock_;
};

// The "cmd:pcie_bandwidth" reply (a task: the backend and the measurement run on the
// blocking pool). Failures are reported inside the reply.
rt::Awaitable<json::Value> pcie_bandwidth(json::Value payload,
                                          std::shared_ptr<const gpu::GpuBackend> gpu,
                                          gpu::cuda::MonotonicClock clock = {});

// The GPU ids a bandwidth payload asks for: the unsigned integers of "gpuIds" in order;
// none when the key is absent, not an array or yields nothing.
std::vector<std::uint64_t> requested_gpu_ids(const json::Value& payload);

}  // namespace tarn::modules::pcie
