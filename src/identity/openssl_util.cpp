/*
 * Converts certificates and private keys between DER, PEM and OpenSSL objects, and derives the pin
 * of a certificate's public key. The parsers return owning pointers, null when the bytes do not
 * parse, and empty the thread's OpenSSL error queue, so last_openssl_error cannot explain their
 * failures.
 */
#include "identity/openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "identity/pem.hpp"

namespace tarn::identity {

// Drains the queue, oldest error first, so a second call straight after gives "unknown error".
std::string last_openssl_error() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("unknown error") : out;
}

X509Ptr parse_der_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cert;
}

std::string der_of(X509* cert) {
  unsigned char* buf = nullptr;
  // With buf null, i2d_X509 allocates the buffer, which is ours to free once copied.
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

PkeyPtr parse_pkcs8_key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!info) {
    ERR_clear_error();
    return nullptr;
  }
  // The key does not borrow from info, which is freed even when the conversion gives null.
  PkeyPtr key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  return key;
}

std::string bio_to_string(BIO* bio) {
  char* data = nullptr;
  // data still belongs to the BIO, hence the copy.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> pkcs8_pem_of(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::nullopt;
  // No cipher is given, so the PEM holds the key unencrypted.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  return bio_to_string(bio.get());
}

std::optional<std::string> spki_pin_of(X509* cert) {
  X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
  if (!spki) return std::nullopt;
  unsigned char* der = nullptr;
  // Only the public key and its algorithm are hashed, so a certificate reissued for the same key
  // keeps its pin.
  const int n = i2d_X509_PUBKEY(spki, &der);
  if (n <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  return base64url_nopad(digest);
}

}  // namespace tarn::identity
