// The traffic gate and the per-operation rate limiter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache/pacing.hpp"
#include "core/gpu_claims.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::cache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that stands still, counts its reads and records every sleep instead of sleeping.
class RecordingClock final : public PacingClock {
 public:
  Clock::time_point now() override {
    ++reads;
    return start;
  }
  rt::Awaitable<void> sleep_until(Clock::time_point t) override {
    // Time never advances here, so the values are offsets from one fixed start that grow with
    // every reservation, not the gaps between chunks.
    sleeps.push_back(t - start);
    co_return;
  }
  const Clock::time_point start = Clock::time_point{} + 1000s;
  int reads = 0;
  std::vector<Clock::duration> sleeps;
};

// The traffic gate, the claims and the claims' clock are shared by the whole process. They are
// reset before and after each test so that leftover pressure cannot pause or slow the next one.
class PacingTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    reset_traffic_gate_for_testing();
    core::set_gpu_claims_clock_for_testing(nullptr);
    auto g = core::lock_workload_gpu_claims();
    g->clear();
  }
  // The reservation offset of each of n chunks of `bytes` (0 for one that went at once).
  static std::vector<double> reservations(TransferRateLimiter& l, RecordingClock& c, int n,
                                          std::uint64_t bytes) {
    std::vector<double> at;
    test::run([&]() -> rt::Awaitable<void> {
      for (int i = 0; i < n; ++i) {
        // An acquire that goes through at once records no sleep, so an unchanged count marks an
        // offset of 0.
        const auto before = c.sleeps.size();
        co_await l.acquire(bytes);
        at.push_back(c.sleeps.size() == before
                         ? 0.0
                         : std::chrono::duration<double>(c.sleeps.back()).count());
      }
    }());
    return at;
  }
};

constexpr std::uint64_t kMiB = 1 << 20;

TEST_F(PacingTest, TenMegabytesPerSecondSpacesMebibyteChunks) {
  auto clock = std::make_shared<RecordingClock>();
  TransferRateLimiter l(10'000'000, clock);
  // One chunk takes 1,048,576 / 10,000,000 = 0.10486 seconds. The first goes at once, the second
  // waits for that long and the tenth for nine times as much, 0.9437 seconds.
  auto at = reservations(l, *clock, 10, kMiB);
  EXPECT_EQ(at[0], 0.0);
  EXPECT_NEAR(at[1], 0.1049, 0.0005);
  EXPECT_NEAR(at[9], 0.9437, 0.0005);
}

struct RateCase {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> floor;  // throttled at this floor when set
  double seconds_per_mib;              // the spacing of chunks; 0 = no pacing
};

// With a limit of 10,000,000, a floor of 1,000,000 wins and spaces chunks by 1.048576 seconds,
// while a floor of 20,000,000 changes nothing. A floor also paces a transfer that has no limit of
// its own.
TEST_F(PacingTest, TheEffectiveRateIsTheLowerOfLimitAndFloor) {
  for (const auto& c : std::vector<RateCase>{{10'000'000, 1'000'000, 1.048576},
                                             {10'000'000, 20'000'000, 0.1048576},
                                             {std::nullopt, 1'000'000, 1.048576},
                                             {std::nullopt, std::nullopt, 0.0}}) {
    // The gate would otherwise keep the floor of the previous case, which matters for the last
    // one, where none is set.
    reset();
    if (c.floor) set_inference_pressure("throttled", true, *c.floor);
    auto clock = std::make_shared<RecordingClock>();
    TransferRateLimiter l(c.limit, clock);
    // Creating the limiter reads the clock too, so the comparison below starts from here.
    const int reads_at_creation = clock->reads;
    auto at = reservations(l, *clock, 3, kMiB);
    // The third chunk waits for the two before it, hence twice the spacing.
    EXPECT_NEAR(at[2], 2 * c.seconds_per_mib, 1e-6);
    if (c.seconds_per_mib == 0.0) {
      EXPECT_EQ(clock->reads, reads_at_creation) << "unlimited reads no clock";
    }
  }
}

TEST_F(PacingTest, SetLimitAppliesToTheNextAcquire) {
  auto clock = std::make_shared<RecordingClock>();
  TransferRateLimiter l(std::nullopt, clock);
  reservations(l, *clock, 2, kMiB);
  EXPECT_EQ(clock->reads, 1) << "only the creation read the clock";
  // 1,048,576 bytes per second lets one chunk through per second.
  test::run(l.set_limit(1'048'576));
  auto at = reservations(l, *clock, 2, kMiB);
  // next-free starts from the instant of the change; the second chunk owes one second.
  EXPECT_NEAR(at[1], 1.0, 1e-6);
}

TEST_F(PacingTest, SetLimitForgetsWhatChunksOwedUnderTheOldLimit) {
  auto clock = std::make_shared<RecordingClock>();
  TransferRateLimiter l(kMiB, clock);
  // The chunk itself goes at once; its 10 MiB at 1 MiB per second are charged to whoever comes
  // next.
  reservations(l, *clock, 1, 10 * kMiB);  // the next chunk would owe ten seconds
  // The rate is the same as before, so only the act of setting it can have removed the debt of ten
  // seconds.
  test::run(l.set_limit(kMiB));
  auto at = reservations(l, *clock, 2, kMiB);
  EXPECT_EQ(at[0], 0.0);
  EXPECT_NEAR(at[1], 1.0, 1e-6);
}

struct ModeCase {
  std::string mode;
  std::optional<std::uint64_t> floor;
  std::uint64_t expected;
};

// The cases run without a reset in between, so the second one also shows that a throttled update
// with a floor of 0 wipes out the 5 set before it. Without a floor, active pressure means a full
// pause.
TEST_F(PacingTest, OnlyAThrottledUpdateWithAPositiveFloorSetsAFloor) {
  for (const auto& c : std::vector<ModeCase>{{"throttled", 5, 5},
                                             {"throttled", 0, 0},
                                             {"throttled", std::nullopt, 0},
                                             {"strict", 5, 0}}) {
    set_inference_pressure(c.mode, true, c.floor);
    EXPECT_EQ(traffic_gate_fields().floor, c.expected) << c.mode;
    EXPECT_EQ(inference_pressure_state(),
              (c.expected ? PressureState{PressureKind::Throttled, c.expected}
                          : PressureState{PressureKind::Paused, 0}));
    EXPECT_TRUE(traffic_gate_fields().controller_manages);
  }
  // Ends only the controller's management of the gate; the last pressure it reported is kept.
  end_pressure_management();
  EXPECT_FALSE(traffic_gate_fields().controller_manages);
  EXPECT_TRUE(traffic_gate_fields().controller_pressure) << "the flag keeps its value";
}

// Starts a clearance wait on the runtime; `done` flips when it returns.
struct Waiting {
  rt::Runtime runtime{2, 2};
  std::atomic<bool> done{false};
  std::optional<TransferClearance> got;
  void start() { rt::spawn(runtime.executor(), wait_into(this)); }
  static rt::Awaitable<void> wait_into(Waiting* w) {
    // The result is stored before `done` is set, so a test that has seen `done` can read `got`
    // without a lock.
    w->got = co_await wait_for_transfer_clearance();
    w->done = true;
  }
  // Returns as soon as the wait ends. The tests use a short limit to show that a transfer is still
  // held and a long one, which a passing run does not use up, to show that it was let go.
  bool finishes_within(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    while (!done && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done;
  }
};

// Relay requests are counted, so with two open the first release must not let transfers go.
TEST_F(PacingTest, RelayRequestsPauseUntilTheCountReachesZero) {
  begin_relay_request();
  begin_relay_request();
  EXPECT_EQ(inference_pressure_state().kind, PressureKind::Paused);
  Waiting w;
  w.start();
  EXPECT_FALSE(w.finishes_within(100ms));
  release_relay_request();
  EXPECT_FALSE(w.finishes_within(100ms));
  release_relay_request();
  EXPECT_TRUE(w.finishes_within(20s));
  EXPECT_EQ(w.got, (TransferClearance{false, 0}));
  // One release too many must leave the count at 0. If the unsigned count wrapped around,
  // transfers would be paused for good.
  release_relay_request();
  EXPECT_EQ(traffic_gate_fields().relay_requests, 0u) << "never below 0";
}

TEST_F(PacingTest, AnInactiveUpdateLetsPausedTransfersGo) {
  set_inference_pressure("strict", true, std::nullopt);
  Waiting w;
  w.start();
  EXPECT_FALSE(w.finishes_within(100ms));
  // The mode is still "strict"; it is the inactive flag that ends the pause.
  set_inference_pressure("strict", false, std::nullopt);
  EXPECT_TRUE(w.finishes_within(20s));
}

TEST_F(PacingTest, AThrottlingUpdateTurnsAPauseIntoTheFloor) {
  set_inference_pressure("strict", true, std::nullopt);
  Waiting w;
  w.start();
  EXPECT_FALSE(w.finishes_within(100ms));
  set_inference_pressure("throttled", true, 1000);
  EXPECT_TRUE(w.finishes_within(20s));
  // The waiter returns although pressure goes on, and carries the floor the transfer now has to
  // keep to.
  EXPECT_EQ(w.got, (TransferClearance{true, 1000}));
}

TEST_F(PacingTest, ReleaseAtZeroWakesWaiters) {
  // A waiter parked on claims re-reads on any wake-up; the release finds the claims gone.
  core::record_workload_gpus("w1", true, {0});
  Waiting w;
  w.start();
  EXPECT_FALSE(w.finishes_within(100ms));
  {
    // Drop the claim behind the change hook's back; only the release wakes the waiter.
    auto g = core::lock_workload_gpu_claims();
    g->clear();
  }
  // The claims are gone, but nothing has told the waiter, so it stays parked.
  EXPECT_FALSE(w.finishes_within(100ms));
  // The count is already 0 and stays there; the call matters for its wake-up alone.
  release_relay_request();
  EXPECT_TRUE(w.finishes_within(20s));
  EXPECT_EQ(traffic_gate_fields().relay_requests, 0u);
}

TEST_F(PacingTest, OwnClaimsPauseUntilReleasedAndTheirHoldRunsOut) {
  // Atomic because the waiters read the claims' clock on the runtime's threads while the test
  // moves it.
  auto offset = std::make_shared<std::atomic<Clock::rep>>(0);
  core::set_gpu_claims_clock_for_testing(
      [offset] { return Clock::now() + Clock::duration(offset->load()); });
  core::record_workload_gpus("engine-1", false, {0, 1});
  EXPECT_EQ(inference_pressure_state().kind, PressureKind::Paused);
  Waiting w;
  w.start();
  EXPECT_FALSE(w.finishes_within(100ms));
  // A released workload keeps counting as pressure for a hold time, so the release alone does not
  // end the pause.
  core::mark_workload_released("engine-1");
  EXPECT_FALSE(w.finishes_within(100ms)) << "still within its hold";
  // 59.7 s later on the claims' clock: the waiter's own timer ends the pause.
  Waiting late;
  // Stored before `late` starts, so its first look already finds most of the hold used up. The
  // earlier waiter parked before the jump and has to finish as well.
  offset->store(std::chrono::duration_cast<Clock::duration>(59'700ms).count());
  late.start();
  EXPECT_TRUE(late.finishes_within(20s));
  EXPECT_TRUE(w.finishes_within(20s));
  EXPECT_EQ(inference_pressure_state().kind, PressureKind::Clear);
  EXPECT_FALSE(traffic_gate_fields().controller_manages) << "no pressure update was involved";
}

TEST_F(PacingTest, AManagedGateIgnoresClaimsAndAPoisonedMapCountsAsPressure) {
  core::record_workload_gpus("engine-1", false, {0});
  // An inactive update still makes the controller the one in charge, so the claim on GPU 0 is
  // ignored and the state is clear.
  set_inference_pressure("throttled", false, 5);
  EXPECT_EQ(inference_pressure_state().kind, PressureKind::Clear);
  end_pressure_management();
  // With management ended the claim counts again. The floor of 5 from the inactive update was
  // kept, so the claim throttles transfers instead of pausing them.
  EXPECT_EQ(inference_pressure_state(), (PressureState{PressureKind::Throttled, 5}));
  core::lock_workload_gpu_claims()->clear();
  EXPECT_EQ(inference_pressure_state().kind, PressureKind::Clear);
  core::init_workload_gpu_claims().poison();
  // The map was emptied just before, so the pressure comes from the poisoning alone: claims that
  // cannot be read are taken as present.
  EXPECT_EQ(inference_pressure_state().kind, PressureKind::Throttled);
  // Has to happen before TearDown, which locks the same map to clear it.
  core::init_workload_gpu_claims().clear_poison();
}

}  // namespace
}  // namespace tarn::cache
