/*
 * Checks both ends of the outbound queue: what a sender gets when there is room, when it is full
 * and when it is closed, and how the writer task moves envelopes on to the WebSocket. Envelopes
 * enter through the `EventSender` of a `CommandContext`; in the writer tests `run_ws_writer` takes
 * them out and a `FakeWriteHalf` records the frames. Queues are bound to the runtime's executor,
 * so contexts are made inside a body that `tarn::test::run` drives. Warnings are read from stderr,
 * captured around the whole run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "link/outbound.hpp"
#include "link_fakes.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using fakes::FakeWriteHalf;

// The default is the real capacity; tests that need a full queue cheaply pass 1.
std::shared_ptr<CommandContext> context_with_queue(std::size_t capacity = kOutboundQueueCapacity) {
  auto ctx = std::make_shared<CommandContext>();
  ctx->events = EventSender::make_queue(rt::executor(), capacity);
  return ctx;
}

TEST(OutboundQueue, FullQueueDropsOrdinaryEventWithWarningAndTerminalEventReconnects) {
  testing::internal::CaptureStderr();
  auto body = []() -> rt::Awaitable<void> {
    auto ctx = context_with_queue();
    // The writer never runs: the link is stalled.
    for (std::size_t i = 0; i < kOutboundQueueCapacity; ++i) {
      // Fills the queue exactly, so the heartbeat that follows is the first event without room.
      // That is why the log must name the heartbeat and not these.
      ctx->events.offer_event("worker:gpu_stats", nullptr);
    }
    ctx->events.offer_event("worker:heartbeat", nullptr);
    const auto start = rt::Clock::now();
    const bool queued = co_await send_terminal_event("worker:command_response", nullptr, *ctx);
    const auto waited = rt::Clock::now() - start;
    EXPECT_FALSE(queued);
    // A terminal event, unlike the heartbeat, waits for room before it gives up. The bound shows
    // that it did wait, with some slack for the timer.
    EXPECT_GE(waited, 1900ms);
    // The raised signal is kept for the session's next wait.
    EXPECT_TRUE(co_await test::timeout(test::kHangLimit, ctx->reconnect->wait()));
  };
  tarn::test::run(body());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("outbound WS channel full — dropping event"), std::string::npos);
  EXPECT_NE(err.find("worker:heartbeat"), std::string::npos);
  EXPECT_EQ(err.find("worker:gpu_stats"), std::string::npos);
  EXPECT_NE(err.find("terminal worker event could not be queued — reconnecting"),
            std::string::npos);
  EXPECT_NE(err.find("worker:command_response"), std::string::npos);
}

TEST(OutboundQueue, AnOfferReportsQueuedFullOrClosed) {
  auto body = []() -> rt::Awaitable<void> {
    auto ctx = context_with_queue(1);
    EXPECT_FALSE(ctx->events.is_closed());
    EXPECT_EQ(ctx->events.offer_event("worker:a", nullptr), Offer::Queued);
    EXPECT_EQ(ctx->events.offer_event("worker:b", nullptr), Offer::Full);
    ctx->events.queue()->close();
    EXPECT_TRUE(ctx->events.is_closed());
    EXPECT_EQ(ctx->events.offer_event("worker:c", nullptr), Offer::Closed);
    // A default-made sender has no queue behind it and reports the same as a closed one.
    EXPECT_EQ(EventSender{}.offer_event("worker:d", nullptr), Offer::Closed);
    co_return;
  };
  tarn::test::run(body());
}

// The command path tries the queue first and waits for room only when that fails, so an
// envelope that could not be queued must come back untouched.
TEST(OutboundQueue, ATrySendKeepsTheEnvelopeItCouldNotQueue) {
  auto body = []() -> rt::Awaitable<void> {
    auto ctx = context_with_queue(1);
    WsMessage first = make_event("worker:a", json::Object{{"n", 1}});
    // Takes the only slot and is never read, so the queue is full for the first pass of the loop
    // and closed for the second.
    EXPECT_TRUE(ctx->events.try_send_envelope(first));
    for (const bool close : {false, true}) {
      if (close) ctx->events.queue()->close();
      WsMessage kept = make_event("worker:b", json::Object{{"n", 2}});
      EXPECT_FALSE(ctx->events.try_send_envelope(kept)) << "closed: " << close;
      EXPECT_EQ(kept.type, "worker:b");
      // The payload is compared as well as the type, since a payload moved out on the failed
      // attempt would leave the type intact.
      EXPECT_EQ(kept.payload, (json::Object{{"n", 2}}));
    }
    WsMessage none = make_event("worker:c", nullptr);
    EXPECT_FALSE(EventSender{}.try_send_envelope(none));
    EXPECT_EQ(none.type, "worker:c");
    co_return;
  };
  tarn::test::run(body());
}

TEST(OutboundQueue, TerminalEventQueuedWhenThereIsRoom) {
  auto body = []() -> rt::Awaitable<void> {
    auto ctx = context_with_queue(2);
    json::Value payload = json::Object{{"a", 1}};
    const bool queued =
        co_await send_terminal_event("worker:benchmark_complete", std::move(payload), *ctx);
    EXPECT_TRUE(queued);
    // No writer runs here, so the test itself takes the event from the queue.
    auto m = co_await rt::receive<WsMessage>(*ctx->events.queue());
    EXPECT_TRUE(m && m->type == "worker:benchmark_complete");
  };
  tarn::test::run(body());
}

// Starting is separate from construction so that a test can set the fake's stall, failure or delay
// before the writer makes its first write.
struct WriterRun {
  std::shared_ptr<FakeWriteHalf> ws = std::make_shared<FakeWriteHalf>();
  std::shared_ptr<CommandContext> ctx = context_with_queue();
  rt::Task<void> task;
  void start(std::chrono::milliseconds period) {
    task = rt::spawn(run_ws_writer(ws, ctx->events.queue(), period));
  }
};

TEST(Writer, NoPingBeforeOnePeriodThenPingsEveryPeriodWhileEventsFlow) {
  auto body = []() -> rt::Awaitable<void> {
    WriterRun w;
    const auto start = rt::Clock::now();
    w.start(300ms);
    w.ctx->events.offer_event("worker:register", nullptr);
    for (int i = 0; i < 60000 && w.ws->frames().empty(); ++i) co_await rt::sleep(1ms);
    const auto seen = rt::Clock::now();
    auto early = w.ws->frames();
    EXPECT_FALSE(early.empty());
    if (!early.empty()) {
      EXPECT_NE(early[0].find("\"type\":\"worker:register\""), std::string::npos);
    }
    // No Ping before a whole period has passed.
    EXPECT_LE(std::count(early.begin(), early.end(), "ping"), (seen - start) / 300ms);
    // Ten sleeps of 80ms take at least 800ms, so at least two whole periods of 300ms have passed
    // (800 / 300 = 2), which is what the fixed minimum of two Pings rests on.
    for (int i = 0; i < 10; ++i) {
      w.ctx->events.offer_event("worker:heartbeat", nullptr);
      co_await rt::sleep(80ms);
    }
    // One Ping per whole period that has passed, however late the writer ran: waited for,
    // then never more than the periods passed.
    const auto due = (rt::Clock::now() - start) / 300ms;
    std::vector<std::string> frames;
    // Gives a late writer up to about a minute to catch up with the Pings already due, instead of
    // failing on a slow machine.
    for (int i = 0; i < 6000; ++i) {
      frames = w.ws->frames();
      if (std::count(frames.begin(), frames.end(), "ping") >= due) break;
      co_await rt::sleep(10ms);
    }
    const auto pings = std::count(frames.begin(), frames.end(), "ping");
    // Read after the Pings were counted, so one that fell due during the catching up is allowed
    // for.
    const auto periods = (rt::Clock::now() - start) / 300ms;
    EXPECT_GE(pings, 2);
    EXPECT_GE(pings, due);
    EXPECT_LE(pings, periods);
    co_await w.task.abort_and_join();
  };
  tarn::test::run(body());
}

TEST(Writer, PingGoesFirstWhenTickAndEnvelopeAreReadyTogether) {
  auto body = []() -> rt::Awaitable<void> {
    WriterRun w;
    // The first write takes longer than a period; meanwhile an envelope arrives, so both the
    // tick and the envelope are ready when the writer comes back.
    // Periods long against the test's own steps, so that no second tick falls due first.
    w.ws->delay_first_ms = 2500;
    // The first write runs from about 0 to 2500ms. The tick falls due at 2000ms and the second
    // envelope has waited since about 50ms, so both are ready at 2500ms, while the next tick is
    // not due before 4000ms.
    w.start(2000ms);
    w.ctx->events.offer_event("worker:first", nullptr);
    co_await rt::sleep(50ms);
    w.ctx->events.offer_event("worker:second", nullptr);
    for (int i = 0; i < 6000 && w.ws->frames().size() < 3; ++i) co_await rt::sleep(10ms);
    auto frames = w.ws->frames();
    EXPECT_GE(frames.size(), 3u);
    // Guards the indexing below, since a failed EXPECT does not stop the body.
    if (frames.size() >= 3) {
      EXPECT_NE(frames[0].find("worker:first"), std::string::npos);
      EXPECT_EQ(frames[1], "ping");
      EXPECT_NE(frames[2].find("worker:second"), std::string::npos);
    }
    co_await w.task.abort_and_join();
  };
  tarn::test::run(body());
}

// Pings falling due all the time never cost an envelope: every one arrives, in order.
TEST(Writer, PingsDueWhileEnvelopesFlowLoseNothing) {
  auto body = []() -> rt::Awaitable<void> {
    WriterRun w;
    w.start(1ms);
    constexpr int kCount = 3000;
    // Paced by the writer, so the queue never fills whatever the build's speed.
    auto written = [&w] {
      auto f = w.ws->frames();
      return static_cast<int>(f.size() - std::count(f.begin(), f.end(), std::string("ping")));
    };
    for (int i = 0; i < kCount; ++i) {
      w.ctx->events.offer_event("worker:e" + std::to_string(i), nullptr);
      // With i at 1000 the loop waits while fewer than 500 envelopes are written, which holds the
      // backlog near 500. The limit on waits keeps a writer that has stopped from hanging the
      // test.
      for (int waits = 0; i - written() > 500 && waits < 60000; ++waits) co_await rt::sleep(1ms);
    }
    std::vector<std::string> frames;
    for (int tries = 0; tries < 6000; ++tries) {
      frames = w.ws->frames();
      std::erase(frames, std::string("ping"));
      if (frames.size() >= kCount) break;
      co_await rt::sleep(10ms);
    }
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(kCount));
    int next = 0;
    for (const auto& f : frames) {
      // The closing quote is part of the search, so "worker:e1" does not match the frame of
      // "worker:e10". At the first gap `next` stops: if e7 were lost it would stay 7.
      if (f.find("\"worker:e" + std::to_string(next) + "\"") == std::string::npos) break;
      ++next;
    }
    EXPECT_EQ(next, kCount) << "first envelope missing or out of order";
    // Compares a fresh copy of all frames with the list the Pings were erased from. Without any
    // Ping in between, the test would have shown nothing.
    EXPECT_GT(w.ws->frames().size(), frames.size()) << "pings went out meanwhile";
    co_await w.task.abort_and_join();
  };
  tarn::test::run(body());
}

TEST(Writer, StalledWriteEndsTheWriterAfterThreePeriodsAndClosesTheQueue) {
  testing::internal::CaptureStderr();
  auto body = []() -> rt::Awaitable<void> {
    WriterRun w;
    // The fake write now sleeps for an hour, so only the writer's own time limit can end it within
    // the test.
    w.ws->stall = true;
    const auto start = rt::Clock::now();
    w.start(50ms);
    w.ctx->events.offer_event("worker:register", nullptr);
    auto r = co_await test::timeout(test::kHangLimit, w.task.join());
    EXPECT_TRUE(r.has_value());
    const auto took = rt::Clock::now() - start;
    // Three periods of 50ms. The clock was read before the writer started, so the measured time
    // cannot be shorter than the writer's own wait.
    EXPECT_GE(took, 150ms);
    EXPECT_FALSE(w.ctx->events.queue()->is_open());
    // Late events of tasks that outlive the session vanish without a warning.
    w.ctx->events.offer_event("worker:late", nullptr);
  };
  tarn::test::run(body());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("controller WebSocket write failed or timed out; reconnecting"),
            std::string::npos);
  // The late event is offered to a closed queue, which must stay silent, unlike the full queue in
  // the first test of this file.
  EXPECT_EQ(err.find("worker:late"), std::string::npos);
}

TEST(Writer, WriteErrorOrClosedQueueEndsTheWriter) {
  auto body = []() -> rt::Awaitable<void> {
    WriterRun failing;
    // The write fails at once instead of stalling, so the writer should end without sitting out a
    // time limit.
    failing.ws->fail = true;
    failing.start(1s);
    failing.ctx->events.offer_event("worker:register", nullptr);
    EXPECT_TRUE(co_await test::timeout(test::kHangLimit, failing.task.join()));

    WriterRun closed;
    closed.start(1s);
    closed.ctx->events.queue()->close();
    EXPECT_TRUE(co_await test::timeout(test::kHangLimit, closed.task.join()));
    // The queue was closed with nothing in it, so the writer must end without writing even a Ping.
    EXPECT_TRUE(closed.ws->frames().empty());
  };
  tarn::test::run(body());
}

}  // namespace
}  // namespace tarn::link
