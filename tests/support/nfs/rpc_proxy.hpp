// A loopback TCP proxy in front of a real RPC server (ganesha) that reads the ONC RPC record
// stream both ways: a test can cut the connection at a chosen call, or rewrite a reply, to
// bring the real peer into a state it will not reach on its own (a lost connection in the
// middle of a step, a failing or chosen FSSTAT answer).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarn::test {

struct RpcProxyCall {
  std::uint32_t xid = 0;
  std::uint32_t program = 0;
  std::uint32_t procedure = 0;
  std::string_view record;         // the call's first fragment, from the xid on
  std::uint64_t connection_bytes;  // bytes this connection's client sent so far, this one included
};

class RpcProxy {
 public:
  enum class Verdict { Forward, Cut };
  // Sees every call; Cut closes the connection on both sides instead of forwarding it.
  using CallHook = std::function<Verdict(const RpcProxyCall&)>;
  // Sees every reply with the procedure of its call; may rewrite it (length included).
  using ReplyHook =
      std::function<void(std::uint32_t program, std::uint32_t procedure, std::string& record)>;

  RpcProxy(std::uint16_t target_port, CallHook on_call, ReplyHook on_reply = {});
  ~RpcProxy();
  RpcProxy(const RpcProxy&) = delete;
  RpcProxy& operator=(const RpcProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes every client sent, over all connections.
  std::uint64_t client_bytes() const { return client_bytes_; }
  unsigned cuts() const { return cuts_; }

  // Offset of the accepted reply's result in a reply record (past the verifier), or 0 when the
  // record is no accepted, successful reply.
  static std::size_t reply_body_offset(std::string_view record);
  static std::uint32_t get32(std::string_view s, std::size_t at);
  static void put32(std::string& s, std::size_t at, std::uint32_t v);
  static void put64(std::string& s, std::size_t at, std::uint64_t v);

 private:
  struct Connection;
  void accept_loop();
  void pump(const std::shared_ptr<Connection>& c, bool upstream);

  std::uint16_t target_;
  CallHook on_call_;
  ReplyHook on_reply_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> client_bytes_{0};
  std::atomic<unsigned> cuts_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> pumps_;
};

}  // namespace tarn::test
