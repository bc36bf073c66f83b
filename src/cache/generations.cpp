#include "cache/generations.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "health/health_endpoint.hpp"

namespace tarn::cache {
namespace {

std::atomic<bool> g_previous{false};

// The latch of the previous generation's end; a fresh one for each test that resets.
std::shared_ptr<rt::Event> gone_latch(bool fresh = false) {
  static std::mutex m;
  static std::shared_ptr<rt::Event> latch = std::make_shared<rt::Event>();
  std::lock_guard l(m);
  if (fresh) latch = std::make_shared<rt::Event>();
  return latch;
}

}  // namespace

OtherGeneration other_generation() {
  if (g_previous.load(std::memory_order_acquire)) return OtherGeneration::Previous;
  // Armed from the handover's preparation until it is given up or resumed.
  if (health::HealthYieldSignal::global().armed()) return OtherGeneration::Replacement;
  return OtherGeneration::None;
}

void expect_previous_generation() {
  g_previous.store(true, std::memory_order_release);
}

void previous_generation_ended() {
  g_previous.store(false, std::memory_order_release);
  gone_latch()->set();
}

rt::Awaitable<void> previous_generation_gone() {
  if (!g_previous.load(std::memory_order_acquire)) co_return;
  // Taken before the flag is read again, so an end between the two is not missed.
  const std::shared_ptr<rt::Event> latch = gone_latch();
  if (!g_previous.load(std::memory_order_acquire)) co_return;
  co_await latch->wait();
}

void reset_generations_for_testing() {
  g_previous.store(false, std::memory_order_release);
  (void)gone_latch(true);
}

}  // namespace tarn::cache
