// Runs coroutine test bodies on a real runtime.
#pragma once

#include "core/rt.hpp"

namespace tarn::test {

// Blocks until the awaitable finishes on a fresh runtime and returns its value.
template <class T>
T run(rt::Awaitable<T> aw, unsigned threads = 2) {
  rt::Runtime runtime(threads, 4);
  return runtime.block_on(std::move(aw));
}

}  // namespace tarn::test
