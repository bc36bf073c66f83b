// A loopback engine for relay tests: records each request head and body, and answers with
// a JSON echo of the request target, or, for "/stream", with chunks the test releases one
// at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_http.hpp"

namespace tarn::test {

// One thread accepts and each connection gets its own thread for a single request. m_ guards what
// they share with the test: the records, stop_, released_ and the growth of clients_.
class EngineStandIn {
 public:
  EngineStandIn() {
    fd_ = listen_tcp(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~EngineStandIn() {
    {
      std::lock_guard l(m_);
      stop_ = true;
      // Far above kStreamChunks, so a "/stream" answer still waiting for a release runs to its end
      // and its thread can be joined.
      released_ = 1 << 20;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread goes first: after it no thread is added, so clients_ can be walked without
    // the lock. Each client join returns once that connection's peer has closed.
    thread_.join();
    for (auto& t : clients_) t.join();
  }
  std::uint16_t port() const { return port_; }
  // Lets the next streamed chunk go.
  void release_chunk() {
    {
      std::lock_guard l(m_);
      ++released_;
    }
    cv_.notify_all();
  }
  // Returns a copy made under the lock, so a test can index it while connections are still being
  // served.
  std::vector<std::string> heads() const {
    std::lock_guard l(m_);
    return heads_;
  }
  std::vector<std::string> bodies() const {
    std::lock_guard l(m_);
    return bodies_;
  }
  // Chunks sent by "/stream" (each released by release_chunk after the first).
  static constexpr int kStreamChunks = 3;

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Held over both the stop_ check and the insertion, so no client thread is added once the
      // destructor has set stop_.
      std::lock_guard l(m_);
      if (stop_) {
        ::close(c);
        return;
      }
      clients_.emplace_back([this, c] { serve(c); });
    }
  }

  static void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a departed peer
      // into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    const std::string head = in.substr(0, head_end + 4);
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
      at += 2;
      std::string line = head.substr(at, head.find("\r\n", at) - at);
      for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // The name and colon take 15 characters, and stoul skips the space after them. Without this
      // header length stays 0, and the body is only what arrived along with the head.
      if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
    }
    std::string body = in.substr(head_end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // Recorded together and before the answer goes out: index i is the same request in both
      // lists, and a client holding its answer finds its request here.
      std::lock_guard l(m_);
      heads_.push_back(head);
      bodies_.push_back(body);
    }
    // The text between the first two spaces: "GET /v1/models HTTP/1.1" has them at 3 and 14,
    // giving 10 characters from 4, "/v1/models".
    const std::string target =
        head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    if (target == "/stream") {
      send_all(c,
               "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
               "Connection: close\r\n\r\n");
      for (int i = 0; i < kStreamChunks; ++i) {
        {
          std::unique_lock l(m_);
          // Chunk 0 passes with released_ at 0, chunk 1 needs one release and chunk 2 needs two.
          // Releases are counted, so an early one is not lost.
          cv_.wait(l, [&] { return released_ >= i; });
        }
        const std::string piece = "piece-" + std::to_string(i) + "\n";
        char size[16];
        // Chunk sizes are hexadecimal: "piece-0\n" is 8 bytes, so "8\r\n" precedes it.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        send_all(c, size + piece + "\r\n");
      }
      send_all(c, "0\r\n\r\n");
    } else {
      const std::string reply = "{\"target\":\"" + target + "\"}";
      send_all(c,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Engine: yes\r\n"
               "Content-Length: " +
                   std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply);
    }
    ::shutdown(c, SHUT_WR);
    // Reads until the peer closes, because closing with unread input can reset the connection and
    // cost the peer the end of its answer.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  int released_ = 0;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
  std::vector<std::thread> clients_;
};

}  // namespace tarn::test
