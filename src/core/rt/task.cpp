#include "core/rt/task.hpp"

#include <boost/system/system_error.hpp>

namespace tarn::rt {
namespace detail {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return x.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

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
