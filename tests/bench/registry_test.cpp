// The process-wide busy GPUs, the cancel state and the done signal of benchmark sessions.
#include <gtest/gtest.h>

#include "bench/registry.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::bench {
namespace {

using namespace std::chrono_literals;

// Checks the state that benchmark sessions share: GPU reservations, cancellation, and the done and
// start signals. Reservations live in one process-wide set, so the fixture clears it before and
// after each of its tests; a guard holds its indexes until it is destroyed. The other tests build
// their own state and wait on it in coroutines, with a timeout where a lost wake-up would hang.
class BusyGpus : public ::testing::Test {
 protected:
  void SetUp() override { GpuBusySet::reset_for_testing(); }
  void TearDown() override { GpuBusySet::reset_for_testing(); }
};

TEST_F(BusyGpus, AListWithABusyIndexReservesNoneOfIt) {
  auto first = GpuBusySet::try_reserve({0});
  ASSERT_TRUE(first);
  EXPECT_TRUE(GpuBusySet::is_busy(0));
  EXPECT_FALSE(GpuBusySet::try_reserve({0}));
  // The free index comes first in the list, so a reservation that took indexes one by one would
  // leave 1 busy after failing on 0.
  EXPECT_FALSE(GpuBusySet::try_reserve({1, 0}));
  EXPECT_FALSE(GpuBusySet::is_busy(1));
  auto second = GpuBusySet::try_reserve({1, 2});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->gpus(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(BusyGpus, DroppingTheGuardFreesItsGpusWhereverItWasMoved) {
  std::optional<GpuBusyGuard> moved;
  {
    auto guard = GpuBusySet::try_reserve({3, 4});
    ASSERT_TRUE(guard);
    // The moved-from guard dies at the end of this block and must release nothing, since the GPUs
    // now belong to the guard in the outer optional.
    moved.emplace(std::move(*guard));
  }
  EXPECT_TRUE(GpuBusySet::is_busy(3));
  moved.reset();
  EXPECT_FALSE(GpuBusySet::is_busy(3));
  EXPECT_FALSE(GpuBusySet::is_busy(4));
  EXPECT_TRUE(GpuBusySet::try_reserve({3, 4}));
}

TEST_F(BusyGpus, APoisonedSetCountsAsBusyAndGuardsLeaveIt) {
  auto guard = GpuBusySet::try_reserve({5});
  ASSERT_TRUE(guard);
  GpuBusySet::poison_for_testing();
  EXPECT_FALSE(GpuBusySet::try_reserve({6}));
  // The guard is destroyed while the set is still poisoned, which must not throw. The reset that
  // follows clears the poison, so 6 can be reserved.
  guard.reset();
  GpuBusySet::reset_for_testing();
  EXPECT_TRUE(GpuBusySet::try_reserve({6}));
}

TEST(BenchCancel, RunAndSessionCancellation) {
  BenchCancelState state;
  EXPECT_FALSE(is_run_cancelled(state, 7));
  state.cancel_run(7);
  EXPECT_TRUE(is_run_cancelled(state, 7));
  EXPECT_FALSE(is_run_cancelled(state, 8));
  // With the list of run ids poisoned, run 7 reads as not cancelled although it was. Cancelling
  // everything does not depend on that list, so it still reaches run 8, which was never named.
  state.cancelled.poison();
  EXPECT_FALSE(is_run_cancelled(state, 7));
  state.cancel_everything();
  EXPECT_TRUE(is_run_cancelled(state, 8));
}

TEST(BenchCancel, AWakeUpReachesAListenerArmedBeforeTheCheck) {
  const bool woke = test::run([]() -> rt::Awaitable<bool> {
    auto state = std::make_shared<BenchCancelState>();
    // Enrolling before the check is what makes the wake-up stick: a ticket taken after it could
    // miss a cancel that lands in between.
    auto ticket = state->wake.enroll(co_await rt::asio::this_coro::executor);
    EXPECT_FALSE(is_run_cancelled(*state, 1));
    state->cancel_run(1);  // between the check and the wait
    co_return co_await rt::timeout(30s, ticket.wait());
  }());
  EXPECT_TRUE(woke);
}

TEST(BenchDone, WaitReturnsOnceFinishedEvenWhenFinishedFirst) {
  const bool ended = test::run([]() -> rt::Awaitable<bool> {
    auto done = std::make_shared<BenchDoneSignal>();
    // The signal is passed as a parameter because the coroutine outlives this temporary lambda:
    // parameters are kept in the coroutine's frame, captures would die with the lambda.
    auto finisher = rt::spawn([](std::shared_ptr<BenchDoneSignal> d) -> rt::Awaitable<void> {
      co_await rt::sleep(10ms);
      d->finish();
    }(done));
    const bool first = co_await rt::timeout(30s, done->wait_finished());
    // This wait begins after the finish, so it must return from the stored state, not from a new
    // wake-up.
    const bool again = co_await rt::timeout(30s, done->wait_finished());
    co_return first&& again && done->finished.load();
  }());
  EXPECT_TRUE(ended);
}

TEST(BenchStart, ADroppedSenderClosesTheStartSignal) {
  const bool closed = test::run([]() -> rt::Awaitable<bool> {
    auto [tx, rx] = StartSignal::make();
    { auto dropped = std::move(tx); }
    auto got = co_await rx.receive();
    co_return !got.has_value();
  }());
  EXPECT_TRUE(closed);
  const bool fired = test::run([]() -> rt::Awaitable<bool> {
    auto [tx, rx] = StartSignal::make();
    EXPECT_TRUE(tx.send(std::monostate{}));
    auto got = co_await rx.receive();
    co_return got.has_value();
  }());
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace tarn::bench
