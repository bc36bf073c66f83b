// Signed fixtures made by the real minisign tool with the build tree's test release key
// (the key the selfupdate tests embed) or with a key pair made for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarn::test {

struct MinisignKey {
  std::filesystem::path secret;
  std::string public_text;  // the base64 line of the public key file
};

inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

inline std::string public_line(const std::filesystem::path& pub) {
  std::ifstream in(pub);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

inline MinisignKey build_tree_release_key() {
  const std::filesystem::path dir = TARN_TEST_RELEASE_KEY_DIR;
  return {dir / "minisign.key", public_line(dir / "minisign.pub")};
}

// A fresh key pair in `dir`.
inline MinisignKey make_minisign_key(const std::filesystem::path& dir) {
  const auto pub = dir / "other.pub";
  const auto key = dir / "other.key";
  const std::string cmd =
      "minisign -G -W -f -p " + quoted(pub) + " -s " + quoted(key) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return {key, public_line(pub)};
}

// Signs the file with minisign (prehashed, or the legacy format) and returns the
// signature file's text; empty when minisign failed.
inline std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file,
                                 const std::string& trusted_comment, bool legacy = false) {
  const auto sig = file.string() + ".minisig";
  std::filesystem::remove(sig);
  const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                          quoted(key.secret) + " -m " + quoted(file) + " -x " + quoted(sig) +
                          " -t " + quoted(trusted_comment) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_text(sig);
}

}  // namespace tarn::test
