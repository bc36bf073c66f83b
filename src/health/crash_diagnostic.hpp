// What the controller reads when it suspects a GPU: the Xid report (journal extract for
// given GPU UUIDs since a time) and the crash report (state, throttling, health counters
// and the last five minutes of the journal for chosen GPUs).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "gpu/backend.hpp"
#include "health/xid_journal.hpp"

namespace tarn::health {

inline constexpr std::size_t kMaxXidReportGpus = 64;
inline constexpr std::int64_t kCrashJournalWindowMs = 300'000;

struct GpuXidReport {
  std::string uuid;
  bool live = false;
  std::vector<XidJournalEvent> events;
  std::vector<XidCoverageSegment> coverage;
  std::vector<XidLoss> losses;
};

struct XidReport {
  std::optional<std::string> boot_id;
  std::int64_t sampled_at = 0;
  std::int64_t events_since = 0;
  std::vector<GpuXidReport> gpus;
};

json::Value to_json(const XidReport& r);

// One GPU as statistics and the crash report show it: the optional clock and throttle
// members are left out rather than written as null.
json::Value gpu_device_json(const gpu::GpuDevice& d);

// Never fails: a poisoned journal gives the current boot id and empty GPU data.
XidReport build_xid_report(const std::vector<std::string>& uuids, std::int64_t since);

// For each inventory entry among the indices: the parent UUID of a MIG instance, else its
// own UUID; entries without that UUID are skipped.
std::vector<std::string> crash_report_gpu_uuids(const std::vector<gpu::GpuInventoryEntry>& entries,
                                                const std::vector<std::uint32_t>& indices);

// Calls the backend directly (run it on the blocking pool). Empty indices: all GPUs. Only a
// failed snapshot is an error (its text).
std::expected<json::Value, std::string> build_crash_report(
    const std::vector<std::uint32_t>& indices, const gpu::GpuBackend& gpu);

}  // namespace tarn::health
