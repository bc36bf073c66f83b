/*
 * Calls off a worker handover from both sides, with the handover record in the runtime directory
 * as the state the two processes share. In the replacement, an abort request moves the record to
 * AbortRequested, and a separate wait lasts until the record reads AbortFinalized. In the old
 * generation, the finalize command makes that mark under the state lock, replies, and leaves a
 * spawned coroutine to poll until the replacement has exited. Only then is the record deleted and
 * the completion event sent. A process-wide slot remembers the accepted generation, so a repeated
 * command skips the checks.
 */
#include "selfupdate/handover/abort.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "selfupdate/handover/old_generation.hpp"
#include "selfupdate/handover/record.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover/systemd.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/update.hpp"

namespace tarn::selfupdate {

namespace {

constexpr std::string_view kAbortLog = "selfupdate";

// The last handover whose finalisation this process accepted: a repeated command for the
// same generation runs the cleanup again without the record checks, which the first one
// already made (and whose record may be gone by now).
struct FinalizationSlot {
  std::string generation;
  ReplacementIdentity replacement;
};

// Guards slot(). The lock is held by the caller, not taken inside slot().
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}
std::optional<FinalizationSlot>& slot() {
  static std::optional<FinalizationSlot> s;
  return s;
}

std::unexpected<health::CommandError> abort_refuse(const HandoverError& e) {
  return std::unexpected(handover_error_to_module_error(e));
}

// Checks and marks the record abort_finalized as its old generation; the replacement's
// identity is what the record names.
HandoverResult<ReplacementIdentity> mark_abort_finalized(const fs::path& dir,
                                                         const std::string& generation) {
  // Held until return, so the checks and the write below act on one record as far as other holders
  // of this lock are concerned.
  auto lock = HandoverStateLock::take(dir);
  if (!lock) return handover_fail(std::move(lock.error()));
  const fs::path path = dir / kHandoverRecordFile;
  if (auto ok = open_handover_record(path); !ok) return handover_fail(std::move(ok.error()));
  auto record = read_handover_record(path);
  if (!record) return handover_fail(std::move(record.error()));
  // A pid can be reused after its process ends, so the start ticks must match as well as the pid
  // and the generation.
  if (record->generation != generation ||
      record->old_pid != static_cast<std::uint32_t>(::getpid()) ||
      !is_same_process(record->old_pid, record->old_start_ticks)) {
    return handover_fail(
        HandoverError::state("handover abort does not belong to this old generation"));
  }
  // Comes before any change on disk: a refused transition leaves the claim file and the record as
  // they were. The state is assigned nowhere else in this function, so the write below stores what
  // this call leaves in the record.
  if (auto ok = check_handover_transition(*record, HandoverState::AbortFinalized); !ok) {
    return handover_fail(std::move(ok.error()));
  }
  record->token.clear();
  record->expires_at_ms = 0;
  std::error_code ec;
  // Best effort: ec is not looked at, so a claim file that is missing or cannot be removed does
  // not stop the mark.
  fs::remove(dir / kHandoverClaimFile, ec);
  if (auto ok = write_handover_record(path, *record); !ok) {
    return handover_fail(std::move(ok.error()));
  }
  return ReplacementIdentity{record->replacement_pid, record->replacement_start_ticks};
}

// An identity lacking its pid or start ticks counts as not running, so finalization then goes on
// to the cleanup without waiting.
bool replacement_running(const ReplacementIdentity& r) {
  return r.pid && r.start_ticks && is_same_process(*r.pid, *r.start_ticks);
}

// Can be repeated: a record that is already gone counts as success, and one from another
// generation is refused and left in place.
HandoverResult<> clean_aborted_record(const fs::path& dir, const std::string& generation) {
  auto lock = HandoverStateLock::take(dir);
  if (!lock) return handover_fail(std::move(lock.error()));
  const fs::path path = dir / kHandoverRecordFile;
  std::error_code ec;
  // Looks at the path itself without following a link, so a dangling link still counts as present.
  // The call may report a missing file through ec, hence the exception below.
  const bool present = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return handover_fail(HandoverError::record_io("inspect aborted handover record",
                                                  core::IoError::from_error_code(ec)));
  }
  if (!present) return {};
  auto record = read_handover_record(path);
  if (!record) return handover_fail(std::move(record.error()));
  if (record->generation != generation) {
    return handover_fail(
        HandoverError::state("refusing to clean a handover record from another generation"));
  }
  // Aborted is stored before the removal, so if the removal fails the file left behind already
  // says Aborted, and the next run goes straight to removing it.
  if (record->state != HandoverState::Aborted) {
    if (auto ok = check_handover_transition(*record, HandoverState::Aborted); !ok) return ok;
    if (auto ok = write_handover_record(path, *record); !ok) return ok;
  }
  // remove returns false with ec clear when the file was already gone; only a false with ec set is
  // a failure.
  if (!fs::remove(path, ec) && ec) {
    return handover_fail(HandoverError::record_io("remove aborted handover record",
                                                  core::IoError::from_error_code(ec)));
  }
  return {};
}

// Top of the spawned cleanup: its result reaches no caller, so a failure is only logged. The
// parameters are values because the command that spawned it returns first.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> run_finalization(fs::path dir, core::EventTarget target, std::string generation,
                                     ReplacementIdentity replacement, std::uint64_t failures,
                                     AbortFinalizeTimings timings) {
  auto finalize = finalize_handover_abort(dir, target, generation, replacement, failures, timings);
  auto done = co_await std::move(finalize);
  if (!done) {
    log::error(kAbortLog, "could not clean the finalized worker handover abort",
               {{"error", done.error().to_string()}, {"generation", generation}});
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

health::CommandResult request_handover_abort(const fs::path& runtime_dir,
                                             const std::string& generation) {
  if (TakeoverComplete::is_set()) {
    return std::unexpected(
        health::CommandError::message("handover already committed and cannot be aborted"));
  }
  auto env = read_handover_env();
  if (!env) return abort_refuse(HandoverError::state("this worker is not a handover replacement"));
  if (env->generation != generation) {
    return abort_refuse(HandoverError::state("handover generation mismatch"));
  }
  if (auto ok = replacement_transition(runtime_dir, *env, HandoverState::AbortRequested); !ok) {
    return abort_refuse(ok.error());
  }
  // Set only once the record holds the request; a refused transition returns above and leaves the
  // flag alone.
  ReplacementAbortRequested::set();
  json::Object reply;
  reply.emplace("ok", true);
  reply.emplace("generation", generation);
  reply.emplace("oldResuming", true);
  return json::Value(std::move(reply));
}

health::CommandResult accept_handover_abort_finalize(const fs::path& runtime_dir,
                                                     const std::string& generation,
                                                     core::EventTarget target,
                                                     AbortFinalizeTimings timings) {
  ReplacementIdentity replacement;
  {
    // Held across the marking too, so of two simultaneous commands for one generation the second
    // waits and then finds the slot filled. If marking fails, the slot keeps its earlier content
    // and a retry makes all the checks again.
    std::lock_guard l(slot_mutex());
    if (slot() && slot()->generation == generation) {
      replacement = slot()->replacement;
    } else {
      auto marked = mark_abort_finalized(runtime_dir, generation);
      if (!marked) return abort_refuse(marked.error());
      replacement = *marked;
      slot() = FinalizationSlot{generation, replacement};
    }
  }
  std::uint64_t failures = 0;
  // An unreadable record is not an error here: the count stays 0 and the cleanup is still started.
  if (auto record = read_handover_record(runtime_dir / kHandoverRecordFile)) {
    failures = record->systemd_barrier_failures;
  }
  rt::spawn(
      run_finalization(runtime_dir, std::move(target), generation, replacement, failures, timings));
  // Confirms that the finalization was accepted, not that the replacement has exited or the record
  // is gone.
  json::Object reply;
  reply.emplace("ok", true);
  reply.emplace("generation", generation);
  return json::Value(std::move(reply));
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandoverResult<>> finalize_handover_abort(fs::path runtime_dir,
                                                        core::EventTarget target,
                                                        std::string generation,
                                                        ReplacementIdentity replacement,
                                                        std::uint64_t systemd_barrier_failures,
                                                        AbortFinalizeTimings timings) {
  const SteadyTime deadline = deadline_after(timings.limit);
  const fs::path path = runtime_dir / kHandoverRecordFile;
  for (;;) {
    // Read afresh each round: a failed read ends the wait, and the state goes into the timeout
    // error.
    auto record = co_await read_handover_record_async(path);
    if (!record) co_return handover_fail(std::move(record.error()));
    auto probe = [replacement] { return replacement_running(replacement); };
    const bool running = co_await rt::spawn_blocking(std::move(probe));
    if (!running) break;
    // Tested after the probe, so even a limit of 0 ms probes once and succeeds if the replacement
    // has already exited.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return handover_fail(HandoverError::timeout(
          generation, timings.limit, "the aborted replacement process to exit",
          "inspect the replacement process and try abort finalization again after it exits",
          record->state));
    }
    co_await rt::sleep_until(next_poll_deadline(timings.poll, deadline));
  }
  // Captures copies, since generation is needed again for the event below.
  auto clean = [runtime_dir, generation] { return clean_aborted_record(runtime_dir, generation); };
  auto cleaned = co_await rt::spawn_blocking(std::move(clean));
  if (!cleaned) co_return cleaned;
  // Sent only after the cleanup succeeded. The failure count arrives as a parameter because the
  // record that held it has been deleted by now.
  send_handover_complete(target, generation, systemd_barrier_failures, true);
  co_return HandoverResult<>{};
}
TARN_ASIO_FRAME_WARNING_ON

HandoverResult<WaitStep> abort_finalization_rule(HandoverState s) {
  switch (s) {
    case HandoverState::AbortFinalized:
      return WaitStep::Done;
    // The old generation having resumed is not enough; the wait goes on until it has also marked
    // the abort finalized.
    case HandoverState::AbortRequested:
    case HandoverState::OldResumed:
      return WaitStep::KeepWaiting;
    // Made as a state error, not a timeout, so the loop in wait_for_abort_finalization returns it
    // instead of trying again.
    default:
      return handover_fail(HandoverError::state(fmt::format(
          "handover state {} cannot wait for abort finalization", handover_state_text(s))));
  }
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandoverResult<>> wait_for_abort_finalization(fs::path runtime_dir,
                                                            std::chrono::milliseconds limit,
                                                            std::chrono::milliseconds poll) {
  auto env = read_handover_env();
  if (!env) {
    co_return handover_fail(HandoverError::state("this worker is not a handover replacement"));
  }
  const RecordWait wait{limit, poll, "the old generation to finalize the abort",
                        "keep the replacement gateway active and try finalization again from the "
                        "controller",
                        abort_finalization_rule};
  for (;;) {
    auto waited = wait_for_record_state(runtime_dir / kHandoverRecordFile, env->generation, wait);
    auto r = co_await std::move(waited);
    // Only a timeout starts another round, so limit sets how often the delay is reported, not when
    // waiting ends: with 30 s, an unfinalized abort is logged about every 30 s for as long as it
    // lasts.
    if (r || r.error().kind() != HandoverError::Kind::Timeout) co_return r;
    const std::string text = r.error().to_string();
    log::error(kAbortLog, "replacement abort is not finalized; keeping its gateway active",
               {{"error", text}});
    (void)notify_systemd_status(
        fmt::format("Worker handover abort still awaits controller finalization: {}", text));
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::selfupdate
