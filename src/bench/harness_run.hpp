// One run of a benchmark session: the job file, the signed harness started in a process group
// of its own, its line protocol read while the run's cancellation and the engine's liveness
// are watched, and the verdict and completion of what it left.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/context.hpp"
#include "bench/engine_access.hpp"
#include "bench/progress.hpp"
#include "bench/registry.hpp"
#include "bench/verdict.hpp"
#include "bench/wire.hpp"
#include "core/child_process.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "core/unique_fd.hpp"
#include "gpu/records.hpp"

namespace tarn::bench {

inline constexpr std::size_t kHarnessReadBuffer = 8192;
inline constexpr std::size_t kStderrKeepLimit = 16384;
inline constexpr std::size_t kStderrKeepAfterCut = 8192;
// A result line is a few kilobytes; a harness that prints more without a line end is broken,
// and its output is then read no further (as after a read error).
inline constexpr std::size_t kHarnessLineLimit = 16 * 1024 * 1024;

// What the session's PCIe probe measured; each fact only when measured.
struct ProbeFacts {
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> bandwidth_gbps;
};

// The host facts a session gathers once for all of its runs.
struct SessionFacts {
  std::vector<std::int64_t> gpus;
  std::optional<gpu::GpuClockFacts> gpu_facts;
  ProbeFacts probe;
  std::uint32_t cpu_physical_cores = 1;
};

// A run ready to measure: its record and the directory of its staged corpus, if it has one.
struct PreparedRun {
  BenchRun run;
  std::optional<std::filesystem::path> corpus_dir;
};

// The engine a session launched, as its runs address it.
struct BenchEngineTarget {
  std::shared_ptr<const BenchEngine> engine;
  std::string id;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// The periods of a run; tests shorten them.
struct HarnessTimings {
  // Between two looks at the engine while the harness runs.
  std::chrono::steady_clock::duration watch_period = std::chrono::seconds(5);
  // How long both output pipes are still read once the harness has exited or its group was
  // killed: a process it started outside its group (setsid) may hold them open for ever.
  std::chrono::steady_clock::duration output_grace = std::chrono::seconds(5);
};

// The job file's object, keys in protocol order.
json::Object bench_job_file(const RunBenchmarkPayload& payload, const PreparedRun& run,
                            const BenchEngineTarget& engine, const SessionFacts& facts);

// One accepted line of the harness's standard output.
struct HarnessLine {
  enum class Kind { Phase, Point, Result };
  Kind kind = Kind::Phase;
  std::string phase;                         // Phase, Point
  std::optional<std::uint64_t> concurrency;  // Point
  json::Value result;                        // Result: the whole line
};

// Nothing for a blank line, a line that is not a JSON object with a string "event", a phase
// or point without a string "phase", and any other event.
std::optional<HarnessLine> parse_harness_line(std::string_view line);

// Appends the line and "\n"; past 16,384 bytes only the last 8,192 are kept, cut forward to
// a character boundary.
void keep_stderr_line(std::string& text, std::string_view line);

// The harness's standard error as it is kept so far; the reader fills it.
using StderrText = core::Guarded<std::string>;

// Reads lines until the end of the stream, a read error or a line that is not UTF-8,
// keeping them with keep_stderr_line.
rt::Awaitable<void> read_harness_lines(core::UniqueFd err, std::shared_ptr<StderrText> text);

// Looks at the engine every `period`; once it is not running, sends its stop report and
// ends. Ends without a report (the receiver then sees the watch closed) when the engine's
// host cannot be reached at all. One report at most, so a one-shot carries it.
using EngineStopWatch = rt::OneShot<EngineStopReport>;
rt::Awaitable<void> watch_engine_container(std::shared_ptr<const BenchEngine> engine,
                                           std::string id, EngineStopWatch::Sender tx,
                                           std::chrono::steady_clock::duration period);

// SIGKILL to the harness's whole group while its leader is unreaped; errors are ignored.
// Also sent once the leader has exited, before it is reaped, so that nothing the harness
// left in its group outlives the run.
void kill_harness_group(core::GroupLeaderGuard& harness);

// Everything one run needs of its session. The references outlive the run.
struct HarnessRunInputs {
  const BenchContext& ctx;
  const RunBenchmarkPayload& payload;
  const PreparedRun& run;
  const BenchEngineTarget& engine;
  const SessionFacts& facts;
  BenchCancelState& cancel;
  BenchProgress& progress;
  std::chrono::steady_clock::time_point run_start;
  std::optional<std::string> signing_key;
  HarnessTimings timings;
};

// Measures the run and awaits its completion event; never fails otherwise.
rt::Awaitable<void> run_harness(HarnessRunInputs in);

}  // namespace tarn::bench
