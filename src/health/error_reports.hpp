// The error-report store: failures that concern the node rather than one request
// (panics, unidentified LED controllers, benchmark infrastructure failures), kept for the
// controller in one bounded process-wide queue that any thread records into without ever
// waiting. A sender drains it every 30 s into worker:error_report events.
//
//   health::record_error_report(health::ErrorReportKind::HardwareRgb, "rgb controller",
//                               "no controller answered on bus 3", {}, context);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tarn::health {

// The failure domain; the numbering is the wire vocabulary's order.
enum class ErrorReportKind : std::uint8_t {
  Unhandled = 0,
  GpuUnknownModel = 1,
  GpuNvml = 2,
  HardwareRgb = 3,
  HardwareHost = 4,
  Docker = 5,
  EngineLaunch = 6,
  BenchArtifact = 7,
  ModelTransfer = 8,
  StorageOrigin = 9,
  StorageDisk = 10,
  WorkerLink = 11,
  Proxy = 12,
  Db = 13,
  CentralLink = 14,
};

// "unhandled", "gpu.unknown_model", ... "central.link": the event's tag.
std::string_view to_string(ErrorReportKind kind);

inline constexpr std::size_t kMaxErrorReports = 64;
inline constexpr std::size_t kMaxReportNameBytes = 200;
inline constexpr std::size_t kMaxReportMessageBytes = 4000;
inline constexpr std::size_t kMaxReportFrames = 8;
inline constexpr std::size_t kMaxReportFrameBytes = 400;
// Largest occurrences / dropped value one event carries; the rest waits for a later pass.
inline constexpr std::uint32_t kMaxSentCount = 1'000'000;
inline constexpr std::chrono::seconds kErrorReportInterval{30};
inline constexpr std::string_view kErrorReportEvent = "worker:error_report";

struct ErrorReport {
  std::string name;
  std::string message;
  std::vector<std::string> frames;
  std::optional<json::Value> context;
  std::uint32_t occurrences = 1;
  ErrorReportKind kind = ErrorReportKind::Unhandled;
};

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 character.
std::string cut_utf8(std::string_view text, std::size_t max_bytes);

// The payload of one worker:error_report event, keys in wire order; `context` is left out
// when the report has none.
json::Value error_report_payload(std::string_view node_id, const ErrorReport& report,
                                 std::uint32_t dropped);

class ErrorReportStore {
 public:
  // One sending pass's worth: every entry (occurrences capped for sending) and the lost
  // count the pass sends (at most kMaxSentCount; any excess is already back in `dropped`).
  struct Pass {
    std::vector<ErrorReport> reports;
    std::uint32_t dropped = 0;
  };

  // The store of the process, created on first use.
  static ErrorReportStore& global();

  // Never waits: a busy store counts the occurrence as dropped and returns false. The same
  // (kind, name, message) as a stored entry adds to its occurrences; otherwise the entry is
  // appended, evicting the oldest when 64 are held.
  bool record(ErrorReportKind kind, std::string_view name, std::string_view message,
              std::vector<std::string> frames = {},
              std::optional<json::Value> context = std::nullopt);

  // Empties the store for one pass; nothing when it is busy or empty (then `dropped` stays
  // for a later pass).
  std::optional<Pass> take_pass();

  // One pass: offers one event payload per entry, oldest first, to `offer`, which queues
  // it without waiting and says whether it did. The first queued event carries the pass's
  // dropped count, later ones 0. At the first refusal that entry and all later ones go back
  // to the store with the dropped count it would have carried. Returns how many were queued.
  std::size_t drain(std::string_view node_id, const std::function<bool(json::Value)>& offer);

  // Gives unsent reports back: they merge into entries with the same key or are appended
  // after what was recorded meanwhile. A busy store turns their occurrences into `dropped`.
  void requeue(std::vector<ErrorReport> reports, std::uint32_t unsent_dropped);

  // The lost occurrences not yet sent.
  std::uint32_t dropped() const { return dropped_.load(); }
  // A copy of the entries, oldest first (waits for the lock; for inspection and tests).
  std::vector<ErrorReport> snapshot();
  // Holds the store's lock, so that tests can show what a busy store does.
  std::unique_lock<std::mutex> hold_for_testing() { return std::unique_lock(m_); }

 private:
  void add_dropped(std::uint64_t n);
  // Merge-or-append under the lock.
  void insert_locked(ErrorReport report);

  std::mutex m_;
  std::deque<ErrorReport> entries_;
  // Outside the lock: a recorder that finds the store busy still counts its loss.
  std::atomic<std::uint32_t> dropped_{0};
};

// Records into the process's store (see ErrorReportStore::record).
bool record_error_report(ErrorReportKind kind, std::string_view name, std::string_view message,
                         std::vector<std::string> frames = {},
                         std::optional<json::Value> context = std::nullopt);

// One sending pass over the process's store (see ErrorReportStore::drain).
std::size_t drain_error_reports(std::string_view node_id,
                                const std::function<bool(json::Value)>& offer);

// Chains a hook in front of the installed panic hook that records every panic as an
// "unhandled" report named "panic" with its "file:line" as the one frame, and makes
// std::terminate (an exception escaping a plain thread) report the same way. At most once
// per process.
void install_panic_hook();

}  // namespace tarn::health
