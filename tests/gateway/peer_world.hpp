// A node that serves peer files, for the model-transfer tests: a manifest with one cache
// disk and a peer-serve policy, a hub whose snapshot links point into its blobs, and
// grants signed the way the controller signs them.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "gateway/grant.hpp"
#include "gateway/peer_files.hpp"
#include "identity/identity.hpp"
#include "identity/pem.hpp"
#include "manifest/manifest.hpp"
#include "support/controller/test_pki.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::test {

// Both the default signing key in sign_grant and the token PeerWorld puts in its context, so a
// grant signed without an explicit key verifies there.
inline constexpr std::string_view kPeerToken = "transfer-token-1";
inline constexpr std::string_view kPeerNode = "node-self";
inline constexpr std::string_view kPeerRepo = "org/model";
// Names the snapshot directory, fills refs/main and is the default revision in a grant; the three
// have to agree for a default grant to reach the fixture's files.
inline constexpr std::string_view kPeerRevision = "0123456789abcdef0123456789abcdef01234567";
// Each byte is the digit of its own offset, so a range answer can be read off directly: bytes 5-9
// are "56789".
inline constexpr std::string_view kTenBytes = "0123456789";

inline std::string grant_b64(std::string_view bytes) {
  return identity::base64url_nopad(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// "<payload>.<signature>" over the JSON text, keyed like the controller keys it.
inline std::string sign_grant(std::string_view json, std::string_view key = kPeerToken) {
  // The signature covers this encoded text, not the raw JSON, so a verifier can check it before
  // decoding anything.
  const std::string payload = grant_b64(json);
  // SHA-256 gives 32 bytes, which become 43 characters once encoded without padding.
  unsigned char mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return payload + "." + grant_b64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The defaults describe a grant that PeerWorld accepts for its own repository; a test changes one
// field to get one particular refusal.
struct GrantFields {
  std::string source{kPeerNode};
  std::string dest = "node-dest";
  std::string kind = "models";
  // Resetting this or the revision writes a JSON null, while the key itself stays in the grant.
  std::optional<std::string> repo{std::string(kPeerRepo)};
  std::optional<std::string> revision{std::string(kPeerRevision)};
};

// Passing another key leaves the payload well formed but makes its signature fail against the
// world's token.
inline std::string grant_for(const GrantFields& f, std::string_view key = kPeerToken) {
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? "\"" + *v + "\"" : std::string("null");
  };
  // Values are pasted in without escaping, so a field must not hold a quote or a backslash. The
  // expiry is ten minutes (600,000 ms) after the call.
  const std::string json = R"({"sourceNodeId":")" + f.source + R"(","destNodeId":")" + f.dest +
                           R"(","kind":")" + f.kind + R"(","hfRepo":)" + text_or_null(f.repo) +
                           R"(,"revision":)" + text_or_null(f.revision) + R"(,"expiresAt":)" +
                           std::to_string(gateway::unix_time_ms() + 600'000) + "}";
  return sign_grant(json, key);
}

// identity.json, cert.pem, key.pem and ca.pem of an enrolled node named `worker_id`.
inline void write_node_identity(const std::filesystem::path& dir, const TestCa& ca,
                                std::string_view worker_id) {
  std::filesystem::create_directories(dir);
  identity::IdentityMeta meta{std::string(worker_id), "org",    "worker",
                              "2030-01-01T00:00:00Z", ca.pin(), "wss://127.0.0.1:1/ws/worker"};
  const IssuedCert own = ca.issue_client(worker_id);
  write_text(dir / "cert.pem", own.cert_pem);
  write_text(dir / "key.pem", own.key_pem);
  write_text(dir / "ca.pem", ca.cert_pem());
  // Last, as an enrollment writes it.
  const auto tmp = dir / "identity.json.tmp";
  write_text(tmp, identity::write_identity_meta(meta));
  std::filesystem::rename(tmp, dir / "identity.json");
}

// Tests change the manifest or the snapshot on disk between requests; the context stays the same
// object for the life of the world, so sessions opened by one request are still counted at the
// next.
class PeerWorld {
 public:
  // manifest_path() reads dir_, which is already built here because it is declared before
  // manifest_env_.
  PeerWorld() : manifest_env_("TARN_MANIFEST_PATH", manifest_path().string()) {
    manifest::Manifest m;
    m.image = "img";
    m.data_root = (dir_.path() / "data").string();
    m.cache_disks.push_back(manifest::CacheDisk{});
    m.cache_disks.back().host_path = cache_root().string();
    m.peer_serve.enabled = true;
    m.peer_serve.max_sessions = 4;
    // write_manifest() serializes manifest_, so the assignment has to come first.
    manifest_ = m;
    write_manifest();
    // The hub: a blob, and the snapshot's entries linking into it.
    const auto repo = repo_dir();
    write_text(repo / "blobs" / "b10", std::string(kTenBytes));
    write_text(repo / "blobs" / "empty", "");
    write_text(repo / "refs" / "main", std::string(kPeerRevision));
    const auto snap = snapshot_dir();
    std::filesystem::create_directories(snap / "sub");
    // A relative target is resolved from the link's own directory: two levels up from
    // snapshots/<revision> is the repository. The link in sub needs one more level.
    std::filesystem::create_symlink("../../blobs/b10", snap / "ten.bin");
    std::filesystem::create_symlink("../../blobs/empty", snap / "empty.bin");
    std::filesystem::create_symlink("../../../blobs/b10", snap / "sub" / "nested.bin");
    write_text(dir_.path() / "outside.bin", "secret");
    // Points out of the cache root altogether; the tests expect a refusal whose body never
    // contains the target's text.
    std::filesystem::create_symlink(dir_.path() / "outside.bin", snap / "leak.bin");
    // Another repository beside it.
    write_text(cache_root() / "hub" / "models--org--other" / "snapshots" /
                   std::string(kPeerRevision) / "ten.bin",
               std::string(kTenBytes));

    context_ = std::make_shared<gateway::PeerFilesContext>();
    context_->manifest_path = manifest_path();
    context_->token = std::make_shared<gateway::Reloadable<std::string>>(std::string(kPeerToken));
    context_->node_id = std::make_shared<gateway::Reloadable<std::string>>(std::string(kPeerNode));
  }

  std::filesystem::path manifest_path() const { return dir_.path() / "manifest.json"; }
  std::filesystem::path cache_root() const { return dir_.path() / "cache"; }
  std::filesystem::path repo_dir() const { return cache_root() / "hub" / "models--org--model"; }
  std::filesystem::path snapshot_dir() const {
    return repo_dir() / "snapshots" / std::string(kPeerRevision);
  }
  const TempDir& dir() const { return dir_; }
  std::shared_ptr<const gateway::PeerFilesContext> context() const { return context_; }
  // The same object that context() hands out, so a change here is seen by every holder of it.
  gateway::PeerFilesContext& mutable_context() { return *context_; }

  // The manifest is replaced by rename, as the worker's own writes do.
  void write_manifest() {
    // The temporary file sits in the same directory, so the rename stays on one file system and a
    // reader finds either the old manifest or the new one, never half of one.
    const auto tmp = dir_.path() / "manifest.json.tmp";
    write_text(tmp, manifest::manifest_to_text(manifest_));
    std::filesystem::rename(tmp, manifest_path());
  }
  // Edits stay in memory until write_manifest() is called.
  manifest::Manifest& manifest() { return manifest_; }

 private:
  // Must stay the first member: the constructor's initializers already use its path, and it is
  // destroyed last.
  TempDir dir_;
  ScopedEnv manifest_env_;
  manifest::Manifest manifest_;
  std::shared_ptr<gateway::PeerFilesContext> context_;
};

}  // namespace tarn::test
