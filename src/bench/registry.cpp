/*
 * Carries the signals between a session and whoever cancels or awaits it, and keeps count of
 * occupied GPUs. Both signals write their state first and wake the waiters after, so a woken
 * waiter that checks again can see the change. GPU reservations share one lazily created set, and
 * a successful one yields a guard whose destructor takes its GPUs out again.
 */
#include "bench/registry.hpp"

#include <algorithm>

namespace tarn::bench {

namespace {

std::atomic<core::Guarded<std::set<std::int64_t>>*> g_busy{nullptr};

}  // namespace

void BenchCancelState::cancel_run(std::int64_t result_id) {
  {
    auto set = cancelled.lock();
    if (!set.poisoned()) set->insert(result_id);
  }
  wake.notify_waiters();
}

void BenchCancelState::cancel_everything() {
  cancel_all.store(true, std::memory_order_release);
  wake.notify_waiters();
}

bool is_run_cancelled(BenchCancelState& state, std::int64_t result_id) {
  if (state.cancel_all.load(std::memory_order_acquire)) return true;
  auto set = state.cancelled.lock();
  // The cancel-all flag was read above without this lock, so it still takes effect when the set is
  // poisoned.
  if (set.poisoned()) return false;
  return set->contains(result_id);
}

void BenchDoneSignal::finish() {
  finished.store(true, std::memory_order_release);
  wake.notify_waiters();
}

rt::Awaitable<void> BenchDoneSignal::wait_finished() {
  const auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    auto ticket = wake.enroll(ex);
    if (finished.load(std::memory_order_acquire)) co_return;
    co_await ticket.wait();
  }
}

GpuBusyGuard::~GpuBusyGuard() {
  // A moved-from guard has an empty list, so only the last owner frees the GPUs.
  if (gpus_.empty()) return;
  auto* busy = GpuBusySet::existing();
  if (!busy) return;
  auto set = busy->lock();
  if (set.poisoned()) return;
  for (std::int64_t gpu : gpus_) set->erase(gpu);
}

core::Guarded<std::set<std::int64_t>>* GpuBusySet::existing() {
  return g_busy.load(std::memory_order_acquire);
}

core::Guarded<std::set<std::int64_t>>& GpuBusySet::instance() {
  // Created once and never freed: guards may drop during process exit.
  static auto* const created = [] {
    auto* set = new core::Guarded<std::set<std::int64_t>>();
    g_busy.store(set, std::memory_order_release);
    return set;
  }();
  return *created;
}

std::optional<GpuBusyGuard> GpuBusySet::try_reserve(const std::vector<std::int64_t>& gpus) {
  auto set = instance().lock();
  if (set.poisoned()) return std::nullopt;
  // All are checked before any is inserted: with GPU 1 busy, a request for 0 and 1 leaves 0 free.
  if (std::any_of(gpus.begin(), gpus.end(), [&](std::int64_t g) { return set->contains(g); })) {
    return std::nullopt;
  }
  set->insert(gpus.begin(), gpus.end());
  return GpuBusyGuard(gpus);
}

bool GpuBusySet::is_busy(std::int64_t gpu) {
  auto* busy = existing();
  if (!busy) return false;
  auto set = busy->lock();
  return !set.poisoned() && set->contains(gpu);
}

void GpuBusySet::reset_for_testing() {
  auto& busy = instance();
  busy.clear_poison();
  busy.lock()->clear();
}

void GpuBusySet::poison_for_testing() {
  instance().poison();
}

}  // namespace tarn::bench
