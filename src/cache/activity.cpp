/*
 * Turns byte counts and file states of model operations into activity events for the session's
 * sink. A reporter sums bytes in one counter block, while a transfer keeps a table of files and
 * derives each update from it. Both change their state under a lock, decide there whether an
 * update is due, then build or send the event after the lock is released. Byte counts wait until a
 * second has passed since the last update; phase changes and forced table changes go out at once
 * and push that second back. Clear events take a separate path through the sink's shared offer.
 */
#include "cache/activity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/log.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"

namespace tarn::cache {

using Clock = std::chrono::steady_clock;

namespace {

// Compares before adding because an unsigned sum would wrap to a small number: with a 5 below the
// maximum and b = 10, the result is the maximum, not 4.
std::uint64_t activity_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Rate over the window when it has lasted at least a quarter second; the window then
// starts again. A shorter window keeps accumulating. The emit instant becomes now.
std::optional<std::uint64_t> take_rate(std::uint64_t& window_bytes, Clock::time_point& window_start,
                                       Clock::time_point& last_emit, Clock::time_point now) {
  // Bytes per second with the fraction cut off: 50,000,000 bytes over 2 s give 25,000,000. After
  // 0.2 s there is no rate and the bytes stay in the window, so a forced update soon after another
  // loses nothing from the next rate. The quarter second also keeps the divisor away from zero.
  const double w = std::chrono::duration<double>(now - window_start).count();
  last_emit = now;
  if (w < 0.25) return std::nullopt;
  const auto rate = static_cast<std::uint64_t>(static_cast<double>(window_bytes) / w);
  window_start = now;
  window_bytes = 0;
  return rate;
}

// Exactly one second counts as elapsed, so an update is due at 1.000 s but not at 0.999 s.
bool under_a_second(Clock::time_point since, Clock::time_point now) {
  return now - since < std::chrono::seconds(1);
}

// The closed check comes first so that no JSON is built for a session that is gone. Only a full
// queue is logged; Closed, also the starting value, ends silently.
void offer_activity(const core::EventSinkPtr& sender, const ActivityEvent& event) {
  if (!sender || sender->is_closed()) return;
  core::Offer offered = core::Offer::Closed;
  try {
    offered = sender->try_offer_event(kActivityEvent, to_json(event));
  } catch (...) {
    return;  // an update that cannot be built is dropped like any other
  }
  if (offered == core::Offer::Full) log::warn(kActivityLogTarget, kActivityQueueFullWarning);
}

}  // namespace

// The steady clock measures intervals, so wall clock changes cannot disturb the one-second limit
// or the rates; epoch milliseconds serve only as the timestamp put into updates.
ActivityClock ActivityClock::system() {
  return {[] { return Clock::now(); },
          [] { return static_cast<std::int64_t>(core::now_epoch_ms()); }};
}

json::Value to_json(const ActivitySource& s) {
  json::Object o;
  o["source"] = s.source;
  o["files"] = s.files;
  o["bytes"] = s.bytes;
  return o;
}

json::Value to_json(const ActivityFile& f) {
  json::Object o;
  o["path"] = f.path;
  o["sizeBytes"] = f.size_bytes;
  o["receivedBytes"] = f.received_bytes;
  if (f.source) o["source"] = *f.source;
  o["state"] = f.state;
  return o;
}

// Absent optionals leave their key out instead of writing null, while a list that is present but
// empty is still written as an empty array.
json::Value to_json(const Activity& a) {
  json::Object o;
  o["kind"] = a.kind;
  o["name"] = a.name;
  if (a.detail) o["detail"] = *a.detail;
  if (a.root_sha256) o["rootSha256"] = *a.root_sha256;
  if (a.sources) {
    json::Array arr;
    for (const auto& s : *a.sources) arr.push_back(to_json(s));
    o["sources"] = std::move(arr);
  }
  if (a.total_bytes) o["totalBytes"] = *a.total_bytes;
  if (a.transferred_bytes) o["transferredBytes"] = *a.transferred_bytes;
  if (a.bytes_per_second) o["bytesPerSecond"] = *a.bytes_per_second;
  if (a.files) {
    json::Array arr;
    for (const auto& f : *a.files) arr.push_back(to_json(f));
    o["files"] = std::move(arr);
  }
  o["updatedAt"] = a.updated_at;
  return o;
}

// The "activity" key is always written, since its null is what clears. Without "operationId" the
// event concerns the whole node.
json::Value to_json(const ActivityEvent& e) {
  json::Object o;
  o["nodeId"] = e.node_id;
  if (e.operation_id) o["operationId"] = *e.operation_id;
  o["activity"] = e.activity ? to_json(*e.activity) : json::Value(nullptr);
  return o;
}

// Copies both views into owned strings, so the caller's text need only live until this returns.
void send_activity_event(const core::EventSinkPtr& sender, std::string_view node_id,
                         std::optional<std::string_view> operation_id, Activity activity) {
  ActivityEvent e{std::string(node_id), std::nullopt, std::move(activity)};
  if (operation_id) e.operation_id = std::string(*operation_id);
  offer_activity(sender, e);
}

void queue_activity_event(const core::EventSinkPtr& sender, const ActivityEvent& event) {
  if (sender) sender->offer_event(kActivityEvent, to_json(event));
}

void clear_operation_activity(const core::EventTarget& target, std::string_view operation_id) {
  queue_activity_event(target.events, {target.node_id, std::string(operation_id), std::nullopt});
}

void clear_node_activity(const core::EventTarget& target) {
  queue_activity_event(target.events, {target.node_id, std::nullopt, std::nullopt});
}

// ---- ActivityReporter ----

ActivityReporter::ActivityReporter(std::string node_id, std::string operation_id, std::string kind,
                                   std::string name, core::EventSinkPtr sender, ActivityClock clock)
    : node_id_(std::move(node_id)),
      operation_id_(std::move(operation_id)),
      kind_(std::move(kind)),
      name_(std::move(name)),
      sender_(std::move(sender)),
      clock_(std::move(clock)) {
  // Both instants start at construction, so bytes counted within the first second produce no
  // update. The shared pointer is what lets copies of the reporter add to the same counters and
  // share one limit.
  const auto now = clock_.monotonic();
  counters_ = std::make_shared<core::Guarded<Counters>>(Counters{0, 0, now, now});
}

ActivityReporter ActivityReporter::create(const core::EventTarget& target, std::string operation_id,
                                          std::string kind, std::string name) {
  return ActivityReporter(target.node_id, std::move(operation_id), std::move(kind), std::move(name),
                          target.events);
}

ActivityReporter ActivityReporter::for_model(const core::EventTarget& target,
                                             std::string operation_id, std::string name) {
  return create(target, std::move(operation_id), "model", std::move(name));
}

// Counts first and checks the time second, so bytes arriving too early for an update still appear
// in the next one. Three calls of 10 bytes within a second send nothing; a fourth after it reports
// 40. The stored counter may pass `total`; only the reported value is cut to it.
void ActivityReporter::advance(std::string_view label, std::uint64_t bytes,
                               std::uint64_t total) const {
  if (bytes == 0) return;
  std::optional<std::uint64_t> rate;
  std::uint64_t transferred = 0;
  {
    auto c = counters_->lock();
    if (c.poisoned()) return;
    c->window_bytes = activity_saturating_add(c->window_bytes, bytes);
    c->transferred_bytes = activity_saturating_add(c->transferred_bytes, bytes);
    const auto now = clock_.monotonic();
    if (under_a_second(c->last_emit, now)) return;
    rate = take_rate(c->window_bytes, c->window_start, c->last_emit, now);
    transferred = std::min(total, c->transferred_bytes);
  }
  emit(label, std::pair{transferred, total}, rate);
}

// Shares the last emission with advance, so a successful claim also delays the next byte update by
// a second. The rate window is left running. The check and the new instant happen under one lock,
// so of two copies claiming together only one gets true.
bool ActivityReporter::claim_emission() const {
  auto c = counters_->lock();
  if (c.poisoned()) return false;
  const auto now = clock_.monotonic();
  if (under_a_second(c->last_emit, now)) return false;
  c->last_emit = now;
  return true;
}

void ActivityReporter::begin_phase(std::string_view label) const {
  {
    // A poisoned block still gets its instant: the phase is announced either way.
    auto c = counters_->lock();
    c->last_emit = clock_.monotonic();
  }
  emit(label, std::nullopt, std::nullopt);
}

// Clears the counters before the phase is announced, so later byte updates count from zero. The
// inner block ends first because begin_phase takes the same lock; it also sets the last emission,
// which is why that is not done here.
void ActivityReporter::restart_phase(std::string_view label) const {
  {
    auto c = counters_->lock();
    const auto now = clock_.monotonic();
    c->window_bytes = 0;
    c->transferred_bytes = 0;
    c->window_start = now;
  }
  begin_phase(label);
}

// Builds its own activity because emit takes no content root. Counters and rate window stay as
// they are.
void ActivityReporter::announce_root(std::string_view label, std::string root_sha256) const {
  {
    auto c = counters_->lock();
    c->last_emit = clock_.monotonic();
  }
  Activity a;
  a.kind = kind_;
  a.name = name_;
  a.detail = std::string(label);
  a.root_sha256 = std::move(root_sha256);
  a.updated_at = clock_.epoch_ms();
  send_activity_event(sender_, node_id_, operation_id_, std::move(a));
}

// Sends without checking the one-second limit or touching the counters; callers must have settled
// both. The pair is transferred first, total second, and without it both byte fields are left out.
void ActivityReporter::emit(
    std::string_view label,
    std::optional<std::pair<std::uint64_t, std::uint64_t>> transferred_total,
    std::optional<std::uint64_t> rate) const {
  Activity a;
  a.kind = kind_;
  a.name = name_;
  a.detail = std::string(label);
  if (transferred_total) {
    a.total_bytes = transferred_total->second;
    a.transferred_bytes = transferred_total->first;
  }
  a.bytes_per_second = rate;
  a.updated_at = clock_.epoch_ms();
  send_activity_event(sender_, node_id_, operation_id_, std::move(a));
}

// ---- TransferProgress ----

TransferProgress::TransferProgress(Options o) : o_(std::move(o)) {
  const auto now = o_.clock.monotonic();
  TransferTable t;
  t.last_publish = now;
  t.window_start = now;
  // Planned files enter the table with their size and nothing received, which is what lists them
  // as pending. A path first seen in a later call gets size 0, which the other methods read as
  // unknown.
  for (const auto& f : o_.files) t.files[f.path].size_bytes = f.size_bytes;
  table_ = std::make_shared<core::Guarded<TransferTable>>(std::move(t));
}

// Must run with the table locked, since it also restarts the rate window and moves the last
// publish instant. One pass over the files gathers the totals and source rows; a second sorts
// files into groups, and only when no fixed detail is set.
std::optional<Activity> TransferProgress::snapshot(TransferTable& table, bool forced) const {
  const auto now = o_.clock.monotonic();
  if (!forced && under_a_second(table.last_publish, now)) return std::nullopt;

  std::uint64_t transferred = 0, done = 0, verifying = 0;
  std::map<std::string, ActivitySource> sources;
  // Finds or creates the row of a label. The map keeps the rows in label order, so their order
  // does not jump between updates.
  auto row = [&](const std::string& label) -> ActivitySource& {
    auto& s = sources[label];
    s.source = label;
    return s;
  };
  for (const auto& [path, f] : table.files) {
    transferred = activity_saturating_add(transferred, f.received_bytes);
    if (f.finishing_source) ++done;
    if (f.verifying) ++verifying;
    // Creates a row with zero bytes, so a source shows as soon as it is chosen, before its first
    // byte arrives.
    if (f.current_source) row(*f.current_source);
    for (const auto& [label, bytes] : f.bytes_by_source) {
      auto& s = row(label);
      s.bytes = activity_saturating_add(s.bytes, bytes);
    }
    // A file counts only for the source that finished it, while its bytes stay credited to each
    // source that delivered them.
    if (f.finishing_source) ++row(*f.finishing_source).files;
  }

  Activity a;
  a.kind = "model";
  a.name = o_.name;
  a.sources.emplace();
  for (auto& [label, s] : sources) a.sources->push_back(std::move(s));
  a.bytes_per_second = take_rate(table.window_bytes, table.window_start, table.last_publish, now);
  a.total_bytes = o_.planned_total_bytes;
  a.transferred_bytes = transferred;
  // With a fixed detail the update shows that text and no file rows; otherwise the text is built
  // from the counts, such as "3/10 files transferred · verifying 1".
  if (o_.detail) {
    a.detail = *o_.detail;
  } else {
    a.detail = verifying > 0 ? fmt::format("{}/{} files transferred · verifying {}", done,
                                           o_.planned_file_count, verifying)
                             : fmt::format("{}/{} files transferred", done, o_.planned_file_count);
    using Entry = const std::pair<const std::string, FileProgress>*;
    std::vector<Entry> active, finished, pending;
    for (const auto& e : table.files) {
      if (e.second.finishing_source) {
        finished.push_back(&e);
      } else if (e.second.received_bytes > 0) {
        active.push_back(&e);
      } else {
        pending.push_back(&e);
      }
    }
    // The map already orders by path bytes; finished files newest first.
    std::sort(finished.begin(), finished.end(), [](Entry x, Entry y) {
      return x->second.completion.value_or(0) > y->second.completion.value_or(0);
    });
    a.files.emplace();
    auto add = [&](Entry e, std::string state) {
      // Rows past the limit are dropped, so the order of the three loops below sets the priority.
      // With 5 active, 50 finished and 10 pending files, the 40 rows are the 5 active and the 35
      // finished last.
      if (a.files->size() >= kMaxActivityFiles) return;
      const FileProgress& f = e->second;
      std::optional<std::string> source =
          f.finishing_source ? f.finishing_source : f.current_source;
      // A file with bytes but no chosen source, such as one only resumed, shows the source that
      // gave the most bytes; on a tie the first label wins.
      if (!source && !f.bytes_by_source.empty()) {
        auto best =
            std::max_element(f.bytes_by_source.begin(), f.bytes_by_source.end(),
                             [](const auto& x, const auto& y) { return x.second < y.second; });
        source = best->first;
      }
      a.files->push_back(
          {e->first, f.size_bytes, f.received_bytes, std::move(source), std::move(state)});
    };
    for (Entry e : active) add(e, e->second.verifying ? "verifying" : "transferring");
    for (Entry e : finished) add(e, "done");
    for (Entry e : pending) add(e, "pending");
  }
  a.updated_at = o_.clock.epoch_ms();
  return a;
}

void TransferProgress::publish(Activity activity) const {
  std::optional<std::string_view> op;
  if (o_.operation_id) op = *o_.operation_id;
  send_activity_event(o_.sender, o_.node_id, op, std::move(activity));
}

// Each table change goes through here. The change is kept even when no update is due, and the next
// snapshot includes it. Publishing waits until the lock is released, so sending never holds up
// other threads' changes. After poisoning, changes are ignored and nothing more is published.
template <class F>
void TransferProgress::mutate(F&& change, bool forced) const {
  std::optional<Activity> a;
  {
    auto t = table_->lock();
    if (t.poisoned()) return;
    change(*t);
    a = snapshot(*t, forced);
  }
  if (a) publish(std::move(*a));
}

void TransferProgress::mark_verifying(std::string_view path) const {
  mutate([&](TransferTable& t) { t.files[std::string(path)].verifying = true; }, false);
}

// Forced, so a change of source shows at once. It also ends a verifying state, as the file is
// being fetched again.
void TransferProgress::set_file_source(std::string_view path, std::string_view label) const {
  mutate(
      [&](TransferTable& t) {
        auto& f = t.files[std::string(path)];
        f.current_source = std::string(label);
        f.verifying = false;
      },
      true);
}

void TransferProgress::mark_verifying_now(std::string_view path) const {
  mutate([&](TransferTable& t) { t.files[std::string(path)].verifying = true; }, true);
}

void TransferProgress::add_received(std::string_view path, std::string_view label,
                                    std::uint64_t bytes) const {
  // Runs outside the lock and gets the full count as passed in, before the caps below reduce it
  // for display.
  if (o_.on_bytes_written) o_.on_bytes_written(bytes);
  mutate(
      [&](TransferTable& t) {
        auto& f = t.files[std::string(path)];
        std::uint64_t added = bytes;
        // Limits what this call may add: with size 100 and 90 received, a chunk of 30 adds 10. The
        // comparison avoids an unsigned wrap when the count already stands above the limit. When
        // both caps apply, the smaller remainder wins.
        auto cap_at = [&](std::uint64_t limit) {
          added = std::min(added, limit > f.received_bytes ? limit - f.received_bytes : 0);
        };
        if (f.size_bytes > 0) cap_at(f.size_bytes);
        if (o_.detail) cap_at(o_.planned_total_bytes);
        f.received_bytes = activity_saturating_add(f.received_bytes, added);
        auto& by = f.bytes_by_source[std::string(label)];
        by = activity_saturating_add(by, added);
        t.window_bytes = activity_saturating_add(t.window_bytes, added);
      },
      false);
}

// Leaves the rate window alone, because these bytes were not transferred now. Clearing the sources
// keeps their sum equal to the received count.
void TransferProgress::set_resumed(std::string_view path, std::uint64_t bytes) const {
  mutate(
      [&](TransferTable& t) {
        auto& f = t.files[std::string(path)];
        f.received_bytes = f.size_bytes > 0 ? std::min(bytes, f.size_bytes) : bytes;
        f.bytes_by_source.clear();
        if (f.received_bytes > 0) f.bytes_by_source[std::string(kResumedSource)] = f.received_bytes;
      },
      false);
}

// Lowers the received count and the per-source counts by the same amount. With 60 resumed and 40
// from another source, taking back 70 removes the resumed entry and leaves 30 under the other.
// Asking for more than was received brings the file to zero.
void TransferProgress::retract(std::string_view path, std::uint64_t bytes) const {
  mutate(
      [&](TransferTable& t) {
        auto& f = t.files[std::string(path)];
        std::uint64_t left = std::min(f.received_bytes, bytes);
        f.received_bytes -= left;
        auto take = [&](std::map<std::string, std::uint64_t>::iterator it) {
          const std::uint64_t n = std::min(it->second, left);
          it->second -= n;
          left -= n;
          if (it->second == 0) f.bytes_by_source.erase(it);
        };
        if (auto it = f.bytes_by_source.find(std::string(kResumedSource));
            it != f.bytes_by_source.end()) {
          take(it);
        }
        for (auto it = f.bytes_by_source.begin(); left > 0 && it != f.bytes_by_source.end();) {
          // The next position is taken first because `take` may erase the current entry, which
          // invalidates its iterator.
          auto next = std::next(it);
          take(it);
          it = next;
        }
      },
      false);
}

void TransferProgress::reset_file(std::string_view path) const {
  mutate(
      [&](TransferTable& t) {
        auto& f = t.files[std::string(path)];
        // Only the planned size survives; a finished file loses its completion number too and no
        // longer counts as done.
        f = FileProgress{.size_bytes = f.size_bytes};
      },
      false);
}

void TransferProgress::finish_file(std::string_view path, std::string_view label) const {
  mutate(
      [&](TransferTable& t) {
        auto& f = t.files[std::string(path)];
        f.current_source = std::string(label);
        f.finishing_source = std::string(label);
        f.verifying = false;
        // Numbers start at 1 and are not reused, so a file finished again after a reset sorts as
        // the newest.
        f.completion = ++t.completions;
        // The bytes a whole-repository copy did not report one by one are credited to the
        // source that finished it; they never reached the wire now, so the rate ignores them.
        if (o_.detail && f.received_bytes < o_.planned_total_bytes) {
          const std::uint64_t added = o_.planned_total_bytes - f.received_bytes;
          f.received_bytes = o_.planned_total_bytes;
          auto& by = f.bytes_by_source[std::string(label)];
          by = activity_saturating_add(by, added);
        }
      },
      true);
}

}  // namespace tarn::cache
