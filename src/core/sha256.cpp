/*
 * Computes SHA-256 over bytes fed in pieces and gives the digest as hex, through an OpenSSL
 * context that each hasher owns.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include "core/panic.hpp"
#include "core/util.hpp"

namespace tarn::core {

struct Sha256::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
  void init() {
    // Only an allocation failure inside OpenSSL makes this fail: a bug-level condition.
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      throw Panic("SHA-256 context could not be initialised");
    }
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->init();
}
Sha256::~Sha256() = default;
// A moved-from hasher has no context left; assign to it before using it again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

void Sha256::update(std::span<const unsigned char> bytes) {
  EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), md, &len);
  // A finalised context takes no more data, so it is set up again for a new message.
  ctx_->init();
  // len is 32 for SHA-256, so the rest of the larger buffer is left out.
  return to_hex({md, len});
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

}  // namespace tarn::core
