/*
 * Issues throwaway X.509 certificates through OpenSSL for TLS tests: self-signed CAs,
 * intermediates, server and client leaves, and leaves for a caller's CSR. A CA keeps just its
 * certificate and private key as PEM text; an issuing method parses both back, builds the
 * extension list for its kind of certificate and hands over to make_cert, which fills in and signs
 * the result. Output is PEM text again, so no OpenSSL object outlives a call. OpenSSL failures
 * that are checked end in die, which throws, while unreadable CSRs and unreadable certificates
 * given to pin_of_pem yield empty results. The pin is computed from the public key alone, so
 * certificates that share a key share a pin.
 */
#include "support/controller/test_pki.hpp"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tarn::test {
namespace {

// One stateless deleter serves the four OpenSSL types through overloads, so each unique_ptr below
// releases its object with the matching free function, even when die throws midway.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;
using ReqPtr = std::unique_ptr<X509_REQ, Free>;

// ERR_get_error takes the oldest entry off the thread's error queue, so leftovers from an earlier
// failure would be reported here in place of the real cause. That is why code that tolerates a
// failure clears the queue.
[[noreturn]] void die(std::string_view what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(fmt::format("test PKI: {}: {}", what, buf));
}

// The memory behind data still belongs to the BIO, hence the copy into a string before the caller
// frees it.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

KeyPtr new_key() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) die("keygen");
  return k;
}

// The null cipher and password arguments write the key unencrypted, which lets key_from_pem read
// it back without a passphrase.
std::string key_pem_of(EVP_PKEY* k) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("key pem");
  }
  return bio_text(b.get());
}

std::string cert_pem_of(X509* c) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(b.get(), c) != 1) die("cert pem");
  return bio_text(b.get());
}

// Returns null instead of throwing when the text doesn't parse, so callers decide: pin_of_pem
// answers an empty string, copy_certified_by throws. Only the first certificate of a PEM chain is
// read.
X509Ptr cert_from_pem(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr c(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return c;
}

KeyPtr key_from_pem(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr k(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  if (!k) die("read key");
  return k;
}

// struct tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 print as
// 2025-01. The time is UTC, hence the fixed Z.
std::string rfc3339(const ASN1_TIME* t) {
  std::tm tm{};
  ASN1_TIME_to_tm(t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The context tells OpenSSL where to look up computed values: "hash" digests the public key of
// cert, and "keyid" copies the subject key identifier of issuer. Both must therefore be in place
// before the call. X509_add_ext stores a copy, so ext is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds and signs a certificate for `pub`.
X509Ptr make_cert(EVP_PKEY* pub, std::string_view cn, X509* issuer, EVP_PKEY* issuer_key,
                  std::chrono::seconds valid_for, std::chrono::seconds not_before_offset,
                  const std::vector<std::pair<int, std::string>>& exts) {
  X509Ptr c(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that permits extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes, because a leading byte of 0x80 or
  // more would need a zero byte in front to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  // Both offsets count from now, not from each other: -60 and 86400 seconds give a window of 24
  // hours and one minute. A negative valid_for produces a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), static_cast<long>(not_before_offset.count()));
  X509_gmtime_adj(X509_getm_notAfter(c.get()), static_cast<long>(valid_for.count()));
  X509_set_pubkey(c.get(), pub);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  // Without an issuer the certificate names itself, which works only because its subject was
  // filled in just above.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  // A self-signed certificate gets no authority key identifier. For the others, the issuer has a
  // subject key identifier to copy if it was made by this function.
  if (issuer) add_ext(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  // Extensions are appended in list order, and a repeated nid yields a second extension, not a
  // replacement.
  for (const auto& [nid, value] : exts) add_ext(c.get(), iss, nid, value);
  // The signature covers the fields and extensions set above, so signing has to stay last.
  if (X509_sign(c.get(), issuer_key, EVP_sha256()) <= 0) die("sign");
  return c;
}

}  // namespace

// Passing no issuer and the CA's own key makes the root self-signed. It is valid from an hour ago
// until 30 days from now.
TestCa::TestCa(std::string common_name) {
  KeyPtr key = new_key();
  X509Ptr cert = make_cert(key.get(), common_name, nullptr, key.get(), std::chrono::hours(24 * 30),
                           std::chrono::seconds(-3600),
                           {{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}});
  cert_pem_ = cert_pem_of(cert.get());
  key_pem_ = key_pem_of(key.get());
}

// Adopts an existing pair as it is, without checking that the key belongs to the certificate;
// issue_intermediate builds its result this way.
TestCa::TestCa(std::string cert_pem, std::string key_pem)
    : cert_pem_(std::move(cert_pem)), key_pem_(std::move(key_pem)) {}
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;
TestCa::~TestCa() = default;

std::string TestCa::pin() const {
  return pin_of_pem(cert_pem_);
}

IssuedCert TestCa::issue_server(std::vector<std::string> extra_names,
                                std::chrono::seconds valid_for,
                                std::chrono::seconds not_before_offset) const {
  X509Ptr ca = cert_from_pem(cert_pem_);
  KeyPtr ca_key = key_from_pem(key_pem_);
  KeyPtr key = new_key();
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& n : extra_names) san += (n.starts_with("IP:") ? "," : ",DNS:") + n;
  X509Ptr c = make_cert(key.get(), "tarn test controller", ca.get(), ca_key.get(), valid_for,
                        not_before_offset,
                        {{NID_basic_constraints, "critical,CA:FALSE"},
                         {NID_ext_key_usage, "serverAuth"},
                         {NID_subject_alt_name, san}});
  return {cert_pem_of(c.get()), key_pem_of(key.get()), rfc3339(X509_get0_notAfter(c.get()))};
}

IssuedCert TestCa::issue_client(std::string_view common_name,
                                std::chrono::seconds valid_for) const {
  X509Ptr ca = cert_from_pem(cert_pem_);
  KeyPtr ca_key = key_from_pem(key_pem_);
  KeyPtr key = new_key();
  X509Ptr c = make_cert(
      key.get(), common_name, ca.get(), ca_key.get(), valid_for, std::chrono::seconds(-60),
      {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}});
  return {cert_pem_of(c.get()), key_pem_of(key.get()), rfc3339(X509_get0_notAfter(c.get()))};
}

// Each string becomes a subjectAltName extension of its own, so two entries give a certificate
// carrying that extension twice, unlike the single comma-joined one in issue_server.
IssuedCert TestCa::issue_client_with_alt_names(
    std::string_view common_name, const std::vector<std::string>& alt_name_extensions) const {
  X509Ptr ca = cert_from_pem(cert_pem_);
  KeyPtr ca_key = key_from_pem(key_pem_);
  KeyPtr key = new_key();
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_ext_key_usage, "clientAuth"}};
  for (const auto& san : alt_name_extensions) exts.emplace_back(NID_subject_alt_name, san);
  X509Ptr c = make_cert(key.get(), common_name, ca.get(), ca_key.get(), std::chrono::hours(24),
                        std::chrono::seconds(-60), exts);
  return {cert_pem_of(c.get()), key_pem_of(key.get()), rfc3339(X509_get0_notAfter(c.get()))};
}

// Takes only the public key from the request; its subject and requested extensions are ignored and
// the CN is fixed. The key field of the result stays empty because the requester holds the private
// key.
IssuedCert TestCa::sign_csr(std::string_view csr_pem, std::chrono::seconds valid_for,
                            std::chrono::seconds not_before_offset,
                            std::string_view extended_key_usage) const {
  BioPtr b(BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size())));
  ReqPtr req(PEM_read_bio_X509_REQ(b.get(), nullptr, nullptr, nullptr));
  if (!req) {
    ERR_clear_error();
    return {};
  }
  KeyPtr pub(X509_REQ_get_pubkey(req.get()));
  // Checking the request's self-signature proves that the requester owns the private key. A
  // failure gives an empty IssuedCert, as with unreadable PEM, so callers detect refusal by the
  // empty cert_pem.
  if (!pub || X509_REQ_verify(req.get(), pub.get()) != 1) {
    ERR_clear_error();
    return {};
  }
  X509Ptr ca = cert_from_pem(cert_pem_);
  KeyPtr ca_key = key_from_pem(key_pem_);
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"}};
  // An empty usage leaves the extension out altogether, which places no restriction on what the
  // key may be used for.
  if (!extended_key_usage.empty()) {
    exts.emplace_back(NID_ext_key_usage, std::string(extended_key_usage));
  }
  X509Ptr c = make_cert(pub.get(), "tarn test worker", ca.get(), ca_key.get(), valid_for,
                        not_before_offset, exts);
  return {cert_pem_of(c.get()), {}, rfc3339(X509_get0_notAfter(c.get()))};
}

// The returned CA can issue in its own right, but holds just its own certificate; the parent's is
// not appended, so callers assemble the chain.
TestCa TestCa::issue_intermediate(std::string common_name, std::string_view extended_key_usage,
                                  std::chrono::seconds valid_for,
                                  std::chrono::seconds not_before_offset) const {
  X509Ptr ca = cert_from_pem(cert_pem_);
  KeyPtr ca_key = key_from_pem(key_pem_);
  KeyPtr key = new_key();
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}};
  if (!extended_key_usage.empty()) {
    exts.emplace_back(NID_ext_key_usage, std::string(extended_key_usage));
  }
  X509Ptr c =
      make_cert(key.get(), common_name, ca.get(), ca_key.get(), valid_for, not_before_offset, exts);
  return TestCa(cert_pem_of(c.get()), key_pem_of(key.get()));
}

// Cross-certifies this CA: same key and common name, but signed by issuer. Leaves signed by this
// CA can then chain through either certificate, and the copy has the same pin.
std::string TestCa::copy_certified_by(const TestCa& issuer, std::chrono::seconds valid_for,
                                      std::chrono::seconds not_before_offset) const {
  X509Ptr own = cert_from_pem(cert_pem_);
  if (!own) die("read certificate");
  KeyPtr key = key_from_pem(key_pem_);
  X509Ptr by = cert_from_pem(issuer.cert_pem_);
  KeyPtr by_key = key_from_pem(issuer.key_pem_);
  char cn[256] = "";
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(own.get()), NID_commonName, cn, sizeof cn) <
      0) {
    die("common name");
  }
  X509Ptr c = make_cert(key.get(), cn, by.get(), by_key.get(), valid_for, not_before_offset,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}});
  return cert_pem_of(c.get());
}

std::string TestCa::sign_csr_under_intermediate(
    std::string_view csr_pem, std::chrono::seconds valid_for, std::string_view intermediate_usage,
    std::chrono::seconds intermediate_valid_for,
    std::chrono::seconds intermediate_not_before) const {
  const TestCa issuer = issue_intermediate("issuing CA", intermediate_usage, intermediate_valid_for,
                                           intermediate_not_before);
  // Leaf first, then its issuer, the order in which TLS presents a chain. The intermediate's key
  // is discarded on return, so every call uses a new intermediate.
  return issuer.sign_csr(csr_pem, valid_for).cert_pem + issuer.cert_pem();
}

// Hashes the DER SubjectPublicKeyInfo with SHA-256 and encodes the digest as unpadded base64url.
std::string pin_of_pem(std::string_view pem) {
  X509Ptr c = cert_from_pem(pem);
  if (!c) return {};
  // Starting from null makes i2d_X509_PUBKEY allocate the buffer itself, which is why OPENSSL_free
  // releases it.
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(c.get()), &der);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(n), digest);
  OPENSSL_free(der);
  // 32 bytes encode to 44 characters plus the terminating NUL that EVP_EncodeBlock writes, so 48
  // is enough. The returned length omits the NUL, and dropping the single '=' leaves 43
  // characters.
  std::string b64(48, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, 32);
  b64.resize(static_cast<std::size_t>(len));
  for (char& ch : b64) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// A base64url pin may itself contain '_', so the first underscore after the prefix is not
// necessarily the separator; the 43-character length of a pin from pin_of_pem locates it.
std::string make_enrollment_token(std::string_view pin, std::string_view secret) {
  return fmt::format("{}{}_{}", core::kEnrollmentTokenPrefix, pin, secret);
}

}  // namespace tarn::test
