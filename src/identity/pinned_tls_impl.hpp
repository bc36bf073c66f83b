// The TLS-library side of PinnedTlsConfig: only for sources that open TLS connections.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <string>

#include "identity/pinned_tls.hpp"

namespace tarn::identity {

class PinnedTlsConfig {
 public:
  explicit PinnedTlsConfig(std::string pin);
  PinnedTlsConfig(const PinnedTlsConfig&) = delete;
  PinnedTlsConfig& operator=(const PinnedTlsConfig&) = delete;

  // The context for a connection; its streams must not outlive this configuration.
  boost::asio::ssl::context& context() const { return ctx_; }
  const PinVerifier& verifier() const { return verifier_; }

 private:
  friend core::Result<PinnedTlsConfigPtr> pinned_tls_client_config(
      std::string, std::optional<ClientCertificate>);
  mutable boost::asio::ssl::context ctx_;
  PinVerifier verifier_;
};

// Where the verifier leaves its reason for one connection: attach before the handshake.
struct VerifyOutcome {
  std::optional<PinFailure> failure;
};
void attach_verify_outcome(SSL* ssl, VerifyOutcome* outcome);

// Sets the name indication: a DNS name as is, none for an IP address (names only),
// "localhost" for anything else. Certificate names are never checked.
void set_server_name(SSL* ssl, const std::string& host);

// The text of a failed handshake: the verifier's reason when it refused, else the
// library's message.
std::string describe_tls_error(const boost::system::error_code& ec, const VerifyOutcome& outcome);

}  // namespace tarn::identity
