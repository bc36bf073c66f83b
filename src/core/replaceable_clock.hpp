#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace tarn::core {

// A steady clock that tests can replace, for code whose waits and expiries they drive by hand.
class ReplaceableClock {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  std::chrono::steady_clock::time_point now() const {
    std::lock_guard l(mutex_);
    return now_ ? now_() : std::chrono::steady_clock::now();
  }

  // An empty function restores the real clock.
  void replace(Now now) {
    std::lock_guard l(mutex_);
    now_ = std::move(now);
  }

 private:
  mutable std::mutex mutex_;
  Now now_;
};

}  // namespace tarn::core
