// Content/Read answers decoded from the transport's pieces: containerd's own messages,
// messages cut anywhere, and hostile ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker/containerd/read_content_wire.hpp"

namespace tarn::docker::containerd {
namespace {

using namespace std::string_literals;

// Writes base-128 groups, lowest seven bits first, with the high bit set on each byte but the
// last: 300 becomes 0xac 0x02. The last byte is written outside the loop, so 0 still gives one
// byte.
std::string varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
  out += static_cast<char>(v);
  return out;
}

// A message as containerd's protobuf writes it: offset (left out when 0), then data.
std::string message(std::int64_t offset, std::string_view data) {
  std::string out;
  // Tag 0x08 is field 1 as a varint and 0x12 below is field 2 as length-prefixed bytes. The cast
  // keeps the bit pattern, since varint takes an unsigned value.
  if (offset != 0) out += "\x08"s + varint(static_cast<std::uint64_t>(offset));
  return out + "\x12"s + varint(data.size()) + std::string(data);
}

std::string joined(const DecodedReadContent& d) {
  std::string out;
  for (auto p : d.data) out += p;
  return out;
}

// Passes the message as a span of one piece. The decoded views point into the caller's bytes, not
// at this parameter, so those bytes must outlive the result.
std::expected<DecodedReadContent, std::string> decode_whole(std::string_view bytes,
                                                            std::int64_t expected_offset) {
  return decode_read_content({&bytes, 1}, expected_offset);
}

TEST(ReadContentWire, DataCutAnywhereIsLentFromThePiecesItLiesIn) {
  std::string data;
  // The narrowed i * 7 takes every byte value within its first 256 steps, so the payload also
  // holds bytes that look like tags or unfinished varints. At 300 bytes its length needs a
  // two-byte varint, and the offset 1 << 20 needs three, so some cuts fall inside a number.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
  const std::string bytes = message(1 << 20, data);
  // Every cut into two, and into three with an empty piece between, decodes alike.
  for (std::size_t a = 0; a <= bytes.size(); ++a) {
    // With b equal to a the second piece is empty, and with b at the end the last one is. The min
    // keeps b within the bytes, and b is never below a, so b - a cannot wrap.
    for (std::size_t b : {a, std::min(a + 5, bytes.size()), bytes.size()}) {
      SCOPED_TRACE(testing::Message() << "cut at " << a << " and " << b);
      const std::string_view all = bytes;
      const std::vector<std::string_view> pieces{all.substr(0, a), all.substr(a, b - a),
                                                 std::string_view(), all.substr(b)};
      auto got = decode_read_content(pieces, 1 << 20);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->offset, 1 << 20);
      EXPECT_EQ(got->size, data.size());
      EXPECT_EQ(joined(*got), data);
      for (auto p : got->data) {
        // Each input holds at least one empty piece, yet none may appear in the result.
        EXPECT_FALSE(p.empty());
        EXPECT_TRUE(p.data() >= bytes.data() && p.data() + p.size() <= bytes.data() + bytes.size())
            << "lent, not copied";
      }
    }
  }
}

TEST(ReadContentWire, UnknownFieldsAreSkippedAndARepeatedFieldCountsByItsLast) {
  struct Case {
    std::string name;
    std::string bytes;
    // Serves both as the offset the decoder is told to expect and as the one the result must
    // carry.
    std::int64_t offset;
    std::string data;
  };
  // Fields 3 to 6 as a varint, a fixed64, bytes and a fixed32.
  const std::string unknown = "\x18\x96\x01"s + "\x21" + std::string(8, '\xff') + "\x2a\x03xyz" +
                              "\x35" + std::string(4, '\x01');
  // "offset twice" reads 5 and then 7 where 7 is expected, and "data before offset" meets its 4
  // last, so the offset can be checked only once the whole message is read. The s suffix keeps the
  // zero byte in "\x08\x00", which would otherwise end the literal.
  for (const Case& c : std::vector<Case>{
           {"empty message", "", 0, ""},
           {"offset zero written out", "\x08\x00"s + message(0, "abc"), 0, "abc"},
           {"empty data", message(0, ""), 0, ""},
           {"unknown fields around", unknown + message(9, "abc") + unknown, 9, "abc"},
           {"data twice", message(0, "first") + message(0, "second"), 0, "second"},
           {"offset twice", "\x08\x05\x08\x07"s + message(0, "x"), 7, "x"},
           {"data before offset", message(0, "late") + "\x08\x04", 4, "late"},
           {"large field number", "\xf8\xff\xff\xff\x0f\x01"s + message(0, "z"), 0, "z"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = decode_whole(c.bytes, c.offset);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->offset, c.offset);
    EXPECT_EQ(joined(*got), c.data);
    EXPECT_EQ(got->size, c.data.size());
  }
}

TEST(ReadContentWire, HostileMessagesAreRefusedWithTheReason) {
  struct Case {
    std::string name;
    std::string bytes;
    std::int64_t expected_offset;
    std::string error;
  };
  // A length of 2^64 - 1 would wrap if added to a position, so it has to be compared with the
  // bytes left. The tag past 32 bits is 2^33 + 2, which cut to 32 bits would pass for field 0 of
  // wire type 2. The offset of -1 is a well-formed ten-byte varint and fails only against the
  // expected offset. Literals are split before "abc" because those letters are hex digits and
  // would extend the escape.
  for (const Case& c : std::vector<Case>{
           {"tag cut short", "\x12\x01x\x80"s, 0, "malformed field tag"},
           {"offset cut short", "\x08\x80\x80"s, 0, "malformed varint in field 1"},
           {"length cut short", "\x12\xff"s, 0, "malformed length of field 2"},
           {"varint of eleven bytes", "\x08"s + std::string(10, '\xff') + "\x01", 0,
            "malformed varint in field 1"},
           {"data past the end", "\x12\x06short"s, 0, "field 2 of 6 bytes past the end (5 left)"},
           {"length near 2^64", "\x12"s + std::string(9, '\xff') + "\x01" + "abc", 0,
            "field 2 of 18446744073709551615 bytes past the end (3 left)"},
           {"unknown bytes past the end", "\x2a\x09"s + "abc", 0,
            "field 5 of 9 bytes past the end (3 left)"},
           {"unknown fixed64 past the end", "\x21\x01\x02"s, 0, "field 4 past the end"},
           {"offset as fixed32", "\x0d\x01\x00\x00\x00"s, 0, "offset of wire type 5"},
           {"data as varint", "\x10\x05"s, 0, "data of wire type 0"},
           {"a group", "\x1b\x1c"s, 0, "field 3 of wire type 3"},
           {"wire type 7", "\x1f"s, 0, "field 3 of wire type 7"},
           {"field number 0", "\x02\x00"s, 0, "field number 0"},
           {"tag past 32 bits", "\x82\x80\x80\x80\x20\x00"s, 0, "field tag out of range"},
           {"offset ahead", message(5, "x"), 0, "data at offset 5 where 0 was expected"},
           {"offset repeated", message(0, "x"), 1, "data at offset 0 where 1 was expected"},
           {"offset negative", "\x08"s + std::string(9, '\xff') + "\x01" + message(0, "x"), 0,
            "data at offset -1 where 0 was expected"},
       }) {
    SCOPED_TRACE(c.name);
    auto got = decode_whole(c.bytes, c.expected_offset);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace tarn::docker::containerd
