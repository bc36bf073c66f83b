// Owning handles and small helpers over OpenSSL, for the identity area's sources and the
// TLS users of the link (not for general inclusion: it pulls in OpenSSL headers).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::identity {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// The OpenSSL error queue as text (and cleared); "unknown error" when empty.
std::string last_openssl_error();
X509Ptr parse_der_certificate(std::string_view der);
std::string der_of(X509* cert);
PkeyPtr parse_pkcs8_key(std::string_view der);
std::optional<std::string> pkcs8_pem_of(EVP_PKEY* key);
std::string bio_to_string(BIO* bio);
// The pin of a parsed certificate (see compute_spki_pin).
std::optional<std::string> spki_pin_of(X509* cert);

}  // namespace tarn::identity
