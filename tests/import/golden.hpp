// The byte-exact replies the import tests compare with, under tests/import/golden/.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tarn::import::golden {

// The file's text without its trailing newlines.
inline std::string text(const std::string& name) {
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/tests/import/golden/" + name);
  std::stringstream s;
  s << in.rdbuf();
  std::string out = s.str();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarn::import::golden
