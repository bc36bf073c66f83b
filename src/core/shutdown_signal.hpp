// Waiting for the process to be asked to stop (SIGTERM or SIGINT).
//
// The handlers are installed by the first wait and stay installed for the life of the
// process, so a second signal during shutdown is caught without effect instead of killing
// the process half-way. Until the first wait, both signals keep their default action.
#pragma once

#include "core/rt.hpp"

namespace tarn::core {

// Completes at the first SIGTERM or SIGINT received after the call. Never completes when
// the handlers cannot be installed (both signals then keep their default action).
rt::Awaitable<void> wait_for_shutdown_signal();

// How many SIGTERM/SIGINT the installed handlers have caught so far.
std::uint64_t shutdown_signals_received();

// Marks the process as ending: its main is returning. Idempotent; never undone.
void begin_process_shutdown();
// Whether the process is ending: a SIGTERM or SIGINT was caught, or main is returning.
// Work left on detached threads asks before each visible step and stops once it is.
bool process_shutdown_begun();

// Held by work that changes the node and must never be cut in half (an application apply):
// the process does not end while one is held. Take it before asking process_shutdown_begun,
// so that work which found the process not yet ending is always waited for.
class ProcessEndHold {
 public:
  ProcessEndHold();
  ~ProcessEndHold();
  ProcessEndHold(const ProcessEndHold&) = delete;
  ProcessEndHold& operator=(const ProcessEndHold&) = delete;
};

// Marks the process as ending and blocks until no ProcessEndHold is held.
void wait_for_process_end_holds();

// Ends the process with `status` once no ProcessEndHold is held, without destroying its
// statics: other threads may still be inside calls that use them. Every deliberate end other
// than main's return goes through here.
[[noreturn]] void end_process(int status);

}  // namespace tarn::core
