// Loopback helpers for tests that talk to a listening worker: a free port, and an HTTP
// request made with the curl tool (status line and headers included).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "support/command_output.hpp"
#include "support/eventually.hpp"

namespace tarn::test {

// A loopback TCP port nobody listens on, for a peer that binds it later (or for a closed
// port). The kernel hands ports of the ephemeral range to every bind(0) and connect() on
// the machine, so a port taken from there can be taken again by a parallel test before the
// peer binds it. This port lies below that range instead, and the lock file it gets in
// kPortLockDir keeps it from every other test process until this process ends.
inline constexpr const char* kPortLockDir = "/tmp/tarn-test-ports";

inline std::uint16_t free_port() {
  static std::mutex mutex;
  static std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^
                               static_cast<unsigned>(std::random_device{}()));
  const std::lock_guard lock(mutex);
  unsigned low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  constexpr unsigned kFirst = 10000;
  if (low > kFirst + 1000) {
    ::mkdir(kPortLockDir, 01777);
    const unsigned count = low - kFirst;
    const unsigned start = static_cast<unsigned>(pick()) % count;
    for (unsigned i = 0; i < count; ++i) {
      const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % count);
      char path[64];
      std::snprintf(path, sizeof path, "%s/%u", kPortLockDir, static_cast<unsigned>(port));
      const int held = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (held < 0) continue;
      if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
        ::close(held);
        continue;
      }
      // Free on every address right now (listening or lingering sockets included).
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      const bool unused = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(probe);
      if (unused) return port;  // `held` stays open (and locked) for the process's life
      ::close(held);
    }
  }
  // No room below the ephemeral range: any port the kernel has free now.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening TCP socket on an ephemeral port of the address (host byte order; loopback
// unless told), with SO_REUSEADDR; -1 when it cannot be made. The port is stored in `port`.
inline int listen_tcp(std::uint16_t& port, in_addr_t address = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits until something accepts TCP connections on ipv4:port (a server in a container
// that is still starting); false only after `limit`, which bounds a hang.
inline bool wait_until_listening(const std::string& ipv4, std::uint16_t port,
                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) return false;
  return eventually(
      [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool accepted =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        return accepted;
      },
      limit, std::chrono::milliseconds(50));
}

// The whole response to a request for `path` on 127.0.0.1:port; `options` go to curl.
inline std::string curl(std::uint16_t port, const std::string& path = "/",
                        const std::string& options = "") {
  return capture("curl -s -i --max-time 5 " + options +
                 " http://127.0.0.1:" + std::to_string(port) + path + " 2>/dev/null");
}

}  // namespace tarn::test
