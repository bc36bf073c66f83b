// Lets only `left` more of the runtimes' threads start while it lives (the system refusing
// them, as a full pids cgroup does); every start is allowed again at its end.
#pragma once

#include "core/rt.hpp"

namespace tarn::test {

class ThreadStartsLeft {
 public:
  explicit ThreadStartsLeft(long left) { rt::Runtime::set_thread_starts_left_for_testing(left); }
  ~ThreadStartsLeft() { rt::Runtime::set_thread_starts_left_for_testing(-1); }
  ThreadStartsLeft(const ThreadStartsLeft&) = delete;
  ThreadStartsLeft& operator=(const ThreadStartsLeft&) = delete;
};

}  // namespace tarn::test
