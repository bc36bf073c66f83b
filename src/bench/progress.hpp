// What the controller sees of a session while it works: one progress record shared by the
// session and its ticker, sent at every phase change and re-sent every 30 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bench/context.hpp"
#include "bench/wire.hpp"
#include "core/guarded.hpp"
#include "core/rt.hpp"

namespace tarn::bench {

inline constexpr std::chrono::seconds kProgressResendPeriod{30};

struct BenchProgressRecord {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string phase;
  std::optional<std::uint64_t> concurrency;
  std::optional<BenchEngineEndpoint> engine;
};

// Behind a lock; a poisoned lock skips every update and its event.
using BenchProgress = core::Guarded<BenchProgressRecord>;

// The record a session starts with: its first run, phase "launching", nothing else.
std::shared_ptr<BenchProgress> make_bench_progress(std::int64_t benchmark_id,
                                                   std::int64_t result_id);

// Sets phase and concurrency (a phase without one clears it) and sends the record at once,
// still holding the lock so that events leave in the order of the updates.
void set_benchmark_phase(BenchProgress& progress, const BenchContext& ctx, std::string_view phase,
                         std::optional<std::uint64_t> concurrency);

// A run starts: its ids, phase "launching", no concurrency; nothing is sent.
void begin_run_progress(BenchProgress& progress, std::int64_t benchmark_id, std::int64_t result_id);

// The engine is known: recorded and sent at once with the current phase.
void set_progress_engine(BenchProgress& progress, const BenchContext& ctx,
                         BenchEngineEndpoint engine);

// Re-sends a copy of the record every `period`, skipping the interval's immediate first
// tick; the lock is released before the send. Runs until aborted.
rt::Awaitable<void> tick_benchmark_progress(
    std::shared_ptr<BenchProgress> progress, BenchContext ctx,
    std::chrono::steady_clock::duration period = kProgressResendPeriod);

}  // namespace tarn::bench
