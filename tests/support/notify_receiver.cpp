/*
 * Binds a Unix datagram socket and points NOTIFY_SOCKET at it, so that code in this process that
 * reports to a service manager reaches the test instead. The variable is set only after the bind,
 * so a sender that reads it finds a bound socket. It belongs to the whole process: a second
 * receiver takes it over from the first.
 */
#include "support/notify_receiver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/util.hpp"

namespace tarn::test {

NotifyReceiver::NotifyReceiver(bool abstract) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len = 0;
  if (abstract) {
    const std::string name = "tarn-notify-test-" + core::new_uuid_v4();
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The zero byte left at sun_path[0] marks the name as abstract. The length stops right after
    // the name, because trailing zeros would count as part of it.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    value_ = "@" + name;
  } else {
    value_ = (dir_ / "notify").string();
    std::memcpy(addr.sun_path, value_.data(), value_.size());
    len = sizeof addr;
  }
  // The kernel then names the sender of every datagram, as the service manager learns it.
  const int on = 1;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("cannot bind the notify socket stand-in");
  }
  ::setenv("NOTIFY_SOCKET", value_.c_str(), 1);
}

NotifyReceiver::~NotifyReceiver() {
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd_);
}

std::optional<NotifyDatagram> NotifyReceiver::receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
  char buf[4096];
  // Room for the credentials and up to four descriptors, aligned because the CMSG macros read
  // headers in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 4)];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return std::nullopt;
  NotifyDatagram d{std::string(buf, static_cast<std::size_t>(n)), {}};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      d.sender = cred.pid;
    }
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // cmsg_len includes the header: on 64-bit Linux two descriptors give (24 - 16) / 4 = 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        d.fds.push_back(fd);
      }
    }
  }
  return d;
}

}  // namespace tarn::test
