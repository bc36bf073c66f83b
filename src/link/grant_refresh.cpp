/*
 * Requests a new transfer grant and suspends until the controller's reply or the time limit. The
 * id is registered before the event is offered, and the reply comes through the receiver. An
 * unavailable registry, a time-out and a closed reply each return their own error text.
 */
#include "link/grant_refresh.hpp"

#include <fmt/format.h>

#include <atomic>

#include "core/compiler.hpp"
#include "core/util.hpp"
#include "link/reply_registries.hpp"

namespace tarn::link {

namespace {

std::uint64_t next_grant_sequence() {
  static std::atomic<std::uint64_t> seq{0};
  return seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::string, std::string>> request_grant_refresh(
    const CommandContext& ctx, staging::GrantSubject subject,
    std::chrono::steady_clock::duration wait) {
  using Result = std::expected<std::string, std::string>;
  const std::string request_id =
      fmt::format("{}-grant-{}-{}", ctx.worker_id, core::now_epoch_ms(), next_grant_sequence());
  // Registered before the request can reach the controller, so an immediate answer is kept.
  auto receiver = expect_grant_refresh(request_id);
  if (!receiver) co_return Result(std::unexpect, kGrantRegistryUnavailable);
  ctx.events.offer_event(staging::kGrantRefreshRequestEvent,
                         staging::grant_refresh_request_json(request_id, subject));
  auto reply = co_await rt::timeout(wait, receiver->receive());
  if (!reply) {
    // Nobody will wait for this id again, so its registration is withdrawn.
    forget_grant_refresh(request_id);
    co_return Result(std::unexpect, kGrantRefreshTimedOut);
  }
  if (!*reply) co_return Result(std::unexpect, kGrantReplyClosed);
  // The reply carries either the grant or the refusal's text and is passed on as it is.
  co_return std::move(**reply);
}
TARN_ASIO_FRAME_WARNING_ON

staging::GrantRefreshFn grant_refresher(const CommandContext& ctx,
                                        std::chrono::steady_clock::duration wait) {
  // Captures ctx by reference: the context must outlive the returned function and the coroutines
  // it starts.
  return [&ctx, wait](staging::GrantSubject subject) {
    return request_grant_refresh(ctx, std::move(subject), wait);
  };
}

}  // namespace tarn::link
