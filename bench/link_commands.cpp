// Commands per second and per-command latency through the controller link's command path:
// frame parsing, dispatch, the command task, a trivial handler and the response queued on
// the outbound queue. Two shapes: one command in flight at a time (latency) and a burst of
// frames answered as they finish (throughput). Prints p50/p99 latency and the process's CPU
// time per command as counters.
//
// Figures, one sender (RoundTrip threads:1), Test build, on a machine shared with other builds
// (load average 20 to 22), so each run swings by a fifth:
//   status on the blocking pool before every command:   7.3k/s, p50 61 us, 76 us CPU per command
//   status asked in line (most modules):              47.4k/s, p50 14.6 us, 15.8 us CPU
//   + one pass over the frame's top level, waiter lists
//     empty without allocating, the task's executor
//     held in place by the type-erased executor:      51-66k/s, p50 12.7-12.9 us, 13.8 us CPU
// On a quiet machine the issue's starting point was 23.8k/s and p50 38 us with the hop.
//
// Optimised tree (build-bench), same shape; the CPU per command and the heap blocks per
// command (counted with a probe on malloc) move least with the load:
//   start (load 10):                                  80.8k/s, p50 11.1 us, 12.1 us CPU, 57 blocks
//   + the frame parsed in a buffer on the stack, the
//     reply's data moved, the reply queued without
//     the steps of a bounded wait (load 19):          66.2k/s, p50 10.3 us, 11.4 us CPU, 43 blocks
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/rt.hpp"
#include "link/dispatch.hpp"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

class NoopModule final : public link::Module {
 public:
  explicit NoopModule(bool status_blocks) : status_blocks_(status_blocks) {}
  std::string_view name() const override { return "noop"; }
  const std::vector<std::string_view>& commands() const override { return commands_; }
  rt::Awaitable<link::HandlerResult> handle(std::string_view, json::Value,
                                            const link::CommandContext&) override {
    co_return json::Value(json::Object{{"ok", true}});
  }
  link::ModuleStatus status(const link::CommandContext&) const override {
    return {"noop", true, "benchmark"};
  }
  bool status_blocks() const override { return status_blocks_; }

 private:
  std::vector<std::string_view> commands_{"cmd:noop"};
  bool status_blocks_;
};

struct Link {
  std::shared_ptr<link::CommandContext> ctx = std::make_shared<link::CommandContext>();
  std::shared_ptr<link::ModuleRegistry> registry = std::make_shared<link::ModuleRegistry>();
  std::shared_ptr<link::LinkServices> services = std::make_shared<link::LinkServices>();
  link::CommandTaskList tasks;
  Link(rt::Executor ex, bool status_blocks) {
    ctx->events = link::EventSender::make_queue(ex);
    registry->push_back(std::make_shared<NoopModule>(status_blocks));
  }
};

std::string frame(std::size_t i) {
  return R"({"type":"cmd:noop","requestId":"r-)" + std::to_string(i) +
         R"(","payload":{"model":"org/name","gpus":[0,1]},"timestamp":1765500000000})";
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// CPU seconds of the whole process (every thread), for the CPU a command costs: on a shared
// machine the wall-clock figures move with the load, this one much less.
double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void report(benchmark::State& state, std::vector<double>& lat_us, std::size_t commands,
            double cpu_seconds) {
  state.SetItemsProcessed(static_cast<std::int64_t>(commands));
  state.counters["p50_us"] = percentile(lat_us, 0.50);
  state.counters["p99_us"] = percentile(lat_us, 0.99);
  state.counters["cpu_us_per_cmd"] =
      commands ? cpu_seconds * 1e6 / static_cast<double>(commands) : 0;
}

// One command in flight: the latency of a single command end to end.
void BM_CommandRoundTrip(benchmark::State& state) {
  rt::Runtime runtime(static_cast<unsigned>(state.range(0)), 2);
  Link link(runtime.executor(), state.range(1) != 0);
  constexpr std::size_t kBatch = 256;
  std::vector<double> lat_us;
  std::size_t commands = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    runtime.block_on([&]() -> rt::Awaitable<void> {
      for (std::size_t i = 0; i < kBatch; ++i) {
        const std::string text = frame(commands + i);
        const auto start = Clock::now();
        co_await link::dispatch_controller_message(text, link.registry, link.ctx, link.tasks,
                                                   link.services);
        auto m = co_await rt::receive<link::WsMessage>(*link.ctx->events.queue());
        benchmark::DoNotOptimize(m);
        lat_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }());
    commands += kBatch;
  }
  report(state, lat_us, commands, process_cpu_seconds() - cpu_start);
}

// A burst of frames read back to back, each answered by its own task.
void BM_CommandBurst(benchmark::State& state) {
  rt::Runtime runtime(static_cast<unsigned>(state.range(0)), 2);
  Link link(runtime.executor(), state.range(1) != 0);
  constexpr std::size_t kBatch = 1024;  // below the queue's 2048, so nothing waits for room
  std::vector<double> lat_us;
  std::size_t commands = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    runtime.block_on([&]() -> rt::Awaitable<void> {
      std::vector<Clock::time_point> sent(kBatch);
      for (std::size_t i = 0; i < kBatch; ++i) {
        const std::string text = frame(i);
        sent[i] = Clock::now();
        co_await link::dispatch_controller_message(text, link.registry, link.ctx, link.tasks,
                                                   link.services);
      }
      for (std::size_t i = 0; i < kBatch; ++i) {
        auto m = co_await rt::receive<link::WsMessage>(*link.ctx->events.queue());
        const auto done = Clock::now();
        if (!m) break;
        // "r-<index>" names the frame the response belongs to.
        const auto& rid = m->payload.at("requestId").get_string();
        const auto idx = std::strtoull(rid.c_str() + 2, nullptr, 10);
        lat_us.push_back(std::chrono::duration<double, std::micro>(done - sent[idx]).count());
      }
    }());
    commands += kBatch;
  }
  report(state, lat_us, commands, process_cpu_seconds() - cpu_start);
}

// Arguments: scheduler threads, and whether the module's status must be asked on the
// blocking pool (1) or may be asked in line (0), as most modules' can.
void link_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "status_blocks"})->Args({1, 0})->Args({4, 0})->Args({1, 1});
  b->UseRealTime();
}
BENCHMARK(BM_CommandRoundTrip)->Apply(link_shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandBurst)->Apply(link_shapes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

int main(int argc, char** argv) {
  // The per-command info line would dominate the figures; keep warnings only.
  ::setenv("TARN_LOG", "warn", 0);
  tarn::log::init_logging();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
