// The bench module's commands: payload refusals, GPU reservations, cancellations that wait
// for their sessions, and the disconnect hook's bound while a launch hangs.
#include "modules/bench/bench_module.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "bench/wire.hpp"
#include "link/command.hpp"
#include "modules/pcie/scripted_gpu.hpp"
#include "support/queued_events.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_starts_left.hpp"

namespace tarn::modules::bench {
namespace {

using namespace std::chrono_literals;
namespace tb = tarn::bench;

// Drives the bench module through its command handler with a launch that the test can hold open,
// so a session stays inside the launch for as long as a test needs. The fixture builds modules
// around that launch, and a session that reaches it stops there until held_.release is set, then
// gets the refusal "engine exited". Tests watch a session through command replies, the launch
// counter, queued completion events and the static GpuBusySet. That set outlives a test, so the
// fixture resets it on both sides and first lets a held session finish.
constexpr std::string_view kTwoRuns =
    R"({"runs":[{"benchmarkId":4,"resultId":40,"loadProfile":"a"},)"
    R"({"benchmarkId":4,"resultId":41,"loadProfile":"b"}],"recipeId":1,)"
    R"("engine":{"dockerImage":"img"},"model":{"hfRepo":"org/m"}})";

// A launch that waits until the test releases it, then refuses.
struct HeldLaunch {
  // Shared with the closures that launch() returns, so the test and a suspended launch use one
  // event and one counter.
  std::shared_ptr<rt::Event> release = std::make_shared<rt::Event>();
  // Atomic because a launch on a runtime thread raises it while the test thread polls it.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  BenchLaunch launch() const {
    return [release = release, calls = calls](
               json::Object,
               std::shared_ptr<const link::CommandContext>) -> rt::Awaitable<link::HandlerResult> {
      // Counted before the wait: once launched(1) returns, the session is known to be inside its
      // launch.
      ++*calls;
      co_await release->wait();
      co_return std::unexpected(link::ModuleError::message("engine exited"));
    };
  }
};

class BenchModuleTest : public ::testing::Test {
 public:
  BenchModuleTest() {
    // A reservation left by an earlier test in the same process would make kRunBenchmark answer
    // gpu_busy here.
    tb::GpuBusySet::reset_for_testing();
    ctx_->worker_id = "node-1";
    ctx_->runtime_dir = dir_.path();
  }
  ~BenchModuleTest() override {
    // The order matters: release the launch, give the session up to 60 s (6000 waits of 10 ms) to
    // free GPU 0, then reset. The members are destroyed after this body, so the session can still
    // use them while it ends.
    held_.release->set();
    for (int i = 0; i < 6000 && tb::GpuBusySet::is_busy(0); ++i) std::this_thread::sleep_for(10ms);
    tb::GpuBusySet::reset_for_testing();
  }

  // With the default key sessions get as far as the launch; nullopt gives a module that reports
  // itself unavailable.
  std::shared_ptr<BenchModule> module(std::optional<std::string> key = "RWQkey") {
    BenchModuleDeps deps;
    deps.signing_key = std::move(key);
    deps.launch = held_.launch();
    // Short, because a test with a held launch has to sit through this whole limit.
    deps.disconnect_limit = 300ms;
    return std::make_shared<BenchModule>(std::move(deps));
  }

  // Blocks until the command has answered, so a command that waits for a held session must be
  // spawned instead. Text that does not parse is passed on as a JSON string.
  link::HandlerResult call(link::Module& m, std::string_view command, std::string text) {
    auto parsed = json::parse(text);
    json::Value value = parsed ? *parsed : json::Value(text);
    return runtime_.block_on(m.handle_raw(command, link::RawPayload(value, text), *ctx_));
  }
  static std::string shown(const link::HandlerResult& r) {
    return r ? json::write(*r) : r.error().to_string();
  }

  // Waits (bounded) until the launch was asked for `n` times.
  void launched(int n) {
    // Waits at most 60 s (12000 times 5 ms). The exact comparison afterwards also fails when there
    // were more launches than expected.
    for (int i = 0; i < 12000 && *held_.calls < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(*held_.calls, n);
  }

  test::TempDir dir_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<link::CommandContext> ctx_ = std::make_shared<link::CommandContext>();
  HeldLaunch held_;
  // Declared last and so destroyed first, while the context, the directory and the held launch its
  // tasks may use still exist.
  rt::Runtime runtime_{2, 4};
};

TEST_F(BenchModuleTest, RefusesWhatItCannotRead) {
  auto m = module();
  struct Case {
    std::string_view command;
    std::string payload;
    std::string shown;
  };
  // Benchmark id 0 is valid when one run is cancelled, as {0, 1} shows, but not for a whole
  // session. A well-formed cancel that matches nothing is no error and answers false.
  const std::vector<Case> cases{
      {"cmd:other", "{}", "capability unavailable: bench owns no command cmd:other"},
      {kRunBenchmark, "{}", "bad payload: missing field `runs`"},
      {kRunBenchmark,
       R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},"model":{"hfRepo":"m"}})",
       "bad payload: cmd:run_benchmark carries no run to measure"},
      {kCancelBenchmark, R"({"benchmarkId":0,"resultId":0})",
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {kCancelBenchmark, R"({"benchmarkId":-1,"resultId":3})",
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {kCancelBenchmark, R"({"benchmarkId":0,"resultId":1})", R"({"cancelled":false})"},
      {kCancelBenchmarkSession, R"({"benchmarkId":0})",
       "bad payload: benchmarkId must identify a managed benchmark session"},
      {kCancelBenchmarkSession, R"({"benchmarkId":4})", R"({"cancelled":false})"},
  };
  // One module serves all the cases; none of them starts a session, so they do not affect each
  // other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(shown(call(*m, c.command, c.payload)), c.shown);
  }
  // Both fields are missing, so only the prefix is compared and not which field is named.
  EXPECT_TRUE(shown(call(*m, kCancelBenchmark, "{}")).starts_with("bad payload: missing field"));
}

TEST_F(BenchModuleTest, WithoutAKeyTheLinkRefusesEveryCommand) {
  auto m = module(std::nullopt);
  const auto st = m->status(*ctx_);
  EXPECT_FALSE(st.available);
  auto registry = std::make_shared<link::ModuleRegistry>();
  registry->push_back(m);
  // Goes through link::run_command, since the refusal comes from there. The empty object would be
  // a bad payload for these commands, so this text also shows that availability is checked first.
  for (auto command : m->commands()) {
    auto r = runtime_.block_on(link::run_command(
        command, link::RawPayload(json::Value(json::Object{})), registry, ctx_, nullptr));
    EXPECT_EQ(shown(r),
              "capability unavailable: bench — unavailable: no TARN_UPDATE_PUBKEY "
              "embedded — cannot verify the bench binary");
  }
  EXPECT_EQ(*held_.calls, 0);
  EXPECT_EQ(module()->status(*ctx_).detail,
            "signing key present; bench binary verified before every exec");
}

TEST_F(BenchModuleTest, ABusyGpuRefusesAndTheDisconnectHookKeepsItsBound) {
  auto m = module();
  EXPECT_EQ(shown(call(*m, kRunBenchmark, std::string(kTwoRuns))), R"({"started":true})");
  launched(1);
  EXPECT_TRUE(tb::GpuBusySet::is_busy(0));
  // New result ids, 50 and 51, leave the GPU as the only conflict: neither request names one, and
  // both want GPU 0.
  std::string other(kTwoRuns);
  other.replace(other.find("40"), 2, "50").replace(other.find("41"), 2, "51");
  EXPECT_EQ(shown(call(*m, kRunBenchmark, other)), R"({"started":false,"reason":"gpu_busy"})");
  // Cancelling a single run answers while the launch is still held; a session cancel would wait.
  EXPECT_EQ(shown(call(*m, kCancelBenchmark, R"({"benchmarkId":4,"resultId":41})")),
            R"({"cancelled":true})");

  // The launch hangs: the hook cancels the session and gives up waiting at its bound.
  runtime_.block_on(m->on_disconnect());
  // The hook has already cancelled the session, so this answers false at once although GPU 0 is
  // still reserved.
  EXPECT_EQ(shown(call(*m, kCancelBenchmarkSession, R"({"benchmarkId":4})")),
            R"({"cancelled":false})");
  EXPECT_TRUE(tb::GpuBusySet::is_busy(0)) << "a launch is never abandoned halfway";
  held_.release->set();
  for (int i = 0; i < 6000 && tb::GpuBusySet::is_busy(0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tb::GpuBusySet::is_busy(0));
}

TEST_F(BenchModuleTest, ASessionCancellationAnswersOnlyAfterTheSessionEnded) {
  auto m = module();
  EXPECT_EQ(shown(call(*m, kRunBenchmark, std::string(kTwoRuns))), R"({"started":true})");
  launched(1);
  // Spawned because the answer depends on the release below, which this same thread must give;
  // block_on here would never return.
  auto cancel = rt::spawn(
      runtime_.executor(),
      m->handle_raw(kCancelBenchmarkSession,
                    link::RawPayload(json::Value(json::Object{{"benchmarkId", 4}})), *ctx_));
  // Gives a premature answer time to show itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cancel.is_finished());
  held_.release->set();
  auto answered = runtime_.block_on(cancel.join());
  ASSERT_TRUE(answered);
  EXPECT_EQ(shown(*answered), R"({"cancelled":true})");
  // Checked without polling: by the time the cancel answers, the GPUs must already be free.
  EXPECT_FALSE(tb::GpuBusySet::is_busy(0));
}

TEST_F(BenchModuleTest, ARepeatedResultIdIsRefusedAndFreesItsGpus) {
  auto m = module();
  EXPECT_EQ(shown(call(*m, kRunBenchmark, std::string(kTwoRuns))), R"({"started":true})");
  std::string again(kTwoRuns);
  // Inserted before the closing brace. Asking for GPU 3 gets the request past the busy check,
  // which would refuse GPU 0 first, and on to the check for repeated result ids.
  again.insert(again.size() - 1, R"(,"gpuIds":[3])");
  EXPECT_EQ(shown(call(*m, kRunBenchmark, again)), "result 40 is already running");
  // Polled, because the refusal may arrive before the reservation is given back. GPU 0 must stay
  // with the first session.
  for (int i = 0; i < 6000 && tb::GpuBusySet::is_busy(3); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(tb::GpuBusySet::is_busy(3));
  EXPECT_TRUE(tb::GpuBusySet::is_busy(0));
}

// The session's GPU query asks for a thread of its own; a runtime that has none and can start
// none refuses it. The session still ends: every run is reported failed with the refusal, a
// session cancel answers, and the same runs may start again.
TEST_F(BenchModuleTest, ASessionWhoseGpuQueryGetsNoThreadFailsEveryRunAndEnds) {
  const test::ScopedEnv no_probe("TARN_BENCH_PCIE_PROBE", "0");
  ctx_->gpu = std::make_shared<test::ScriptedGpu>();
  ctx_->events = link::EventSender::make_queue(runtime_.executor(), 256);
  auto m = module();
  std::vector<std::string> completions;
  {
    // Lives only for this block, so the second start at the end of the test can have its threads
    // again.
    const test::ThreadStartsLeft none(0);  // the fixture's runtime has no detached thread yet
    EXPECT_EQ(shown(call(*m, kRunBenchmark, std::string(kTwoRuns))), R"({"started":true})");
    // Completions are gathered across polls, since the two runs may be reported at different
    // moments.
    for (int i = 0; i < 6000 && completions.size() < 2; ++i) {
      for (const auto& c : test::take_queued_payloads(ctx_->events, tb::kCompleteEvent)) {
        completions.push_back(fmt::format(
            "{} {} {}: {}", c.at("resultId").as_int64(), std::string(c.at("status").as_string()),
            std::string(c.at("failureKind").as_string()), std::string(c.at("error").as_string())));
      }
      if (completions.size() < 2) std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(completions.size(), 2u) << "no result came for every run";
  EXPECT_TRUE(completions[0].starts_with("40 failed infrastructure: cannot start a thread: "))
      << completions[0];
  EXPECT_TRUE(completions[1].starts_with("41 failed infrastructure: cannot start a thread: "))
      << completions[1];
  EXPECT_EQ(*held_.calls, 0) << "no engine is launched for a session that has failed";

  // The cancel finds the session ended, or waits for its end: either way it answers. (The
  // wait below only keeps a hang from holding the test.)
  auto cancel = rt::spawn(
      runtime_.executor(),
      m->handle_raw(kCancelBenchmarkSession,
                    link::RawPayload(json::Value(json::Object{{"benchmarkId", 4}})), *ctx_));
  for (int i = 0; i < 6000 && !cancel.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cancel.is_finished()) << "the session cancel never answered";
  auto answered = runtime_.block_on(cancel.join());
  // Two layers: the outer result says the task was joined, the inner one that the command itself
  // succeeded.
  ASSERT_TRUE(answered && *answered) << "the session cancel failed";
  EXPECT_FALSE(tb::GpuBusySet::is_busy(0));

  // Ids 40 and 41 are accepted again, which a session still registered would prevent. The launch
  // count goes from 0 to 1, and the fixture's destructor releases that launch.
  EXPECT_EQ(shown(call(*m, kRunBenchmark, std::string(kTwoRuns))), R"({"started":true})");
  launched(1);
}

}  // namespace
}  // namespace tarn::modules::bench
