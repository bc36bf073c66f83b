// The Xid journal: per GPU, the Xid critical-error events of this boot, the intervals the
// worker was listening ("coverage") and the intervals where events are known to be missing
// ("losses"), so that a diagnosis can tell a quiet GPU from one nobody watched.
//
// One process-wide state behind one plain mutex; a dedicated thread ("xid-journal") with
// its own NVML handle listens and persists the state to "xid-journal.json" beside the
// manifest. The file belongs to one boot: another boot id discards it at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"

namespace tarn::health {

inline constexpr std::size_t kMaxJournalGpus = 64;
inline constexpr std::size_t kMaxJournalEvents = 256;
inline constexpr std::size_t kMaxCoverageSegments = 32;
inline constexpr std::size_t kMaxJournalLosses = 32;
inline constexpr std::string_view kXidJournalFile = "xid-journal.json";
inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";
inline constexpr std::uint64_t kXidCriticalErrorEvent = 0x8;

struct XidJournalEvent {
  std::uint64_t code = 0;
  std::int64_t at = 0;
  bool operator==(const XidJournalEvent&) const = default;
};

// Listened over [from, to]; opened with from == to, only `to` grows.
struct XidCoverageSegment {
  std::int64_t from = 0;
  std::int64_t to = 0;
  bool operator==(const XidCoverageSegment&) const = default;
};

enum class XidLossReason : std::uint8_t { Evicted = 0, Unattributed = 1, Compacted = 2 };
// "evicted", "unattributed", "compacted".
std::string_view to_string(XidLossReason reason);

struct XidLoss {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t count = 1;
  XidLossReason reason = XidLossReason::Evicted;
  bool operator==(const XidLoss&) const = default;
};

struct GpuJournal {
  std::deque<XidJournalEvent> events;        // oldest first, at most 256
  std::vector<XidCoverageSegment> coverage;  // oldest first, at most 32
  std::vector<XidLoss> losses;               // oldest first, at most 32

  void push_event(std::uint64_t code, std::int64_t at);
  // Drops the oldest events past 256, each recorded as an evicted loss.
  void trim_events();
  // An eviction right after another merges into it; anything else appends and compacts.
  void record_loss(std::int64_t from, std::int64_t to, XidLossReason reason);
  // Folds the oldest losses together (reason compacted) until 32 remain.
  void compact_losses();
  void trim_coverage();
  // The newest segment's `to` becomes max(to, t); nothing without a segment.
  void extend_coverage(std::int64_t t);
};

// The wire and file forms of a GPU's event, coverage and loss lists (same keys in both).
// (Journal events sit in a deque, report events in a vector.)
template <class Events>
json::Array xid_events_json(const Events& events) {
  json::Array out;
  for (const XidJournalEvent& e : events) {
    json::Object o;
    o.emplace("code", e.code);
    o.emplace("at", e.at);
    out.emplace_back(std::move(o));
  }
  return out;
}
json::Array xid_coverage_json(const std::vector<XidCoverageSegment>& coverage);
json::Array xid_losses_json(const std::vector<XidLoss>& losses);

struct XidJournalState {
  std::optional<std::string> boot_id;
  std::map<std::string, GpuJournal> gpus;  // by UUID, byte order; at most 64
  std::set<std::string> live;              // registered with the listener now; not persisted
};

// The GPU's journal, created empty when there is room; null when 64 GPUs are journalled.
GpuJournal* journal_for_gpu(XidJournalState& state, const std::string& uuid);
// Extends the coverage of every live GPU that has a journal.
void extend_live_coverage(XidJournalState& state, std::int64_t now);

// The process's state, created once (boot id read at creation).
core::Guarded<XidJournalState>& init_xid_journal_once();
// The locked state; `poisoned()` on the guard tells whether a holder failed.
core::Guarded<XidJournalState>::Guard lock_xid_journal();

// The trimmed content of the boot-id file; nothing when unreadable or blank.
std::optional<std::string> read_boot_id();
std::optional<std::string> read_boot_id_at(const std::filesystem::path& path);
// Moves the boot-id file the state and the listener read (tests).
void set_boot_id_path_for_testing(std::filesystem::path path);

// "xid-journal.json" in the manifest's directory, or in /etc/tarnwell when it has none.
std::filesystem::path xid_journal_path(const std::filesystem::path& manifest_path);

// The file's compact text; nothing when the state has no boot id.
std::optional<std::string> serialize_xid_journal(const XidJournalState& state);
// Strict reading of the file (exact keys, no repeats, typed numbers, known reasons,
// version 1). The live set of the result is empty; the caps are not applied here.
std::expected<XidJournalState, std::string> parse_xid_journal(std::string_view text);
// Temporary "<name>.json.tmp" (0600), flush, rename, directory flush.
std::expected<void, core::IoError> write_journal_file(const std::filesystem::path& path,
                                                      std::string_view bytes);

// Start-up: replaces the state's boot id and GPUs with the file's when it is valid and of
// this boot (caps applied), else with an empty journal. Logs nothing.
void load_xid_journal(const std::filesystem::path& journal_path);

struct XidListenerOptions {
  std::string library = "libnvidia-ml.so.1";
  std::chrono::milliseconds retry_delay{30'000};
  std::chrono::milliseconds persist_every{30'000};
  unsigned wait_ms = 1000;
};

// The listener's body: attempts for ever (until the stop token is set), 30 s apart.
void run_xid_listener(const std::filesystem::path& journal_path, std::stop_token stop,
                      const XidListenerOptions& options = {});

// Starts the process's "xid-journal" thread once; the text of the failure when the thread
// could not start. The thread is stopped and joined when the process exits.
std::expected<void, std::string> start_xid_listener(const std::filesystem::path& journal_path,
                                                    XidListenerOptions options = {});

}  // namespace tarn::health
