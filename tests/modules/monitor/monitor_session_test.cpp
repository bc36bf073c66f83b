// The monitor module inside a real session against the test controller over mutual TLS.
#include <gtest/gtest.h>

#include <thread>

#include "link/session.hpp"
#include "link/session_support.hpp"
#include "modules/monitor/monitor_module.hpp"

namespace tarn::modules::monitor {
namespace {

using namespace std::chrono_literals;

// Runs the monitor module in a whole session and checks what the controller received. The test
// thread blocks in the session run while a driver thread waits for the connection, counts
// heartbeats, sends one command, waits for its response and then closes the session. That close is
// what lets the run return, so the driver is joined only afterwards. The helper here picks out the
// payloads of one message type, in frame order; the driver polls with it and the final checks
// reuse it.
std::vector<json::Value> payloads_of(const std::vector<test::Frame>& frames,
                                     std::string_view type) {
  std::vector<json::Value> out;
  for (const auto& f : frames) {
    if (f.kind != test::FrameKind::Text) continue;
    auto v = json::parse(f.data);
    if (v && v->is_object() && v->as_object().contains("type") &&
        v->at("type") == json::Value(type))
      out.push_back(v->at("payload"));
  }
  return out;
}

TEST(MonitorInSession, HeartbeatsReachTheControllerAndUnavailableCommandsAreRefused) {
  test::TestController ctl;
  link::session_test::SessionWorld world;
  auto id = world.enroll(ctl);
  auto cfg = world.config();
  cfg->build_registry = [](const link::RegistryInputs&) {
    MonitorSettings settings;
    // Beats every 100 ms give the three the driver waits for in well under a second, while the two
    // one-hour periods keep the other timed work out of the test.
    settings.heartbeat = 100ms;
    settings.timeline = 1h;
    settings.error_reports = 1h;
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(std::make_shared<MonitorModule>(settings));
    return link::SharedRegistry(std::move(r));
  };
  std::thread driver([&] {
    if (!ctl.wait_for_sessions(1, 60s)) return;
    // Each wait is bounded at 1200 polls of 50 ms, about 60 s. When it runs out the driver still
    // goes on to close the session, and the checks below report the shortfall.
    for (int i = 0; i < 1200 && payloads_of(ctl.frames(), "worker:heartbeat").size() < 3; ++i)
      std::this_thread::sleep_for(50ms);
    ctl.send_message("cmd:gpu_live_start", "{}", "live-1");
    for (int i = 0; i < 1200 && payloads_of(ctl.frames(), "worker:command_response").empty(); ++i)
      std::this_thread::sleep_for(50ms);
    ctl.close_session(1000, "bye");
  });
  // Pings fall due between the beats; none of them may cost a beat.
  auto r = test::run(link::run_session({.connect_limit = 5s, .keepalive = 150ms},
                                       identity::controller_ws_url(ctl.url()), id, cfg));
  driver.join();
  ASSERT_TRUE(r) << r.error().to_string();

  const auto frames = ctl.frames(0);
  const auto beats = payloads_of(frames, "worker:heartbeat");
  ASSERT_GE(beats.size(), 3u);
  std::string seqs;
  for (const auto& b : beats) seqs += json::write(b.at("seq")) + " ";
  SCOPED_TRACE(seqs);
  for (std::size_t i = 0; i < beats.size(); ++i) {
    // The sequence starts at 0 and has no gaps, so a lost, repeated or reordered beat shows up as
    // a seq that differs from its position.
    EXPECT_EQ(json::as_u64(beats[i].at("seq")), i);
    EXPECT_EQ(beats[i].at("nodeId"), json::Value(id.meta.worker_id));
    EXPECT_TRUE(
        std::string_view(beats[i].at("gpuError").as_string()).starts_with("NVML init failed: "));
  }
  const auto responses = payloads_of(frames, "worker:command_response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].at("success"), json::Value(false));
  EXPECT_TRUE(std::string_view(responses[0].at("error").as_string())
                  .starts_with("capability unavailable: monitor — NVML init failed: "))
      << json::write(responses[0]);
}

}  // namespace
}  // namespace tarn::modules::monitor
