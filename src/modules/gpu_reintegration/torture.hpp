// The torture test of one GPU: memory pattern passes for the first 40 % of the requested
// time, then sustained compute in slices, watched for temperature, thermal slowdown, Xid
// errors, ECC growth and foreign compute processes; one verdict at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "link/events.hpp"
#include "modules/gpu_reintegration/host.hpp"

namespace tarn::modules::gpu_reintegration {

inline constexpr std::string_view kProgressEvent = "worker:gpu_torture_progress";
inline constexpr std::string_view kResultEvent = "worker:gpu_torture_result";
inline constexpr std::string_view kPhaseMemory = "memory";
inline constexpr std::string_view kPhaseCompute = "compute";
inline constexpr std::uint64_t kHwThermalSlowdownBit = 0x40;
inline constexpr std::size_t kMaxDetailChars = 500;
inline constexpr std::chrono::seconds kSampleEvery{1};
inline constexpr std::chrono::seconds kProgressEvery{5};
inline constexpr std::chrono::seconds kMaxBurnSlice{1};

// GPUs with a torture test starting or running, shared by the module and every run thread.
using TortureGpus = core::Guarded<std::set<std::string, std::less<>>>;
using SharedTortureGpus = std::shared_ptr<TortureGpus>;

// Owns one UUID's place in the set: the UUID leaves the set when the entry is destroyed,
// also while an exception unwinds. An entry that was moved from owns nothing.
class TortureGpuEntry {
 public:
  TortureGpuEntry(SharedTortureGpus set, std::string uuid)
      : set_(std::move(set)), uuid_(std::move(uuid)) {}
  TortureGpuEntry(TortureGpuEntry&& o) noexcept
      : set_(std::move(o.set_)), uuid_(std::move(o.uuid_)) {}
  TortureGpuEntry& operator=(TortureGpuEntry&&) = delete;
  ~TortureGpuEntry();

 private:
  SharedTortureGpus set_;
  std::string uuid_;
};

struct MemoryPassRow {
  std::uint32_t mode;  // 0 fixed pattern, 1 address-derived
  std::uint32_t pattern;
};
inline constexpr MemoryPassRow kMemoryPasses[6] = {
    {0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA},
    {0, 0x55555555}, {1, 0x00000000}, {1, 0xFFFFFFFF},
};

struct TortureObservation {
  EccState ecc_before;
  EccState ecc_after;
  double max_core_c = 0;
  std::optional<double> max_memory_c;
  double max_power_w = 0;
  bool hw_thermal_slowdown = false;
  std::optional<double> slowdown_core_c;
  std::vector<std::uint32_t> foreign_pids;
  std::vector<std::uint64_t> xid_codes;
  std::optional<std::string> cuda_error;
  std::uint64_t pattern_errors = 0;
  std::uint64_t tested_bytes = 0;
  std::uint64_t memory_passes = 0;
  bool cancelled = false;
  std::vector<std::uint32_t> baseline_pids;
  std::optional<std::chrono::nanoseconds> last_sample;
  std::optional<std::chrono::nanoseconds> last_progress;

  // Appends the codes not seen yet, in order.
  void add_xid_codes(const std::vector<std::uint64_t>& codes);
};

struct TortureVerdict {
  std::optional<std::string> failure;  // nothing on a pass
  std::string detail;                  // at most 500 characters
};

// The first failure rule that applies, in their fixed order, or the pass.
TortureVerdict torture_verdict(const TortureObservation& o);

// Cuts a text of more than 500 characters to its first 499 and an ellipsis.
std::string clip_detail(std::string text);

struct TortureProgress {
  std::string gpu_uuid;
  std::string_view phase;
  double progress = 0;  // elapsed / duration, at most 1
  std::uint64_t elapsed_sec = 0;
  std::uint64_t at = 0;  // epoch ms
};
json::Value to_json(const TortureProgress& p);
using ProgressCallback = std::function<void(const TortureProgress&)>;

struct TortureResult {
  std::string gpu_uuid;
  TortureVerdict verdict;
  std::uint64_t started_at = 0;
  std::uint64_t ended_at = 0;
  std::optional<std::string> boot_id;
  std::optional<std::string> driver_version;
  TortureObservation observation;
  bool passed() const { return !verdict.failure; }
};
json::Value to_json(const TortureResult& r);

// The run itself on the calling thread: checks, session, memory and compute phases, release,
// verdict. Progress records go to the callback.
TortureResult torture_test(ReintegrationHost& host, const std::string& gpu_uuid,
                           const std::string& run_id, std::uint64_t duration_sec,
                           const std::atomic<bool>& cancel, const ProgressCallback& on_progress);

// The body of a "gpu-torture" thread: runs the test, sends `worker:gpu_torture_result`, and
// lets the UUID leave the torture set (the entry) whatever happens.
void run_torture_test(std::shared_ptr<ReintegrationHost> host, std::string gpu_uuid,
                      std::string run_id, std::uint64_t duration_sec,
                      std::shared_ptr<std::atomic<bool>> cancel, link::EventSender events,
                      TortureGpuEntry entry, ProgressCallback on_progress);

}  // namespace tarn::modules::gpu_reintegration
