// Runs one job of the cache on the blocking pool; a job that throws becomes the caller's
// own "task failed" error instead of escaping as a panic. Cancellation of the waiting task
// still propagates.
#pragma once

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
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
