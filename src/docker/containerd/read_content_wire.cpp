#include "docker/containerd/read_content_wire.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace tarn::docker::containerd {
namespace {

constexpr std::uint32_t kOffsetField = 1;
constexpr std::uint32_t kDataField = 2;

enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5,
};

// A read position in a message split into pieces. Every read is checked against what is
// left, so nothing is ever read or lent past the end.
class Cursor {
 public:
  explicit Cursor(std::span<const std::string_view> pieces) : pieces_(pieces) {
    for (auto p : pieces_) left_ += p.size();
  }

  bool at_end() const { return left_ == 0; }
  std::size_t left() const { return left_; }

  // A base-128 varint of at most ten bytes; bits past the 64th are dropped, as protobuf does.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (left_ == 0) return std::nullopt;
      const auto byte = static_cast<std::uint8_t>(current()[0]);
      advance(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // The next `n` bytes as views of the pieces (appended to `out` when given); false when
  // fewer are left.
  bool take(std::size_t n, std::vector<std::string_view>* out) {
    if (n > left_) return false;
    while (n > 0) {
      const std::string_view here = current();
      const std::size_t k = std::min(n, here.size());
      if (out != nullptr) out->push_back(here.substr(0, k));
      advance(k);
      n -= k;
    }
    return true;
  }

 private:
  // The unread rest of the current piece; never empty while bytes are left.
  std::string_view current() {
    while (at_ == pieces_[piece_].size()) {
      ++piece_;
      at_ = 0;
    }
    return pieces_[piece_].substr(at_);
  }
  void advance(std::size_t n) {
    at_ += n;
    left_ -= n;
  }

  std::span<const std::string_view> pieces_;
  std::size_t piece_ = 0;
  std::size_t at_ = 0;
  std::size_t left_ = 0;
};

}  // namespace

std::expected<DecodedReadContent, std::string> decode_read_content(
    std::span<const std::string_view> message, std::int64_t expected_offset) {
  DecodedReadContent out;
  Cursor in(message);
  while (!in.at_end()) {
    const auto tag = in.varint();
    if (!tag) return std::unexpected(std::string("malformed field tag"));
    if (*tag > 0xffffffffU) return std::unexpected(std::string("field tag out of range"));
    const auto field = static_cast<std::uint32_t>(*tag >> 3);
    const auto type = static_cast<std::uint32_t>(*tag & 7);
    if (field == 0) return std::unexpected(std::string("field number 0"));
    if (field == kOffsetField && type != kVarint) {
      return std::unexpected(fmt::format("offset of wire type {}", type));
    }
    if (field == kDataField && type != kLengthDelimited) {
      return std::unexpected(fmt::format("data of wire type {}", type));
    }
    switch (type) {
      case kVarint: {
        const auto value = in.varint();
        if (!value) return std::unexpected(fmt::format("malformed varint in field {}", field));
        if (field == kOffsetField) out.offset = static_cast<std::int64_t>(*value);
        break;
      }
      case kFixed64:
      case kFixed32:
        if (!in.take(type == kFixed64 ? 8 : 4, nullptr)) {
          return std::unexpected(fmt::format("field {} past the end", field));
        }
        break;
      case kLengthDelimited: {
        const auto length = in.varint();
        if (!length) return std::unexpected(fmt::format("malformed length of field {}", field));
        if (*length > in.left()) {
          return std::unexpected(fmt::format("field {} of {} bytes past the end ({} left)", field,
                                             *length, in.left()));
        }
        const auto n = static_cast<std::size_t>(*length);
        if (field == kDataField) {
          // A repeated field counts by its last value.
          out.data.clear();
          out.size = n;
          in.take(n, &out.data);
        } else {
          in.take(n, nullptr);
        }
        break;
      }
      default:
        // Groups are long gone from protobuf and containerd never sends them; 6 and 7 are
        // no wire type at all.
        return std::unexpected(fmt::format("field {} of wire type {}", field, type));
    }
  }
  if (out.offset != expected_offset) {
    return std::unexpected(
        fmt::format("data at offset {} where {} was expected", out.offset, expected_offset));
  }
  return out;
}

}  // namespace tarn::docker::containerd
