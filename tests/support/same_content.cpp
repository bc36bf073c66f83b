#include "support/same_content.hpp"

#include <cstring>
#include <fstream>
#include <string>

namespace tarn::test {

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  const auto size = std::filesystem::file_size(a, ea);
  if (ea || size != std::filesystem::file_size(b, eb) || eb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  constexpr std::size_t kBlock = 1 << 20;
  std::string ba(kBlock, '\0'), bb(kBlock, '\0');
  for (;;) {
    fa.read(ba.data(), kBlock);
    fb.read(bb.data(), kBlock);
    const auto na = fa.gcount(), nb = fb.gcount();
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) {
      return false;
    }
    // A short read is the end of a file, or an error, which eof() tells apart.
    if (na == 0 || !fa || !fb) return fa.eof() && fb.eof();
  }
}

}  // namespace tarn::test
