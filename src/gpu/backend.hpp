// What the rest of the worker may ask of the GPUs. One backend object per process, shared.
//
// Every operation is a synchronous call that blocks for as long as the driver takes. Code
// running as a task must not call it directly: use the awaitable forms in gpu/async.hpp,
// which run the call on the blocking pool. The NVML backend logs a warning and counts
// (`runtime_thread_calls`) every call it receives on a runtime scheduler thread, so a
// stray direct call shows up in logs and tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/records.hpp"

namespace tarn::gpu {

// A value or the one-line failure text.
template <class T>
using GpuResult = std::expected<T, std::string>;

class GpuBackend {
 public:
  virtual ~GpuBackend() = default;
  // The order of the operations is fixed; a second implementation keeps it.
  virtual std::string_view vendor_name() const = 0;
  virtual GpuResult<std::uint32_t> device_count() const = 0;
  virtual std::optional<std::string> driver_version() const = 0;
  virtual GpuResult<std::vector<GpuDevice>> snapshot() const = 0;
  virtual GpuResult<std::vector<GpuInventoryEntry>> inventory() const = 0;
  virtual GpuResult<std::vector<GpuThrottleState>> throttle_state(
      const std::vector<std::uint32_t>& indices) const = 0;
  virtual GpuResult<std::vector<GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>& indices) const = 0;
  virtual GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view uuid) const = 0;
  virtual GpuResult<GpuLiveTelemetry> live_telemetry(std::string_view uuid) const = 0;
  virtual GpuResult<std::vector<GpuDetails>> details() const = 0;
  virtual std::optional<GpuClockFacts> clock_facts(std::uint32_t index) const = 0;
  virtual std::optional<PcieLink> pcie_link(std::uint32_t index) const = 0;
  virtual GpuResult<void> set_persistence_mode(std::uint32_t index, std::uint32_t mode) const = 0;
  virtual GpuResult<void> lock_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                      std::uint32_t max_mhz) const = 0;
  virtual GpuResult<void> reset_clocks(std::uint32_t index) const = 0;
  virtual GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const = 0;
};

// The production backend: opens "libnvidia-ml.so.1" and initialises NVML once. A failure
// is kept as "NVML init failed: {}" and answered by every operation that needs NVML.
std::shared_ptr<GpuBackend> make_nvml_backend();
// The same over another library name (tests use a name that cannot be found).
std::shared_ptr<GpuBackend> make_nvml_backend(const std::string& library_name);

// Calls of the NVML backend made on a runtime scheduler thread since the process started.
std::uint64_t runtime_thread_calls();
// Whether the calling thread is one of the current runtime's scheduler threads.
bool on_runtime_thread();

}  // namespace tarn::gpu
