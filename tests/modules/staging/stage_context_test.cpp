// Model staging's context bound to a command: eviction advice goes out through the link's
// request and comes back as the staging area's allowed list.
#include "modules/staging/stage_context.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/reply_registries.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::modules::staging {
namespace {

using namespace std::chrono_literals;

TEST(StageContext, EvictionAdviceTravelsThroughTheLinksRequest) {
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.worker_id = "node-1";
  ctx.manifest_path = "/etc/tarnwell/manifest.json";
  // Nothing runs this io_context. The queue merely holds the outgoing messages until the test
  // takes them out by hand.
  ctx.events = link::EventSender::make_queue(io.get_executor(), 8);
  auto context = stage_context_for(ctx);
  EXPECT_EQ(context.target.node_id, "node-1");
  EXPECT_EQ(context.manifest_path, ctx.manifest_path);
  ASSERT_TRUE(context.advice && context.refresh);

  std::optional<json::Value> request;
  auto answer = [&]() -> rt::Awaitable<std::vector<tarn::staging::AllowedEviction>> {
    auto asked = context.advice("/cache", 1.5, {{"org/a", "r1", 0.5, 100, true}}, 30s);
    // The request has to run as a task of its own, because this coroutine goes on to play the
    // controller that answers it.
    auto pending = rt::spawn(std::move(asked));
    // Answer as the link would once the controller replied.
    for (int i = 0; i < 2000 && !request; ++i) {
      // Polls without blocking, at most 2000 times 5 ms. Those ten seconds end well before the
      // request's own limit of 30 s.
      ctx.events.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
        if (m.type == "worker:eviction_advice_request") request = std::move(m.payload);
      });
      if (!request) co_await rt::sleep(5ms);
    }
    if (request) {
      const std::string id(request->at("requestId").as_string());
      // The request id leads to the waiting caller. The registry lock lives in this block and is
      // released before the join below suspends.
      auto registry = link::lock_eviction_advice_registry();
      auto it = registry->pending.find(id);
      if (it != registry->pending.end()) {
        it->second.send({{"org/a", std::nullopt}, {"org/b", "r2"}});
        registry->pending.erase(it);
      }
    }
    auto got = co_await pending.join();
    co_return got ? std::move(*got) : std::vector<tarn::staging::AllowedEviction>{};
  };
  auto allowed = test::run(answer());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->at("diskId"), "/cache");
  EXPECT_EQ(request->at("candidates").at(0).at("hfRepo"), "org/a");
  ASSERT_EQ(allowed.size(), 2u);
  // An answer without a revision stays without one. The second entry, org/b, was not among the
  // candidates, so the context hands on the controller's list unfiltered.
  EXPECT_EQ(allowed[0].hf_repo, "org/a");
  EXPECT_FALSE(allowed[0].revision);
  EXPECT_EQ(allowed[1].revision, "r2");
}

}  // namespace
}  // namespace tarn::modules::staging
