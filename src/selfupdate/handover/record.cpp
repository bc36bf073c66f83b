/*
 * Turns a handover record into JSON text and back, and decides whether a record still binds a live
 * process and whether its state may change. Decoding stops at the first bad field and returns its
 * error text, so a caller gets a whole record or none. Nothing here opens the record file or takes
 * the state lock; that is left to the callers.
 */
#include "selfupdate/handover/record.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "selfupdate/handover/store.hpp"

namespace tarn::selfupdate {
namespace {

// The value is read as 64 bits and compared with the field's own width before the cast, which
// would otherwise drop the high bits: a gatewayPort of 65536 is an error, not port 0.
template <class T>
std::expected<T, std::string> req_uint(const json::Object& o, std::string_view key) {
  auto v = json::req_u64(o, key);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<T>::max()) {
    return std::unexpected(fmt::format("{} is out of range", key));
  }
  return static_cast<T>(*v);
}

template <class T>
std::expected<std::optional<T>, std::string> opt_uint(const json::Object& o, std::string_view key) {
  auto v = json::opt_u64(o, key);
  if (!v) return std::unexpected(v.error());
  // The test above catches a bad value; this one finds no value at all, which is a success with an
  // empty result.
  if (!*v) return std::optional<T>{};
  if (**v > std::numeric_limits<T>::max()) {
    return std::unexpected(fmt::format("{} is out of range", key));
  }
  return std::optional<T>(static_cast<T>(**v));
}

}  // namespace

bool HandoverRecord::is_live(std::uint64_t now_ms) const {
  if (state == HandoverState::Complete || state == HandoverState::Aborted) return false;
  // Expiry counts only while the record is unclaimed, and the last millisecond still belongs to
  // it: with expires_at_ms 1000 the record is live at 1000 and dead at 1001.
  if (state == HandoverState::Prepared && expires_at_ms < now_ms) return false;
  if (is_same_process(old_pid, old_start_ticks)) return true;
  // Both halves of the identity are needed, since a pid alone may since have been given to another
  // process.
  return replacement_pid && replacement_start_ticks &&
         is_same_process(*replacement_pid, *replacement_start_ticks);
}

std::string encode_handover_record(const HandoverRecord& r) {
  json::Object o;
  o["generation"] = r.generation;
  o["token"] = r.token;
  o["expectedArtifactSha256"] = r.expected_artifact_sha256;
  o["oldPid"] = r.old_pid;
  o["oldStartTicks"] = r.old_start_ticks;
  o["replacementPid"] = json::or_null(r.replacement_pid);
  o["replacementStartTicks"] = json::or_null(r.replacement_start_ticks);
  o["gatewayPort"] = r.gateway_port;
  o["oldGatewayPort"] = r.old_gateway_port;
  o["activeStreams"] = r.active_streams;
  o["systemdBarrierFailures"] = r.systemd_barrier_failures;
  o["createdAtMs"] = r.created_at_ms;
  o["expiresAtMs"] = r.expires_at_ms;
  o["state"] = handover_state_text(r.state);
  return json::write(o);
}

std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Object* o = parsed->if_object();
  if (!o) return std::unexpected(std::string("handover record must be a JSON object"));

  HandoverRecord r;
// Returns from the whole function on the first failure, so the order of the lines below decides
// which error is reported when several fields are bad.
#define TARN_TAKE(field, expr)                            \
  {                                                       \
    auto v = (expr);                                      \
    if (!v) return std::unexpected(std::move(v.error())); \
    r.field = std::move(*v);                              \
  }
  TARN_TAKE(generation, json::req_string(*o, "generation"));
  TARN_TAKE(token, json::req_string(*o, "token"));
  TARN_TAKE(expected_artifact_sha256, json::req_string(*o, "expectedArtifactSha256"));
  TARN_TAKE(old_pid, req_uint<std::uint32_t>(*o, "oldPid"));
  TARN_TAKE(old_start_ticks, req_uint<std::uint64_t>(*o, "oldStartTicks"));
  TARN_TAKE(replacement_pid, opt_uint<std::uint32_t>(*o, "replacementPid"));
  TARN_TAKE(replacement_start_ticks, opt_uint<std::uint64_t>(*o, "replacementStartTicks"));
  TARN_TAKE(gateway_port, req_uint<std::uint16_t>(*o, "gatewayPort"));
  TARN_TAKE(old_gateway_port, req_uint<std::uint16_t>(*o, "oldGatewayPort"));
  TARN_TAKE(active_streams, req_uint<std::uint64_t>(*o, "activeStreams"));
  {
    // Unlike the other counters this one may have no value, and then counts as 0.
    auto v = opt_uint<std::uint64_t>(*o, "systemdBarrierFailures");
    if (!v) return std::unexpected(std::move(v.error()));
    r.systemd_barrier_failures = v->value_or(0);
  }
  TARN_TAKE(created_at_ms, req_uint<std::uint64_t>(*o, "createdAtMs"));
  TARN_TAKE(expires_at_ms, req_uint<std::uint64_t>(*o, "expiresAtMs"));
#undef TARN_TAKE
  auto state_text = json::req_string(*o, "state");
  if (!state_text) return std::unexpected(std::move(state_text.error()));
  auto state = parse_handover_state(*state_text);
  if (!state) return std::unexpected(fmt::format("unknown handover state {}", *state_text));
  r.state = *state;
  return r;
}

// Changes only the record in memory; the caller must still write it. A move from Claimed to
// Draining fails with "handover state claimed cannot transition to draining" and leaves the state
// as it was.
HandoverResult<> check_handover_transition(HandoverRecord& record, HandoverState next) {
  if (!is_allowed_handover_transition(record.state, next)) {
    return handover_fail(HandoverError::state(
        fmt::format("handover state {} cannot transition to {}", handover_state_text(record.state),
                    handover_state_text(next))));
  }
  record.state = next;
  return {};
}

}  // namespace tarn::selfupdate
