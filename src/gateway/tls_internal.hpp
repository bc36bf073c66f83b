// The OpenSSL side of the gateway's credentials; only the gateway's TLS sources include it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/credentials.hpp"
#include "identity/openssl_util.hpp"

namespace tarn::gateway {

struct CertifiedServerKey {
  std::vector<identity::X509Ptr> chain;  // leaf first
  identity::PkeyPtr key;
};

struct WorkerCaVerifier {
  identity::StorePtr store;
};

// Whether the client chain (leaf first) leads to the store's CA for client use.
bool verify_client_chain(const WorkerCaVerifier& v, X509* leaf, STACK_OF(X509) * untrusted);

// Puts the chain and key on one connection.
bool use_server_key(SSL* ssl, const CertifiedServerKey& key);

// Whether seal_records may take the connection's writes now: nothing of an earlier write
// still waits in its own BIO.
bool can_seal_records(SSL* ssl);
// Encrypts the pieces one after another as SSL_write on the connection would, appending
// the records to `out` instead of its own BIO; the caller writes them to the socket, in
// order, before anything else goes out on the connection. False when OpenSSL refuses (the
// connection is then unusable).
bool seal_records(SSL* ssl, std::span<const std::string_view> pieces, std::string& out);
inline bool seal_records(SSL* ssl, std::string_view plain, std::string& out) {
  return seal_records(ssl, std::span(&plain, 1), out);
}

// The peer node id a client certificate (DER) names: exactly one SubjectAltName extension,
// and every "tarn://worker/" URI in it giving the same valid id.
std::optional<std::string> peer_node_id_of(X509* cert);

}  // namespace tarn::gateway
