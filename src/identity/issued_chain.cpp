#include "identity/issued_chain.hpp"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "identity/openssl_util.hpp"
#include "identity/pem.hpp"
#include "identity/pinned_tls.hpp"

namespace tarn::identity {
namespace {

std::string rfc3339(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The notAfter of `cert` against this node's wall clock. A node whose clock runs ahead (a
// first boot before time sync) refuses a good certificate, so the refusal names both times.
std::expected<void, std::string> still_valid(X509* cert, int depth, std::time_t now) {
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  // The same comparison the peers' verification makes: a notAfter at this very second is
  // already past.
  const int cmp = X509_cmp_time(not_after, &now);
  const std::string which = depth == 0
                                ? std::string("the issued certificate")
                                : fmt::format("the issued chain's certificate at depth {}", depth);
  std::tm end{};
  if (cmp == 0 || ASN1_TIME_to_tm(not_after, &end) != 1) {
    ERR_clear_error();
    return std::unexpected(fmt::format("the notAfter of {} is unreadable", which));
  }
  if (cmp > 0) return {};
  std::tm clock{};
  gmtime_r(&now, &clock);
  return std::unexpected(fmt::format("{} expired at {} (notAfter), and this node's clock reads {}",
                                     which, rfc3339(end), rfc3339(clock)));
}

// Whether `cert` is one of the CA's own certificates.
bool is_anchor(X509* cert, const std::vector<X509Ptr>& anchors) {
  for (const X509Ptr& anchor : anchors) {
    if (X509_cmp(cert, anchor.get()) == 0) return true;
  }
  return false;
}

// The verification's callback: a certificate out of its dates (at any depth, the anchors'
// too, which a partial chain has the library judge) is no refusal of the verification, and
// every other error stays one. The dates that count are judged after it.
int forgive_dates(int ok, X509_STORE_CTX* ctx) {
  if (ok == 1) return ok;
  const int err = X509_STORE_CTX_get_error(ctx);
  return err == X509_V_ERR_CERT_NOT_YET_VALID || err == X509_V_ERR_CERT_HAS_EXPIRED ? 1 : ok;
}

// The first certificate of `chain_der` verified for TLS client use, with the CA's
// certificates as anchors; then every certificate of the verified chain below the anchor it
// reached (the leaf and each intermediate) still within its notAfter.
std::expected<void, std::string> chains_to_ca(const std::vector<std::string>& chain_der,
                                              std::string_view ca_pem) {
  StorePtr store(X509_STORE_new());
  if (!store) return std::unexpected(last_openssl_error());
  std::vector<X509Ptr> anchors;
  for (const std::string& der : read_pem_certificates(ca_pem)) {
    X509Ptr anchor = parse_der_certificate(der);
    if (!anchor || X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    anchors.push_back(std::move(anchor));
  }
  if (anchors.empty()) {
    return std::unexpected(std::string("the controller CA holds no certificate"));
  }
  // An anchor need not be self-signed. The clock stays on, so that among candidates of one
  // name and key (an expired copy beside the one in date, an expired cross-signed copy beside
  // the direct one) the issuer search takes the one in date, as the controller's TLS does;
  // `forgive_dates` then lets no date refuse the chain here: the node's clock may lag the
  // controller's, and only the ends of the issued certificates are judged, below.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_set_verify_cb(store.get(), forgive_dates);

  // The TLS set-up already parsed every certificate of the chain.
  std::vector<X509Ptr> owned;
  for (const std::string& der : chain_der) owned.push_back(parse_der_certificate(der));
  X509StackPtr intermediates(sk_X509_new_null());
  if (!intermediates) return std::unexpected(last_openssl_error());
  for (std::size_t i = 1; i < owned.size(); ++i) {
    if (owned[i]) sk_X509_push(intermediates.get(), owned[i].get());
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!owned.front() || !ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), owned.front().get(), intermediates.get()) != 1) {
    return std::unexpected(last_openssl_error());
  }
  // The controller's TLS judges the node's chain as a client's: a certificate (leaf or
  // intermediate) whose extended key usage leaves out client use is refused there.
  if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT) != 1) {
    return std::unexpected(last_openssl_error());
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    const int depth = X509_STORE_CTX_get_error_depth(ctx.get());
    ERR_clear_error();
    if (err == X509_V_ERR_INVALID_PURPOSE) {
      return std::unexpected(
          depth == 0 ? fmt::format("the issued certificate is not for TLS client use: {}",
                                   X509_verify_cert_error_string(err))
                     : fmt::format("the issued chain's certificate at depth {} is not for TLS "
                                   "client use: {}",
                                   depth, X509_verify_cert_error_string(err)));
    }
    return std::unexpected(
        fmt::format("the issued certificate does not chain to the controller CA: {}",
                    X509_verify_cert_error_string(err)));
  }
  // The controller's verification (its clock on) refuses the whole chain when any of these
  // has ended, the intermediates as much as the leaf. The CA's own certificates are not
  // judged: the node cannot replace them by renewing, and the session pins them anyway. The
  // leaf is always judged, even in the odd case that the CA text holds it too.
  const std::time_t now = std::time(nullptr);
  STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get());
  const int length = verified ? sk_X509_num(verified) : 0;
  for (int depth = 0; depth < length; ++depth) {
    X509* cert = sk_X509_value(verified, depth);
    if (depth > 0 && is_anchor(cert, anchors)) break;
    if (auto valid = still_valid(cert, depth, now); !valid) return valid;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_issued_chain(std::string_view chain_pem,
                                                    std::string_view key_pem,
                                                    std::string_view ca_pem) {
  auto key_der = read_pem_pkcs8_key(key_pem);
  if (!key_der) return std::unexpected(std::string("the node's key is not PKCS#8"));
  ClientCertificate client{read_pem_certificates(chain_pem), std::move(*key_der)};
  const std::vector<std::string> chain_der = client.chain_der;
  // The set-up the session and renewal build: what it refuses, no connection could use.
  if (auto tls = pinned_tls_client_config(spki_pin_of_first_certificate(ca_pem).value_or(""),
                                          std::move(client));
      !tls) {
    return std::unexpected(fmt::format("the issued certificate is refused with the node's key: {}",
                                       tls.error().text()));
  }
  return chains_to_ca(chain_der, ca_pem);
}

Status persist_enrollment(const fs::path& dir, std::string_view host, std::uint16_t port,
                          const EnrollResponse& response, std::string_view key_pem) {
  if (auto fits = check_issued_chain(response.certificate, key_pem, response.ca); !fits) {
    return core::fail(
        WorkerError::identity_store(fmt::format("enroll response: {}", fits.error())));
  }
  return persist_identity(dir, host, port, response, key_pem);
}

rt::Awaitable<Status> persist_enrollment_on_pool(fs::path dir, std::string host, std::uint16_t port,
                                                 EnrollResponse response, std::string key_pem) {
  // Named before the co_await: g++ 12 destroys a capturing temporary there twice.
  auto write = [dir = std::move(dir), host = std::move(host), port, response = std::move(response),
                key_pem = std::move(key_pem)] {
    return persist_enrollment(dir, host, port, response, key_pem);
  };
  try {
    auto job = rt::spawn_blocking(std::move(write));
    co_return co_await std::move(job);
  } catch (const rt::ThreadStartError& e) {
    // No thread for the write: nothing was written, as after a write that failed.
    co_return core::fail(WorkerError::io(core::IoError(e.what())));
  }
}

}  // namespace tarn::identity
