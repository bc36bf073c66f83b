// The monitor module over the real NVML backend and the fake library: live statistics,
// the timeline's events and its first flush, heartbeats of a working backend.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/gpu_claims.hpp"
#include "fake_nvml_env.hpp"
#include "gpu/backend.hpp"
#include "gpu/machines.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "monitor_test_support.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::monitor {
namespace {

using namespace std::chrono_literals;
using test_support::make_context;
using test_support::Outbound;
using test_support::two_gpus;

// Each rewrite gets its own length, so the fake sees a change even within one
// timestamp tick of the file system.
void rewrite(int step, const std::string& config) {
  // Trailing spaces do not change what the JSON means. Callers count the step up from 1, so
  // rewrites of equally long configs differ in size from each other and from the first config.
  test::rewrite_fake_nvml_config(config + std::string(static_cast<std::size_t>(step), ' '));
}

// Keeps the order in which the object yields its keys, so the comparisons below fix the field
// order of the events and not just the set of names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// The events a scripted run of timeline ticks produced, as "kind gpu extra" lines.
std::string describe(const link::WsMessage& m) {
  const auto& p = m.payload.as_object();
  std::string line = std::string(p.at("kind").as_string());
  // The index is null for events about the whole node, such as gpu_error; the line then goes
  // straight from the kind to the text.
  if (!p.at("gpuIndex").is_null()) line += " " + std::to_string(p.at("gpuIndex").to_number<int>());
  // Only band events have these two fields. The temperature is read without a check because it
  // comes with the band.
  if (auto* band = p.if_contains("band")) {
    line += " " + std::string(band->as_string());
    line += " " + std::to_string(p.at("temp").to_number<int>());
  }
  // Printed as JSON so that an empty list still shows: a throttle_end line ends in [].
  if (auto* reasons = p.if_contains("reasons")) line += " " + json::write(*reasons);
  if (auto* error = p.if_contains("error")) line += " " + std::string(error->as_string());
  return line;
}

TEST(MonitorOverNvml, LiveStatisticsStreamUntilStoppedAndNeverRunTwice) {
  // The numbers are temperature and throttle bits of GPU 0, then the same for GPU 1. GPU 0 starts
  // with bit 0x4, which must come back as sw_power_cap.
  if (!test::in_fake_nvml_child(two_gpus(40, 0x4, 60, 0))) return;
  // Collected inside the coroutine and checked after it, since a fatal ASSERT needs a plain
  // return, which a coroutine cannot have.
  struct Seen {
    std::vector<std::string> replies;
    std::vector<json::Value> stats;
    bool first_aborted = false;
    bool second_aborted = false;
    bool replaced = false;
    bool slot_empty_after_stop = false;
    bool ended_with_queue = false;
  };
  auto seen = test::run([]() -> rt::Awaitable<Seen> {
    Seen s;
    Outbound out;
    MonitorSettings settings;
    // A short period, so that events arrive quickly.
    settings.live_stats = 20ms;
    MonitorModule module(settings);
    auto ctx = make_context(out.sender(), gpu::make_nvml_backend());
    // The coroutine reaches module and ctx through the lambda's captures, so the lambda must
    // outlive each call it starts. It does, as a local of the enclosing coroutine.
    auto reply = [&](std::string_view command) -> rt::Awaitable<std::string> {
      auto handled = module.handle(command, nullptr, *ctx);
      auto r = co_await std::move(handled);
      co_return r ? json::write(*r) : r.error().to_string();
    };
    // Stopping before a start is no error; it answers false.
    auto stop0 = reply(kGpuLiveStop);
    s.replies.push_back(co_await std::move(stop0));
    auto start1 = reply(kGpuLiveStart);
    s.replies.push_back(co_await std::move(start1));
    for (int i = 0; i < 2; ++i) {
      auto next = out.next(kGpuStatsEvent, 10s);
      auto m = co_await std::move(next);
      if (m) s.stats.push_back(m->payload);
    }
    // Copies the task handle out of the slot. The lock guard is a temporary that is gone at the
    // end of this statement, so the lock is not held across the awaits or the next start, which
    // needs it. The inner dereference relies on the start above having filled the slot.
    const rt::Task<void> first = **module.live_slot().lock();
    auto start2 = reply(kGpuLiveStart);
    s.replies.push_back(co_await std::move(start2));
    auto first_end = first.join();
    // Joining an aborted task gives an error and not a value. This shows that the second start
    // ended the first stream, so two never run side by side.
    s.first_aborted = !(co_await std::move(first_end)).has_value();
    const rt::Task<void> second = **module.live_slot().lock();
    // The first task has already been joined, so a handle in the slot that is still running must
    // be the new one.
    s.replaced = !second.is_finished();
    auto next = out.next(kGpuStatsEvent, 10s);
    auto after = co_await std::move(next);
    if (after) s.stats.push_back(after->payload);
    auto stop1 = reply(kGpuLiveStop);
    s.replies.push_back(co_await std::move(stop1));
    // The stop empties the slot, so the copy taken earlier is the only way left here to join the
    // second task.
    auto second_end = second.join();
    s.second_aborted = !(co_await std::move(second_end)).has_value();
    s.slot_empty_after_stop = !module.live_slot().lock()->has_value();
    auto stop2 = reply(kGpuLiveStop);
    s.replies.push_back(co_await std::move(stop2));

    // A closed outbound queue (the session ended) ends the stream by itself; its handle
    // stays in the slot and still counts as stopped.
    auto start3 = reply(kGpuLiveStart);
    s.replies.push_back(co_await std::move(start3));
    out.sender().queue()->close();
    const rt::Task<void> third = **module.live_slot().lock();
    auto third_end = third.join();
    // The time limit keeps a stream that fails to notice the closed queue from hanging the test.
    auto bounded = rt::timeout(10s, std::move(third_end));
    auto ended = co_await std::move(bounded);
    // Two layers: the outer result says the join came back in time, the inner one that the task
    // returned by itself and was not aborted.
    s.ended_with_queue = ended && ended->has_value();
    auto stop3 = reply(kGpuLiveStop);
    s.replies.push_back(co_await std::move(stop3));
    co_return s;
  }());
  // In call order: stop, start, start, stop, stop, start, stop. The second start succeeds while a
  // stream runs, and the second of the two stops in a row finds nothing left.
  EXPECT_EQ(seen.replies, (std::vector<std::string>{R"({"stopped":false})", R"({"started":true})",
                                                    R"({"started":true})", R"({"stopped":true})",
                                                    R"({"stopped":false})", R"({"started":true})",
                                                    R"({"stopped":true})"}));
  EXPECT_TRUE(seen.first_aborted);
  EXPECT_TRUE(seen.replaced);
  EXPECT_TRUE(seen.second_aborted);
  EXPECT_TRUE(seen.slot_empty_after_stop);
  EXPECT_TRUE(seen.ended_with_queue);
  // Two events from before the second start and one read after it.
  ASSERT_EQ(seen.stats.size(), 3u);
  const auto& p = seen.stats[0];
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"nodeId", "gpus", "engineSamples"}));
  EXPECT_EQ(p.as_object().at("nodeId").as_string(), "node-7");
  const auto& gpus = p.as_object().at("gpus").as_array();
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(
      keys_of(gpus[0]),
      (std::vector<std::string>{"index", "name", "vram_total", "vram_used", "ours", "vram_free",
                                "utilization", "utilization_memory", "temperature", "power_draw",
                                "power_limit", "clock_sm_mhz", "throttle_reasons", "throttle_at"}));
  EXPECT_EQ(json::write(gpus[0].as_object().at("throttle_reasons")), R"(["sw_power_cap"])");
  EXPECT_EQ(json::write(gpus[1].as_object().at("throttle_reasons")), "[]");
  EXPECT_EQ(gpus[1].as_object().at("vram_used").to_number<int>(), 1024);
}

TEST(MonitorOverNvml, LiveStatisticsMarkClaimedGpusAndGoOnWhenNvmlStopsAnswering) {
  if (!test::in_fake_nvml_child(two_gpus())) return;
  // Claims GPU 1 only, so the two GPUs must differ in their "ours" field. The record is kept
  // outside the module and is released again after the run.
  core::record_workload_gpus("recipe-monitor-test", true, {1});
  struct Seen {
    std::optional<json::Value> before;
    std::optional<json::Value> after;
  };
  auto seen = test::run([]() -> rt::Awaitable<Seen> {
    Outbound out;
    MonitorSettings settings;
    settings.live_stats = 20ms;
    MonitorModule module(settings);
    auto ctx = make_context(out.sender(), gpu::make_nvml_backend());
    auto start = module.handle(kGpuLiveStart, nullptr, *ctx);
    co_await std::move(start);
    Seen s;
    auto first = out.next(kGpuStatsEvent, 10s);
    auto got = co_await std::move(first);
    if (got) s.before = got->payload;
    // From here on the fake library answers the device count with error 999 while the stream keeps
    // running.
    rewrite(1, two_gpus(40, 0, 60, 0, R"("fail": {"nvmlDeviceGetCount_v2": 999})"));
    // Events already built from the old machine may still be queued: wait for an empty one.
    for (int i = 0; i < 100 && !s.after; ++i) {
      // Reads at most 100 events and waits up to 10 seconds for each, so the loop ends even if the
      // list never becomes empty.
      auto next = out.next(kGpuStatsEvent, 10s);
      auto m = co_await std::move(next);
      if (!m) break;
      if (m->payload.at("gpus").as_array().empty()) s.after = m->payload;
    }
    auto stop = module.handle(kGpuLiveStop, nullptr, *ctx);
    co_await std::move(stop);
    co_return s;
  }());
  core::mark_workload_released("recipe-monitor-test");
  ASSERT_TRUE(seen.before);
  const auto& gpus = seen.before->at("gpus").as_array();
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].at("ours"), json::Value(false));
  EXPECT_EQ(gpus[1].at("ours"), json::Value(true));
  ASSERT_TRUE(seen.after) << "no event with an empty GPU list after NVML failed";
  // A failing library does not stop the stream or change the event's shape: the node id stays and
  // both lists are empty.
  EXPECT_EQ(json::write(*seen.after), R"({"nodeId":"node-7","gpus":[],"engineSamples":[]})");
}

TEST(MonitorOverNvml, TimelineWithNothingSampledSendsNoTimeline) {
  if (!test::in_fake_nvml_child(R"({"gpus": []})")) return;
  auto seen = test::run([]() -> rt::Awaitable<std::vector<std::string>> {
    Outbound out;
    auto ctx = make_context(out.sender(), gpu::make_nvml_backend());
    TimelineState state;
    TimelineOptions options;
    // Twice the twelve ticks after which the first timeline is due, so a flush with nothing
    // sampled is certain to be reached.
    for (int i = 0; i < 24; ++i) {
      auto tick = timeline_tick(state, *ctx, options);
      co_await std::move(tick);
    }
    // Brings the messages still queued into seen(), which is read next.
    out.drain();
    std::vector<std::string> types;
    for (const auto& m : out.seen()) types.push_back(m.type);
    // Proves that the ticks did run. Without it, an empty list of events could also mean that
    // nothing happened.
    types.push_back("ticks " + std::to_string(state.tick));
    co_return types;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"ticks 24"}));
}

// The ticks are called by hand, one after each rewrite, so every reading is seen exactly once and
// no timer is involved.
TEST(MonitorOverNvml, TimelineReportsBandsAndThrottlingAsTheyChange) {
  if (!test::in_fake_nvml_child(two_gpus())) return;
  // GPU 0 warms and cools through the bands; GPU 1 starts and stops throttling.
  struct Step {
    unsigned temp0;
    unsigned throttle1;
  };
  // GPU 0: 82 is hot, 91 critical, 88 still critical because that band is left only below 87, 85
  // hot, 76 normal. GPU 1: throttling starts with 0x4; the changes to 0x8 and 0xC send nothing,
  // because it is throttling all along, and 0 ends it. The first and last steps change nothing.
  const std::vector<Step> steps = {{75, 0},   {82, 0x4}, {91, 0x4}, {88, 0x8},
                                   {85, 0xC}, {76, 0},   {76, 0}};
  auto lines = test::run([&steps]() -> rt::Awaitable<std::vector<std::string>> {
    Outbound out;
    auto ctx = make_context(out.sender(), gpu::make_nvml_backend());
    TimelineState state;
    TimelineOptions options;
    int n = 0;
    for (const Step& s : steps) {
      rewrite(++n, two_gpus(s.temp0, 0, 60, s.throttle1));
      auto tick = timeline_tick(state, *ctx, options);
      co_await std::move(tick);
    }
    out.drain();
    std::vector<std::string> lines;
    for (const auto& m : out.seen())
      if (m.type == kGpuEventEvent) lines.push_back(describe(m));
    co_return lines;
  }());
  // Steps 2 and 6 give two lines each, GPU 0's before GPU 1's. The list is compared whole, so an
  // extra event fails as well.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(temp_band 0 hot 82)",
                       R"(throttle_start 1 ["sw_power_cap"])",
                       R"(temp_band 0 critical 91)",
                       R"(temp_band 0 hot 85)",
                       R"(temp_band 0 normal 76)",
                       R"(throttle_end 1 [])",
                   }));
}

// An error is reported when its text changes, not on each tick that fails.
TEST(MonitorOverNvml, TimelineSendsOneDeviceErrorPerDistinctText) {
  if (!test::in_fake_nvml_child(two_gpus())) return;
  // The ticks in turn: working, error 999, the same again, error 2, the same again, working,
  // working. That gives one event at tick 2, one at tick 4 and the cleared event at tick 6; the
  // rest are silent.
  const std::vector<std::string> tops = {"",
                                         R"("fail": {"nvmlDeviceGetCount_v2": 999})",
                                         R"("fail": {"nvmlDeviceGetCount_v2": 999})",
                                         R"("fail": {"nvmlDeviceGetCount_v2": 2})",
                                         R"("fail": {"nvmlDeviceGetCount_v2": 2})",
                                         "",
                                         ""};
  struct Seen {
    std::vector<std::string> lines;
    std::vector<std::string> keys;
    std::size_t samples = 0;
  };
  auto seen = test::run([&tops]() -> rt::Awaitable<Seen> {
    Outbound out;
    auto ctx = make_context(out.sender(), gpu::make_nvml_backend());
    TimelineState state;
    TimelineOptions options;
    int n = 0;
    for (const auto& top : tops) {
      rewrite(++n, two_gpus(40, 0, 60, 0, top));
      auto tick = timeline_tick(state, *ctx, options);
      co_await std::move(tick);
    }
    out.drain();
    Seen s;
    for (const auto& m : out.seen()) {
      if (m.type != kGpuEventEvent) continue;
      s.lines.push_back(describe(m));
      // Keeps the keys of the first event, which is an error. Its gpuIndex key is present although
      // the value is null.
      if (s.keys.empty()) s.keys = keys_of(m.payload);
    }
    // A failed count fails the snapshot too: those ticks sample nothing.
    s.samples = state.samples.size();
    co_return s;
  }());
  ASSERT_EQ(seen.lines.size(), 3u);
  EXPECT_TRUE(seen.lines[0].starts_with("gpu_error NVML device_count failed: ")) << seen.lines[0];
  EXPECT_TRUE(seen.lines[1].starts_with("gpu_error NVML device_count failed: ")) << seen.lines[1];
  // Both lines share their prefix, so the difference has to come from the library's error code.
  EXPECT_NE(seen.lines[0], seen.lines[1]);
  EXPECT_EQ(seen.lines[2], "gpu_error_cleared");
  EXPECT_EQ(seen.keys, (std::vector<std::string>{"nodeId", "gpuIndex", "kind", "error", "at"}));
  // Two GPUs on each of the three working ticks, the first, sixth and seventh. The four failing
  // ticks add none.
  EXPECT_EQ(seen.samples, 2u * 3u);
}

TEST(MonitorOverNvml, FirstTimelineComesAtTheTwelfthTickWithHealthAndMemory) {
  // 0xC sets bits 4 and 8 on GPU 0, which the samples must carry as throttleBits 12.
  if (!test::in_fake_nvml_child(two_gpus(40, 0xC, 60, 0))) return;
  // MemAvailable is 0, so MemFree counts as free: 4194304 kB is 4 GiB, which leaves 12 of the 16
  // in use.
  test::write_text(test::fake_nvml_dir() / "meminfo",
                   "MemTotal: 16777216 kB\nMemFree: 4194304 kB\nMemAvailable: 0 kB\n");
  struct Seen {
    std::optional<link::WsMessage> timeline;
    std::size_t heartbeats = 0;
    std::optional<json::Value> heartbeat;
  };
  auto seen = test::run([]() -> rt::Awaitable<Seen> {
    Outbound out;
    MonitorSettings settings;
    // At 5ms a tick, twelve ticks take well under a second. The two other periods are so long that
    // only their ticks at the start matter here.
    settings.timeline = 5ms;
    settings.heartbeat = 1h;
    settings.error_reports = 1h;
    settings.meminfo = test::fake_nvml_dir() / "meminfo";
    MonitorModule module(settings);
    auto hooks = module.start(make_context(out.sender(), gpu::make_nvml_backend()));
    auto next = out.next(kGpuTimelineEvent, 30s);
    Seen s;
    s.timeline = co_await std::move(next);
    // Ends the hooks before the queue is drained, so nothing is added while the messages are
    // counted.
    for (auto& t : hooks) co_await t.abort_and_join();
    out.drain();
    for (const auto& m : out.seen()) {
      if (m.type != kHeartbeatEvent) continue;
      if (!s.heartbeat) s.heartbeat = m.payload;
      ++s.heartbeats;
    }
    co_return s;
  }());
  ASSERT_TRUE(seen.timeline);
  const auto& p = seen.timeline->payload.as_object();
  EXPECT_EQ(keys_of(seen.timeline->payload),
            (std::vector<std::string>{"nodeId", "samples", "engineSamples", "health", "ramUsedGb",
                                      "ramFreeGb", "resourcesSampledAt"}));
  const auto& samples = p.at("samples").as_array();
  // Twelve ticks of two GPUs each, so this timeline was not sent before the twelfth tick.
  ASSERT_EQ(samples.size(), 24u);
  std::set<std::uint64_t> ticks;
  for (const auto& s : samples) ticks.insert(*json::as_u64(s.as_object().at("ts")));
  // The samples of one tick share a time. This is an upper bound and not an equality because two
  // ticks may land on the same time.
  EXPECT_LE(ticks.size(), 12u);
  EXPECT_EQ(keys_of(samples[0]),
            (std::vector<std::string>{"ts", "gpuIndex", "util", "utilMem", "vramUsed", "ours",
                                      "temp", "power", "powerLimit", "clockSm", "throttleBits"}));
  // Within a tick the samples follow the device order, so entries 0 and 1 are the two GPUs of the
  // first tick.
  EXPECT_EQ(samples[0].as_object().at("gpuIndex").to_number<int>(), 0);
  EXPECT_EQ(samples[1].as_object().at("gpuIndex").to_number<int>(), 1);
  EXPECT_EQ(samples[0].as_object().at("throttleBits").to_number<int>(), 12);
  EXPECT_EQ(samples[1].as_object().at("throttleBits").to_number<int>(), 0);
  EXPECT_EQ(samples[0].as_object().at("clockSm").to_number<int>(), 1410);
  EXPECT_EQ(samples[0].as_object().at("vramUsed").to_number<int>(), 1024);
  EXPECT_FALSE(samples[0].as_object().at("ours").as_bool());
  const auto& health = p.at("health").as_array();
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[0].as_object().at("gpuIndex").to_number<int>(), 0);
  EXPECT_EQ(health[1].as_object().at("gpuIndex").to_number<int>(), 1);
  EXPECT_EQ(keys_of(health[0]),
            (std::vector<std::string>{"gpuIndex", "sampledAt", "eccCorrectedAggregate",
                                      "eccUncorrectedAggregate", "retiredPagesSingleBit",
                                      "retiredPagesDoubleBit", "retiredPagesPending",
                                      "pcieReplayCounter"}));
  EXPECT_EQ(health[0].as_object().at("eccCorrectedAggregate").to_number<int>(), 5);
  EXPECT_DOUBLE_EQ(p.at("ramUsedGb").to_number<double>(), 12.0);
  EXPECT_DOUBLE_EQ(p.at("ramFreeGb").to_number<double>(), 4.0);
  EXPECT_TRUE(p.at("engineSamples").as_array().empty());
  // The heartbeat of the same start hook, with a working backend.
  ASSERT_TRUE(seen.heartbeat);
  // The digests are empty because this test records no container or cache state. A working backend
  // still sends the gpuError key, with null as its value.
  EXPECT_EQ(
      json::write(*seen.heartbeat),
      R"({"nodeId":"node-7","seq":0,"digests":{"containers":"","cache":""},"gpuError":null})");
}

TEST(MonitorOverNvml, CrashDiagnosticReportsChosenGpusAndTheJournalOfMigParents) {
  if (!test::in_fake_nvml_child(test::kFourDeviceMachine)) return;
  struct Case {
    std::string_view payload;
    std::vector<int> indices;
    std::set<std::string> journal_uuids;
  };
  // In the first row only 2 is a usable index, so one GPU is reported. In the last, "0" is a
  // string and not an array, so nothing is chosen and all four are reported. They share three
  // journals, because GPU 2 uses that of GPU 0.
  for (const Case& c : std::initializer_list<Case>{
           // Index 2 is a MIG instance of GPU 0: its journal is its parent's.
           {R"({"gpuIds":[2,"1",-2,1.5]})", {2}, {"GPU-aaaa-0000"}},
           {R"({"gpuIds":[1,3]})", {1, 3}, {"GPU-bbbb-1111", "GPU-dddd-3333"}},
           {R"({"gpuIds":"0"})", {0, 1, 2, 3}, {"GPU-aaaa-0000", "GPU-bbbb-1111", "GPU-dddd-3333"}},
       }) {
    SCOPED_TRACE(c.payload);
    // The payload is passed as a parameter, so the coroutine owns its copy of the text.
    auto reply = test::run([](std::string payload) -> rt::Awaitable<link::HandlerResult> {
      MonitorModule module;
      link::CommandContext ctx;
      ctx.gpu = gpu::make_nvml_backend();
      auto handled = module.handle(kGpuCrashDiagnostic, json::parse(payload).value(), ctx);
      co_return co_await std::move(handled);
    }(std::string(c.payload)));
    ASSERT_TRUE(reply) << reply.error().to_string();
    // A vector for the GPUs, because their order counts, and a set for the journals, where it does
    // not.
    std::vector<int> indices;
    for (const auto& g : reply->at("gpus").as_array())
      indices.push_back(g.at("index").to_number<int>());
    EXPECT_EQ(indices, c.indices);
    std::set<std::string> uuids;
    for (const auto& g : reply->at("xidJournal").at("gpus").as_array())
      uuids.emplace(g.at("uuid").as_string());
    EXPECT_EQ(uuids, c.journal_uuids);
  }
}

// With a working library the status detail is the device count and not an error text.
TEST(MonitorOverNvml, StatusCountsTheGpus) {
  if (!test::in_fake_nvml_child(two_gpus())) return;
  MonitorModule module;
  link::CommandContext ctx;
  ctx.gpu = gpu::make_nvml_backend();
  auto st = module.status(ctx);
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.detail, "2 GPU(s)");
}

}  // namespace
}  // namespace tarn::modules::monitor
