// What the two listeners' HTTP/1.1 loops share; only their Beast sources include it.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/rt.hpp"
#include "gateway/http.hpp"

namespace tarn::gateway {

// A request header larger than this ends the connection.
inline constexpr std::uint32_t kRequestHeaderLimit = 64 * 1024;

template <class Fields>
void copy_headers(Fields& fields, const HeaderList& headers) {
  for (const auto& [name, value] : headers) fields.insert(name, value);
}

// The request's header as the plain type the handlers take.
inline GatewayRequest plain_request(
    const boost::beast::http::request_parser<boost::beast::http::empty_body>& parser) {
  const auto& msg = parser.get();
  GatewayRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), f.value());
  req.has_body = !parser.is_done();
  return req;
}

// The status line and fields as they go on the wire, up to the blank line that ends them.
inline std::string header_text(const boost::beast::http::response_header<>& head) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", head.result_int(), head.reason());
  for (const auto& f : head) {
    text.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
  }
  text.append("\r\n");
  return text;
}

// Accept failures from exhausted descriptors or memory repeat at once; the accept loops
// pause briefly on them instead of spinning until one frees up.
inline constexpr std::chrono::milliseconds kExhaustedAcceptPause{50};
inline bool accept_resources_exhausted(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::no_descriptors || ec == error::no_buffer_space || ec == error::no_memory ||
         ec.value() == ENFILE;
}

// Watches a connection's client while a request waits on something other than the client
// (an engine, the answer's writes), without a task or a timer of its own: one receive that
// leaves the byte it finds unread, pending on the socket while armed. Once the
// client has left (a FIN, a reset, or a socket a deadline closed) it calls `on_leave` once,
// posted to `ex`, the connection's strand, on which arm and disarm are called too. Bytes
// that merely wait unread (a pipelined request, a TLS alert) do not count; while a request
// body is read the client's bytes are the body's, so the watch is armed after that read.
class ClientWatch {
 public:
  ClientWatch(rt::Executor ex, boost::asio::ip::tcp::socket& socket,
              std::function<void()> on_leave);
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;
  ~ClientWatch();
  void arm();     // no-op when armed already
  void disarm();  // before the connection reads from the client again
  bool left() const;

 private:
  struct State;
  template <class Step>
  static auto on_strand_if_armed(const std::shared_ptr<State>& st, Step step);
  static void peek(const std::shared_ptr<State>& st);
  static void look_again_later(const std::shared_ptr<State>& st);
  static void leave(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;  // shared with the pending wait's handler
};

// Completes when the client of `socket` has left: its side of the connection closed (a FIN,
// even behind bytes it sent that are still unread) or broke (a reset). Bytes that merely
// wait unread (a pipelined request, a TLS alert) do not count. A connection loop races its
// waits on a source (an engine, a pacing slot) against this, so that a client that leaves
// releases at once what its request held. Cancellable.
rt::Awaitable<void> wait_until_client_leaves(boost::asio::ip::tcp::socket& socket);

}  // namespace tarn::gateway
