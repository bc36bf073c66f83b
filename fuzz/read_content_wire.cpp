// containerd's Content/Read answers as the gateway decodes them from the transport's
// buffers. The first byte sets how the rest is cut into pieces (as gRPC hands a message
// over in slices), the second the offset the message must start at. Whatever the cut, the
// answer must be the same as for the message in one piece, and every byte of data lent must
// lie inside the input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker/containerd/read_content_wire.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;
using docker::containerd::decode_read_content;

namespace {

std::string joined(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (auto p : pieces) out += p;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t cut = static_cast<std::uint8_t>(input[0]) % 23;  // 0: one piece
  const std::int64_t expected_offset = static_cast<std::uint8_t>(input[1]);
  const std::string_view message = input.substr(2);

  std::vector<std::string_view> pieces;
  if (cut == 0) {
    pieces.push_back(message);
  } else {
    // Uneven pieces, with an empty one now and then.
    for (std::size_t at = 0, i = 0; at < message.size(); ++i) {
      const std::size_t n = (i % 3 == 2) ? 0 : cut + i % 5;
      pieces.push_back(message.substr(at, n));
      at += n;
    }
  }

  const auto whole = decode_read_content({&message, 1}, expected_offset);
  const auto split = decode_read_content(pieces, expected_offset);
  TARN_FUZZ_CHECK(whole.has_value() == split.has_value());
  if (!split) {
    TARN_FUZZ_CHECK(split.error() == whole.error());
    return 0;
  }
  TARN_FUZZ_CHECK(split->offset == expected_offset && whole->offset == expected_offset);
  TARN_FUZZ_CHECK(split->size == whole->size && split->size <= message.size());
  std::size_t total = 0;
  for (auto piece : split->data) {
    TARN_FUZZ_CHECK(!piece.empty());
    TARN_FUZZ_CHECK(piece.data() >= message.data() &&
                    piece.data() + piece.size() <= message.data() + message.size());
    total += piece.size();
  }
  TARN_FUZZ_CHECK(total == split->size);
  TARN_FUZZ_CHECK(joined(split->data) == joined(whole->data));
  return 0;
}
