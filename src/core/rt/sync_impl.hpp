// Template bodies of sync.hpp.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace tarn::rt {

template <class T>
std::shared_ptr<detail::Waiter> Channel<T>::State::pop_into(std::optional<T>& out) {
  out.emplace(std::move(items.front()));
  items.pop_front();
  if (senders.empty()) return nullptr;
  auto sw = std::move(senders.front());
  senders.pop_front();
  items.push_back(std::move(*sw->item));
  sw->item.reset();
  sw->accepted = true;
  return sw->waiter;
}

template <class T>
void Channel<T>::State::pass_on_wake() {
  std::shared_ptr<detail::Waiter> next;
  {
    std::lock_guard l(m);
    if (!items.empty()) next = receivers.pop();
  }
  if (next) next->wake();
}

template <class T>
bool Channel<T>::State::withdraw(const std::shared_ptr<SendWait>& sw) {
  std::optional<T> dropped;  // destroyed once the lock is released
  std::lock_guard l(m);
  if (sw->accepted) return true;
  auto it = std::find(senders.begin(), senders.end(), sw);
  if (it != senders.end()) senders.erase(it);
  if (sw->item) dropped.emplace(std::move(*sw->item));
  sw->item.reset();
  return false;
}

template <class T>
template <class U>
bool Channel<T>::try_send(U&& value) {
  std::shared_ptr<detail::Waiter> receiver;
  {
    std::lock_guard l(s_->m);
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    s_->items.emplace_back(std::forward<U>(value));
    receiver = s_->receivers.pop();
  }
  if (receiver) receiver->wake();
  return true;
}

template <class T>
Awaitable<bool> Channel<T>::send(T value) {
  return send_waiting(std::move(value), std::nullopt);
}

template <class T>
Awaitable<bool> Channel<T>::send_within(T value, std::chrono::steady_clock::duration limit) {
  return send_waiting(std::move(value), limit);
}

template <class T>
Awaitable<bool> Channel<T>::send_waiting(T value,
                                         std::optional<std::chrono::steady_clock::duration> limit) {
  const std::shared_ptr<State> st = s_;  // the channel may go while this send waits
  // A caller that has given up would not learn whether a waited-for send went through; a
  // send that finds room needs no wait and goes through all the same.
  const auto cs = co_await asio::this_coro::cancellation_state;
  const bool gave_up = cs.cancelled() != asio::cancellation_type::none;
  std::shared_ptr<SendWait> sw;  // made only once the channel was found full, then tried again
  for (;;) {
    enum class Step { Queued, Parked, Full };
    Step step = Step::Full;
    std::shared_ptr<detail::Waiter> receiver;
    {
      std::lock_guard l(st->m);
      if (st->closed) co_return false;
      if (st->items.size() < st->capacity) {
        st->items.push_back(std::move(value));
        receiver = st->receivers.pop();
        step = Step::Queued;
      } else if (sw) {
        sw->item.emplace(std::move(value));
        st->senders.push_back(sw);
        step = Step::Parked;
      }
    }
    if (step == Step::Queued) {
      if (receiver) receiver->wake();
      co_return true;
    }
    if (step == Step::Parked) break;
    if (gave_up) throw boost::system::system_error(asio::error::operation_aborted);
    const auto ex = co_await asio::this_coro::executor;
    sw = std::make_shared<SendWait>();
    sw->waiter = std::make_shared<detail::Waiter>(ex);
  }
  // The time limit wakes the same waiter; whether the item was taken decides the result.
  std::optional<asio::steady_timer> timer;
  if (limit) {
    const auto ex = co_await asio::this_coro::executor;
    timer.emplace(ex, *limit);
    timer->async_wait([w = sw->waiter](boost::system::error_code ec) {
      if (!ec) w->wake();
    });
  }
  bool cancelled = false;
  try {
    co_await sw->waiter->wait();
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  const bool queued = st->withdraw(sw);
  if (cancelled && !queued) throw boost::system::system_error(asio::error::operation_aborted);
  co_return queued;
}

template <class T>
Awaitable<std::optional<T>> Channel<T>::receive() {
  const std::shared_ptr<State> st = s_;  // the channel may go while this receive waits
  std::shared_ptr<detail::Waiter> w;
  bool woken = false;
  // Whether this receive has been suspended yet. A race (a || b) whose earlier branch ends at
  // once cancels b only after b has begun; an item b took before its first suspension would
  // be dropped with b's discarded result. So a receive steps aside once before it takes an
  // item it did not wait for, and the check below then sees the cancellation.
  bool suspended = false;
  for (;;) {
    // A caller that has given up (the other branch of a race won) would drop an item taken
    // now with the result, so the item stays for the next receive and a wake-up this
    // receive had is handed on.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      if (woken) st->pass_on_wake();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    std::optional<T> out;
    std::shared_ptr<detail::Waiter> sender;
    bool step_aside = false;
    {
      std::lock_guard l(st->m);
      if (st->closed) co_return std::nullopt;
      if (!st->items.empty()) {
        if (suspended) {
          sender = st->pop_into(out);
        } else {
          step_aside = true;
        }
      } else if (w) {
        st->receivers.push(w);
      }
    }
    if (out) {
      if (sender) sender->wake();
      co_return out;
    }
    if (step_aside) {
      const auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
      suspended = true;
      continue;
    }
    if (!w) {  // made only when the queue is empty, then checked again
      w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
      woken = false;
      continue;
    }
    bool cancelled = false;
    try {
      co_await w->wait();
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) {
      bool was_queued;
      {
        std::lock_guard l(st->m);
        was_queued = st->receivers.remove(w);
      }
      // Woken in the same instant as cancelled: the wake-up was for an item still queued.
      if (!was_queued) st->pass_on_wake();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    // A waiter serves one wait; another receive may have taken the item first.
    w.reset();
    woken = true;
    suspended = true;
  }
}

template <class T>
std::optional<T> Channel<T>::try_receive() {
  std::optional<T> out;
  std::shared_ptr<detail::Waiter> sender;
  {
    std::lock_guard l(s_->m);
    if (s_->closed || s_->items.empty()) return std::nullopt;
    sender = s_->pop_into(out);
  }
  if (sender) sender->wake();
  return out;
}

template <class T>
template <class F>
bool Channel<T>::try_receive(F&& f) {
  if (auto v = try_receive()) {
    std::forward<F>(f)(boost::system::error_code{}, std::move(*v));
    return true;
  }
  if (is_open()) return false;
  std::forward<F>(f)(boost::system::error_code(asio::error::eof), T{});
  return true;
}

template <class T>
void Channel<T>::close() {
  std::deque<T> dropped;
  std::deque<std::shared_ptr<SendWait>> senders;
  detail::WaitQueue::Waiters receivers;
  {
    std::lock_guard l(s_->m);
    if (s_->closed) return;
    s_->closed = true;
    dropped = std::move(s_->items);
    s_->items.clear();
    senders = std::move(s_->senders);
    s_->senders.clear();
    receivers = s_->receivers.take_all();
    // The items of waiting sends go with the queue; their senders see them not accepted.
    for (auto& sw : senders) {
      dropped.push_back(std::move(*sw->item));
      sw->item.reset();
    }
  }
  for (auto& w : receivers) w->wake();
  for (auto& sw : senders) sw->waiter->wake();
}

template <class T>
bool Channel<T>::is_open() const {
  std::lock_guard l(s_->m);
  return !s_->closed;
}

template <class T>
std::size_t Channel<T>::size() const {
  std::lock_guard l(s_->m);
  return s_->items.size();
}

}  // namespace tarn::rt
