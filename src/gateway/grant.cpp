/*
 * Checks signed transfer grants and extracts bearer tokens. A token is split at its dot, its
 * signature is decoded and compared with a MAC over the still-encoded payload, and only then is
 * the payload decoded, parsed and held against the expected source and the clock. The keyed MAC
 * context is the one piece of state kept between calls; it lives per thread, so it needs no lock.
 */
#include "gateway/grant.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "core/json_record.hpp"
#include "core/util.hpp"
#include "gateway/http.hpp"

namespace tarn::gateway {
namespace {

namespace jd = json::jd;

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The fields write straight into g, which may be partly filled when the read fails; it is
// therefore returned only on success.
std::optional<TransferGrant> parse_grant(std::string_view text) {
  TransferGrant g;
  const std::vector<jd::Field> fields = {
      jd::required("sourceNodeId", g.source_node_id, jd::string_value()),
      jd::required("destNodeId", g.dest_node_id, jd::string_value()),
      jd::required("kind", g.kind, jd::string_value()),
      jd::optional("hfRepo", g.hf_repo, jd::string_value()),
      jd::optional("revision", g.revision, jd::string_value()),
      jd::required("expiresAt", g.expires_at, jd::u64_value()),
  };
  if (!jd::read_text_record(text, "struct TransferGrant", fields)) return std::nullopt;
  return g;
}

}  // namespace

std::optional<std::string> decode_base64url_strict(std::string_view text) {
  // Four characters carry three bytes, so a remainder of 2 or 3 gives one or two more, but a
  // single leftover character has 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    // Old bits run off the top of the unsigned accumulator harmlessly: at most 7 pending bits plus
    // the 6 new ones are ever needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so that each byte string has one accepted spelling: "QQ" decodes
  // to "A" with 0000 left over, while "QR" would give the same byte with 0001 left and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// An HMAC-SHA256 context keyed once per thread and key: one-shot HMAC() looks the algorithm
// up and derives the key's pads again on every call, the larger part of checking a grant.
class KeyedSha256Mac {
 public:
  // The 32-byte MAC of `data` under `key`; false when the library fails.
  bool compute(std::string_view key, std::string_view data, std::array<unsigned char, 32>& out) {
    // A null context means first use or a failed rekey; both must key again even if the key
    // compares equal, as an empty key does with the empty initial key_.
    if (!ctx_ || key != key_) {
      rekey(key);
      if (!ctx_) return false;
    } else if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1) {  // same key, fresh state
      return false;
    }
    std::size_t len = 0;
    return EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1 &&
           EVP_MAC_final(ctx_.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  }
  ~KeyedSha256Mac() { forget_key(); }

 private:
  struct CtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  // Wipes the bytes before clear(), which would only set the length to 0 and leave the key in
  // memory.
  void forget_key() {
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
  }
  void rekey(std::string_view key) {
    // Dropping the old context first means that a failure further down leaves none at all, so
    // compute() reports false instead of using the previous key.
    ctx_.reset();
    forget_key();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(EVP_MAC_CTX_new(mac));
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    // The trailing 0 lets OpenSSL take the length from the terminated string; params only points
    // at digest, which must outlive the init call.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    // HMAC hashes keys longer than the block first, as RFC 2104 prescribes.
    // An empty key is still a key: never the null that would mean "keep the last one".
    const auto* bytes = reinterpret_cast<const unsigned char*>(key.empty() ? "" : key.data());
    if (!ctx || EVP_MAC_init(ctx.get(), bytes, key.size(), params) != 1) {
      return;
    }
    // Context and key copy are set together, only after a successful init, so key_ always
    // describes the key inside a non-null ctx_.
    ctx_ = std::move(ctx);
    key_.assign(key);
  }
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx_;
  std::string key_;
};

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled without calling CRYPTO_memcmp.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view expected_source,
                                                   std::uint64_t now_ms) {
  const auto dot = token.find('.');
  // Exactly one dot is allowed: "a.b" goes on, "ab" and "a.b.c" are refused.
  if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view payload_part = token.substr(0, dot);
  auto signature = decode_base64url_strict(token.substr(dot + 1));
  if (!signature) return std::nullopt;

  // Kept across calls so that checks under the same key skip the rekeying; a thread that
  // alternates between keys rekeys each time.
  static thread_local KeyedSha256Mac keyed;
  std::array<unsigned char, 32> mac{};
  // The MAC covers the encoded characters, not the decoded payload, so nothing has to be decoded
  // or parsed before the signature is known to match.
  if (signature->size() != 32 || !keyed.compute(key, payload_part, mac)) return std::nullopt;
  if (!constant_time_eq(*signature,
                        std::string_view(reinterpret_cast<const char*>(mac.data()), 32))) {
    return std::nullopt;
  }

  auto payload = decode_base64url_strict(payload_part);
  if (!payload) return std::nullopt;
  auto grant = parse_grant(*payload);
  if (!grant) return std::nullopt;
  if (grant->source_node_id != expected_source) return std::nullopt;
  if (core::trim_unicode(grant->dest_node_id).empty()) return std::nullopt;
  // The expiry instant itself is too late: with now_ms at 1000, an expires_at of 1000 is refused
  // and 1001 passes.
  if (grant->expires_at <= now_ms) return std::nullopt;
  return grant;
}

std::optional<std::string> bearer_token(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (!header_name_is(name, "authorization")) continue;
    // Only the first authorization header counts.
    if (!is_visible_header_text(value)) return std::nullopt;
    const auto space = value.find(' ');
    if (space == std::string::npos) return std::nullopt;
    // Borrowed for its comparison without ASCII case, so "Bearer" and "BEARER" both pass.
    if (!header_name_is(std::string_view(value).substr(0, space), "bearer")) return std::nullopt;
    // Extra blanks around the token are dropped: "Bearer  abc " yields "abc".
    const std::string_view rest = trim_ascii(std::string_view(value).substr(space + 1));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  return std::nullopt;
}

std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge time, so clocks before the epoch are
  // clamped to 0.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace tarn::gateway
