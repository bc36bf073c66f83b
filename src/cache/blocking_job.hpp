// Runs one job of the cache on the blocking pool; a job that throws becomes the caller's
// own "task failed" error instead of escaping as a panic. Cancellation of the waiting task
// still propagates. `run_blocking_step` runs a step the caller waits out whatever comes.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>

#include "core/compiler.hpp"
#include "core/rt.hpp"

namespace tarn::cache {

// The text of the exception a job ended with.
std::string exception_text(std::exception_ptr e);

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
  co_return on_throw(exception_text(failure));
}

// Runs one step of the caller's own work on the blocking pool and waits for its end even when
// the waiting task is cancelled meanwhile, so the step may use what the caller holds (its
// descriptors, its copier, its paths) and nothing of it outlives the caller. The
// cancellation then ends the caller at its next co_await. Long file work (copies, syncs)
// goes here instead of on the runtime's threads, where it would hold up the strand that
// reads the controller link.
template <class F>
rt::Awaitable<std::invoke_result_t<F&>> run_blocking_step(F step) {
  auto ex = co_await rt::asio::this_coro::executor;
  auto on_pool = rt::spawn_blocking(std::move(step));
  // No cancellation slot: nothing cuts the wait short.
  auto uncancelled =
      rt::asio::bind_cancellation_slot(rt::asio::cancellation_slot(), rt::asio::use_awaitable);
  auto waited = rt::asio::co_spawn(ex, std::move(on_pool), uncancelled);
  co_return co_await std::move(waited);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
