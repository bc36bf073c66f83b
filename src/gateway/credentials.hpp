// The gateway's credentials: the files the controller hands out, what TLS makes of them, and
// the handles that hold the current values while the watcher replaces them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace tarn::gateway {

struct GatewayCredentials {
  std::string cert_pem;                             // as read
  std::string key_pem;                              // as read
  std::string data_token;                           // trimmed
  std::optional<std::string> metrics_scrape_token;  // trimmed; absent when missing or blank
};

// Key, certificate, data token (each required), metrics-scrape token (optional); none when
// a required one is missing, unreadable or blank.
std::optional<GatewayCredentials> load_gateway_credentials(
    const std::filesystem::path& identity_dir);

// The certificate chain (leaf first) with its signing key; defined with the TLS code.
struct CertifiedServerKey;
// "no server cert in PEM", "server key not PKCS#8", the TLS library's text for a key it
// cannot load, or kServerKeyMismatch and the library's text for a key that is not the
// leaf's.
inline constexpr std::string_view kServerKeyMismatch = "server key does not match the server cert";
std::expected<std::shared_ptr<const CertifiedServerKey>, std::string> parse_gateway_identity(
    std::string_view cert_pem, std::string_view key_pem);

// A trust store of worker-CA certificates for client certificates; defined with the TLS code.
struct WorkerCaVerifier;
// "invalid worker CA: {}", "no worker CA cert in PEM", "client verifier: {}".
std::expected<std::shared_ptr<const WorkerCaVerifier>, std::string> build_worker_ca_verifier(
    std::string_view ca_pem);

// A value replaced whole; readers take the current one without locking.
template <class T>
class Reloadable {
 public:
  Reloadable(T initial)  // NOLINT: built in place inside GatewayHandles
      : value_(std::make_shared<const T>(std::move(initial))) {}
  std::shared_ptr<const T> load() const { return value_.load(std::memory_order_acquire); }
  void store(T v) {
    value_.store(std::make_shared<const T>(std::move(v)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_;
};

// The worker-CA verifier behind a reader-writer lock: verifications read, a reload writes.
class ReloadingClientVerifier {
 public:
  ReloadingClientVerifier(std::shared_ptr<const WorkerCaVerifier> inner)
      : inner_(std::move(inner)) {}
  std::shared_ptr<const WorkerCaVerifier> current() const {
    std::shared_lock l(m_);
    return inner_;
  }
  void replace(std::shared_ptr<const WorkerCaVerifier> inner) {
    std::unique_lock l(m_);
    inner_ = std::move(inner);
  }

 private:
  mutable std::shared_mutex m_;
  std::shared_ptr<const WorkerCaVerifier> inner_;
};

// The five reloadable handles of one gateway start, shared by its connections and watcher.
struct GatewayHandles {
  Reloadable<std::shared_ptr<const CertifiedServerKey>> server_key;
  Reloadable<std::string> data_token;
  Reloadable<std::optional<std::string>> metrics_scrape_token;
  Reloadable<std::string> source_node_id;
  ReloadingClientVerifier client_verifier;
};

// Modification time and size of a file; none when its metadata cannot be read.
struct FileFingerprint {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::uint64_t size = 0;
  bool operator==(const FileFingerprint&) const = default;
};
using CredentialFingerprints = std::array<std::optional<FileFingerprint>, 4>;
// Key, certificate, data token, metrics-scrape token, in this order.
CredentialFingerprints fingerprint_credentials(const std::filesystem::path& identity_dir);
std::optional<FileFingerprint> fingerprint_file(const std::filesystem::path& path);

// The trimmed text of model_transfer_token; none when unreadable, not UTF-8 or blank.
std::optional<std::string> load_model_transfer_token(const std::filesystem::path& identity_dir);

}  // namespace tarn::gateway

namespace tarn::gateway {

// The peer node id a client certificate (DER) names: exactly one SubjectAltName extension,
// and every "tarn://worker/" URI entry in it giving the same id (the rest of the URI before
// any "?", percent-decoded, valid UTF-8, not empty, without "/" or "\").
std::optional<std::string> peer_node_id_from_der(std::string_view der);

}  // namespace tarn::gateway
