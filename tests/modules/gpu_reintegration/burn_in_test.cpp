/*
 * Checks when the burn-in loop takes, keeps and gives up a GPU, by running the loop on the test's
 * own thread against a scripted host with a virtual clock. A test first scripts the host with
 * timed changes, errors, process lists or a workload's hold, then calls run_until, which blocks
 * until a scheduled callback raises the stop flag. Afterwards it reads the host's log and compares
 * times exactly, or within one slice or one idle poll. The stop flag, the holds flag and the set
 * of torture GPUs are shared between the fixture and the loop.
 */
#include "modules/gpu_reintegration/burn_in.hpp"

#include <gtest/gtest.h>

#include "scripted_host.hpp"

namespace tarn::modules::gpu_reintegration {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test::ScriptedHost;

constexpr const char* kBurnGpu = "GPU-aaaaaaaa-2222-3333-4444-555555555555";
constexpr const char* kBurnRunId =
    "tarn-reintegration-burn-in-GPU-aaaaaaaa-2222-3333-4444-555555555555-1";

// How often `text` occurs in the captured log.
std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  // The search resumes behind the match, so overlapping matches count once. `text` must not be
  // empty: a match of length zero would leave `at` where it is and the loop would not end.
  for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

// Scheduled callbacks capture `this`, so a fixture must stay in place and alive until its run is
// over.
struct BurnInFixture {
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> holds = std::make_shared<std::atomic<bool>>(false);
  SharedTortureGpus torture_gpus = std::make_shared<TortureGpus>();
  // (virtual time, holds_gpu) as sampled by scheduled checks.
  std::vector<std::pair<nanoseconds, bool>> holds_seen;

  // Must be called before run_until, which keeps this thread busy until the burn-in has stopped.
  void check_holds_at(nanoseconds t) {
    host->at(t, [this, t] { holds_seen.emplace_back(t, holds->load()); });
  }
  // Runs the burn-in on this thread until the virtual clock reaches `until`.
  void run_until(nanoseconds until) {
    // The stop has to come from a scheduled callback, because run_burn_in occupies this thread and
    // no code after it runs until it returns.
    host->at(until, [this] { *stop = true; });
    run_burn_in(host, kBurnGpu, kBurnRunId, stop, holds, torture_gpus);
  }
  // The (open, close) times of each burning period.
  std::vector<std::pair<nanoseconds, nanoseconds>> periods() const {
    // Pairs a close with the latest open before it. A failed open is logged as well, so the next
    // open replaces it, and a period without a close is left out.
    std::vector<std::pair<nanoseconds, nanoseconds>> out;
    std::optional<nanoseconds> opened;
    for (const auto& s : host->log()) {
      if (s.what == "open burn-in") opened = s.at;
      if (s.what == "close" && opened) {
        out.emplace_back(*opened, s.at);
        opened.reset();
      }
    }
    return out;
  }
};

TEST(BurnIn, YieldsToTortureWithinOneSliceAndComesBackAfterIt) {
  BurnInFixture f;
  // 100 ms past the full second lands inside a half-second slice, so the burn-in has until 10.6 s
  // to let go.
  f.host->at(10s + 100ms, [&] { f.torture_gpus->lock()->insert(kBurnGpu); });
  f.host->at(20s, [&] { f.torture_gpus->lock()->erase(kBurnGpu); });
  f.check_holds_at(5s);
  f.check_holds_at(11s);
  f.check_holds_at(25s);
  f.run_until(30s);

  auto p = f.periods();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].first, 0s);
  EXPECT_LE(p[0].second, 10s + 100ms + kBurnSlice);
  EXPECT_GE(p[1].first, 20s);
  EXPECT_LE(p[1].first, 20s + kBurnIdlePoll);
  EXPECT_EQ(p[1].second, 30s);
  // The sample at 11 s lies past the 10.6 s bound, so the flag must be down by then.
  EXPECT_EQ(f.holds_seen,
            (std::vector<std::pair<nanoseconds, bool>>{{5s, true}, {11s, false}, {25s, true}}));
  EXPECT_FALSE(f.holds->load());
  // Every burn is one half-second slice; each period claims and releases the GPU once.
  for (const auto& b : f.host->log_of("burn")) EXPECT_EQ(b, "burn 500");
  EXPECT_EQ(f.host->log_of("claim").size(), 2u);
  EXPECT_EQ(f.host->log_of("release").size(), 2u);
  EXPECT_EQ(f.host->log_of("claim").front(), std::string("claim ") + kBurnRunId + " " + kBurnGpu);
}

TEST(BurnIn, StepsAsideForAWorkloadUntilItsClaimLapses) {
  BurnInFixture f;
  // A launch claims the GPU at 10 s and releases it at 20 s; the claim holds 60 s more.
  f.host->held_by_workload = [](nanoseconds t) { return t >= 10s && t <= 80s; };
  f.run_until(100s);
  auto p = f.periods();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_LE(p[0].second, 10s + kBurnSlice);
  EXPECT_GT(p[1].first, 80s);
  EXPECT_LE(p[1].first, 80s + kBurnIdlePoll);
}

TEST(BurnIn, ForeignProcessesEndTheBurnButItsOwnDoNot) {
  BurnInFixture f;
  // 555 appears with the burn-in's own context; 999 is someone else from 30 s to 40 s.
  f.host->processes = [&](nanoseconds t) {
    std::vector<std::uint32_t> p;
    // 555 is not the host's own process id, yet it must not end the burn. Counted as foreign, it
    // would split the burning into more than the two periods expected below.
    if (f.host->open_sessions() > 0) p = {test::kSelfPid, 555};
    // 999 is gone at exactly 40 s, so reopening at that instant is allowed.
    if (t >= 30s && t < 40s) p.push_back(999);
    return p;
  };
  f.run_until(50s);
  auto p = f.periods();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_LE(p[0].second, 30s + kBurnSlice);
  EXPECT_GE(p[1].first, 40s);
  EXPECT_LE(p[1].first, 40s + kBurnIdlePoll);
}

TEST(BurnIn, OpenFailuresRetryEveryThirtySeconds) {
  BurnInFixture f;
  f.host->open_error = "no CUDA device matches GPU-aaaaaaaa-2222-3333-4444-555555555555";
  f.check_holds_at(45s);
  ::testing::internal::CaptureStderr();
  f.run_until(100s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // One warning per attempt, naming the GPU and the failure.
  EXPECT_EQ(occurrences(log, std::string("burn-in could not open the GPU gpu=") + kBurnGpu +
                                 " error=no CUDA device matches " + kBurnGpu),
            4u)
      << log;
  std::vector<nanoseconds> attempts;
  for (const auto& s : f.host->log()) {
    if (s.what == "open burn-in") attempts.push_back(s.at);
  }
  // Attempts fall due at 0, 30, 60 and 90 s; the next, at 120 s, lies beyond the 100 s run.
  ASSERT_EQ(attempts.size(), 4u);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    // The bound counts from the start of the run, so poll delays may not add up from one attempt
    // to the next.
    EXPECT_GE(attempts[i], 30s * i);
    EXPECT_LE(attempts[i], 30s * i + kBurnIdlePoll);
  }
  EXPECT_TRUE(f.host->log_of("claim").empty());
  EXPECT_EQ(f.holds_seen, (std::vector<std::pair<nanoseconds, bool>>{{45s, false}}));
}

TEST(BurnIn, HoldsTheGpuFromBeforeItsOpenAndLetsGoWhenTheOpenFails) {
  struct Case {
    std::string name;
    std::function<void(ScriptedHost&)> fail;
  };
  const std::vector<Case> cases{
      {"the open answers an error",
       [](ScriptedHost& h) { h.open_error = "cuCtxCreate failed (CUresult 2)"; }},
      {"the open throws",
       [](ScriptedHost& h) {
         // Keeps the recorder the test has installed and calls it before throwing, so the flag is
         // still sampled in this case.
         auto inner = h.on_open;
         h.on_open = [inner](bool burn_in) {
           inner(burn_in);
           throw std::runtime_error("out of memory");
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurnInFixture f;
    std::vector<bool> holds_while_opening;
    // Must be set before c.fail runs, since the throwing case wraps whatever on_open holds at that
    // moment.
    f.host->on_open = [&](bool) { holds_while_opening.push_back(f.holds->load()); };
    c.fail(*f.host);
    ::testing::internal::CaptureStderr();
    // The throwing case may leave run_until by its exception. Catching it here lets the stderr
    // capture end and the state be checked in both cases.
    try {
      f.run_until(10s);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "out of memory");
    }
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(holds_while_opening.empty());
    EXPECT_TRUE(holds_while_opening.front());
    EXPECT_FALSE(f.holds->load());
    EXPECT_EQ(f.host->open_sessions(), 0);
    EXPECT_TRUE(f.host->log_of("claim").empty());
  }
}

TEST(BurnIn, ATortureThatComesDuringTheOpenGetsTheGpuBeforeAnyBurn) {
  BurnInFixture f;
  // The torture run arrives inside the open itself, after any check made before opening, so the
  // loop has to look again before its first slice.
  f.host->on_open = [&](bool) { f.torture_gpus->lock()->insert(kBurnGpu); };
  f.run_until(5s);
  // Opened once, let go at once: no slice burned beside the torture run.
  EXPECT_EQ(f.host->log_of("open burn-in").size(), 1u);
  EXPECT_TRUE(f.host->log_of("burn").empty());
  auto p = f.periods();
  ASSERT_EQ(p.size(), 1u);
  // Equal times mean that no virtual time passed between open and close.
  EXPECT_EQ(p[0].first, p[0].second);
  EXPECT_EQ(f.host->log_of("release").size(), f.host->log_of("claim").size());
  EXPECT_FALSE(f.holds->load());
}

TEST(BurnIn, KernelFailureHoldsOffThirtySeconds) {
  BurnInFixture f;
  // Burns are counted from zero, so key 4 fails the fifth. The failing burn takes no virtual time,
  // which puts the close at 4 x 0.5 s = 2 s and the earliest retry at 32 s.
  f.host->burn_errors[4] = "cuCtxSynchronize failed (CUresult 700)";
  ::testing::internal::CaptureStderr();
  f.run_until(60s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(log, std::string("burn-in kernel failed gpu=") + kBurnGpu +
                                 " error=cuCtxSynchronize failed (CUresult 700)"),
            1u)
      << log;
  auto p = f.periods();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].second, 2s);  // four good slices, then the failing one
  EXPECT_GE(p[1].first, 32s);
  EXPECT_LE(p[1].first, 32s + kBurnIdlePoll);
}

TEST(BurnIn, FailingProcessListClosesAndWaitsOneSecond) {
  BurnInFixture f;
  f.host->processes = [](nanoseconds t) -> gpu::GpuResult<std::vector<std::uint32_t>> {
    if (t >= 5s && t < 8s) return std::unexpected(std::string("NVML: GPU is lost"));
    return std::vector<std::uint32_t>{};
  };
  f.run_until(12s);
  auto p = f.periods();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].second, 5s);
  EXPECT_EQ(p[1].first, 8s);
  // The waits start at 5, 6 and 7 s; at 8 s the list answers again and the GPU is reopened at
  // once.
  EXPECT_EQ(f.host->log_of("sleep 1000").size(), 3u);
}

TEST(BurnIn, StopReleasesEverything) {
  BurnInFixture f;
  // The stop arrives while the GPU is burning, so the loop itself has to close the session and
  // release the claim on its way out.
  f.run_until(3s);
  EXPECT_EQ(f.host->open_sessions(), 0);
  EXPECT_FALSE(f.holds->load());
  EXPECT_EQ(f.host->log_of("release").size(), 1u);
}

}  // namespace
}  // namespace tarn::modules::gpu_reintegration
