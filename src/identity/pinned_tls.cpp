/*
 * Judges a TLS server's chain against one pinned public key and builds the client context that
 * enforces the verdict. The rule sits in verify_chain, reached from the OpenSSL callback during a
 * handshake and from verify_server_chain for DER input. The callback can hand OpenSSL only a
 * status, so it leaves the full reason in the VerifyOutcome attached to the connection, which
 * describe_tls_error prefers to the library's message. The outcome must therefore be attached
 * before the handshake and stay alive until it is over.
 */
#include "identity/pinned_tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/error.hpp>

#include <fmt/format.h>

#include "identity/openssl_util.hpp"
#include "identity/pinned_tls_impl.hpp"

namespace tarn::identity {
namespace {

// Every SSL_get_ex_new_index call reserves another slot. The static runs it once per process, so
// attach_verify_outcome and the callback use the same one.
int outcome_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Verifies a parsed chain; `presented` holds the end-entity first.
std::expected<void, PinFailure> verify_chain(const std::string& pin,
                                             const std::vector<X509*>& presented) {
  // The pin may match at any position, the end-entity included, and the first match wins. A
  // certificate that yields no pin is passed over.
  X509* pinned = nullptr;
  for (X509* c : presented) {
    auto p = spki_pin_of(c);
    if (p && *p == pin) {
      pinned = c;
      break;
    }
  }
  if (!pinned || presented.empty()) {
    return std::unexpected(PinFailure{PinFailure::Kind::General, std::string(kPinNotFound)});
  }
  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), pinned) != 1) {
    return std::unexpected(PinFailure{PinFailure::Kind::General,
                                      fmt::format("invalid pinned CA: {}", last_openssl_error())});
  }
  // The pinned certificate need not be self-signed: it is the anchor as it stands.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  const std::string pinned_der = der_of(pinned);
  // The stack borrows its certificates: pushing takes no reference and StackFree releases only the
  // stack, so the caller's certificates must outlive this call. The anchor is left out since the
  // store already has it; comparing DER also catches repeated copies.
  X509StackPtr intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < presented.size(); ++i) {
    if (der_of(presented[i]) == pinned_der) continue;
    sk_X509_push(intermediates.get(), presented[i]);
  }
  // The context refers to the store and the stack without owning them. Being declared after both,
  // it is destroyed before them.
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), presented.front(), intermediates.get()) != 1) {
    return std::unexpected(PinFailure{PinFailure::Kind::General, last_openssl_error()});
  }
  // Makes verification also refuse a certificate whose extensions rule out use by a TLS server.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    // The reason is already in err. Entries left in the queue could be taken for the failure of a
    // later TLS call on this thread.
    ERR_clear_error();
    return std::unexpected(
        PinFailure{PinFailure::Kind::Certificate, X509_verify_cert_error_string(err)});
  }
  return {};
}

// Replaces OpenSSL's own chain verification for pinned connections.
int verify_callback(X509_STORE_CTX* sctx, void* arg) {
  const auto* verifier = static_cast<const PinVerifier*>(arg);
  std::vector<X509*> presented;
  // This is the list the peer sent, end-entity first, the order verify_chain expects. The pointers
  // are borrowed from sctx.
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) presented.push_back(sk_X509_value(sent, i));
  }
  if (presented.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(sctx)) presented.push_back(leaf);
  }
  auto verdict = verify_chain(verifier->pin(), presented);
  if (verdict) {
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
  // The store context leads back to its SSL object, and that to the attached outcome. With none
  // attached the reason is dropped, but the handshake is still refused.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl) {
    if (auto* out = static_cast<VerifyOutcome*>(SSL_get_ex_data(ssl, outcome_index()))) {
      out->failure = std::move(verdict.error());
    }
  }
  return 0;
}

// Starting prev at '.' treats the beginning of the name like the beginning of a label. "a..b"
// fails on the empty label, "-a" on its leading hyphen, and "a-" at the final return.
bool is_dns_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : host) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  return prev != '-';
}

// The buffer fits the 16 bytes of an IPv6 address; its content is ignored, as only whether the
// text parses matters.
bool is_ip_address(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string PinFailure::to_string() const {
  return kind == Kind::General ? fmt::format("unexpected error: {}", message)
                               : fmt::format("invalid peer certificate: {}", message);
}

std::expected<void, PinFailure> PinVerifier::verify_server_chain(
    std::span<const std::string> chain_der) const {
  // Keeps the parsed certificates alive while presented lends plain pointers to them.
  std::vector<X509Ptr> owned;
  std::vector<X509*> presented;
  for (const auto& der : chain_der) {
    X509Ptr c = parse_der_certificate(der);
    if (!c) {
      // A certificate that does not parse never matches; as the end-entity it cannot verify.
      if (presented.empty() && owned.empty()) {
        return std::unexpected(
            PinFailure{PinFailure::Kind::Certificate, "end-entity certificate does not parse"});
      }
      continue;
    }
    presented.push_back(c.get());
    owned.push_back(std::move(c));
  }
  return verify_chain(pin_, presented);
}

std::string PinVerifier::debug_string() const {
  return fmt::format(
      "PinVerifier {{ provider: CryptoProvider {{ library: \"{}\" }}, pin: \"{}\" }}",
      OpenSSL_version(OPENSSL_VERSION), pin_);
}

PinnedTlsConfig::PinnedTlsConfig(std::string pin)
    : ctx_(boost::asio::ssl::context::tls_client), verifier_(std::move(pin)) {}

core::Result<PinnedTlsConfigPtr> pinned_tls_client_config(std::string pin,
                                                          std::optional<ClientCertificate> client) {
  auto cfg = std::shared_ptr<PinnedTlsConfig>(new PinnedTlsConfig(std::move(pin)));
  SSL_CTX* ctx = cfg->ctx_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return core::fail(core::WorkerError::tls(last_openssl_error()));
  }
  // Without SSL_VERIFY_PEER a client would carry on with the handshake even after the callback
  // refused the chain.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // OpenSSL keeps the bare address of the verifier inside cfg, so the context may be used only
  // while the configuration lives. The const_cast just satisfies the void* parameter; the callback
  // reads it as const.
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<PinVerifier*>(&cfg->verifier_));
  if (client) {
    if (client->chain_der.empty()) {
      return core::fail(core::WorkerError::tls("client certificate chain is empty"));
    }
    X509Ptr leaf = parse_der_certificate(client->chain_der.front());
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
      return core::fail(core::WorkerError::tls(
          fmt::format("client certificate refused: {}", last_openssl_error())));
    }
    // The add1 call takes its own reference, so extra can release its one at the end of each
    // round.
    for (std::size_t i = 1; i < client->chain_der.size(); ++i) {
      X509Ptr extra = parse_der_certificate(client->chain_der[i]);
      if (!extra || SSL_CTX_add1_chain_cert(ctx, extra.get()) != 1) {
        return core::fail(core::WorkerError::tls(
            fmt::format("client certificate chain refused: {}", last_openssl_error())));
      }
    }
    PkeyPtr key = parse_pkcs8_key(client->pkcs8_der);
    if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      return core::fail(
          core::WorkerError::tls(fmt::format("client key refused: {}", last_openssl_error())));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return core::fail(core::WorkerError::tls(
          fmt::format("client key does not match the certificate: {}", last_openssl_error())));
    }
  }
  return PinnedTlsConfigPtr(std::move(cfg));
}

// Only the pointer is stored; the outcome stays the caller's.
void attach_verify_outcome(SSL* ssl, VerifyOutcome* outcome) {
  SSL_set_ex_data(ssl, outcome_index(), outcome);
}

void set_server_name(SSL* ssl, const std::string& host) {
  if (is_ip_address(host)) return;
  const std::string name = is_dns_name(host) ? host : std::string("localhost");
  SSL_set_tlsext_host_name(ssl, name.c_str());
}

std::string describe_tls_error(const boost::system::error_code& ec, const VerifyOutcome& outcome) {
  // After a refusal by the callback, the library's own message would not name the pin or chain
  // problem.
  if (outcome.failure) return outcome.failure->to_string();
  std::string msg = ec.message();
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    const char* lib = ERR_lib_error_string(static_cast<unsigned long>(ec.value()));
    if (lib) msg = fmt::format("{} ({})", msg, lib);
  }
  return msg;
}

}  // namespace tarn::identity
