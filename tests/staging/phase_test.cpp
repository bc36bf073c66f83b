// The phase activity and the verification of staged weights without a stage operation.
#include "staging/phase.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "link/module.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

std::vector<json::Value> queued_activities(const link::EventSender& sender) {
  std::vector<json::Value> out;
  for (bool got = true; got;) {
    got = false;
    sender.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
      got = true;
      if (m.type == "worker:activity") out.push_back(std::move(m.payload));
    });
  }
  return out;
}

TEST(StagePhase, ModelImageAndOtherPhases) {
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.worker_id = "n-1";
  ctx.events = link::EventSender::make_queue(io.get_executor(), 8);
  send_stage_phase_activity(ctx.event_target(), "staging_model",
                            std::string("publishing to shared cache"), "a/b", "");
  send_stage_phase_activity(ctx.event_target(), "pulling_image", std::nullopt, "", "img:1",
                            std::string("op-1"));
  send_stage_phase_activity(ctx.event_target(), "launching", std::nullopt, "a/b", "img:1");
  auto events = queued_activities(ctx.events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("nodeId"), json::Value("n-1"));
  EXPECT_EQ(events[0].at("activity").at("kind"), json::Value("model"));
  EXPECT_EQ(events[0].at("activity").at("name"), json::Value("a/b"));
  EXPECT_EQ(events[0].at("activity").at("detail"), json::Value("publishing to shared cache"));
  EXPECT_EQ(events[1].at("activity").at("kind"), json::Value("image"));
  EXPECT_EQ(events[1].at("activity").at("name"), json::Value("img:1"));
  EXPECT_EQ(events[1].at("operationId"), json::Value("op-1"));
  EXPECT_TRUE(events[2].at("activity").is_null());
}

TEST(StagedWeights, WithoutAManifestOnlyPrivateModelsAreRefused) {
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.events = link::EventSender::make_queue(io.get_executor(), 8);
  test::TempDir tmp;
  EXPECT_TRUE(
      test::run(verify_staged_weights(ctx.event_target(), "org/m", std::nullopt, tmp.path())));
  auto refused =
      test::run(verify_staged_weights(ctx.event_target(), "tarn/m", std::nullopt, tmp.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Private model \"tarn/m\" is missing its controller manifest; refusing to use "
            "unverified private weights");
}

}  // namespace
}  // namespace tarn::staging
