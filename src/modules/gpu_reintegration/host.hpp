// What the torture and burn-in runs may ask of the node: the GPU, its CUDA test session, the
// workload GPU claims, the Xid journal and the clocks. One process-wide implementation over
// the GPU backend and the CUDA driver; tests hand the runs a scripted host and drive them in
// virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "gpu/backend.hpp"
#include "gpu/cuda/test_session.hpp"

namespace tarn::modules::gpu_reintegration {

// A span of monotonic time as the host hands it out and takes it.
struct HostDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  std::chrono::nanoseconds to_chrono() const {
    return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
  }
  // Negative spans become 0.
  static HostDuration from_chrono(std::chrono::nanoseconds d);
};

struct EccState {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;
  bool operator==(const EccState&) const = default;
};

// {corrected, uncorrected, retiredPending}, absent values as null.
json::Value to_json(const EccState& e);

using TestSessionResult = std::expected<std::unique_ptr<gpu::cuda::GpuTestSession>, std::string>;

class ReintegrationHost {
 public:
  virtual ~ReintegrationHost() = default;
  // The operations in their fixed order.
  virtual gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view uuid) = 0;
  virtual gpu::GpuResult<gpu::GpuLiveTelemetry> live_telemetry(std::string_view uuid) = 0;
  virtual EccState ecc_state(std::string_view uuid) = 0;
  virtual std::optional<std::string> driver_version() = 0;
  virtual std::optional<std::string> boot_id() = 0;
  // Codes journalled for the GPU with since <= time <= until, in journal order.
  virtual std::vector<std::uint64_t> xid_codes(std::string_view uuid, std::int64_t since,
                                               std::int64_t until) = 0;
  // Whether a workload other than a reintegration run holds the GPU.
  virtual bool gpu_held_by_workload(std::string_view uuid) = 0;
  // hold: record the run's claim on the GPU; otherwise release it.
  virtual void claim_gpu(std::string_view uuid, std::string_view run_id, bool hold) = 0;
  virtual TestSessionResult open_test_session(std::string_view uuid, bool burn_in) = 0;
  virtual std::uint32_t process_id() = 0;
  virtual std::uint64_t now_epoch_ms() = 0;
  virtual HostDuration monotonic_now() = 0;
  virtual void sleep_for(HostDuration d) = 0;
};

// The clocks of the production host: monotonic time since a process-wide instant and a
// blocking sleep. Tests may scale both.
struct HostClock {
  std::function<std::chrono::nanoseconds()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
};
HostClock steady_host_clock();

// The host over the GPU backend, the workload claims, the Xid journal and the CUDA driver.
std::shared_ptr<ReintegrationHost> make_reintegration_host(
    std::shared_ptr<const gpu::GpuBackend> backend, HostClock clock = steady_host_clock());

// The process's host, created from the backend on first use and kept for later sessions.
std::shared_ptr<ReintegrationHost> shared_reintegration_host(
    std::shared_ptr<const gpu::GpuBackend> backend);

}  // namespace tarn::modules::gpu_reintegration
