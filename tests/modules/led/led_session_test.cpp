// The led module inside a real session against the test controller over mutual TLS.
#include <gtest/gtest.h>

#include "link/session.hpp"
#include "link/session_support.hpp"
#include "modules/led/led_world.hpp"

namespace tarn::modules::led {
namespace {

using namespace std::chrono_literals;

std::vector<json::Value> responses_in(const std::vector<test::Frame>& frames) {
  return link::session_test::payloads_of_type(frames, "worker:command_response");
}

// Runs one session whose registry holds only the module, sends the commands in order and
// gives back the responses.
std::vector<json::Value> session_replies(
    test::LedWorld& w, LedModuleDeps deps,
    std::vector<std::pair<std::string, std::string>> commands) {
  test::TestController ctl;
  link::session_test::SessionWorld world;
  auto id = world.enroll(ctl);
  auto cfg = world.config();
  cfg->gpu = w.gpu;
  cfg->manifest_path = w.ctx.manifest_path;
  cfg->build_registry = [state = w.state, deps](const link::RegistryInputs&) {
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(std::make_shared<LedModule>(state, deps));
    return link::SharedRegistry(std::move(r));
  };
  auto r = link::session_test::run_driven_session(ctl, id, cfg, [&] {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      ctl.send_message(commands[i].first, commands[i].second, "req-" + std::to_string(i));
      link::session_test::wait_until([&] { return responses_in(ctl.frames()).size() > i; });
    }
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return responses_in(ctl.frames(0));
}

TEST(LedInSession, LocateAndHostStatusReachTheController) {
  test::LedWorld w;
  auto replies = session_replies(
      w, w.deps(),
      {{"cmd:host_led", R"({"intent":"locate","gpuIndex":2})"}, {"cmd:host_status", "{}"}});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].at("success"), json::Value(true)) << json::write(replies[0]);
  EXPECT_EQ(replies[0].at("data").at("chip"), json::Value("ENE-6K5xx"));
  const std::string status = json::write(replies[1]);
  EXPECT_NE(status.find(R"("activeLocateGpus":[2])"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("name":"led")"), std::string::npos) << status;
}

TEST(LedInSession, TheProcessRuntimeRefusesI2cControls) {
  test::LedWorld w;
  LedModuleDeps deps = w.deps();
  deps.runtime_kind = [] { return std::string("process"); };
  auto replies =
      session_replies(w, deps, {{"cmd:host_led", R"({"intent":"locate","gpuIndex":1})"}});
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("success"), json::Value(false));
  EXPECT_EQ(
      replies[0].at("error"),
      json::Value("capability unavailable: led — i2c controls unavailable in process runtime"));
  EXPECT_TRUE(w.bus[1].log().empty());
}

}  // namespace
}  // namespace tarn::modules::led
