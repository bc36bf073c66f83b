/*
 * Decodes and encodes PEM text, derives certificate pins and makes signed certificate requests.
 * Reading runs from read_pem_blocks, which finds the markers and drops white space, through
 * decode_base64_strict to DER bytes; the functions that take certificates or keys as PEM build on
 * that path. Both public request functions end in csr_for_key, one with a fresh RSA key, the other
 * with a key read back from PEM. Nothing is kept between calls, and OpenSSL failures while making
 * a request are reported with the text of its error queue.
 */
#include "identity/pem.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "identity/openssl_util.hpp"

namespace tarn::identity {
namespace {

// Gives -1 for a character outside the alphabet, '=' included, so the decoder deals with padding
// before it calls this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Each group of four characters yields three bytes, less one per '='. "QUI=" has the values 16,
// 20, 8 and 0, which join to 0x414200 and give the bytes 0x41 0x42. Empty input gives an empty
// string, not a failure. White space is refused, so a caller has to strip it first.
std::optional<std::string> decode_base64_strict(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, only trailing.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // Refuses a character that follows '=' within the group, as in "QQ=A".
      if (pad > 0) return std::nullopt;
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n =
        (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    // Canonical: the bits dropped by padding must be zero.
    if (pad == 1 && (v[2] & 0x3) != 0) return std::nullopt;
    // With two '=' only the top two bits of the second value carry data. "QQ==" (16, 16) passes;
    // "QR==" (16, 17) would give the same byte and is refused, so a byte string has just one
    // accepted spelling.
    if (pad == 2 && (v[1] & 0xF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string base64url_nopad(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // A tail is shifted as if zero bytes followed, and only characters holding real bits are
  // written: two for one byte, three for two. A 32-byte digest gives ten groups of four and a tail
  // of three, 43 characters.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned n = unsigned(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const unsigned n = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string der_to_pem(std::string_view der, std::string_view label) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte; its return value leaves
  // the NUL out, and the resize trims it. Five bytes of DER need 4 * (7 / 3) + 1 = 9.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(der.data()),
                                static_cast<int>(der.size()));
  b64.resize(static_cast<std::size_t>(n));
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

std::vector<std::string> read_pem_blocks(std::string_view pem, std::string_view label) {
  // The dashes are part of the markers, so the label "PRIVATE KEY" does not match a block headed
  // "RSA PRIVATE KEY".
  const std::string begin = fmt::format("-----BEGIN {}-----", label);
  const std::string end = fmt::format("-----END {}-----", label);
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t b = pem.find(begin, pos);
    if (b == std::string_view::npos) break;
    const std::size_t body = b + begin.size();
    const std::size_t e = pem.find(end, body);
    // An opening marker without its closing one ends the scan; blocks found earlier are still
    // returned.
    if (e == std::string_view::npos) break;
    std::string compact;
    for (char c : pem.substr(body, e - body)) {
      if (!is_space(c)) compact.push_back(c);
    }
    if (auto der = decode_base64_strict(compact)) out.push_back(std::move(*der));
    pos = e + end.size();
  }
  return out;
}

std::vector<std::string> read_pem_certificates(std::string_view pem) {
  return read_pem_blocks(pem, "CERTIFICATE");
}

// Parsing serves only as a check here: the result is the DER, which the caller parses again when
// it needs the key.
std::optional<std::string> read_pem_pkcs8_key(std::string_view pem) {
  for (auto& der : read_pem_blocks(pem, "PRIVATE KEY")) {
    if (parse_pkcs8_key(der)) return std::move(der);
    return std::nullopt;  // the first block decides
  }
  return std::nullopt;
}

std::optional<std::string> compute_spki_pin(std::string_view cert_der) {
  X509Ptr cert = parse_der_certificate(cert_der);
  if (!cert) return std::nullopt;
  return spki_pin_of(cert.get());
}

// If the first decoded block is no X.509 certificate the result is empty; later blocks are not
// tried.
std::optional<std::string> spki_pin_of_first_certificate(std::string_view pem) {
  auto certs = read_pem_certificates(pem);
  if (certs.empty()) return std::nullopt;
  return compute_spki_pin(certs.front());
}

namespace {

// Borrows the key, which the caller still owns afterwards. Passing an empty text to the fail
// helper makes it report the OpenSSL error queue.
core::Result<std::string> csr_for_key(EVP_PKEY* key) {
  auto fail = [](std::string_view what) {
    return core::fail(core::WorkerError::certificate_generation(
        fmt::format("csr params: {}", what.empty() ? last_openssl_error() : std::string(what))));
  };
  X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return fail({});
  // The name belongs to the request: it is filled in place and must not be freed here.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(
          name, "CN", MBSTRING_UTF8,
          reinterpret_cast<const unsigned char*>(kCsrPlaceholderSubject.data()),
          static_cast<int>(kCsrPlaceholderSubject.size()), -1, 0) != 1) {
    return fail({});
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return fail({});
  // Signing follows the setters because the signature covers the version, subject and public key.
  // On success the call returns the signature's length, not 1, hence the comparison with zero.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return core::fail(core::WorkerError::certificate_generation(
        fmt::format("csr sign: {}", last_openssl_error())));
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) return fail({});
  return bio_to_string(bio.get());
}

}  // namespace

// The request and the key text come from one key object, so a certificate issued for the request
// fits key_pem. Nothing is stored here: if the caller drops the result, the key is gone.
core::Result<KeyAndCsr> generate_worker_key_and_csr() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) {
    return core::fail(core::WorkerError::certificate_generation(
        fmt::format("keypair: {}", last_openssl_error())));
  }
  auto csr = csr_for_key(key.get());
  if (!csr) return core::fail(csr.error());
  auto key_pem = pkcs8_pem_of(key.get());
  if (!key_pem) {
    return core::fail(core::WorkerError::certificate_generation(
        fmt::format("keypair: {}", last_openssl_error())));
  }
  return KeyAndCsr{std::move(*csr), std::move(*key_pem)};
}

// The request carries the public half of the given key, so a certificate issued for it can be used
// with the key already held.
core::Result<std::string> csr_for_existing_key(std::string_view key_pem) {
  auto der = read_pem_pkcs8_key(key_pem);
  PkeyPtr key = der ? parse_pkcs8_key(*der) : nullptr;
  if (!key) {
    return core::fail(core::WorkerError::certificate_generation(
        "load key: no PKCS#8 private key in the PEM text"));
  }
  return csr_for_key(key.get());
}

}  // namespace tarn::identity
