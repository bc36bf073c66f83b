/*
 * Queues failure reports under one mutex and turns them into JSON event payloads, one pass at a
 * time. A report enters through record, which merges it with an equal entry or appends it; drain
 * takes the whole queue with take_pass, offers each payload, and hands what was refused to
 * requeue. These paths only try the lock, and what they lose goes into an atomic counter that
 * needs no lock. The panic hook feeds the process-wide store, and the terminate handler raises its
 * reports as panics.
 */
#include "health/error_reports.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <limits>

#include "core/panic.hpp"

namespace tarn::health {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Indexed by the numeric value of ErrorReportKind, so the order here must follow the enum: Db is
// 13 and finds "db" at index 13.
constexpr std::array<std::string_view, 15> kKindTexts = {"unhandled",      "gpu.unknown_model",
                                                         "gpu.nvml",       "hardware.rgb",
                                                         "hardware.host",  "docker",
                                                         "engine.launch",  "bench.artifact",
                                                         "model.transfer", "storage.origin",
                                                         "storage.disk",   "worker.link",
                                                         "proxy",          "db",
                                                         "central.link"};

// Adds in 64 bits and clamps at 2^32 - 1. Callers pass a `b` that fits 32 bits, so the wide sum
// itself cannot wrap.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > kU32Max ? kU32Max : static_cast<std::uint32_t>(sum);
}

// Stored names and messages are already cut to their limits, so record compares its cut copies; an
// uncut long message would never equal its stored form and would not merge.
bool same_key(const ErrorReport& e, ErrorReportKind kind, std::string_view name,
              std::string_view message) {
  return e.kind == kind && e.name == name && e.message == message;
}

// Terminate handler: an exception that escaped a plain thread (or a noexcept boundary) is a
// panic like any other, then the process ends as std::terminate would.
[[noreturn]] void on_terminate() {
  // Null when std::terminate was called with no exception in flight, for example by destroying a
  // joinable std::thread.
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const core::Panic& p) {
      core::report_panic(p.what(), core::location_text(p.where()));
    } catch (const std::exception& x) {
      core::report_panic(x.what(), "");
    } catch (...) {
      core::report_panic("panic", "");
    }
  } else {
    core::report_panic("terminate called without an active exception", "");
  }
  // A terminate handler must not return, so the process ends here once the report has been made.
  std::abort();
}

}  // namespace

std::string_view to_string(ErrorReportKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value outside the enum's range, as a cast can produce, reads as "unhandled" instead of
  // indexing past the table.
  return i < kKindTexts.size() ? kKindTexts[i] : "unhandled";
}

std::string cut_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte left out, and it exists because the text is longer than max_bytes.
  // Cutting "aé" (3 bytes) to 2 finds the second byte of "é" there, so end drops to 1 and "a" is
  // returned.
  std::size_t end = max_bytes;
  // Back off over continuation bytes (10xxxxxx) so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

json::Value error_report_payload(std::string_view node_id, const ErrorReport& report,
                                 std::uint32_t dropped) {
  json::Object o;
  o.emplace("nodeId", node_id);
  o.emplace("tag", to_string(report.kind));
  o.emplace("name", report.name);
  o.emplace("message", report.message);
  json::Array frames;
  for (const std::string& f : report.frames) frames.emplace_back(f);
  o.emplace("frames", std::move(frames));
  if (report.context) o.emplace("context", *report.context);
  // Reports from take_pass are already within this cap, as is the dropped count; the minimum
  // matters for payloads built from other reports.
  o.emplace("occurrences", std::min(report.occurrences, kMaxSentCount));
  o.emplace("dropped", std::min(dropped, kMaxSentCount));
  return o;
}

ErrorReportStore& ErrorReportStore::global() {
  static ErrorReportStore store;
  return store;
}

void ErrorReportStore::add_dropped(std::uint64_t n) {
  // The counter wraps at 2^32, as the lost count is only ever a hint.
  dropped_.fetch_add(static_cast<std::uint32_t>(n));
}

bool ErrorReportStore::record(ErrorReportKind kind, std::string_view name, std::string_view message,
                              std::vector<std::string> frames, std::optional<json::Value> context) {
  // The copies are made before the lock is tried, which keeps the locked section short.
  std::string cut_name = cut_utf8(name, kMaxReportNameBytes);
  std::string cut_message = cut_utf8(message, kMaxReportMessageBytes);
  // Only ever tried: a panic raised while the lock is held must not deadlock its own hook.
  std::unique_lock lock(m_, std::try_to_lock);
  if (!lock) {
    add_dropped(1);
    return false;
  }
  for (ErrorReport& e : entries_) {
    if (same_key(e, kind, cut_name, cut_message)) {
      // Only the count changes: the frames and context of the first occurrence stay, and those
      // passed now are discarded.
      e.occurrences = saturating_add(e.occurrences, 1);
      return true;
    }
  }
  if (entries_.size() >= kMaxErrorReports) {
    // The evicted entry counts with all its occurrences: one that was seen 5 times adds 5 to the
    // dropped count.
    add_dropped(entries_.front().occurrences);
    entries_.pop_front();
  }
  if (frames.size() > kMaxReportFrames) frames.resize(kMaxReportFrames);
  for (std::string& f : frames) {
    if (f.size() > kMaxReportFrameBytes) f = cut_utf8(f, kMaxReportFrameBytes);
  }
  entries_.push_back(ErrorReport{std::move(cut_name), std::move(cut_message), std::move(frames),
                                 std::move(context), 1, kind});
  return true;
}

std::optional<ErrorReportStore::Pass> ErrorReportStore::take_pass() {
  Pass pass;
  std::uint32_t pending = 0;
  {
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock || entries_.empty()) return std::nullopt;
    pass.reports.assign(std::make_move_iterator(entries_.begin()),
                        std::make_move_iterator(entries_.end()));
    entries_.clear();
    // Read and reset in one atomic step, so a loss counted by another thread at this moment lands
    // either in this pass or in a later one.
    pending = dropped_.exchange(0);
  }
  std::uint32_t pass_dropped = pending;
  for (ErrorReport& r : pass.reports) {
    if (r.occurrences > kMaxSentCount) {
      // 1,500,000 occurrences go out as 1,000,000, and the other 500,000 move into the pass's
      // dropped count.
      pass_dropped = saturating_add(pass_dropped, r.occurrences - kMaxSentCount);
      r.occurrences = kMaxSentCount;
    }
  }
  if (pass_dropped > kMaxSentCount) {
    // With no reports, requeue only adds to the counter. A dropped total of 2,300,000 sends
    // 1,000,000 and puts 1,300,000 back.
    requeue({}, pass_dropped - kMaxSentCount);
    pass_dropped = kMaxSentCount;
  }
  pass.dropped = pass_dropped;
  return pass;
}

std::size_t ErrorReportStore::drain(std::string_view node_id,
                                    const std::function<bool(json::Value)>& offer) {
  auto pass = take_pass();
  if (!pass) return 0;
  std::uint32_t carry = pass->dropped;
  std::size_t queued = 0;
  for (std::size_t i = 0; i < pass->reports.size(); ++i) {
    // The store's lock is not held here, so `offer` may itself record a report. The payload is
    // built from a const reference, which leaves the report whole in case it has to go back.
    if (offer(error_report_payload(node_id, pass->reports[i], carry))) {
      carry = 0;
      ++queued;
      continue;
    }
    // A refusal at index 2 of 5 returns the last three reports with a carry of 0, as the first
    // queued event took the count; a refusal at index 0 returns everything with the full carry.
    std::vector<ErrorReport> rest(std::make_move_iterator(pass->reports.begin() + i),
                                  std::make_move_iterator(pass->reports.end()));
    requeue(std::move(rest), carry);
    break;
  }
  return queued;
}

// The caller must hold m_. Unlike record, this adds the report's whole occurrence count, and it
// does no cutting.
void ErrorReportStore::insert_locked(ErrorReport report) {
  for (ErrorReport& e : entries_) {
    if (same_key(e, report.kind, report.name, report.message)) {
      e.occurrences = saturating_add(e.occurrences, report.occurrences);
      return;
    }
  }
  if (entries_.size() >= kMaxErrorReports) {
    add_dropped(entries_.front().occurrences);
    entries_.pop_front();
  }
  entries_.push_back(std::move(report));
}

void ErrorReportStore::requeue(std::vector<ErrorReport> reports, std::uint32_t unsent_dropped) {
  // Done before the lock is tried, so this count survives a busy store too.
  add_dropped(unsent_dropped);
  if (reports.empty()) return;
  std::unique_lock lock(m_, std::try_to_lock);
  if (!lock) {
    std::uint32_t lost = 0;
    for (const ErrorReport& r : reports) lost = saturating_add(lost, r.occurrences);
    add_dropped(lost);
    return;
  }
  for (ErrorReport& r : reports) insert_locked(std::move(r));
}

std::vector<ErrorReport> ErrorReportStore::snapshot() {
  std::lock_guard lock(m_);
  return {entries_.begin(), entries_.end()};
}

bool record_error_report(ErrorReportKind kind, std::string_view name, std::string_view message,
                         std::vector<std::string> frames, std::optional<json::Value> context) {
  return ErrorReportStore::global().record(kind, name, message, std::move(frames),
                                           std::move(context));
}

std::size_t drain_error_reports(std::string_view node_id,
                                const std::function<bool(json::Value)>& offer) {
  return ErrorReportStore::global().drain(node_id, offer);
}

void install_panic_hook() {
  static std::once_flag once;
  // A second run would chain the hook onto itself and record each panic twice.
  std::call_once(once, [] {
    core::PanicHook previous = core::panic_hook();
    core::set_panic_hook([previous](std::string_view message, std::string_view location) {
      std::vector<std::string> frames;
      if (!location.empty()) frames.emplace_back(location);
      record_error_report(ErrorReportKind::Unhandled, "panic", message, std::move(frames));
      // Called after recording, so the report is stored before the earlier hook runs.
      if (previous) previous(message, location);
    });
    std::set_terminate(on_terminate);
  });
}

}  // namespace tarn::health
