/*
 * Translates between benchmark structs and their JSON form in both directions. Incoming text is
 * read through field lists: each list binds JSON names to members of the record being filled, and
 * read_record returns either the finished record or the reader's error. Outgoing, the BenchOutcome
 * factories set just the members that suit their status, benchmark_complete_payload turns an
 * outcome into the event body, and the send functions hand bodies to the context's event sink.
 * Progress events are offered without waiting, while a completion yields an awaitable answer.
 */
#include "bench/wire.hpp"

#include <cmath>
#include <limits>

#include "core/json_record.hpp"

namespace tarn::bench {

namespace jd = json::jd;
using jd::Done;
using jd::Field;
using jd::Reader;
using jd::ReadFn;

namespace {

// The hash is required because it identifies the corpus; the size may be left out.
ReadFn<CorpusSpec> corpus_value() {
  return jd::record_value<CorpusSpec>("struct CorpusSpec", [](CorpusSpec& c) {
    return std::vector<Field>{jd::required("sha256", c.sha256, jd::string_value()),
                              jd::optional("size", c.size, jd::u64_value())};
  });
}

// The pruning member is kept as raw JSON, so its shape is not checked here.
ReadFn<BenchRun> run_value() {
  return jd::record_value<BenchRun>("struct BenchRun", [](BenchRun& run) {
    return std::vector<Field>{jd::required("benchmarkId", run.benchmark_id, jd::i64_value()),
                              jd::required("resultId", run.result_id, jd::i64_value()),
                              jd::required("loadProfile", run.load_profile, jd::string_value()),
                              jd::optional("pruning", run.pruning, jd::json_value()),
                              jd::optional("corpus", run.corpus, corpus_value())};
  });
}

// The engine module supplies the field list; only source is added here, as optional raw JSON.
ReadFn<EnginePayload> engine_value() {
  return jd::record_value<EnginePayload>("struct EnginePayload", [](EnginePayload& e) {
    return engine::engine_fields(e, jd::optional("source", e.source, jd::json_value()));
  });
}

// hfRepo and every other member in the order sent (a repeated other member keeps its first
// place and takes the later value). As an array the record holds hfRepo alone.
ReadFn<ModelPayload> model_value() {
  return [](Reader& r, ModelPayload& out) -> Done {
    constexpr std::string_view kExpected = "struct ModelPayload";
    // A value that does not open with a brace takes the field-list reader, which knows hfRepo
    // alone. A failed peek is not reported here but falls through to read_object.
    if (auto c = r.peek_value_start(); c && *c != '{') {
      return jd::read_fields(r, kExpected,
                             {jd::required("hfRepo", out.hf_repo, jd::string_value())});
    }
    // The record is cleared first because others is only appended to or updated below; entries
    // from an earlier use would otherwise survive.
    out = {};
    bool have_repo = false;
    return r.read_object(
        kExpected,
        [&](const std::string& key) -> Done {
          if (key == "hfRepo") {
            // Unlike the other members, a second hfRepo is an error, and it is refused before its
            // value is read.
            if (have_repo) return jd::fail(jd::duplicate_field("hfRepo"));
            have_repo = true;
            if (auto c = r.colon(); !c) return c;
            return jd::string_value()(r, out.hf_repo);
          }
          if (auto c = r.colon(); !c) return c;
          json::Value v;
          if (auto d = jd::json_value()(r, v); !d) return d;
          // Looks for an earlier member of the same name. For a:1, b:2, a:3 the list ends as a:3,
          // b:2. The scan is linear, so the cost grows with the square of the number of members.
          for (auto& [k, existing] : out.others) {
            if (k == key) {
              existing = std::move(v);
              return {};
            }
          }
          out.others.emplace_back(key, std::move(v));
          return {};
        },
        [&]() -> Done {
          // Runs at the end of the object, the first point at which hfRepo can be known to be
          // missing.
          if (!have_repo) return jd::fail(jd::missing_field("hfRepo"));
          return {};
        });
  };
}

// The fields refer to members of p, so p must outlive the returned list. Members read with
// json_value are carried as sent, without a check of their shape, while runs, engine and model go
// through the record readers above.
std::vector<Field> run_payload_fields(RunBenchmarkPayload& p) {
  return {jd::required("runs", p.runs, jd::seq_value(run_value())),
          jd::required("recipeId", p.recipe_id, jd::i64_value()),
          jd::required("engine", p.engine, engine_value()),
          jd::required("model", p.model, model_value()),
          jd::defaulted("recipeParams", p.recipe_params, jd::map_value(jd::json_value())),
          jd::optional("fixedArgs", p.fixed_args, jd::string_value()),
          jd::defaulted("maxParallelRequests", p.max_parallel_requests, jd::u32_value()),
          jd::optional("gpuIds", p.gpu_ids, jd::seq_value(jd::i64_value())),
          jd::defaulted("engineActions", p.engine_actions,
                        jd::seq_value(engine::policy_action_value())),
          jd::optional("objective", p.objective, jd::string_value()),
          jd::optional("vram", p.vram, jd::json_value()),
          jd::optional("hfToken", p.hf_token, jd::string_value())};
}

// T cannot be deduced from a lambda or function passed as fields, so callers name it. The record
// is created before its field list, which refers to it, and a partly filled record is dropped when
// reading fails.
template <class T>
Read<T> read_record(std::string_view text, std::string_view expected,
                    const std::function<std::vector<Field>(T&)>& fields) {
  T out;
  if (auto ok = jd::read_text_record(text, expected, fields(out)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

// A double the wire can carry: non-finite values go as null.
json::Value finite_or_null(double v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

// One column copied to the top level of a completion: its name in the harness result, its name in
// the payload, and whether it holds text instead of a number.
struct Promoted {
  std::string_view column;
  std::string_view key;
  bool text = false;
};
// A new promoted column needs only a row here; set the third member for strings, or the value will
// be sent as null.
constexpr Promoted kPromoted[] = {
    {"ttft_ms", "ttftMs"},
    {"tokens_per_sec_single", "tokensPerSecSingle"},
    {"tokens_per_sec_multi", "tokensPerSecMulti"},
    {"ttft_p50_ms", "ttftP50Ms"},
    {"ttft_p99_ms", "ttftP99Ms"},
    {"itl_p50_ms", "itlP50Ms"},
    {"itl_p99_ms", "itlP99Ms"},
    {"e2e_p50_ms", "e2eP50Ms"},
    {"e2e_p99_ms", "e2eP99Ms"},
    {"goodput_rps", "goodputRps"},
    {"goodput_concurrency", "goodputConcurrency"},
    {"slo_version", "sloVersion", true},
    {"avg_power_w", "avgPowerW"},
    {"max_power_w", "maxPowerW"},
    {"c_slo_max", "cSloMax"},
    {"kv_capacity", "kvCapacity"},
    {"cv_primary", "cvPrimary"},
    {"error_rate_max", "errorRateMax"},
    {"completion_integrity", "completionIntegrity"},
    {"vram_peak_gb", "vramPeakGb"},
    {"pruned_rung", "prunedRung"},
    {"pruned_bar_metric", "prunedBarMetric", true},
    {"pruned_bar_value", "prunedBarValue"},
    {"incumbent_benchmark_id", "incumbentBenchmarkId"},
};

// Checks the value against the kind its row expects: a string in a numeric column, or a number in
// a text column, becomes null. Integers pass unchanged and keep their integer type, while a double
// must be finite.
json::Value promoted_value(const json::Value& v, bool text) {
  if (text) return v.is_string() ? v : json::Value(nullptr);
  if (v.is_double()) return finite_or_null(v.get_double());
  if (v.is_int64() || v.is_uint64()) return v;
  return nullptr;
}

// A match may lack a pattern id, in which case the key is left out; the evidence line is written
// regardless.
void put_match_evidence(json::Object& o, const health::FailureMatch& m) {
  if (m.pattern_id) o["failurePatternId"] = *m.pattern_id;
  o["failureEvidenceLine"] = m.excerpt;
}

void put_error_logs(json::Object& o, const std::optional<std::string>& error_logs) {
  if (error_logs) o["errorLogs"] = *error_logs;
}

}  // namespace

// An error comes back in the result, so the caller must test it before using the payload.
Read<RunBenchmarkPayload> read_run_benchmark_payload(std::string_view text) {
  return read_record<RunBenchmarkPayload>(text, "struct RunBenchmarkPayload", run_payload_fields);
}

Read<CancelBenchmarkPayload> read_cancel_benchmark_payload(std::string_view text) {
  return read_record<CancelBenchmarkPayload>(
      text, "struct CancelBenchmarkPayload", [](CancelBenchmarkPayload& p) {
        return std::vector<Field>{jd::required("benchmarkId", p.benchmark_id, jd::i64_value()),
                                  jd::required("resultId", p.result_id, jd::i64_value())};
      });
}

// Takes no resultId, unlike the cancel payload above, so it names a benchmark and not one of its
// results.
Read<CancelBenchmarkSessionPayload> read_cancel_benchmark_session_payload(std::string_view text) {
  return read_record<CancelBenchmarkSessionPayload>(
      text, "struct CancelBenchmarkSessionPayload", [](CancelBenchmarkSessionPayload& p) {
        return std::vector<Field>{jd::required("benchmarkId", p.benchmark_id, jd::i64_value())};
      });
}

// Writes hfRepo first and then the others in their stored order. The reader never stores hfRepo
// among the others, so for a record it filled the loop cannot overwrite it.
json::Object model_payload_json(const ModelPayload& model) {
  json::Object o;
  o["hfRepo"] = model.hf_repo;
  for (const auto& [key, value] : model.others) o[key] = value;
  return o;
}

std::string_view to_string(BenchFailureKind kind) {
  switch (kind) {
    case BenchFailureKind::Recipe:
      return "recipe";
    case BenchFailureKind::Infrastructure:
      return "infrastructure";
    case BenchFailureKind::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators; it is reported as infrastructure so that the
  // recipe is not blamed.
  return "infrastructure";
}

// Warnings are kept apart from metrics because the completion sends them under their own key as
// well.
BenchOutcome BenchOutcome::success(json::Value columns, json::Value metrics,
                                   std::vector<std::string> env_warnings) {
  BenchOutcome o;
  o.status = Status::Success;
  o.columns = std::move(columns);
  o.metrics = std::move(metrics);
  o.env_warnings = std::move(env_warnings);
  return o;
}

// The error here is an optional reason, and the completion omits the key when there is none;
// failed and oom take a plain string.
BenchOutcome BenchOutcome::disqualified(json::Value columns, json::Value metrics,
                                        std::optional<std::string> error) {
  BenchOutcome o;
  o.status = Status::Disqualified;
  o.columns = std::move(columns);
  o.metrics = std::move(metrics);
  o.error = std::move(error);
  return o;
}

BenchOutcome BenchOutcome::dominated(json::Value columns, json::Value metrics) {
  BenchOutcome o;
  o.status = Status::Dominated;
  o.columns = std::move(columns);
  o.metrics = std::move(metrics);
  return o;
}

// The match may be absent; the kind then still tells who is at fault, but no failure class or
// evidence is sent.
BenchOutcome BenchOutcome::failed(BenchFailureKind kind, std::optional<health::FailureMatch> match,
                                  std::string error) {
  BenchOutcome o;
  o.status = Status::Failed;
  o.kind = kind;
  o.match = std::move(match);
  o.error = std::move(error);
  return o;
}

// Leaves kind at its default: the completion writes the recipe kind for this status itself and
// does not read the member.
BenchOutcome BenchOutcome::oom(std::optional<health::FailureMatch> match, std::string error) {
  BenchOutcome o;
  o.status = Status::Oom;
  o.match = std::move(match);
  o.error = std::move(error);
  return o;
}

// Drops the part below a millisecond, then rounds to hundredths of a second. 1,234,567,890 ns
// gives 1234 ms, then 1.234 s, and 1.23 is returned.
double duration_seconds(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const double seconds = static_cast<double>(ms) / 1000.0;
  return std::round(seconds * 100.0) / 100.0;
}

// The keys are the same for any input: an unset clock lock or a non-finite power limit does not
// remove its key.
json::Value gpu_telemetry_json(const gpu::GpuClockFacts& f) {
  json::Object o;
  o["driverVersion"] = f.driverVersion;
  o["powerLimitW"] = finite_or_null(f.powerLimitW);
  o["powerMaxLimitW"] = finite_or_null(f.powerMaxLimitW);
  o["smClockLockedMhz"] = json::or_null(f.smClockLockedMhz);
  o["smClockMaxMhz"] = f.smClockMaxMhz;
  o["memClockLockedMhz"] = json::or_null(f.memClockLockedMhz);
  o["nvlinkPresent"] = f.nvlinkPresent;
  return o;
}

void promote_bench_metrics(json::Object& payload, const json::Value& columns) {
  if (!columns.is_object()) return;
  const json::Object& cols = columns.get_object();
  for (const Promoted& p : kPromoted) {
    // A column the harness did not give adds no key, whereas one with an unsuitable value adds a
    // null. A receiver can therefore tell not measured from not usable. An existing payload key of
    // the same name is replaced.
    if (const json::Value* v = cols.if_contains(p.column)) {
      payload[p.key] = promoted_value(*v, p.text);
    }
  }
}

json::Object benchmark_progress_payload(std::string_view node_id, std::int64_t benchmark_id,
                                        std::int64_t result_id, std::string_view phase,
                                        std::optional<std::uint64_t> concurrency,
                                        const std::optional<BenchEngineEndpoint>& engine) {
  json::Object o;
  o["nodeId"] = node_id;
  o["benchmarkId"] = benchmark_id;
  o["resultId"] = result_id;
  o["phase"] = phase;
  // Concurrency is present even when unknown, as null, but the engine key below appears only when
  // an endpoint is given.
  o["concurrency"] = json::or_null(concurrency);
  if (engine) {
    json::Object e;
    e["dockerContainerId"] = engine->docker_container_id;
    e["apiPort"] = engine->api_port;
    o["engine"] = std::move(e);
  }
  return o;
}

// Starts with the members common to the statuses, then adds those that belong to the outcome's
// own. Error logs go out only with Failed and Oom, so logs passed with another status are ignored.
json::Object benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                        const BenchOutcome& outcome,
                                        std::chrono::nanoseconds elapsed,
                                        const std::optional<std::string>& error_logs,
                                        const std::optional<gpu::GpuClockFacts>& gpu_facts) {
  using Status = BenchOutcome::Status;
  json::Object o;
  o["nodeId"] = node_id;
  o["benchmarkId"] = run.benchmark_id;
  o["resultId"] = run.result_id;
  o["durationSeconds"] = duration_seconds(elapsed);
  if (gpu_facts) o["gpuTelemetry"] = gpu_telemetry_json(*gpu_facts);
  switch (outcome.status) {
    case Status::Success:
      o["status"] = "success";
      o["metrics"] = outcome.metrics;
      // Comes after the common members and the metrics. The promoted names must stay distinct from
      // the payload's own keys, since a clash would overwrite them.
      promote_bench_metrics(o, outcome.columns);
      o["loadProfile"] = run.load_profile;
      {
        json::Array warnings;
        for (const auto& w : outcome.env_warnings) warnings.emplace_back(w);
        o["envWarnings"] = std::move(warnings);
      }
      break;
    case Status::Disqualified:
      o["status"] = "disqualified";
      // A disqualified run counts against the recipe, not the host, and this is fixed here because
      // the factory sets no kind.
      o["failureKind"] = "recipe";
      o["metrics"] = outcome.metrics;
      promote_bench_metrics(o, outcome.columns);
      o["loadProfile"] = run.load_profile;
      if (outcome.error) o["error"] = *outcome.error;
      break;
    case Status::Dominated:
      o["status"] = "dominated";
      o["metrics"] = outcome.metrics;
      promote_bench_metrics(o, outcome.columns);
      o["loadProfile"] = run.load_profile;
      break;
    case Status::Failed:
      o["status"] = "failed";
      o["failureKind"] = to_string(outcome.kind);
      // Class and evidence are sent together or not at all, so a Failed completion without a class
      // means no pattern matched.
      if (outcome.match) {
        o["failureClass"] = outcome.match->failure_class;
        put_match_evidence(o, *outcome.match);
      }
      // The error key is present even without a text, as an empty string, unlike in the
      // disqualified case.
      o["error"] = outcome.error.value_or("");
      put_error_logs(o, error_logs);
      break;
    case Status::Oom:
      o["status"] = "oom";
      // The class is written without looking at the match, because an OOM reported by the
      // container runtime has no matching log line.
      o["failureClass"] = "oom";
      o["failureKind"] = "recipe";
      o["error"] = outcome.error.value_or("");
      if (outcome.match) put_match_evidence(o, *outcome.match);
      put_error_logs(o, error_logs);
      break;
  }
  return o;
}

void send_benchmark_progress(const BenchContext& ctx, std::int64_t benchmark_id,
                             std::int64_t result_id, std::string_view phase,
                             std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineEndpoint>& engine) {
  // Without an event sink progress is dropped silently; the call neither waits nor reports whether
  // the event was taken.
  if (!ctx.events) return;
  ctx.events->offer_event(
      kProgressEvent,
      benchmark_progress_payload(ctx.node_id, benchmark_id, result_id, phase, concurrency, engine));
}

// Not a coroutine itself: the body runs at the call, and the type is copied into a string then, so
// the awaitable does not depend on the caller's view.
rt::Awaitable<bool> send_terminal(const BenchContext& ctx, std::string_view type,
                                  json::Value payload) {
  // The caller still gets something to await, which answers false. The lambda captures nothing, so
  // the coroutine does not refer to the temporary closure after it is gone.
  if (!ctx.events) return []() -> rt::Awaitable<bool> { co_return false; }();
  return ctx.events->send_terminal_event(std::string(type), std::move(payload));
}

rt::Awaitable<bool> send_benchmark_complete(const BenchContext& ctx, const BenchRun& run,
                                            const BenchOutcome& outcome,
                                            std::chrono::nanoseconds elapsed,
                                            const std::optional<std::string>& error_logs,
                                            const std::optional<gpu::GpuClockFacts>& gpu_facts) {
  // The payload is built in full before the awaitable is returned, so run, outcome, error_logs and
  // gpu_facts are not read later, when it is awaited.
  return send_terminal(
      ctx, kCompleteEvent,
      benchmark_complete_payload(ctx.node_id, run, outcome, elapsed, error_logs, gpu_facts));
}

}  // namespace tarn::bench
