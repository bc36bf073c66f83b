// The relayed requests in progress, which a handover drain waits for, and the accepting flag
// that the drain clears so that new relays are refused.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/rt.hpp"

namespace tarn::gateway {

class GatewayStreams {
 public:
  // Counts a new stream unless draining (or poisoned); false then.
  bool try_register();
  // One stream ended; the last one to end while draining wakes the drain notification.
  void release();
  void begin_drain();
  void end_drain();
  // -1 when poisoned.
  std::int64_t active() const;
  // Woken (one permit kept) whenever the drain may have completed, and on each change of
  // the count, so a drain wait can re-read it.
  rt::Notify& changed() { return changed_; }

  void poison_for_testing() { poisoned_ = true; }
  void reset_for_testing();

 private:
  mutable std::mutex m_;
  std::uint64_t active_ = 0;
  bool accepting_ = true;
  bool poisoned_ = false;
  rt::Notify changed_;
};

// The process-wide streams, created on first use.
GatewayStreams& gateway_streams();

// The handover's operations on it.
void begin_gateway_drain();
void end_gateway_drain();
std::int64_t active_gateway_streams();
void release_gateway_stream();
// Closes the intake (new relays are refused) and waits until the streams still carried
// have ended: how a replacement that is no longer wanted leaves without cutting them.
rt::Awaitable<void> drain_gateway_streams();

}  // namespace tarn::gateway
