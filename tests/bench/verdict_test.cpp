// Verdicts of harness runs, the enrichment of successful results with PCIe error counts from
// a fake sysfs tree, and error logs of a stopped engine container on the test dockerd.
#include <gtest/gtest.h>

#include "bench/verdict.hpp"
#include "link/events.hpp"
#include "modules/pcie/scripted_gpu.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::bench {
namespace {

namespace fs = std::filesystem;
using Status = BenchOutcome::Status;

// A parse error makes value() throw, so a typo in a test literal fails the test instead of passing
// as an empty value.
json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

// The baseline of a clean run: exit success and a result, with no engine stop, cancellation or
// fixed outcome. Tests add the single fact they are about.
HarnessFacts ran_with(std::string_view result_line) {
  HarnessFacts f;
  f.exit_success = true;
  f.result = parsed(result_line);
  return f;
}

TEST(BenchVerdict, FirstMatchingCauseDecides) {
  struct Case {
    std::string_view name;
    HarnessFacts facts;
    Status status;
    std::string_view error;
  };
  // Starts from a successful run and applies one edit, so a row's verdict comes from that edit
  // winning over a result that is already there.
  auto with = [](auto&& edit) {
    HarnessFacts f = ran_with(R"({"event":"result","status":"ok"})");
    edit(f);
    return f;
  };
  // The rows follow the order of precedence. The first sets both a fixed outcome and an
  // out-of-memory stop, and the fixed one must win. Rows two and three share exit code 137 and
  // differ only in the flag: with it the status is Oom, without it Failed, so the code alone is
  // not read as an out-of-memory kill. A cancellation also outranks a result that was printed.
  const std::vector<Case> cases{
      {"a fixed outcome stands", with([](HarnessFacts& f) {
         f.fixed = BenchOutcome::failed(BenchFailureKind::Infrastructure, std::nullopt, "job");
         f.engine_stop = EngineStopReport{1, true};
       }),
       Status::Failed, "job"},
      {"oom kill beats a printed result", with([](HarnessFacts& f) {
         f.engine_stop = EngineStopReport{137, true};
       }),
       Status::Oom, "Inference container ran out of memory (OOM) during the benchmark"},
      {"engine exit with a code", with([](HarnessFacts& f) {
         f.engine_stop = EngineStopReport{137, false};
       }),
       Status::Failed, "Inference container exited during benchmark (exit code 137)"},
      {"engine exit without a code", with([](HarnessFacts& f) {
         f.engine_stop = EngineStopReport{std::nullopt, false};
       }),
       Status::Failed, "Inference container exited during benchmark"},
      {"cancelled after a result", with([](HarnessFacts& f) { f.cancelled = true; }),
       Status::Failed, "Benchmark canceled"},
      {"no result", with([](HarnessFacts& f) { f.result.reset(); }), Status::Failed,
       "bench exited 0 but emitted no result event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BenchOutcome o = judge_harness_run(c.facts);
    EXPECT_EQ(o.status, c.status);
    // A missing error would compare as an empty string here, which no row expects, so an outcome
    // without a message cannot pass unnoticed.
    EXPECT_EQ(o.error.value_or(""), c.error);
  }
  // The table has no column for the failure kind, so the cancelled case is judged again to check
  // it.
  EXPECT_EQ(judge_harness_run(with([](HarnessFacts& f) { f.cancelled = true; })).kind,
            BenchFailureKind::Cancelled);
}

TEST(BenchVerdict, AFailedHarnessReportsTheLast4096BytesOfItsStderr) {
  HarnessFacts f;
  f.exit_success = false;
  // 5904 + 4096 = 10000 bytes. The cut falls exactly where the letters change, so a tail one byte
  // too long would show an a, and one too short would miss a z.
  f.stderr_text = std::string(5904, 'a') + std::string(4096, 'z');
  BenchOutcome o = judge_harness_run(f);
  EXPECT_EQ(o.kind, BenchFailureKind::Infrastructure);
  EXPECT_EQ(o.error, "bench harness failed\n--- bench stderr ---\n" + std::string(4096, 'z'));
}

TEST(BenchVerdict, TailStartsOnACharacterBoundary) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "\xC3\xA9";  // 6000 bytes of é
  // 3000 two-byte characters make 6000 bytes, so the tail starts at offset 1904. That is even,
  // hence a lead byte, and the full 4096 bytes are kept.
  const std::string tail = tail_text(many);
  EXPECT_EQ(tail.size(), 4096u);
  EXPECT_EQ(static_cast<unsigned char>(tail[0]), 0xC3);
  const std::string odd = many + "x";  // the cut lands inside a character
  // With 6001 bytes the cut would fall at 1905, on a continuation byte. The start moves forward to
  // the next character at 1906, which leaves 4095 bytes: the tail may be shorter than the limit
  // but never longer.
  EXPECT_EQ(tail_text(odd).size(), 4095u);
  EXPECT_EQ(static_cast<unsigned char>(tail_text(odd)[0]), 0xC3);
  EXPECT_EQ(tail_text("short"), "short");
}

TEST(BenchVerdict, ResultStatusesAndTheDisqualifiedReason) {
  struct Case {
    std::string_view line;
    Status status;
    std::optional<std::string> error;
  };
  // A reason that is not a string gives no error text, but the status stands. Columns that are no
  // object do not spoil a dominated result. Status names are matched exactly, so "Disqualified"
  // with a capital counts as Success, as does a status that is a number.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"status":"disqualified","columns":{"a":1},"metrics":{"disqualified_reason":"slow"}})",
           Status::Disqualified, "slow"},
          {R"({"status":"disqualified","metrics":{"disqualified_reason":5}})", Status::Disqualified,
           std::nullopt},
          {R"({"status":"dominated","columns":1})", Status::Dominated, std::nullopt},
          {R"({"status":"Disqualified","metrics":{}})", Status::Success, std::nullopt},
          {R"({"status":3})", Status::Success, std::nullopt},
      }) {
    SCOPED_TRACE(c.line);
    BenchOutcome o = judge_harness_run(ran_with(c.line));
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.error);
  }
  // Columns are passed on as they came, and metrics missing from the result line become null.
  BenchOutcome d = judge_harness_run(ran_with(R"({"status":"dominated","columns":{"x":2}})"));
  EXPECT_EQ(json::write(d.columns), R"({"x":2})");
  EXPECT_TRUE(d.metrics.is_null());
}

// The arguments are correctable, nonfatal and fatal, in that order. An empty one means the counter
// could not be read, which is different from a count of 0.
AerSnapshot snap(std::optional<std::uint32_t> c, std::optional<std::uint32_t> n,
                 std::optional<std::uint32_t> f) {
  return AerSnapshot{c, n, f};
}

// The number of new errors is the growth in nonfatal and fatal counts between the two snapshots,
// and a number above 0 adds the pcie_errors warning. The counts recorded under env_quality are
// those of the later snapshot, correctable ones included.
TEST(BenchVerdict, EnrichmentCountsNewNonfatalAndFatalErrorsOnly) {
  struct Case {
    std::string_view name;
    std::string_view metrics;
    std::optional<AerSnapshot> before;
    std::optional<AerSnapshot> after;
    std::string_view enriched;
    // The warnings are checked twice: in the metrics as written, and in the outcome's own list.
    // The last row shows why, since null metrics have no place for the warning and only the list
    // carries it.
    std::vector<std::string> warnings;
  };
  // A counter that falls from 2 to 1 adds 0, not -1, and correctable errors rising from 5 to 50
  // add nothing. Fatal errors going from 1 to 4 give 3; the listed number 3 is dropped as no
  // string, and pcie_errors is not listed twice. Without snapshots env_quality is not created.
  // With the later one alone its counts are recorded, but no difference is given and no warning
  // raised.
  const std::vector<Case> cases{
      {"nonfatal fell from 2 to 1",
       R"({"m":1})",
       snap(0, 2, 0),
       snap(0, 1, 0),
       R"({"m":1,"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":0,"nonfatal":1,"fatal":0},"pcie_new_errors":0}})",
       {}},
      {"correctable rose from 5 to 50",
       R"({})",
       snap(5, 0, 0),
       snap(50, 0, 0),
       R"({"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":50,"nonfatal":0,"fatal":0},"pcie_new_errors":0}})",
       {}},
      {"new fatal errors, listed warnings kept",
       R"({"env_warnings":["thermal",3,"pcie_errors"],"env_quality":{"k":1}})",
       snap(0, 0, 1),
       snap(0, 0, 4),
       R"({"env_warnings":["thermal","pcie_errors"],"env_quality":{"k":1,"pcie_errors":{"correctable":0,"nonfatal":0,"fatal":4},"pcie_new_errors":3}})",
       {"thermal", "pcie_errors"}},
      {"no AER data on the node",
       R"({"m":1})",
       std::nullopt,
       std::nullopt,
       R"({"m":1,"env_warnings":[]})",
       {}},
      {"env_quality that is a string stays untouched",
       R"({"env_quality":"good"})",
       snap(0, 0, 0),
       snap(0, 1, 0),
       R"({"env_quality":"good","env_warnings":["pcie_errors"]})",
       {"pcie_errors"}},
      {"only the after snapshot",
       R"({})",
       std::nullopt,
       snap(std::nullopt, 7, std::nullopt),
       R"({"env_warnings":[],"env_quality":{"pcie_errors":{"nonfatal":7}}})",
       {}},
      {"metrics that are no object keep the warning",
       R"(null)",
       snap(0, 0, 0),
       snap(0, 2, 0),
       "null",
       {"pcie_errors"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BenchOutcome o = enrich_success(json::Value(nullptr), parsed(c.metrics), c.before, c.after);
    EXPECT_EQ(o.status, Status::Success);
    // Comparing the written text fixes the order of the keys as well: existing members keep their
    // place and new ones follow.
    EXPECT_EQ(json::write(o.metrics), c.enriched);
    EXPECT_EQ(o.env_warnings, c.warnings);
  }
}

gpu::GpuInventoryEntry entry(std::uint32_t index, std::string bus) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.pci_bus_id = std::move(bus);
  return e;
}

TEST(BenchAer, SnapshotSumsTheSessionsExistingGpus) {
  test::TempDir sysfs;
  // Writes counter files for correctable and nonfatal errors but none for fatal ones, which is why
  // the fatal field is empty in the sums below.
  auto device = [&](const std::string& bdf, int cor, int nonfatal) {
    test::write_text(sysfs / (bdf + "/aer_dev_correctable"), "RxErr " + std::to_string(cor) + "\n");
    test::write_text(sysfs / (bdf + "/aer_dev_nonfatal"),
                     "Undefined " + std::to_string(nonfatal) + "\n");
  };
  device("0000:3b:00.0", 5, 1);
  device("0000:5e:00.0", 10, 2);
  auto gpu = std::make_shared<test::ScriptedGpu>();
  // The third GPU is in the inventory but has no directory in the fake tree, so it stands for a
  // device whose counters cannot be read.
  gpu->inventory_result = std::vector<gpu::GpuInventoryEntry>{
      entry(0, "0000:3b:00.0"), entry(1, "0000:5e:00.0"), entry(2, "0000:af:00.0")};
  const std::vector<std::int64_t> both{0, 1}, second{1}, all{}, absent{2};
  // Sums over the selected devices: 5 + 10 = 15 correctable and 1 + 2 = 3 nonfatal.
  EXPECT_EQ(aer_snapshot(gpu.get(), both, sysfs.path()), snap(15, 3, std::nullopt));
  EXPECT_EQ(aer_snapshot(gpu.get(), second, sysfs.path()), snap(10, 2, std::nullopt));
  // An empty list of ids selects the whole inventory. The GPU without counters is passed over, so
  // the sums are the same as for the first two.
  EXPECT_EQ(aer_snapshot(gpu.get(), all, sysfs.path()), snap(15, 3, std::nullopt));
  // When no selected GPU has counters the answer is no snapshot at all, not one full of zeros, so
  // enrichment does not report a false count of 0.
  EXPECT_EQ(aer_snapshot(gpu.get(), absent, sysfs.path()), std::nullopt);
  EXPECT_EQ(aer_snapshot(nullptr, all, sysfs.path()), std::nullopt);
}

TEST(BenchVerdict, StringElementsPassOverOthers) {
  // The object holding a number sits between the two strings and has to be skipped as one element.
  // Once the array is used up the answer is nullopt.
  const json::Value v = parsed(R"([1,"a",null,{"b":2},"c"])");
  StringElements e(v.get_array());
  EXPECT_EQ(e.next_string_element(), "a");
  EXPECT_EQ(e.next_string_element(), "c");
  EXPECT_EQ(e.next_string_element(), std::nullopt);
}

// A stopped engine container on a real Docker engine whose last lines the verdict reads.
class EngineLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running, so the bodies may rely on a
    // live engine.
    if (!engine_.running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(engine_.busybox_image());
    // docker_bench_engine() takes no arguments, so the address of the test daemon reaches it
    // through DOCKER_HOST; this has to be set before a test creates its engine.
    env_.emplace("DOCKER_HOST", "unix://" + engine_.socket().string());
  }

  // A container that printed the lines and exited; its id.
  std::string exited_with(const std::string& name, const std::string& lines) {
    const std::string container = engine_.name(name);
    // docker run without -d waits for the container and returns its exit code, hence the expected
    // 3. There is no --rm, so the stopped container stays and its logs can still be read.
    EXPECT_EQ(engine_.docker("run --network none --name " + container + " " + test::kBusyboxImage +
                             " sh -c " + test_quote("printf '" + lines + "'; exit 3")),
              3);
    return engine_.docker_output("inspect -f '{{.Id}}' " + container);
  }

  // Escapes the four characters that keep a special meaning inside shell double quotes. A
  // backslash followed by n in the test's text is thus doubled here, reduced to one again by the
  // outer shell, and turned into a line break by printf in the container.
  static std::string test_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  test::DockerEngine engine_{test::shared_engine()};
  std::optional<test::ScopedEnv> env_;
};

TEST_F(EngineLogs, AStoppedEnginesLinesClassifyItsExit) {
  // Only the pull error is covered by a pattern. The CUDA line is left to the classifier's
  // built-in rule.
  const std::vector<health::FailurePattern> patterns{
      {"pull-denied", "pull access denied", "image_pull"}};
  const std::string oom_id = exited_with("bench-logs-oom", "loading\\nCUDA out of memory\\n");
  const std::string pull_id = exited_with("bench-logs-pull", "Error: pull access denied\\n");
  const std::string quiet_id = exited_with("bench-logs-quiet", "");
  auto engine = docker_bench_engine();

  // Exit code 3 without the out-of-memory flag judges as a plain Failed, so any other status seen
  // below must come from the logs.
  auto exit_outcome = [] {
    HarnessFacts f;
    f.engine_stop = EngineStopReport{3, false};
    return judge_harness_run(f);
  };
  auto logged = [&](const std::string& id, BenchOutcome o) {
    return test::run(attach_error_logs(std::move(o), *engine, id, patterns));
  };

  LoggedOutcome oom = logged(oom_id, exit_outcome());
  // The log line changes the status to Oom although the engine did not report an out-of-memory
  // kill. The match has no pattern id because the built-in rule found it, and the error text from
  // the verdict is kept.
  EXPECT_EQ(oom.outcome.status, Status::Oom);
  ASSERT_TRUE(oom.outcome.match);
  EXPECT_EQ(oom.outcome.match->excerpt, "CUDA out of memory");
  EXPECT_EQ(oom.outcome.match->pattern_id, std::nullopt);
  EXPECT_EQ(oom.outcome.error, "Inference container exited during benchmark (exit code 3)");
  EXPECT_EQ(oom.error_logs, "loading\nCUDA out of memory\n");

  LoggedOutcome pull = logged(pull_id, exit_outcome());
  EXPECT_EQ(pull.outcome.status, Status::Failed);
  EXPECT_EQ(pull.outcome.kind, BenchFailureKind::Recipe);
  ASSERT_TRUE(pull.outcome.match);
  EXPECT_EQ(pull.outcome.match->pattern_id, "pull-denied");
  EXPECT_EQ(pull.outcome.match->failure_class, "image_pull");

  LoggedOutcome quiet = logged(quiet_id, exit_outcome());
  // A container that printed nothing gives no logs at all instead of an empty string, and with no
  // text there is nothing to match.
  EXPECT_EQ(quiet.error_logs, std::nullopt);
  EXPECT_FALSE(quiet.outcome.match);

  // Logs ride along with an infrastructure failure but do not classify it.
  LoggedOutcome infra =
      logged(oom_id, BenchOutcome::failed(BenchFailureKind::Cancelled, std::nullopt, "c"));
  EXPECT_TRUE(infra.error_logs);
  EXPECT_FALSE(infra.outcome.match);
  // A success carries none.
  EXPECT_FALSE(logged(oom_id, BenchOutcome::dominated(nullptr, nullptr)).error_logs);

  auto state = test::run(engine->inspect(pull_id));
  // The answer has two layers: the call can fail, or it can succeed without a state. Both are
  // checked before the state is read.
  ASSERT_TRUE(state && *state);
  EXPECT_FALSE((*state)->running);
  EXPECT_EQ((*state)->exit_code, 3);
  EXPECT_FALSE(test::run(engine->inspect("no-such-container")));
}

TEST_F(EngineLogs, FinishingARunSendsItsCompletionWithTheLogs) {
  const std::string id = exited_with("bench-logs-finish", "fatal: bad flag\\n");
  rt::Runtime runtime(2, 1);
  auto sender = link::EventSender::make_queue(runtime.executor(), 8);
  const BenchContext ctx{.node_id = "n", .events = sender.sink()};
  auto engine = docker_bench_engine();
  HarnessFacts facts;
  facts.engine_stop = EngineStopReport{3, false};
  BenchRun run;
  run.benchmark_id = 1;
  run.result_id = 2;
  run.load_profile = "p";
  // No failure patterns are passed, and the log line matches no built-in rule, so the outcome
  // stays an unclassified recipe failure.
  runtime.block_on(finish_harness_run(ctx, *engine, id, {}, run, std::move(facts),
                                      std::chrono::steady_clock::now(), std::nullopt));
  std::optional<json::Value> payload;
  // This receive does not wait, so the completion has to be in the queue by the time the run is
  // finished. With an empty queue the payload stays unset and the assertion below fails.
  sender.queue()->try_receive(
      [&](boost::system::error_code, link::WsMessage m) { payload = std::move(m.payload); });
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->at("status").as_string(), "failed");
  EXPECT_EQ(payload->at("failureKind").as_string(), "recipe");
  EXPECT_EQ(payload->at("errorLogs").as_string(), "fatal: bad flag\n");
  EXPECT_FALSE(payload->as_object().contains("failureClass"));
}

TEST_F(EngineLogs, TeardownStopsAndRemovesTheEngine) {
  const std::string name = engine_.name("bench-teardown");
  // Started with -d, so the command returns 0 at once and leaves the container running for the
  // teardown to stop.
  ASSERT_EQ(engine_.docker("run -d --network none --name " + name + " " +
                           std::string(test::kBusyboxImage) + " /loop"),
            0);
  const std::string id = engine_.docker_output("inspect -f '{{.Id}}' " + name);
  auto engine = docker_bench_engine();
  auto running = test::run(engine->inspect(id));
  ASSERT_TRUE(running && *running);
  EXPECT_TRUE((*running)->running);
  test::run(engine->stop_and_remove(id, std::chrono::seconds(30)));
  auto gone = test::run(engine->inspect(id));
  ASSERT_FALSE(gone);
  // The daemon answers but no longer knows the container, which is Failed. Unreachable is kept for
  // a daemon that cannot be contacted, as the next test shows.
  EXPECT_EQ(gone.error(), EngineInspectFault::Failed);
}

TEST(BenchEngineAccess, AnUnreachableDockerGivesNoStateAndNoLogs) {
  test::TempDir dir;
  // The socket path lies in a fresh directory and is never created, so this test needs no dockerd
  // and does not use the EngineLogs fixture.
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (dir / "absent.sock").string());
  auto engine = docker_bench_engine();
  auto state = test::run(engine->inspect("x"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), EngineInspectFault::Unreachable);
  EXPECT_EQ(test::run(engine->logs("x", "200")), std::nullopt);
  HarnessFacts f;
  f.engine_stop = EngineStopReport{1, false};
  // Failing to fetch logs must not change the verdict: the outcome passes through with its
  // original error and without logs.
  auto logged = test::run(attach_error_logs(judge_harness_run(f), *engine, "x", {}));
  EXPECT_EQ(logged.error_logs, std::nullopt);
  EXPECT_EQ(logged.outcome.error, "Inference container exited during benchmark (exit code 1)");
}

TEST(BenchEngineAccess, InspectAnswersWithoutAStateHaveNone) {
  // A missing State and one that is not an object both give no state, so a caller cannot mistake
  // them for a container that has stopped with code 0.
  EXPECT_EQ(engine_state_of(parsed(R"({"Id":"x"})")), std::nullopt);
  EXPECT_EQ(engine_state_of(parsed(R"({"State":"running"})")), std::nullopt);
  auto s =
      engine_state_of(parsed(R"({"State":{"Running":false,"ExitCode":137,"OOMKilled":true}})"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->running);
  EXPECT_EQ(s->exit_code, 137);
  EXPECT_TRUE(s->oom_killed);
}

}  // namespace
}  // namespace tarn::bench
