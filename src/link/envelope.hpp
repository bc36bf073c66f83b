// The envelope of every WebSocket text frame in both directions, and the payloads of the
// controller messages the link consumes itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tarn::link {

struct WsMessage {
  std::string type;
  std::optional<std::string> request_id;
  std::optional<std::string> correlation_id;
  json::Value payload;  // null when the message has none
  std::int64_t timestamp = 0;
};

// An event envelope {type, payload, timestamp = now}.
WsMessage make_event(std::string type, json::Value payload);

// Compact JSON in member order type, requestId, correlationId, payload, timestamp; the two
// ids only when present.
std::string write_ws_message(const WsMessage& m);
// The same for an envelope the caller gives up: its payload is written without a copy.
std::string write_ws_message(WsMessage&& m);

// Frames nested deeper than this do not parse.
inline constexpr std::size_t kMaxFrameDepth = 128;

// Reads an envelope from a parsed value: `type` a string, `payload` present (null allowed),
// `timestamp` an integer in the signed 64-bit range, the ids strings or null; other members
// are ignored.
std::expected<WsMessage, std::string> ws_message_from_json(const json::Value& v);
// The same from a value the caller gives up: the payload moves into the envelope uncopied.
std::expected<WsMessage, std::string> ws_message_from_json(json::Value&& v);
// Parses the text (depth limit, duplicate envelope members refused), then reads it.
std::expected<WsMessage, std::string> read_ws_message(std::string_view text);

// Payload of "controller:register_ack".
struct ControllerRegisterAckPayload {
  std::optional<std::string> data_gateway_cert;
  std::optional<std::string> data_token;
  std::optional<std::string> model_transfer_token;
  std::optional<std::string> metrics_scrape_token;
  std::optional<std::string> release_base;
};

// Payload of "controller:register_rejected".
struct ControllerRegisterRejectedPayload {
  std::optional<std::string> type;
  std::optional<std::string> reason;
  std::optional<std::string> leader_addr;  // the one snake_case key on the wire
  std::optional<std::string> expected_revision;
  std::optional<std::string> received_revision;
  std::optional<std::string> release_base;
  std::optional<std::string> build_id;
};

struct EvictionAllowedModel {
  std::string hf_repo;
  std::optional<std::string> revision;
};

// Payload of "cmd:eviction_advice_response".
struct CmdEvictionAdviceResponsePayload {
  std::string request_id;
  std::vector<EvictionAllowedModel> allowed;
};

// Payload of "cmd:transfer_grant_refresh_response"; usable only with exactly one of
// grant and error.
struct CmdTransferGrantRefreshResponsePayload {
  std::string request_id;
  std::optional<std::string> grant;
  std::optional<std::string> error;
};

// Each reader fails as a whole for a payload that is not an object, lacks a required member
// or has a member of the wrong type; optional members given as null count as absent.
std::expected<ControllerRegisterAckPayload, std::string> read_register_ack(const json::Value& v);
std::expected<ControllerRegisterRejectedPayload, std::string> read_register_rejected(
    const json::Value& v);
std::expected<CmdEvictionAdviceResponsePayload, std::string> read_eviction_advice_response(
    const json::Value& v);
std::expected<CmdTransferGrantRefreshResponsePayload, std::string>
read_transfer_grant_refresh_response(const json::Value& v);

json::Value to_json(const EvictionAllowedModel& m);

}  // namespace tarn::link
