/*
 * Checks a minisign signature over a release artifact, then the release and build named in its
 * trusted comment, and can read such an artifact from disk while hashing it. Both
 * verify_release_signature overloads wrap the artifact in an ArtifactView and end in
 * verify_release, which decodes the two texts, checks two Ed25519 signatures and then takes the
 * comment apart. In read_release_artifact the calling thread fills one buffer while a second
 * thread hashes the filled part, an atomic byte count telling it how far it may go. The digest
 * made there spares the second overload from hashing the bytes again.
 */
#include "selfupdate/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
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
// Both decoded blobs start with two algorithm letters and the key id; the substr offsets in the
// decoders rely on this layout.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + kEd25519KeyBytes;  // 42
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + kEd25519SigBytes;  // 74
constexpr std::size_t kBuildTimeDigits = 14;
constexpr std::size_t kCommitDigits = 40;

struct PublicKey {
  std::string key_id;
  std::string ed25519;
};

struct SignatureBox {
  // True when the signature covers the BLAKE2b-512 digest of the artifact, false when it covers
  // the artifact's bytes.
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

// Takes the bare base64 text, without a comment line before it. The exact size is checked first,
// so the two letters can be indexed and the rest after the key id is exactly 32 bytes.
std::expected<PublicKey, std::string_view> decode_public_key(std::string_view text) {
  auto bytes = identity::decode_base64_strict(text);
  if (!bytes || bytes->size() != kPublicKeyBytes) return std::unexpected(kInvalidEncoding);
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
    return std::unexpected(kUnsupportedAlgorithm);
  }
  return PublicKey{bytes->substr(2, kKeyIdBytes), bytes->substr(2 + kKeyIdBytes)};
}

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line, while a blank line in the middle is kept and counts towards the
// positions decode_signature uses.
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
  // Not trimmed, unlike the base64 lines: the global signature covers this text byte for byte, so
  // dropping a trailing space would make a valid signature fail.
  box.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  box.global_signature = std::move(*global);
  return box;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A null key or context, a failed setup and a wrong signature all give false. No digest is named
// at init because Ed25519 does its own hashing, which is also why the message goes in with one
// call instead of in pieces.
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

// BLAKE2b-512 fed in pieces. libsodium's, not OpenSSL's: it picks a vectorised compression
// function for the CPU at hand, and this digest is the cost of checking a 512 MiB artifact.
class Blake2b512 {
 public:
  Blake2b512() {
    // sodium_init returns 1 when the library is already initialised, so any non-negative result
    // counts. The static makes this run once, also when several threads construct their first
    // digest together.
    static const bool ready = sodium_init() >= 0;
    ok_ = ready && crypto_generichash_blake2b_init(&state_, nullptr, 0, kDigestBytes) == 0;
  }
  void update(std::string_view bytes) {
    // A failure sticks: ok_ stays false, later pieces are skipped and finish() returns nothing, so
    // callers need to test only the final result.
    ok_ = ok_ && crypto_generichash_blake2b_update(&state_, bytes_of(bytes), bytes.size()) == 0;
  }
  // Call it once, after the last update; finalising consumes the state.
  std::optional<std::string> finish() {
    std::string out(kDigestBytes, '\0');
    ok_ = ok_ && crypto_generichash_blake2b_final(
                     &state_, reinterpret_cast<unsigned char*>(out.data()), out.size()) == 0;
    if (!ok_) return std::nullopt;
    return out;
  }

 private:
  static constexpr std::size_t kDigestBytes = crypto_generichash_blake2b_BYTES_MAX;  // 64
  crypto_generichash_blake2b_state state_{};
  bool ok_ = false;
};

std::optional<std::string> blake2b512(std::string_view bytes) {
  Blake2b512 digest;
  digest.update(bytes);
  return digest.finish();
}

// The artifact's bytes, and its digest when the reader took it already.
struct ArtifactView {
  // Borrowed, like the digest pointer below; both must outlive the check.
  std::string_view bytes;
  const std::string* blake2b512 = nullptr;
};

// The key id comparison comes first and spares hashing a large artifact for a signature by another
// key. It is just a selector; the proof lies in the two Ed25519 checks.
bool signatures_hold(const PublicKey& key, const SignatureBox& box, ArtifactView artifact) {
  if (box.key_id != key.key_id) return false;
  if (box.prehashed) {
    const auto digest = artifact.blake2b512 ? std::optional<std::string>(*artifact.blake2b512)
                                            : blake2b512(artifact.bytes);
    if (!digest || !ed25519_verify(key.ed25519, box.signature, *digest)) return false;
  } else if (!ed25519_verify(key.ed25519, box.signature, artifact.bytes)) {
    return false;
  }
  // The signed message is the 64 raw signature bytes directly followed by the comment text. This
  // ties the comment to this artifact: a comment taken from another signature file does not verify
  // here.
  return ed25519_verify(key.ed25519, box.global_signature, box.signature + box.trusted_comment);
}

// True for an empty view, so callers check the length as well.
bool all_of_class(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_build_id(std::string_view build) {
  // Removed before the split, since the commit part would otherwise be 46 characters long and be
  // rejected. A full id is 14 digits, a dash and 40 lowercase hex digits, 55 characters, or 61
  // with the suffix.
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

namespace {

std::expected<SignedRelease, std::string> verify_release(std::string_view public_key,
                                                         ArtifactView artifact,
                                                         std::string_view signature_text,
                                                         std::string_view expected_release,
                                                         std::string_view reference_build) {
  auto key = decode_public_key(public_key);
  if (!key) return std::unexpected(fmt::format("embedded public key invalid: {}", key.error()));
  auto box = decode_signature(signature_text);
  if (!box) return std::unexpected(fmt::format("invalid signature format: {}", box.error()));
  // Nothing of the trusted comment is looked at before the signatures hold.
  if (!signatures_hold(*key, *box, artifact)) {
    return std::unexpected(std::string("signature verification failed"));
  }
  const std::string& comment = box->trusted_comment;
  // Splits at the first '@'. A second one would end up in the build part, where is_build_id
  // rejects it.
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
  // A reference shorter than 14 characters becomes an empty view, and no string sorts before an
  // empty one, so the comparison below then refuses nothing.
  const std::string_view reference_time = reference_build.size() >= kBuildTimeDigits
                                              ? reference_build.substr(0, kBuildTimeDigits)
                                              : std::string_view();
  // Equal times pass, so the running build can be installed again, and so can a different commit
  // built in the same second. A signed time ending in 05 is refused against an otherwise equal
  // reference ending in 06.
  if (signed_time < reference_time) {
    return std::unexpected(fmt::format("downgrade refused: signed {} build {} is older than {}",
                                       expected_release, signed_release.build, reference_build));
  }
  return signed_release;
}

}  // namespace

std::expected<SignedRelease, std::string> verify_release_signature(
    std::string_view public_key, std::string_view artifact, std::string_view signature_text,
    std::string_view expected_release, std::string_view reference_build) {
  // Leaves the digest pointer null, so the hash is computed during the check if the signature is a
  // prehashed one.
  return verify_release(public_key, ArtifactView{artifact}, signature_text, expected_release,
                        reference_build);
}

std::expected<SignedRelease, std::string> verify_release_signature(
    std::string_view public_key, const ReleaseArtifact& artifact, std::string_view signature_text,
    std::string_view expected_release, std::string_view reference_build) {
  return verify_release(public_key, ArtifactView{artifact.bytes, &artifact.blake2b512},
                        signature_text, expected_release, reference_build);
}

namespace {

// Bytes handed from the reading thread to the digesting one per read call.
constexpr std::size_t kReadStep = std::size_t{4} << 20;
// The reader's "no more bytes" mark, beside the count of bytes read.
constexpr std::uint64_t kReadDone = std::uint64_t{1} << 63;

// Reads up to `want` bytes into buf while a second thread digests what has arrived; returns
// how many were read (fewer at the end of the file).
std::expected<std::size_t, core::IoError> read_digesting(int fd, char* buf, std::size_t want,
                                                         Blake2b512& digest) {
  // The low 63 bits count the bytes ready in buf, the top bit says that no more will come. One
  // atomic carries both, so the digester sees them change together.
  std::atomic<std::uint64_t> published{0};
  std::thread digester([&] {
    std::size_t digested = 0;
    for (;;) {
      const std::uint64_t state = published.load(std::memory_order_acquire);
      const std::size_t ready = static_cast<std::size_t>(state & ~kReadDone);
      // New bytes are tested before the end mark. If the last count and the mark arrive in one
      // load, the remaining bytes are digested first and the next round returns.
      if (ready > digested) {
        digest.update(std::string_view(buf + digested, ready - digested));
        digested = ready;
      } else if (state & kReadDone) {
        return;
      } else {
        // Sleeps only while the value still equals `state`, so a store made between the load and
        // this call is not missed.
        published.wait(state, std::memory_order_acquire);
      }
    }
  });
  std::size_t have = 0;
  std::optional<core::IoError> failed;
  while (have < want) {
    const ssize_t n = ::read(fd, buf + have, std::min(kReadStep, want - have));
    if (n < 0 && errno == EINTR) continue;
    // Captured at once, before the calls below can change errno.
    if (n < 0) failed = core::last_io_error();
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    // The release store pairs with the digester's acquire load, making the bytes below `have`
    // visible to it. The reader does not write to that range again.
    published.store(have, std::memory_order_release);
    published.notify_one();
  }
  // Reached after a read error as well; without the mark the digester would wait forever and
  // join() would hang.
  published.store(have | kReadDone, std::memory_order_release);
  published.notify_one();
  // The thread uses buf, digest and locals of this function by reference, so it must end before
  // the return. Afterwards the caller may use the digest on its own thread.
  digester.join();
  if (failed) return std::unexpected(std::move(*failed));
  return have;
}

}  // namespace

std::expected<ReleaseArtifact, core::IoError> read_release_artifact(
    const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = core::open_named_file(path, max_bytes);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd.get();
  Blake2b512 digest;
  // The size seen at open plus one byte, so a file that grew shows up.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  // For a file of 100 bytes, 101 are asked for. Getting 100 means the end was reached and the loop
  // below is skipped; getting 101 means the file grew.
  const std::size_t planned = std::min(file->size + 1, limit);
  std::string bytes;
  std::optional<core::IoError> failed;
  // Reads straight into the string's storage without zeroing it first. The callback can return
  // just the final length, so an error leaves through `failed` with a length of 0.
  bytes.resize_and_overwrite(planned, [&](char* buf, std::size_t want) -> std::size_t {
    auto got = read_digesting(fd, buf, want, digest);
    if (got) return *got;
    failed = std::move(got.error());
    return 0;
  });
  if (failed) return std::unexpected(std::move(*failed));
  // A file that grew while it was read: the rest, in plain steps under the same limit.
  for (bool more = bytes.size() == planned; more;) {
    // Tested before each further read, so the buffer exceeds the cap by at most one 64 KiB chunk,
    // or by the one extra planned byte, before the file is refused.
    if (bytes.size() > max_bytes) return std::unexpected(core::larger_than_limit(max_bytes));
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::last_io_error());
    // A read of 0 bytes is the end of the file: the two calls below then add nothing and the loop
    // stops.
    more = n > 0;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Continues the state the second thread left, in file order, so the digest covers exactly the
    // bytes returned.
    digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  auto sum = digest.finish();
  if (!sum) return std::unexpected(core::IoError("BLAKE2b-512 digest unavailable"));
  return ReleaseArtifact{std::move(bytes), std::move(*sum)};
}

}  // namespace tarn::selfupdate
