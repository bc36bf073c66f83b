/*
 * Exercises a GPU stress run and its verdict on a scripted host, whose clock, process list, ECC
 * counters, telemetry and failures are set by the test, so that a 60 s run can be checked to the
 * exact second. run() hands the host to torture_test and gathers the result together with the
 * progress events. The tests compare that outcome with the host's log of claims, passes, burns and
 * releases. Scripts have to be installed before run() is called, because the scripted time passes
 * inside it. The last test needs no host and gives an observation straight to torture_verdict.
 */
#include "modules/gpu_reintegration/torture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scripted_host.hpp"

namespace tarn::modules::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHost;

constexpr const char* kTortureGpu = "GPU-11111111-2222-3333-4444-555555555555";
// Repeats the UUID of kTortureGpu. The claim and release lines in the log are compared with both
// strings, run id first.
constexpr const char* kTortureRunId =
    "tarn-reintegration-torture-GPU-11111111-2222-3333-4444-555555555555-0";

struct RunOutcome {
  TortureResult result;
  std::vector<TortureProgress> progress;
};

// Without a cancel flag the run gets a local one that stays false throughout. A test that passes
// its own has to keep it alive until this returns, since scripted events write to it mid-run.
RunOutcome run(ScriptedHost& host, std::uint64_t duration = 60,
               std::atomic<bool>* cancel = nullptr) {
  std::atomic<bool> never{false};
  RunOutcome r;
  // Events land in r.progress while torture_test is still running. The assignment below replaces
  // r.result alone, so they survive it.
  ProgressCallback cb = [&](const TortureProgress& p) { r.progress.push_back(p); };
  r.result = torture_test(host, kTortureGpu, kTortureRunId, duration, cancel ? *cancel : never, cb);
  return r;
}

// The numbers follow from the split: 40 % of 60 s is 24 s, which holds 8 passes of 3 s at the
// host's default pass time, and the remaining 36 s are 36 burns of 1 s.
TEST(Torture, SixtySecondsSpendTheirFirstFortyPercentInMemoryPasses) {
  ScriptedHost host;
  // 4ULL << 30 is exactly 4 GiB, printed as "4.0 GiB". Tests that leave this alone get the host's
  // default, which prints as 78.5 GiB.
  host.tested_bytes = 4ULL << 30;
  RunOutcome r = run(host);

  EXPECT_TRUE(r.result.passed());
  EXPECT_EQ(r.result.verdict.detail,
            "4.0 GiB tested over 8 memory pass(es), then sustained compute");
  // The pass table from its first row, wrapping after six.
  EXPECT_EQ(host.log_of("pass"),
            (std::vector<std::string>{"pass 0 0x00000000", "pass 0 0xFFFFFFFF", "pass 0 0xAAAAAAAA",
                                      "pass 0 0x55555555", "pass 1 0x00000000", "pass 1 0xFFFFFFFF",
                                      "pass 0 0x00000000", "pass 0 0xFFFFFFFF"}));
  auto first_burn = host.first("burn");
  ASSERT_TRUE(first_burn);
  EXPECT_EQ(*first_burn, 24s);
  // Compute in slices of at most 1 s up to the full duration.
  EXPECT_EQ(host.log_of("burn"), std::vector<std::string>(36, "burn 1000"));
  EXPECT_EQ(host.now(), 60s);
  EXPECT_EQ(host.open_sessions(), 0);
  EXPECT_EQ(host.log_of("claim"),
            std::vector<std::string>{std::string("claim ") + kTortureRunId + " " + kTortureGpu});
  EXPECT_EQ(host.log_of("release"),
            std::vector<std::string>{std::string("release ") + kTortureRunId + " " + kTortureGpu});
  // The session is gone before the claim is released.
  auto close = host.first("close");
  auto release = host.first("release");
  // Both optionals must hold a value before they are dereferenced. Equal times are accepted below,
  // as closing and releasing need not advance the scripted clock.
  ASSERT_TRUE(close && release);
  EXPECT_LE(*close, *release);
}

// A report is due after 5 s but can come no earlier than the end of a pass or burn. Passes end at
// 3, 6, 9 s and so on, which stretches the memory interval to 6 s, while 1 s burns hit the 5 s
// step exactly. The change of phase reports at once, hence 24 s appears twice.
TEST(Torture, ProgressEveryFiveSecondsMemoryThenCompute) {
  ScriptedHost host;
  RunOutcome r = run(host);
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (const auto& p : r.progress) seen.emplace_back(std::string(p.phase), p.elapsed_sec);
  const std::vector<std::pair<std::string, std::uint64_t>> expected{
      {"memory", 0},   {"memory", 6},   {"memory", 12},  {"memory", 18},  {"memory", 24},
      {"compute", 24}, {"compute", 29}, {"compute", 34}, {"compute", 39}, {"compute", 44},
      {"compute", 49}, {"compute", 54}, {"compute", 59}};
  EXPECT_EQ(seen, expected);
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.front().progress, 0.0);
  EXPECT_EQ(r.progress.front().at, test::kEpochBaseMs);
  // 6 s of 60 s. The fraction is of the whole run; measured against the 24 s memory phase it would
  // be 0.25.
  EXPECT_DOUBLE_EQ(r.progress[1].progress, 0.1);
  // The next report would be due at 64 s, after the end, so no event carries the full 60 s.
  EXPECT_EQ(r.progress.back().at, test::kEpochBaseMs + 59'000);
  EXPECT_EQ(json::write(to_json(r.progress.front())),
            std::string(R"({"gpuUuid":")") + kTortureGpu +
                R"(","phase":"memory","progress":0.0,"elapsedSec":0,"at":1700000000000})");
  // Telemetry at most once a second.
  auto log = host.log();
  // Empty until the first sample, which has no predecessor to keep a distance from.
  std::optional<std::chrono::nanoseconds> last;
  for (const auto& s : log) {
    if (s.what != "telemetry") continue;
    if (last) {
      EXPECT_GE(s.at - *last, 1s);
    }
    last = s.at;
  }
}

struct VerdictCase {
  std::string name;
  // Prepares the host and may schedule a write to the cancel flag. Such events hold the flag by
  // reference, so it has to outlive the run.
  std::function<void(ScriptedHost&, std::atomic<bool>&)> script;
  // Empty means the run is expected to pass; the detail is compared in either case.
  std::optional<std::string> failure;
  std::string detail;
};

TEST(Torture, VerdictTable) {
  const std::vector<VerdictCase> cases{
      {"cancelled mid-test",
       [](ScriptedHost& h, std::atomic<bool>& c) { h.at(30s, [&c] { c = true; }); }, "cancelled",
       "cancelled"},
      {"busy at the start",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // The run's own PID sits between two foreign ones to show that it is filtered out and
         // that the others keep their order.
         h.processes = [](auto) { return std::vector<std::uint32_t>{4242, test::kSelfPid, 4343}; };
       },
       "gpu_busy", "another process started computing on the GPU (PID 4242, 4343)"},
      {"process starts mid-test",
       [](ScriptedHost& h, std::atomic<bool>&) {
         h.processes = [](std::chrono::nanoseconds t) {
           return t >= 30s ? std::vector<std::uint32_t>{test::kSelfPid, 777}
                           : std::vector<std::uint32_t>{test::kSelfPid};
         };
       },
       "gpu_busy", "another process started computing on the GPU (PID 777)"},
      {"cannot open",
       [](ScriptedHost& h, std::atomic<bool>&) { h.open_error = "cuInit failed (CUresult 100)"; },
       "cuda_error", "cuInit failed (CUresult 100)"},
      {"burn fails",
       [](ScriptedHost& h, std::atomic<bool>&) {
         h.burn_errors[3] = "cuLaunchKernel failed (CUresult 719): unspecified launch failure";
       },
       "cuda_error", "cuLaunchKernel failed (CUresult 719): unspecified launch failure"},
      {"Xid beats a mismatch",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // Both are seen at the sample after the first pass.
         h.xids = {{1s, 79}, {2s, 79}, {2500ms, 48}};
         // The first pass ends at 3 s, after all three Xids, so one sample holds both causes and
         // the Xid wins. Code 79 is named once although it came twice, and codes keep the order in
         // which they were first seen.
         h.pass_mismatches[0] = 2;
       },
       "xid", "Xid 79, 48 reported during the test"},
      {"pattern mismatch", [](ScriptedHost& h, std::atomic<bool>&) { h.pass_mismatches[2] = 3; },
       "pattern_mismatch", "3 memory word(s) read back wrong over 78.5 GiB"},
      {"uncorrected ECC rose",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // What counts is the rise, not the level: 3 then 5 fails, while 5 then 5 in the next case
         // passes. With no count from before the test, a later 9 is not judged a rise either.
         h.ecc_before.uncorrected = 3;
         h.ecc_after.uncorrected = 5;
       },
       "ecc_uncorrected", "uncorrectable ECC errors rose from 3 to 5"},
      {"ECC unchanged",
       [](ScriptedHost& h, std::atomic<bool>&) {
         h.ecc_before.uncorrected = 5;
         h.ecc_after.uncorrected = 5;
         // Shorter passes alter the count but not the split: 24 s / 2 s gives 12 passes.
         h.pass_time = 2s;
       },
       std::nullopt, "78.5 GiB tested over 12 memory pass(es), then sustained compute"},
      {"ECC unknown before",
       [](ScriptedHost& h, std::atomic<bool>&) { h.ecc_after.uncorrected = 9; }, std::nullopt,
       "78.5 GiB tested over 8 memory pass(es), then sustained compute"},
      {"retirement pending",
       [](ScriptedHost& h, std::atomic<bool>&) { h.ecc_after.retired_pending = true; },
       "retirement_pending",
       "memory pages are pending retirement: reboot the node before retrying"},
      {"thermal slowdown at a whole temperature",
       [](ScriptedHost& h, std::atomic<bool>&) {
         h.telemetry = [](std::chrono::nanoseconds t) {
           // Bit 0x40 brings the slowdown verdict, and 91.0 is printed without a fraction.
           return gpu::GpuLiveTelemetry{t >= 40s ? 91.0 : 80.0, std::nullopt, 300,
                                        t >= 40s ? 0x40u : 0u};
         };
       },
       "thermal_slowdown", "HW thermal slowdown asserted at 91 °C"},
      {"thermal slowdown at a fraction",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // 0x44 has another bit set beside 0x40 and must give the same verdict, so the bit has to
         // be masked, not compared for equality.
         h.telemetry = [](auto) { return gpu::GpuLiveTelemetry{91.5, std::nullopt, 300, 0x44}; };
       },
       "thermal_slowdown", "HW thermal slowdown asserted at 91.5 °C"},
      {"thermal slowdown without a temperature",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // NaN stands for no reading; the detail then drops the temperature instead of printing
         // it.
         h.telemetry = [](auto) {
           return gpu::GpuLiveTelemetry{std::numeric_limits<double>::quiet_NaN(), std::nullopt, 300,
                                        0x40};
         };
       },
       "thermal_slowdown", "HW thermal slowdown asserted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    std::atomic<bool> cancel{false};
    c.script(host, cancel);
    RunOutcome r = run(host, 60, &cancel);
    EXPECT_EQ(r.result.verdict.failure, c.failure);
    EXPECT_EQ(r.result.verdict.detail, c.detail);
    EXPECT_EQ(r.result.passed(), !c.failure.has_value());
    EXPECT_EQ(host.open_sessions(), 0);
    // Holds for a run that stops before claiming, with zero of both, as well as for one that fails
    // after it.
    EXPECT_EQ(host.log_of("claim").size(), host.log_of("release").size());
  }
}

// The process check comes before the claim and before the session is opened, so a busy GPU leaves
// no trace in either log and needs no release.
TEST(Torture, ForeignProcessAtStartTouchesNoGpu) {
  ScriptedHost host;
  host.processes = [](auto) { return std::vector<std::uint32_t>{4242}; };
  RunOutcome r = run(host);
  EXPECT_EQ(r.result.verdict.failure, "gpu_busy");
  EXPECT_TRUE(host.log_of("open").empty());
  EXPECT_TRUE(host.log_of("claim").empty());
  EXPECT_TRUE(host.log_of("release").empty());
  EXPECT_EQ(r.result.observation.foreign_pids, std::vector<std::uint32_t>{4242});
}

TEST(Torture, StopsAtTheSampleThatSeesTheFailure) {
  struct Case {
    std::string name;
    std::function<void(ScriptedHost&, std::atomic<bool>&)> script;
    // Latest time at which the run may end, which is the end of the pass or burn in progress when
    // the cause appears. A cancel at 40.3 s falls into the burn from 40 to 41 s, one at 4 s into
    // the pass from 3 to 6 s, and the third pass ends at 9 s.
    std::chrono::nanoseconds ends_by;
  };
  const std::vector<Case> cases{
      {"cancel in compute",
       [](ScriptedHost& h, std::atomic<bool>& c) { h.at(40s + 300ms, [&c] { c = true; }); }, 41s},
      {"cancel in memory",
       [](ScriptedHost& h, std::atomic<bool>& c) { h.at(4s, [&c] { c = true; }); }, 6s},
      {"process in compute",
       [](ScriptedHost& h, std::atomic<bool>&) {
         // 30 s is the end of the sixth burn, so the sample taken there already sees the process.
         h.processes = [](std::chrono::nanoseconds t) {
           return t >= 30s ? std::vector<std::uint32_t>{777} : std::vector<std::uint32_t>{};
         };
       },
       30s},
      {"mismatch in the third pass",
       [](ScriptedHost& h, std::atomic<bool>&) { h.pass_mismatches[2] = 1; }, 9s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    std::atomic<bool> cancel{false};
    c.script(host, cancel);
    RunOutcome r = run(host, 60, &cancel);
    EXPECT_FALSE(r.result.passed());
    EXPECT_LE(host.now(), c.ends_by);
    EXPECT_LE(r.result.ended_at, test::ScriptedHost::epoch_ms_at(c.ends_by));
    EXPECT_GE(r.result.ended_at, r.result.started_at);
  }
}

TEST(Torture, CancelledRunReportsItsTimes) {
  ScriptedHost host;
  std::atomic<bool> cancel{false};
  // 12 s is the end of the fourth 3 s pass, so the run can stop on that very second. At 600 s in
  // total it is still deep in the memory phase.
  host.at(12s, [&] { cancel = true; });
  RunOutcome r = run(host, 600, &cancel);
  EXPECT_EQ(r.result.started_at, test::kEpochBaseMs);
  EXPECT_EQ(r.result.ended_at, test::kEpochBaseMs + 12'000);
  EXPECT_EQ(r.result.verdict.failure, "cancelled");
}

// Compares the whole JSON text, so a renamed, moved or dropped member fails here. Both Xids are
// seen when the second pass ends at 6 s, which fixes endedAt, and the ECC counters are still read
// after that early stop. An unknown value is written as null, not left out.
TEST(Torture, ResultEventCarriesEveryMemberInOrder) {
  ScriptedHost host;
  host.ecc_before = {1, 0, false};
  host.ecc_after = {4, 0, std::nullopt};
  host.xids = {{5s, 13}, {6s, 13}};
  host.telemetry = [](std::chrono::nanoseconds t) {
    // The run is over at 6 s, so the higher readings from 10 s on must not show up in the maxima.
    return gpu::GpuLiveTelemetry{t < 10s ? 70.0 : 82.5, std::nullopt, t < 10s ? 200.0 : 310.25, 0};
  };
  RunOutcome r = run(host);
  EXPECT_EQ(json::write(to_json(r.result)),
            std::string(R"({"gpuUuid":")") + kTortureGpu +
                R"(","passed":false,"failure":"xid","detail":"Xid 13 reported during the test",)"
                R"("startedAt":1700000000000,"endedAt":1700000006000,"bootId":"boot-1",)"
                R"("driverVersion":"550.54.15",)"
                R"("eccBefore":{"corrected":1,"uncorrected":0,"retiredPending":false},)"
                R"("eccAfter":{"corrected":4,"uncorrected":0,"retiredPending":null},)"
                R"("thermal":{"maxCoreC":70.0,"maxMemoryC":null,"maxPowerW":200.0,)"
                R"("hwThermalSlowdown":false},"xidCodes":[13],"patternErrors":0})");
}

TEST(Torture, ThermalMaximaIgnoreNanAndKeepMemoryTemperature) {
  ScriptedHost host;
  host.telemetry = [](std::chrono::nanoseconds t) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN from 30 s to the end must not replace the maxima of 88, 95 and 280 gathered before.
    if (t >= 30s) return gpu::GpuLiveTelemetry{nan, nan, nan, 0};
    return gpu::GpuLiveTelemetry{t >= 20s ? 88.0 : 75.0, t >= 20s ? 95.0 : 70.0, 280.0, 0};
  };
  RunOutcome r = run(host);
  EXPECT_TRUE(r.result.passed());
  EXPECT_EQ(r.result.observation.max_core_c, 88.0);
  EXPECT_EQ(r.result.observation.max_memory_c, 95.0);
  EXPECT_EQ(r.result.observation.max_power_w, 280.0);
}

TEST(TortureVerdict, DetailIsCutAtFiveHundredCharacters) {
  TortureObservation o;
  // Each of the three accented letters takes two bytes in UTF-8, so a cut by bytes would give
  // another result. The 501 characters become 499 plus an ellipsis, 500 in all.
  o.cuda_error = std::string(498, 'x') + "\u00e9\u00e9\u00e9";  // 501 characters
  auto v = torture_verdict(o);
  EXPECT_EQ(v.detail, std::string(498, 'x') + "\u00e9\u2026");
  // Exactly at the limit, the text stays whole and gets no ellipsis.
  o.cuda_error = std::string(500, 'y');
  EXPECT_EQ(torture_verdict(o).detail, std::string(500, 'y'));
}

}  // namespace
}  // namespace tarn::modules::gpu_reintegration
