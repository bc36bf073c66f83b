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

}  // namespace tarn::core
