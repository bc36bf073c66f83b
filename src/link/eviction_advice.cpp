/*
 * Asks the controller which eviction candidates may go and suspends until the answer or the time
 * limit. The request id ties both halves together: it is registered first, then sent with the
 * candidates, and the reply comes out of the receiver. Without an answer the caller gets an empty
 * list.
 */
#include "link/eviction_advice.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/compiler.hpp"
#include "core/util.hpp"
#include "link/reply_registries.hpp"

namespace tarn::link {

namespace {

constexpr std::string_view kAdviceRequest = "worker:eviction_advice_request";

// Keeps ids apart that are built in the same millisecond; relaxed order is enough for a plain
// counter.
std::uint64_t next_sequence() {
  static std::atomic<std::uint64_t> seq{0};
  return seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::vector<EvictionAllowedModel>> request_eviction_advice(
    const CommandContext& ctx, std::string disk_id, double needed_gb,
    std::vector<cache::EvictionCandidate> candidates, std::chrono::steady_clock::duration wait) {
  using Allowed = std::vector<EvictionAllowedModel>;
  const std::string request_id =
      fmt::format("{}-{}-{}", ctx.worker_id, core::now_epoch_ms(), next_sequence());
  // The entry exists before the request can reach the controller, so an immediate answer
  // is never lost.
  auto receiver = expect_eviction_advice(request_id);
  if (!receiver) co_return Allowed{};
  ctx.events.offer_event(kAdviceRequest, cache::eviction_advice_request_json(
                                             request_id, disk_id, needed_gb, candidates));
  std::optional<std::optional<Allowed>> reply;
  const auto now = std::chrono::steady_clock::now();
  // Adding a wait such as duration::max() to now would overflow, so the test subtracts instead.
  if (wait > std::chrono::steady_clock::time_point::max() - now) {
    reply = co_await receiver->receive();  // a deadline past the clock's end: none
  } else {
    reply = co_await rt::timeout(wait, receiver->receive());
  }
  // The outer optional is empty on time-out, the inner one when the receiver ended without a
  // reply.
  if (reply && *reply) co_return std::move(**reply);
  forget_eviction_advice(request_id);
  co_return Allowed{};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::link
