/*
 * Wraps rt::timeout and Asio's awaitable operators; the awaits are moved in, as an awaitable can
 * be awaited only once.
 */
#include "support/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tarn::test {

rt::Awaitable<bool> finishes_within(rt::Clock::duration limit, rt::Awaitable<void> aw) {
  co_return co_await rt::timeout(limit, std::move(aw));
}

rt::Awaitable<void> both(rt::Awaitable<void> a, rt::Awaitable<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) && std::move(b));
}

rt::Awaitable<std::size_t> first_of(rt::Awaitable<void> a, rt::Awaitable<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  // An await that throws does not win: the other is then waited for.
  const auto r = co_await (std::move(a) || std::move(b));
  co_return r.index();
}

}  // namespace tarn::test
