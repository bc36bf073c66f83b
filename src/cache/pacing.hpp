// Transfer pacing: the process-wide traffic gate that pauses or caps transfers while
// inference traffic flows (or while the controller says so), and the per-operation rate
// limiter every byte-moving loop awaits before each chunk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/rt.hpp"

namespace tarn::cache {

enum class PressureKind { Clear, Paused, Throttled };

struct PressureState {
  PressureKind kind = PressureKind::Clear;
  std::uint64_t floor = 0;  // bytes per second, for Throttled
  bool operator==(const PressureState&) const = default;
};

struct TransferClearance {
  bool throttled = false;
  std::uint64_t floor = 0;
  bool operator==(const TransferClearance&) const = default;
};

// The gate's raw fields, for status and tests.
struct TrafficGateFields {
  std::uint32_t relay_requests = 0;
  bool controller_pressure = false;
  bool controller_manages = false;
  std::uint64_t floor = 0;
};
TrafficGateFields traffic_gate_fields();
// Back to the state at program start (tests).
void reset_traffic_gate_for_testing();

PressureState inference_pressure_state();
// Returns as soon as the gate is not paused. Cancellable.
rt::Awaitable<TransferClearance> wait_for_transfer_clearance();
void begin_relay_request();
void release_relay_request();
// The effect of cmd:update_inference_pressure ("throttled" or "strict").
void set_inference_pressure(std::string_view mode, bool active, std::optional<std::uint64_t> floor);
// Session end: the node judges pressure by its own workload claims again.
void end_pressure_management();

// The clock the limiter reads and sleeps on; tests record it.
class PacingClock {
 public:
  virtual ~PacingClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual rt::Awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) = 0;
  static std::shared_ptr<PacingClock> system();
};

// One per stage operation, shared by all its transfers: their chunks together keep to the
// limit (or to the gate's lower floor). 0 means unlimited.
class TransferRateLimiter {
 public:
  explicit TransferRateLimiter(std::optional<std::uint64_t> limit = std::nullopt,
                               std::shared_ptr<PacingClock> clock = PacingClock::system());
  TransferRateLimiter(const TransferRateLimiter&) = delete;
  TransferRateLimiter& operator=(const TransferRateLimiter&) = delete;

  // Effective from the next acquire; what earlier chunks owed under the old limit is
  // forgotten (the next-free instant becomes now).
  rt::Awaitable<void> set_limit(std::uint64_t bytes_per_second);
  std::uint64_t limit() const { return limit_.load(); }
  // Returns when a chunk of `bytes` may move: it waits for the time the chunks before it
  // owe, never for its own.
  rt::Awaitable<void> acquire(std::uint64_t bytes);

 private:
  rt::Awaitable<void> paced_acquire(std::uint64_t bytes, PressureState seen);

  std::atomic<std::uint64_t> limit_;
  std::shared_ptr<PacingClock> clock_;
  rt::AsyncMutex mutex_;
  std::chrono::steady_clock::time_point next_free_;  // under mutex_
};

}  // namespace tarn::cache
