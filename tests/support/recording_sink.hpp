// An event sink for tests that keeps every offered event as "{type} {payload}".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.hpp"

namespace tarn::test {

// Appends offered events to one list under a mutex, so offers from several threads are kept in the
// order they took the lock. The other two sending methods go through offer_event and record alike;
// each reports success. The recording state is mutable because the overridden methods are const,
// and events() returns a copy.
class RecordingSink final : public core::EventSink {
 public:
  bool is_closed() const override { return false; }
  core::Offer offer_event(std::string_view type, json::Value payload) const override {
    std::lock_guard l(m_);
    events_.push_back(std::string(type) + " " + json::write(payload));
    return core::Offer::Queued;
  }
  core::Offer try_offer_event(std::string_view type, json::Value payload) const override {
    return offer_event(type, std::move(payload));
  }
  rt::Awaitable<bool> send_terminal_event(std::string type, json::Value payload) const override {
    offer_event(type, std::move(payload));
    co_return true;
  }
  std::vector<std::string> events() const {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  mutable std::vector<std::string> events_;
};

}  // namespace tarn::test
