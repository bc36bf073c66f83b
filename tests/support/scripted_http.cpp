/*
 * Accepts connections on one thread and serves each on a thread of its own, where serve() reads
 * one request, records it, sends the handler's bytes and closes. m_ guards the recorded requests
 * and the list of client threads. The handler runs outside that lock, so it can run for several
 * connections at once.
 */
#include "support/scripted_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace tarn::test {

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 64);
  // Port 0 was bound, so the kernel chose a free port, which is read back here.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait lets the loop notice stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(m_);
      clients_.emplace_back([this, c] { serve(c); });
    }
  });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  thread_.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard l(m_);
    // The accept thread has ended, so no client can be added. The joins happen without the lock,
    // since serve() needs it to record its request.
    clients.swap(clients_);
  }
  for (auto& t : clients) t.join();
  ::close(fd_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard l(m_);
  return requests_;
}

std::string ScriptedHttpServer::response(unsigned status, const std::string& body,
                                         const std::string& headers) {
  return fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     headers, body.size(), body);
}

void ScriptedHttpServer::serve(int client) {
  std::string data;
  char buf[65536];
  auto read_more = [&]() {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!read_more()) {
      ::close(client);
      return;
    }
  }
  ScriptedRequest req;
  const std::size_t end = data.find("\r\n\r\n") + 4;
  req.head = data.substr(0, end);
  const std::string line = req.head.substr(0, req.head.find("\r\n"));
  req.method = line.substr(0, line.find(' '));
  // The target lies between the first and last space: in "GET /a HTTP/1.1" these are at 3 and 6,
  // giving 2 characters.
  req.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  std::string lower = req.head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t want = 0;
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, line break and colon included; lowering the case kept
    // the offsets.
    want = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }
  // Part of the body may have come with the head. A client that stops early leaves it short.
  while (data.size() - end < want && read_more()) {
  }
  req.body = data.substr(end, want);
  {
    std::lock_guard l(m_);
    // Recorded before the handler runs, so a client that has its answer finds its request in
    // requests().
    requests_.push_back(req);
  }
  const std::string answer = handler_(req);
  std::size_t off = 0;
  while (off < answer.size()) {
    // MSG_NOSIGNAL turns a client that hung up into a failed send instead of a SIGPIPE.
    ssize_t w = ::send(client, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
  ::shutdown(client, SHUT_WR);
  // Let the client read the answer before the connection goes away.
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, 2000) > 0) [[maybe_unused]]
    auto n = ::read(client, buf, sizeof buf);
  ::close(client);
}

}  // namespace tarn::test
