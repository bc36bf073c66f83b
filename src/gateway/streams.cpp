/*
 * Counts streams under one mutex: try_register admits, release gives back, and both wake changed_
 * once the lock is dropped. A drain closes the intake, then re-reads the count after each wake-up
 * until it is zero. The intake stays closed after that until end_drain reopens it.
 */
#include "gateway/streams.hpp"

namespace tarn::gateway {

bool GatewayStreams::try_register() {
  {
    std::lock_guard l(m_);
    if (poisoned_ || !accepting_) return false;
    ++active_;
  }
  changed_.notify_one();
  return true;
}

void GatewayStreams::release() {
  {
    std::lock_guard l(m_);
    if (poisoned_) return;
    // The count is unsigned, so a decrement at zero would wrap to a huge value.
    if (active_ > 0) --active_;
  }
  changed_.notify_one();
}

void GatewayStreams::begin_drain() {
  {
    std::lock_guard l(m_);
    if (poisoned_) return;
    accepting_ = false;
    // With two streams left, their releases do the waking: 2 to 1, then 1 to 0.
    if (active_ != 0) return;
  }
  changed_.notify_one();
}

void GatewayStreams::end_drain() {
  std::lock_guard l(m_);
  if (!poisoned_) accepting_ = true;
}

std::int64_t GatewayStreams::active() const {
  std::lock_guard l(m_);
  if (poisoned_) return -1;
  return static_cast<std::int64_t>(active_);
}

void GatewayStreams::reset_for_testing() {
  std::lock_guard l(m_);
  active_ = 0;
  accepting_ = true;
  poisoned_ = false;
}

// Never destroyed: a drain wait parked on it at exit holds runtime objects.
GatewayStreams& gateway_streams() {
  static auto* s = new GatewayStreams;
  return *s;
}

void begin_gateway_drain() {
  gateway_streams().begin_drain();
}
void end_gateway_drain() {
  gateway_streams().end_drain();
}
std::int64_t active_gateway_streams() {
  return gateway_streams().active();
}
void release_gateway_stream() {
  gateway_streams().release();
}

rt::Awaitable<void> drain_gateway_streams() {
  // Closed before the first read, so a zero count cannot rise again behind it.
  begin_gateway_drain();
  for (;;) {
    // Enrolled before the count is read, so an end between the two is not missed.
    auto ticket = gateway_streams().changed().enroll(rt::executor());
    if (active_gateway_streams() == 0) break;
    co_await ticket.wait();
  }
}

}  // namespace tarn::gateway
