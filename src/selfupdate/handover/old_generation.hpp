// The old generation's half of a handover, run as a detached task once the replacement has
// been started: wait until the controller authorises the drain, stop the gateway taking new
// relayed streams, wait for the ones it carries, commit, pass systemd's main PID to the
// replacement and end the process. When the replacement fails or the operator aborts, the
// old generation keeps (or takes back) the node's traffic and rolls the executable back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/child_process.hpp"
#include "core/rt.hpp"
#include "selfupdate/handover/error.hpp"
#include "selfupdate/handover/gateway.hpp"
#include "selfupdate/handover/state.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover/systemd.hpp"

namespace tarn::selfupdate {

namespace fs = std::filesystem;
using SteadyTime = std::chrono::steady_clock::time_point;

// The monotonic instant `d` from now.
SteadyTime deadline_after(std::chrono::milliseconds d);
// The earlier of now + max(interval, 1 ms) and the deadline.
SteadyTime next_poll_deadline(std::chrono::milliseconds interval, SteadyTime deadline);

// What a record wait does with the state it read.
enum class WaitStep { Done, KeepWaiting };
using RecordStateRule = HandoverResult<WaitStep> (*)(HandoverState);
// Done at drain_authorized; waits while prepared, claimed or replacement_ready; an operator
// abort is OperatorAborted; any other state is an error.
HandoverResult<WaitStep> drain_authorization_rule(HandoverState s);
// Done at abort_requested; waits while drain_authorized or draining; committing and complete
// can no longer be aborted; any other state is an error.
HandoverResult<WaitStep> abort_request_rule(HandoverState s);

struct RecordWait {
  std::chrono::milliseconds timeout;
  std::chrono::milliseconds poll;
  std::string_view operation;    // what the Timeout text says was awaited
  std::string_view remediation;  // what the Timeout text tells the operator
  RecordStateRule rule;
};

// Polls the record until the rule is done or fails; a read failure or another generation's
// record ends the wait; past the timeout it fails with Timeout naming the last state read.
rt::Awaitable<HandoverResult<>> wait_for_record_state(fs::path record_path, std::string generation,
                                                      RecordWait wait);

// The fixed waits of the task; tests shrink them.
struct OldGenerationTimings {
  std::chrono::milliseconds record_wait{300'000};  // each drain-authorization / abort wait
  std::chrono::milliseconds record_poll{250};
  std::chrono::milliseconds drain_tick{100};      // stream-count check while draining
  std::chrono::milliseconds barrier_retry{1000};  // between MainPID transfer attempts
  std::chrono::milliseconds barrier_timeout = kSystemdBarrierTimeout;
};

// What the task works on besides the replacement child.
struct OldGenerationHandover {
  PreparedHandover prepared;
  pid_t replacement_pid = 0;
  fs::path exe;     // the executable whose rollback copy is restored on failure
  fs::path marker;  // the update marker
  std::shared_ptr<HandoverGateway> gateway;
  OldGenerationTimings timings;
  // Ends the process after the commit; the default flushes the output and exits at once.
  std::function<void(int)> exit_process;
};

// The task. It ends the process after a successful commit; otherwise it returns once the
// handover was abandoned or resumed after an operator abort, with the gateway intake open
// again. The child is never killed; a detached waiter reaps it once it ends.
rt::Awaitable<void> drive_old_generation_handover(OldGenerationHandover handover,
                                                  core::ChildProcess child);

// OperatorAborted resumes the old generation; any other error abandons the handover.
void handle_handover_failure(const OldGenerationHandover& h, const HandoverError& error);
// Restores the rollback copy, marks the update rolled back with the reason and discards the
// record (which also disarms the health-yield signal).
void abandon_failed_handover(const OldGenerationHandover& h, const std::string& reason);
// Restores the rollback copy, marks the update rolled back and moves the record to
// old_resumed (kept for the abort finalisation); then disarms the health-yield signal.
void resume_after_operator_abort(const OldGenerationHandover& h);

}  // namespace tarn::selfupdate
