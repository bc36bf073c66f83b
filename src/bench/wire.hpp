// What the benchmarks exchange with the controller: the payloads of the three bench commands
// (read strictly from the controller's JSON text), the per-run outcome, and the two events a
// session sends, `worker:benchmark_progress` while it works and `worker:benchmark_complete`
// once per run. Every object written keeps its keys in the order built here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/context.hpp"
#include "core/json.hpp"
#include "engine/recipe.hpp"
#include "gpu/records.hpp"
#include "health/failure_classifier.hpp"

namespace tarn::bench {

inline constexpr std::string_view kProgressEvent = "worker:benchmark_progress";
inline constexpr std::string_view kCompleteEvent = "worker:benchmark_complete";
inline constexpr std::uint32_t kDefaultMaxParallelRequests = 4;

// The prompt corpus a run needs, pinned by its SHA-256.
struct CorpusSpec {
  std::string sha256;
  std::optional<std::uint64_t> size;
};

// One run: one load profile.
struct BenchRun {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string load_profile;
  std::optional<json::Value> pruning;
  std::optional<CorpusSpec> corpus;
};

// The engine to launch: the launch recipe's engine members, with "source" passed on as sent.
struct EnginePayload : engine::EngineDescription {
  std::optional<json::Value> source;
};

// The model: hfRepo and every other member as sent, in the order sent.
struct ModelPayload {
  std::string hf_repo;
  std::vector<std::pair<std::string, json::Value>> others;
};

// {"hfRepo", then the other members in the order sent}: the model as the launch takes it.
json::Object model_payload_json(const ModelPayload& model);

struct RunBenchmarkPayload {
  std::vector<BenchRun> runs;
  std::int64_t recipe_id = 0;
  EnginePayload engine;
  ModelPayload model;
  std::vector<std::pair<std::string, json::Value>> recipe_params;
  std::optional<std::string> fixed_args;
  std::uint32_t max_parallel_requests = kDefaultMaxParallelRequests;
  std::optional<std::vector<std::int64_t>> gpu_ids;
  std::vector<engine::EnginePolicyAction> engine_actions;
  std::optional<std::string> objective;
  std::optional<json::Value> vram;
  std::optional<std::string> hf_token;
};

struct CancelBenchmarkPayload {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
};

struct CancelBenchmarkSessionPayload {
  std::int64_t benchmark_id = 0;
};

template <class T>
using Read = std::expected<T, std::string>;

// The readers take the payload's JSON text; their error is the reader's message ("missing
// field `loadProfile`", "invalid type: floating point `1.5`, expected i64", ...), which the
// module shows after "bad payload: ". A record may also come as an array of its members in
// order; members not listed are skipped.
Read<RunBenchmarkPayload> read_run_benchmark_payload(std::string_view text);
Read<CancelBenchmarkPayload> read_cancel_benchmark_payload(std::string_view text);
Read<CancelBenchmarkSessionPayload> read_cancel_benchmark_session_payload(std::string_view text);

// The launched engine as progress shows it.
struct BenchEngineEndpoint {
  std::string docker_container_id;
  std::uint16_t api_port = 0;
  bool operator==(const BenchEngineEndpoint&) const = default;
};

enum class BenchFailureKind { Recipe, Infrastructure, Cancelled };
// "recipe", "infrastructure", "cancelled".
std::string_view to_string(BenchFailureKind kind);

// The judgement of one run.
struct BenchOutcome {
  enum class Status { Success, Disqualified, Dominated, Failed, Oom };
  Status status = Status::Failed;
  // Success, Disqualified, Dominated: the harness result's "columns" and "metrics" (or null).
  json::Value columns;
  json::Value metrics;
  // Success.
  std::vector<std::string> env_warnings;
  // Failed.
  BenchFailureKind kind = BenchFailureKind::Infrastructure;
  // Failed, Oom.
  std::optional<health::FailureMatch> match;
  // Failed and Oom always; Disqualified when the harness gave a reason.
  std::optional<std::string> error;

  static BenchOutcome success(json::Value columns, json::Value metrics,
                              std::vector<std::string> env_warnings);
  static BenchOutcome disqualified(json::Value columns, json::Value metrics,
                                   std::optional<std::string> error);
  static BenchOutcome dominated(json::Value columns, json::Value metrics);
  static BenchOutcome failed(BenchFailureKind kind, std::optional<health::FailureMatch> match,
                             std::string error);
  static BenchOutcome oom(std::optional<health::FailureMatch> match, std::string error);
};

// The duration as the completion sends it: whole milliseconds, in seconds, rounded to two
// decimals (halves away from zero): 1.234567 s → 1.23, 0.005 s → 0.01, 59.999 s → 60.0.
double duration_seconds(std::chrono::nanoseconds elapsed);

// The completion's "gpuTelemetry" object (its own key order, not gpu::to_json's).
json::Value gpu_telemetry_json(const gpu::GpuClockFacts& facts);

// Copies the known result columns into the completion (ttft_ms → ttftMs, ...): a number as
// it is, "slo_version" and "pruned_bar_metric" as text, anything else as null. Columns that
// are not an object add nothing.
void promote_bench_metrics(json::Object& payload, const json::Value& columns);

json::Object benchmark_progress_payload(std::string_view node_id, std::int64_t benchmark_id,
                                        std::int64_t result_id, std::string_view phase,
                                        std::optional<std::uint64_t> concurrency,
                                        const std::optional<BenchEngineEndpoint>& engine);

json::Object benchmark_complete_payload(std::string_view node_id, const BenchRun& run,
                                        const BenchOutcome& outcome,
                                        std::chrono::nanoseconds elapsed,
                                        const std::optional<std::string>& error_logs,
                                        const std::optional<gpu::GpuClockFacts>& gpu_facts);

// Offers the progress event without waiting: a full queue drops it with the queue's warning.
void send_benchmark_progress(const BenchContext& ctx, std::int64_t benchmark_id,
                             std::int64_t result_id, std::string_view phase,
                             std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineEndpoint>& engine);

// Queues the completion as a terminal event (2 s for room, else the session reconnects);
// true when it was queued. The payload is built before the first wait, so the arguments
// need not outlive the call; the context's sink must.
rt::Awaitable<bool> send_benchmark_complete(const BenchContext& ctx, const BenchRun& run,
                                            const BenchOutcome& outcome,
                                            std::chrono::nanoseconds elapsed,
                                            const std::optional<std::string>& error_logs,
                                            const std::optional<gpu::GpuClockFacts>& gpu_facts);

// Queues any record as a terminal event on the context's sink (false without a sink).
rt::Awaitable<bool> send_terminal(const BenchContext& ctx, std::string_view type,
                                  json::Value payload);

}  // namespace tarn::bench
