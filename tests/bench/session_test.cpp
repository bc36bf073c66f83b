// Benchmark sessions end to end: a signed /bin/sh harness, an engine in a busybox container
// started by the test's launcher on the test's Docker engine, GPU facts from the fake NVML.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "bench/session.hpp"
#include "engine/process/equivalents.hpp"
#include "engine/process/workloads.hpp"
#include "fake_nvml_env.hpp"
#include "gpu/backend.hpp"
#include "harness_fixture.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"
#include "support/pending_hold.hpp"
#include "support/thread_starts_left.hpp"

namespace tarn::bench {
namespace {

using namespace std::chrono_literals;

// Runs whole benchmark sessions on the fixture's runtime and compares the events they send, the
// recipes handed to the launcher and what is left of the engine afterwards. A test first sets the
// payload, the launcher's answer and the timings, then starts the session: the launcher's reply
// names the engine, the harness script runs once per measured run, and each run ends in one
// completion. Whether sessions may start is process-wide state, reopened around each test. The
// shutdown tests hold a completion or a launch back to fix the order of events.
constexpr const char* kOneLockedGpu =
    R"({"driverVersion":"550.54.15","gpus":[{"name":"Fake GPU","uuid":"GPU-0",)"
    R"("pciBusId":"00000000:07:00.0","appClocks":{"graphics":1350}}]})";

// Every run gets benchmark id 9, so the tests tell runs apart by their result id; the 9 also ends
// the launch recipe's name.
BenchRun session_run(std::int64_t result_id, std::string profile) {
  BenchRun run;
  run.benchmark_id = 9;
  run.result_id = result_id;
  run.load_profile = std::move(profile);
  return run;
}

// Starts the engine the way the test asks and keeps the recipes it was handed.
struct TestLauncher {
  // Copied into the launcher when the session's inputs are built, so a test must set it before
  // starting the session.
  std::function<health::CommandResult(const json::Object&)> answer;
  // Shared with each launcher made from this object, so the test still sees the recipes after the
  // session has taken its own copy.
  std::shared_ptr<std::vector<std::string>> recipes = std::make_shared<std::vector<std::string>>();

  BenchLauncher launcher() const {
    return [answer = answer,
            recipes = recipes](json::Object recipe) -> rt::Awaitable<health::CommandResult> {
      // Recorded before the answer is asked for, so a launch that fails counts too and an empty
      // list proves that no launch was tried.
      recipes->push_back(json::write(recipe));
      auto run = [&answer, &recipe] { return answer(recipe); };
      // Answers run docker commands or block on a runtime, so they go to a blocking thread and
      // leave the coroutine's executor free. The references stay valid because this coroutine is
      // suspended until the answer is back.
      co_return co_await rt::spawn_blocking(std::move(run));
    };
  }
};

class BenchSession : public HarnessRun {
 public:
  BenchSession() {
    // Two runs, so that the tests can see what is shared between runs, what happens between them
    // and how a failure in one affects the next.
    payload_.runs = {session_run(11, "chat_short"), session_run(12, "chat_long")};
    payload_.recipe_id = 5;
    payload_.engine.docker_image = "engine:1";
    session_timings_.settle = 10ms;
    session_timings_.harness = timings_;
    reopen_sessions_for_testing();
  }
  // A test that stopped the sessions as a stopping worker does leaves them open again.
  ~BenchSession() override { reopen_sessions_for_testing(); }

  // The engine: a busybox container without a network on the test's engine. False when the
  // test was skipped or failed here, so that it goes no further.
  bool with_container_engine() {
    // The skip and assert macros return from the function they stand in and need it to return
    // void, hence this inner lambda. The outer function then reads the outcome from the test's
    // state.
    [this] {
      auto& docker = docker_.emplace(test::shared_engine());
      if (!docker.running()) GTEST_SKIP() << "dockerd cannot run here";
      ASSERT_TRUE(docker.busybox_image());
    }();
    if (IsSkipped() || HasFatalFailure()) return false;
    auto& docker = *docker_;
    // Kept as a member so that the address holds through the session's teardown, which has to
    // reach the same Docker engine as the launch.
    docker_env_.emplace("DOCKER_HOST", "unix://" + docker.socket().string());
    launcher_.answer = [this](const json::Object&) -> health::CommandResult {
      // The counter gives each launch its own container name, as Docker refuses a name already in
      // use.
      const std::string name = docker_->name(fmt::format("bench-session-{}", ++launches_));
      if (docker_->docker(fmt::format("run -d --network none --name {} {} sh -c "
                                      "'echo engine up; exec /loop'",
                                      name, test::kBusyboxImage)) != 0) {
        return std::unexpected(health::CommandError::message("docker run failed"));
      }
      // The id is read back from Docker and kept: it goes into the reply, and the tests later use
      // it to kill the container, to look for it and to compare it with the progress events.
      container_ = docker_->docker_output("inspect -f '{{.Id}}' " + name);
      if (container_.empty()) {
        return std::unexpected(health::CommandError::message("docker inspect gave no id"));
      }
      // Nothing listens on port 8001, as the container has no network. The harness scripts never
      // connect, so the port only has to travel through the events and job files.
      return json::Value(json::Object{{"dockerContainerId", container_}, {"apiPort", 8001}});
    };
    return true;
  }

  // Takes the payload, timings and launcher as they are now, so changes a test makes to them
  // belong before the start. The cancel state is shared by pointer and can be changed while the
  // session runs.
  BenchSessionInputs session_inputs() {
    return BenchSessionInputs{
        ctx_, payload_, key_.public_text, cancel_ptr_, launcher_.launcher(), session_timings_};
  }
  // Returns at once, which lets a test act while the session is running; it then has to join the
  // session before reading the final events.
  void start_session() {
    task_ = rt::spawn(runtime_rt_.executor(), run_benchmark_session(session_inputs()));
  }
  void run_session() {
    start_session();
    join();
  }

  // Each completion's resultId, status and error, in order.
  std::vector<std::string> completions() const {
    std::vector<std::string> out;
    for (const auto& e : events_of(kCompleteEvent)) {
      const json::Value v = harness_json(e);
      // A success carries no error key, so it shows as \"11 success\" with nothing after it, while
      // a failure appends its text after a space.
      const json::Value* error = v.as_object().if_contains("error");
      out.push_back(fmt::format("{} {}{}", v.at("resultId").as_int64(),
                                std::string(v.at("status").as_string()),
                                error ? " " + std::string(error->as_string()) : ""));
    }
    return out;
  }

  // Lists one entry per progress event, not per change of phase: an event sent because the engine
  // became known repeats the current phase.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events_of(kProgressEvent)) {
      out.emplace_back(harness_json(e).at("phase").as_string());
    }
    return out;
  }

  // Looks the container up by id and takes a non-zero exit as gone. A container that has merely
  // stopped is still found by inspect, so this asks for removal.
  bool container_gone() const {
    return docker_->docker("inspect " + container_ + " >/dev/null 2>&1") != 0;
  }

  test::ScopedEnv no_probe_{"TARN_BENCH_PCIE_PROBE", "0"};
  // Clears a runtime choice inherited from the environment. The process-engine fixture sets the
  // same variable in a member of its own, which is constructed later and so wins.
  test::ScopedEnv docker_runtime_{"TARN_ENGINE_RUNTIME", std::nullopt};
  // Shared between the test and the session, so that a cancel made on the test's thread reaches
  // the running session.
  std::shared_ptr<BenchCancelState> cancel_ptr_ = std::make_shared<BenchCancelState>();
  SessionTimings session_timings_;
  TestLauncher launcher_;
  int launches_ = 0;
  std::string container_;
  // Empty until a test asks for a container engine, so tests that launch nothing real do not need
  // Docker.
  std::optional<test::DockerEngine> docker_;
  std::optional<test::ScopedEnv> docker_env_;
};

TEST(BenchLaunchRecipe, KeysInOrderWithGpuZeroByDefault) {
  auto payload = read_run_benchmark_payload(
      R"({"runs":[{"benchmarkId":3,"resultId":4,"loadProfile":"p"}],"recipeId":8,)"
      R"("engine":{"dockerImage":"img:1","failurePatterns":[{"id":"x","pattern":"boom",)"
      R"("failure_class":"oom"}]},"model":{"hfRepo":"org/m","revision":"r1"},)"
      R"("recipeParams":{"b":1,"a":2},"engineActions":[{"type":"cuda_device_order",)"
      R"("value":"pci_bus_id","engine_families":["vllm"],"runtimes":["process"]}],)"
      R"("hfToken":"t"})");
  ASSERT_TRUE(payload) << payload.error();
  // The payload names no GPUs, which stands for GPU 0. An explicit empty list, tried further down,
  // is kept empty instead.
  EXPECT_EQ(requested_gpu_ids(*payload), std::vector<std::int64_t>{0});
  // The name is made of recipe id 8 and benchmark id 3. Recipe parameters keep the order they came
  // in, b before a, whereas a failure pattern is written in a fixed order: its class moves ahead
  // of its pattern. Absent values are written as null.
  EXPECT_EQ(
      json::write(bench_launch_recipe(*payload, requested_gpu_ids(*payload))),
      R"({"name":"bench-infer-8-3","gpuIds":[0],"engine":{"name":null,"dockerImage":"img:1",)"
      R"("argsMap":null,"processCommand":null,"healthCheck":null,"failurePatterns":[{"id":"x",)"
      R"("failure_class":"oom","pattern":"boom"}],"source":null},"model":{"hfRepo":"org/m",)"
      R"("revision":"r1"},"recipeParams":{"b":1,"a":2},"fixedArgs":null,"engineActions":[)"
      R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],)"
      R"("runtimes":["process"]}],"vram":null,"hfToken":"t"})");
  payload->gpu_ids = std::vector<std::int64_t>{};
  EXPECT_EQ(json::write(bench_launch_recipe(*payload, requested_gpu_ids(*payload)).at("gpuIds")),
            "[]");
}

TEST(BenchLaunchReply, NeedsAnIdAndAPort) {
  struct Case {
    std::string_view reply;
    std::optional<std::string> endpoint;
  };
  // A missing or empty host means loopback. A port too large for 16 bits wraps, so 65537 becomes
  // 65537 - 65536 = 1, but a negative one is refused, as are a port or an id of the wrong type and
  // a reply that is not an object.
  const std::vector<Case> cases{
      {R"({"dockerContainerId":"c","apiPort":8001})", "c 127.0.0.1:8001"},
      {R"({"dockerContainerId":"c","apiPort":8001,"engineHost":""})", "c 127.0.0.1:8001"},
      {R"({"dockerContainerId":"c","apiPort":65537,"engineHost":"10.1.2.3"})", "c 10.1.2.3:1"},
      {R"({"dockerContainerId":"c","apiPort":"8001"})", std::nullopt},
      {R"({"dockerContainerId":"c","apiPort":-1})", std::nullopt},
      {R"({"dockerContainerId":7,"apiPort":8001})", std::nullopt},
      {R"({"apiPort":8001})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto target = read_launch_reply(harness_json(c.reply));
    // Stops the test on a mismatch, so that below a target that was read has an expected text to
    // be compared with.
    ASSERT_EQ(target.has_value(), c.endpoint.has_value());
    if (target) {
      EXPECT_EQ(fmt::format("{} {}:{}", target->id, target->host, target->port), c.endpoint);
    }
  }
}

TEST(BenchProbe, MinimumsOverTheRecordsThatCarryThem) {
  std::vector<gpu::PcieBandwidthResult> results(3);
  results[0] = {0, 24.0, 25.5, gpu::PcieLink{4, 16}, std::nullopt};
  results[1] = {1, std::nullopt, 12.5, gpu::PcieLink{3, 8}, std::nullopt};
  results[2] = {2, std::nullopt, std::nullopt, std::nullopt, "failed"};
  // Each minimum is taken on its own: generation 3 of 4 and 3, width 8 of 16 and 8, bandwidth
  // 12.5. Missing values are passed over, not counted as zero.
  const ProbeFacts f = probe_minimums(results);
  EXPECT_EQ(f.pcie_min_gen, 3u);
  EXPECT_EQ(f.pcie_min_width, 8u);
  EXPECT_EQ(f.bandwidth_gbps, 12.5);
  // With nothing but a failed record there is no minimum, so each fact stays empty.
  const ProbeFacts none = probe_minimums({results[2]});
  EXPECT_FALSE(none.pcie_min_gen || none.pcie_min_width || none.bandwidth_gbps);
}

TEST_F(BenchSession, MeasuresEveryRunAgainstOneEngineAndTearsItDown) {
  // Where this is false the test ends here, before the NVML backend is made or anything is
  // launched.
  if (!test::in_fake_nvml_child(kOneLockedGpu)) return;
  ctx_.gpu = gpu::make_nvml_backend();
  if (!with_container_engine()) return;
  // The harness gets its job file as the second argument. The script copies it out under its own
  // name, so the jobs can be read after the session has cleaned up.
  harness(R"sh(cp "$2" "$OUT/$(basename "$2")"
echo '{"event":"phase","phase":"warmup"}'
echo '{"event":"point","phase":"sweep","concurrency":4}'
echo '{"event":"result","columns":{"ttft_ms":12}}'
)sh");
  payload_.runs[1].corpus.reset();
  run_session();
  EXPECT_EQ(completions(), (std::vector<std::string>{"11 success", "12 success"}));
  // The second launching is the event that adds the engine. Each harness then gives warmup and
  // sweep, the latter taken from its point event; settling comes between the two runs, and cleanup
  // once at the end.
  EXPECT_EQ(phases(), (std::vector<std::string>{"launching", "launching", "warmup", "sweep",
                                                "settling", "warmup", "sweep", "cleanup"}));
  const auto engine = harness_json(events_of(kProgressEvent)[1]).at("engine");
  EXPECT_EQ(engine.at("dockerContainerId").as_string(), container_);
  EXPECT_EQ(engine.at("apiPort").as_int64(), 8001);
  // One recipe for two runs: the engine is launched once and reused.
  ASSERT_EQ(launcher_.recipes->size(), 1u);
  EXPECT_TRUE(launcher_.recipes->front().starts_with(R"({"name":"bench-infer-5-9","gpuIds":[0],)"));
  std::vector<std::string> jobs;
  for (const auto& e : std::filesystem::directory_iterator(out_.path())) {
    jobs.push_back(test::read_text(e.path()));
  }
  // Directory order is unspecified. The two job texts first differ at the profile, so sorting puts
  // chat_long ahead of chat_short.
  std::sort(jobs.begin(), jobs.end());
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& [job, profile] : {std::pair{jobs[0], "chat_long"}, {jobs[1], "chat_short"}}) {
    // The core count depends on the machine, so it is taken from the job itself and only its
    // presence as an integer is checked. The clock of 1350 is the graphics clock of the fake GPU.
    EXPECT_EQ(job, fmt::format(
                       R"({{"baseUrl":"http://127.0.0.1:8001","model":"org/model","profile":"{}",)"
                       R"("objective":null,"pruning":null,"maxParallel":6,"gpuIds":[0],)"
                       R"("lockedClockMhz":1350,"cpuPhysicalCores":{}}})",
                       profile, harness_json(job).at("cpuPhysicalCores").as_int64()));
  }
  EXPECT_TRUE(container_gone());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(BenchSession, AKilledEngineEndsTheSessionAndLaterRunsAreNotRun) {
  if (!with_container_engine()) return;
  payload_.runs.push_back(session_run(13, "chat_third"));
  harness(R"(touch "$OUT/started"
sleep 300
)");
  start_session();
  // Waits until the first harness is running, so that the kill lands during run 11 and not during
  // the launch.
  ASSERT_TRUE(appears(out_ / "started"));
  ASSERT_EQ(docker_->docker("kill " + container_), 0);
  join();
  const std::string not_run =
      " failed engine session ended before this profile ran: the engine container is gone";
  // Docker's kill sends SIGKILL by default, and 128 + 9 gives exit code 137. Only the run that was
  // being measured reports it; runs 12 and 13 say that they never ran.
  EXPECT_EQ(completions(),
            (std::vector<std::string>{
                "11 failed Inference container exited during benchmark (exit code 137)",
                "12" + not_run, "13" + not_run}));
  EXPECT_EQ(harness_json(events_of(kCompleteEvent)[1]).at("notRun").as_bool(), true);
  EXPECT_EQ(phases().back(), "cleanup");
  EXPECT_TRUE(container_gone());
}

// Once the engine is up no thread may start, and the session's runtime has none for the
// run's device read: the session still ends. Every run left fails with the refusal's text,
// and the engine is torn down.
TEST_F(BenchSession, AThreadRefusedAfterTheLaunchFailsTheRunsLeftAndTearsTheEngineDown) {
  if (!with_container_engine()) return;
  harness("true\n");
  const test::ThreadStartsLeft unlimited(-1);
  // The old answer is copied into the new one before the assignment; calling the member from
  // inside would make the lambda call itself.
  launcher_.answer = [launch = launcher_.answer](const json::Object& recipe) {
    auto launched = launch(recipe);
    // Set after the launch has returned, so that the launch can still get its own threads and the
    // refusal first meets the session afterwards.
    rt::Runtime::set_thread_starts_left_for_testing(0);
    return launched;
  };
  run_session();
  const std::string refused = " failed cannot start a thread: Resource temporarily unavailable";
  EXPECT_EQ(completions(), (std::vector<std::string>{"11" + refused, "12" + refused}));
  EXPECT_EQ(phases().back(), "cleanup");
  EXPECT_TRUE(container_gone());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(BenchSession, ACancelDuringTheSettlingPauseStartsNoHarness) {
  if (!with_container_engine()) return;
  // The cancel lands in the pause however late a loaded machine lets this thread see it.
  session_timings_.settle = 5s;
  // The shell's process id in the file name gives each started harness a file of its own, so the
  // number of files is the number of harnesses started.
  harness(R"(touch "$OUT/ran-$$"
echo '{"event":"result"}'
)");
  start_session();
  // Polls for at least 60 s. If the pause is never seen, the cancel still goes out and the
  // comparison of completions below decides the test.
  for (int i = 0; i < 12000; ++i) {
    const auto p = phases();
    if (std::find(p.begin(), p.end(), "settling") != p.end()) break;
    std::this_thread::sleep_for(5ms);
  }
  // Names run 12 alone: run 11 has finished by the time of the pause and keeps its success.
  cancel_ptr_->cancel_run(12);
  join();
  EXPECT_EQ(completions(),
            (std::vector<std::string>{"11 success", "12 failed Benchmark canceled"}));
  std::size_t ran = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out_.path())) ++ran;
  // One file means that run 11's harness ran and the cancelled run never got as far as starting
  // one.
  EXPECT_EQ(ran, 1u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(container_gone());
}

TEST_F(BenchSession, RunsCancelledBeforehandLaunchNothing) {
  cancel_ptr_->cancel_run(11);
  cancel_ptr_->cancel_run(12);
  // A null reply names no engine, so a launch tried by mistake would not leave one running. The
  // empty recipe list is what shows that none was tried.
  launcher_.answer = [](const json::Object&) -> health::CommandResult { return json::Value(); };
  run_session();
  EXPECT_EQ(completions(), (std::vector<std::string>{"11 failed Benchmark canceled",
                                                     "12 failed Benchmark canceled"}));
  EXPECT_TRUE(launcher_.recipes->empty());
  // No cleanup phase is sent, because without a launch there is no engine to tear down.
  EXPECT_EQ(phases(), std::vector<std::string>{"launching"});
}

TEST_F(BenchSession, ALaunchFailureFailsEveryPreparedRun) {
  using health::CommandError;
  using health::ErrorReportKind;
  struct Case {
    std::string name;
    health::CommandResult reply;
    // "{status} {failureKind}[ {failureClass} {failurePatternId}]: {error}"
    std::string expected;
  };
  // Errors of the unavailable and bad-payload kinds, errors with a report domain and unreadable
  // replies count as infrastructure. Other launch errors are put down to the recipe, and there the
  // engine's failure patterns may add a class and a pattern id.
  const std::vector<Case> cases{
      {"unavailable", std::unexpected(CommandError::unavailable("no image")),
       "failed infrastructure: no image"},
      {"unavailable with a domain",
       std::unexpected(CommandError::unavailable("no slot", ErrorReportKind::StorageDisk)),
       "failed infrastructure: no slot"},
      {"bad payload", std::unexpected(CommandError::bad_payload("bad vram")),
       "failed infrastructure: bad vram"},
      {"plain message", std::unexpected(CommandError::message("engine exited")),
       "failed recipe: engine exited"},
      {"failed", std::unexpected(CommandError::failed("engine exited")),
       "failed recipe: engine exited"},
      {"message an oom pattern matches",
       std::unexpected(CommandError::message("load\nCUDA error: out of memory")),
       "oom recipe oom mem: load\nCUDA error: out of memory"},
      {"message another pattern matches",
       std::unexpected(CommandError::message("unknown flag --tp")),
       "failed recipe engine_arg flag: unknown flag --tp"},
      {"message with a domain",
       std::unexpected(CommandError::message("disk full", ErrorReportKind::StorageDisk)),
       "failed infrastructure: disk full"},
      {"port as a string", json::Value(json::Object{{"dockerContainerId", "c"}, {"apiPort", "1"}}),
       "failed infrastructure: engine launch returned no container id / port"},
  };
  // Each entry is id, pattern, class. A match on the oom class also turns the status into oom,
  // while engine_arg leaves it at failed.
  payload_.engine.failure_patterns = {{"mem", "out of memory", "oom"},
                                      {"flag", "unknown flag", "engine_arg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each case, as completions would otherwise pile up from one session to the
    // next.
    sink_ = std::make_shared<test::RecordingSink>();
    ctx_.events = sink_;
    launcher_.answer = [reply = c.reply](const json::Object&) { return reply; };
    run_session();
    std::vector<std::string> seen;
    for (const auto& e : events_of(kCompleteEvent)) {
      const json::Object done = harness_json(e).as_object();
      std::string shown = fmt::format("{} {}", std::string(done.at("status").as_string()),
                                      std::string(done.at("failureKind").as_string()));
      // The pattern id is present only when a pattern matched, and the class is read only then.
      if (const auto* match = done.if_contains("failurePatternId")) {
        shown += fmt::format(" {} {}", std::string(done.at("failureClass").as_string()),
                             std::string(match->as_string()));
      }
      seen.push_back(fmt::format("{} {}: {}", done.at("resultId").as_int64(), shown,
                                 std::string(done.at("error").as_string())));
    }
    // Both runs are expected to fail alike: the launch serves the whole session, so its failure is
    // reported once for each prepared run.
    EXPECT_EQ(seen, (std::vector<std::string>{"11 " + c.expected, "12 " + c.expected}));
    EXPECT_EQ(phases(), std::vector<std::string>{"launching"});
  }
}

// Under the host-process runtime the launch's id names a workload of this worker: the
// session watches and stops it there, never through Docker.
class BenchSessionWithProcessEngine : public BenchSession {
 public:
  BenchSessionWithProcessEngine() {
    launcher_.answer = [this](const json::Object&) -> health::CommandResult {
      engine::ProcessLaunchRequest request;
      // The same text as the image digest set in the environment below; the two have to be changed
      // together.
      request.image = "sha256:baked";
      request.command = "--port 0 --print engine-up";
      request.gpu_list = "0";
      request.name = "bench";
      // Blocking here is possible because the launcher calls its answer on a blocking thread, not
      // on one that has to drive this coroutine.
      auto id = runtime_rt_.block_on(engine::launch_process_command(request, engine_ctx_));
      if (!id) return std::unexpected(health::CommandError::message(id.error().text));
      workload_ = *id;
      return json::Value(json::Object{{"dockerContainerId", workload_}, {"apiPort", 8001}});
    };
  }

  // Whether the workload is out of the table and its process gone (bounded wait).
  bool engine_stopped() {
    // Also false when nothing was launched, since the id is then empty. Past this check the id is
    // known to contain a dash, which the parsing below relies on.
    if (!workload_.starts_with("process-bench-")) return false;
    if (runtime_rt_.block_on(engine::find_process_workload(workload_))) return false;
    // The id ends in the process id: for process-bench-4242 the text after the last dash is 4242.
    const pid_t pid = std::stoi(workload_.substr(workload_.rfind('-') + 1));
    // The table is looked at once, but the process gets up to 6000 waits of 10 ms, at least 60 s,
    // to disappear.
    for (int i = 0; i < 6000; ++i) {
      if (HarnessRun::process_gone(std::to_string(pid))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::ScopedEnv process_runtime_{"TARN_ENGINE_RUNTIME", "process"};
  test::ScopedEnv command_{"TARN_PROCESS_ENGINE_COMMAND",
                           std::string(TARN_BINARY_DIR) + "/tests/fakes/engine/tarn_fake_engine"};
  test::ScopedEnv digest_{"TARN_ENGINE_IMAGE_DIGEST", "sha256:baked"};
  // The event callback drops what it is given, as these tests look at the session's events and not
  // at the engine's own.
  std::shared_ptr<engine::EngineContext> engine_ctx_ = std::make_shared<engine::EngineContext>(
      engine::EngineContext{"node-1", runtime_.path(), [](std::string_view, json::Value) {}});
  std::string workload_;
};

TEST_F(BenchSessionWithProcessEngine, AHostProcessEngineIsStoppedAtTheEnd) {
  // Leaves run 11 alone, so there is one completion and no settling pause.
  payload_.runs.pop_back();
  harness(R"(echo '{"event":"result"}'
)");
  run_session();
  EXPECT_EQ(completions(), std::vector<std::string>{"11 success"});
  EXPECT_TRUE(engine_stopped());
}

// A session cancelled while a process its harness started in a session of its own holds the
// output pipes: the run still ends as cancelled and the engine is torn down.
TEST_F(BenchSessionWithProcessEngine, ACancelWithAStrayHoldingTheOutputTearsTheEngineDown) {
  payload_.runs.pop_back();
  StrayKiller stray{out_ / "stray"};
  harness(kStartStray + R"(sleep 300
)");
  start_session();
  // The stray must exist before the cancel, or the session would end without anything holding its
  // output.
  ASSERT_TRUE(appears(out_ / "stray"));
  cancel_ptr_->cancel_everything();
  // A bounded join, because a session stuck on the held pipes is the very failure looked for and
  // should not hang the test.
  ASSERT_TRUE(join_within()) << "the session waited for the stray";
  EXPECT_EQ(completions(), std::vector<std::string>{"11 failed Benchmark canceled"});
  EXPECT_EQ(phases().back(), "cleanup");
  EXPECT_TRUE(engine_stopped());
}

// At a signal's shutdown the engines of the running sessions are stopped from outside the
// sessions, which the process does not wait for.
TEST_F(BenchSessionWithProcessEngine, ShutdownStopsTheEngineOfARunningSession) {
  payload_.runs.pop_back();
  harness(R"(touch "$OUT/started"
sleep 300
)");
  start_session();
  ASSERT_TRUE(appears(out_ / "started"));
  runtime_rt_.block_on(stop_session_engines(std::chrono::seconds(1), 60s));
  // Checked before the test cancels the session, so that the stop is owed to the call above and
  // not to a teardown after the cancel.
  EXPECT_TRUE(engine_stopped());
  cancel_ptr_->cancel_everything();
  ASSERT_TRUE(join_within());
  EXPECT_EQ(completions(), std::vector<std::string>{"11 failed Benchmark canceled"});
  // Nothing is left to stop.
  runtime_rt_.block_on(stop_session_engines(std::chrono::seconds(1), 60s));
}

// Completions wait until the test lets them go (as a full queue would make them wait);
// everything else is recorded at once.
class HeldCompletions final : public core::EventSink {
 public:
  explicit HeldCompletions(std::shared_ptr<test::RecordingSink> inner) : inner_(std::move(inner)) {}
  bool is_closed() const override { return false; }
  core::Offer offer_event(std::string_view type, json::Value payload) const override {
    return inner_->offer_event(type, std::move(payload));
  }
  core::Offer try_offer_event(std::string_view type, json::Value payload) const override {
    return inner_->offer_event(type, std::move(payload));
  }
  rt::Awaitable<bool> send_terminal_event(std::string type, json::Value payload) const override {
    co_await released_.wait();
    co_return co_await inner_->send_terminal_event(std::move(type), std::move(payload));
  }
  void release() const { released_.set(); }

 private:
  std::shared_ptr<test::RecordingSink> inner_;
  // Mutable because the sink's methods are const, and a test releases through a pointer to const
  // as well.
  mutable rt::Event released_;
};

// The stop a stopping worker begins reaches the engine without waiting for the session (here
// held reporting its cancelled run), and the session's teardown then waits for that same
// stop.
TEST_F(BenchSessionWithProcessEngine, BeginningTheStopCancelsTheSessionAndStopsItsEngine) {
  payload_.runs.pop_back();
  harness(R"(touch "$OUT/started"
sleep 300
)");
  const auto completions_held = std::make_shared<HeldCompletions>(sink_);
  ctx_.events = completions_held;
  start_session();
  // The result is kept and asserted only after the release. An assert that returned here would
  // leave the session waiting for ever on its held completion.
  const bool started = appears(out_ / "started");
  if (started) begin_stopping_sessions(std::chrono::seconds(1));
  // Looked at while the completion is still held, so the session cannot have reached its own
  // teardown.
  const bool stopped_meanwhile = started && test::eventually([&] { return engine_stopped(); });
  completions_held->release();
  ASSERT_TRUE(started);
  EXPECT_TRUE(stopped_meanwhile) << "the engine waited for the session";
  ASSERT_TRUE(join_within());
  EXPECT_EQ(completions(), std::vector<std::string>{"11 failed Benchmark canceled"});
  EXPECT_EQ(phases().back(), "cleanup");
  runtime_rt_.block_on(stop_session_engines(std::chrono::seconds(1), 60s));
}

// A launch under way when the stop begins cannot be called back: its engine is stopped as
// soon as it answers, before the session has reported its cancelled run, the worker's last
// wait waits for that stop, and no run is measured on the engine.
TEST_F(BenchSessionWithProcessEngine, AnEngineLaunchedAfterTheStopBeganIsStoppedToo) {
  payload_.runs.pop_back();
  harness(R"(touch "$OUT/ran"
)");
  const auto completions_held = std::make_shared<HeldCompletions>(sink_);
  ctx_.events = completions_held;
  // Stops the answer before the real launch, which places the session after handing over its
  // recipe and before knowing any engine id.
  test::PendingHold launching;
  auto launch = launcher_.answer;
  launcher_.answer = [hold = launching.hook(), launch](const json::Object& recipe) {
    hold();
    return launch(recipe);
  };
  start_session();
  // As with the held completion, the outcome is asserted later: both holds have to be released
  // first, whatever happened.
  const bool reached = launching.wait_reached();
  begin_stopping_sessions(std::chrono::seconds(1));
  // The worker's last wait, begun while the launch has not answered.
  auto last_wait =
      rt::spawn(runtime_rt_.executor(), stop_session_engines(std::chrono::seconds(1), 60s));
  launching.release();
  runtime_rt_.block_on(last_wait.join());
  // The session is still held reporting its cancelled run: its own teardown cannot have
  // stopped the engine.
  const bool stopped = engine_stopped();
  completions_held->release();
  ASSERT_TRUE(reached);
  EXPECT_TRUE(stopped) << "the last wait returned before the engine stopped";
  ASSERT_TRUE(join_within());
  EXPECT_EQ(completions(), std::vector<std::string>{"11 failed Benchmark canceled"});
  // The harness script would have created this file, so its absence shows that the late engine was
  // stopped without being measured.
  EXPECT_FALSE(std::filesystem::exists(out_ / "ran")) << "a run was measured on it";
}

// A session that has prepared a run when the stop begins (it was fetching the next run's
// corpus) launches no engine for it.
TEST_F(BenchSession, ASessionPreparingWhenTheStopBeganLaunchesNothing) {
  std::uint16_t port = 0;
  const int listener = test::listen_tcp(port);
  ASSERT_GE(listener, 0);
  // The release endpoint takes the connection and never answers.
  test::ScopedEnv release("TARN_CONTROLLER_RELEASE_URL",
                          "http://127.0.0.1:" + std::to_string(port) + "/");
  test::ScopedEnv corpora("TARN_BENCH_CORPUS_DIR", (out_ / "corpora").string());
  // Only the second run needs a corpus fetched, so run 11 is already prepared while the session
  // waits on run 12.
  payload_.runs[1].corpus = CorpusSpec{std::string(64, 'a'), std::nullopt};
  launcher_.answer = [](const json::Object&) -> health::CommandResult { return json::Value(); };
  start_session();
  pollfd asked{listener, POLLIN, 0};
  // The listener turns readable once the session connects, which marks the moment when the fetch
  // is under way; the wait is at most 60 s.
  const bool fetching = ::poll(&asked, 1, 60000) == 1;
  // The connection is accepted and kept open without an answer until the session has ended, so it
  // is the stop that has to end the fetch.
  const int fetch = fetching ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  begin_stopping_sessions(std::chrono::seconds(1));
  join();
  if (fetch >= 0) ::close(fetch);
  ::close(listener);
  // Asserted after the join and the closes, so that a failure leaves neither a running session nor
  // open descriptors.
  ASSERT_TRUE(fetching) << "the second run's corpus was never asked for";
  // Run 12 comes first because it fails while still being prepared; run 11, prepared earlier, is
  // reported when the session then declines to launch.
  EXPECT_EQ(completions(), (std::vector<std::string>{"12 failed Benchmark canceled",
                                                     "11 failed Benchmark canceled"}));
  EXPECT_TRUE(launcher_.recipes->empty());
}

// Once the stop has begun, a session that starts launches nothing.
TEST_F(BenchSession, ASessionStartedAfterTheStopBeganLaunchesNothing) {
  launcher_.answer = [](const json::Object&) -> health::CommandResult { return json::Value(); };
  // Begun before the session exists, so there is nothing to cancel yet: the session has to find
  // the stop by itself when it starts. The fixture's destructor reopens sessions for the tests
  // that follow.
  begin_stopping_sessions(std::chrono::seconds(1));
  run_session();
  EXPECT_EQ(completions(), (std::vector<std::string>{"11 failed Benchmark canceled",
                                                     "12 failed Benchmark canceled"}));
  EXPECT_TRUE(launcher_.recipes->empty());
}

}  // namespace
}  // namespace tarn::bench
