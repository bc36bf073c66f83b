// SHA-256 fed piece by piece, with the digest as 64 lower-case hexadecimal digits: unit
// identities, plan digests and file hashes all write it that way.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarn::core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(std::span<const unsigned char> bytes);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::string hex_digest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of the bytes in one call.
std::string sha256_hex(std::string_view bytes);

}  // namespace tarn::core
