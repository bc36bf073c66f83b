// Progress of a benchmark session: phase changes sent at once, the ticker's copies.
#include <gtest/gtest.h>

#include "bench/progress.hpp"
#include "link/events.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::bench {
namespace {

using namespace std::chrono_literals;

// Drives a benchmark's shared progress record and reads back, as JSON text, the events it causes
// in an in-memory queue. The setters push one event per accepted call, while the ticker is a
// spawned task that pushes on a period until aborted. The helper here empties the queue without
// blocking: its loop goes on only while the receive callback has run, so an empty queue gives an
// empty list.
std::vector<std::string> drain(const link::EventSender& sender) {
  std::vector<std::string> out;
  for (bool got = true; got;) {
    got = false;
    sender.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
      got = true;
      EXPECT_EQ(m.type, "worker:benchmark_progress");
      out.push_back(json::write(m.payload));
    });
  }
  return out;
}

TEST(BenchProgressUpdates, EachPhaseChangeSendsAtOnceAndAPhaseClearsConcurrency) {
  rt::Runtime runtime(1, 1);
  auto sender = link::EventSender::make_queue(runtime.executor(), 16);
  const BenchContext ctx{.node_id = "n", .events = sender.sink()};
  auto progress = make_bench_progress(1, 2);
  set_benchmark_phase(*progress, ctx, "launching", std::nullopt);
  set_progress_engine(*progress, ctx, BenchEngineEndpoint{"c1", 8000});
  // The engine set earlier stays in the later payloads, while concurrency is replaced on each
  // phase change: 8 here, then null for the cooldown.
  set_benchmark_phase(*progress, ctx, "sweep", 8);
  set_benchmark_phase(*progress, ctx, "cooldown", std::nullopt);
  // Four events are expected for the four setter calls above, so switching to result 3 sends
  // nothing itself. It shows only in the record, whose phase is back at launching.
  begin_run_progress(*progress, 1, 3);
  const std::string engine = R"("engine":{"dockerContainerId":"c1","apiPort":8000})";
  EXPECT_EQ(
      drain(sender),
      (std::vector<std::string>{
          R"({"nodeId":"n","benchmarkId":1,"resultId":2,"phase":"launching","concurrency":null})",
          R"({"nodeId":"n","benchmarkId":1,"resultId":2,"phase":"launching","concurrency":null,)" +
              engine + "}",
          R"({"nodeId":"n","benchmarkId":1,"resultId":2,"phase":"sweep","concurrency":8,)" +
              engine + "}",
          R"({"nodeId":"n","benchmarkId":1,"resultId":2,"phase":"cooldown","concurrency":null,)" +
              engine + "}"}));
  auto record = progress->lock();
  EXPECT_EQ(record->result_id, 3);
  EXPECT_EQ(record->phase, "launching");
}

TEST(BenchProgressUpdates, APoisonedRecordSendsNothing) {
  rt::Runtime runtime(1, 1);
  auto sender = link::EventSender::make_queue(runtime.executor(), 16);
  const BenchContext ctx{.node_id = "n", .events = sender.sink()};
  auto progress = make_bench_progress(1, 2);
  // Poisoned before either setter runs: both must drop their update quietly instead of sending or
  // throwing.
  progress->poison();
  set_benchmark_phase(*progress, ctx, "sweep", 4);
  set_progress_engine(*progress, ctx, BenchEngineEndpoint{"c1", 1});
  EXPECT_TRUE(drain(sender).empty());
}

TEST(BenchProgressTicker, SkipsItsFirstTickThenResendsCopies) {
  rt::Runtime runtime(2, 1);
  auto sender = link::EventSender::make_queue(runtime.executor(), 64);
  const BenchContext ctx{.node_id = "n", .events = sender.sink()};
  auto progress = make_bench_progress(4, 5);
  {
    // A period no test outlives: anything queued would be the skipped first tick.
    auto slow = runtime.block_on([](auto p, BenchContext c) -> rt::Awaitable<rt::Task<void>> {
      auto t = rt::spawn(tick_benchmark_progress(p, c, 1h));
      // Gives the spawned ticker time to reach its first tick. Aborted sooner, it might not have
      // run, and an empty queue would prove nothing.
      co_await rt::sleep(20ms);
      co_return t;
    }(progress, ctx));
    slow.abort();
    EXPECT_TRUE(drain(sender).empty());
  }
  auto fast = runtime.block_on([](auto p, BenchContext c) -> rt::Awaitable<rt::Task<void>> {
    co_return rt::spawn(tick_benchmark_progress(p, c, 5ms));
  }(progress, ctx));
  std::vector<std::string> seen;
  // Up to 6000 sleeps of 5 ms, so at least 30 s for a slow machine, though the loop ends as soon
  // as two copies are in.
  for (int i = 0; i < 6000 && seen.size() < 2; ++i) {
    runtime.block_on(rt::sleep(5ms));
    for (auto& e : drain(sender)) seen.push_back(std::move(e));
  }
  fast.abort();
  ASSERT_GE(seen.size(), 2u);
  for (const auto& e : seen) {
    EXPECT_EQ(
        e, R"({"nodeId":"n","benchmarkId":4,"resultId":5,"phase":"launching","concurrency":null})");
  }
}

}  // namespace
}  // namespace tarn::bench
