// Strict reading of command payload records from the text the controller sent, so that a
// repeated member is refused even though the parsed value kept only one of them.
//
//   std::string id;
//   auto ok = read_payload_record(payload, "ContainerRefPayload",
//                                 {payload_string("containerId", id)});
//   if (!ok) co_return std::unexpected(ok.error());   // "bad payload: missing field `containerId`"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/module.hpp"
#include "manifest/json_decode.hpp"

namespace tarn::link {

// The record as an object (other members ignored) or as an array of its fields in order.
// A missing required field, a repeated member or a value of the wrong type fails as bad
// payload with the reader's message ("missing field `{}`", "duplicate field `{}`",
// "invalid type: {}, expected {}"), without position.
std::expected<void, ModuleError> read_payload_record(
    const RawPayload& payload, std::string_view record,
    const std::vector<manifest::jd::Field>& fields);

// Field readers writing into the caller's variables (which must outlive the read).
manifest::jd::Field payload_string(std::string_view name, std::string& out);
manifest::jd::Field payload_opt_string(std::string_view name, std::optional<std::string>& out);
manifest::jd::Field payload_opt_bool(std::string_view name, std::optional<bool>& out);
manifest::jd::Field payload_i64(std::string_view name, std::int64_t& out);
manifest::jd::Field payload_u16(std::string_view name, std::uint64_t& out);
manifest::jd::Field payload_u64(std::string_view name, std::uint64_t& out);
manifest::jd::Field payload_opt_u64_list(std::string_view name,
                                         std::optional<std::vector<std::uint64_t>>& out);
// An object of text to unsigned 16-bit integers; a repeated key keeps its first place and
// its last value.
manifest::jd::Field payload_opt_u16_map(
    std::string_view name, std::optional<std::vector<std::pair<std::string, std::uint16_t>>>& out);
manifest::jd::Field payload_opt_string_map(
    std::string_view name, std::optional<std::vector<std::pair<std::string, std::string>>>& out);

}  // namespace tarn::link
