/*
 * Holds a session's current state in one locked record and builds progress events from it. The
 * session's coroutine writes the record through the setters while the ticker only reads it, so an
 * event from either side carries the whole record, not just the field that changed. Each of them
 * checks for poisoning after taking the lock and leaves a poisoned record alone.
 */
#include "bench/progress.hpp"

namespace tarn::bench {

namespace {

void send_record(const BenchContext& ctx, const BenchProgressRecord& r) {
  send_benchmark_progress(ctx, r.benchmark_id, r.result_id, r.phase, r.concurrency, r.engine);
}

}  // namespace

std::shared_ptr<BenchProgress> make_bench_progress(std::int64_t benchmark_id,
                                                   std::int64_t result_id) {
  return std::make_shared<BenchProgress>(
      BenchProgressRecord{benchmark_id, result_id, "launching", std::nullopt, std::nullopt});
}

void set_benchmark_phase(BenchProgress& progress, const BenchContext& ctx, std::string_view phase,
                         std::optional<std::uint64_t> concurrency) {
  auto record = progress.lock();
  if (record.poisoned()) return;
  record->phase = std::string(phase);
  record->concurrency = concurrency;
  send_record(ctx, *record);
}

void begin_run_progress(BenchProgress& progress, std::int64_t benchmark_id,
                        std::int64_t result_id) {
  auto record = progress.lock();
  if (record.poisoned()) return;
  record->benchmark_id = benchmark_id;
  record->result_id = result_id;
  record->phase = "launching";
  // The engine field is left as it is: a session's runs share one engine, so the second run's
  // "settling" event still carries the endpoint recorded after the launch.
  record->concurrency.reset();
}

void set_progress_engine(BenchProgress& progress, const BenchContext& ctx,
                         BenchEngineEndpoint engine) {
  auto record = progress.lock();
  if (record.poisoned()) return;
  record->engine = std::move(engine);
  send_record(ctx, *record);
}

rt::Awaitable<void> tick_benchmark_progress(std::shared_ptr<BenchProgress> progress,
                                            BenchContext ctx,
                                            std::chrono::steady_clock::duration period) {
  rt::Interval interval(period);
  co_await interval.tick();  // the immediate first tick: session start already sent one
  for (;;) {
    co_await interval.tick();
    // Stays empty when the lock is poisoned; that tick sends nothing and the loop goes on.
    std::optional<BenchProgressRecord> copy;
    {
      auto record = progress->lock();
      if (!record.poisoned()) copy = *record;
    }
    if (copy) send_record(ctx, *copy);
  }
}

}  // namespace tarn::bench
