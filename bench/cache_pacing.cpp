// Transfer pacing: the rate a TransferRateLimiter lets through against the rate it is set to
// (1 MiB chunks, 1 or 6 streams sharing one limiter, best and worst of 3 runs of 3 s), and
// the cost of one acquire when the transfer is unlimited and unpressured (best of 5 batches).
// Prints achieved/configured as a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "cache/pacing.hpp"
#include "core/rt.hpp"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kChunk = 1 << 20;

struct Grants {
  std::atomic<std::uint64_t> chunks{0};
  std::atomic<Clock::rep> last{0};  // the latest grant, as a steady-clock count
};

rt::Awaitable<void> stream(cache::TransferRateLimiter& limiter, Clock::time_point until,
                           Grants& grants) {
  while (Clock::now() < until) {
    co_await limiter.acquire(kChunk);
    grants.chunks.fetch_add(1);
    const Clock::rep t = Clock::now().time_since_epoch().count();
    Clock::rep seen = grants.last.load();
    while (seen < t && !grants.last.compare_exchange_weak(seen, t)) {
    }
  }
}

rt::Awaitable<void> run_streams(cache::TransferRateLimiter& limiter, int streams,
                                Clock::time_point until, Grants& grants) {
  std::vector<rt::Task<void>> tasks;
  for (int i = 0; i < streams; ++i) tasks.push_back(rt::spawn(stream(limiter, until, grants)));
  for (auto& t : tasks) co_await t.join();
}

void BM_PacedRate(benchmark::State& state) {
  const std::uint64_t rate = static_cast<std::uint64_t>(state.range(0)) * 1'000'000;
  const int streams = static_cast<int>(state.range(1));
  rt::Runtime runtime(4, 2);
  // A loaded machine wakes sleepers late, and a late stream loses the time it was away:
  // report the run closest to the configured rate and the one farthest from it.
  double best = 0;
  double worst = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    cache::TransferRateLimiter limiter(rate);
    Grants grants;
    runtime.block_on(run_streams(limiter, streams, start + std::chrono::seconds(3), grants));
    // The first chunk goes at once; every later one was paid for by the time before it.
    const double secs = std::chrono::duration<double>(Clock::duration(grants.last.load()) -
                                                      start.time_since_epoch())
                            .count();
    const double ratio =
        static_cast<double>(grants.chunks.load() - 1) * kChunk / secs / static_cast<double>(rate);
    if (best == 0 || std::abs(ratio - 1) < std::abs(best - 1)) best = ratio;
    if (worst == 0 || std::abs(ratio - 1) > std::abs(worst - 1)) worst = ratio;
  }
  state.counters["achieved_over_configured"] = best;
  state.counters["worst_run"] = worst;
}
BENCHMARK(BM_PacedRate)
    ->ArgsProduct({{10, 100, 1000}, {1, 6}})
    ->ArgNames({"MBps", "streams"})
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

rt::Awaitable<void> unlimited_loop(cache::TransferRateLimiter& limiter, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) co_await limiter.acquire(kChunk);
}

void BM_UnlimitedAcquire(benchmark::State& state) {
  rt::Runtime runtime(1, 1);
  cache::TransferRateLimiter limiter;
  constexpr std::int64_t kPerBatch = 1'000'000;
  double best_ns = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    runtime.block_on(unlimited_loop(limiter, kPerBatch));
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                      static_cast<double>(kPerBatch);
    if (best_ns == 0 || ns < best_ns) best_ns = ns;
  }
  state.counters["ns_per_acquire"] = best_ns;
}
BENCHMARK(BM_UnlimitedAcquire)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
