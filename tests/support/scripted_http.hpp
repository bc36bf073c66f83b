// A small HTTP/1.1 server on 127.0.0.1 for client tests: every request is recorded and
// answered with the bytes a handler returns (status line, headers and body written by the
// test, so redirects, odd headers and false lengths are easy to script).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole request head
  std::string body;  // by Content-Length
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<std::string(const ScriptedRequest&)>;
  explicit ScriptedHttpServer(Handler handler);
  ~ScriptedHttpServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<ScriptedRequest> requests() const;

  // "HTTP/1.1 {status} X\r\n{headers}Content-Length: {n}\r\nConnection: close\r\n\r\n{body}"
  static std::string response(unsigned status, const std::string& body = "",
                              const std::string& headers = "");

 private:
  void serve(int client);
  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<ScriptedRequest> requests_;
  std::vector<std::thread> clients_;
};

}  // namespace tarn::test
