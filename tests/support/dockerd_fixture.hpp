// A real Docker engine for tests: dockerd with its data and exec roots under a temp dir,
// no networking of its own, and a small proxy in front of it that rewrites the worker's
// "/v1.45/" prefix to the "/v1.41/" this engine speaks.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace tarn::test {

class DockerEngine {
 public:
  // Starts dockerd and the proxy; running() is false when dockerd is missing or did not
  // answer in time (tests then skip).
  DockerEngine();
  ~DockerEngine();
  bool running() const { return running_; }
  // The proxy's socket, for DOCKER_HOST=unix://…
  std::filesystem::path socket() const { return dir_.path() / "proxy.sock"; }
  // Runs the docker command-line client against the engine; its exit status.
  int docker(const std::string& args) const;

 private:
  void proxy_loop();
  TempDir dir_;
  int pid_ = -1;
  int listen_fd_ = -1;
  bool running_ = false;
  std::atomic<bool> stop_{false};
  std::thread proxy_;
};

}  // namespace tarn::test
