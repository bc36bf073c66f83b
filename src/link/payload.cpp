/*
 * Reads a payload record from the command's text, not from its parsed value, and turns the
 * reader's failure into a bad-payload error that keeps the reader's message.
 */
#include "link/payload.hpp"

#include <fmt/format.h>

namespace tarn::link {

std::expected<void, ModuleError> read_payload_record(const RawPayload& payload,
                                                     std::string_view record,
                                                     const std::vector<json::jd::Field>& fields) {
  auto read = json::jd::read_text_record(payload.text, fmt::format("struct {}", record), fields);
  if (!read) return std::unexpected(ModuleError::bad_payload(std::move(read.error())));
  return {};
}

}  // namespace tarn::link
