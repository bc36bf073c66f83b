// PEM reading, SPKI pins, and the node's key pair and certificate requests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tarn::identity {

// Decoded bodies of every "-----BEGIN {label}-----" … "-----END {label}-----" block, in
// order. White space inside a block is dropped; a block that is not canonical padded
// base64 is skipped; text outside blocks is ignored.
std::vector<std::string> read_pem_blocks(std::string_view pem, std::string_view label);
// Every "CERTIFICATE" block as DER, in order.
std::vector<std::string> read_pem_certificates(std::string_view pem);
// The first "PRIVATE KEY" block (PKCS#8 DER) that parses as a private key.
std::optional<std::string> read_pem_pkcs8_key(std::string_view pem);

// URL-safe base64 without padding of SHA-256 over the certificate's DER
// SubjectPublicKeyInfo (43 characters); nothing when the bytes are no X.509 certificate.
std::optional<std::string> compute_spki_pin(std::string_view cert_der);
std::optional<std::string> spki_pin_of_first_certificate(std::string_view pem);

// Base64 helpers: strict standard alphabet with canonical padding; URL-safe unpadded.
std::optional<std::string> decode_base64_strict(std::string_view text);
std::string base64url_nopad(std::span<const unsigned char> bytes);
// DER → PEM with 64-character lines.
std::string der_to_pem(std::string_view der, std::string_view label);

struct KeyAndCsr {
  std::string csr_pem;
  std::string key_pem;  // PKCS#8, "PRIVATE KEY"
};

// A fresh RSA-2048 key and a PKCS#10 request for it (fixed placeholder subject, no
// alternative names). CertificateGeneration "keypair: {}" / "csr params: {}".
core::Result<KeyAndCsr> generate_worker_key_and_csr();
// The same kind of request for an existing PKCS#8 PEM key; "load key: {}" when unreadable.
core::Result<std::string> csr_for_existing_key(std::string_view key_pem);

// The CN every request carries; the controller does not interpret it.
inline constexpr std::string_view kCsrPlaceholderSubject = "tarnwell-worker";

}  // namespace tarn::identity
