/*
 * Exercises transfer-grant verification, bearer-token extraction, constant-time comparison, the
 * millisecond clock and strict base64url decoding. The grant tests mint their own tokens: a JSON
 * text is encoded as base64url, an HMAC-SHA256 is taken over that encoded text, and the two parts
 * are joined with a dot. Tokens are then verified against a fixed key, node name and time, so the
 * results do not depend on the real clock. Refusal cases mostly start from a valid token or
 * payload and spoil one aspect of it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <span>
#include <string>

#include "gateway/grant.hpp"
#include "identity/pem.hpp"

namespace tarn::gateway {
namespace {

constexpr std::string_view kKey = "shared-secret";
// Milliseconds, the unit of expiresAt; the default grant expires at kNow + 1, the smallest value
// that is still accepted.
constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string b64(std::string_view bytes) {
  return identity::base64url_nopad(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Returns the raw digest bytes, not text, so that tests can cut, extend or flip them before
// encoding.
std::string mac_of(std::string_view payload_part, std::string_view key = kKey) {
  unsigned char out[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(payload_part.data()), payload_part.size(), out, &len);
  // The length is passed explicitly because a digest may contain zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The MAC covers the encoded payload rather than the JSON, so a change to the encoding alone
// already breaks the signature.
std::string sign(std::string_view json, std::string_view key = kKey) {
  const std::string payload = b64(json);
  return payload + "." + b64(mac_of(payload, key));
}

// Arguments are pasted in without JSON escaping, so they must not contain quotes or backslashes.
std::string grant_json(std::string_view source = "node-a", std::string_view dest = "node-b",
                       std::uint64_t expires = kNow + 1) {
  return R"({"sourceNodeId":")" + std::string(source) + R"(","destNodeId":")" + std::string(dest) +
         R"(","kind":"models","hfRepo":"org/name","revision":"main","expiresAt":)" +
         std::to_string(expires) + "}";
}

TEST(TransferGrant, VerifiesAndDecodesTheSignedPayload) {
  auto g = verify_transfer_grant(sign(grant_json()), kKey, "node-a", kNow);
  // ASSERT rather than EXPECT: the test has to stop here on failure, since the lines below
  // dereference g.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->source_node_id, "node-a");
  EXPECT_EQ(g->dest_node_id, "node-b");
  EXPECT_EQ(g->kind, "models");
  EXPECT_EQ(g->hf_repo, "org/name");
  EXPECT_EQ(g->revision, "main");
  EXPECT_EQ(g->expires_at, kNow + 1);
}

// The array form is positional: source, destination, kind, repository, revision, expiry. Null and
// a missing key both leave the optional fields empty, and spaces after the closing brace are
// tolerated.
TEST(TransferGrant, AcceptsTheArrayFormUnknownKeysAndAbsentRepository) {
  for (std::string_view json : {
           std::string_view(R"(["node-a","node-b","registry",null,null,1700000000001])"),
           std::string_view(R"({"sourceNodeId":"node-a","destNodeId":"node-b","kind":"registry",)"
                            R"("extra":[1,2],"expiresAt":1700000000001})"),
           std::string_view(R"({"sourceNodeId":"node-a","destNodeId":"node-b","kind":"models",)"
                            R"("expiresAt":1700000000001}  )"),
       }) {
    SCOPED_TRACE(json);
    auto g = verify_transfer_grant(sign(json), kKey, "node-a", kNow);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->hf_repo);
    EXPECT_FALSE(g->revision);
  }
}

TEST(TransferGrant, RefusesEveryMalformedForgedOrForeignToken) {
  const std::string good = sign(grant_json());
  // The base64url alphabet has no dot, so the first one always ends the payload.
  const std::string payload = good.substr(0, good.find('.'));
  const std::string mac = mac_of(payload);
  struct Case {
    std::string name;
    std::string token;
    std::string_view key = kKey;
    std::uint64_t now = kNow;
  };
  // A 32-byte MAC encodes to 43 characters; 31 and 33 bytes give 42 and 44. The "+" case keeps the
  // length at 43 and changes only the alphabet. Hand-written payloads expire at 1800000000000,
  // well after kNow, so expiry cannot be what refuses them. An expiry equal to now counts as
  // expired.
  for (const Case& c : std::initializer_list<Case>{
           {"three parts", good + ".x"},
           {"one part", payload},
           {"padded signature", payload + "." + b64(mac) + "="},
           {"standard alphabet", payload + "." + "+" + b64(mac).substr(1)},
           {"31-byte signature", payload + "." + b64(mac.substr(0, 31))},
           {"33-byte signature", payload + "." + b64(mac + "x")},
           {"wrong key", sign(grant_json(), "other")},
           {"flipped signature bit",
            payload + "." + b64(std::string(1, static_cast<char>(mac[0] ^ 1)) + mac.substr(1))},
           {"payload re-encoded with padding", payload + "==." + b64(mac)},
           {"repeated key",
            sign(R"({"sourceNodeId":"node-a","sourceNodeId":"node-a","destNodeId":"b",)"
                 R"("kind":"models","expiresAt":1800000000000})")},
           {"missing destination",
            sign(R"({"sourceNodeId":"node-a","kind":"models","expiresAt":1800000000000})")},
           {"expiry as text",
            sign(R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models","expiresAt":"1"})")},
           {"trailing garbage", sign(grant_json() + " x")},
           {"foreign source", sign(grant_json("node-z"))},
           {"source differing in case", sign(grant_json("Node-A"))},
           {"blank destination", sign(grant_json("node-a", "  "))},
           {"expires now", sign(grant_json("node-a", "node-b", kNow))},
           {"expired", sign(grant_json("node-a", "node-b", kNow - 1))},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_transfer_grant(c.token, c.key, "node-a", c.now));
  }
}

TEST(TransferGrant, LongKeysAreHashedFirst) {
  // 100 bytes exceeds SHA-256's 64-byte block, so HMAC replaces the key with its digest; shorter
  // keys never take that path.
  const std::string key(100, 'k');
  EXPECT_TRUE(verify_transfer_grant(sign(grant_json(), key), key, "node-a", kNow));
}

TEST(BearerToken, TakesTheFirstAuthorizationHeaderOfTheBearerScheme) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> token;
  };
  // The scheme and header name match in any case, and spaces around the token are dropped. An
  // empty or non-ASCII token gives nullopt. With two Authorization headers the first decides, so a
  // Bearer after a Basic is not found.
  for (const Case& c : std::initializer_list<Case>{
           {{{"Authorization", "Bearer abc"}}, "abc"},
           {{{"authorization", "bearer   tok  "}}, "tok"},
           {{{"AUTHORIZATION", "BeArEr x.y"}}, "x.y"},
           {{{"Authorization", "Bearer"}}, std::nullopt},
           {{{"Authorization", "Bearer    "}}, std::nullopt},
           {{{"Authorization", "Basic dXNlcjpwYXNz"}}, std::nullopt},
           {{{"Authorization", "Bearer caf\xc3\xa9"}}, std::nullopt},
           {{{"Authorization", "Basic x"}, {"Authorization", "Bearer second"}}, std::nullopt},
           {{{"X-Other", "Bearer abc"}}, std::nullopt},
       }) {
    // Calls front(), so each case needs at least one header.
    SCOPED_TRACE(c.headers.front().second);
    EXPECT_EQ(bearer_token(c.headers), c.token);
  }
}

TEST(ConstantTimeEq, ComparesLengthThenEveryByte) {
  EXPECT_TRUE(constant_time_eq("token", "token"));
  EXPECT_TRUE(constant_time_eq("", ""));
  // One string is a prefix of the other, so comparing only the shared length would wrongly report
  // a match.
  EXPECT_FALSE(constant_time_eq("token", "tokens"));
  EXPECT_FALSE(constant_time_eq("token", "tokeN"));
  EXPECT_FALSE(constant_time_eq("", "x"));
}

TEST(UnixTimeMs, ReadsTheWallClockInMilliseconds) {
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const std::uint64_t now = unix_time_ms();
  // Equality is allowed because both readings can fall in the same millisecond.
  EXPECT_GE(now, before);
  // Catches a wrong unit: a count in seconds would be about a thousand times smaller than kNow.
  EXPECT_GT(now, kNow);
}

TEST(Base64Url, DecodesOnlyCanonicalUnpaddedText) {
  EXPECT_EQ(decode_base64url_strict("aGk"), "hi");
  // Empty input is a successful decode to an empty string, distinct from a refusal.
  EXPECT_EQ(decode_base64url_strict(""), "");
  EXPECT_FALSE(decode_base64url_strict("aGk="));
  // Three characters carry 18 bits for 16 bits of data. "k" is 36 (100100) and leaves the two
  // spare bits zero; "l" is 37 (100101) and does not, though a lenient decoder would read both as
  // "hi".
  EXPECT_FALSE(decode_base64url_strict("aGl"));  // non-zero trailing bits
  // One character holds only 6 bits, too few for a byte.
  EXPECT_FALSE(decode_base64url_strict("a"));
  EXPECT_FALSE(decode_base64url_strict("a+b/"));
}

}  // namespace
}  // namespace tarn::gateway
