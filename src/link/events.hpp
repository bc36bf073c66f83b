// The producing side of a session's outbound queue.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "link/envelope.hpp"

namespace tarn::link {

inline constexpr std::size_t kOutboundQueueCapacity = 2048;
inline constexpr std::chrono::seconds kTerminalSendLimit{2};

using OutboundQueue = rt::Channel<WsMessage>;

using Offer = core::Offer;

// Cloned freely; every clone refers to the same queue. A default-built sender has no
// queue: its events are dropped silently (as after the session ended).
class EventSender : public core::EventSink {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<OutboundQueue> q,
                       std::shared_ptr<rt::Notify> reconnect = nullptr)
      : q_(std::move(q)), reconnect_(std::move(reconnect)) {}
  static EventSender make_queue(rt::Executor ex, std::size_t capacity = kOutboundQueueCapacity);

  // Queues without waiting; full → dropped with the queue-full warning, closed → silently.
  Offer offer_event(std::string_view type, json::Value payload) const override;
  // Queues without waiting and warns about nothing.
  Offer try_offer_event(std::string_view type, json::Value payload) const override;
  // The session has ended (or the sender never had a queue): offers are dropped.
  bool is_closed() const override { return !q_ || !q_->is_open(); }
  // Queues within 2 s; otherwise warns "terminal worker event could not be queued —
  // reconnecting", raises the reconnect signal the sink was made with and returns false.
  rt::Awaitable<bool> send_terminal_event(std::string type, json::Value payload) const override;
  // A clone for the areas, which know only the sink; a failed terminal send raises
  // `reconnect`.
  core::EventSinkPtr sink(std::shared_ptr<rt::Notify> reconnect = nullptr) const {
    return std::make_shared<EventSender>(q_, std::move(reconnect));
  }
  // Waits at most 2 s for room; false when the envelope could not be queued (the caller
  // raises the reconnect signal).
  rt::Awaitable<bool> send_envelope_within(WsMessage m,
                                           std::chrono::steady_clock::duration limit) const;

  // Queues without waiting and warns about nothing; false, with `m` left as it was, when
  // the queue is full or closed.
  bool try_send_envelope(WsMessage& m) const { return q_ && rt::try_send(*q_, std::move(m)); }

  const std::shared_ptr<OutboundQueue>& queue() const { return q_; }

 private:
  std::shared_ptr<OutboundQueue> q_;
  std::shared_ptr<rt::Notify> reconnect_;
};

// Queues a terminal envelope within 2 s, else warns and raises `reconnect` (when given).
rt::Awaitable<bool> send_terminal_within(const EventSender& events, WsMessage m,
                                         std::shared_ptr<rt::Notify> reconnect);

}  // namespace tarn::link
