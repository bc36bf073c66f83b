// A client's TCP connection to a loopback listener, as raw as a hostile peer's: a receive
// buffer as small as the kernel allows when asked (so that a client that stops reading fills
// its window soon), a departure by reset, and a look at how the server ended it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarn::test {

class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port, bool small_window = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (small_window) {
      const int size = 4096;
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // Bounds a hang of the test, never the behaviour under test.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  // Leaves with a reset, as a client that is killed or gives up does.
  void reset() {
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }
  // Leaves in good order: a FIN after whatever was sent.
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Whether the server closed the connection (the end or a reset, not a time-out), reading
  // and dropping whatever it sent before.
  bool closed_by_server() const {
    char b[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n > 0) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tarn::test
