// TLS to the controller trusts exactly one CA, named by its SPKI pin, never the system
// store. PinVerifier judges the server's chain; PinnedTlsConfig is the client set-up built
// around it (per connection attempt). The TLS library types stay in pinned_tls_impl.hpp.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tarn::identity {

inline constexpr std::string_view kPinNotFound = "SPKI pin not found in server chain";

// Why the verifier refused a chain.
struct PinFailure {
  enum class Kind {
    General,      // pin missing, or the pinned certificate unusable as an anchor
    Certificate,  // the chain does not verify to the pinned anchor
  };
  Kind kind;
  std::string message;
  // "unexpected error: {}" / "invalid peer certificate: {}", as the handshake reports it.
  std::string to_string() const;
};

class PinVerifier {
 public:
  explicit PinVerifier(std::string pin) : pin_(std::move(pin)) {}
  const std::string& pin() const { return pin_; }
  // The presented chain in DER, end-entity first. The first certificate whose pin matches
  // becomes the only anchor; the rest must verify to it for server authentication at the
  // current time. The server name is not examined.
  std::expected<void, PinFailure> verify_server_chain(std::span<const std::string> chain_der) const;
  // "PinVerifier { provider: …, pin: … }"
  std::string debug_string() const;

 private:
  std::string pin_;
};

// The node's client certificate for mutual TLS.
struct ClientCertificate {
  std::vector<std::string> chain_der;  // leaf first
  std::string pkcs8_der;
};

class PinnedTlsConfig;  // defined in pinned_tls_impl.hpp
using PinnedTlsConfigPtr = std::shared_ptr<const PinnedTlsConfig>;

// TLS 1.2 and 1.3, the PinVerifier as server verifier, optionally a client certificate.
// Tls "tls: {}" when the certificate or key is refused (e.g. they do not match).
core::Result<PinnedTlsConfigPtr> pinned_tls_client_config(std::string pin,
                                                          std::optional<ClientCertificate> client);

}  // namespace tarn::identity
