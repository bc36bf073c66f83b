#include "link/outbound.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/log.hpp"
#include "core/panic.hpp"

namespace tarn::link {

namespace {
constexpr std::string_view kOutboundLog = "connection";
}  // namespace

rt::Awaitable<bool> send_terminal_envelope(WsMessage m, const CommandContext& ctx) {
  co_return co_await send_terminal_within(ctx.events, std::move(m), ctx.reconnect);
}

rt::Awaitable<bool> send_terminal_event(std::string_view type, json::Value payload,
                                        const CommandContext& ctx) {
  co_return co_await send_terminal_envelope(make_event(std::string(type), std::move(payload)), ctx);
}

namespace {

namespace asio = rt::asio;

// What the writer's two loops share. next_tick is read and moved only under `lock`, which
// also keeps one frame on the wire at a time.
struct WriterState {
  std::shared_ptr<WsWriteHalf> ws;
  rt::Clock::duration keepalive;
  rt::Clock::duration write_limit;
  rt::Clock::time_point next_tick;
  rt::AsyncMutex lock;
};

// A Ping when text is empty; false after the failure warning. Plain branches: GCC 12
// mis-compiles co_await inside a conditional expression.
rt::Awaitable<bool> write_frame(WriterState& s, std::optional<std::string> text) {
  std::optional<std::expected<void, std::string>> r;
  if (text) {
    r = co_await rt::timeout(s.write_limit, s.ws->send_text(std::move(*text)));
  } else {
    r = co_await rt::timeout(s.write_limit, s.ws->send_ping());
  }
  if (r && *r) co_return true;
  log::warn(kOutboundLog, kWriteFailedWarning);
  co_return false;
}

// With the lock held: the Ping that has fallen due, if any, goes out first.
rt::Awaitable<bool> ping_if_due(WriterState& s) {
  if (rt::Clock::now() < s.next_tick) co_return true;
  s.next_tick += s.keepalive;
  co_return co_await write_frame(s, std::nullopt);
}

rt::Awaitable<void> write_pings(std::shared_ptr<WriterState> s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    rt::Clock::time_point due;
    {
      auto held = co_await s->lock.lock();
      due = s->next_tick;
    }
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    auto held = co_await s->lock.lock();
    const bool ok = co_await ping_if_due(*s);
    if (!ok) co_return;
  }
}

// The receive is never cancelled while the writer runs: a receive cancelled in the same
// instant as it completes can lose its envelope, so the Pings run beside it instead of
// racing it.
rt::Awaitable<void> write_envelopes(std::shared_ptr<WriterState> s,
                                    std::shared_ptr<OutboundQueue> queue) {
  for (;;) {
    std::optional<WsMessage> envelope = co_await rt::receive<WsMessage>(*queue);
    if (!envelope) co_return;  // queue closed
    std::string text;
    try {
      text = write_ws_message(std::move(*envelope));
    } catch (const std::exception&) {
      continue;  // an envelope that cannot be serialised is dropped silently
    }
    auto held = co_await s->lock.lock();
    bool ok = co_await ping_if_due(*s);
    if (ok) ok = co_await write_frame(*s, std::move(text));
    if (!ok) co_return;
  }
}

}  // namespace

rt::Awaitable<void> run_ws_writer(std::shared_ptr<WsWriteHalf> ws,
                                  std::shared_ptr<OutboundQueue> queue,
                                  std::chrono::steady_clock::duration keepalive) {
  using namespace asio::experimental::awaitable_operators;
  TARN_ASSERT(keepalive > keepalive.zero());
  // Producers must see a closed queue once the writer is gone, however it ends.
  struct CloseOnExit {
    std::shared_ptr<OutboundQueue> q;
    ~CloseOnExit() { q->close(); }
  } closer{queue};

  auto state = std::make_shared<WriterState>();
  state->ws = std::move(ws);
  state->keepalive = keepalive;
  state->write_limit = keepalive * 3;
  state->next_tick = rt::Clock::now() + keepalive;
  // Whichever loop ends (a failed write, a closed queue) ends the other.
  auto envelopes = write_envelopes(state, queue);
  auto pings = write_pings(state);
  co_await (std::move(envelopes) || std::move(pings));
}

}  // namespace tarn::link
