// A peer for the harnesses whose parser reads from a socket: it accepts connections on a
// loopback TCP port or a Unix socket, one at a time, and hands each to a function that
// answers it (typically: read the request, write the fuzz input, close). Traffic stays on
// the machine.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/harness.hpp"

namespace tarn::fuzz {

class AnswerPeer {
 public:
  using Answer = std::function<void(int fd)>;

  // A loopback TCP listener on a free port.
  explicit AnswerPeer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    TARN_FUZZ_CHECK(fd_ >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    TARN_FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    socklen_t len = sizeof a;
    TARN_FUZZ_CHECK(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    port_ = ntohs(a.sin_port);
    start();
  }

  // A Unix socket listener at path.
  AnswerPeer(const std::filesystem::path& path, Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    TARN_FUZZ_CHECK(fd_ >= 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    TARN_FUZZ_CHECK(path.native().size() < sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    ::unlink(path.c_str());
    TARN_FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    start();
  }

  ~AnswerPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  AnswerPeer(const AnswerPeer&) = delete;
  AnswerPeer& operator=(const AnswerPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Helpers for answers.
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send_some(fd, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer stops sending (or the connection fails).
  static void drain(int fd) {
    char buf[4096];
    while (recv_some(fd, buf, sizeof buf) > 0) {
    }
  }

 private:
  void start() {
    TARN_FUZZ_CHECK(::listen(fd_, 16) == 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        answer_(c);
        ::close(c);
      }
    });
  }

  Answer answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarn::fuzz
