// Drives the module through its command interface on a runtime of the test's own, with the
// session's outbound queue read back by the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "link/module.hpp"
#include "modules/gpu_reintegration/reintegration_module.hpp"
#include "support/eventually.hpp"

namespace tarn::test {

using namespace std::chrono_literals;

// The events queued so far and those still to come, read without a runtime.
class EventLog {
 public:
  explicit EventLog(link::EventSender sender) : sender_(std::move(sender)) {}

  // Takes what the queue holds now into the log.
  void pump() {
    auto& q = *sender_.queue();
    while (q.try_receive([this](boost::system::error_code ec, link::WsMessage m) {
      if (!ec) seen_.push_back(std::move(m));
    })) {
    }
  }
  const std::vector<link::WsMessage>& seen() {
    pump();
    return seen_;
  }
  std::vector<link::WsMessage> of_type(std::string_view type) {
    std::vector<link::WsMessage> out;
    for (const auto& m : seen()) {
      if (m.type == type) out.push_back(m);
    }
    return out;
  }
  // Waits (really) until `count` events of the type have come, at most `limit`.
  std::vector<link::WsMessage> wait_for(std::string_view type, std::size_t count = 1,
                                        std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto found = of_type(type);
      if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  link::EventSender sender_;
  std::vector<link::WsMessage> seen_;
};

inline std::string text_of(const link::HandlerResult& r) {
  return r ? json::write(*r) : r.error().to_string();
}

inline json::Value payload_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value(nullptr);
}

}  // namespace tarn::test
