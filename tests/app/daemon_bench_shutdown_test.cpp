// `tarnwell-worker run` (the test-key build) stopped by SIGTERM in the middle of a benchmark
// session whose engine runs as a host process: the worker stops the engine on its way out,
// so the engine neither outlives the worker nor stays recorded for the next one to adopt;
// and it stops it at once, also while a command that does not stop holds the session's end.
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
using test::payloads_of;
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

// Polls `done` until it holds; false after `limit`, which only bounds a hang.
template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An enrolled node whose benchmark sessions run a signed harness, which waits until it is
// killed, against the stand-in engine as a host process.
struct BenchNode {
  test::TestController ctl;
  Node node;
  fs::path root;
  fs::path harness_pid;
  std::string engine;
  pid_t engine_pid = -1;

  std::string prepare() {
    if (auto e = enroll_with_controller(node, ctl); !e.empty()) return e;
    root = fs::canonical(node.dir().path());
    hf::make_repo(root / "models" / "hub", "org/m", hf::revision_of(3),
                  {{"config.json", R"({"model_type":"fake"})"}});
    harness_pid = root / "harness.pid";
    const fs::path harness = root / "tarnwell-bench";
    test::write_text(harness,
                     "#!/bin/sh\necho $$ > '" + harness_pid.string() +
                         "'\necho '{\"event\":\"phase\",\"phase\":\"sweep\"}'\nexec sleep 300\n");
    fs::permissions(harness, fs::perms::owner_all);
    if (test::minisign_sign(test::build_tree_release_key(), harness,
                            std::string("tarnwell-bench@") + kHarnessBuild)
            .empty()) {
      return "the harness could not be signed";
    }
    fs::create_directories(root / "exec");
    fs::permissions(root / "exec", fs::perms::owner_all);
    node.set("TARN_BENCH_BIN", harness.string());
    node.set("TARN_BENCH_EXEC_DIR", (root / "exec").string());
    node.set("TARN_BENCH_PCIE_PROBE", "0");
    // The stand-in engine: the fake engine on the port the worker chose. Every worker starts
    // its port search at the same port, so a worker of another test program beside this one
    // may hand that port to its own engine between this worker's search and this engine's
    // bind; the fake engine then ends at once (status 98) while the other engine answers the
    // readiness probe for it. The stand-in lives on without the port in that case: what this
    // test stops is the engine process the worker started, which the port does not concern.
    const fs::path engine_command = root / "tarn_fake_engine_standin";
    test::write_text(engine_command, "#!/bin/sh\n'" + kFakeEngine +
                                         "' \"$@\"\nstatus=$?\n[ $status -eq 98 ] || exit $status\n"
                                         "while :; do sleep 1; done\n");
    fs::permissions(engine_command, fs::perms::owner_all);
    node.set("TARN_ENGINE_RUNTIME", "process");
    node.set("TARN_PROCESS_ENGINE_COMMAND", engine_command.string());
    node.set("TARN_ENGINE_IMAGE_DIGEST", "sha256:baked");
    return {};
  }

  // A session started and its harness running against its engine; empty, or what failed.
  std::string start_session(const Worker& w) {
    if (!ctl.wait_for_sessions(1, 60s)) return "no session";
    const std::string payload =
        R"({"runs":[{"benchmarkId":1,"resultId":10,"loadProfile":"chat"}],"recipeId":2,)"
        R"("engine":{"name":"vllm","dockerImage":"sha256:baked",)"
        R"("argsMap":"{\"port\":{\"flag\":\"--port\",\"source\":\"runtime.port\"}}"},)"
        R"("model":{"hfRepo":"org/m","source":"hub","downloadable":false},"gpuIds":[0]})";
    ctl.send_message("cmd:run_benchmark", payload, "req-run");
    auto started = wait_for_response(ctl, "req-run", 60s);
    if (!started) return "no answer to the benchmark";
    if (json::write(*started) !=
        R"({"requestId":"req-run","success":true,"data":{"started":true}})")
      return json::write(*started);
    if (!wait_until([&] { return fs::exists(harness_pid); })) return "the harness never ran";
    engine = engine_of(ctl);
    if (!engine.starts_with("process-")) return "no host-process engine: " + engine;
    engine_pid = std::stoi(engine.substr(engine.rfind('-') + 1));
    if (gone(engine_pid)) return "the engine is not running";
    return w.wait_signal_handlers() ? "" : "the worker catches no signal";
  }

  fs::path workloads() const { return root / "runtime" / "process-workloads.json"; }

  // The harness's group, which the worker's end may leave behind, and the engine when a
  // failed test left it running.
  ~BenchNode() {
    const std::string pid = harness_pid.empty() ? "" : test::read_text(harness_pid);
    if (!pid.empty() && running_as(std::stoi(pid), "sleep")) ::kill(-std::stoi(pid), SIGKILL);
    // The stand-in leads its own group, its fake engine or its sleep beside it.
    if (running_as(engine_pid, "tarn_fake_engine")) ::kill(-engine_pid, SIGKILL);
  }

  // Whether the process runs and is still the one the test started (its id not reused).
  static bool running_as(pid_t pid, std::string_view program) {
    if (pid <= 1 || gone(pid)) return false;
    return test::read_text("/proc/" + std::to_string(pid) + "/cmdline").find(program) !=
           std::string::npos;
  }
};

TEST(DaemonBenchShutdown, SigtermMidSessionStopsTheHostProcessEngine) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  BenchNode n;
  ASSERT_EQ(n.prepare(), "");
  Worker w(n.node, "worker", kTestKeyWorker);
  ASSERT_EQ(n.start_session(w), "") << w.log();
  EXPECT_NE(test::read_text(n.workloads()).find(n.engine), std::string::npos);

  w.signal(SIGTERM);
  const auto status = w.wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  const bool stopped = wait_until([&] { return gone(n.engine_pid); }, 30s);
  EXPECT_TRUE(stopped) << w.log();
  EXPECT_EQ(test::read_text(n.workloads()).find(n.engine), std::string::npos)
      << "the next worker would adopt it: " << test::read_text(n.workloads());
}

// A staging whose copy waits where neither an abort nor a stop flag reaches it (the test
// hook, as an open of a FIFO without a writer would): the session's end waits for that
// command, and the engine does not wait with it.
TEST(DaemonBenchShutdown, SigtermStopsTheEngineWhileAStagingIsHeldInItsCopy) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  BenchNode n;
  ASSERT_EQ(n.prepare(), "");
  const fs::path origin = n.root / "origin";
  hf::make_repo(origin / "hub", "org/held", hf::revision_of(4),
                {{"config.json", R"({"model_type":"fake"})"}, {"w.safetensors", "weights"}});
  n.node.set("TARN_MODELS_SHARED_PATH", origin.string());
  const fs::path held = n.root / "copy-held";
  const fs::path release = n.root / "copy-release";
  n.node.set("TARN_TEST_COPY_HELD_FILE", held.string());
  n.node.set("TARN_TEST_COPY_RELEASE_FILE", release.string());

  Worker w(n.node, "worker", kTestKeyWorker);
  // However the test ends, the copy goes on, so that the worker can end.
  struct Release {
    fs::path file;
    ~Release() { test::write_text(file, ""); }
  } release_at_end{release};
  ASSERT_EQ(n.start_session(w), "") << w.log();
  // The controller says no inference traffic presses, so the copy does not wait for the
  // engine's GPU claims to end before it moves a byte.
  n.ctl.send_message("cmd:update_inference_pressure", R"({"active":false})", "req-pressure");
  ASSERT_TRUE(wait_for_response(n.ctl, "req-pressure", 60s)) << w.log();
  n.ctl.send_message("cmd:stage_resources",
                     R"({"model":{"hfRepo":"org/held","source":"hub","downloadable":false},)"
                     R"("targetStorage":"primary","operationId":"op-held"})",
                     "req-stage");
  ASSERT_TRUE(wait_until([&] { return fs::exists(held); })) << w.log();

  w.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const bool stopped = wait_until([&] { return gone(n.engine_pid); });
  const auto took = std::chrono::steady_clock::now() - signalled;
  // At this moment the copy still waits for the release, which only this test writes, and
  // the staging has not answered.
  const bool copy_still_held = fs::exists(held) && !fs::exists(release);
  bool staging_answered = false;
  for (const auto& p : payloads_of(n.ctl, "worker:command_response")) {
    staging_answered = staging_answered || p.at("requestId") == "req-stage";
  }
  const bool worker_running = !gone(w.pid());
  test::write_text(release, "");
  const auto status = w.wait_exit(120s);

  EXPECT_TRUE(stopped) << "the engine waited for the held staging\n" << w.log();
  EXPECT_TRUE(copy_still_held);
  EXPECT_FALSE(staging_answered);
  EXPECT_TRUE(worker_running) << "the worker ended before the held copy was released";
  if (stopped) {
    RecordProperty(
        "engine_stopped_after_sigterm_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  EXPECT_EQ(test::read_text(n.workloads()).find(n.engine), std::string::npos)
      << "the next worker would adopt it: " << test::read_text(n.workloads());
}

}  // namespace
}  // namespace tarn::app
