// Holds the code under test at a step (a hook it calls there) until the test lets it go, so
// that the test can act in between; only the first call holds, later ones go straight on.
// Held inside a blocking job, it also notes when the job's caller has gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include "core/rt.hpp"

namespace tarn::test {

class PendingHold {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(m_);
      if (std::exchange(reached_, true)) {  // a later run goes on
        ++passed_;
        return;
      }
      cv_.notify_all();
      // The stop flag is only readable on the job's own thread: it is looked at while held.
      while (!cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return released_; })) {
        if (!caller_gone_ && rt::blocking_stop_requested()) {
          caller_gone_ = true;
          cv_.notify_all();
        }
      }
    };
  }
  // False when the step was not reached within a bound that only limits a hang.
  bool wait_reached() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::minutes(2), [this] { return reached_; });
  }
  // Whether the blocking job held at the step has been told that its caller has gone.
  bool caller_gone() const {
    std::lock_guard lock(m_);
    return caller_gone_;
  }
  // How many later runs went through the step.
  int passed() const {
    std::lock_guard lock(m_);
    return passed_;
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
  bool caller_gone_ = false;
  int passed_ = 0;
};

}  // namespace tarn::test
