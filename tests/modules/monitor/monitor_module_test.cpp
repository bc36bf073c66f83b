// The monitor module without a GPU: payload rules, refusals, heartbeats and error reports
// when the management library is missing, and the timeline's pure parts.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "docker/containers.hpp"
#include "gpu/backend.hpp"
#include "health/error_reports.hpp"
#include "health/xid_journal.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "monitor_test_support.hpp"
#include "staging/inventory.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::monitor {
namespace {

using namespace std::chrono_literals;
using test_support::make_context;
using test_support::Outbound;

// A library name no loader path holds: the backend keeps "NVML init failed: {}".
std::shared_ptr<gpu::GpuBackend> missing_nvml() {
  return gpu::make_nvml_backend("libnvidia-ml-absent-for-monitor-tests.so.1");
}

// Folds both outcomes into one string, so a table row needs a single expected column: a success
// becomes its JSON, a failure becomes "error: " and the error's text.
std::string reply_text(const link::HandlerResult& r) {
  return r ? json::write(*r) : "error: " + r.error().to_string();
}

// Runs one command on a fresh module, so no live stream or other module state passes from one call
// to the next. The payload must be valid JSON, since the parse result is unwrapped without a
// check. That parsed value is a temporary of the handle statement and is gone before the await on
// the next line, so the handler has to own what it still needs by then.
std::string run_command(std::string_view command, std::string_view payload) {
  return test::run([](std::string command, std::string payload) -> rt::Awaitable<std::string> {
    MonitorModule module;
    link::CommandContext ctx;
    ctx.gpu = missing_nvml();
    auto handled = module.handle(command, json::parse(payload).value(), ctx);
    auto r = co_await std::move(handled);
    co_return reply_text(r);
  }(std::string(command), std::string(payload)));
}

// The vectors are compared whole, so a command that is added, dropped or moved fails here until
// the list is updated.
TEST(MonitorModule, ListsItsFourCommandsInOrder) {
  MonitorModule module;
  EXPECT_EQ(module.name(), "monitor");
  EXPECT_EQ(module.commands(),
            (std::vector<std::string_view>{"cmd:gpu_live_start", "cmd:gpu_live_stop",
                                           "cmd:gpu_crash_diagnostic", "cmd:gpu_xid_journal"}));
}

// One row of the table below. The views point at literals or at strings local to the test, which
// outlive the loop.
struct CommandCase {
  std::string_view command;
  std::string_view payload;
  std::string_view reply;  // the compact JSON reply, or "error: " and the response text
};

// The backend cannot load, yet the journal rows get payload errors and not NVML ones, so these
// checks do not depend on a GPU. The unknown-command rows include a known name with a trailing
// space: names are matched exactly, without trimming.
TEST(MonitorModule, CommandPayloadsAreCheckedWithTheirExactTexts) {
  // The UUID limit is 128 characters. This one is a single character over it and the next one sits
  // right on it.
  const std::string too_long = std::string(129, 'u');
  const std::string just_fits = std::string(128, 'u');
  std::string sixty_five = "[";
  // Builds ["GPU-0","GPU-1",...,"GPU-64"], with a comma before each entry but the first. That
  // makes 65 valid entries, one over the limit, so only the count can be at fault.
  for (int i = 0; i < 65; ++i) sixty_five += (i ? ",\"GPU-" : "\"GPU-") + std::to_string(i) + "\"";
  sixty_five += "]";
  const std::string p65 = R"({"gpuUuids":)" + sixty_five + R"(,"since":0})";
  const std::string p129 = R"({"gpuUuids":[")" + too_long + R"("],"since":0})";
  const std::string p128 = R"({"gpuUuids":[")" + just_fits + R"("],"since":0})";
  // Four distinct texts, so a row shows which check answered. A null payload lacks both fields and
  // gets the array text, which places that check before the one on since.
  constexpr std::string_view kArray = "error: bad payload: gpuUuids must be an array";
  constexpr std::string_view kInvalid = "error: bad payload: gpuUuids holds an invalid UUID";
  constexpr std::string_view kCount = "error: bad payload: gpuUuids must hold 1..=64 entries";
  constexpr std::string_view kSince = "error: bad payload: since must be a non-negative epoch-ms";
  // The rows for since cover a negative, a fraction, a string, a missing field and
  // 9223372036854775808, which is 2^63 and so one more than a signed 64-bit integer can hold. It
  // has to be refused, not wrapped to a negative time.
  for (const CommandCase& c : std::initializer_list<CommandCase>{
           {"cmd:gpu_xid_journal", "null", kArray},
           {"cmd:gpu_xid_journal", R"([["GPU-a"]])", kArray},
           {"cmd:gpu_xid_journal", R"({"since":0})", kArray},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":"GPU-a","since":0})", kArray},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":[],"since":0})", kCount},
           {"cmd:gpu_xid_journal", p65, kCount},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":["GPU-a","   "],"since":0})", kInvalid},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":[7],"since":0})", kInvalid},
           {"cmd:gpu_xid_journal", p129, kInvalid},
           // An invalid element is found before the count is checked.
           {"cmd:gpu_xid_journal", R"({"gpuUuids":[null],"since":0})", kInvalid},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":["GPU-a"],"since":-1})", kSince},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":["GPU-a"],"since":1.5})", kSince},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":["GPU-a"],"since":"5"})", kSince},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":["GPU-a"]})", kSince},
           {"cmd:gpu_xid_journal", R"({"gpuUuids":["GPU-a"],"since":9223372036854775808})", kSince},
           {"cmd:gpu_live_stop", R"({"anything":1})", R"({"stopped":false})"},
           {"cmd:gpu_crash_diagnostic", R"({"gpuIds":[0]})",
            "error: NVML init failed: libnvidia-ml-absent-for-monitor-tests.so.1"},
           {"cmd:gpu_stats", "null",
            "error: capability unavailable: monitor owns no command "
            "cmd:gpu_stats"},
           {"cmd:gpu_live_start ", "null",
            "error: capability unavailable: monitor owns no command cmd:gpu_live_start "},
       }) {
    // The payload is cut to 80 characters because the 65-entry and 129-character ones would swamp
    // the failure message.
    SCOPED_TRACE(std::string(c.command) + " " + std::string(c.payload.substr(0, 80)));
    const auto got = run_command(c.command, c.payload);
    if (c.command == "cmd:gpu_crash_diagnostic") {
      // The loader's own words follow the library name.
      EXPECT_TRUE(got.starts_with(c.reply)) << got;
    } else {
      EXPECT_EQ(got, c.reply);
    }
  }
  // The longest UUID still fits.
  EXPECT_FALSE(run_command("cmd:gpu_xid_journal", p128).starts_with("error"));
}

// Checked twice: on the parser alone, then through the command, where the reply must name the GPU
// by its trimmed UUID.
TEST(MonitorModule, XidJournalQueryTrimsItsUuids) {
  // The \t stands in a raw string, so the JSON parser turns it into a tab; trimming therefore has
  // to cover tabs as well as spaces.
  auto q = parse_xid_journal_query(
      json::parse(R"({"gpuUuids":["  GPU-a\t"," GPU-b"],"since":1700000000000})").value());
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->uuids, (std::vector<std::string>{"GPU-a", "GPU-b"}));
  // This value does not fit in 32 bits, so it also shows that since is kept in a wider type.
  EXPECT_EQ(q->since, 1700000000000);

  // No event is recorded here for this UUID, and the GPU still gets an entry in the reply.
  const auto reply = json::parse(run_command("cmd:gpu_xid_journal",
                                             R"({"gpuUuids":["  GPU-monitor-test  "],"since":0})"))
                         .value();
  const auto& gpus = reply.as_object().at("gpus").as_array();
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].as_object().at("uuid").as_string(), "GPU-monitor-test");
}

TEST(MonitorModule, XidJournalReplyHoldsTheJournalledEventsSinceTheTime) {
  {
    // The guard lives only in this block. It has to be released before the commands below run,
    // because they read the same journal.
    auto g = health::lock_xid_journal();
    ASSERT_FALSE(g.poisoned());
    g->gpus.erase("GPU-monitor-xid");  // the journal is the process's: start it afresh
    auto* journal = health::journal_for_gpu(*g, "GPU-monitor-xid");
    ASSERT_NE(journal, nullptr);
    // The arguments are the code and then its time. The times 1000 and 3000 leave room for a since
    // value between them.
    journal->push_event(79, 1000);
    journal->push_event(48, 3000);
  }
  struct Case {
    std::string_view payload;
    std::string_view events;
  };
  // With since 0 both events come back in the order pushed, with 2000 only code 48 at 3000
  // remains, and with 4000 the list is empty. The GPU keeps its entry even then, hence the size
  // check of 1 in each row.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"gpuUuids":["GPU-monitor-xid"],"since":0})",
            R"([{"code":79,"at":1000},{"code":48,"at":3000}])"},
           {R"({"gpuUuids":["GPU-monitor-xid"],"since":2000})", R"([{"code":48,"at":3000}])"},
           {R"({"gpuUuids":["GPU-monitor-xid"],"since":4000})", "[]"},
       }) {
    SCOPED_TRACE(c.payload);
    const auto reply = json::parse(run_command("cmd:gpu_xid_journal", c.payload)).value();
    const auto& gpus = reply.at("gpus").as_array();
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(json::write(gpus[0].at("events")), c.events);
  }
}

// Unusable input is dropped without an error, unlike in the journal query, which refuses the whole
// payload.
TEST(MonitorModule, CrashDiagnosticTakesOnlyUnsignedIndices) {
  struct Case {
    std::string_view payload;
    std::vector<std::uint32_t> ids;
  };
  // From [0,"1",-2,1.5,3] only 0 and 3 survive, in their order. 4294967295 is the largest 32-bit
  // index; 4294967296 is dropped and must not wrap round to 0. A missing key, a wrong type or a
  // payload that is no object gives an empty list.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"gpuIds":[0,"1",-2,1.5,3]})", {0, 3}},
           {R"({"gpuIds":[4294967295,4294967296]})", {4294967295u}},
           {R"({"gpuIds":"0"})", {}},
           {R"({"other":[1]})", {}},
           {"null", {}},
           {"[0,1]", {}},
       }) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(parse_gpu_ids(json::parse(c.payload).value()), c.ids);
  }
}

TEST(MonitorModule, IsUnavailableWithTheBackendTextWhenNvmlIsMissing) {
  MonitorModule module;
  link::CommandContext ctx;
  ctx.gpu = missing_nvml();
  auto st = module.status(ctx);
  EXPECT_EQ(st.name, "monitor");
  EXPECT_FALSE(st.available);
  EXPECT_TRUE(st.detail.starts_with("NVML init failed: ")) << st.detail;
  // The status passes the backend's own text on unchanged. The second call can be compared with
  // the first because the backend keeps its load error.
  EXPECT_EQ(st.detail, ctx.gpu->device_count().error());
}

// The two commands treat a poisoned lock differently: start must report it, while stop answers as
// if nothing were running.
TEST(MonitorModule, PoisonedLiveSlotRefusesStartAndStopsNothing) {
  auto replies = test::run([]() -> rt::Awaitable<std::vector<std::string>> {
    MonitorModule module;
    link::CommandContext ctx;
    // Poisoned by hand, so no task has to fail while holding the lock. The context gets no backend
    // or sender, and the expected text shows that the slot is what refuses the start.
    module.live_slot().poison();
    std::vector<std::string> out;
    auto start = module.handle(kGpuLiveStart, nullptr, ctx);
    out.push_back(reply_text(co_await std::move(start)));
    auto stop = module.handle(kGpuLiveStop, nullptr, ctx);
    out.push_back(reply_text(co_await std::move(stop)));
    co_return out;
  }());
  EXPECT_EQ(replies,
            (std::vector<std::string>{"error: live lock poisoned", R"({"stopped":false})"}));
}

// What the heartbeat test reads back.
struct Heartbeats {
  std::vector<json::Value> payloads;
  // Set after the joins, and true only if start returned exactly three tasks.
  bool hooks_ended = false;
};

// The results are carried out of the coroutine and checked outside it, because a fatal ASSERT
// leaves its function with a plain return, which a coroutine may not contain.
TEST(MonitorHeartbeat, CountsFromZeroAtOnceAndCarriesTheNvmlFailure) {
  // Two sessions: each starts again at seq 0.
  for (int session = 0; session < 2; ++session) {
    auto got = test::run([]() -> rt::Awaitable<Heartbeats> {
      Outbound out;
      MonitorSettings settings;
      // Only the heartbeat period is short. The other two are an hour, so their later ticks stay
      // out of this test.
      settings.heartbeat = 20ms;
      settings.timeline = 1h;
      settings.error_reports = 1h;
      MonitorModule module(settings);
      auto hooks = module.start(make_context(out.sender(), missing_nvml()));
      Heartbeats h;
      for (int i = 0; i < 3; ++i) {
        auto next = out.next(kHeartbeatEvent, 10s);
        auto m = co_await std::move(next);
        // A wait that runs out ends the loop early, and the size check below then fails instead of
        // the test hanging.
        if (!m) break;
        h.payloads.push_back(m->payload);
      }
      // The tasks must have ended before the module and the outbound queue leave scope, since they
      // may still be using them.
      for (auto& t : hooks) co_await t.abort_and_join();
      h.hooks_ended = hooks.size() == 3;
      co_return h;
    }());
    ASSERT_EQ(got.payloads.size(), 3u);
    EXPECT_TRUE(got.hooks_ended);
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
      const auto& p = got.payloads[seq].as_object();
      EXPECT_EQ(p.at("nodeId").as_string(), "node-7");
      EXPECT_EQ(json::as_u64(p.at("seq")), seq);
      // Compared with the current snapshot and not with a fixed text, as the snapshot is shared by
      // the whole process and other tests store into it.
      EXPECT_EQ(p.at("digests").at("containers"), json::Value(docker::container_snapshot().digest));
      EXPECT_EQ(p.at("digests").at("cache"), json::Value(""));
      EXPECT_TRUE(std::string_view(p.at("gpuError").as_string()).starts_with("NVML init failed: "));
    }
    // Keys in wire order.
    std::vector<std::string> keys;
    for (const auto& kv : got.payloads[0].as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "seq", "digests", "gpuError"}));
  }
}

TEST(MonitorHeartbeat, AFullQueueLosesBeatsButTheCountGoesOn) {
  auto seqs = test::run([]() -> rt::Awaitable<std::vector<std::uint64_t>> {
    // The heartbeat task alone: no other event competes for the one slot.
    Outbound out(1);
    auto beats = rt::spawn(send_heartbeats(make_context(out.sender(), missing_nvml()), 5ms));
    std::vector<std::uint64_t> seqs;
    auto first = out.next(kHeartbeatEvent, 10s);
    auto got = co_await std::move(first);
    // The first beat is read at once, which fixes the start at seq 0 and leaves the slot free for
    // the next beat.
    if (got) seqs.push_back(*json::as_u64(got->payload.at("seq")));
    // Nobody reads for a while: the one-slot queue is full and later beats are dropped.
    co_await rt::sleep(100ms);
    // The first of these reads takes the beat that sat in the slot during the pause, likely seq 1.
    // Only the second can show the gap: at 5ms a beat, about twenty are due in 100ms, so it should
    // be far past 2.
    for (int i = 0; i < 2; ++i) {
      auto next = out.next(kHeartbeatEvent, 10s);
      auto m = co_await std::move(next);
      if (m) seqs.push_back(*json::as_u64(m->payload.at("seq")));
    }
    co_await beats.abort_and_join();
    co_return seqs;
  }());
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0], 0u);
  EXPECT_LT(seqs[0], seqs[1]);
  EXPECT_LT(seqs[1], seqs[2]);
  // Three beats arrived, numbered past 2: those dropped while the queue was full left a gap.
  EXPECT_GT(seqs[2], 2u);
}

TEST(MonitorHeartbeat, CarriesTheContainerStateDigest) {
  // Taken before the store call, as the baseline that the changed digest is compared with.
  const auto before = heartbeat_payload("n", 0, containers_digest(), cache_digest(), std::nullopt);
  docker::store_container_snapshot({{"b1", "recipe-two"}, {"a0", "infer-one"}});
  const auto stored = docker::container_snapshot().digest;
  const auto after = heartbeat_payload("n", 1, containers_digest(), cache_digest(), "e");
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(after.at("digests").at("containers"), json::Value(stored));
  EXPECT_NE(before.at("digests").at("containers"), after.at("digests").at("containers"));
  // Nothing records a cache status in this build: its digest stays empty.
  EXPECT_EQ(after.at("digests").at("cache"), json::Value(""));
  EXPECT_EQ(json::write(after.at("gpuError")), R"("e")");
  // Puts the empty snapshot back, since it belongs to the process and would otherwise reach later
  // tests.
  docker::store_container_snapshot({});
}

TEST(MonitorHeartbeat, CarriesTheRecordedCacheStatusDigest) {
  // Clears what an earlier test may have recorded, so that the empty digest on the next line holds
  // in whatever order the tests run.
  tarn::staging::reset_snapshots_for_testing();
  EXPECT_EQ(cache_digest(), "");
  tarn::staging::record_cache_status({json::Value(json::Object{{"id", 0}})}, json::Object{});
  const std::string recorded = tarn::staging::cache_status_digest();
  EXPECT_EQ(recorded.size(), 16u);
  const auto beat = heartbeat_payload("n", 0, containers_digest(), cache_digest(), std::nullopt);
  EXPECT_EQ(beat.at("digests").at("cache"), json::Value(recorded));
  // Reset again, because other heartbeat tests expect an empty cache digest.
  tarn::staging::reset_snapshots_for_testing();
}

TEST(MonitorHeartbeat, FirstBeatDoesNotWaitForThePeriod) {
  auto first = test::run([]() -> rt::Awaitable<std::optional<link::WsMessage>> {
    Outbound out;
    MonitorSettings settings;
    // Periods far longer than the wait below: only a tick at start can be seen.
    settings.heartbeat = 1h;
    settings.timeline = 1h;
    settings.error_reports = 1h;
    MonitorModule module(settings);
    auto hooks = module.start(make_context(out.sender(), missing_nvml()));
    // The wait is 30 seconds against a period of an hour, so a sender that slept before its first
    // beat would fail here.
    auto next = out.next(kHeartbeatEvent, 30s);
    auto m = co_await std::move(next);
    for (auto& t : hooks) co_await t.abort_and_join();
    co_return m;
  }());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::as_u64(first->payload.as_object().at("seq")), 0u);
  // A beat answers no command, so it carries no request id.
  EXPECT_FALSE(first->request_id);
}

TEST(MonitorErrorReports, SenderDrainsTheStoreIntoEvents) {
  // Recorded before the module starts: the report must wait in the store until the sender's tick
  // picks it up.
  health::record_error_report(health::ErrorReportKind::HardwareRgb, "monitor-test",
                              "no controller answered", {"bus 3"});
  auto got = test::run([]() -> rt::Awaitable<std::optional<link::WsMessage>> {
    Outbound out;
    MonitorSettings settings;
    settings.heartbeat = 1h;
    settings.timeline = 1h;
    settings.error_reports = 20ms;
    MonitorModule module(settings);
    auto hooks = module.start(make_context(out.sender(), missing_nvml()));
    std::optional<link::WsMessage> found;
    // The store is shared by the process, so reports from elsewhere may come first; they are
    // skipped by name. The loop ends at the match or when 10 seconds pass without a report.
    for (;;) {
      auto next = out.next(health::kErrorReportEvent, 10s);
      auto m = co_await std::move(next);
      if (!m) break;
      if (m->payload.as_object().at("name").as_string() == "monitor-test") {
        found = std::move(m);
        break;
      }
    }
    for (auto& t : hooks) co_await t.abort_and_join();
    co_return found;
  }());
  ASSERT_TRUE(got);
  const auto& p = got->payload.as_object();
  EXPECT_EQ(p.at("nodeId").as_string(), "node-7");
  EXPECT_EQ(p.at("tag").as_string(), "hardware.rgb");
  EXPECT_EQ(p.at("message").as_string(), "no controller answered");
}

// A band is entered at 80 or 90 but left only below 77 or 87. The gap of three degrees keeps a
// reading that hovers at a limit from producing a stream of events.
TEST(MonitorTimeline, TemperatureBandsHoldTheirHysteresis) {
  struct Case {
    TempBand from;
    double t;
    TempBand to;
  };
  using enum TempBand;
  // So 78 stays Hot when coming from Hot, although 79.9 from Normal is not yet Hot. A large jump
  // skips the middle band: Normal at 90 goes straight to Critical, and Critical at 76.9 straight
  // to Normal.
  for (const Case& c : std::initializer_list<Case>{
           {Normal, 79.9, Normal},
           {Normal, 80, Hot},
           {Normal, 90, Critical},
           {Hot, 89.9, Hot},
           {Hot, 78, Hot},
           {Hot, 77, Hot},
           {Hot, 76.9, Normal},
           {Hot, 90, Critical},
           {Critical, 87, Critical},
           {Critical, 86.9, Hot},
           {Critical, 77, Hot},
           {Critical, 76.9, Normal},
       }) {
    SCOPED_TRACE(std::string(to_string(c.from)) + " at " + std::to_string(c.t));
    EXPECT_EQ(next_temp_band(c.from, c.t), c.to);
  }
}

TEST(MonitorTimeline, ThrottleBitsOrTheTableBitsOfKnownNames) {
  // 4 for sw_power_cap and 8 for hw_slowdown give 12. A name that is not in the table adds
  // nothing.
  EXPECT_EQ(throttle_bits({"sw_power_cap", "hw_slowdown"}), 12u);
  EXPECT_EQ(throttle_bits({"sw_power_cap", "not_a_reason"}), 4u);
  EXPECT_EQ(throttle_bits({}), 0u);
}

TEST(MonitorTimeline, MeminfoGivesGibWithOneDecimal) {
  struct Case {
    std::string_view text;
    double total, used, free;
  };
  // The values are kB divided by 1048576, and used is total less available. In the second row
  // 25165824 kB gives 24.0 free and 32.0 - 24.0 = 8.0 used, with MemFree ignored. In the third,
  // "lots" counts as 0, so MemFree steps in: 5347738 kB is just over 5.1, rounded to 5.1, which
  // leaves 4.9 used.
  for (const Case& c : std::initializer_list<Case>{
           // MemAvailable 0 falls back to MemFree.
           {"MemTotal:       16777216 kB\nMemFree:         4194304 kB\nMemAvailable:          0 "
            "kB\n",
            16.0, 12.0, 4.0},
           {"MemTotal: 33554432 kB\nMemFree: 1048576 kB\nMemAvailable: 25165824 kB\n", 32.0, 8.0,
            24.0},
           // A later line replaces an earlier one; a value that is not a number counts 0.
           {"MemTotal: 1 kB\nMemTotal: 10485760 kB\nMemAvailable: lots kB\nMemFree: 5347738 kB\n",
            10.0, 4.9, 5.1},
       }) {
    SCOPED_TRACE(c.text);
    test::TempDir dir;
    test::write_text(dir / "meminfo", std::string(c.text));
    const MemInfo m = read_meminfo(dir / "meminfo");
    EXPECT_DOUBLE_EQ(m.total, c.total);
    EXPECT_DOUBLE_EQ(m.used, c.used);
    EXPECT_DOUBLE_EQ(m.free, c.free);
  }
  test::TempDir dir;
  // A file that cannot be read gives zeros and no error.
  const MemInfo none = read_meminfo(dir / "absent");
  EXPECT_EQ(none.used, 0);
  EXPECT_EQ(none.free, 0);
}

}  // namespace
}  // namespace tarn::modules::monitor
