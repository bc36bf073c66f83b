// A benchmark session: one accepted cmd:run_benchmark, from its start signal to its end. It
// gathers the host facts once, prepares the runs (staging their corpora), launches one
// engine for all of them through the launcher it is handed, measures every run with the
// harness, reports one completion per run and tears the engine down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/context.hpp"
#include "bench/engine_access.hpp"
#include "bench/harness_run.hpp"
#include "bench/registry.hpp"
#include "bench/wire.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "gpu/copy_bandwidth.hpp"
#include "health/command_error.hpp"

namespace tarn::bench {

inline constexpr std::string_view kEngineGone = "the engine container is gone";
inline constexpr std::string_view kConnectionLost = "the controller connection was lost";

// Starts the engine of a launch recipe and answers once it serves (its reply carries
// "dockerContainerId", "apiPort" and optionally "engineHost"), or fails leaving nothing
// running. In production the staging module's cmd:launch_recipe.
using BenchLauncher = std::function<rt::Awaitable<health::CommandResult>(json::Object recipe)>;

// How long an engine may take to stop before it is killed.
inline constexpr std::chrono::seconds kEngineStopGrace{30};
// Beyond the grace, how long the kill and the removal may take to answer at shutdown.
inline constexpr std::chrono::seconds kEngineStopAnswerLimit{5};

// The periods of a session; tests shorten them.
struct SessionTimings {
  // Between two runs.
  std::chrono::steady_clock::duration settle = std::chrono::seconds(5);
  std::chrono::seconds teardown_grace = kEngineStopGrace;
  std::chrono::steady_clock::duration progress_period = kProgressResendPeriod;
  HarnessTimings harness;
};

// The payload's gpuIds, or the single GPU 0 when it has none.
std::vector<std::int64_t> requested_gpu_ids(const RunBenchmarkPayload& payload);

// The recipe the engine is launched with, keys in the order the launch reads them.
json::Object bench_launch_recipe(const RunBenchmarkPayload& payload,
                                 const std::vector<std::int64_t>& gpus);

// The engine a launch reply names: id and port required, the host 127.0.0.1 unless given.
std::optional<BenchEngineTarget> read_launch_reply(const json::Value& reply);

// The probe's minimums over the measured GPUs; a fact no record carries stays absent.
ProbeFacts probe_minimums(const std::vector<gpu::PcieBandwidthResult>& results);

struct BenchSessionInputs {
  BenchContext ctx;
  RunBenchmarkPayload payload;
  std::optional<std::string> signing_key;
  std::shared_ptr<BenchCancelState> cancel;
  BenchLauncher launch;
  SessionTimings timings;
};

// The pipeline; every result leaves as events.
rt::Awaitable<void> run_benchmark_session(BenchSessionInputs in);

// For a worker that is stopping: ends every benchmark session of this process at once, and
// returns without waiting. Each session is cancelled, then each engine's stop starts with
// `grace`, as its session's teardown would stop it (a container stopped and removed, a
// host-process engine stopped by its workload id); the session's own teardown later waits
// for that same stop instead of stopping the engine again. From then on, for the rest of the
// process, a session that starts is cancelled at once, none launches an engine, and an
// engine whose launch was under way is stopped as soon as it answers. What holds GPUs thus
// starts to stop when the signal comes, not behind a command the session's end waits for.
void begin_stopping_sessions(std::chrono::seconds grace = kEngineStopGrace);

// The same (once), then waits until the engine of every session is stopped and no launch
// under way may still answer with another, or until `grace` plus `answer_limit` has passed:
// past that the process goes on ending without them. For a worker stopped by a signal, once its
// dropped controller link has torn its session down: an engine whose benchmark session did not end
// within the disconnect limit would keep its GPUs after the worker is gone.
rt::Awaitable<void> stop_session_engines(
    std::chrono::seconds grace = kEngineStopGrace,
    std::chrono::steady_clock::duration answer_limit = kEngineStopAnswerLimit);

// Tests: sessions may launch engines again after a test stopped them as a stopping worker
// does.
void reopen_sessions_for_testing();

// The detached task the bench module spawns: waits for the start signal (a dropped one ends
// it at once, freeing the GPUs with the guard), runs the session, removes the session's
// registry entry and raises the done signal.
rt::Awaitable<void> benchmark_session_task(BenchSessionInputs in, GpuBusyGuard gpus,
                                           std::shared_ptr<BenchRunRegistry> registry,
                                           std::shared_ptr<BenchDoneSignal> done,
                                           StartSignal::Receiver start, std::int64_t key);

}  // namespace tarn::bench
