// `tarnwell-worker run` on an enrolled node against the test controller: what the controller
// receives at session start, a command round trip, and the monitor's first heartbeat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "app/command_response_wait.hpp"
#include "app/worker_process.hpp"
#include "core/json.hpp"
#include "identity/enrollment.hpp"
#include "link/session_support.hpp"
#include "support/controller/test_controller.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::wait_for_response;

// Waits until the controller has a frame of `type` from the first session.
// The limit only bounds a hang: the sanitizer build's worker alone takes up to half a minute
// to start on a loaded machine.
std::optional<json::Value> wait_for_type(const test::TestController& ctl, std::string_view type,
                                         std::chrono::milliseconds limit = 180s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto v = link::session_test::first_of_type(ctl.frames(0), type)) return v;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// The node's manifest names a shell script with `body` as its LED program.
void install_led_program(const fs::path& dir, const std::string& body) {
  test::write_text(dir / "led.sh", "#!/bin/sh\n" + body);
  ::chmod((dir / "led.sh").c_str(), 0755);
  test::write_text(dir / "etc" / "manifest.json",
                   R"({"image":"w","dataRoot":")" + (dir / "data").string() + R"(","ledBinary":")" +
                       (dir / "led.sh").string() + R"("})");
}

class DaemonSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  }
};

TEST_F(DaemonSession, ControllerReceivesRegistrationInventoryImagesAndHeartbeat) {
  test::TestController ctl;
  test::DockerEngine engine;
  Node node;
  auto enrolled = test::run(
      identity::enroll_with_token(ctl.url(), ctl.token(), node.dir().path() / "identity"));
  ASSERT_TRUE(enrolled) << enrolled.error().to_string();
  node.set("TARN_CONTROLLER_URLS", "127.0.0.1:" + std::to_string(ctl.port()));
  node.set("NODE_LABELS", R"({"rack":"r4","":"dropped","zone":"z1"})");
  node.set("DOCKER_HOST", engine.running()
                              ? "unix://" + engine.socket().string()
                              : "unix://" + (node.dir().path() / "no-docker.sock").string());
  Worker w(node);

  auto reg = wait_for_type(ctl, "worker:register");
  ASSERT_TRUE(reg) << w.log();
  const json::Value& p = reg->at("payload");
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{
                            "nodeId", "installationId", "hostname", "displayName", "version",
                            "buildInfo", "capabilities", "serverInfo", "labels", "controllerHost",
                            "controllerPort", "dataGatewayCsr"}));
  EXPECT_EQ(json::write(p.at("labels")), R"({"rack":"r4","zone":"z1"})");
  EXPECT_EQ(p.at("controllerPort"), ctl.port());
  EXPECT_TRUE(std::string_view(p.at("dataGatewayCsr").as_string())
                  .starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  const json::Value& caps = p.at("capabilities");
  EXPECT_EQ(caps.at("gpuCount"), 2);
  EXPECT_EQ(caps.at("dataGateway"), true);
  EXPECT_EQ(caps.at("docker"), engine.running());
  EXPECT_TRUE(p.at("serverInfo").as_object().contains("hostname"));

  auto inventory = wait_for_type(ctl, "worker:gpu_inventory");
  ASSERT_TRUE(inventory);
  ASSERT_EQ(inventory->at("payload").at("gpus").as_array().size(), 2u);
  EXPECT_EQ(inventory->at("payload").at("gpus").at(0).at("gpu_uuid"), "GPU-aaaa-0000");

  ctl.send_message("cmd:host_status", "{}", "req-e2e");
  auto resp = wait_for_type(ctl, "worker:command_response");
  ASSERT_TRUE(resp) << w.log();
  EXPECT_EQ(resp->at("payload").at("requestId"), "req-e2e");
  EXPECT_EQ(resp->at("payload").at("success"), true);

  auto beat = wait_for_type(ctl, "worker:heartbeat");
  ASSERT_TRUE(beat) << w.log();
  EXPECT_EQ(beat->at("payload").at("seq"), 0);

  if (engine.running()) {
    EXPECT_TRUE(wait_for_type(ctl, "worker:images_event")) << "the engine answered";
    ASSERT_TRUE(engine.busybox_image());
    ASSERT_EQ(engine.docker(std::string("create --network none --name recipe-e2e ") +
                            test::kBusyboxImage + " /loop"),
              0);
    ctl.send_message("cmd:docker_inspect", R"({"containerId":"recipe-e2e"})", "req-inspect");
    auto inspected = wait_for_response(ctl, "req-inspect");
    ASSERT_TRUE(inspected) << w.log();
    EXPECT_EQ(json::write(*inspected),
              R"({"requestId":"req-inspect","success":true,"data":{"state":{"running":false,)"
              R"("exitCode":0,"oomKilled":false,"status":"created"}}})");
  } else {
    std::printf("[ info ] dockerd cannot run here; the images event is not checked\n");
  }

  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  auto status = w.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 0) << w.log();
}

// Every event the running worker logs, from start-up through commands to shutdown, has a
// target below the program's root, so one filter directive for the root covers them all.
TEST_F(DaemonSession, EveryJsonLineTargetIsBelowTheRoot) {
  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");
  node.set("TARN_LOG_FORMAT", "json");
  node.set("TARN_LOG", "debug");
  Worker w(node);
  ASSERT_TRUE(wait_for_type(ctl, "worker:register")) << w.log();
  int n = 0;
  for (const char* cmd : {"cmd:host_status", "cmd:list_stage_operations", "cmd:gpu_details",
                          "cmd:refresh_cache_status", "cmd:docker_inspect"}) {
    const std::string id = "req-" + std::to_string(n++);
    ctl.send_message(cmd, "{}", id);
    ASSERT_TRUE(wait_for_response(ctl, id, 60s)) << cmd << "\n" << w.log();
  }
  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  ASSERT_EQ(w.wait_exit(60s), 0) << w.log();

  const std::string log = w.log();
  std::size_t lines = 0, start = 0;
  for (std::size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    SCOPED_TRACE(line);
    auto v = json::parse(line);
    ASSERT_TRUE(v && v->is_object());
    const json::Value* target = v->as_object().if_contains("target");
    ASSERT_TRUE(target && target->is_string());
    const std::string_view t = target->as_string();
    EXPECT_TRUE(t == "tarnwell_worker" || t.starts_with("tarnwell_worker::"));
    ++lines;
  }
  EXPECT_GT(lines, 10u) << log;
}

// A session lost while the manifest's LED program runs (it has no time limit): the worker
// registers again as it would with nothing running, and the program runs on alone.
TEST_F(DaemonSession, ALostSessionRegistersAgainWhileTheLedProgramRuns) {
  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");
  const fs::path dir = node.dir().path();
  const fs::path pid_file = dir / "led.pid";
  // A minute of sleep, in the program's own process, so that killing it ends the program.
  install_led_program(dir, "echo $$ > " + pid_file.string() + ".tmp && mv " + pid_file.string() +
                               ".tmp " + pid_file.string() + "\nexec sleep 60\n");
  Worker w(node);
  ASSERT_TRUE(wait_for_type(ctl, "worker:register")) << w.log();
  ctl.send_message("cmd:host_led", R"({"args":["hold"]})", "req-led");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(pid_file); })) << w.log();
  pid_t program = 0;
  std::ifstream(pid_file) >> program;
  ASSERT_GT(program, 0);
  ctl.close_session(1000, "bye");
  // The program sleeps a minute; the worker is back well before that (the limit only bounds
  // a hang).
  const bool again = ctl.wait_for_sessions(2, 20s);
  ::kill(program, SIGKILL);
  EXPECT_TRUE(again) << "the lost session waited for the LED program\n" << w.log();
  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  ASSERT_EQ(w.wait_exit(60s), 0) << w.log();
}

// LED programs that never end (one waiting on a locked bus would not), more of them than
// the blocking pool has threads: the worker still answers a model inventory, registers again
// after a lost session, and SIGTERM still ends it, killing the programs' groups.
TEST_F(DaemonSession, LedProgramsThatNeverEndTakeNoThreadOtherWorkNeeds) {
  constexpr int kPrograms = 40;
  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");
  const fs::path dir = node.dir().path();
  const fs::path pids = dir / "led-pids";
  fs::create_directories(pids);
  // Each program names itself in a file of its own, then sleeps for ever in its own process.
  install_led_program(dir, "echo $$ > " + pids.string() + "/.$$ && mv " + pids.string() + "/.$$ " +
                               pids.string() + "/$$\nexec sleep 100000\n");
  auto running = [&] {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(pids)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".")) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
  };
  auto alive = [](pid_t pid) {
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    return !stat.empty() && stat.find(") Z ") == std::string::npos;
  };
  Worker w(node);
  ASSERT_TRUE(wait_for_type(ctl, "worker:register")) << w.log();
  for (int i = 0; i < kPrograms; ++i) {
    ctl.send_message("cmd:host_led", R"({"args":["hold"]})", "req-led-" + std::to_string(i));
  }
  EXPECT_TRUE(test::eventually([&] { return running().size() == kPrograms; }, 60s))
      << running().size() << " of " << kPrograms << " programs started\n"
      << w.log();

  // The limits below only bound a hang.
  ctl.send_message("cmd:pull_inventory", R"({"kinds":["models"]})", "req-inventory");
  const auto inventory = wait_for_response(ctl, "req-inventory", 60s);
  EXPECT_TRUE(inventory) << "no inventory while the LED programs run\n" << w.log();
  if (inventory) {
    EXPECT_EQ(inventory->at("success"), true) << json::write(*inventory);
  }

  ctl.close_session(1000, "bye");
  EXPECT_TRUE(ctl.wait_for_sessions(2, 60s))
      << "the lost session did not register again while the LED programs run\n"
      << w.log();

  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  const auto code = w.wait_exit(120s);
  if (!code) {
    // A worker that did not end goes now, before the programs are looked at: none may start
    // after the look.
    w.signal(SIGKILL);
    (void)w.wait_exit(60s);
  }
  const std::vector<pid_t> programs = running();
  bool all_gone = test::eventually(
      [&] {
        for (pid_t p : programs) {
          if (alive(p)) return false;
        }
        return true;
      },
      30s);
  for (pid_t p : programs) ::kill(p, SIGKILL);
  EXPECT_EQ(code, 0) << "SIGTERM did not end the worker while its LED programs ran\n" << w.log();
  EXPECT_TRUE(all_gone) << "an LED program outlived the worker";
}

}  // namespace
}  // namespace tarn::app
