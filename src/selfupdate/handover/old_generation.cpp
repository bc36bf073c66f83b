/*
 * Takes the old process through authorize, drain and commit, each phase running only if the one
 * before it succeeded. The record file is the channel to the other side: wait_for_record_state
 * polls it, and a rule function per wait decides which states end the wait. The waits of the
 * phases are raced against the end of the replacement process. Failures end in
 * abandon_failed_handover or resume_after_operator_abort, both of which try to restore the
 * executable; once the intake was closed, it is reopened first.
 */
#include "selfupdate/handover/old_generation.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/shutdown_signal.hpp"
#include "health/health_endpoint.hpp"
#include "selfupdate/binary_swap.hpp"
#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/update_marker.hpp"

namespace tarn::selfupdate {
namespace {

using namespace rt::asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "selfupdate";
constexpr std::string_view kOperatorAbortReason = "worker handover was aborted by the operator";

// The timeout bounds one round only: authorize logs it and waits again, so the remediation reaches
// the log once per record_wait, by default every 300 s.
RecordWait drain_authorization_wait(const OldGenerationTimings& t) {
  return {t.record_wait, t.record_poll, "controller authorization to drain the old gateway",
          "keep both gateways active, inspect proxy quorum, then try again or abort from the "
          "controller",
          drain_authorization_rule};
}

// This wait succeeds on the abort itself, so its success means that the drain must be undone.
RecordWait abort_request_wait(const OldGenerationTimings& t) {
  return {t.record_wait, t.record_poll, "an operator abort request while the old gateway drains",
          "inspect active inference streams, then try again or finalize the handover from the "
          "controller",
          abort_request_rule};
}

// The gateway reports -1 for an unreadable count, which goes into the record as 0. drain tests the
// signed value, so an unreadable count is not taken for an empty gateway.
std::uint64_t stream_count(std::int64_t n) {
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// The text of the replacement's end for the failure reasons: its exit status, or why it
// could not be waited for.
std::string replacement_end(const std::expected<core::ExitStatus, std::string>& ended,
                            std::string_view exited, std::string_view unwaitable) {
  // fmt::runtime is needed because the format arrives as a parameter; each of the two strings has
  // one placeholder for the status or error.
  if (ended) return fmt::format(fmt::runtime(exited), ended->to_string());
  return fmt::format(fmt::runtime(unwaitable), ended.error());
}

// After a failed MainPID transfer: one more failure in this generation's record. Failures of
// this bookkeeping are dropped.
void record_barrier_failure(const PreparedHandover& p) {
  auto count = [&]() -> HandoverResult<> {
    // Held from the read to the write, so that a change made by another holder of the lock in
    // between is not overwritten.
    auto lock = HandoverStateLock::take(p.record_path.parent_path());
    if (!lock) return handover_fail(std::move(lock.error()));
    auto record = read_handover_record(p.record_path);
    if (!record) return handover_fail(std::move(record.error()));
    if (record->generation != p.record.generation ||
        record->old_pid != static_cast<std::uint32_t>(::getpid())) {
      return handover_fail(
          HandoverError::state("cannot record a barrier failure for another handover"));
    }
    // Stays at the maximum instead of wrapping to 0, which would read as no failures at all.
    if (record->systemd_barrier_failures != std::numeric_limits<std::uint64_t>::max()) {
      ++record->systemd_barrier_failures;
    }
    return write_handover_record(p.record_path, *record);
  };
  (void)count();
}

void default_exit(int status) {
  core::end_process(status);
}

// Keeps the replacement's pidfd until it ends and reaps it: a zombie would keep its start
// ticks in /proc, and the abort finalisation would take it for a running replacement.
rt::Awaitable<void> reap_replacement(core::ChildProcess child) {
  co_await core::wait_child_end(child);
}

// The old generation's task, one phase per member function.
class OldGeneration {
 public:
  OldGeneration(OldGenerationHandover h, core::ChildProcess child)
      : h_(std::move(h)), child_(std::move(child)) {}

  rt::Awaitable<void> run() {
    // One await per statement: g++ 12 mishandles co_await inside a condition.
    bool go_on = co_await authorize();
    if (go_on) go_on = co_await drain();
    if (go_on) co_await commit();
    // Needed on the paths that leave drain early, for example when the replacement ended while the
    // watcher was still polling. When authorize failed, no watcher was started yet.
    watcher_.abort();
    // After an operator abort the replacement is still running. The child moves into a detached
    // task because this object is gone soon after run returns.
    if (!child_.status()) rt::spawn(reap_replacement(std::move(child_)));
  }

 private:
  HandoverGateway& gateway() { return *h_.gateway; }
  const std::string& generation() const { return h_.prepared.record.generation; }

  // Not a coroutine itself: it returns that of wait_for_record_state, which takes its arguments by
  // value, so a watcher spawned from it does not refer to this object.
  rt::Awaitable<HandoverResult<>> record_wait(RecordWait wait) {
    return wait_for_record_state(h_.prepared.record_path, generation(), wait);
  }

  // Every path that gave up the gateway intake reopens it before handling the failure.
  void fail_draining(const HandoverError& e) {
    gateway().reopen_gateway_intake();
    handle_handover_failure(h_, e);
  }

  // Phase 1: the gateway keeps serving while the controller decides.
  rt::Awaitable<bool> authorize() {
    for (;;) {
      auto wait = record_wait(drain_authorization_wait(h_.timings));
      auto raced = co_await (std::move(wait) || core::wait_child_end(child_));
      // The index follows the operand order of the race: 0 is the record wait, 1 the end of the
      // child.
      if (raced.index() == 1) {
        const auto& ended = std::get<1>(raced);
        // The intake is still open in this phase, so the failure is handled directly and not
        // through fail_draining.
        handle_handover_failure(h_, HandoverError::state(replacement_end(
                                        ended, "replacement worker exited before proxy quorum: {}",
                                        "cannot wait for replacement worker: {}")));
        co_return false;
      }
      const auto& waited = std::get<0>(raced);
      if (waited) co_return true;
      // A timeout alone is no failure, since both gateways are serving; the loop starts a new wait
      // with a fresh deadline. An operator abort comes through here as OperatorAborted, and
      // handle_handover_failure turns it into a resume.
      if (waited.error().kind() != HandoverError::Kind::Timeout) {
        handle_handover_failure(h_, waited.error());
        co_return false;
      }
      log::warn(kTarget, "proxy quorum is still pending; keeping both worker gateways active",
                {{"error", waited.error().to_string()}, {"generation", generation()}});
    }
  }

  void watch_for_abort() { watcher_ = rt::spawn(record_wait(abort_request_wait(h_.timings))); }

  // Phase 2: no new streams; wait until the carried ones have ended.
  rt::Awaitable<bool> drain() {
    // Closed before the first count is read: with new streams refused, a count of 0 read later
    // means that the drain is finished.
    gateway().close_gateway_intake();
    std::int64_t last = gateway().active_gateway_streams();
    // Done before the loop, so the record is marked even when there are no streams and the loop
    // ends on its first pass.
    if (auto m = mark_record_draining(h_.prepared, stream_count(last)); !m) {
      fail_draining(m.error());
      co_return false;
    }
    watch_for_abort();
    for (;;) {
      const std::int64_t n = gateway().active_gateway_streams();
      // The record is written only when the count changed, not on each tick.
      if (n != last) {
        if (auto m = mark_record_draining(h_.prepared, stream_count(n)); !m) {
          fail_draining(m.error());
          co_return false;
        }
        last = n;
      }
      // Only an exact 0 ends the drain; with -1 the loop goes on until the count can be read
      // again.
      if (n == 0) co_return true;
      auto raced = co_await (rt::sleep(h_.timings.drain_tick) || core::wait_child_end(child_));
      if (raced.index() == 1) {
        gateway().reopen_gateway_intake();
        abandon_failed_handover(
            h_, replacement_end(std::get<1>(raced),
                                "replacement worker exited during inference drain: {}",
                                "cannot monitor replacement worker during inference drain: {}"));
        co_return false;
      }
      // The abort watcher is looked at once per tick: an abort shows within one record
      // poll and one tick.
      if (!watcher_.is_finished()) continue;
      // The result has two layers: the outer error means that the watcher task itself failed, the
      // inner one is the outcome of the record wait.
      auto watched = co_await watcher_.join();
      if (!watched) {
        fail_draining(HandoverError::state(watched.error().to_string()));
        co_return false;
      }
      // The inner wait succeeded, so the record stood at abort_requested. The intake opens before
      // the record is moved to old_resumed, so the gateway takes streams again by the time others
      // see that state.
      if (*watched) {
        gateway().reopen_gateway_intake();
        resume_after_operator_abort(h_);
        co_return false;
      }
      // A stream may run longer than one record wait, so the drain goes on with a new watcher;
      // without one, later abort requests would go unseen.
      if (watched->error().kind() == HandoverError::Kind::Timeout) {
        log::warn(kTarget, "old gateway is still draining; rearming the bounded abort watcher",
                  {{"error", watched->error().to_string()}, {"generation", generation()}});
        watch_for_abort();
        continue;
      }
      fail_draining(watched->error());
      co_return false;
    }
  }

  // Phase 3: the gateway is empty; pass the main PID on and end the process.
  rt::Awaitable<void> commit() {
    // Once the record says committing, the watcher's rule would only fail, so it is stopped first.
    watcher_.abort();
    // The record says committing before systemd is told anything, which closes the way to an
    // operator abort while this process is still the main one. If the write fails, nothing was
    // passed on yet and the old generation can take its traffic back.
    if (auto c = update_record_as_old(h_.prepared, HandoverState::Committing, 0); !c) {
      fail_draining(c.error());
      co_return;
    }
    // From here only the end of the replacement leads back. A failed transfer is counted in the
    // record and tried again after barrier_retry, without a limit on the attempts.
    for (;;) {
      // Copies the PID and the limit, so the blocking call does not touch this object from another
      // thread.
      auto transfer = [pid = h_.replacement_pid, limit = h_.timings.barrier_timeout] {
        return notify_systemd_mainpid(pid, limit);
      };
      auto sent = co_await rt::spawn_blocking(std::move(transfer));
      if (sent) {
        // An exit_process that returns, as a test's may, simply ends the phase.
        if (h_.exit_process) {
          h_.exit_process(0);
        } else {
          default_exit(0);
        }
        co_return;
      }
      record_barrier_failure(h_.prepared);
      log::error(kTarget, "could not transfer systemd MainPID; keeping both generations alive",
                 {{"error", sent.error().to_string()}, {"replacement_pid", h_.replacement_pid}});
      // With the replacement gone there is no process to pass the main PID to, so the retries stop
      // and this generation keeps the node.
      auto raced = co_await (rt::sleep(h_.timings.barrier_retry) || core::wait_child_end(child_));
      if (raced.index() == 1) {
        gateway().reopen_gateway_intake();
        abandon_failed_handover(
            h_, replacement_end(std::get<1>(raced),
                                "replacement worker exited before systemd handoff: {}",
                                "cannot monitor replacement worker before systemd handoff: {}"));
        co_return;
      }
    }
  }

  OldGenerationHandover h_;
  core::ChildProcess child_;
  // Empty until drain starts it; each watcher that timed out is replaced by a new one.
  rt::Task<HandoverResult<>> watcher_;
};

}  // namespace

SteadyTime deadline_after(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

SteadyTime next_poll_deadline(std::chrono::milliseconds interval, SteadyTime deadline) {
  // An interval of 0 becomes 1 ms, so a polling loop cannot spin without sleeping.
  const auto step = std::max(interval, std::chrono::milliseconds(1));
  // With a 250 ms interval and 100 ms left this gives the deadline itself, so the last read
  // happens there and not 150 ms late.
  return std::min(std::chrono::steady_clock::now() + step, deadline);
}

HandoverResult<WaitStep> drain_authorization_rule(HandoverState s) {
  switch (s) {
    case HandoverState::DrainAuthorized:
      return WaitStep::Done;
    case HandoverState::Prepared:
    case HandoverState::Claimed:
    case HandoverState::ReplacementReady:
      return WaitStep::KeepWaiting;
    case HandoverState::AbortRequested:
      // A kind of its own and not a State error, because handle_handover_failure chooses by kind
      // between resuming and abandoning.
      return handover_fail(HandoverError::operator_aborted());
    // Draining and Committing fall here as well: this process writes them itself, but only after
    // this wait is over.
    default:
      return handover_fail(HandoverError::state(fmt::format(
          "handover state {} cannot wait for drain authorization", handover_state_text(s))));
  }
}

HandoverResult<WaitStep> abort_request_rule(HandoverState s) {
  switch (s) {
    case HandoverState::AbortRequested:
      return WaitStep::Done;
    case HandoverState::DrainAuthorized:
    case HandoverState::Draining:
      return WaitStep::KeepWaiting;
    case HandoverState::Committing:
    case HandoverState::Complete:
      return handover_fail(HandoverError::state("worker handover can no longer be aborted"));
    default:
      return handover_fail(HandoverError::state(fmt::format(
          "handover state {} cannot wait for an abort request", handover_state_text(s))));
  }
}

rt::Awaitable<HandoverResult<>> wait_for_record_state(fs::path record_path, std::string generation,
                                                      RecordWait wait) {
  // One deadline for all the polls, on the steady clock, so setting the system time neither
  // stretches nor cuts the wait.
  const SteadyTime deadline = deadline_after(wait.timeout);
  for (;;) {
    auto record = co_await read_handover_record_async(record_path);
    if (!record) co_return handover_fail(std::move(record.error()));
    // Checked before the rule, because the state of another generation's record says nothing about
    // this handover.
    if (record->generation != generation) {
      co_return handover_fail(
          HandoverError::state("handover record was replaced by another generation"));
    }
    auto step = wait.rule(record->state);
    if (!step) co_return handover_fail(std::move(step.error()));
    if (*step == WaitStep::Done) co_return HandoverResult<>{};
    // Tested after the read and the rule: even a zero timeout reads the record once, and a state
    // reached just at the deadline still counts.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return handover_fail(HandoverError::timeout(generation, wait.timeout,
                                                     std::string(wait.operation),
                                                     std::string(wait.remediation), record->state));
    }
    co_await rt::sleep_until(next_poll_deadline(wait.poll, deadline));
  }
}

rt::Awaitable<void> drive_old_generation_handover(OldGenerationHandover handover,
                                                  core::ChildProcess child) {
  // The pointer lives in this coroutine's frame, so the object stays in place for as long as its
  // phases are suspended.
  auto task = std::make_unique<OldGeneration>(std::move(handover), std::move(child));
  co_await task->run();
}

void handle_handover_failure(const OldGenerationHandover& h, const HandoverError& error) {
  if (error.kind() == HandoverError::Kind::OperatorAborted) {
    resume_after_operator_abort(h);
    return;
  }
  abandon_failed_handover(h, error.to_string());
}

void abandon_failed_handover(const OldGenerationHandover& h, const std::string& reason) {
  log::error(kTarget, "replacement failed; abandoning worker handover", {{"reason", reason}});
  // A failed restore is logged and does not stop the rest: the marker and the record still have to
  // be settled.
  if (auto restored = restore_rollback_backup(h.exe); !restored) {
    log::error(kTarget, "cannot restore worker backup after failed handover",
               {{"error", restored.error()}});
  }
  mark_update_rolled_back(h.marker, reason);
  // Removed last: while the record is live, prepare_handover_record refuses a new handover, so
  // none starts before the rollback steps have run.
  remove_aborted_handover_record(h.prepared);
}

void resume_after_operator_abort(const OldGenerationHandover& h) {
  if (auto restored = restore_rollback_backup(h.exe); !restored) {
    log::error(kTarget, "cannot restore worker backup after handover abort",
               {{"error", restored.error()}});
  }
  mark_update_rolled_back(h.marker, std::string(kOperatorAbortReason));
  // The executable and the marker are dealt with first, so whoever sees old_resumed finds the
  // rollback steps already done.
  if (auto resumed = update_record_as_old(h.prepared, HandoverState::OldResumed, 0); !resumed) {
    log::error(kTarget, "cannot resume old worker generation after handover abort",
               {{"error", resumed.error().to_string()}});
    // Returns with the signal still armed; it is disarmed only once the record says old_resumed.
    return;
  }
  health::HealthYieldSignal::global().disarm();
}

}  // namespace tarn::selfupdate
