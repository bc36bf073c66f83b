// Release signature files (minisign format) as a release server serves them: the
// signature lines, the trusted comment and its release binding, against a fixed key and
// artifact. The key text itself is read through the same reader too.
#include <sodium.h>

#include "fuzz/harness.hpp"
#include "selfupdate/signature.hpp"

using namespace tarn;

namespace {

// A key made for the seed corpus only (its secret half was discarded); the seeds are its
// signatures of kArtifact.
constexpr std::string_view kPublicKey = "RWSiIJ6GtRU+rl/k+eSh1SijaHKh8ftiuDTyK41NBjO0TOBQvwL9Y+0W";
constexpr std::string_view kArtifact = "tarnwell-worker release bytes\n";

const selfupdate::ReleaseArtifact& artifact() {
  static const selfupdate::ReleaseArtifact a = [] {
    selfupdate::ReleaseArtifact r{std::string(kArtifact), std::string(64, '\0')};
    crypto_generichash(reinterpret_cast<unsigned char*>(r.blake2b512.data()), 64,
                       reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size(),
                       nullptr, 0);
    return r;
  }();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto whole =
      selfupdate::verify_release_signature(kPublicKey, kArtifact, text, "tarnwell-worker", "");
  auto digested =
      selfupdate::verify_release_signature(kPublicKey, artifact(), text, "tarnwell-worker", "");
  // Checking against the digest taken while reading gives the same verdict as the bytes.
  TARN_FUZZ_CHECK(whole.has_value() == digested.has_value());
  if (whole) {
    TARN_FUZZ_CHECK(*whole == *digested);
    TARN_FUZZ_CHECK(whole->release == "tarnwell-worker");
  } else {
    TARN_FUZZ_CHECK(!whole.error().empty());
  }
  (void)selfupdate::normalize_update_public_key(text);
  (void)selfupdate::verify_release_signature(text, kArtifact, "", "tarnwell-worker", "");
  return 0;
}
