/*
 * Builds timestamped envelopes and puts them on the session's outbound queue in two ways: offers
 * that return at once with an outcome, and terminal sends that wait a limited time for room.
 * offer_event goes through try_offer_event and adds a warning when the queue is full.
 * send_terminal_event goes through send_terminal_within, which warns and raises the reconnect
 * signal if the envelope could not be queued.
 */
#include "link/events.hpp"

#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::link {

WsMessage make_event(std::string type, json::Value payload) {
  WsMessage m;
  m.type = std::move(type);
  m.payload = std::move(payload);
  m.timestamp = static_cast<std::int64_t>(core::now_epoch_ms());
  return m;
}

EventSender EventSender::make_queue(rt::Executor ex, std::size_t capacity) {
  return EventSender(std::make_shared<OutboundQueue>(ex, capacity));
}

Offer EventSender::try_offer_event(std::string_view type, json::Value payload) const {
  if (is_closed()) return Offer::Closed;
  if (rt::try_send(*q_, make_event(std::string(type), std::move(payload)))) return Offer::Queued;
  // A failed send does not say why, so the queue is asked again: it may have closed since the
  // first check, and that must not be reported as Full.
  if (!q_->is_open()) return Offer::Closed;
  return Offer::Full;
}

Offer EventSender::offer_event(std::string_view type, json::Value payload) const {
  const Offer offered = try_offer_event(type, std::move(payload));
  if (offered != Offer::Full) return offered;
  log::warn("connection", "outbound WS channel full — dropping event", {{"event", type}});
  return Offer::Full;
}

rt::Awaitable<bool> EventSender::send_envelope_within(
    WsMessage m, std::chrono::steady_clock::duration limit) const {
  if (!q_ || !q_->is_open()) co_return false;
  co_return co_await rt::send_within(*q_, std::move(m), limit);
}

rt::Awaitable<bool> send_terminal_within(const EventSender& events, WsMessage m,
                                         std::shared_ptr<rt::Notify> reconnect) {
  // Copied before m is moved away, because the warning below still needs the type.
  const std::string type = m.type;
  if (co_await events.send_envelope_within(std::move(m), kTerminalSendLimit)) co_return true;
  log::warn("connection", "terminal worker event could not be queued — reconnecting",
            {{"event", type}});
  if (reconnect) reconnect->notify_one();
  co_return false;
}

rt::Awaitable<bool> EventSender::send_terminal_event(std::string type, json::Value payload) const {
  co_return co_await send_terminal_within(*this, make_event(std::move(type), std::move(payload)),
                                          reconnect_);
}

}  // namespace tarn::link
