// The envelope of every WebSocket text frame in both directions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// Compact JSON in member order type, requestId, correlationId, payload, timestamp.
std::string write_ws_message(const WsMessage& m);
// Strict reader: required members, types, duplicates refused, unknown members ignored.
std::expected<WsMessage, std::string> read_ws_message(std::string_view text);

}  // namespace tarn::link
