// Wakes and cancellations that cross threads. A notifier on another thread may still hold a
// waiter, or wake it, after the runtime it was made for is gone; a cancellation handed to a
// step on another strand may arrive after that step has ended. Only the sanitizer build sees
// a touch of freed state every time; the plain build crashed under load.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "core/rt.hpp"

namespace tarn::rt_cross_thread_test {
namespace {

using rt::Awaitable;

Awaitable<void> park_then_mark(std::shared_ptr<rt::detail::Waiter> w, std::promise<void>* parked,
                               std::shared_ptr<std::atomic<bool>> resumed) {
  parked->set_value();
  co_await w->wait();
  resumed->store(true);
}

// A waiter parked on a runtime's strand when that runtime ends: its task's frame goes with the
// runtime, and the waiter, still held elsewhere, is woken and dropped afterwards.
TEST(WaitTeardown, AWaiterWokenAndDroppedAfterItsRuntimeEndedResumesNothing) {
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<rt::detail::Waiter> w;
  {
    rt::Runtime runtime(1, 1);
    auto strand = rt::asio::make_strand(runtime.executor());
    w = std::make_shared<rt::detail::Waiter>(strand);
    std::promise<void> parked;
    rt::asio::co_spawn(strand, park_then_mark(w, &parked, resumed), rt::asio::detached);
    // The step that reported it also parks the wait: stopping the runtime lets it finish.
    parked.get_future().wait();
  }
  w->wake();
  w->wake();
  w.reset();
  EXPECT_FALSE(resumed->load());
}

// One primitive woken from a thread of its own while its waiter's runtime ends.
struct TeardownWait {
  std::function<void()> wake;
  std::function<Awaitable<bool>()> wait;  // true when it ended by the wake
};
struct TeardownCase {
  std::string_view name;
  TeardownWait (*make)();
};

TeardownWait event_wait() {
  auto ev = std::make_shared<rt::Event>();
  return {[ev] { ev->set(); },
          [ev]() -> Awaitable<bool> {
            co_await ev->wait();
            co_return ev->is_set();
          }};
}

// The waiter takes its ticket, then finds the condition already true and leaves without
// waiting, while the notifier may still be waking that ticket's waiter.
TeardownWait ticket_wait() {
  struct State {
    rt::Notify notify;
    std::atomic<bool> done{false};
  };
  auto st = std::make_shared<State>();
  return {[st] {
            st->done.store(true);
            st->notify.notify_waiters();
          },
          [st]() -> Awaitable<bool> {
            for (;;) {
              auto ticket = st->notify.enroll(co_await rt::asio::this_coro::executor);
              if (st->done.load()) co_return true;
              co_await ticket.wait();
            }
          }};
}

TeardownWait oneshot_wait() {
  auto [tx, rx] = rt::OneShot<int>::make();
  auto sender = std::make_shared<rt::OneShot<int>::Sender>(std::move(tx));
  auto receiver = std::make_shared<rt::OneShot<int>::Receiver>(std::move(rx));
  return {[sender] { sender->send(7); },
          [receiver]() -> Awaitable<bool> { co_return co_await receiver->receive() == 7; }};
}

TEST(WaitTeardown, AWakeFromAnotherThreadRacingTheRuntimesEndTouchesNothingOfIt) {
  for (const TeardownCase& c : std::initializer_list<TeardownCase>{
           {"event", event_wait}, {"notify ticket", ticket_wait}, {"oneshot", oneshot_wait}}) {
    SCOPED_TRACE(c.name);
    constexpr int kRounds = 300;
    int completed = 0;
    for (int round = 0; round < kRounds; ++round) {
      TeardownWait w = c.make();
      std::thread notifier;
      {
        rt::Runtime runtime(1, 1);
        notifier = std::thread(w.wake);
        if (runtime.block_on(w.wait())) ++completed;
      }
      notifier.join();
    }
    EXPECT_EQ(completed, kRounds);
  }
}

Awaitable<void> count_step(std::shared_ptr<std::atomic<int>> steps) {
  steps->fetch_add(1);
  co_return;
}

// Steps on a strand of their own, one after the other, until aborted: an abort often comes
// just as a step ends, and the caller then goes straight on to its next wait.
Awaitable<void> run_steps(rt::Executor strand, std::shared_ptr<std::atomic<int>> steps) {
  for (;;) {
    auto step = rt::run_on(strand, count_step(steps));
    co_await std::move(step);
  }
}

Awaitable<int> step_value(rt::Executor strand) {
  auto ran_on_strand = [](rt::Executor s) -> Awaitable<int> {
    co_return s.target<rt::asio::strand<rt::asio::io_context::executor_type>>()
            ->running_in_this_thread()
        ? 7
        : -1;
  };
  auto step = rt::run_on(strand, ran_on_strand(strand));
  co_return co_await std::move(step);
}

TEST(RunOn, RunsTheStepOnTheGivenStrandAndAnAbortMeetingItsEndReachesNothingFreed) {
  rt::Runtime runtime(4, 1);
  auto strand = rt::asio::make_strand(runtime.io());
  EXPECT_EQ(runtime.block_on(step_value(strand)), 7);
  constexpr int kRounds = 300;
  int aborted = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto task = rt::spawn(runtime.executor(), run_steps(strand, steps));
    while (steps->load() < round % 7 + 1) std::this_thread::yield();
    task.abort();
    auto end = runtime.block_on(task.join());
    if (!end && end.error().kind == rt::TaskEnd::Aborted) ++aborted;
  }
  EXPECT_EQ(aborted, kRounds);
}

}  // namespace
}  // namespace tarn::rt_cross_thread_test
