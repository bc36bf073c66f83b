/*
 * Decides when the next chunk of a transfer may move. The gate folds relay requests, the
 * controller's pressure flag and the node's own GPU claims into clear, throttled or paused; a
 * change that can lift a pause wakes the parked waiters, which then read the gate again. The
 * limiter books chunks one after another on a timeline: under its mutex a chunk takes the next
 * free instant and pushes it on by its own duration, then sleeps with the mutex released.
 */
#include "cache/pacing.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/gpu_claims.hpp"

namespace tarn::cache {

using Clock = std::chrono::steady_clock;

namespace {

class TrafficGate {
 public:
  TrafficGate() {
    // A transfer paused by the node's own claims wakes when they change.
    core::set_gpu_claims_change_hook([this] { notify_all(); });
  }

  std::atomic<std::uint32_t> relay{0};
  std::atomic<bool> pressure{false};
  std::atomic<bool> managed{false};
  std::atomic<std::uint64_t> floor{0};

  std::shared_ptr<rt::detail::Waiter> register_waiter(const rt::Executor& ex) {
    auto w = std::make_shared<rt::detail::Waiter>(ex);
    std::lock_guard l(m_);
    waiters_.push(w);
    return w;
  }
  void unregister(const std::shared_ptr<rt::detail::Waiter>& w) {
    std::lock_guard l(m_);
    waiters_.remove(w);
  }
  // The waiters are taken out under the mutex and woken after it is released, so a woken one can
  // register again without meeting a held lock.
  void notify_all() {
    rt::detail::WaitQueue::Waiters all;
    {
      std::lock_guard l(m_);
      all = waiters_.take_all();
    }
    for (auto& w : all) w->wake();
  }

 private:
  std::mutex m_;
  rt::detail::WaitQueue waiters_;
};

TrafficGate& gate() {
  static TrafficGate g;
  return g;
}

struct Reading {
  PressureState state;
  bool from_claims = false;
};

// Claims count only while the controller does not manage the gate and nothing else presses, so
// from_claims marks a pressure with no other source. The floor alone chooses between the pressured
// states: 0 pauses, 500 throttles to 500 bytes per second.
Reading read_gate() {
  auto& g = gate();
  bool under_pressure = g.relay.load() != 0 || g.pressure.load();
  bool from_claims = false;
  if (!under_pressure && !g.managed.load()) {
    under_pressure = core::workload_gpus_claimed();
    from_claims = under_pressure;
  }
  if (!under_pressure) return {{PressureKind::Clear, 0}, false};
  const std::uint64_t f = g.floor.load();
  if (f > 0) return {{PressureKind::Throttled, f}, from_claims};
  return {{PressureKind::Paused, 0}, from_claims};
}

// The rate in force, where 0 means unlimited. A limit of 1000 with a floor of 200 gives 200, with
// a floor of 5000 it stays 1000; without a limit a throttled gate gives its floor.
std::uint64_t effective_rate(std::uint64_t limit, const TransferClearance& c) {
  if (limit != 0) return c.throttled && c.floor < limit ? c.floor : limit;
  return c.throttled ? c.floor : 0;
}

class SystemPacingClock final : public PacingClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  rt::Awaitable<void> sleep_until(Clock::time_point t) override { return rt::sleep_until(t); }
};

}  // namespace

TrafficGateFields traffic_gate_fields() {
  auto& g = gate();
  return {g.relay.load(), g.pressure.load(), g.managed.load(), g.floor.load()};
}

void reset_traffic_gate_for_testing() {
  auto& g = gate();
  g.relay.store(0);
  g.pressure.store(false);
  g.managed.store(false);
  g.floor.store(0);
  g.notify_all();
}

PressureState inference_pressure_state() {
  return read_gate().state;
}

rt::Awaitable<TransferClearance> wait_for_transfer_clearance() {
  for (;;) {
    auto r = read_gate();
    if (r.state.kind != PressureKind::Paused) {
      co_return TransferClearance{r.state.kind == PressureKind::Throttled, r.state.floor};
    }
    auto& g = gate();
    auto w = g.register_waiter(co_await rt::asio::this_coro::executor);
    // Read again after registering, so a change between the two reads is not missed.
    r = read_gate();
    if (r.state.kind != PressureKind::Paused) {
      g.unregister(w);
      continue;
    }
    // A pause that comes from released claims ends when their hold runs out, which
    // nothing announces.
    std::optional<Clock::duration> hold;
    if (r.from_claims) hold = core::time_until_claim_hold_ends();
    try {
      if (hold) {
        // A hold already over counts as zero, and the extra millisecond puts the next reading past
        // its end. On a timeout no notifier has taken the waiter out of the queue, so it is
        // removed here.
        const auto d = std::max(*hold, Clock::duration::zero()) + std::chrono::milliseconds(1);
        if (!co_await rt::timeout(d, w->wait())) g.unregister(w);
      } else {
        co_await w->wait();
      }
    } catch (...) {
      g.unregister(w);
      throw;
    }
  }
}

void begin_relay_request() {
  gate().relay.fetch_add(1);
}

void release_relay_request() {
  auto& g = gate();
  std::uint32_t cur = g.relay.load();
  // A failed exchange reloads cur, so the count cannot drop below zero. cur ends as the count
  // before the decrement: 2 leaves another request running and wakes nobody, 1 was the last.
  while (cur != 0 && !g.relay.compare_exchange_weak(cur, cur - 1)) {
  }
  if (cur <= 1) g.notify_all();
}

void set_inference_pressure(std::string_view mode, bool active,
                            std::optional<std::uint64_t> floor) {
  auto& g = gate();
  g.floor.store(mode == "throttled" && floor && *floor > 0 ? *floor : 0);
  g.notify_all();
  g.pressure.store(active);
  g.managed.store(true);
  if (!active) g.notify_all();
}

void end_pressure_management() {
  gate().managed.store(false);
}

std::shared_ptr<PacingClock> PacingClock::system() {
  static auto clock = std::make_shared<SystemPacingClock>();
  return clock;
}

// next_free_ reads the member clock_, since the parameter has been moved from by then; this relies
// on clock_ being declared before next_free_.
TransferRateLimiter::TransferRateLimiter(std::optional<std::uint64_t> limit,
                                         std::shared_ptr<PacingClock> clock)
    : limit_(limit.value_or(0)), clock_(std::move(clock)), next_free_(clock_->now()) {}

rt::Awaitable<void> TransferRateLimiter::set_limit(std::uint64_t bytes_per_second) {
  limit_.store(bytes_per_second);
  auto guard = co_await mutex_.lock();
  next_free_ = clock_->now();
}

rt::Awaitable<void> TransferRateLimiter::acquire(std::uint64_t bytes) {
  // Unlimited and unpressured: no clock, no lock, and no frame beyond this small one.
  const Reading r = read_gate();
  if (r.state.kind == PressureKind::Clear && limit_.load() == 0) co_return;
  co_await paced_acquire(bytes, r.state);
}

rt::Awaitable<void> TransferRateLimiter::paced_acquire(std::uint64_t bytes, PressureState seen) {
  const TransferClearance c =
      seen.kind == PressureKind::Paused
          ? co_await wait_for_transfer_clearance()
          : TransferClearance{seen.kind == PressureKind::Throttled, seen.floor};
  if (effective_rate(limit_.load(), c) == 0) co_return;
  const auto now = clock_->now();
  Clock::time_point start;
  {
    auto guard = mutex_.try_lock();
    if (!guard) guard.emplace(co_await mutex_.lock());
    const std::uint64_t rate = effective_rate(limit_.load(), c);
    if (rate == 0) {
      next_free_ = now;
      co_return;
    }
    // At a rate of 1000, two chunks of 500 asked for at instant 0 start at 0 s and 0.5 s, and the
    // next free instant becomes 1 s. Idle time earns no credit: a next_free_ in the past is raised
    // to now.
    start = std::max(now, next_free_);
    const double secs = static_cast<double>(bytes) / static_cast<double>(rate);
    next_free_ =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  }
  if (start > now) co_await clock_->sleep_until(start);
}

}  // namespace tarn::cache
