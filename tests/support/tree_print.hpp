// Every entry of a tree, links not followed: a file by its inode and sha256, a link by its
// target, a directory by its inode. Equal prints: nothing was replaced, rewritten or taken.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "support/command_output.hpp"

namespace tarn::test {

inline std::map<std::string, std::string> tree_print(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> print;
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      print[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const std::string sum = capture("sha256sum '" + e.path().string() + "'").substr(0, 64);
      print[rel] = fmt::format("{} {}", inode(e.path()), sum);
    } else {
      print[rel] = fmt::format("dir {}", inode(e.path()));
    }
  }
  return print;
}

}  // namespace tarn::test
