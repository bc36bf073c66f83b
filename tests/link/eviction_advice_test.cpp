// Eviction advice over the link: an answer delivered through the reply registry, no answer
// in time, a full outbound queue, and the ids of concurrent requests.
#include "link/eviction_advice.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "link/reply_registries.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using cache::EvictionCandidate;

// The queue is tied to `io`, which no test here runs, so it is read by polling alone. `io` is
// declared before `ctx`, so the queue goes away before the context its executor belongs to.
struct AdviceContext {
  boost::asio::io_context io;
  CommandContext ctx;
  explicit AdviceContext(std::size_t capacity = 8) {
    ctx.worker_id = "node-7";
    ctx.events = EventSender::make_queue(io.get_executor(), capacity);
  }
  // The advice requests queued so far.
  std::vector<json::Value> requests() {
    std::vector<json::Value> out;
    // The handler sets `got` only when a message came out, so the loop ends at an empty queue.
    // Reading is destructive: messages of other types are thrown away, and a second call sees only
    // what was queued since.
    for (bool got = true; got;) {
      got = false;
      ctx.events.queue()->try_receive([&](boost::system::error_code, WsMessage m) {
        got = true;
        if (m.type == "worker:eviction_advice_request") out.push_back(std::move(m.payload));
      });
    }
    return out;
  }
};

std::vector<EvictionCandidate> advice_candidates() {
  return {{"org/a", std::string(40, 'a'), 1.5, 100, true},
          {"org/b", std::nullopt, 2.0, 200, false}};
}

TEST(EvictionAdvice, AnAnswerEndsTheWaitAtOnce) {
  AdviceContext a;
  std::vector<EvictionAllowedModel> allowed{{"org/x", std::nullopt}};
  // A lambda coroutine reads its captures through the closure object, so the closure is a named
  // local that outlives the run.
  auto answer = [&]() -> rt::Awaitable<void> {
    for (;;) {
      auto sent = a.requests();
      if (!sent.empty()) {
        const std::string id(sent[0].at("requestId").as_string());
        // The entry must already be registered when the request becomes visible in the queue. The
        // lock is taken after that and given up on return, so it is not held across the sleep
        // below.
        auto g = lock_eviction_advice_registry();
        auto it = g->pending.find(id);
        EXPECT_NE(it, g->pending.end());
        if (it != g->pending.end()) {
          it->second.send(allowed);
          g->pending.erase(it);
        }
        co_return;
      }
      co_await rt::sleep(10ms);
    }
  };
  // A wait of an hour: only the answer can end it.
  auto got = test::run([&]() -> rt::Awaitable<std::vector<EvictionAllowedModel>> {
    std::optional<std::vector<EvictionAllowedModel>> advised;
    auto request = test::store_in(
        advised,
        request_eviction_advice(a.ctx, "0", 1.0, advice_candidates(), std::chrono::hours(1)));
    auto answering = answer();
    co_await test::both(std::move(request), std::move(answering));
    co_return std::move(*advised);
  }());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hf_repo, "org/x");
}

TEST(EvictionAdvice, NoAnswerInTimeGivesNothingAndForgetsTheRequest) {
  AdviceContext a;
  auto got = test::run(request_eviction_advice(a.ctx, "0", 1.0, advice_candidates(), 100ms));
  EXPECT_TRUE(got.empty());
  auto sent = a.requests();
  // Nothing drained the queue during the wait, so the request is still there and its id can be
  // looked up afterwards.
  ASSERT_EQ(sent.size(), 1u);
  const std::string id(sent[0].at("requestId").as_string());
  // A late answer finds no entry (the link then only warns).
  EXPECT_EQ(lock_eviction_advice_registry()->pending.count(id), 0u);
}

TEST(EvictionAdvice, AFullQueueDropsTheRequestAndTheWaitEndsEmpty) {
  AdviceContext a(1);
  // The heartbeat takes the only slot. `requests()` later drains and skips it, so an empty result
  // means the advice request was never queued behind it.
  a.ctx.events.offer_event("worker:heartbeat", json::Object{});
  auto got = test::run(request_eviction_advice(a.ctx, "0", 1.0, {}, 100ms));
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(a.requests().empty());
}

TEST(EvictionAdvice, ConcurrentRequestsGetTheirOwnIds) {
  AdviceContext a;
  test::run([&]() -> rt::Awaitable<void> {
    auto first = test::discard(request_eviction_advice(a.ctx, "0", 1.0, {}, 50ms));
    auto second = test::discard(request_eviction_advice(a.ctx, "1", 1.0, {}, 50ms));
    co_await test::both(std::move(first), std::move(second));
  }());
  auto sent = a.requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string first(sent[0].at("requestId").as_string());
  const std::string second(sent[1].at("requestId").as_string());
  EXPECT_NE(first, second);
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(id.starts_with("node-7-")) << id;
    // The prefix "node-7-" already holds two dashes, so a total of three leaves exactly one in the
    // rest, as in node-7-x-y.
    EXPECT_EQ(std::count(id.begin(), id.end(), '-'), 3) << id;
  }
}

}  // namespace
}  // namespace tarn::link
