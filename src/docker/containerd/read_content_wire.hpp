// Content/Read's answer, ReadContentResponse, decoded from its protobuf wire form as the
// transport received it: field 1 `offset` (int64, varint) and field 2 `data` (bytes). A
// registry blob's bytes are taken as views of the buffers they arrived in rather than
// copied into a message of their own, so they reach the TLS records with one copy less.
//
//   auto chunk = decode_read_content(pieces, next_offset);   // views into `pieces`
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::docker::containerd {

struct DecodedReadContent {
  std::int64_t offset = 0;
  std::vector<std::string_view> data;  // views into the message's pieces, in order, none empty
  std::size_t size = 0;                // the bytes of `data` together
};

// One message given as its pieces in order. It must start where the previous one ended,
// at `expected_offset` (containerd counts a read's offsets from the start of the range it
// reads). Unknown fields are skipped; a field that comes twice counts by its last value, as
// in any protobuf reader. Refused, with the reason: a truncated or overlong varint, a length
// past the end, a known field of another wire type, a group, field number 0, an offset that
// does not follow on.
std::expected<DecodedReadContent, std::string> decode_read_content(
    std::span<const std::string_view> message, std::int64_t expected_offset);

}  // namespace tarn::docker::containerd
