// A step where tests hold, watch or end the code under test: a function a test sets (none by
// default), taken out of the lock before it runs, since it may block the caller for as long
// as the test likes or end the process.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace tarn::core {

template <class... Args>
class TestHook {
 public:
  void set(std::function<void(Args...)> f) {
    std::lock_guard l(m_);
    f_ = std::move(f);
  }
  // The function set now; empty when none is.
  std::function<void(Args...)> get() const {
    std::lock_guard l(m_);
    return f_;
  }
  void operator()(Args... args) const {
    if (const auto f = get()) f(args...);
  }

 private:
  mutable std::mutex m_;
  std::function<void(Args...)> f_;
};

}  // namespace tarn::core
