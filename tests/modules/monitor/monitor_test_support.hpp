// What the monitor tests share: an outbound queue they read back, and machines for the
// fake NVML library.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"
#include "link/events.hpp"
#include "link/module.hpp"

namespace tarn::modules::monitor::test_support {

// A session's outbound queue as the tests see it: every event the module offers, read
// back in order.
class Outbound {
 public:
  explicit Outbound(std::size_t capacity = link::kOutboundQueueCapacity)
      : sender_(link::EventSender::make_queue(rt::executor(), capacity)) {}

  const link::EventSender& sender() const { return sender_; }

  // The next event of the type, skipping (and keeping) others; nothing after `limit`.
  rt::Awaitable<std::optional<link::WsMessage>> next(std::string_view type,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = rt::Clock::now() + limit;
    for (;;) {
      const auto now = rt::Clock::now();
      if (now >= deadline) co_return std::nullopt;
      auto receive = rt::receive<link::WsMessage>(*sender_.queue());
      auto bounded = rt::timeout(deadline - now, std::move(receive));
      auto got = co_await std::move(bounded);
      if (!got || !*got) co_return std::nullopt;
      link::WsMessage m = std::move(**got);
      seen_.push_back(m);
      if (m.type == type) co_return m;
    }
  }

  // Every event read so far, in order.
  const std::vector<link::WsMessage>& seen() const { return seen_; }

  // Takes what is queued now without waiting.
  void drain() {
    for (;;) {
      bool got = false;
      sender_.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
        seen_.push_back(std::move(m));
        got = true;
      });
      if (!got) return;
    }
  }

 private:
  link::EventSender sender_;
  std::vector<link::WsMessage> seen_;
};

inline std::shared_ptr<link::CommandContext> make_context(const link::EventSender& events,
                                                          std::shared_ptr<gpu::GpuBackend> gpu) {
  auto ctx = std::make_shared<link::CommandContext>();
  ctx->worker_id = "node-7";
  ctx->events = events;
  ctx->gpu = std::move(gpu);
  return ctx;
}

// Two GPUs: index 0 cool and unthrottled, index 1 warm with an SM clock.
inline std::string two_gpus(unsigned temp0 = 40, unsigned throttle0 = 0, unsigned temp1 = 60,
                            unsigned throttle1 = 0, std::string_view top = "") {
  auto gpu = [](int i, unsigned temp, unsigned throttle) {
    return "{\"name\": \"NVIDIA A100-SXM4-80GB\", \"uuid\": \"GPU-" + std::to_string(i) +
           "\", \"pciBusId\": \"00000000:0" + std::to_string(7 + i) +
           ":00.0\", \"memoryTotal\": 85899345920, \"memoryUsed\": 1073741824, "
           "\"utilGpu\": 37, \"utilMemory\": 12, \"temperature\": " +
           std::to_string(temp) +
           ", \"powerUsage\": 61234, \"powerLimit\": 400000, "
           "\"clocks\": {\"graphics\": 1410, \"sm\": 1410, \"memory\": 1593}, "
           "\"throttleReasons\": " +
           std::to_string(throttle) +
           ", \"eccCorrected\": 5, \"eccUncorrected\": 0, \"retiredSingleBit\": 2, "
           "\"retiredDoubleBit\": 0, \"retiredPending\": 0, \"pcieReplayCounter\": 3}";
  };
  std::string text = "{";
  if (!top.empty()) text += std::string(top) + ", ";
  text += "\"gpus\": [" + gpu(0, temp0, throttle0) + ", " + gpu(1, temp1, throttle1) + "]}";
  return text;
}

}  // namespace tarn::modules::monitor::test_support
