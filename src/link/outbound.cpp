#include "link/outbound.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/panic.hpp"

namespace tarn::link {

namespace {
constexpr std::string_view kTarget = "tarnwell_worker::connection";
}

rt::Awaitable<bool> send_terminal_envelope(WsMessage m, const CommandContext& ctx) {
  const std::string type = m.type;
  if (co_await ctx.events.send_envelope_within(std::move(m), kTerminalSendLimit)) co_return true;
  log::warn(kTarget, "terminal worker event could not be queued — reconnecting", {{"event", type}});
  if (ctx.reconnect) ctx.reconnect->notify_one();
  co_return false;
}

rt::Awaitable<bool> send_terminal_event(std::string_view type, json::Value payload,
                                        const CommandContext& ctx) {
  co_return co_await send_terminal_envelope(make_event(std::string(type), std::move(payload)), ctx);
}

rt::Awaitable<void> run_ws_writer(std::shared_ptr<WsWriteHalf> ws,
                                  std::shared_ptr<OutboundQueue> queue,
                                  std::chrono::steady_clock::duration keepalive) {
  namespace asio = rt::asio;
  TARN_ASSERT(keepalive > keepalive.zero());
  // Producers must see a closed queue once the writer is gone, however it ends.
  struct CloseOnExit {
    std::shared_ptr<OutboundQueue> q;
    ~CloseOnExit() { q->close(); }
  } closer{queue};

  const auto write_limit = keepalive * 3;
  auto next_tick = rt::Clock::now() + keepalive;
  asio::steady_timer timer(co_await asio::this_coro::executor);

  // A ping when text is empty; GCC 12 mis-compiles co_await inside a conditional
  // expression, hence the plain branches.
  auto send = [&ws, write_limit](std::optional<std::string> text) -> rt::Awaitable<bool> {
    std::optional<std::expected<void, std::string>> r;
    if (text) {
      r = co_await rt::timeout(write_limit, ws->send_text(std::move(*text)));
    } else {
      r = co_await rt::timeout(write_limit, ws->send_ping());
    }
    if (r && *r) co_return true;
    log::warn(kTarget, kWriteFailedWarning);
    co_return false;
  };

  for (;;) {
    bool ping = false;
    std::optional<WsMessage> envelope;
    if (rt::Clock::now() >= next_tick) {
      // The ticker is checked before the queue, so a due Ping never waits behind envelopes.
      ping = true;
    } else {
      timer.expires_at(next_tick);
      auto [order, tick_ec, recv_ec, msg] =
          co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred),
                                                           queue->async_receive(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      ping = !tick_ec;
      // The receive may have completed in the same instant as the tick: keep its envelope
      // rather than lose it, and send it right after the Ping.
      if (!recv_ec) {
        envelope = std::move(msg);
      } else if (recv_ec != asio::error::operation_aborted && !ping) {
        co_return;  // queue closed
      }
    }
    if (ping) {
      next_tick += keepalive;
      if (!co_await send(std::nullopt)) co_return;
    }
    if (envelope) {
      std::string text;
      try {
        text = write_ws_message(*envelope);
      } catch (const std::exception&) {
        continue;  // an envelope that cannot be serialised is dropped silently
      }
      if (!co_await send(std::move(text))) co_return;
    }
  }
}

}  // namespace tarn::link
