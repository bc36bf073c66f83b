// Waiting primitives for tasks: Notify, Event, OneShot, Semaphore, AsyncMutex, and the
// bounded Channel. All are safe to use from any runtime thread; every wait can be
// cancelled (it then throws operation_aborted like any other asynchronous operation).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/rt/runtime.hpp"

namespace tarn::rt {

namespace detail {

struct WaitAnchor;

// One parked waiter, for one wait on the executor it was made for. wake() may be called
// from any thread, before or after the wait starts, and also after that executor's
// scheduler has been destroyed: the first wake is kept. A waiter holds nothing of the
// scheduler's own (only an anchor that outlives it), so a notifier still holding it when
// the runtime goes away neither wakes nor frees anything of the dead runtime.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(const Executor& ex);
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void wake();
  // Completes at the first wake; throws operation_aborted when cancelled first.
  Awaitable<void> wait();

 private:
  friend struct WaitAnchor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;
  void park(Handler handler, Executor work);
  void cancel();

  const std::shared_ptr<WaitAnchor> anchor_;
  // Guarded by the anchor's mutex.
  bool woken_ = false;
  std::optional<Handler> handler_;  // the parked wait
  Executor work_;                   // keeps the scheduler running while the wait is parked
  Waiter* prev_ = nullptr;          // among the anchor's parked waiters
  Waiter* next_ = nullptr;
};

// FIFO list of parked waiters guarded by the owner's mutex. A list rather than a deque: an
// empty one allocates nothing, and most queues (a task's end, a one-shot reply) are made and
// dropped without anyone waiting on them.
class WaitQueue {
 public:
  using Waiters = std::list<std::shared_ptr<Waiter>>;
  void push(std::shared_ptr<Waiter> w) { q_.push_back(std::move(w)); }
  bool empty() const { return q_.empty(); }
  // Removes a waiter that gave up (cancelled); returns whether it was still queued.
  bool remove(const std::shared_ptr<Waiter>& w);
  std::shared_ptr<Waiter> pop();
  Waiters take_all() { return std::exchange(q_, {}); }

 private:
  Waiters q_;
};

}  // namespace detail

// notify_one wakes one waiter or, with none present, stores one wake-up for the next
// wait; notify_waiters wakes every waiter present and stores nothing.
class Notify {
 public:
  // A place among the waiters of notify_waiters, taken before the caller tests its
  // condition, so that a notification between the test and the wait is not lost:
  //   auto ticket = n.enroll(co_await asio::this_coro::executor);
  //   if (!condition()) co_await ticket.wait();
  // A ticket that was never woken leaves the queue when it is dropped.
  class Ticket {
   public:
    Ticket(Ticket&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), waiter_(std::move(o.waiter_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // Completes at the first notification since the ticket was taken (at once when one came).
    Awaitable<void> wait();

   private:
    friend class Notify;
    Ticket(Notify* owner, std::shared_ptr<detail::Waiter> w)
        : owner_(owner), waiter_(std::move(w)) {}
    Notify* owner_;
    std::shared_ptr<detail::Waiter> waiter_;
  };

  void notify_one();
  void notify_waiters();
  Awaitable<void> wait();
  Ticket enroll(const Executor& ex);

 private:
  std::mutex m_;
  bool permit_ = false;
  detail::WaitQueue waiters_;
};

// A latch: once set, every present and future wait returns at once.
class Event {
 public:
  void set();
  bool is_set() const;
  Awaitable<void> wait();

 private:
  mutable std::mutex m_;
  bool set_ = false;
  detail::WaitQueue waiters_;
};

// A counting semaphore whose permits are guards.
class Semaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_) std::exchange(sem_, nullptr)->give_back();
    }
    explicit operator bool() const { return sem_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* s) : sem_(s) {}
    Semaphore* sem_ = nullptr;
  };

  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Awaitable<Permit> acquire();
  std::optional<Permit> try_acquire();
  std::size_t available() const;

 private:
  void give_back();
  mutable std::mutex m_;
  std::size_t permits_;
  detail::WaitQueue waiters_;
};

// An asynchronous mutex: holding the guard means holding the lock.
class AsyncMutex {
 public:
  using Guard = Semaphore::Permit;
  Awaitable<Guard> lock() { return sem_.acquire(); }
  std::optional<Guard> try_lock() { return sem_.try_acquire(); }

 private:
  Semaphore sem_{1};
};

// One value from one producer to one consumer. A sender dropped without sending closes
// the channel: the receiver then gets nullopt.
template <class T>
class OneShot {
  struct State {
    std::mutex m;
    std::optional<T> value;
    bool closed = false;
    detail::WaitQueue waiters;
    void finish() {
      for (auto& w : waiters.take_all()) w->wake();
    }
  };

 public:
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
    // False when the receiver is gone or a value was already sent.
    bool send(T v) {
      if (!s_) return false;
      auto s = std::exchange(s_, nullptr);
      std::lock_guard l(s->m);
      if (s->closed || s.use_count() == 1) return false;
      s->value = std::move(v);
      s->closed = true;
      s->finish();
      return true;
    }
    bool receiver_alive() const { return s_ && s_.use_count() > 1; }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void close() {
      if (!s_) return;
      auto s = std::exchange(s_, nullptr);
      std::lock_guard l(s->m);
      s->closed = true;
      s->finish();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    // The value, or nullopt when the sender was dropped without sending.
    Awaitable<std::optional<T>> receive() {
      auto ex = co_await asio::this_coro::executor;
      auto w = std::make_shared<detail::Waiter>(ex);
      {
        std::lock_guard l(s_->m);
        if (s_->closed) co_return std::exchange(s_->value, std::nullopt);
        s_->waiters.push(w);
      }
      try {
        co_await w->wait();
      } catch (...) {
        std::lock_guard l(s_->m);
        s_->waiters.remove(w);
        throw;
      }
      std::lock_guard l(s_->m);
      co_return std::exchange(s_->value, std::nullopt);
    }
    // Non-waiting poll: the value when it has arrived.
    std::optional<T> try_receive() {
      std::lock_guard l(s_->m);
      return std::exchange(s_->value, std::nullopt);
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// The bounded multi-producer queue of the runtime.
template <class T>
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

// Sends without waiting; false when the channel is full or closed.
template <class Ch, class U>
bool try_send(Ch& ch, U&& value) {
  return ch.try_send(boost::system::error_code{}, std::forward<U>(value));
}

// Sends, waiting at most `limit` for room; false on timeout or a closed channel.
template <class Ch, class T>
Awaitable<bool> send_within(Ch& ch, T value, std::chrono::steady_clock::duration limit);

// Receives the next value; nullopt once the channel is closed.
template <class T, class Ch>
Awaitable<std::optional<T>> receive(Ch& ch) {
  boost::system::error_code ec;
  T v = co_await ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(v));
}

}  // namespace tarn::rt

#include "core/rt/sync_impl.hpp"
