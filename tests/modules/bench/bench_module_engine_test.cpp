// The bench module end to end: cmd:run_benchmark measured by a signed /bin/sh harness
// against a busybox engine container that the test's launch starts on the test's Docker
// engine, and a session cancelled through the module while its harness has closed its output.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "bench/wire.hpp"
#include "fake_nvml_env.hpp"
#include "gpu/backend.hpp"
#include "modules/bench/bench_module.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::bench {
namespace {

using namespace std::chrono_literals;
namespace tb = tarn::bench;

constexpr const char* kEngineBuild = "20261212101010-0123456789abcdef0123456789abcdef01234567";

constexpr const char* kLockedGpu =
    R"({"driverVersion":"550.54.15","gpus":[{"name":"Fake GPU","uuid":"GPU-0",)"
    R"("pciBusId":"00000000:07:00.0","appClocks":{"graphics":1350}}]})";

// Long enough that nothing in a test waits this long unless something is broken.
using tarn::test::eventually;

std::string session_payload(std::initializer_list<std::pair<int, const char*>> runs) {
  std::string list;
  for (const auto& [result, profile] : runs) {
    if (!list.empty()) list += ",";
    list += fmt::format(R"({{"benchmarkId":4,"resultId":{},"loadProfile":"{}"}})", result, profile);
  }
  return fmt::format(R"({{"runs":[{}],"recipeId":2,"engine":{{"dockerImage":"engine:1"}},)"
                     R"("model":{{"hfRepo":"org/model"}},"maxParallelRequests":3}})",
                     list);
}

// The engine: a busybox container without a network, started on the test's Docker engine
// for every launch recipe the module hands over.
struct ContainerEngines {
  test::DockerEngine* docker = nullptr;
  std::mutex m;
  std::vector<std::string> recipes;
  std::vector<std::string> containers;

  health::CommandResult start(const json::Object& recipe) {
    std::lock_guard l(m);
    recipes.push_back(json::write(recipe));
    const std::string name = docker->name(fmt::format("bench-module-{}", containers.size()));
    if (docker->docker(fmt::format("run -d --network none --name {} {} sh -c "
                                   "'echo engine up; exec /loop'",
                                   name, test::kBusyboxImage)) != 0) {
      return std::unexpected(health::CommandError::message("docker run failed"));
    }
    containers.push_back(docker->docker_output("inspect -f '{{.Id}}' " + name));
    return json::Value(json::Object{{"dockerContainerId", containers.back()}, {"apiPort", 8001}});
  }
};

rt::Awaitable<link::HandlerResult> launch_container(std::shared_ptr<ContainerEngines> engines,
                                                    json::Object recipe) {
  auto run = [engines, recipe = std::move(recipe)] { return engines->start(recipe); };
  co_return co_await rt::spawn_blocking(std::move(run));
}

class BenchModuleWithEngine : public ::testing::Test {
 public:
  BenchModuleWithEngine() {
    tb::GpuBusySet::reset_for_testing();
    ::chmod(exec_.path().c_str(), 0700);
    ctx_->worker_id = "node-1";
    ctx_->runtime_dir = runtime_dir_.path();
    ctx_->events = link::EventSender::make_queue(runtime_.executor());
  }
  ~BenchModuleWithEngine() override { tb::GpuBusySet::reset_for_testing(); }

  // Starts the test's Docker engine; false (the test skipped) when it cannot run here.
  bool with_docker() {
    auto& docker = docker_.emplace(test::shared_engine());
    if (!docker.running()) return false;
    if (!docker.busybox_image()) return false;
    docker_host_.emplace("DOCKER_HOST", "unix://" + docker.socket().string());
    engines_->docker = &docker;
    return true;
  }

  // The harness: a shell script that may use $OUT (the test's directory) and $2 (the job),
  // signed with the release test key for this build.
  void harness(const std::string& body) {
    test::write_text(harness_bin_, "#!/bin/sh\nOUT='" + out_.path().string() + "'\n" + body);
    ::chmod(harness_bin_.c_str(), 0755);
    ASSERT_FALSE(
        test::minisign_sign(key_, harness_bin_, std::string("tarnwell-bench@") + kEngineBuild)
            .empty());
  }

  std::shared_ptr<BenchModule> module() {
    BenchModuleDeps deps;
    deps.signing_key = key_.public_text;
    deps.build_id = kEngineBuild;
    deps.launch = [engines = engines_](json::Object recipe,
                                       std::shared_ptr<const link::CommandContext>) {
      return launch_container(engines, std::move(recipe));
    };
    deps.timings.settle = 10ms;
    // No resent progress record: the phases a test reads are exactly the changes.
    deps.timings.progress_period = std::chrono::hours(1);
    deps.timings.harness.watch_period = 100ms;
    return std::make_shared<BenchModule>(std::move(deps));
  }

  link::HandlerResult call(link::Module& m, std::string_view command, const std::string& text) {
    return runtime_.block_on(
        m.handle_raw(command, link::RawPayload(*json::parse(text), text), *ctx_));
  }
  static std::string shown(const link::HandlerResult& r) {
    return r ? json::write(*r) : r.error().to_string();
  }

  // Everything the sessions queued so far, in queue order: "progress {phase}" and
  // "complete {resultId} {status}[ {error}]"; the payloads of the completions alone.
  std::vector<std::string> timeline() {
    for (bool got = true; got;) {
      got = false;
      ctx_->events.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
        got = true;
        queued_.emplace_back(std::move(m.type), std::move(m.payload));
      });
    }
    std::vector<std::string> out;
    for (const auto& [type, payload] : queued_) {
      if (type == tb::kProgressEvent) {
        out.push_back("progress " + std::string(payload.at("phase").as_string()));
      } else if (type == tb::kCompleteEvent) {
        const json::Value* error = payload.as_object().if_contains("error");
        out.push_back(fmt::format("complete {} {}{}", payload.at("resultId").as_int64(),
                                  std::string(payload.at("status").as_string()),
                                  error ? " " + std::string(error->as_string()) : ""));
      }
    }
    return out;
  }
  std::vector<json::Value> queued_of(std::string_view type) {
    timeline();
    std::vector<json::Value> out;
    for (const auto& [t, payload] : queued_) {
      if (t == type) out.push_back(payload);
    }
    return out;
  }

  bool container_gone(const std::string& id) const {
    return docker_->docker("inspect " + id + " >/dev/null 2>&1") != 0;
  }
  static bool process_gone(const std::string& pid) {
    // read_text: a process that ends while its file is read must not throw.
    const std::string text = test::read_text("/proc/" + pid + "/stat");
    return text.empty() || text.find(") Z ") != std::string::npos;
  }

  test::TempDir harness_dir_;
  test::TempDir exec_;
  test::TempDir runtime_dir_;
  test::TempDir out_;
  std::filesystem::path harness_bin_ = harness_dir_ / "tarnwell-bench";
  test::ScopedEnv bin_{"TARN_BENCH_BIN", harness_bin_.string()};
  test::ScopedEnv exec_env_{"TARN_BENCH_EXEC_DIR", exec_.path().string()};
  test::ScopedEnv no_dir_{"TARN_BENCH_DIR", std::nullopt};
  test::ScopedEnv no_sig_{"TARN_BENCH_SIG", std::nullopt};
  test::ScopedEnv no_probe_{"TARN_BENCH_PCIE_PROBE", "0"};
  test::ScopedEnv docker_runtime_{"TARN_ENGINE_RUNTIME", std::nullopt};
  test::MinisignKey key_ = test::build_tree_release_key();
  std::shared_ptr<ContainerEngines> engines_ = std::make_shared<ContainerEngines>();
  std::vector<std::pair<std::string, json::Value>> queued_;
  std::optional<test::DockerEngine> docker_;
  std::optional<test::ScopedEnv> docker_host_;
  rt::Runtime runtime_{2, 4};
  std::shared_ptr<link::CommandContext> ctx_ = std::make_shared<link::CommandContext>();
};

TEST_F(BenchModuleWithEngine, RunsEveryRunOfASessionAgainstOneContainerAndRemovesIt) {
  if (!test::in_fake_nvml_child(kLockedGpu)) return;
  ctx_->gpu = gpu::make_nvml_backend();
  if (!with_docker()) GTEST_SKIP() << "dockerd cannot run here";
  harness(R"sh(cp "$2" "$OUT/$(basename "$2")"
echo '{"event":"phase","phase":"warmup"}'
echo '{"event":"point","phase":"sweep","concurrency":4}'
echo '{"event":"result","columns":{"ttft_ms":12}}'
)sh");
  auto m = module();
  EXPECT_EQ(
      shown(call(*m, kRunBenchmark, session_payload({{40, "chat_short"}, {41, "chat_long"}}))),
      R"({"started":true})");
  // The GPUs are freed at the session's very end, after the teardown.
  ASSERT_TRUE(eventually([] { return !tb::GpuBusySet::is_busy(0); }));

  EXPECT_EQ(timeline(),
            (std::vector<std::string>{"progress launching", "progress launching", "progress warmup",
                                      "progress sweep", "complete 40 success", "progress settling",
                                      "progress warmup", "progress sweep", "complete 41 success",
                                      "progress cleanup"}));
  ASSERT_EQ(engines_->containers.size(), 1u) << "one engine for the whole session";
  EXPECT_TRUE(engines_->recipes.front().starts_with(R"({"name":"bench-infer-2-4","gpuIds":[0],)"));
  const json::Value engine = queued_of(tb::kProgressEvent)[1].at("engine");
  EXPECT_EQ(engine.at("dockerContainerId").as_string(), engines_->containers.front());
  for (const auto& done : queued_of(tb::kCompleteEvent)) {
    EXPECT_EQ(json::as_u64(done.at("gpuTelemetry").at("smClockLockedMhz")), 1350u);
  }
  std::size_t jobs = 0;
  for (const auto& e : std::filesystem::directory_iterator(out_.path())) {
    const json::Value job = *json::parse(test::read_text(e.path()));
    EXPECT_EQ(job.at("baseUrl").as_string(), "http://127.0.0.1:8001");
    EXPECT_EQ(json::as_u64(job.at("lockedClockMhz")), 1350u);
    EXPECT_EQ(json::as_u64(job.at("maxParallel")), 3u);
    ++jobs;
  }
  EXPECT_EQ(jobs, 2u);
  EXPECT_TRUE(container_gone(engines_->containers.front()));
  EXPECT_EQ(shown(call(*m, kCancelBenchmarkSession, R"({"benchmarkId":4})")),
            R"({"cancelled":false})")
      << "the ended session left the registry";
}

TEST_F(BenchModuleWithEngine, ASessionCancelKillsAHarnessThatClosedItsOutput) {
  if (!with_docker()) GTEST_SKIP() << "dockerd cannot run here";
  // The harness reports, closes its output, then waits on a child of its own group.
  harness(R"(echo '{"event":"phase","phase":"warmup"}'
exec 1>&-
sleep 300 &
echo $! > "$OUT/sleeper.tmp"; mv "$OUT/sleeper.tmp" "$OUT/sleeper"
wait
)");
  auto m = module();
  EXPECT_EQ(shown(call(*m, kRunBenchmark, session_payload({{40, "chat_short"}}))),
            R"({"started":true})");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out_ / "sleeper"); }));
  std::string sleeper = test::read_text(out_ / "sleeper");
  if (sleeper.ends_with('\n')) sleeper.pop_back();
  ASSERT_FALSE(sleeper.empty());

  // A closed output ends nothing: the worker keeps waiting for the harness.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(queued_of(tb::kCompleteEvent).empty());
  EXPECT_TRUE(tb::GpuBusySet::is_busy(0));
  EXPECT_FALSE(process_gone(sleeper));

  // The cancellation answers once the session has ended.
  EXPECT_EQ(shown(call(*m, kCancelBenchmarkSession, R"({"benchmarkId":4})")),
            R"({"cancelled":true})");
  EXPECT_FALSE(tb::GpuBusySet::is_busy(0));
  const auto steps = timeline();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[steps.size() - 2], "complete 40 failed Benchmark canceled");
  EXPECT_EQ(steps.back(), "progress cleanup");
  EXPECT_EQ(queued_of(tb::kCompleteEvent).front().at("failureKind").as_string(), "cancelled");
  EXPECT_TRUE(eventually([&] { return process_gone(sleeper); })) << "the group was killed";
  ASSERT_EQ(engines_->containers.size(), 1u);
  EXPECT_TRUE(container_gone(engines_->containers.front()));
}

}  // namespace
}  // namespace tarn::modules::bench
