// The bench payload readers and the completion and progress records, byte for byte.
#include <gtest/gtest.h>

#include "bench/outcomes.hpp"
#include "bench/wire.hpp"
#include "link/events.hpp"

namespace tarn::bench {
namespace {

using namespace std::chrono_literals;

// Holds just the members without which the reader refuses a payload. The raw literals are joined
// by the compiler into one JSON text.
constexpr std::string_view kMinimal =
    R"({"runs":[{"benchmarkId":1,"resultId":2,"loadProfile":"chat"}],"recipeId":7,)"
    R"("engine":{"dockerImage":"img"},"model":{"hfRepo":"a/b","revision":"main"}})";

TEST(BenchPayload, MinimalPayloadTakesTheDefaults) {
  auto p = read_run_benchmark_payload(kMinimal);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->runs.size(), 1u);
  EXPECT_EQ(p->runs[0].benchmark_id, 1);
  EXPECT_EQ(p->runs[0].result_id, 2);
  EXPECT_EQ(p->runs[0].load_profile, "chat");
  EXPECT_FALSE(p->runs[0].corpus);
  EXPECT_FALSE(p->runs[0].pruning);
  EXPECT_EQ(p->recipe_id, 7);
  EXPECT_EQ(p->engine.docker_image, "img");
  EXPECT_TRUE(p->engine.failure_patterns.empty());
  EXPECT_FALSE(p->engine.source);
  // Of the members left out, this one gets a value of its own, 4. The others become an empty list
  // or stay unset.
  EXPECT_EQ(p->max_parallel_requests, 4u);
  EXPECT_TRUE(p->recipe_params.empty());
  EXPECT_TRUE(p->engine_actions.empty());
  EXPECT_FALSE(p->gpu_ids);
  EXPECT_FALSE(p->hf_token);
  // The model is read into a record and written back, so this checks that members the reader does
  // not interpret, such as revision, survive the round trip.
  EXPECT_EQ(json::write(model_payload_json(p->model)), R"({"hfRepo":"a/b","revision":"main"})");
}

TEST(BenchPayload, KeepsMemberOrderAndPassesValuesOnUnchanged) {
  auto p = read_run_benchmark_payload(
      R"({"runs":[{"benchmarkId":-1,"resultId":5,"loadProfile":"p","pruning":{"r":[1]},)"
      R"("corpus":{"sha256":"AB","size":10}}],"recipeId":1,)"
      R"("engine":{"name":"e","dockerImage":"i","failurePatterns":[{"id":"a","failure_class":"oom","pattern":"x"}],"source":{"any":1}},)"
      R"("model":{"x":1,"hfRepo":"r","y":2,"x":3},"recipeParams":{"b":1,"a":{"z":null}},)"
      R"("gpuIds":[2,0],"engineActions":[{"type":"cuda_device_order","value":"pci_bus_id",)"
      R"("engine_families":["v"],"runtimes":["docker","process"]}],"vram":[1],"hfToken":"t"})");
  ASSERT_TRUE(p) << p.error();
  // Negative ids are read without complaint; the reader checks the type and range of a number, not
  // whether the id makes sense.
  EXPECT_EQ(p->runs[0].benchmark_id, -1);
  EXPECT_EQ(json::write(*p->runs[0].pruning), R"({"r":[1]})");
  // The digest is passed on exactly as sent. Its format is judged later, by the staging step, and
  // not by this reader.
  EXPECT_EQ(p->runs[0].corpus->sha256, "AB");
  EXPECT_EQ(p->runs[0].corpus->size, 10u);
  EXPECT_EQ(json::write(*p->engine.source), R"({"any":1})");
  EXPECT_EQ(p->engine.failure_patterns.at(0).failure_class, "oom");
  // The model has x twice, as 1 and then 3. The later value wins but keeps the earlier position,
  // and hfRepo is written first, so the result is hfRepo, x, y.
  EXPECT_EQ(json::write(model_payload_json(p->model)), R"({"hfRepo":"r","x":3,"y":2})");
  ASSERT_EQ(p->recipe_params.size(), 2u);
  // Parameters are held as an ordered list of pairs and come out as sent, b before a; a sorted map
  // would lose that order.
  EXPECT_EQ(p->recipe_params[0].first, "b");
  EXPECT_EQ(p->recipe_params[1].first, "a");
  EXPECT_EQ(*p->gpu_ids, (std::vector<std::int64_t>{2, 0}));
  EXPECT_EQ(p->engine_actions.at(0).runtimes, (std::vector<std::string>{"docker", "process"}));
  EXPECT_EQ(json::write(*p->vram), "[1]");
}

TEST(BenchPayload, ArraysHoldTheMembersInOrder) {
  // In array form the position decides the member: runs, recipe id, engine, model, two nulls for
  // optional members, then 9 as the parallel request limit. Nested records work the same way, so
  // the engine's null is its name. Trailing members that are left out take their defaults.
  auto p = read_run_benchmark_payload(R"([[[1,2,"p"]],3,[null,"img"],["repo"],null,null,9])");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->runs[0].load_profile, "p");
  EXPECT_EQ(p->engine.docker_image, "img");
  EXPECT_EQ(p->model.hf_repo, "repo");
  EXPECT_EQ(p->max_parallel_requests, 9u);
  auto c = read_cancel_benchmark_payload("[4,5]");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->result_id, 5);
}

// Puts one run into an otherwise valid payload, so a refusal can only come from that run or from
// the extra text. The extra text must begin with its own comma, as it is pasted in before the
// closing brace.
std::string with_run(std::string_view run, std::string_view extra = "") {
  return std::string(R"({"runs":[)") + std::string(run) +
         R"(],"recipeId":7,"engine":{"dockerImage":"i"},"model":{"hfRepo":"r"})" +
         std::string(extra) + "}";
}

TEST(BenchPayload, RefusesWhatTheRecordsDoNotAdmit) {
  struct Case {
    std::string text;
    std::string_view error_part;
  };
  const std::string run = R"({"benchmarkId":1,"resultId":2,"loadProfile":"p"})";
  // The numbers sit just outside their types: 9223372036854775808 is one more than the largest
  // signed 64-bit value, and 4294967296 one more than the largest unsigned 32-bit one. A fraction
  // is refused instead of rounded, and -1 does not wrap to a large count. In array form, too few
  // elements are reported by length and not by field name.
  for (const Case& c : std::initializer_list<Case>{
           {with_run(R"({"benchmarkId":1,"resultId":2})"), "missing field `loadProfile`"},
           {R"({"runs":[],"recipeId":1.5,"engine":{"dockerImage":"i"},"model":{"hfRepo":"r"}})",
            "expected i64"},
           {with_run(R"({"benchmarkId":1,"resultId":9223372036854775808,"loadProfile":"p"})"),
            "expected i64"},
           {with_run(run, R"(,"maxParallelRequests":-1)"), "expected u32"},
           {with_run(run, R"(,"maxParallelRequests":4294967296)"), "expected u32"},
           {R"({"runs":[],"recipeId":1,"engine":{},"model":{"hfRepo":"r"}})",
            "missing field `dockerImage`"},
           {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},"model":{"x":1}})",
            "missing field `hfRepo`"},
           {R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},"model":{"hfRepo":1}})",
            "expected a string"},
           {with_run(R"({"benchmarkId":1,"resultId":2,"loadProfile":"p","corpus":{}})"),
            "missing field `sha256`"},
           {R"({"runs":[]})", "missing field `recipeId`"},
           {"[[]]", "invalid length 1"},
       }) {
    SCOPED_TRACE(c.text);
    auto p = read_run_benchmark_payload(c.text);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().find(c.error_part), std::string::npos) << p.error();
  }
  // The table looks for a part of the message; this compares the whole of it, so a missing field
  // is reported with no position or other text around it.
  EXPECT_EQ(read_run_benchmark_payload(with_run(R"({"benchmarkId":1,"resultId":2})")).error(),
            "missing field `loadProfile`");
}

TEST(BenchPayload, CancelPayloadsReadNegativeIdsForTheCommandsToJudge) {
  auto c = read_cancel_benchmark_payload(R"({"benchmarkId":-1,"resultId":0})");
  ASSERT_TRUE(c);
  // The id is carried through as -1, which leaves it to the command that acts on the payload to
  // refuse it.
  EXPECT_EQ(c->benchmark_id, -1);
  EXPECT_EQ(read_cancel_benchmark_payload(R"({"benchmarkId":1})").error(),
            "missing field `resultId`");
  auto s = read_cancel_benchmark_session_payload(R"({"benchmarkId":-1})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->benchmark_id, -1);
  // A number written as a string is not converted.
  EXPECT_FALSE(read_cancel_benchmark_session_payload(R"({"benchmarkId":"1"})"));
}

TEST(BenchCompletion, DurationInWholeMillisecondsRoundedToHundredths) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string_view text;
  };
  // The time is first cut to whole milliseconds and then rounded: 1234567 microseconds become 1234
  // ms, then 1.23. 4999999 ns are cut to 4 ms and give 0.0, while 5 ms give 0.01. Halves go up, so
  // 125 ms give 0.13 where rounding to even would give 0.12. Whole values keep one decimal, as in
  // 60.0.
  for (const Case& c : std::initializer_list<Case>{{1234567us, "1.23"},
                                                   {5ms, "0.01"},
                                                   {4999999ns, "0.0"},
                                                   {59999ms, "60.0"},
                                                   {0ns, "0.0"},
                                                   {125ms, "0.13"}}) {
    EXPECT_EQ(json::format_f64(duration_seconds(c.elapsed)), c.text) << c.elapsed.count();
  }
}

BenchRun run_of(std::int64_t benchmark, std::int64_t result, std::string profile) {
  BenchRun r;
  r.benchmark_id = benchmark;
  r.result_id = result;
  r.load_profile = std::move(profile);
  return r;
}

// Chosen for the edge cases of the telemetry object: the infinite limit has no JSON form and is
// written as null, the memory clock is left unset and also becomes null, and false must still be
// written, not dropped.
gpu::GpuClockFacts facts() {
  gpu::GpuClockFacts f;
  f.driverVersion = "550.54";
  f.smClockLockedMhz = 1400;
  f.powerLimitW = 250.0;
  f.powerMaxLimitW = std::numeric_limits<double>::infinity();
  f.smClockMaxMhz = 1980;
  f.nvlinkPresent = false;
  return f;
}

TEST(BenchCompletion, EachOutcomeWritesItsKeysInOrder) {
  const BenchRun run = run_of(3, 4, "chat");
  // No patterns are given, so the match can only come from the built-in rule. Its line has spaces
  // on both sides, and the evidence expected in the record is the trimmed text.
  auto oom_match = health::classify_failure({}, "step 9\n  CUDA out of memory \nbye");
  ASSERT_TRUE(oom_match);
  // The fields are the matched text, the pattern's id and the failure class; they appear in the
  // record as failureEvidenceLine, failurePatternId and failureClass.
  const health::FailureMatch pull{"pull access denied", "pull-denied", "image_pull"};
  struct Case {
    std::string_view name;
    BenchOutcome outcome;
    std::chrono::nanoseconds elapsed;
    std::optional<std::string> logs;
    std::optional<gpu::GpuClockFacts> facts;
    std::string_view json;
  };
  // A known column of the wrong type is written as null, as with slo_version 3 and kv_capacity
  // "x", while the unknown x is dropped. A dominated result leaves out logs it was given, and
  // columns that are no object promote nothing. Failed records carry neither metrics nor a load
  // profile. The oom record has no pattern id, and its keys come in a different order from those
  // of a failed one. One literal uses the delimiter j because its text contains a closing bracket
  // followed by a quote.
  const std::vector<Case> cases{
      {"success",
       BenchOutcome::success(json::parse(R"({"ttft_ms":12.5,"slo_version":3,"x":1})").value(),
                             json::parse(R"({"m":1})").value(), {"pcie_errors"}),
       1234567us, std::nullopt, facts(),
       R"({"nodeId":"node-1","benchmarkId":3,"resultId":4,"durationSeconds":1.23,)"
       R"("gpuTelemetry":{"driverVersion":"550.54","powerLimitW":250.0,"powerMaxLimitW":null,)"
       R"("smClockLockedMhz":1400,"smClockMaxMhz":1980,"memClockLockedMhz":null,)"
       R"("nvlinkPresent":false},"status":"success","metrics":{"m":1},"ttftMs":12.5,)"
       R"("sloVersion":null,"loadProfile":"chat","envWarnings":["pcie_errors"]})"},
      {"disqualified",
       BenchOutcome::disqualified(json::parse(R"({"slo_version":"v2","kv_capacity":"x"})").value(),
                                  nullptr, "too slow"),
       2s, std::nullopt, std::nullopt,
       R"({"nodeId":"node-1","benchmarkId":3,"resultId":4,"durationSeconds":2.0,)"
       R"("status":"disqualified","failureKind":"recipe","metrics":null,"sloVersion":"v2",)"
       R"("kvCapacity":null,"loadProfile":"chat","error":"too slow"})"},
      {"dominated", BenchOutcome::dominated(json::Value("cols"), json::Value(7)), 0ns, "ignored",
       std::nullopt,
       R"({"nodeId":"node-1","benchmarkId":3,"resultId":4,"durationSeconds":0.0,)"
       R"("status":"dominated","metrics":7,"loadProfile":"chat"})"},
      {"failed without match",
       BenchOutcome::failed(BenchFailureKind::Infrastructure, std::nullopt, "boom"), 5ms,
       "last lines", std::nullopt,
       R"({"nodeId":"node-1","benchmarkId":3,"resultId":4,"durationSeconds":0.01,)"
       R"("status":"failed","failureKind":"infrastructure","error":"boom",)"
       R"("errorLogs":"last lines"})"},
      {"failed with match", BenchOutcome::failed(BenchFailureKind::Recipe, pull, "exited"), 1s,
       std::nullopt, std::nullopt,
       R"({"nodeId":"node-1","benchmarkId":3,"resultId":4,"durationSeconds":1.0,)"
       R"("status":"failed","failureKind":"recipe","failureClass":"image_pull",)"
       R"("failurePatternId":"pull-denied","failureEvidenceLine":"pull access denied",)"
       R"("error":"exited"})"},
      {"oom by the built-in rule", BenchOutcome::oom(oom_match, "exited (exit code 137)"), 59999ms,
       "log", std::nullopt,
       R"({"nodeId":"node-1","benchmarkId":3,"resultId":4,"durationSeconds":60.0,)"
       R"("status":"oom","failureClass":"oom","failureKind":"recipe",)"
       R"j("error":"exited (exit code 137)","failureEvidenceLine":"CUDA out of memory",)j"
       R"("errorLogs":"log"})"},
      {"cancelled", bench_cancelled_outcome(), 0ns, std::nullopt, std::nullopt,
       R"({"nodeId":"node-1","benchmarkId":3,"resultId":4,"durationSeconds":0.0,)"
       R"("status":"failed","failureKind":"cancelled","error":"Benchmark canceled"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is on the written text, so moving a key fails the test even when the values
    // are right. Telemetry is expected only where facts are passed in.
    EXPECT_EQ(json::write(
                  benchmark_complete_payload("node-1", run, c.outcome, c.elapsed, c.logs, c.facts)),
              c.json);
  }
}

TEST(BenchCompletion, PromotesOnlyKnownColumnsInTableOrder) {
  json::Object payload;
  // The input order is deliberately not the output order: ttft_ms comes second here but is written
  // first, and the incumbent id moves from first to last. The text "fast" is the wrong type for a
  // time and becomes null, and other is left out.
  promote_bench_metrics(payload, json::parse(R"({"incumbent_benchmark_id":9,"ttft_ms":"fast",)"
                                             R"("pruned_bar_metric":"ttft","goodput_rps":2,)"
                                             R"("other":1})")
                                     .value());
  EXPECT_EQ(json::write(payload),
            R"({"ttftMs":null,"goodputRps":2,"prunedBarMetric":"ttft","incumbentBenchmarkId":9})");
  // Columns that are not an object add no keys at all, not even nulls.
  json::Object none;
  promote_bench_metrics(none, json::Value("not an object"));
  EXPECT_TRUE(none.empty());
}

TEST(BenchCompletion, NotRunRecordHasNoTelemetryMetricsOrLogs) {
  // The reason is appended to a fixed opening, and notRun sets the record apart from a run that
  // started and failed. The duration is written as 0.0 instead of being left out.
  EXPECT_EQ(
      json::write(
          not_run_completion_payload("n", run_of(1, 2, "p"), "the engine container is gone")),
      R"({"nodeId":"n","benchmarkId":1,"resultId":2,"status":"failed",)"
      R"("failureKind":"infrastructure","notRun":true,"durationSeconds":0.0,)"
      R"("error":"engine session ended before this profile ran: the engine container is gone"})");
}

TEST(BenchProgress, EngineOnlyOnceKnownAndConcurrencyAlwaysPresent) {
  // The two absent values are treated differently: an unknown concurrency is written as null,
  // while an unknown engine leaves its key out altogether.
  EXPECT_EQ(
      json::write(benchmark_progress_payload("n", 1, 2, "launching", std::nullopt, std::nullopt)),
      R"({"nodeId":"n","benchmarkId":1,"resultId":2,"phase":"launching","concurrency":null})");
  EXPECT_EQ(json::write(
                benchmark_progress_payload("n", 1, 2, "load", 8, BenchEngineEndpoint{"abc", 8000})),
            R"({"nodeId":"n","benchmarkId":1,"resultId":2,"phase":"load","concurrency":8,)"
            R"("engine":{"dockerContainerId":"abc","apiPort":8000}})");
}

// The process's store, emptied: an entry equal to an earlier one only adds to that one's
// occurrences, so a report is looked for in a store that held nothing before it.
void empty_report_store() {
  (void)health::ErrorReportStore::global().take_pass();
}

// The most recent report in the process's store.
std::optional<health::ErrorReport> last_report() {
  // Taking a snapshot leaves the store as it is, unlike take_pass, so a test may call this twice
  // in a row and see the same report.
  auto all = health::ErrorReportStore::global().snapshot();
  if (all.empty()) return std::nullopt;
  return all.back();
}

TEST(BenchOutcomes, InfrastructureFailuresRecordTheOperatorTextAndKeepTheMessage) {
  using health::ErrorReportKind;
  struct Case {
    ErrorReportKind kind;
    // The text stored for the operator. For most kinds a fixed sentence replaces the detail;
    // BenchArtifact is the row where the detail itself, "disk said no", is stored.
    std::string_view report_text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {ErrorReportKind::Docker, "Tarnwell could not access Docker for a benchmark"},
           {ErrorReportKind::EngineLaunch, "Tarnwell could not launch the benchmark workload"},
           {ErrorReportKind::BenchArtifact, "disk said no"},
           {ErrorReportKind::ModelTransfer, "Tarnwell could not stage the benchmark model"},
           {ErrorReportKind::StorageDisk, "Tarnwell could not prepare local benchmark storage"},
           {ErrorReportKind::WorkerLink, "Tarnwell could not prepare benchmark infrastructure"},
       }) {
    SCOPED_TRACE(health::to_string(c.kind));
    // Emptied for each row, so the report read below can only come from this call.
    empty_report_store();
    auto o = bench_infrastructure_failure(c.kind, "BenchTestError", "disk said no");
    EXPECT_EQ(o.status, BenchOutcome::Status::Failed);
    EXPECT_EQ(o.kind, BenchFailureKind::Infrastructure);
    // The outcome keeps the original detail even where the stored report has a general sentence
    // instead, so the two texts are checked separately.
    EXPECT_EQ(o.error, "disk said no");
    auto r = last_report();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->name, "BenchTestError");
    EXPECT_EQ(r->message, c.report_text);
  }
  empty_report_store();
  auto missing = bench_launch_missing_endpoint();
  EXPECT_EQ(missing.error, "engine launch returned no container id / port");
  ASSERT_TRUE(last_report());
  EXPECT_EQ(last_report()->message, "Tarnwell could not launch the benchmark workload");
  empty_report_store();
  // The same split by kind holds on the launch path: an artifact error stores its own text, while
  // the missing endpoint above is stored under the general launch sentence.
  auto artifact = bench_launch_failure(health::ErrorReportKind::BenchArtifact, "BenchHarnessError",
                                       "bench exited 0 but emitted no result event");
  ASSERT_TRUE(last_report());
  EXPECT_EQ(last_report()->message, "bench exited 0 but emitted no result event");
  EXPECT_EQ(artifact.kind, BenchFailureKind::Infrastructure);
}

TEST(BenchOutcomes, LaunchErrorsMapByTheirForm) {
  using health::CommandError;
  const std::vector<health::FailurePattern> patterns{
      {"denied", "pull access denied", "image_pull"}};
  struct Case {
    CommandError error;
    BenchOutcome::Status status;
    BenchFailureKind kind;
    std::optional<std::string> pattern_id;
    // Unset means that no report may be stored, which is expected where the launch error is put
    // down to the recipe or to memory.
    std::optional<health::ErrorReportKind> report;
  };
  // Unavailable and bad-payload errors count as infrastructure and are reported as launch
  // failures. A plain message is blamed on the recipe, with a pattern id if one matches, unless it
  // speaks of CUDA memory, which makes it Oom. A message that carries its own report kind is
  // infrastructure again and is reported under that kind.
  const std::vector<Case> cases{
      {CommandError::unavailable("no docker"), BenchOutcome::Status::Failed,
       BenchFailureKind::Infrastructure, std::nullopt, health::ErrorReportKind::EngineLaunch},
      {CommandError::bad_payload("bad"), BenchOutcome::Status::Failed,
       BenchFailureKind::Infrastructure, std::nullopt, health::ErrorReportKind::EngineLaunch},
      {CommandError::message("engine refused flag"), BenchOutcome::Status::Failed,
       BenchFailureKind::Recipe, std::nullopt, std::nullopt},
      {CommandError::message("Error: pull access denied for x"), BenchOutcome::Status::Failed,
       BenchFailureKind::Recipe, "denied", std::nullopt},
      {CommandError::message("torch: CUDA out of memory"), BenchOutcome::Status::Oom,
       BenchFailureKind::Infrastructure, std::nullopt, std::nullopt},
      {CommandError::message("disk full", health::ErrorReportKind::StorageDisk),
       BenchOutcome::Status::Failed, BenchFailureKind::Infrastructure, std::nullopt,
       health::ErrorReportKind::StorageDisk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.detail());
    empty_report_store();
    auto o = map_bench_launch_error(c.error, patterns);
    EXPECT_EQ(o.status, c.status);
    // The kind is compared for failed outcomes only, so the value in the out-of-memory row merely
    // fills the column.
    if (o.status == BenchOutcome::Status::Failed) {
      EXPECT_EQ(o.kind, c.kind);
    }
    EXPECT_EQ(o.error, c.error.detail());
    // An outcome without a match and a match without a pattern id look alike here; both give
    // nullopt.
    EXPECT_EQ(o.match ? o.match->pattern_id : std::nullopt, c.pattern_id);
    auto r = last_report();
    EXPECT_EQ(r ? std::optional(r->kind) : std::nullopt, c.report);
    if (r && c.report == health::ErrorReportKind::StorageDisk) {
      EXPECT_EQ(r->name, "BenchInfrastructureError");
    }
  }
}

TEST(BenchEvents, CompletionWaitsForRoomThenAsksForAReconnect) {
  rt::Runtime runtime(1, 1);
  // Room for a single message, so the progress event sent first fills the queue and the completion
  // after it finds no place.
  auto sender = link::EventSender::make_queue(runtime.executor(), 1);
  auto reconnect = std::make_shared<rt::Notify>();
  BenchContext ctx{.node_id = "n", .events = sender.sink(reconnect)};
  send_benchmark_progress(ctx, 1, 2, "launching", std::nullopt, std::nullopt);
  const bool queued = runtime.block_on(send_benchmark_complete(
      ctx, run_of(1, 2, "p"), bench_cancelled_outcome(), 0ns, std::nullopt, std::nullopt));
  // False tells the caller that the completion was not queued. Nothing drains the queue while it
  // waits, so the wait has to end by itself.
  EXPECT_FALSE(queued);
  // A timeout of zero leaves no time for a late signal: the reconnect must have been requested
  // before the send returned.
  EXPECT_TRUE(runtime.block_on(rt::timeout(0s, reconnect->wait())));
  std::vector<std::string> types;
  // Takes the one message out, which proves that the progress event is still there and the
  // completion did not replace it. It also makes the room that lets the next send succeed.
  sender.queue()->try_receive(
      [&](boost::system::error_code, link::WsMessage m) { types.push_back(m.type); });
  EXPECT_EQ(types, (std::vector<std::string>{"worker:benchmark_progress"}));
  const bool second = runtime.block_on(send_not_run_completion(ctx, run_of(1, 3, "q"), "gone"));
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace tarn::bench
