// Waiting primitives for tasks: Notify, Event, OneShot, Semaphore, AsyncMutex, and the
// bounded Channel. All are safe to use from any runtime thread; every wait can be
// cancelled (it then throws operation_aborted like any other asynchronous operation).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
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

// The bounded multi-producer, multi-consumer queue of the runtime. Items leave in the order
// they came (per producer, and overall once queued); a send that waits for room keeps its
// place behind earlier waiting sends. Closing drops what is queued: receives then return
// nullopt and sends fail. A receive or send that is cancelled leaves nothing behind: its
// item is neither lost nor delivered twice, and later sends are not held up by it.
// Destroying the channel closes it; tasks still parked on it resume without touching it.
template <class T>
class Channel {
 public:
  // The executor is not needed (each wait parks on its own task's executor); it is taken so
  // the channel is built like the runtime's other I/O objects.
  Channel(const Executor& /*ex*/, std::size_t capacity) : Channel(capacity) {}
  explicit Channel(std::size_t capacity)
      : s_(std::make_shared<State>(capacity > 0 ? capacity : 1)) {}
  ~Channel() { close(); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues without waiting; false when the channel is full or closed. `value` is moved
  // from only when it was queued.
  template <class U>
  bool try_send(U&& value);
  // Waits for room; false when the channel is closed first. A cancelled send throws
  // operation_aborted unless its item was queued in the same instant (it then returns true).
  Awaitable<bool> send(T value);
  // Like send, but gives up after `limit`: false on timeout or a closed channel.
  Awaitable<bool> send_within(T value, std::chrono::steady_clock::duration limit);
  // The next item; nullopt once the channel is closed. A cancelled receive throws
  // operation_aborted and takes nothing: the item stays queued for the next receive. So that
  // this holds for the later branch of a race too, a receive steps aside once (one post)
  // before it takes an item it did not have to wait for.
  Awaitable<std::optional<T>> receive();
  // The next item when one is queued.
  std::optional<T> try_receive();
  // Drains one item into f(error_code, T): false when nothing is queued; true with an error
  // (and a default item) once the channel is closed.
  template <class F>
  bool try_receive(F&& f);
  void close();
  bool is_open() const;
  std::size_t size() const;

 private:
  // A send waiting for room. Its item joins the queue when a receive makes room, which
  // marks it accepted before waking the sender.
  struct SendWait {
    std::optional<T> item;
    std::shared_ptr<detail::Waiter> waiter;
    bool accepted = false;
  };
  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    mutable std::mutex m;
    bool closed = false;
    std::deque<T> items;
    std::deque<std::shared_ptr<SendWait>> senders;
    detail::WaitQueue receivers;

    // Takes the head item (the caller holds `m`; items is not empty); a waiting send's item
    // takes the freed place. Returns the sender to wake.
    std::shared_ptr<detail::Waiter> pop_into(std::optional<T>& out);
    // A receiver woken for an item it will not take hands the wake-up on.
    void pass_on_wake();
    // A send that gave up; true when its item was queued all the same.
    bool withdraw(const std::shared_ptr<SendWait>& sw);
  };
  Awaitable<bool> send_waiting(T value, std::optional<std::chrono::steady_clock::duration> limit);

  std::shared_ptr<State> s_;
};

// Sends without waiting; false when the channel is full or closed.
template <class Ch, class U>
bool try_send(Ch& ch, U&& value) {
  return ch.try_send(std::forward<U>(value));
}

// Sends, waiting at most `limit` for room; false on timeout or a closed channel.
template <class Ch, class T>
Awaitable<bool> send_within(Ch& ch, T value, std::chrono::steady_clock::duration limit) {
  return ch.send_within(std::move(value), limit);
}

// Receives the next value; nullopt once the channel is closed.
template <class T, class Ch>
Awaitable<std::optional<T>> receive(Ch& ch) {
  return ch.receive();
}

}  // namespace tarn::rt

#include "core/rt/sync_impl.hpp"
