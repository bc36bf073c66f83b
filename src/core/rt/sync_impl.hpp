// Template bodies of sync.hpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>

namespace tarn::rt {

template <class Ch, class T>
Awaitable<bool> send_within(Ch& ch, T value, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (ch.try_send(boost::system::error_code{}, std::move(value))) co_return true;
  if (!ch.is_open()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (ch.async_send(boost::system::error_code{}, std::move(value),
                                   asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

}  // namespace tarn::rt
