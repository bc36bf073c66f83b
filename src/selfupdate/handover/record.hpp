// The handover record: the one private JSON file through which the old worker and its
// replacement coordinate a handover.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "selfupdate/handover/error.hpp"
#include "selfupdate/handover/state.hpp"

namespace tarn::selfupdate {

// A handover lasts at most this long from its creation until the replacement claims it.
inline constexpr std::uint64_t kHandoverLifetimeMs = 600'000;

struct HandoverRecord {
  std::string generation;  // 32 lower-case hex digits
  std::string token;       // 64 lower-case hex digits; emptied when the handover ends
  std::string expected_artifact_sha256;
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::optional<std::uint64_t> replacement_start_ticks;
  std::uint16_t gateway_port = 0;      // the replacement's data gateway port
  std::uint16_t old_gateway_port = 0;  // the old generation's
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::uint64_t created_at_ms = 0;
  std::uint64_t expires_at_ms = 0;  // 0 once the handover ended
  HandoverState state = HandoverState::Prepared;

  // Whether the handover still binds a live process: not once complete or aborted, not a
  // prepared record past its expiry, else while the old process or the claimed replacement
  // is still the very process recorded.
  bool is_live(std::uint64_t now_ms) const;
};

// Compact JSON, camelCase keys in the record's order, null for an unclaimed replacement.
std::string encode_handover_record(const HandoverRecord& r);
// Keys in any order, unknown keys ignored; a missing required key, a wrong type, a number
// out of range or an unknown state is an error text.
std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text);

// Moves the record to `next` when the transition table admits it; otherwise
// State("handover state {} cannot transition to {}") and nothing changes.
HandoverResult<> check_handover_transition(HandoverRecord& record, HandoverState next);

}  // namespace tarn::selfupdate
