// Waiting on the test controller for the worker's answer to one command, and the events of
// one type it has received.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/controller/test_controller.hpp"

namespace tarn::test {

// The payload of the worker:command_response that answers `request_id` on the session
// (the first by default), or nothing after `limit`.
inline std::optional<json::Value> wait_for_response(
    const TestController& ctl, std::string_view request_id,
    std::chrono::milliseconds limit = std::chrono::seconds(15), std::size_t session = 0) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& f : ctl.frames(session)) {
      auto v = json::parse(f.data);
      if (!v || !v->is_object() || !v->as_object().contains("payload")) continue;
      const auto& p = v->at("payload");
      if (v->at("type") == "worker:command_response" && p.is_object() &&
          p.as_object().contains("requestId") && p.at("requestId").is_string() &&
          std::string_view(p.at("requestId").as_string()) == request_id) {
        return p;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// The payloads of the frames of `type` the controller has from the session (the first by
// default), in order.
inline std::vector<json::Value> payloads_of(const TestController& ctl, std::string_view type,
                                            std::size_t session = 0) {
  std::vector<json::Value> out;
  for (const auto& f : ctl.frames(session)) {
    if (f.kind != FrameKind::Text) continue;
    auto v = json::parse(f.data);
    if (v && v->is_object() && v->as_object().contains("type") && v->at("type").is_string() &&
        std::string_view(v->at("type").as_string()) == type) {
      out.push_back(v->at("payload"));
    }
  }
  return out;
}

}  // namespace tarn::test
