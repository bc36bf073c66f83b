// Grant refresh over the link: the request as queued, a grant or a refusal delivered by the
// receive side, a time-out that forgets the request, a closed reply, and request ids that count up
// per process.
#include "link/grant_refresh.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/reply_registries.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using Refresh = std::expected<std::string, std::string>;

struct RefreshContext {
  boost::asio::io_context io;
  CommandContext ctx;
  RefreshContext() {
    ctx.worker_id = "node-9";
    ctx.events = EventSender::make_queue(io.get_executor(), 8);
  }
  std::vector<WsMessage> requests() {
    std::vector<WsMessage> out;
    for (bool got = true; got;) {
      got = false;
      ctx.events.queue()->try_receive([&](boost::system::error_code, WsMessage m) {
        got = true;
        if (m.type == "worker:transfer_grant_refresh_request") out.push_back(std::move(m));
      });
    }
    return out;
  }
};

staging::GrantSubject subject() {
  return {"node-b", "models", "org/m", std::string(40, 'c')};
}

// Answers the first queued request with `reply` through the registry, as the link would.
rt::Awaitable<void> answer(RefreshContext& r, std::optional<Refresh> reply) {
  for (;;) {
    auto sent = r.requests();
    if (!sent.empty()) {
      const std::string id(sent[0].payload.at("requestId").as_string());
      auto g = lock_grant_refresh_registry();
      auto it = g->pending.find(id);
      EXPECT_NE(it, g->pending.end());
      if (it != g->pending.end()) {
        if (reply) it->second.send(*reply);
        g->pending.erase(it);  // no reply: the sending side is dropped
      }
      co_return;
    }
    co_await rt::sleep(5ms);
  }
}

TEST(GrantRefresh, DeliveredRepliesEndTheWait) {
  struct Case {
    std::optional<Refresh> reply;
    Refresh expected;
  };
  for (const Case& c : std::initializer_list<Case>{
           {Refresh("fresh"), Refresh("fresh")},
           {Refresh(std::unexpect, "not allowed"), Refresh(std::unexpect, "not allowed")},
           {std::nullopt, Refresh(std::unexpect, std::string(kGrantReplyClosed))}}) {
    RefreshContext r;
    auto got = test::run([&]() -> rt::Awaitable<Refresh> {
      std::optional<Refresh> refreshed;
      auto request =
          test::store_in(refreshed, request_grant_refresh(r.ctx, subject(), std::chrono::hours(1)));
      auto answering = answer(r, c.reply);
      co_await test::both(std::move(request), std::move(answering));
      co_return std::move(*refreshed);
    }());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(GrantRefresh, TheRequestCarriesNoEnvelopeIdsAndItsKeysInOrder) {
  RefreshContext r;
  auto got = test::run(request_grant_refresh(r.ctx, subject(), 30ms));
  EXPECT_EQ(got, Refresh(std::unexpect, std::string(kGrantRefreshTimedOut)));
  auto sent = r.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].request_id.has_value());
  EXPECT_FALSE(sent[0].correlation_id.has_value());
  std::vector<std::string> keys;
  for (const auto& kv : sent[0].payload.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"requestId", "sourceNodeId", "kind", "hfRepo", "revision"}));
  // Timed out: the entry is gone, so a late reply is only warned about.
  const std::string id(sent[0].payload.at("requestId").as_string());
  EXPECT_EQ(lock_grant_refresh_registry()->pending.count(id), 0u);
}

TEST(GrantRefresh, RequestIdsCountUpPerProcess) {
  RefreshContext r;
  test::run([&]() -> rt::Awaitable<void> {
    co_await request_grant_refresh(r.ctx, subject(), 1ms);
    co_await request_grant_refresh(r.ctx, subject(), 1ms);
  }());
  auto sent = r.requests();
  ASSERT_EQ(sent.size(), 2u);
  auto seq = [](const WsMessage& m) {
    const std::string id(m.payload.at("requestId").as_string());
    EXPECT_TRUE(id.starts_with("node-9-grant-")) << id;
    return std::stoull(id.substr(id.rfind('-') + 1));
  };
  const auto first = seq(sent[0]);
  EXPECT_GE(first, 1u);
  EXPECT_EQ(seq(sent[1]), first + 1);
}

}  // namespace
}  // namespace tarn::link
