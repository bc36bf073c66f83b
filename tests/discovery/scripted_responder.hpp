// A discovery responder on 127.0.0.1 driven by a script: each query it receives is recorded
// and answered with the datagrams the script returns for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

inline int bind_loopback_udp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class ScriptedResponder {
 public:
  // The datagrams to send back for the n-th query (0-based).
  using Script = std::function<std::vector<std::string>(const std::string& query, int n)>;

  // With `answer_from_elsewhere`, answers leave from a second socket (another source port),
  // as a responder that is not the probed address would.
  explicit ScriptedResponder(Script script, bool answer_from_elsewhere = false)
      : script_(std::move(script)), fd_(bind_loopback_udp()) {
    reply_fd_ = answer_from_elsewhere ? bind_loopback_udp() : fd_;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedResponder() {
    stop_ = true;
    thread_.join();
    if (reply_fd_ != fd_) ::close(reply_fd_);
    ::close(fd_);
  }
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  std::uint16_t port() const { return local_port(fd_); }
  std::vector<std::string> queries() const {
    std::lock_guard l(m_);
    return queries_;
  }

 private:
  void serve() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string q(buf, static_cast<std::size_t>(n));
      int index;
      {
        std::lock_guard l(m_);
        index = static_cast<int>(queries_.size());
        queries_.push_back(q);
      }
      for (const auto& d : script_(q, index)) {
        ::sendto(reply_fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Script script_;
  int fd_;
  int reply_fd_;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<std::string> queries_;
  std::thread thread_;
};

}  // namespace tarn::test
