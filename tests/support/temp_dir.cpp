/*
 * Gives tests scratch space on disk: a uniquely named directory tied to an object's lifetime, and
 * helpers to fill and inspect files.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <sys/stat.h>
#include <cstdlib>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarn::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& base) {
  // mkdtemp overwrites the X's in this buffer, so path_ is set only afterwards.
  std::string tmpl = (base / "tarn-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, a failed removal doesn't throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  // Drops the file type, keeps setuid, setgid and sticky: 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace tarn::test
