/*
 * Holds the mode and the count in separate atomics and the mismatch behind a lock, so a reader can
 * see one changed before the others. On a poisoned lock, mismatch reads give nothing and mismatch
 * writes do nothing.
 */
#include "health/health_status.hpp"

namespace tarn::health {

HealthStatus& HealthStatus::global() {
  static HealthStatus status;
  return status;
}

std::optional<ProtocolMismatch> HealthStatus::protocol_mismatch() {
  auto guard = mismatch_.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

void HealthStatus::set_awaiting_enrollment(bool awaiting) {
  if (awaiting) {
    mode_.store(static_cast<std::uint8_t>(HealthMode::AwaitingEnrollment));
    clear_protocol_mismatch();
  } else {
    mode_.store(static_cast<std::uint8_t>(HealthMode::Worker));
    // The mode is stored first, so a concurrent reader may briefly pair Worker with the old count.
    controller_count_.store(0);
  }
}

void HealthStatus::set_explicit_token_required() {
  mode_.store(static_cast<std::uint8_t>(HealthMode::ExplicitTokenRequired));
  controller_count_.store(0);
  clear_protocol_mismatch();
}

void HealthStatus::set_protocol_mismatch(ProtocolMismatch mismatch) {
  auto guard = mismatch_.lock();
  if (guard.poisoned()) return;
  *guard = std::move(mismatch);
}

void HealthStatus::clear_protocol_mismatch() {
  auto guard = mismatch_.lock();
  if (guard.poisoned()) return;
  guard->reset();
}

}  // namespace tarn::health
