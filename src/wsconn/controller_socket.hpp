// The WebSocket connection to the controller: TCP, mutual TLS pinned to the controller CA,
// and the opening handshake on /ws/worker. The stream is offered as a small socket type
// with text, ping and close operations, split into a read half (the session's receive
// loop) and a write half (the writer task). Beast and TLS stay inside the .cpp.
//
//   auto ws = co_await connect_controller_websocket(url, addr, tls);   // bound by caller
//   auto [reader, writer] = std::move(*ws).split();
//   auto frame = co_await reader->read_frame();                        // text, close, ...
//   co_await writer->write_text(json);
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/rt.hpp"
#include "identity/controller_address.hpp"
#include "identity/pinned_tls.hpp"

namespace tarn::wsconn {

struct WsFrame {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;                         // text/binary payload, ping/pong payload, close reason
  std::optional<std::uint16_t> close_code;  // Close with a code
};

// The server's answer to the opening handshake.
struct HandshakeResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Transport errors are the library's own texts.
template <class T>
using WsResult = std::expected<T, std::string>;

namespace detail {
struct Shared;
struct Owner;
}  // namespace detail

// Receives frames in order: text and binary messages, pings and pongs from the controller,
// and a final Close frame (or an error) when the connection ends. Reads may be cancelled
// (e.g. by rt::timeout) without harming the stream.
class ControllerReadHalf {
 public:
  explicit ControllerReadHalf(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
  rt::Awaitable<WsResult<WsFrame>> read_frame();

 private:
  std::shared_ptr<detail::Owner> owner_;
};

// Sends frames; one operation at a time. Each resolves once the frame is written and
// flushed, and may be cancelled (which ends the connection's usefulness).
class ControllerWriteHalf {
 public:
  explicit ControllerWriteHalf(std::shared_ptr<detail::Owner> owner) : owner_(std::move(owner)) {}
  rt::Awaitable<WsResult<void>> write_text(std::string text);
  rt::Awaitable<WsResult<void>> ping();
  // Sends a close frame and waits for the controller's close reply.
  rt::Awaitable<WsResult<void>> close(std::uint16_t code, std::string reason);

 private:
  std::shared_ptr<detail::Owner> owner_;
};

// The whole connection. Dropping every handle (socket and halves) closes the TCP connection.
class ControllerSocket {
 public:
  // An empty socket (no connection); only for containers that need a default value.
  ControllerSocket() = default;
  explicit ControllerSocket(std::shared_ptr<detail::Owner> owner);
  ControllerSocket(ControllerSocket&&) noexcept = default;
  ControllerSocket& operator=(ControllerSocket&&) noexcept = default;
  ~ControllerSocket() = default;

  const HandshakeResponse& handshake_response() const;

  rt::Awaitable<WsResult<WsFrame>> read_frame();
  rt::Awaitable<WsResult<void>> write_text(std::string text);
  rt::Awaitable<WsResult<void>> ping();
  rt::Awaitable<WsResult<void>> close(std::uint16_t code, std::string reason);

  std::pair<std::unique_ptr<ControllerReadHalf>, std::shared_ptr<ControllerWriteHalf>> split() &&;

 private:
  std::shared_ptr<detail::Owner> owner_;
};

// Connects to the controller: resolution and TCP (Io, "could not resolve to any address"
// or the last connect error), TLS with the node's certificate pinned to the controller CA
// (Tls, e.g. "unexpected error: SPKI pin not found in server chain"), and the standard
// upgrade on the URL's path (WebSocket for a refused or malformed upgrade). It has no time
// limit of its own; the session bounds it.
rt::Awaitable<core::Result<ControllerSocket>> connect_controller_websocket(
    std::string url, identity::ControllerAddress address, identity::PinnedTlsConfigPtr tls);

// The session's limit on one connection attempt, and its error.
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::string_view kConnectTimedOut = "controller connection timed out";

}  // namespace tarn::wsconn
