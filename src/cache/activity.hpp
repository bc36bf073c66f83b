// Progress of long-running model operations, reported to the controller as
// `worker:activity`: a single-counter reporter for operations that only count bytes, and a
// per-file table for multi-file transfers. Updates are offered to the session's outbound
// queue without waiting and come at most once per second per object, so they are safe from
// blocking workers and copy loops; no operation fails because one was dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace tarn::cache {

inline constexpr std::string_view kActivityEvent = "worker:activity";
inline constexpr std::string_view kActivityLogTarget = "staging::activity";
inline constexpr std::string_view kActivityQueueFullWarning =
    "outbound WS channel full — dropping worker:activity event";
inline constexpr std::string_view kVerifyingWeightsLabel = "verifying weights";
inline constexpr std::string_view kResumedSource = "resumed";
inline constexpr std::string_view kLinkingLabel = "linking from referenced cache";
// The most file rows one update carries.
inline constexpr std::size_t kMaxActivityFiles = 40;

// The clocks progress reads; tests give their own.
struct ActivityClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::int64_t()> epoch_ms;
  static ActivityClock system();
};

struct ActivitySource {
  std::string source;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ActivitySource&) const = default;
};

struct ActivityFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::optional<std::string> source;
  std::string state;  // "transferring", "verifying", "done" or "pending"
  bool operator==(const ActivityFile&) const = default;
};

struct Activity {
  std::string kind;  // "model" or "image"
  std::string name;
  std::optional<std::string> detail;
  std::optional<std::string> root_sha256;
  std::optional<std::vector<ActivitySource>> sources;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> transferred_bytes;
  std::optional<std::uint64_t> bytes_per_second;
  std::optional<std::vector<ActivityFile>> files;
  std::int64_t updated_at = 0;
};

// {nodeId, operationId?, activity | null}.
struct ActivityEvent {
  std::string node_id;
  std::optional<std::string> operation_id;
  std::optional<Activity> activity;
};

json::Value to_json(const ActivitySource& s);
json::Value to_json(const ActivityFile& f);
json::Value to_json(const Activity& a);
json::Value to_json(const ActivityEvent& e);

// Offers the event without waiting; a full queue drops it with the activity warning, a
// closed one (or none) silently.
void send_activity_event(const core::EventSinkPtr& sender, std::string_view node_id,
                         std::optional<std::string_view> operation_id, Activity activity);
// The sending path of the clear events: the sink's shared offer (its own warning).
void queue_activity_event(const core::EventSinkPtr& sender, const ActivityEvent& event);
// `activity` null for one operation, and for the node (no operationId).
void clear_operation_activity(const core::EventTarget& target, std::string_view operation_id);
void clear_node_activity(const core::EventTarget& target);

// The progress reporter of one operation. Copies share the counters.
class ActivityReporter {
 public:
  ActivityReporter(std::string node_id, std::string operation_id, std::string kind,
                   std::string name, core::EventSinkPtr sender,
                   ActivityClock clock = ActivityClock::system());
  // Node id and sender from the session's target.
  static ActivityReporter create(const core::EventTarget& target, std::string operation_id,
                                 std::string kind, std::string name);
  static ActivityReporter for_model(const core::EventTarget& target, std::string operation_id,
                                    std::string name);

  // Counts `bytes`; at most once a second sends {detail, transferred ≤ total, rate}.
  void advance(std::string_view label, std::uint64_t bytes, std::uint64_t total) const;
  // Sends a phase-only update at once; the next byte update comes a second later at the
  // earliest, with its rate measured since the running window began.
  void begin_phase(std::string_view label) const;
  // A new phase that counts from zero: both counters and the rate window start over.
  void restart_phase(std::string_view label) const;
  // A phase-only update carrying a content root, sent at once; the next byte update comes a
  // second later at the earliest.
  void announce_root(std::string_view label, std::string root_sha256) const;
  void emit(std::string_view label,
            std::optional<std::pair<std::uint64_t, std::uint64_t>> transferred_total,
            std::optional<std::uint64_t> rate) const;
  // True, with the last emission set to now, when a whole second has passed since it; false
  // when too soon or the counters' lock is poisoned.
  bool claim_emission() const;

  const std::string& operation_id() const { return operation_id_; }

  // The counter block, for tests that need to poison it.
  struct Counters {
    std::uint64_t window_bytes = 0;
    std::uint64_t transferred_bytes = 0;
    std::chrono::steady_clock::time_point last_emit;
    std::chrono::steady_clock::time_point window_start;
  };
  core::Guarded<Counters>& counters_for_testing() const { return *counters_; }

 private:
  std::string node_id_;
  std::string operation_id_;
  std::string kind_;
  std::string name_;
  core::EventSinkPtr sender_;
  ActivityClock clock_;
  std::shared_ptr<core::Guarded<Counters>> counters_;
};

struct FileProgress {
  std::optional<std::uint64_t> completion;
  std::optional<std::string> current_source;
  std::optional<std::string> finishing_source;
  std::map<std::string, std::uint64_t> bytes_by_source;
  std::uint64_t received_bytes = 0;
  std::uint64_t size_bytes = 0;
  bool verifying = false;
};

struct TransferTable {
  std::map<std::string, FileProgress> files;
  std::uint64_t completions = 0;
  std::uint64_t window_bytes = 0;
  std::chrono::steady_clock::time_point last_publish;
  std::chrono::steady_clock::time_point window_start;
};

struct PlannedFile {
  std::string path;
  std::uint64_t size_bytes = 0;
};

// The progress of one multi-file transfer; its activity is always of kind "model".
class TransferProgress {
 public:
  struct Options {
    std::string node_id;
    std::string name;
    std::optional<std::string> detail;
    std::optional<std::string> operation_id;
    core::EventSinkPtr sender;
    std::uint64_t planned_total_bytes = 0;
    std::uint64_t planned_file_count = 0;
    // Files known before the transfer starts (shown as pending).
    std::vector<PlannedFile> files;
    ActivityClock clock = ActivityClock::system();
    // Told of every byte received as it is written (a disk reservation shrinks by them).
    std::function<void(std::uint64_t)> on_bytes_written;
  };
  explicit TransferProgress(Options o);

  // Under the table lock: the update that is due (always when forced), or none.
  std::optional<Activity> snapshot(TransferTable& table, bool forced) const;
  void publish(Activity activity) const;

  void mark_verifying(std::string_view path) const;
  // The same, with the snapshot published at once.
  void mark_verifying_now(std::string_view path) const;
  void set_file_source(std::string_view path, std::string_view label) const;
  // Bytes of `path` received from `label`, never past the file's planned size when it is
  // known (nor past the planned total with a detail).
  void add_received(std::string_view path, std::string_view label, std::uint64_t bytes) const;
  // Bytes of `path` already present from an earlier attempt: they replace what was counted
  // (capped at the planned size) and show under the source "resumed".
  void set_resumed(std::string_view path, std::uint64_t bytes) const;
  // Takes back bytes counted for `path` (a resumed part found unusable): from "resumed"
  // first, then from the other sources in label order.
  void retract(std::string_view path, std::uint64_t bytes) const;
  // Forgets everything received for `path`; it starts again as pending.
  void reset_file(std::string_view path) const;
  void finish_file(std::string_view path, std::string_view label) const;

  core::Guarded<TransferTable>& table_for_testing() const { return *table_; }

 private:
  template <class F>
  void mutate(F&& change, bool forced) const;

  Options o_;
  std::shared_ptr<core::Guarded<TransferTable>> table_;
};

}  // namespace tarn::cache
