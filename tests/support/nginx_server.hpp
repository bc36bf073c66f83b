// nginx serving a directory on a free loopback port, for tests and benches that need a real
// HTTP server with byte ranges and keep-alive. One process in the foreground (no master),
// everything it writes under its own temporary prefix; stopped with SIGTERM at the end.
//
//   test::NginxServer nginx(files.path());
//   download(nginx.url("/model.bin"));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarn::test {

class NginxServer {
 public:
  // Throws when nginx does not start within 10 s.
  explicit NginxServer(std::filesystem::path root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}".
  std::string url(const std::string& path) const;

  // The Range header of every request of the path so far, in order ("" without one).
  std::vector<std::string> ranges_seen(const std::string& path) const;
  // The connection number of every request of the path so far, in order: equal numbers
  // are requests that came over one kept-alive connection.
  std::vector<std::string> connections_seen(const std::string& path) const;

  static bool available();

 private:
  bool start_on(std::uint16_t port);
  std::filesystem::path root_;
  TempDir prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarn::test
