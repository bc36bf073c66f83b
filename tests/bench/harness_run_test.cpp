// Harness runs: /bin/sh harnesses signed with the release test key by the real minisign,
// started in a group of their own, read line by line, cancelled and stopped with their engine.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "harness_fixture.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs signed shell scripts as the benchmark harness and checks the events sent, the files left
// behind and the processes still alive. A fixture test writes its script with harness(), runs it
// with run() or with start() and a join, and reads the outcome back from the recording sink
// through completion() and events_of(). Cancels go through the shared cancel_ state under result
// id 70, from the test body or from inside the sink while the run is reading output. Where timing
// matters, the script drops a file in $OUT and the test waits for it before it cancels or kills.
// The job file, line parser and stderr buffer are checked directly, without a process.
TEST(BenchJobFile, KeysInOrderWithNullsAndOnlyTheMeasuredFacts) {
  const RunBenchmarkPayload payload = job_payload();
  const BenchEngineTarget engine{nullptr, "c1", "10.0.0.2", 8001};
  SessionFacts facts;
  facts.gpus = {1, 0};
  facts.cpu_physical_cores = 12;
  const PreparedRun plain{payload.runs[0], std::nullopt};
  // Objective and pruning are unset yet still written as null, while the clock, PCIe and corpus
  // keys are left out altogether. The GPU ids keep the order given, 1 before 0.
  EXPECT_EQ(json::write(bench_job_file(payload, plain, engine, facts)),
            R"({"baseUrl":"http://10.0.0.2:8001","model":"org/model","profile":"chat_short",)"
            R"("objective":null,"pruning":null,"maxParallel":6,"gpuIds":[1,0],)"
            R"("cpuPhysicalCores":12})");

  RunBenchmarkPayload full = payload;
  full.objective = "throughput";
  PreparedRun with_corpus{payload.runs[0], fs::path("/var/lib/c/0123")};
  // Set on the prepared run only: payload.runs[0] still has no pruning, so the expected {"bar":1}
  // shows that the job file reads it from the prepared run.
  with_corpus.run.pruning = harness_json(R"({"bar":1})");
  facts.gpu_facts = gpu::GpuClockFacts{.smClockLockedMhz = 1410};
  facts.probe = {4, 16, 24.5};
  EXPECT_EQ(json::write(bench_job_file(full, with_corpus, engine, facts)),
            R"({"baseUrl":"http://10.0.0.2:8001","model":"org/model","profile":"chat_short",)"
            R"("objective":"throughput","pruning":{"bar":1},"maxParallel":6,"gpuIds":[1,0],)"
            R"("lockedClockMhz":1410,"cpuPhysicalCores":12,"pcieMinGen":4,"pcieMinWidth":16,)"
            R"("pcieBandwidthGbps":24.5,"corpusDir":"/var/lib/c/0123"})");
}

TEST(BenchHarnessLines, OnlyWellFormedEventsAreTaken) {
  struct Case {
    std::string_view line;
    // Empty when the line must be refused; the loop then skips the remaining fields.
    std::optional<HarnessLine::Kind> kind;
    std::string_view phase;
    // A concurrency that is not a non-negative integer (-1, "8" or even 8.0) is dropped on its
    // own: the point is still taken, with this left empty.
    std::optional<std::uint64_t> concurrency;
  };
  using K = HarnessLine::Kind;
  const std::vector<Case> cases{
      {R"(  {"event":"phase","phase":"warmup"} )", K::Phase, "warmup", std::nullopt},
      {R"({"event":"point","phase":"sweep","concurrency":8})", K::Point, "sweep", 8},
      {R"({"event":"point","phase":"sweep","concurrency":-1})", K::Point, "sweep", std::nullopt},
      {R"({"event":"point","phase":"sweep","concurrency":"8"})", K::Point, "sweep", std::nullopt},
      {R"({"event":"point","phase":"sweep","concurrency":8.0})", K::Point, "sweep", std::nullopt},
      {R"({"event":"result","status":"ok"})", K::Result, "", std::nullopt},
      {R"({"event":"phase"})", std::nullopt, "", std::nullopt},
      {R"({"event":"phase","phase":3})", std::nullopt, "", std::nullopt},
      {R"({"event":"other","phase":"x"})", std::nullopt, "", std::nullopt},
      {R"({"event":1})", std::nullopt, "", std::nullopt},
      {R"(["event","phase"])", std::nullopt, "", std::nullopt},
      {"not json", std::nullopt, "", std::nullopt},
      {"   ", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = parse_harness_line(c.line);
    ASSERT_EQ(line.has_value(), c.kind.has_value());
    if (!line) continue;
    EXPECT_EQ(line->kind, *c.kind);
    EXPECT_EQ(line->phase, c.phase);
    EXPECT_EQ(line->concurrency, c.concurrency);
  }
  // A result line is kept as the whole object, its "event" key included, so later code can pick
  // out columns and metrics.
  EXPECT_EQ(json::write(parse_harness_line(R"({"event":"result","metrics":{"a":1}})")->result),
            R"({"event":"result","metrics":{"a":1}})");
}

TEST(BenchHarnessLines, KeptStderrStaysBoundedAndStartsOnACharacter) {
  std::string text;
  // Three-byte characters, so that most cuts fall inside one.
  const std::string line = fmt::format("{:\u20ac<333}", "");
  // Each line is 333 * 3 = 999 bytes plus the line end, so 100 rounds offer 100,000 bytes. The
  // bound is checked after every round, not just at the end.
  for (int i = 0; i < 100; ++i) {
    keep_stderr_line(text, line);
    ASSERT_LE(text.size(), kStderrKeepLimit);
    // UTF-8 continuation bytes look like 10xxxxxx, so masking with 0xC0 gives 0x80 exactly when
    // the cut fell inside a character.
    EXPECT_NE(static_cast<unsigned char>(text.front()) & 0xC0, 0x80);
  }
  // The newest line survives whole, so room is made by cutting at the front.
  EXPECT_TRUE(text.ends_with(line + "\n"));
}

TEST_F(HarnessRun, ForwardsPhasesAndPointsAndJudgesTheLastResult) {
  harness(R"(cp "$2" "$OUT/job.json"
echo '{"event":"phase","phase":"warmup"}'
echo ''
echo 'not json'
echo '{"event":"point","phase":"sweep","concurrency":8}'
printf '%s\r\n' '{"event":"point","phase":"sweep","concurrency":-1}'
echo '{"event":"phase"}'
echo '{"event":"result","status":"dominated","columns":{"ttft_ms":1}}'
echo '{"event":"result","columns":{"ttft_ms":2.5},"metrics":{"env_warnings":["w"]}}'
echo 'diagnostics' >&2
)");
  run();
  const auto progress = events_of(kProgressEvent);
  // Three of the script's lines count: the warmup phase and both points. The blank line, the
  // non-JSON line and the phase event without a phase are passed over without ending the run.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(harness_json(progress[0]).at("phase").as_string(), "warmup");
  EXPECT_TRUE(harness_json(progress[0]).at("concurrency").is_null());
  EXPECT_EQ(harness_json(progress[1]).at("concurrency").as_int64(), 8);
  // The -1 point, sent with a CRLF line end, is still forwarded, but its concurrency becomes null.
  EXPECT_TRUE(harness_json(progress[2]).at("concurrency").is_null());
  const json::Value done = completion();
  // The second result replaces the first entirely: it has no status, which counts as success, and
  // "dominated" and the ttft_ms of 1 are gone.
  EXPECT_EQ(done.at("status").as_string(), "success");
  EXPECT_EQ(done.at("ttftMs").as_double(), 2.5);
  EXPECT_EQ(json::write(done.at("metrics")), R"({"env_warnings":["w"]})");
  EXPECT_EQ(json::write(harness_json(test::read_text(out_ / "job.json"))),
            R"({"baseUrl":"http://127.0.0.1:8001","model":"org/model","profile":"chat_short",)"
            R"("objective":null,"pruning":null,"maxParallel":6,"gpuIds":[0],)"
            R"("cpuPhysicalCores":1})");
  // Looks in the runtime and exec directories, so a job file or harness copy that outlives the run
  // fails here. The script's own copy of the job lies in $OUT and does not count.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(HarnessRun, AFailedExitCarriesTheTailOfALargeStderr) {
  // 100 KB of three-byte characters in lines of 300, then exit 1.
  harness(R"(line=$(printf '%0300d' 0 | sed 's/0/\xe2\x82\xac/g')
i=0; while [ $i -lt 112 ]; do echo "$line" >&2; i=$((i+1)); done
echo last >&2
exit 1
)");
  // The script writes 112 lines of 901 bytes and then "last", 100,917 bytes in all, so the error
  // text can hold only the end of it.
  run();
  const json::Value done = completion();
  EXPECT_EQ(done.at("status").as_string(), "failed");
  EXPECT_EQ(done.at("failureKind").as_string(), "infrastructure");
  const std::string error(done.at("error").as_string());
  const std::string head = "bench harness failed\n--- bench stderr ---\n";
  ASSERT_TRUE(error.starts_with(head));
  const std::string tail = error.substr(head.size());
  EXPECT_LE(tail.size(), kTailTextBytes);
  // Moving the cut forward to the start of a three-byte character loses at most two bytes, so a
  // tail shorter than this means more was dropped than needed.
  EXPECT_GT(tail.size(), kTailTextBytes - 3);
  EXPECT_TRUE(tail.starts_with("\u20ac"));
  EXPECT_TRUE(tail.ends_with("\u20ac\nlast\n"));
}

TEST_F(HarnessRun, ACancelKillsTheHarnessGroupWithItsGrandchild) {
  harness(R"(sleep 300 &
echo $! > "$OUT/grandchild.tmp"; mv "$OUT/grandchild.tmp" "$OUT/grandchild"
echo '{"event":"phase","phase":"sweep"}'
wait
)");
  start();
  // The script writes the pid to a .tmp file and renames it, so once the file appears it holds the
  // whole pid.
  ASSERT_TRUE(appears(out_ / "grandchild"));
  const std::string grandchild = test::read_text(out_ / "grandchild");
  // Proves the pid belongs to a live process before the cancel; without this the check at the end
  // could pass on a process that never ran.
  ASSERT_FALSE(process_gone(grandchild));
  cancel_.cancel_run(71);  // another run's cancellation leaves this one alone
  cancel_.cancel_run(70);
  join();
  const json::Value done = completion();
  EXPECT_EQ(done.at("status").as_string(), "failed");
  EXPECT_EQ(done.at("failureKind").as_string(), "cancelled");
  EXPECT_EQ(done.at("error").as_string(), "Benchmark canceled");
  // A killed process may take a moment to disappear, so this polls for up to 6000 * 10 ms = 60 s.
  // process_gone() also counts a zombie as gone.
  for (int i = 0; i < 6000 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Records into the fixture's sink and runs `hook` when the run reports the harness's "sweep"
// phase: inside the output loop, in the pass whose line wait won the race and whose cancel
// wait was therefore given up, before the next pass waits again.
class SweepHookSink final : public core::EventSink {
 public:
  SweepHookSink(std::shared_ptr<test::RecordingSink> sink, std::function<void()> hook)
      : sink_(std::move(sink)), hook_(std::move(hook)) {}
  bool is_closed() const override { return false; }
  core::Offer offer_event(std::string_view type, json::Value payload) const override {
    const json::Value* phase =
        payload.is_object() ? payload.as_object().if_contains("phase") : nullptr;
    // Worked out before the payload is moved from below, because `phase` points into it.
    const bool sweep =
        type == kProgressEvent && phase && phase->is_string() && phase->as_string() == "sweep";
    const core::Offer offer = sink_->offer_event(type, std::move(payload));
    // Runs in the caller's own call, after the event is recorded, so the cancel takes effect
    // before the run gets control back from the sink.
    if (sweep) hook_();
    return offer;
  }
  // Goes through offer_event() so that the hook fires whichever of the two calls the run uses for
  // its progress events.
  core::Offer try_offer_event(std::string_view type, json::Value payload) const override {
    return offer_event(type, std::move(payload));
  }
  rt::Awaitable<bool> send_terminal_event(std::string type, json::Value payload) const override {
    offer_event(type, std::move(payload));
    co_return true;
  }

 private:
  std::shared_ptr<test::RecordingSink> sink_;
  std::function<void()> hook_;
};

// One moment at which a cancel may arrive, given as the pieces of the script around the "sweep"
// line and the cancel itself. `name` ends up in the test's name, where gtest accepts only letters,
// digits and underscores.
struct CancelWindow {
  std::string name;
  // Started in the background before the "sweep" line; its pid lands in $OUT/grandchild.
  std::string grandchild;
  // After the "sweep" line.
  std::string then;
  std::function<void(BenchCancelState&)> cancel;
};

// gtest finds this by argument lookup and prints the case's name in messages instead of the raw
// bytes of the struct.
void PrintTo(const CancelWindow& c, std::ostream* os) {
  *os << c.name;
}

class HarnessCancelWindow : public HarnessRun,
                            public ::testing::WithParamInterface<CancelWindow> {};

TEST_P(HarnessCancelWindow, ACancelInTheWindowStillKillsTheGroup) {
  const CancelWindow& c = GetParam();
  // The pieces join into one script: the grandchild goes to the background, its pid file is put in
  // place, the "sweep" line fires the cancel, and `then` decides whether the harness waits or
  // exits.
  harness(c.grandchild + R"( &
echo $! > "$OUT/grandchild.tmp"; mv "$OUT/grandchild.tmp" "$OUT/grandchild"
echo '{"event":"phase","phase":"sweep"}'
)" + c.then);
  // Has to be in place before run(), which builds the inputs from ctx_. The wrapper passes events
  // on to sink_, where completion() looks for them.
  ctx_.events = std::make_shared<SweepHookSink>(sink_, [this, &c] { c.cancel(cancel_); });
  run();
  const json::Value done = completion();
  EXPECT_EQ(done.at("failureKind").as_string(), "cancelled");
  EXPECT_EQ(done.at("error").as_string(), "Benchmark canceled");
  // No wait for the file is needed: the script renames it into place before it prints the "sweep"
  // line that triggers the cancel.
  const std::string grandchild = test::read_text(out_ / "grandchild");
  for (int i = 0; i < 6000 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The lambda at the end names each test after its case, which gives for example
// ACancelInTheWindowStillKillsTheGroup/RunCancelledBetweenTwoWaits.
INSTANTIATE_TEST_SUITE_P(
    Harness, HarnessCancelWindow,
    ::testing::Values(
        // The pass that read the line gave up its cancel wait; the wake-up comes before the
        // next pass waits again and must still end that wait.
        CancelWindow{"RunCancelledBetweenTwoWaits", "sleep 60", "wait\n",
                     [](BenchCancelState& s) { s.cancel_run(70); }},
        CancelWindow{"EverythingCancelledBetweenTwoWaits", "sleep 60", "wait\n",
                     [](BenchCancelState& s) { s.cancel_everything(); }},
        // The run is marked cancelled but its wake-up is still on its way when the harness
        // exits, leaving its grandchild behind without the output pipe: the group is killed
        // before the harness is reaped.
        CancelWindow{"WakeUpNotServedWhenTheHarnessExits", "sleep 60 >/dev/null 2>&1", "exit 0\n",
                     [](BenchCancelState& s) { s.cancelled.lock()->insert(70); }}),
    [](const ::testing::TestParamInfo<CancelWindow>& info) { return info.param.name; });

TEST_F(HarnessRun, AHarnessThatClosesItsOutputIsAwaitedUntilCancelled) {
  // `exec 1>&-` closes the shell's own stdout, and the sleep started afterwards inherits it
  // closed, so the run sees the end of the output while the harness still lives.
  harness(R"(echo '{"event":"result","status":"ok"}'
exec 1>&-
touch "$OUT/closed"
sleep 300
)");
  start();
  ASSERT_TRUE(appears(out_ / "closed"));
  // Leaves time for a run that wrongly ends at end of output to finish. On a slow machine this can
  // miss such a fault but cannot fail a correct run.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(task_.is_finished());
  cancel_.cancel_everything();
  join();
  // The cancel wins although a result with status "ok" was printed before it.
  EXPECT_EQ(completion().at("error").as_string(), "Benchmark canceled");
}

// A process the harness started in a session of its own (outside its group) keeps the
// output pipes open after the group is gone: they are read only for the grace, and the run
// still ends, cancelled or with what it read.
TEST_F(HarnessRun, AStrayOutsideTheGroupHoldingTheOutputDoesNotHoldTheRun) {
  struct Case {
    std::string name;
    std::string then;  // after the stray is started and the "sweep" line written
    bool cancel;
    // The completion's status, followed by a space and the error text when there is one.
    std::string status;
  };
  const std::vector<Case> cases{
      {"cancelled", "sleep 300\n", true, "failed Benchmark canceled"},
      {"exit 0", "echo '{\"event\":\"result\",\"columns\":{\"ttft_ms\":3}}'\nexit 0\n", false,
       "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, because completion() expects exactly one completion event in it.
    sink_ = std::make_shared<test::RecordingSink>();
    ctx_.events = sink_;
    // A pid file from the case before would let the script's wait loop and appears() pass at once,
    // with the pid of the old stray.
    fs::remove(out_ / "stray");
    // Its destructor runs at the end of each pass, also when a failed ASSERT leaves the test
    // early, so the stray does not sleep on for its 300 s.
    StrayKiller stray{out_ / "stray"};
    harness(kStartStray + R"(echo '{"event":"phase","phase":"sweep"}'
)" + c.then);
    start();
    if (c.cancel) {
      ASSERT_TRUE(appears(out_ / "stray"));
      // Waits until the run has read the "sweep" line, for at most 30 s, so that the cancel meets
      // a run already in its output loop.
      for (int i = 0; i < 3000 && events_of(kProgressEvent).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      cancel_.cancel_run(70);
    }
    // The limit of 120 s is well below the stray's 300 s of sleep, so a run that reads until the
    // pipes close is caught here instead of ending late and passing.
    ASSERT_TRUE(join_within()) << "the run waited for the stray";
    const json::Value done = completion();
    const json::Value* error = done.as_object().if_contains("error");
    EXPECT_EQ(std::string(done.at("status").as_string()) +
                  (error ? " " + std::string(error->as_string()) : ""),
              c.status);
    // The stray must still be alive: had it died, the pipes would have closed by themselves and
    // the case would show nothing about the grace.
    EXPECT_FALSE(process_gone(test::read_text(out_ / "stray"))) << "outside the group";
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Id 70 would otherwise stay marked as cancelled, and the next case, which expects success,
    // would be cancelled too.
    cancel_.cancelled.lock()->clear();
  }
}

// What the harness leaves running in its group goes with it when it exits, whether it holds
// the output pipes or not.
TEST_F(HarnessRun, ANormalRunLeavesNoProcessOfItsGroup) {
  // With the redirect the leftover sleep holds no pipe; with the empty string it keeps both output
  // pipes open after the harness has exited.
  for (const std::string redirect : {" >/dev/null 2>&1", ""}) {
    SCOPED_TRACE(redirect);
    sink_ = std::make_shared<test::RecordingSink>();
    ctx_.events = sink_;
    harness(R"(echo $$ > "$OUT/leader"
sleep 300)" +
            redirect + R"( &
echo $! > "$OUT/member"
echo '{"event":"result"}'
exit 0
)");
    start();
    ASSERT_TRUE(join_within());
    EXPECT_EQ(completion().at("status").as_string(), "success");
    const std::string member = test::read_text(out_ / "member");
    for (int i = 0; i < 6000 && !process_gone(member); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(member));
    // The harness leads its own group, so the pid it wrote from $$ is also the group id to search
    // for.
    const int leader = std::stoi(test::read_text(out_ / "leader"));
    std::vector<std::string> in_group;
    // Goes through every process, not just the known member, so that nothing else in the group is
    // missed.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = test::read_text(e.path() / "stat");
      // The command name in parentheses may itself hold spaces or brackets, so the fields are read
      // after the last ") ". For "123 (sh) S 1 120" that leaves "S 1 120": state, parent and group
      // 120.
      const auto close = stat.rfind(") ");
      // A process that ended during the scan has no text left to parse, and a zombie no longer
      // runs, so neither counts as left over.
      if (close == std::string::npos || stat.find(") Z ") != std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state, ppid, pgrp;
      fields >> state >> ppid >> pgrp;
      if (pgrp == std::to_string(leader)) in_group.push_back(name);
    }
    EXPECT_EQ(in_group, std::vector<std::string>{});
  }
}

TEST_F(HarnessRun, ACancelBeforeTheSpawnStartsNothing) {
  harness("touch \"$OUT/ran\"\n");
  // The run has not started, so no wait exists to be woken: the cancel has to be remembered in the
  // state and seen before the spawn.
  cancel_.cancel_run(70);
  run();
  EXPECT_EQ(completion().at("error").as_string(), "Benchmark canceled");
  EXPECT_FALSE(fs::exists(out_ / "ran"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(HarnessRun, SetUpFailuresEndTheRunBeforeTheHarness) {
  struct Case {
    std::string name;
    // Called after harness() has set up a good, signed script, and breaks just one thing in it or
    // in the context.
    std::function<void(HarnessRun&)> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases{
      {"unwritable runtime directory",
       [](HarnessRun& t) { t.ctx_.runtime_dir = t.runtime_ / "missing"; },
       "cannot write job file: No such file or directory (os error 2)"},
      {"unsigned harness",
       [](HarnessRun& t) { fs::remove(t.harness_dir_ / "tarnwell-bench.minisig"); },
       "bench signature "},
      {"harness that cannot be executed",
       [](HarnessRun& t) {
         const fs::path bin = t.harness_dir_ / "tarnwell-bench";
         test::write_text(bin, "#!/nonexistent/interpreter\n");
         // The new content needs a new signature; with the old one the run would stop at the
         // signature check and never reach the spawn.
         test::minisign_sign(t.key_, bin, "tarnwell-bench@" + kRunBuild);
       },
       "cannot spawn bench: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness("touch \"$OUT/ran\"\n");
    c.arrange(*this);
    run();
    const auto done = events_of(kCompleteEvent);
    ASSERT_FALSE(done.empty());
    // The sink is kept across the cases, so the last event is taken here; completion() would
    // object to more than one.
    const json::Value last = harness_json(done.back());
    EXPECT_EQ(last.at("failureKind").as_string(), "infrastructure");
    EXPECT_TRUE(std::string(last.at("error").as_string()).starts_with(c.error_start))
        << last.at("error").as_string();
    EXPECT_FALSE(fs::exists(out_ / "ran"));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Undoes the first case. The other two need no undoing, since harness() writes and signs the
    // script afresh in each pass.
    ctx_.runtime_dir = runtime_.path();
  }
}

// The engine runs in a busybox container on the test's own Docker engine.
class HarnessRunWithEngine : public HarnessRun {
 protected:
  void SetUp() override {
    if (!docker_.running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(docker_.busybox_image());
    // Replaces the dead socket address that the base fixture put in DOCKER_HOST, so the run's own
    // Docker calls now reach this engine.
    docker_env_.emplace("DOCKER_HOST", "unix://" + docker_.socket().string());
    ASSERT_EQ(docker_.docker(fmt::format("run -d --network none --name {} {} sh -c "
                                         "'echo engine up; exec /loop'",
                                         name_, test::kBusyboxImage)),
              0);
    // Takes the place of the fixture's "no-such-engine"; from here on the run watches a real
    // container.
    engine_.id = docker_.docker_output("inspect -f '{{.Id}}' " + name_);
  }

  // Must be declared before name_, whose initializer calls it: members are initialized in the
  // order of declaration.
  test::DockerEngine docker_{test::shared_engine()};
  const std::string name_ = docker_.name("bench-engine");
  std::optional<test::ScopedEnv> docker_env_;
};

TEST_F(HarnessRunWithEngine, AKilledEngineStopsTheHarnessAndFailsTheRun) {
  harness(R"(echo '{"event":"phase","phase":"sweep"}'
touch "$OUT/started"
sleep 300
)");
  start();
  ASSERT_TRUE(appears(out_ / "started"));
  // `docker kill` sends SIGKILL, which gives the exit code 128 + 9 = 137 in the expected error.
  ASSERT_EQ(docker_.docker("kill " + name_), 0);
  join();
  const json::Value done = completion();
  EXPECT_EQ(done.at("status").as_string(), "failed");
  // A dead engine is blamed on the recipe, unlike the set-up failures above, which are
  // "infrastructure".
  EXPECT_EQ(done.at("failureKind").as_string(), "recipe");
  EXPECT_EQ(done.at("error").as_string(),
            "Inference container exited during benchmark (exit code 137)");
  EXPECT_EQ(done.at("errorLogs").as_string(), "engine up\n");
}

TEST_F(HarnessRunWithEngine, ACancelledRunCarriesTheEnginesLastLines) {
  harness(R"(touch "$OUT/started"
sleep 300
)");
  start();
  ASSERT_TRUE(appears(out_ / "started"));
  cancel_.cancel_run(70);
  join();
  const json::Value done = completion();
  EXPECT_EQ(done.at("error").as_string(), "Benchmark canceled");
  // The engine's log is attached to a cancelled run as well, although the engine did nothing
  // wrong.
  EXPECT_EQ(done.at("errorLogs").as_string(), "engine up\n");
  // The cancel stops the harness only; the container belongs to the caller and must keep running.
  EXPECT_EQ(docker_.docker_output("inspect -f '{{.State.Running}}' " + name_), "true");
}

}  // namespace
}  // namespace tarn::bench
