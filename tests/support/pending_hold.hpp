// Holds the code under test at a step (a hook it calls there) until the test lets it go, so
// that the test can act in between; only the first call holds, later ones go straight on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace tarn::test {

class PendingHold {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(m_);
      if (std::exchange(reached_, true)) return;  // a later run goes on
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    };
  }
  // False when the step was not reached within a bound that only limits a hang.
  bool wait_reached() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace tarn::test
