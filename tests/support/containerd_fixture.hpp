// A real containerd for tests: its own config with root, state and sockets under a temp dir
// and the CRI plugin off (more plugins can be switched off to make calls fail).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarn::test {

class Containerd {
 public:
  explicit Containerd(std::vector<std::string> disabled_plugins = {});
  ~Containerd();
  bool running() const { return running_; }
  std::filesystem::path socket() const { return dir_.path() / "containerd.sock"; }
  // Runs `ctr -a {socket} -n moby {args}`; its exit status.
  int ctr(const std::string& args) const;

 private:
  TempDir dir_;
  int pid_ = -1;
  bool running_ = false;
};

// A Docker image registry (Debian's docker-registry) on a free 127.0.0.1 port, storage in a
// temp dir, no TLS.
class ImageRegistry {
 public:
  ImageRegistry();
  ~ImageRegistry();
  bool running() const { return running_; }
  std::string address() const;  // "127.0.0.1:{port}"

 private:
  TempDir dir_;
  int pid_ = -1;
  unsigned port_ = 0;
  bool running_ = false;
};

}  // namespace tarn::test
