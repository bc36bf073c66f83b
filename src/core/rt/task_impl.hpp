// Template bodies of task.hpp.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarn::rt {

template <class T>
Awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> timeout(
    Clock::duration limit, Awaitable<T> aw) {
  using namespace asio::experimental::awaitable_operators;
  // The limit runs from here; aw is lazy and starts only in the race below.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The variant's index tells which side ended the race: 0 for aw, 1 for the timer.
  auto r = co_await (std::move(aw) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
    co_return std::nullopt;
  }
}

}  // namespace tarn::rt
