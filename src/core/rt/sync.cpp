#include "core/rt/sync.hpp"

#include <algorithm>

namespace tarn::rt {
namespace detail {

bool WaitQueue::remove(const std::shared_ptr<Waiter>& w) {
  auto it = std::find(q_.begin(), q_.end(), w);
  if (it == q_.end()) return false;
  q_.erase(it);
  return true;
}

std::shared_ptr<Waiter> WaitQueue::pop() {
  if (q_.empty()) return nullptr;
  auto w = std::move(q_.front());
  q_.pop_front();
  return w;
}

}  // namespace detail

namespace {

// Parks the calling task on `queue` (the caller has checked its condition under `m`),
// and unparks it on cancellation. `on_cancel_after_wake` runs when the waiter was already
// woken (dequeued) at the moment it was cancelled, so the wake-up can be handed on.
template <class OnLostWake>
Awaitable<void> park(std::mutex& m, detail::WaitQueue& queue, std::shared_ptr<detail::Waiter> w,
                     OnLostWake on_lost_wake) {
  try {
    co_await w->wait();
  } catch (...) {
    bool was_queued;
    {
      std::lock_guard l(m);
      was_queued = queue.remove(w);
    }
    if (!was_queued) on_lost_wake();
    throw;
  }
}

}  // namespace

void Notify::notify_one() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard l(m_);
    w = waiters_.pop();
    if (!w) permit_ = true;
  }
  if (w) w->wake();
}

void Notify::notify_waiters() {
  std::deque<std::shared_ptr<detail::Waiter>> all;
  {
    std::lock_guard l(m_);
    all = waiters_.take_all();
  }
  for (auto& w : all) w->wake();
}

Awaitable<void> Notify::wait() {
  auto w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard l(m_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    waiters_.push(w);
  }
  co_await park(m_, waiters_, w, [this] { notify_one(); });
}

Notify::Ticket Notify::enroll(const Executor& ex) {
  auto w = std::make_shared<detail::Waiter>(ex);
  std::lock_guard l(m_);
  waiters_.push(w);
  return Ticket(this, std::move(w));
}

Notify::Ticket::~Ticket() {
  if (!owner_) return;
  std::lock_guard l(owner_->m_);
  owner_->waiters_.remove(waiter_);
}

Awaitable<void> Notify::Ticket::wait() {
  // The waiter keeps its first wake-up, so one that came before this await is not lost;
  // a cancelled wait leaves the queue in the destructor.
  co_await waiter_->wait();
}

void Event::set() {
  std::deque<std::shared_ptr<detail::Waiter>> all;
  {
    std::lock_guard l(m_);
    set_ = true;
    all = waiters_.take_all();
  }
  for (auto& w : all) w->wake();
}

bool Event::is_set() const {
  std::lock_guard l(m_);
  return set_;
}

Awaitable<void> Event::wait() {
  auto w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard l(m_);
    if (set_) co_return;
    waiters_.push(w);
  }
  co_await park(m_, waiters_, w, [] {});
}

Awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto w = std::make_shared<detail::Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard l(m_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return Permit(this);
    }
    waiters_.push(w);
  }
  // A woken waiter was handed a permit by give_back; if it is cancelled at that moment
  // the permit goes back.
  co_await park(m_, waiters_, w, [this] { give_back(); });
  co_return Permit(this);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard l(m_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return Permit(this);
  }
  return std::nullopt;
}

std::size_t Semaphore::available() const {
  std::lock_guard l(m_);
  return permits_;
}

void Semaphore::give_back() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard l(m_);
    w = waiters_.pop();
    if (!w) ++permits_;
  }
  if (w) w->wake();  // the permit passes straight to the waiter
}

}  // namespace tarn::rt
