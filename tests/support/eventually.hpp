// Waiting for a state a test is not told of: it is polled under a limit that only bounds a
// hang, never one that says how fast the code must be.
#pragma once

#include <chrono>
#include <thread>

namespace tarn::test {

// Long enough for a loaded two-CPU machine to start engines, peers and child processes.
inline constexpr std::chrono::milliseconds kHangBound = std::chrono::seconds(120);

// Polls `done` every `poll` until it holds or `limit` has passed; its last answer.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = kHangBound,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace tarn::test
