// Time limits on awaits in coroutine tests, with the race itself compiled once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/rt.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::test {

// The limit on a wait for something that is bound to happen: it only bounds a hang, so a
// loaded machine that takes many times the usual moment still passes.
inline constexpr std::chrono::seconds kHangLimit{60};

// rt::timeout for an await without a value: true when it finished within the limit (it is
// cancelled and awaited otherwise). Compiled once for every test program: rt::timeout makes
// a parallel group of two spawned branches per result type it races.
rt::Awaitable<bool> finishes_within(rt::Clock::duration limit, rt::Awaitable<void> aw);

// rt::timeout through finishes_within: the value, or nullopt when the limit passed first;
// for an await without a value, true when it finished in time.
template <class T>
rt::Awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> timeout(
    rt::Clock::duration limit, rt::Awaitable<T> aw) {
  if constexpr (std::is_void_v<T>) {
    co_return co_await finishes_within(limit, std::move(aw));
  } else {
    std::optional<T> out;
    auto stored = detail::store_result(out, std::move(aw));
    const bool in_time = co_await finishes_within(limit, std::move(stored));
    // A value that landed after the limit won the race does not count, as with rt::timeout.
    if (!in_time) co_return std::nullopt;
    co_return out;
  }
}

// The awaitable operators' `a && b` and `a || b` for awaits without values, compiled once:
// both run side by side. `both` ends when both have ended (an exception from either cancels
// the other and is thrown here); `first_of` ends with the index of the first to end, the
// other cancelled and awaited.
rt::Awaitable<void> both(rt::Awaitable<void> a, rt::Awaitable<void> b);
rt::Awaitable<std::size_t> first_of(rt::Awaitable<void> a, rt::Awaitable<void> b);

// An await with its value stored in `out`, for both and first_of.
template <class T>
rt::Awaitable<void> store_in(std::optional<T>& out, rt::Awaitable<T> aw) {
  return detail::store_result(out, std::move(aw));
}

// An await with its value dropped, for both and first_of.
template <class T>
rt::Awaitable<void> discard(rt::Awaitable<T> aw) {
  co_await std::move(aw);
}

}  // namespace tarn::test
