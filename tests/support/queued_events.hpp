// The events a test's own outbound queue holds, taken out without waiting.
#pragma once

#include <string_view>
#include <vector>

#include "link/events.hpp"

namespace tarn::test {

// Payloads of the queued events of one type, in queue order; the others are dropped.
inline std::vector<json::Value> take_queued_payloads(const link::EventSender& sender,
                                                     std::string_view type) {
  std::vector<json::Value> out;
  for (bool got = true; got;) {
    got = false;
    sender.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
      got = true;
      if (m.type == type) out.push_back(std::move(m.payload));
    });
  }
  return out;
}

}  // namespace tarn::test
