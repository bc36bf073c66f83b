/*
 * Converts between envelopes and JSON text, and reads the payloads of controller messages into
 * structs. Writing goes through one template that copies or moves the payload depending on how the
 * envelope was passed. Reading goes from text to a parsed value to a WsMessage, and the payload
 * readers then work on that message's payload. Errors are returned as text, and a reader stops at
 * the first member that does not fit, so callers get a complete struct or none.
 */
#include "link/envelope.hpp"

#include <boost/json/serialize.hpp>

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::link {

namespace {

// `Message` is deduced as a const reference or as a plain WsMessage, so the forward below copies
// the payload in the first case and moves it in the second. Members are written in the order they
// are inserted here.
template <class Message>
std::string write_envelope(Message&& m) {
  json::Object o;
  o.reserve(5);
  o.emplace("type", m.type);
  if (m.request_id) o.emplace("requestId", *m.request_id);
  if (m.correlation_id) o.emplace("correlationId", *m.correlation_id);
  // Only the payload is moved out, so reading `m.timestamp` afterwards is still valid.
  o.emplace("payload", std::forward<Message>(m).payload);
  o.emplace("timestamp", m.timestamp);
  return json::write(o);
}

}  // namespace

std::string write_ws_message(const WsMessage& m) {
  return write_envelope(m);
}

std::string write_ws_message(WsMessage&& m) {
  return write_envelope(std::move(m));
}

namespace {

// Whole integers only: a number written with a fraction or an exponent is a double here and
// refused, as is anything above the signed 64-bit range.
std::optional<std::int64_t> strict_i64(const json::Value& v) {
  // The sign decides nothing here, only the stored kind and range: an unsigned 5 comes back as a
  // signed 5, while 9223372036854775808, one above the signed maximum, yields nothing.
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// The returned pointer refers into `v` and is valid only as long as `v` is. `error` is written on
// failure alone, so callers must look at the pointer and not at the text.
const json::Object* as_object(const json::Value& v, std::string& error) {
  if (!v.is_object()) {
    error = fmt::format("expected an object, found {}", json::type_name(v));
    return nullptr;
  }
  return &v.get_object();
}

}  // namespace

// Leaves `v` untouched and copies the payload. Members are checked in a fixed order, so with
// several faults the error names the first one in that order.
std::expected<WsMessage, std::string> ws_message_from_json(const json::Value& v) {
  std::string err;
  const json::Object* o = as_object(v, err);
  if (!o) return std::unexpected(err);
  WsMessage m;
  auto type = json::req_string(*o, "type");
  if (!type) return std::unexpected(type.error());
  m.type = std::move(*type);
  auto rid = json::opt_string(*o, "requestId");
  if (!rid) return std::unexpected(rid.error());
  m.request_id = std::move(*rid);
  auto cid = json::opt_string(*o, "correlationId");
  if (!cid) return std::unexpected(cid.error());
  m.correlation_id = std::move(*cid);
  // Looked up by hand because a payload of null is valid and must be told apart from a missing
  // one.
  auto payload = o->find("payload");
  if (payload == o->end()) return std::unexpected("payload is required");
  m.payload = payload->value();
  auto ts = o->find("timestamp");
  if (ts == o->end()) return std::unexpected("timestamp is required");
  auto t = strict_i64(ts->value());
  if (!t) return std::unexpected("timestamp must be a signed 64-bit integer");
  m.timestamp = *t;
  return m;
}

// Takes the payload out, lets the const overload check the rest, then puts the payload into the
// result. If that check fails, the caller's value has already lost its payload.
std::expected<WsMessage, std::string> ws_message_from_json(json::Value&& v) {
  // The payload leaves a null in its place, so the checks below see the same members and
  // do not copy it again. A move between storages copies and keeps the source as it was (a
  // document in a buffer of the caller's), so the null is put there explicitly.
  json::Value payload(nullptr);
  if (v.is_object()) {
    // A missing payload is not added here, so the const overload still reports it as required.
    if (auto it = v.get_object().find("payload"); it != v.get_object().end()) {
      payload = std::move(it->value());
      it->value() = nullptr;
    }
  }
  auto m = ws_message_from_json(std::as_const(v));
  // Replaces the null that the const overload copied from the emptied place.
  if (m) m->payload = std::move(payload);
  return m;
}

std::expected<WsMessage, std::string> read_ws_message(std::string_view text) {
  auto v = json::parse(text, {.max_depth = kMaxFrameDepth});
  if (!v) return std::unexpected(v.error());
  // The duplicate check reads the text again, since the parsed object has one member per name and
  // cannot show a repeat. It runs after the parse, so it sees only text that is valid JSON.
  if (auto dup = json::find_duplicate_member(
          text, {"type", "requestId", "correlationId", "payload", "timestamp"})) {
    return std::unexpected(fmt::format("duplicate field {}", *dup));
  }
  return ws_message_from_json(*v);
}

namespace {

// Reads the listed optional string members, failing on the first of the wrong type.
template <class T>
std::expected<void, std::string> read_opt_strings(
    const json::Object& o,
    std::initializer_list<std::pair<std::string_view, std::optional<std::string> T::*>> members,
    T& out) {
  // Pairs of a wire name and a pointer to the field it fills, so a new optional string needs just
  // one more pair at the caller. On failure the earlier fields of `out` are already set; callers
  // drop the struct then.
  for (const auto& [key, field] : members) {
    auto s = json::opt_string(o, key);
    if (!s) return std::unexpected(s.error());
    out.*field = std::move(*s);
  }
  return {};
}

}  // namespace

// Unlisted members are ignored and missing ones stay unset, so an empty object reads as a valid
// acknowledgement that carries nothing. A number as "releaseBase" fails the read, and the tokens
// beside it are lost with it.
std::expected<ControllerRegisterAckPayload, std::string> read_register_ack(const json::Value& v) {
  std::string err;
  const json::Object* o = as_object(v, err);
  if (!o) return std::unexpected(err);
  using P = ControllerRegisterAckPayload;
  P p;
  auto r = read_opt_strings<P>(*o,
                               {{"dataGatewayCert", &P::data_gateway_cert},
                                {"dataToken", &P::data_token},
                                {"modelTransferToken", &P::model_transfer_token},
                                {"metricsScrapeToken", &P::metrics_scrape_token},
                                {"releaseBase", &P::release_base}},
                               p);
  if (!r) return std::unexpected(r.error());
  return p;
}

// The "type" here belongs to the payload and names the kind of rejection; it is separate from the
// envelope's type that led to this reader.
std::expected<ControllerRegisterRejectedPayload, std::string> read_register_rejected(
    const json::Value& v) {
  std::string err;
  const json::Object* o = as_object(v, err);
  if (!o) return std::unexpected(err);
  using P = ControllerRegisterRejectedPayload;
  P p;
  auto r = read_opt_strings<P>(*o,
                               {{"type", &P::type},
                                {"reason", &P::reason},
                                {"leader_addr", &P::leader_addr},
                                {"expectedRevision", &P::expected_revision},
                                {"receivedRevision", &P::received_revision},
                                {"releaseBase", &P::release_base},
                                {"buildId", &P::build_id}},
                               p);
  if (!r) return std::unexpected(r.error());
  return p;
}

// One bad entry fails the entire reply, so a waiter does not receive a shortened list that looks
// complete.
std::expected<CmdEvictionAdviceResponsePayload, std::string> read_eviction_advice_response(
    const json::Value& v) {
  std::string err;
  const json::Object* o = as_object(v, err);
  if (!o) return std::unexpected(err);
  CmdEvictionAdviceResponsePayload p;
  auto rid = json::req_string(*o, "requestId");
  if (!rid) return std::unexpected(rid.error());
  p.request_id = std::move(*rid);
  auto allowed = o->find("allowed");
  // Null is refused like a missing member, because an empty array is a real answer, "nothing
  // allowed", and must not be confused with no answer.
  if (allowed == o->end() || allowed->value().is_null()) {
    return std::unexpected("allowed is required");
  }
  if (!allowed->value().is_array()) return std::unexpected("allowed must be an array");
  for (const json::Value& item : allowed->value().get_array()) {
    const json::Object* m = as_object(item, err);
    if (!m) return std::unexpected(fmt::format("allowed: {}", err));
    auto repo = json::req_string(*m, "hfRepo");
    if (!repo) return std::unexpected(repo.error());
    // A returned value is the reason for refusal, so a name with refused characters does not reach
    // the code waiting for the list.
    if (auto refused = core::check_repo_id_characters(*repo, "hfRepo"))
      return std::unexpected(fmt::format("allowed: {}", *refused));
    auto rev = json::opt_string(*m, "revision");
    if (!rev) return std::unexpected(rev.error());
    p.allowed.push_back({std::move(*repo), std::move(*rev)});
  }
  return p;
}

// Checks types only. A reply with both a grant and an error, or with neither, still reads
// successfully here, and on_grant_refresh turns it away.
std::expected<CmdTransferGrantRefreshResponsePayload, std::string>
read_transfer_grant_refresh_response(const json::Value& v) {
  std::string err;
  const json::Object* o = as_object(v, err);
  if (!o) return std::unexpected(err);
  CmdTransferGrantRefreshResponsePayload p;
  auto rid = json::req_string(*o, "requestId");
  if (!rid) return std::unexpected(rid.error());
  p.request_id = std::move(*rid);
  auto grant = json::opt_string(*o, "grant");
  if (!grant) return std::unexpected(grant.error());
  p.grant = std::move(*grant);
  auto error = json::opt_string(*o, "error");
  if (!error) return std::unexpected(error.error());
  p.error = std::move(*error);
  return p;
}

json::Value to_json(const EvictionAllowedModel& m) {
  json::Object o;
  o.emplace("hfRepo", m.hf_repo);
  // A missing revision is written as null rather than left out, so both keys are present in the
  // output.
  o.emplace("revision", json::or_null(m.revision));
  return o;
}

}  // namespace tarn::link
