/*
 * Turns the files of an identity directory into what the gateway's TLS side works with. The
 * loaders return key, certificate and tokens as text, and fingerprints let a caller notice that a
 * file changed. The parsers build a server key pair and a worker CA store from PEM text, which
 * use_server_key and verify_client_chain then apply to a connection or a client's chain. A peer's
 * node id is taken from its certificate's URI names; that step checks no signature, so the chain
 * has to be verified separately.
 */
#include "gateway/credentials.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/util.hpp"
#include "gateway/facts.hpp"
#include "gateway/tls_internal.hpp"
#include "identity/pem.hpp"

namespace tarn::gateway {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCredentialFileLimit = 1 << 20;
constexpr std::string_view kWorkerUriPrefix = "tarn://worker/";

// The file as UTF-8 text, when it can be read and is not blank.
std::optional<std::string> read_nonblank(const fs::path& p) {
  auto text = core::read_named_file(p, kCredentialFileLimit);
  if (!text || !core::is_valid_utf8(*text) || core::trim_unicode(*text).empty()) {
    return std::nullopt;
  }
  return std::move(*text);
}

// Suits tokens, where a newline at the end of the file must not become part of the value.
std::optional<std::string> read_trimmed(const fs::path& p) {
  auto text = read_nonblank(p);
  if (!text) return std::nullopt;
  return std::string(core::trim_unicode(*text));
}

int uri_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, a slash, while a
    // trailing "%2" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = uri_hex_value(s[i + 1]);
      const int lo = uri_hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

}  // namespace

// Key, certificate and data token are all required, and the first one missing ends the load with
// nothing. The metrics token is optional and may stay empty in the result.
std::optional<GatewayCredentials> load_gateway_credentials(const fs::path& identity_dir) {
  auto key = read_data_gateway_key(identity_dir);
  if (!key) return std::nullopt;
  auto cert = read_nonblank(identity_dir / kDataGatewayCertFile);
  if (!cert) return std::nullopt;
  auto token = read_trimmed(identity_dir / kDataTokenFile);
  if (!token) return std::nullopt;
  GatewayCredentials c;
  c.key_pem = std::move(*key);
  c.cert_pem = std::move(*cert);
  c.data_token = std::move(*token);
  c.metrics_scrape_token = read_trimmed(identity_dir / kMetricsScrapeTokenFile);
  return c;
}

std::expected<std::shared_ptr<const CertifiedServerKey>, std::string> parse_gateway_identity(
    std::string_view cert_pem, std::string_view key_pem) {
  auto ders = identity::read_pem_certificates(cert_pem);
  if (ders.empty()) return std::unexpected(std::string("no server cert in PEM"));
  auto key_der = identity::read_pem_pkcs8_key(key_pem);
  if (!key_der) return std::unexpected(std::string("server key not PKCS#8"));
  auto made = std::make_shared<CertifiedServerKey>();
  // Order matters: the first certificate in the PEM is taken as the leaf and the rest as its
  // chain. One certificate that does not parse refuses the whole identity.
  for (const std::string& der : ders) {
    auto cert = identity::parse_der_certificate(der);
    if (!cert) return std::unexpected(identity::last_openssl_error());
    made->chain.push_back(std::move(cert));
  }
  made->key = identity::parse_pkcs8_key(*key_der);
  if (!made->key) return std::unexpected(identity::last_openssl_error());
  // A leaf issued for another key would fail every handshake; refused here, a reload keeps
  // the pair in use and a start takes the restart path instead of listening with it.
  if (X509_check_private_key(made->chain.front().get(), made->key.get()) != 1) {
    return std::unexpected(std::string(kServerKeyMismatch) + ": " + identity::last_openssl_error());
  }
  return std::shared_ptr<const CertifiedServerKey>(std::move(made));
}

std::expected<std::shared_ptr<const WorkerCaVerifier>, std::string> build_worker_ca_verifier(
    std::string_view ca_pem) {
  auto ders = identity::read_pem_certificates(ca_pem);
  identity::StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected("client verifier: " + identity::last_openssl_error());
  for (const std::string& der : ders) {
    auto cert = identity::parse_der_certificate(der);
    // The store takes its own reference to the certificate, so `cert` may be released at the end
    // of each round.
    if (!cert || X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      return std::unexpected("invalid worker CA: " + identity::last_openssl_error());
    }
  }
  // An empty store would make a verifier that rejects all clients, so PEM text without a
  // certificate is reported as an error instead.
  if (ders.empty()) return std::unexpected(std::string("no worker CA cert in PEM"));
  auto v = std::make_shared<WorkerCaVerifier>();
  v->store = std::move(store);
  return std::shared_ptr<const WorkerCaVerifier>(std::move(v));
}

bool verify_client_chain(const WorkerCaVerifier& v, X509* leaf, STACK_OF(X509) * untrusted) {
  identity::StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The untrusted certificates can only help to build a path; trust has to come from the store.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), v.store.get(), leaf, untrusted) != 1) {
    ERR_clear_error();
    return false;
  }
  // Must follow the init, which resets the context. With this purpose, a certificate whose
  // extensions rule out client authentication fails even when its signatures are good.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // OpenSSL's error queue belongs to the thread, and an entry left there could make a later
  // SSL_get_error on another connection report a failure.
  ERR_clear_error();
  return ok;
}

bool use_server_key(SSL* ssl, const CertifiedServerKey& key) {
  if (key.chain.empty()) return false;
  // The certificate goes first because SSL_use_PrivateKey checks the key against the certificate
  // already set; in the other order, a new key could be refused over an older certificate.
  if (SSL_use_certificate(ssl, key.chain.front().get()) != 1) return false;
  if (SSL_use_PrivateKey(ssl, key.key.get()) != 1) return false;
  // Clears what an earlier call added, then adds the issuers from index 1, since the leaf at index
  // 0 is already set. SSL_add1_chain_cert takes its own reference.
  SSL_clear_chain_certs(ssl);
  for (std::size_t i = 1; i < key.chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, key.chain[i].get()) != 1) return false;
  }
  return true;
}

std::optional<std::string> peer_node_id_of(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  const int first = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
  // The second search starts after the first hit, so a certificate with two subject alternative
  // name extensions yields no id instead of an arbitrary choice between them.
  if (first < 0 || X509_get_ext_by_NID(cert, NID_subject_alt_name, first) >= 0) {
    return std::nullopt;
  }
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, first))));
  ERR_clear_error();
  if (!names) return std::nullopt;
  std::optional<std::string> id;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    // The length comes from the ASN.1 string, so a zero byte inside the name does not cut it
    // short.
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                          static_cast<std::size_t>(ASN1_STRING_length(uri)));
    if (!text.starts_with(kWorkerUriPrefix)) continue;
    text.remove_prefix(kWorkerUriPrefix.size());
    // The query is cut before decoding, so an encoded question mark stays in the id: "n%3F1?x=2"
    // becomes "n%3F1" and then "n?1".
    text = text.substr(0, text.find('?'));
    std::string candidate = percent_decode(text);
    // Checked after decoding, so "a%2Fb" is refused just as "a/b" is. The same id in two URIs is
    // accepted, but two different ids refuse the certificate, as does one malformed worker URI
    // beside a good one.
    if (candidate.empty() || !core::is_valid_utf8(candidate) ||
        candidate.find_first_of("/\\") != std::string::npos || (id && *id != candidate)) {
      return std::nullopt;
    }
    id = std::move(candidate);
  }
  return id;
}

std::optional<std::string> peer_node_id_from_der(std::string_view der) {
  auto cert = identity::parse_der_certificate(der);
  ERR_clear_error();
  // A certificate that does not parse arrives as null, which gives no id.
  return peer_node_id_of(cert.get());
}

CredentialFingerprints fingerprint_credentials(const fs::path& identity_dir) {
  CredentialFingerprints out;
  const std::string_view names[] = {kDataGatewayKeyFile, kDataGatewayCertFile, kDataTokenFile,
                                    kMetricsScrapeTokenFile};
  // Each slot keeps its file by position, so `names` needs an entry for each slot, and two results
  // can be compared slot by slot.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = fingerprint_file(identity_dir / names[i]);
  return out;
}

std::optional<FileFingerprint> fingerprint_file(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined has no fingerprint, so its appearing or vanishing also shows as
  // a change. The contents are not read: a rewrite is seen by its modification time or size.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileFingerprint{st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                         static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> load_model_transfer_token(const fs::path& identity_dir) {
  return read_trimmed(identity_dir / kModelTransferTokenFile);
}

}  // namespace tarn::gateway
