// The `monitor` module: live GPU statistics on and off, the GPU crash diagnostic and the
// Xid journal query, and, through its start hook, the session's periodic telemetry: the
// heartbeat, the error-report sender and the GPU timeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "gpu/records.hpp"
#include "health/engine_metrics.hpp"
#include "health/meminfo.hpp"
#include "link/module.hpp"

namespace tarn::modules::monitor {

inline constexpr std::string_view kName = "monitor";
inline constexpr std::string_view kGpuLiveStart = "cmd:gpu_live_start";
inline constexpr std::string_view kGpuLiveStop = "cmd:gpu_live_stop";
inline constexpr std::string_view kGpuCrashDiagnostic = "cmd:gpu_crash_diagnostic";
inline constexpr std::string_view kGpuXidJournal = "cmd:gpu_xid_journal";

inline constexpr std::string_view kHeartbeatEvent = "worker:heartbeat";
inline constexpr std::string_view kGpuStatsEvent = "worker:gpu_stats";
inline constexpr std::string_view kGpuEventEvent = "worker:gpu_event";
inline constexpr std::string_view kGpuTimelineEvent = "worker:gpu_timeline";

inline constexpr std::string_view kLiveLockPoisoned = "live lock poisoned";
inline constexpr std::string_view kNvmlUnavailable = "NVML unavailable";
inline constexpr std::size_t kMaxXidQueryGpus = 64;
inline constexpr std::size_t kMaxUuidBytes = 128;
// The timeline sends its buffered samples every this many ticks.
inline constexpr std::uint32_t kTimelineFlushTicks = 12;

// The periods of the session's tasks and the host memory file; tests shorten the periods
// and point the timeline at a memory file of their own.
struct MonitorSettings {
  std::chrono::milliseconds heartbeat{10'000};
  std::chrono::milliseconds live_stats{2'000};
  std::chrono::milliseconds timeline{5'000};
  std::chrono::milliseconds error_reports{30'000};
  std::filesystem::path meminfo = "/proc/meminfo";
};

class MonitorModule final : public link::Module {
 public:
  explicit MonitorModule(MonitorSettings settings = {});
  ~MonitorModule() override;

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  // Heartbeat, error-report sender and timeline, in this order.
  std::vector<rt::Task<void>> start(std::shared_ptr<const link::CommandContext> ctx) override;
  // Calls NVML (device count): callers on the runtime run it on the blocking pool.
  link::ModuleStatus status(const link::CommandContext& ctx) const override;

  // The live-statistics slot (tests poison it or look at the task).
  core::Guarded<std::optional<rt::Task<void>>>& live_slot() { return live_; }

 private:
  link::HandlerResult live_start(const link::CommandContext& ctx);
  link::HandlerResult live_stop();

  MonitorSettings settings_;
  core::Guarded<std::optional<rt::Task<void>>> live_;
};

// ---- payload rules ----

// The unsigned 32-bit integers of "gpuIds", in order; other elements are skipped. Empty
// (all GPUs) when missing or not an array.
std::vector<std::uint32_t> parse_gpu_ids(const json::Value& payload);
struct XidJournalQuery {
  std::vector<std::string> uuids;
  std::int64_t since = 0;
};
// "gpuUuids" (1..=64 trimmed strings of 1..128 bytes) and "since" (epoch ms, not negative);
// the error is the bad-payload text.
std::expected<XidJournalQuery, std::string> parse_xid_journal_query(const json::Value& payload);

// ---- heartbeat ----

// The container-state digest the heartbeat carries (empty before the session's first store
// or when the table is poisoned).
std::string containers_digest();
// The cache-status digest the heartbeat carries: empty until a cache status is recorded.
// Nothing records one in this build yet, so it stays empty.
std::string cache_digest();

json::Value heartbeat_payload(std::string_view node_id, std::uint64_t seq,
                              std::string_view containers, std::string_view cache,
                              const std::optional<std::string>& gpu_error);
// One beat: the device-count error, the digests, offered without waiting.
rt::Awaitable<void> send_heartbeat(const link::CommandContext& ctx, std::uint64_t seq);
rt::Awaitable<void> send_heartbeats(std::shared_ptr<const link::CommandContext> ctx,
                                    std::chrono::milliseconds period);

// ---- error reports ----

rt::Awaitable<void> send_error_reports(std::shared_ptr<const link::CommandContext> ctx,
                                       std::chrono::milliseconds period);

// ---- live statistics ----

// The GPUs with "ours" and the throttle state merged: one snapshot and one throttle query
// (blocking; run it on the pool). A failed snapshot gives no GPUs.
std::vector<gpu::GpuDevice> gpu_stats_devices(const gpu::GpuBackend& gpu,
                                              const std::set<std::uint32_t>& claimed);
json::Value gpu_stats_payload(std::string_view node_id, const std::vector<gpu::GpuDevice>& gpus,
                              const std::vector<health::EngineSample>& samples);
// Ends at the first tick that finds the session's outbound queue closed.
rt::Awaitable<void> run_gpu_stats(std::shared_ptr<const link::CommandContext> ctx,
                                  std::chrono::milliseconds period);

// ---- timeline ----

enum class TempBand { Normal, Hot, Critical };
std::string_view to_string(TempBand band);
// The band a GPU at temperature t moves to from band b (hysteresis: critical holds down to
// 87 °C, hot down to 77 °C).
TempBand next_temp_band(TempBand b, double t);

struct GpuTimelineSample {
  std::uint64_t ts = 0;
  std::uint32_t gpu_index = 0;
  double util = 0;
  double util_mem = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;
  double temp = 0;
  double power = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm;
  std::uint64_t throttle_bits = 0;
};
json::Value to_json(const GpuTimelineSample& s);
// OR of the table bits of the names; unknown names add nothing.
std::uint64_t throttle_bits(const std::vector<std::string>& reasons);

using health::MemInfo;
using health::read_meminfo;

struct TimelineState {
  std::uint32_t tick = 0;
  std::optional<std::string> last_device_error;
  std::map<std::uint32_t, bool> throttled;
  std::map<std::uint32_t, TempBand> bands;
  std::vector<GpuTimelineSample> samples;
  std::vector<health::EngineSample> engine_samples;
};

struct TimelineOptions {
  std::chrono::milliseconds period{5'000};
  std::filesystem::path meminfo = "/proc/meminfo";
};

void send_gpu_event(const link::CommandContext& ctx, std::optional<std::uint32_t> gpu_index,
                    std::string_view kind, std::optional<std::vector<std::string>> reasons = {},
                    std::optional<TempBand> band = {}, std::optional<double> temp = {},
                    std::optional<std::string> error = {});
// One tick: device check, GPU phase, engine phase, and the flush every 12th tick.
rt::Awaitable<void> timeline_tick(TimelineState& state, const link::CommandContext& ctx,
                                  const TimelineOptions& options);
rt::Awaitable<void> run_gpu_timeline(std::shared_ptr<const link::CommandContext> ctx,
                                     TimelineOptions options);

}  // namespace tarn::modules::monitor
