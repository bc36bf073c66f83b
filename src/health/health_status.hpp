// The process-wide state the local health endpoint reports: the worker's mode, how many
// controllers LAN discovery saw while awaiting enrollment, and the last protocol-revision
// rejection. Start-up, enrollment, the identity store and the controller link write it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/guarded.hpp"

namespace tarn::health {

enum class HealthMode : std::uint8_t {
  Worker = 0,
  AwaitingEnrollment = 1,
  ExplicitTokenRequired = 2,  // awaiting enrollment; tokenless enrollment was refused
};

struct ProtocolMismatch {
  std::string expected_revision;
  std::string received_revision;
  bool operator==(const ProtocolMismatch&) const = default;
};

class HealthStatus {
 public:
  // The one instance of the process.
  static HealthStatus& global();

  HealthMode mode() const { return static_cast<HealthMode>(mode_.load()); }
  std::uint64_t controller_count() const { return controller_count_.load(); }
  // The recorded mismatch; nothing when none is recorded or the lock is poisoned.
  std::optional<ProtocolMismatch> protocol_mismatch();

  // true: awaiting enrollment, and a recorded mismatch is cleared (the count stays).
  // false: worker mode and a controller count of 0 (a recorded mismatch stays).
  void set_awaiting_enrollment(bool awaiting);
  // Awaiting an explicit token: count 0, mismatch cleared.
  void set_explicit_token_required();
  void set_controller_count(std::uint64_t count) { controller_count_.store(count); }
  void set_protocol_mismatch(ProtocolMismatch mismatch);
  void clear_protocol_mismatch();

 private:
  std::atomic<std::uint8_t> mode_{0};
  std::atomic<std::uint64_t> controller_count_{0};
  core::Guarded<std::optional<ProtocolMismatch>> mismatch_;
};

}  // namespace tarn::health
