// Runs one job of the cache on the blocking pool; a job that throws becomes the caller's
// own "task failed" error instead of escaping as a panic. Cancellation of the waiting task
// still propagates once the job has stopped. `run_blocking_step` runs a step to its end
// whatever comes.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "core/compiler.hpp"
#include "core/panic.hpp"
#include "core/rt.hpp"

namespace tarn::cache {

TARN_ASIO_FRAME_WARNING_OFF
// `on_throw(text)` turns the failure text into the job's result type.
template <class F, class OnThrow>
rt::Awaitable<std::invoke_result_t<F&>> run_blocking_job(F job, OnThrow on_throw) {
  std::exception_ptr failure;
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (...) {
    failure = std::current_exception();
    if (rt::detail::is_cancellation(failure)) throw;
  }
  co_return on_throw(core::exception_text(failure, "panic"));
}

// Runs one step of the caller's own work on the blocking pool to its end even when the
// waiting task is cancelled, before or meanwhile: the step starts, its stop flag stays down
// and its result is returned, so a step that must not be cut short (a release, an undo)
// completes, and the step may use what the caller holds (its descriptors, its copier, its
// paths). The cancellation then ends the caller at its next co_await. Long file work (copies,
// syncs) goes here instead of on the runtime's threads, where it would hold up the strand that
// reads the controller link.
template <class F>
rt::Awaitable<std::invoke_result_t<F&>> run_blocking_step(F step) {
  auto on_pool = rt::spawn_blocking(std::move(step));
  co_return co_await rt::run_shielded(std::move(on_pool));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
