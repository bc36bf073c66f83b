// The led module inside a real session against the test controller over mutual TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "link/session.hpp"
#include "link/session_support.hpp"
#include "modules/led/led_world.hpp"

namespace tarn::modules::led {
namespace {

using namespace std::chrono_literals;

std::vector<json::Value> responses_in(const std::vector<test::Frame>& frames) {
  return link::session_test::payloads_of_type(frames, "worker:command_response");
}

// A session's configuration whose registry holds only the module.
auto led_session_config(link::session_test::SessionWorld& world, test::LedWorld& w,
                        LedModuleDeps deps) {
  auto cfg = world.config();
  cfg->gpu = w.gpu;
  cfg->manifest_path = w.ctx.manifest_path;
  cfg->build_registry = [state = w.state, deps](const link::RegistryInputs&) {
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(std::make_shared<LedModule>(state, deps));
    return link::SharedRegistry(std::move(r));
  };
  return cfg;
}

// Runs one session whose registry holds only the module, sends the commands in order and
// gives back the responses.
std::vector<json::Value> session_replies(
    test::LedWorld& w, LedModuleDeps deps,
    std::vector<std::pair<std::string, std::string>> commands) {
  test::TestController ctl;
  link::session_test::SessionWorld world;
  auto id = world.enroll(ctl);
  auto cfg = led_session_config(world, w, std::move(deps));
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

// A session that ends while the manifest's LED program runs: the program has no time limit
// and runs on alone, and the session's end does not wait for it, so the worker can register
// again at once. The program's later end changes nothing: no reply, no crash.
TEST(LedInSession, TheSessionsEndDoesNotWaitForTheLedProgram) {
  test::LedWorld w(std::vector<std::uint32_t>{});
  const auto bin = w.dir / "bin";
  std::filesystem::create_directories(bin);
  ::chmod(bin.c_str(), 0755);
  const auto pid_file = w.dir / "led.pid";
  // A minute of sleep, in the program's own process, so that killing it ends the program.
  test::write_text(bin / "led.sh", "#!/bin/sh\necho $$ > " + pid_file.string() + ".tmp && mv " +
                                       pid_file.string() + ".tmp " + pid_file.string() +
                                       "\nexec sleep 60\n");
  ::chmod((bin / "led.sh").c_str(), 0755);
  test::write_text(w.dir / "manifest.json", R"({"image":"w","dataRoot":"/d","ledBinary":")" +
                                                (bin / "led.sh").string() + R"("})");

  test::TestController ctl;
  link::session_test::SessionWorld world;
  auto id = world.enroll(ctl);
  auto cfg = led_session_config(world, w, w.deps());
  std::atomic<bool> ended{false};
  bool ended_in_time = false;
  pid_t program = 0;
  std::thread driver([&] {
    if (!ctl.wait_for_sessions(1, 60s)) return;
    ctl.send_message("cmd:host_led", R"({"args":["hold"]})", "req-0");
    if (test::eventually([&] { return std::filesystem::exists(pid_file); })) {
      std::ifstream(pid_file) >> program;
    }
    ctl.close_session(1000, "bye");
    // The program sleeps a minute; the session ends well before it (the limit bounds a hang).
    ended_in_time = test::eventually([&] { return ended.load(); }, 20s);
    if (program > 0) ::kill(program, SIGKILL);
  });
  auto session = [&]() -> rt::Awaitable<link::SessionResult> {
    auto r = co_await link::run_session({.connect_limit = 5s, .keepalive = 1s},
                                        identity::controller_ws_url(ctl.url()), id, cfg);
    ended = true;
    co_return r;
  };
  // The runtime's end waits for the program's job, which ends once the program is killed.
  auto r = test::run(session());
  driver.join();
  EXPECT_TRUE(r) << r.error().to_string();
  ASSERT_GT(program, 0) << "the program never started";
  EXPECT_TRUE(ended_in_time) << "the session's end waited for the LED program";
  EXPECT_TRUE(responses_in(ctl.frames(0)).empty());
}

}  // namespace
}  // namespace tarn::modules::led
