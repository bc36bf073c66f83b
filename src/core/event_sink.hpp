// The sending end of the events a worker reports to the controller, as the areas see it.
// The link implements it over the session's outbound queue and hands it down, so an area
// that reports progress never depends on the link.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::core {

// What became of an event offered without waiting.
enum class Offer { Queued, Full, Closed };

class EventSink {
 public:
  virtual ~EventSink() = default;
  // The session has ended (or there never was one): offers are dropped.
  virtual bool is_closed() const = 0;
  // Queues without waiting; full → dropped with the queue-full warning, closed → silently.
  virtual Offer offer_event(std::string_view type, json::Value payload) const = 0;
  // Queues without waiting and warns about nothing, for callers with a warning of their own.
  virtual Offer try_offer_event(std::string_view type, json::Value payload) const = 0;
  // For records the controller must not miss (a benchmark completion): waits at most 2 s for
  // room; when the queue stays full it warns, asks the session to reconnect and gives up
  // (false).
  virtual rt::Awaitable<bool> send_terminal_event(std::string type, json::Value payload) const = 0;
};

// Shared by everything that reports for one session; null drops every event.
using EventSinkPtr = std::shared_ptr<const EventSink>;

// Where one session's reports go: the node they are made for and the session's events.
struct EventTarget {
  std::string node_id;
  EventSinkPtr events;
};

}  // namespace tarn::core
