#include "selfupdate/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/util.hpp"
#include "identity/pem.hpp"

namespace tarn::selfupdate {
namespace {

// The two decoding texts of the minisign format, passed on to the caller's message.
constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SigBytes = 64;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + kEd25519KeyBytes;  // 42
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + kEd25519SigBytes;  // 74
constexpr std::size_t kBuildTimeDigits = 14;
constexpr std::size_t kCommitDigits = 40;

struct PublicKey {
  std::string key_id;
  std::string ed25519;
};

struct SignatureBox {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

std::expected<PublicKey, std::string_view> decode_public_key(std::string_view text) {
  auto bytes = identity::decode_base64_strict(text);
  if (!bytes || bytes->size() != kPublicKeyBytes) return std::unexpected(kInvalidEncoding);
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return std::unexpected(kUnsupportedAlgorithm);
  }
  return PublicKey{bytes->substr(2, kKeyIdBytes), bytes->substr(2 + kKeyIdBytes)};
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::expected<SignatureBox, std::string_view> decode_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected(kInvalidEncoding);
  auto sig = identity::decode_base64_strict(core::trim(lines[1]));
  if (!sig || sig->size() != kSignatureBytes) return std::unexpected(kInvalidEncoding);
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected(kInvalidEncoding);
  auto global = identity::decode_base64_strict(core::trim(lines[3]));
  if (!global || global->size() != kEd25519SigBytes) return std::unexpected(kInvalidEncoding);
  if ((*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::unexpected(kUnsupportedAlgorithm);
  }
  SignatureBox box;
  box.prehashed = (*sig)[1] == 'D';
  box.key_id = sig->substr(2, kKeyIdBytes);
  box.signature = sig->substr(2 + kKeyIdBytes);
  box.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  box.global_signature = std::move(*global);
  return box;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool ed25519_verify(std::string_view key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key), key.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                                   bytes_of(message), message.size()) == 1;
  // The caller sees only the outcome; leave nothing behind on this thread's error queue.
  ERR_clear_error();
  return ok;
}

std::optional<std::string> blake2b512(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

bool signatures_hold(const PublicKey& key, const SignatureBox& box, std::string_view artifact) {
  if (box.key_id != key.key_id) return false;
  if (box.prehashed) {
    auto digest = blake2b512(artifact);
    if (!digest || !ed25519_verify(key.ed25519, box.signature, *digest)) return false;
  } else if (!ed25519_verify(key.ed25519, box.signature, artifact)) {
    return false;
  }
  return ed25519_verify(key.ed25519, box.global_signature, box.signature + box.trusted_comment);
}

bool all_of_class(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_build_id(std::string_view build) {
  if (build.ends_with("-dirty")) build.remove_suffix(6);
  const std::size_t dash = build.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view time = build.substr(0, dash);
  const std::string_view commit = build.substr(dash + 1);
  return time.size() == kBuildTimeDigits &&
         all_of_class(time, [](char c) { return c >= '0' && c <= '9'; }) &&
         commit.size() == kCommitDigits && all_of_class(commit, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::optional<std::string> normalize_update_public_key(std::string_view text) {
  const std::string_view key = core::trim(text);
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> embedded_update_public_key() {
  return normalize_update_public_key(compiled_update_public_key());
}

std::expected<SignedRelease, std::string> verify_release_signature(
    std::string_view public_key, std::string_view artifact, std::string_view signature_text,
    std::string_view expected_release, std::string_view reference_build) {
  auto key = decode_public_key(public_key);
  if (!key) return std::unexpected(fmt::format("embedded public key invalid: {}", key.error()));
  auto box = decode_signature(signature_text);
  if (!box) return std::unexpected(fmt::format("invalid signature format: {}", box.error()));
  // Nothing of the trusted comment is looked at before the signatures hold.
  if (!signatures_hold(*key, *box, artifact)) {
    return std::unexpected(std::string("signature verification failed"));
  }
  const std::string& comment = box->trusted_comment;
  const std::size_t at = comment.find('@');
  if (at == std::string::npos) {
    return std::unexpected(
        fmt::format("signature is not bound to a release (trusted comment {})", comment));
  }
  SignedRelease signed_release{comment.substr(0, at), comment.substr(at + 1)};
  if (!is_build_id(signed_release.build)) {
    return std::unexpected(
        fmt::format("signature binds no build id (trusted comment {})", comment));
  }
  if (signed_release.release != expected_release) {
    return std::unexpected(
        fmt::format("signature is for {}, not {}", signed_release.release, expected_release));
  }
  // Build ids start with their build time (year to second), so byte order is time order.
  const std::string_view signed_time =
      std::string_view(signed_release.build).substr(0, kBuildTimeDigits);
  const std::string_view reference_time = reference_build.size() >= kBuildTimeDigits
                                              ? reference_build.substr(0, kBuildTimeDigits)
                                              : std::string_view();
  if (signed_time < reference_time) {
    return std::unexpected(fmt::format("downgrade refused: signed {} build {} is older than {}",
                                       expected_release, signed_release.build, reference_build));
  }
  return signed_release;
}

}  // namespace tarn::selfupdate
