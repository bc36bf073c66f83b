// Runs coroutine test bodies on a real runtime.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "core/rt.hpp"

namespace tarn::test {

// Blocks until the awaitable finishes on a fresh runtime; an exception it throws is thrown
// here. Compiled once for every test program: spawning onto the runtime instantiates a chain
// of Asio operations per result type, and the test programs hand in dozens of those.
void run_void(rt::Awaitable<void> aw, unsigned threads = 2);

namespace detail {

template <class T>
rt::Awaitable<void> store_result(std::optional<T>& out, rt::Awaitable<T> aw) {
  T value = co_await std::move(aw);
  out.emplace(std::move(value));
}

}  // namespace detail

// Blocks until the awaitable finishes on a fresh runtime and returns its value.
template <class T>
T run(rt::Awaitable<T> aw, unsigned threads = 2) {
  if constexpr (std::is_void_v<T>) {
    run_void(std::move(aw), threads);
  } else {
    std::optional<T> out;
    run_void(detail::store_result(out, std::move(aw)), threads);
    return std::move(*out);
  }
}

}  // namespace tarn::test
