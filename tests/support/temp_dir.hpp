// A temporary directory removed with everything in it when the fixture ends.
#pragma once

#include <filesystem>
#include <string>

namespace tarn::test {

class TempDir {
 public:
  TempDir();
  // Under `base` instead of the default temporary directory (/dev/shm for another
  // filesystem, say).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file (creating parents).
void write_text(const std::filesystem::path& p, const std::string& text);
std::string read_text(const std::filesystem::path& p);
// The permission bits of p itself (a link is not followed); 0 when it does not exist.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace tarn::test
