// What a peer's request to the model-transfer listener carries into its parsers: the
// "range" header, the file path, and the bearer grant. The input is those three, split at
// the first two line feeds.
#include <cstdint>
#include <limits>
#include <optional>

#include "core/util.hpp"
#include "fuzz/harness.hpp"
#include "gateway/grant.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/router.hpp"

using namespace tarn;

namespace {

// Cuts at the first line feed and drops it: "a\nb" gives "a" and leaves "b". Without one, the
// whole text is the line and `rest` becomes empty, so later parts are empty too.
std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::string_view range = take_line(rest);
  const std::string_view path = take_line(rest);
  // Line feeds after the second stay in this value.
  const std::string_view authorization = rest;

  // At size 0 no start can lie inside the file, so every range must be refused; the largest size
  // brings out sums that wrap.
  for (std::uint64_t file_size :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{1} << 40,
        std::numeric_limits<std::uint64_t>::max()}) {
    const auto r = gateway::parse_byte_range(range, file_size);
    if (!r) continue;
    TARN_FUZZ_CHECK(r->partial);
    TARN_FUZZ_CHECK(r->length >= 1);
    TARN_FUZZ_CHECK(r->start < file_size);
    // Subtracting avoids the wrap that start + length could have; the check before it keeps the
    // difference above zero. With size 10 and start 7, at most 3 bytes may follow.
    TARN_FUZZ_CHECK(r->length <= file_size - r->start);
  }

  if (auto segments = gateway::split_request_path(path)) {
    for (const std::string& s : *segments) {
      TARN_FUZZ_CHECK(!s.empty() && s != "." && s != "..");
      // The explicit length 3 keeps the NUL in the set; the literal alone would end there.
      TARN_FUZZ_CHECK(s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
      TARN_FUZZ_CHECK(core::is_valid_utf8(s));
    }
  }

  gateway::HeaderList headers{{"Authorization", std::string(authorization)}};
  if (auto token = gateway::bearer_token(headers)) {
    TARN_FUZZ_CHECK(!token->empty());
    // An accepted grant must name this node and expire later than the 1 passed here; one with
    // `expires_at` equal to 1 has to be refused.
    if (auto grant = gateway::verify_transfer_grant(*token, "fuzz-key", "node-a", 1)) {
      TARN_FUZZ_CHECK(grant->source_node_id == "node-a");
      TARN_FUZZ_CHECK(grant->expires_at > 1);
    }
  }
  return 0;
}
