// Loopback helpers for tests that talk to a listening worker: a free port, and an HTTP
// request made with the curl tool (status line and headers included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarn::test {

// A loopback TCP port nobody listens on at the moment.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs a shell command and returns its standard output.
inline std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The whole response to a request for `path` on 127.0.0.1:port; `options` go to curl.
inline std::string curl(std::uint16_t port, const std::string& path = "/",
                        const std::string& options = "") {
  return capture("curl -s -i --max-time 5 " + options +
                 " http://127.0.0.1:" + std::to_string(port) + path + " 2>/dev/null");
}

}  // namespace tarn::test
