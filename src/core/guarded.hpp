// Guarded<T>: a value behind a mutex that remembers when a holder failed while holding it.
//
// A guard destroyed while an exception unwinds marks the lock poisoned: the value may be
// half-updated. lock() still hands out the guard and says whether the lock is poisoned, so
// each caller does what its own rules say (usually: nothing).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace tarn::core {

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          exceptions_(o.exceptions_),
          poisoned_at_lock_(o.poisoned_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poison();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Whether an earlier holder failed while holding the lock.
    bool poisoned() const { return poisoned_at_lock_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& g)
        : owner_(&g),
          lock_(g.mutex_),
          exceptions_(std::uncaught_exceptions()),
          poisoned_at_lock_(g.poisoned_.load(std::memory_order_relaxed)) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool poisoned_at_lock_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Guard lock() { return Guard(*this); }
  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void poison() { poisoned_.store(true, std::memory_order_relaxed); }
  void clear_poison() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tarn::core
