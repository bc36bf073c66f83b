#include "core/rt/sync.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace tarn::rt {
namespace detail {

// What the waiters of one scheduler share with it: whether it still runs, the waits parked
// on it, and the wakes under way. The scheduler's shutdown waits for those wakes, so one
// that saw it running finishes handing its wait over before the scheduler goes; later wakes
// find it stopped and touch nothing of it. The anchor itself outlives the scheduler, held by
// its waiters.
struct WaitAnchor {
  // Only ever moved into place: the type-erased handler of this Asio release turns a move
  // assignment into a copy of itself that never ends.
  struct Parked {
    Waiter::Handler handler;
    Executor work;
  };

  // Runs on the waiting task's executor, where its cancellation is also signalled, so the
  // slot can be cleared here without racing a signal.
  struct Resume {
    Waiter::Handler handler;
    boost::system::error_code ec;
    void operator()() {
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(ec);
    }
  };

  struct CancelWait {
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto w = waiter.lock()) w->cancel();
    }
  };

  std::mutex m;
  std::condition_variable idle;
  bool live = true;
  unsigned wakes_under_way = 0;
  Waiter* parked = nullptr;

  // Takes `w`'s parked wait off the list; the caller holds `m`.
  Parked unpark(Waiter& w) {
    if (w.prev_) {
      w.prev_->next_ = w.next_;
    } else {
      parked = w.next_;
    }
    if (w.next_) w.next_->prev_ = w.prev_;
    w.prev_ = w.next_ = nullptr;
    Parked p{std::move(*w.handler_), std::move(w.work_)};
    w.handler_.reset();
    return p;
  }

  // Resumes a wait taken off the list with `m` held and counted as a wake under way; runs
  // without `m`, since posting may destroy the wait at once when the scheduler is stopping.
  static void resume(std::shared_ptr<WaitAnchor> self, Parked p, boost::system::error_code ec);

  // The scheduler is stopping: waits parked now are dropped with its other pending work.
  void shut_down();
};

namespace {

class WaitService final : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx)
      : service(ctx), anchor(std::make_shared<WaitAnchor>()) {}
  const std::shared_ptr<WaitAnchor> anchor;

 private:
  void shutdown() override { anchor->shut_down(); }
};

}  // namespace

void WaitAnchor::resume(std::shared_ptr<WaitAnchor> self, Parked p, boost::system::error_code ec) {
  {
    auto work = std::move(p.work);
    asio::post(work, Resume{std::move(p.handler), ec});
  }
  std::lock_guard l(self->m);
  if (--self->wakes_under_way == 0) self->idle.notify_all();
}

void WaitAnchor::shut_down() {
  std::deque<Parked> dropped;
  {
    std::unique_lock l(m);
    live = false;
    idle.wait(l, [this] { return wakes_under_way == 0; });
    while (parked) dropped.emplace_back(unpark(*parked));
  }
  // Dropping a wait destroys its task's frame, whose guards may wake other waiters.
  dropped.clear();
}

Waiter::Waiter(const Executor& ex)
    : anchor_(asio::use_service<WaitService>(asio::query(ex, asio::execution::context)).anchor) {}

Waiter::~Waiter() {
  std::optional<WaitAnchor::Parked> dropped;
  std::lock_guard l(anchor_->m);
  if (handler_) dropped.emplace(anchor_->unpark(*this));
}

void Waiter::wake() {
  auto anchor = anchor_;
  std::optional<WaitAnchor::Parked> p;
  {
    std::lock_guard l(anchor->m);
    if (woken_) return;
    woken_ = true;
    if (!handler_ || !anchor->live) return;
    p.emplace(anchor->unpark(*this));
    ++anchor->wakes_under_way;
  }
  WaitAnchor::resume(std::move(anchor), std::move(*p), {});
}

void Waiter::cancel() {
  auto anchor = anchor_;
  std::optional<WaitAnchor::Parked> p;
  {
    std::lock_guard l(anchor->m);
    if (!handler_ || !anchor->live) return;
    p.emplace(anchor->unpark(*this));
    ++anchor->wakes_under_way;
  }
  WaitAnchor::resume(std::move(anchor), std::move(*p), asio::error::operation_aborted);
}

void Waiter::park(Handler handler, Executor work) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected())
    slot.emplace<WaitAnchor::CancelWait>(WaitAnchor::CancelWait{weak_from_this()});
  {
    std::lock_guard l(anchor_->m);
    if (!woken_) {
      handler_.emplace(std::move(handler));
      work_ = std::move(work);
      next_ = anchor_->parked;
      if (next_) next_->prev_ = this;
      anchor_->parked = this;
      return;
    }
    ++anchor_->wakes_under_way;
  }
  // Woken before the wait began: it completes at once, though never inside its own start.
  WaitAnchor::resume(anchor_, {std::move(handler), std::move(work)}, {});
}

Awaitable<void> Waiter::wait() {
  auto start = [this](auto handler) {
    Executor work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    park(Handler(std::move(handler)), std::move(work));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      start, asio::use_awaitable);
}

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
  detail::WaitQueue::Waiters all;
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
  detail::WaitQueue::Waiters all;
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
