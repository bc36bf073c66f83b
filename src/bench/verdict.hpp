// How the facts a harness run gathered become the run's outcome: the verdict, the
// environment warnings and PCIe error counts added to a successful result, and the engine's
// last log lines attached to (and classifying) a failed run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/context.hpp"
#include "bench/engine_access.hpp"
#include "bench/wire.hpp"
#include "core/json.hpp"
#include "gpu/aer.hpp"
#include "health/failure_classifier.hpp"

namespace tarn::bench {

inline constexpr std::size_t kTailTextBytes = 4096;
inline constexpr std::string_view kErrorLogTailLines = "200";

// PCIe AER error counts summed over the session's GPUs; a class that could not be read
// stays absent.
struct AerSnapshot {
  std::optional<std::uint32_t> correctable;
  std::optional<std::uint32_t> nonfatal;
  std::optional<std::uint32_t> fatal;
  bool operator==(const AerSnapshot&) const = default;
};

// The counts of the GPUs in `gpus` (every GPU when it is empty) whose device exists; nothing
// when no class could be read. Blocks on sysfs.
std::optional<AerSnapshot> aer_snapshot(const gpu::GpuBackend* gpu,
                                        std::span<const std::int64_t> gpus,
                                        const std::filesystem::path& root = gpu::kSysfsPciDevices);

// The text's last 4,096 bytes at most, starting on a character boundary.
std::string tail_text(std::string_view text);

// The string elements of an array, one at a time; other elements are passed over.
class StringElements {
 public:
  explicit StringElements(const json::Array& array) : it_(array.begin()), end_(array.end()) {}
  std::optional<std::string> next_string_element();

 private:
  json::Array::const_iterator it_;
  json::Array::const_iterator end_;
};

// How the engine ended while the harness ran.
struct EngineStopReport {
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
};

// Everything a harness run hands to its verdict.
struct HarnessFacts {
  // An outcome fixed before the harness ran (job file, staging or spawn failure).
  std::optional<BenchOutcome> fixed;
  std::optional<EngineStopReport> engine_stop;
  bool cancelled = false;
  // The harness was reaped and exited with status 0.
  bool exit_success = false;
  std::string stderr_text;
  // The last "result" line, parsed.
  std::optional<json::Value> result;
  std::optional<AerSnapshot> aer_before;
  std::optional<AerSnapshot> aer_after;
};

// The verdict, first match wins: a fixed outcome; the engine's stop; cancellation; a failed
// harness exit; no result; the result's status.
BenchOutcome judge_harness_run(HarnessFacts facts);

// Success with env_warnings (and, with AER data, env_quality's "pcie_errors" and
// "pcie_new_errors") written into the metrics.
BenchOutcome enrich_success(json::Value columns, json::Value metrics,
                            const std::optional<AerSnapshot>& before,
                            const std::optional<AerSnapshot>& after);

// The engine's last 200 log lines (tail_text of them), when the outcome is Failed or Oom and
// the logs can be had; a Failed/recipe outcome without a match is classified against them.
struct LoggedOutcome {
  BenchOutcome outcome;
  std::optional<std::string> error_logs;
};
rt::Awaitable<LoggedOutcome> attach_error_logs(BenchOutcome outcome, const BenchEngine& engine,
                                               std::string engine_id,
                                               std::vector<health::FailurePattern> patterns);

// The end of a harness run: the verdict, the logs of a failed run, and the completion
// (duration since the run's start).
rt::Awaitable<void> finish_harness_run(const BenchContext& ctx, const BenchEngine& engine,
                                       std::string engine_id,
                                       std::vector<health::FailurePattern> patterns, BenchRun run,
                                       HarnessFacts facts,
                                       std::chrono::steady_clock::time_point run_start,
                                       std::optional<gpu::GpuClockFacts> gpu_facts);

}  // namespace tarn::bench
