// The `gpu_reintegration` module: torture tests that prove a GPU healthy before it goes back
// into service, their cancellation, and burn-in load on a chosen set of GPUs. Every run is an
// operating-system thread of its own; the module keeps this session's runs and stops them all
// when the session ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "link/module.hpp"
#include "modules/gpu_reintegration/host.hpp"
#include "modules/gpu_reintegration/run_thread.hpp"
#include "modules/gpu_reintegration/torture.hpp"

namespace tarn::modules::gpu_reintegration {

inline constexpr std::string_view kName = "gpu_reintegration";
inline constexpr std::string_view kTortureStart = "cmd:gpu_torture_start";
inline constexpr std::string_view kTortureCancel = "cmd:gpu_torture_cancel";
inline constexpr std::string_view kBurnIn = "cmd:gpu_burn_in";
inline constexpr std::string_view kStatusDetail = "CUDA torture test and burn-in";
inline constexpr std::string_view kRunIdPrefix = "tarn-reintegration-";
inline constexpr std::size_t kMaxUuidBytes = 128;
inline constexpr std::uint64_t kMinDurationSec = 60;
inline constexpr std::uint64_t kMaxDurationSec = 3600;
inline constexpr std::size_t kMaxBurnInGpus = 64;
inline constexpr std::chrono::milliseconds kReleasePoll{50};
inline constexpr std::chrono::seconds kReleaseWait{3};
inline constexpr std::chrono::seconds kJoinLimit{10};

inline constexpr std::string_view kBusyTorture = "a torture test already runs on this GPU";
inline constexpr std::string_view kBusyBurnIn = "the burn-in did not release the GPU in time";
inline constexpr std::string_view kBusyWorkload = "a Tarnwell workload holds this GPU";

struct TortureStartRequest {
  std::string gpu_uuid;
  std::uint64_t duration_sec = 0;
};

// Strict payload readers; their errors are bad-payload errors with the fixed texts.
std::expected<TortureStartRequest, link::ModuleError> parse_torture_start(const json::Value& p);
std::expected<std::string, link::ModuleError> parse_torture_cancel(const json::Value& p);
// The accepted list: request order, repeats dropped.
std::expected<std::vector<std::string>, link::ModuleError> parse_burn_in(const json::Value& p);

// "tarn-reintegration-{kind}-{uuid}-{counter}".
std::string reintegration_run_id(std::string_view kind, std::string_view uuid,
                                 std::uint64_t counter);

// "gpu_busy: {reason}", a plain-message error.
link::ModuleError gpu_busy_error(std::string_view reason);

using HostFactory =
    std::function<std::shared_ptr<ReintegrationHost>(std::shared_ptr<const gpu::GpuBackend>)>;

class GpuReintegrationModule final : public link::Module {
 public:
  // host: gives the runs' host from the session's backend (the process-wide one unless a
  // test hands in another).
  explicit GpuReintegrationModule(HostFactory host = shared_reintegration_host);
  ~GpuReintegrationModule() override;

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  // Cancels and stops every run of the session and waits at most 10 s for their threads.
  rt::Awaitable<void> on_disconnect() override;

 private:
  struct TortureRunEntry {
    std::shared_ptr<std::atomic<bool>> cancel;
    RunThread thread;
  };
  struct BurnInRun {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> holds_gpu;
    RunThread thread;
  };

  std::shared_ptr<ReintegrationHost> host(const link::CommandContext& ctx) const;
  rt::Awaitable<link::HandlerResult> torture_start(json::Value payload,
                                                   const link::CommandContext& ctx);
  link::HandlerResult torture_cancel(const json::Value& payload);
  link::HandlerResult burn_in(const json::Value& payload, const link::CommandContext& ctx);

  HostFactory host_factory_;
  SharedTortureGpus torture_gpus_ = std::make_shared<TortureGpus>();
  core::Guarded<std::map<std::string, TortureRunEntry, std::less<>>> torture_runs_;
  core::Guarded<std::map<std::string, BurnInRun, std::less<>>> burn_ins_;
  core::Guarded<std::vector<RunThread>> retired_burn_ins_;
  std::atomic<std::uint64_t> run_counter_{0};
};

}  // namespace tarn::modules::gpu_reintegration
