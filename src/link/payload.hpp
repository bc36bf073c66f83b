// Strict reading of command payload records from the text the controller sent, so that a
// repeated member is refused even though the parsed value kept only one of them. The fields
// are the shared record readers of core/json_record.hpp.
//
//   std::string id;
//   auto ok = read_payload_record(payload, "ContainerRefPayload",
//                                 {jd::required("containerId", id, jd::string_value())});
//   if (!ok) co_return std::unexpected(ok.error());   // "bad payload: missing field `containerId`"
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "link/module.hpp"

namespace tarn::link {

// The record as an object (other members ignored) or as an array of its fields in order.
// A missing required field, a repeated member or a value of the wrong type fails as bad
// payload with the reader's message ("missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}"), without position.
std::expected<void, ModuleError> read_payload_record(const RawPayload& payload,
                                                     std::string_view record,
                                                     const std::vector<json::jd::Field>& fields);

}  // namespace tarn::link
