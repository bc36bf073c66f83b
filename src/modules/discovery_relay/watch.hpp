// A latest-value channel: the sender replaces the one value it holds and wakes every
// waiter; a receiver sees whether the value changed since it last looked. A value replaced
// before anyone looked at it is simply gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/rt.hpp"

namespace tarn::modules::discovery_relay {

template <class T>
class Watch {
  struct State {
    std::mutex m;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    rt::detail::WaitQueue waiters;
    explicit State(T v) : value(std::move(v)) {}
    void wake_all() {
      for (auto& w : waiters.take_all()) w->wake();
    }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;

    // The current value, marked as seen.
    T borrow_and_update() {
      std::lock_guard l(s_->m);
      seen_ = s_->version;
      return s_->value;
    }
    T current() const {
      std::lock_guard l(s_->m);
      return s_->value;
    }
    // Waits until a value this receiver has not seen is there (at once when one already is):
    // true. False once the sender is gone and every value it sent has been seen: a value sent
    // just before the sender went still counts. The value is not marked seen.
    rt::Awaitable<bool> changed() {
      auto ex = co_await boost::asio::this_coro::executor;
      for (;;) {
        auto w = std::make_shared<rt::detail::Waiter>(ex);
        {
          std::lock_guard l(s_->m);
          if (s_->version != seen_) co_return true;
          if (s_->closed) co_return false;
          s_->waiters.push(w);
        }
        try {
          co_await w->wait();
        } catch (...) {
          std::lock_guard l(s_->m);
          s_->waiters.remove(w);
          throw;
        }
      }
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
  };

  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { close(); }

    void send(T v) {
      std::lock_guard l(s_->m);
      s_->value = std::move(v);
      ++s_->version;
      s_->wake_all();
    }
    // A receiver for which the current value counts as seen.
    Receiver subscribe() const {
      std::lock_guard l(s_->m);
      return Receiver(s_, s_->version);
    }

   private:
    friend class Watch;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void close() {
      if (!s_) return;
      auto s = std::exchange(s_, nullptr);
      std::lock_guard l(s->m);
      s->closed = true;
      s->wake_all();
    }
    std::shared_ptr<State> s_;
  };

  // A sender and a receiver for which the initial value is not yet seen.
  static std::pair<Sender, Receiver> make(T initial) {
    auto s = std::make_shared<State>(std::move(initial));
    s->version = 1;
    return {Sender(s), Receiver(s, 0)};
  }
};

}  // namespace tarn::modules::discovery_relay
