#include "core/rt/task.hpp"

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace tarn::rt {
namespace detail {

Executor serial_executor(const Executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<Executor>>() != nullptr) {
    return ex;
  }
  return asio::make_strand(ex);
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // A task aborted while parked on a wait (Notify, Event, OneShot, Channel, blocking
    // work) ends with operation_aborted.
    return x.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& x) {
    // A task parked in a race (a || b) whose branches were both cancelled.
    return is_cancellation(x.first_exception());
  } catch (...) {
    return false;
  }
}

namespace {
thread_local std::shared_ptr<const std::atomic<bool>> job_stop;
}  // namespace

JobStopScope::JobStopScope(std::shared_ptr<const std::atomic<bool>> stop)
    : previous_(std::exchange(job_stop, std::move(stop))) {}

JobStopScope::~JobStopScope() {
  job_stop = std::move(previous_);
}

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace detail

bool blocking_stop_requested() {
  const auto& stop = detail::job_stop;
  return stop && stop->load(std::memory_order_relaxed);
}

std::shared_ptr<const std::atomic<bool>> blocking_stop_flag() {
  return detail::job_stop;
}

Awaitable<void> TaskGroup::stop() {
  abort_all();
  for (const Task<void>& t : tasks_) (void)co_await t.join();
  tasks_.clear();
}

Awaitable<void> TaskGroup::stop_after(Awaitable<void> done) {
  std::exception_ptr ended;
  try {
    co_await std::move(done);
  } catch (...) {
    ended = std::current_exception();
  }
  // Awaited even while a cancellation unwinds the waiter, where every await would throw at
  // once: the stop itself is never cancelled, and the cancellation goes on after it.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto stopping = run_shielded(stop());
  co_await std::move(stopping);
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (ended) std::rethrow_exception(ended);
}

Awaitable<bool> abort_requested() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

Awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_until(Clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

Awaitable<void> Interval::tick() {
  const auto due = next_;
  next_ += period_;
  if (due > Clock::now()) co_await sleep_until(due);
}

}  // namespace tarn::rt
