// A certificate authority made per test with OpenSSL: CA, server and client certificates,
// CSR signing, pins and enrollment tokens.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::test {

struct IssuedCert {
  std::string cert_pem;   // the certificate alone
  std::string key_pem;    // PKCS#8
  std::string not_after;  // RFC 3339 UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

class TestCa {
 public:
  explicit TestCa(std::string common_name = "tarn test CA");
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;
  ~TestCa();

  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }
  // SPKI pin of the CA (base64url, no padding).
  std::string pin() const;

  // A server certificate for 127.0.0.1, ::1 and localhost (plus `names`: DNS names, or
  // addresses written "IP:{address}"), valid from
  // `not_before_offset` to `valid_for` from now.
  IssuedCert issue_server(std::vector<std::string> extra_names = {},
                          std::chrono::seconds valid_for = std::chrono::hours(24),
                          std::chrono::seconds not_before_offset = std::chrono::seconds(-60)) const;
  IssuedCert issue_client(std::string_view common_name,
                          std::chrono::seconds valid_for = std::chrono::hours(24)) const;
  // A client certificate with one SubjectAltName extension per element, each in OpenSSL's
  // configuration form ("URI:tarn://worker/a,URI:…"); none when the list is empty.
  IssuedCert issue_client_with_alt_names(std::string_view common_name,
                                         const std::vector<std::string>& alt_name_extensions) const;
  // Signs a PKCS#10 request (PEM) as a client certificate valid from `not_before_offset` to
  // `valid_for` from now, with that extended key usage in OpenSSL's configuration form
  // ("clientAuth", "serverAuth", ...; none when empty); empty cert_pem when it does not
  // parse or its signature is bad.
  IssuedCert sign_csr(std::string_view csr_pem, std::chrono::seconds valid_for,
                      std::chrono::seconds not_before_offset = std::chrono::seconds(-60),
                      std::string_view extended_key_usage = "clientAuth") const;
  // A subordinate CA signed by this one, with that extended key usage (none when empty),
  // valid from `not_before_offset` to `valid_for` from now.
  TestCa issue_intermediate(
      std::string common_name, std::string_view extended_key_usage = {},
      std::chrono::seconds valid_for = std::chrono::hours(24 * 30),
      std::chrono::seconds not_before_offset = std::chrono::seconds(-3600)) const;
  // Another certificate of this CA, its name and key, issued by `issuer` (another CA, or
  // the one that issued this) and valid from `not_before_offset` to `valid_for` from now: a
  // renewed or expired copy, or a cross-signed one.
  std::string copy_certified_by(const TestCa& issuer, std::chrono::seconds valid_for,
                                std::chrono::seconds not_before_offset) const;
  // A chain for the request: the leaf signed by a fresh subordinate CA of this one whose
  // extended key usage is `intermediate_usage` (none when empty), then that CA, valid from
  // `intermediate_not_before` to `intermediate_valid_for` from now.
  std::string sign_csr_under_intermediate(
      std::string_view csr_pem, std::chrono::seconds valid_for,
      std::string_view intermediate_usage = {},
      std::chrono::seconds intermediate_valid_for = std::chrono::hours(24 * 30),
      std::chrono::seconds intermediate_not_before = std::chrono::seconds(-3600)) const;

 private:
  struct Key;
  TestCa(std::string cert_pem, std::string key_pem);
  std::string cert_pem_;
  std::string key_pem_;
};

// SPKI pin of the first certificate of a PEM text ("" when none).
std::string pin_of_pem(std::string_view pem);
// A well-formed enrollment token for the pin with a fixed or given 43-character secret.
std::string make_enrollment_token(
    std::string_view pin, std::string_view secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlY3J");

}  // namespace tarn::test
