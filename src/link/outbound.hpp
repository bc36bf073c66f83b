// The two ways events enter the session's outbound queue that need the context, and the
// writer task that drains the queue into the WebSocket.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "link/events.hpp"
#include "link/module.hpp"

namespace tarn::link {

// Free-function spelling of EventSender::offer_event.
inline void offer_event(const EventSender& events, std::string_view type, json::Value payload) {
  events.offer_event(type, std::move(payload));
}

// Queues a terminal event (a command response, a benchmark completion record), waiting at
// most 2 s for room. When it cannot be queued: warns "terminal worker event could not be
// queued — reconnecting" with `event`, raises the context's reconnect signal, returns false.
rt::Awaitable<bool> send_terminal_event(std::string_view type, json::Value payload,
                                        const CommandContext& ctx);
// The same steps for an envelope built by the caller.
rt::Awaitable<bool> send_terminal_envelope(WsMessage m, const CommandContext& ctx);

// What the writer needs of the WebSocket: the write half of the stream. Both sends resolve
// once the frame is written and flushed; an error is the transport's own text. The writer
// bounds each call and cancels it on expiry, so implementations must be cancellable.
class WsWriteHalf {
 public:
  virtual ~WsWriteHalf() = default;
  virtual rt::Awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
  virtual rt::Awaitable<std::expected<void, std::string>> send_ping() = 0;
};

inline constexpr std::string_view kWriteFailedWarning =
    "controller WebSocket write failed or timed out; reconnecting";

// The session's single writer: a Ping every keepalive period (the first one period after the
// start, the Ping first when a tick and an envelope are ready together), every envelope as a
// compact text frame, each write bounded by three periods. Ends on a write failure or
// expiry (with its warning) or when the queue is closed; closes the queue when it ends, so
// that later offers are dropped silently.
rt::Awaitable<void> run_ws_writer(std::shared_ptr<WsWriteHalf> ws,
                                  std::shared_ptr<OutboundQueue> queue,
                                  std::chrono::steady_clock::duration keepalive);

}  // namespace tarn::link
