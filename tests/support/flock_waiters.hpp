// Whether a process or thread waits for an flock on a file: the kernel lists each waiter in
// /proc/locks ("-> FLOCK ...") with the file's inode, a state a test can wait for instead of
// guessing how long a blocked writer takes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarn::test {

inline bool someone_waits_for_flock(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // "... -> FLOCK  ADVISORY  WRITE {pid} {major}:{minor}:{inode} 0 EOF". Only the inode is
  // compared: a layered file system may name another device than stat does.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace tarn::test
