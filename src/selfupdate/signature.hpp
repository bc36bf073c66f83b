// Release artifacts (a new worker executable, the bench harness) are trusted only with a
// minisign signature by the release-signing key compiled into the build, whose trusted
// comment binds the artifact to a release name and a build id no older than the running one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarn::selfupdate {

// The trusted comment "{release}@{build}" of a verified signature.
struct SignedRelease {
  std::string release;
  std::string build;  // keeps a "-dirty" suffix
  bool operator==(const SignedRelease&) const = default;
};

// The release-signing public key this build carries (the build setting TARN_UPDATE_PUBKEY,
// without surrounding white space); nothing when the build carries none.
std::optional<std::string> embedded_update_public_key();
// The same rule on any key text: trimmed, nothing when nothing is left.
std::optional<std::string> normalize_update_public_key(std::string_view text);

// Checks, in this order: the key text, the signature text, the signatures (key id, the
// artifact or its BLAKE2b-512 digest, the global signature over the trusted comment), the
// release binding, the build id, the release name, and that the signed build time is not
// older than that of `reference_build` (an empty or short reference admits every build).
// The first failure is the result. No state, no log, any thread; the artifact is read once.
std::expected<SignedRelease, std::string> verify_release_signature(
    std::string_view public_key, std::string_view artifact, std::string_view signature_text,
    std::string_view expected_release, std::string_view reference_build);

// A release artifact read whole from a local file, with the BLAKE2b-512 digest of exactly
// these bytes. The digest is taken on a second thread close behind the read, so checking a
// prehashed signature needs no second pass over up to 512 MiB.
struct ReleaseArtifact {
  std::string bytes;
  std::string blake2b512;  // 64 raw bytes
};

// Reads like core::read_named_file (non-blocking open, regular files only, stopped past
// max_bytes) and digests what it reads.
std::expected<ReleaseArtifact, core::IoError> read_release_artifact(
    const std::filesystem::path& path, std::size_t max_bytes);

// The checks above on an artifact read by read_release_artifact: a prehashed signature is
// checked against its digest, a legacy one against its bytes.
std::expected<SignedRelease, std::string> verify_release_signature(
    std::string_view public_key, const ReleaseArtifact& artifact, std::string_view signature_text,
    std::string_view expected_release, std::string_view reference_build);

// The key text compiled into the executable (see src/selfupdate/CMakeLists.txt); the
// test-only worker executable links its own definition.
std::string_view compiled_update_public_key();

}  // namespace tarn::selfupdate
