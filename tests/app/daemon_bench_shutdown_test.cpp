// `tarnwell-worker run` (the test-key build) stopped by SIGTERM in the middle of a benchmark
// session whose engine runs as a host process: the worker stops the engine on its way out,
// so the engine neither outlives the worker nor stays recorded for the next one to adopt.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/command_response_wait.hpp"
#include "app/worker_process.hpp"
#include "core/json.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "support/controller/test_controller.hpp"
#include "support/hub_fixture.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::wait_for_response;
namespace hf = cache::hub_fixture;

// Newer than any real build, so the harness is never refused as a downgrade.
constexpr const char* kHarnessBuild = "29991231235959-0123456789abcdef0123456789abcdef01234567";

const std::string kFakeEngine = TARN_BINARY_DIR "/tests/fakes/engine/tarn_fake_engine";

// The engine id the session's progress names, once it has one.
std::string engine_of(const test::TestController& ctl) {
  for (const auto& f : ctl.frames(0)) {
    auto v = json::parse(f.data);
    if (!v || !v->is_object() || v->at("type") != "worker:benchmark_progress") continue;
    const json::Value* engine = v->at("payload").as_object().if_contains("engine");
    if (engine && engine->is_object())
      return std::string(engine->at("dockerContainerId").as_string());
  }
  return {};
}

bool gone(pid_t pid) {
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  return stat.empty() || stat.find(") Z ") != std::string::npos;
}

TEST(DaemonBenchShutdown, SigtermMidSessionStopsTheHostProcessEngine) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");
  const fs::path root = fs::canonical(node.dir().path());
  hf::make_repo(root / "models" / "hub", "org/m", hf::revision_of(3),
                {{"config.json", R"({"model_type":"fake"})"}});

  // The harness: signed with the build tree's test key, it waits until it is killed.
  const fs::path harness = root / "tarnwell-bench";
  test::write_text(harness,
                   "#!/bin/sh\necho $$ > '" + (root / "harness.pid").string() +
                       "'\necho '{\"event\":\"phase\",\"phase\":\"sweep\"}'\nexec sleep 300\n");
  fs::permissions(harness, fs::perms::owner_all);
  ASSERT_FALSE(test::minisign_sign(test::build_tree_release_key(), harness,
                                   std::string("tarnwell-bench@") + kHarnessBuild)
                   .empty());
  fs::create_directories(root / "exec");
  fs::permissions(root / "exec", fs::perms::owner_all);
  node.set("TARN_BENCH_BIN", harness.string());
  node.set("TARN_BENCH_EXEC_DIR", (root / "exec").string());
  node.set("TARN_BENCH_PCIE_PROBE", "0");
  node.set("TARN_ENGINE_RUNTIME", "process");
  node.set("TARN_PROCESS_ENGINE_COMMAND", kFakeEngine);
  node.set("TARN_ENGINE_IMAGE_DIGEST", "sha256:baked");

  Worker w(node, "worker", kTestKeyWorker);
  ASSERT_TRUE(ctl.wait_for_sessions(1, 60s)) << w.log();
  const std::string payload =
      R"({"runs":[{"benchmarkId":1,"resultId":10,"loadProfile":"chat"}],"recipeId":2,)"
      R"("engine":{"name":"vllm","dockerImage":"sha256:baked",)"
      R"("argsMap":"{\"port\":{\"flag\":\"--port\",\"source\":\"runtime.port\"}}"},)"
      R"("model":{"hfRepo":"org/m","source":"hub","downloadable":false},"gpuIds":[0]})";
  ctl.send_message("cmd:run_benchmark", payload, "req-run");
  auto started = wait_for_response(ctl, "req-run", 60s);
  ASSERT_TRUE(started) << w.log();
  ASSERT_EQ(json::write(*started),
            R"({"requestId":"req-run","success":true,"data":{"started":true}})")
      << w.log();

  // The harness runs against the engine.
  const fs::path harness_pid = root / "harness.pid";
  for (int i = 0; i < 6000 && !fs::exists(harness_pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(harness_pid)) << w.log();
  const std::string engine = engine_of(ctl);
  ASSERT_TRUE(engine.starts_with("process-")) << engine << "\n" << w.log();
  const pid_t engine_pid = std::stoi(engine.substr(engine.rfind('-') + 1));
  ASSERT_FALSE(gone(engine_pid));
  const fs::path workloads = root / "runtime" / "process-workloads.json";
  EXPECT_NE(test::read_text(workloads).find(engine), std::string::npos);

  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  const auto status = w.wait_exit(120s);
  const pid_t harness_leader = std::stoi(test::read_text(harness_pid));
  if (harness_leader > 1) ::kill(-harness_leader, SIGKILL);
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  bool stopped = false;
  for (int i = 0; i < 3000 && !stopped; ++i) {
    stopped = gone(engine_pid);
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(stopped) << w.log();
  if (!stopped) ::kill(engine_pid, SIGKILL);
  EXPECT_EQ(test::read_text(workloads).find(engine), std::string::npos)
      << "the next worker would adopt it: " << test::read_text(workloads);
}

}  // namespace
}  // namespace tarn::app
