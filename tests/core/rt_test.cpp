#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/panic.hpp"
#include "core/rt.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using rt::Awaitable;

struct ReleaseFlag {
  std::atomic<bool>* released;
  ~ReleaseFlag() { released->store(true); }
};

// Until `count` reaches `n` (a minute bounds a hang): a spawned task the test waits on has
// begun, which a loaded machine may put off for long.
Awaitable<void> until_count(const std::atomic<int>& count, int n) {
  for (int i = 0; i < 6000 && count.load() < n; ++i) co_await rt::sleep(10ms);
}

Awaitable<int> sleep_holding(std::atomic<bool>* released, std::atomic<int>* holding) {
  ReleaseFlag guard{released};
  ++*holding;
  co_await rt::sleep(1h);
  co_return 1;
}

TEST(Task, AbortedWhileSleepingJoinsPromptlyAndReleasesGuards) {
  std::atomic<bool> released{false};
  auto body = [&]() -> Awaitable<void> {
    std::atomic<int> holding{0};
    auto task = rt::spawn(sleep_holding(&released, &holding));
    co_await until_count(holding, 1);  // an abort before its first step would skip the body
    const auto start = std::chrono::steady_clock::now();
    task.abort();
    auto r = co_await task.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "not after the hour";
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind, rt::TaskEnd::Aborted);
      EXPECT_EQ(r.error().message, "aborted");
    }
  };
  test::run(body());
  EXPECT_TRUE(released.load());
}

Awaitable<void> park_holding(std::atomic<bool>* released, std::atomic<int>* holding) {
  co_await sleep_holding(released, holding);
}

Awaitable<void> own_a_helper(std::atomic<bool>* released, std::atomic<int>* holding) {
  rt::TaskGroup helpers;
  helpers.add(rt::spawn(park_holding(released, holding)));
  co_await rt::sleep(1h);
}

// A group's tasks end with it: its owner dropped (here aborted) aborts them, where a dropped
// handle only detaches; stop() returns once every one has ended and released its guards.
TEST(TaskGroup, ItsTasksEndWithItsOwnerAndStopWaitsForThem) {
  std::atomic<bool> dropped_released{false};
  std::atomic<bool> stopped_released{false};
  auto body = [&]() -> Awaitable<void> {
    std::atomic<int> holding{0};
    auto owner = rt::spawn(own_a_helper(&dropped_released, &holding));
    co_await until_count(holding, 1);
    owner.abort();
    (void)co_await owner.join();
    for (int i = 0; i < 6000 && !dropped_released.load(); ++i) co_await rt::sleep(10ms);
    EXPECT_TRUE(dropped_released.load()) << "the helper outlived its dropped owner";

    rt::TaskGroup group;
    group.add(rt::spawn(park_holding(&stopped_released, &holding)));
    co_await until_count(holding, 2);
    co_await group.stop();
    EXPECT_TRUE(stopped_released.load()) << "stop() returned before the task had ended";
    EXPECT_TRUE(group.tasks().empty());
  };
  test::run(body());
}

Awaitable<void> park_on(std::shared_ptr<rt::Notify> n) {
  co_await n->wait();
}
Awaitable<void> park_on_either(std::shared_ptr<rt::Notify> a, std::shared_ptr<rt::Notify> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (park_on(std::move(a)) || park_on(std::move(b)));
}
Awaitable<int> park_on_blocking() {
  auto slow = [] {
    std::this_thread::sleep_for(200ms);
    return 1;
  };
  co_return co_await rt::spawn_blocking(slow);
}

// A task aborted while parked on a wake-up, on blocking work or in a race of two wake-ups
// ends as aborted, not as a panic of the channel it waited on.
TEST(Task, AbortedWhileParkedIsNotAPanic) {
  int panics = 0;
  core::set_panic_hook([&](std::string_view, std::string_view) { ++panics; });
  auto body = []() -> Awaitable<void> {
    auto notify = std::make_shared<rt::Notify>();
    auto parked = rt::spawn(park_on(notify));
    auto blocked = rt::spawn(park_on_blocking());
    auto racing = rt::spawn(park_on_either(std::make_shared<rt::Notify>(), notify));
    co_await rt::sleep(20ms);
    parked.abort();
    blocked.abort();
    racing.abort();
    for (auto* task : {&parked, &racing}) {
      auto r = co_await task->join();
      EXPECT_FALSE(r.has_value());
      if (!r) {
        EXPECT_EQ(r.error().kind, rt::TaskEnd::Aborted) << r.error().message;
      }
    }
    auto b = co_await blocked.join();
    EXPECT_FALSE(b.has_value());
    if (!b) {
      EXPECT_EQ(b.error().kind, rt::TaskEnd::Aborted);
    }
  };
  test::run(body());
  core::set_panic_hook(nullptr);
  EXPECT_EQ(panics, 0);
}

TEST(Task, JoinYieldsTheValue) {
  auto body = []() -> Awaitable<int> {
    auto task = rt::spawn([]() -> Awaitable<int> { co_return 42; }());
    auto r = co_await task.join();
    co_return r.value();
  };
  EXPECT_EQ(test::run(body()), 42);
}

Awaitable<int> answer() {
  co_return 42;
}

// A task spawned from a strand runs on that strand, with or without a span, so it never runs
// beside the task that spawned it; one spawned on the bare scheduler gets a strand of its own.
TEST(Task, ASpawnedTaskRunsOnItsCallersStrandOrOnAStrandOfItsOwn) {
  using Strand = rt::asio::strand<rt::asio::io_context::executor_type>;
  struct Seen {
    bool on_callers_strand = false;
    bool callers_executor = false;  // the task's executor is the caller's as it is
    bool own_strand = false;        // the task's executor is a strand of its own
  };
  auto body = []() -> Awaitable<std::vector<Seen>> {
    const rt::Executor caller = co_await rt::asio::this_coro::executor;
    const Strand* strand = caller.target<Strand>();
    if (strand == nullptr) throw std::runtime_error("the test body runs on no strand");
    auto look = [strand, caller]() -> Awaitable<Seen> {
      const rt::Executor own = co_await rt::asio::this_coro::executor;
      co_return Seen{strand->running_in_this_thread(), own == caller,
                     own.target<rt::asio::strand<rt::Executor>>() != nullptr};
    };
    auto span = std::make_shared<const log::Span>(log::Span{"look", {}});
    // Named handles: GCC 12 mishandles temporaries inside a co_await's operand.
    const auto plain = rt::spawn(caller, look());
    const auto spanned = rt::spawn_in_span(caller, span, look());
    const auto bare = rt::spawn(rt::executor(), look());
    std::vector<Seen> seen;
    for (const auto* task : {&plain, &spanned, &bare}) {
      auto end = co_await task->join();
      seen.push_back(end.value());
    }
    co_return seen;
  };
  const auto seen = test::run(body(), 4);
  // Where the bare task's first step runs (inline or on another thread) is the scheduler's
  // choice, so whether the caller's strand is running there is not asked of it.
  struct Expected {
    std::optional<bool> on_callers_strand;
    bool callers_executor;
    bool own_strand;
  };
  const Expected expected[] = {{true, true, false}, {true, false, false}, {{}, false, true}};
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (expected[i].on_callers_strand) {
      EXPECT_EQ(seen[i].on_callers_strand, *expected[i].on_callers_strand) << "case " << i;
    }
    EXPECT_EQ(seen[i].callers_executor, expected[i].callers_executor) << "case " << i;
    EXPECT_EQ(seen[i].own_strand, expected[i].own_strand) << "case " << i;
  }
}

// A task's executor inside a span says how it blocks as the executor it wraps does, in its
// possibly-blocking and its never-blocking variant, whichever way the wrapped one blocks.
TEST(SpanExecutor, SaysHowItBlocksAsTheExecutorItWraps) {
  namespace execution = rt::asio::execution;
  rt::asio::io_context io;
  const rt::Executor strand = rt::asio::make_strand(io);
  const rt::Executor never_strand = rt::asio::require(strand, execution::blocking.never);
  auto span = std::make_shared<const log::Span>(log::Span{"blocks", {}});
  const rt::Executor spanned = rt::SpanExecutor<rt::Executor>(strand, span);
  const rt::Executor spanned_never = rt::SpanExecutor<rt::Executor>(never_strand, span);
  struct Case {
    const char* name;
    rt::Executor ex;
    execution::blocking_t expected;
  };
  const Case cases[] = {
      {"as built", spanned, execution::blocking.possibly},
      {"required never", rt::asio::require(spanned, execution::blocking.never),
       execution::blocking.never},
      {"preferred possibly again",
       rt::asio::prefer(rt::asio::require(spanned, execution::blocking.never),
                        execution::blocking.possibly),
       execution::blocking.possibly},
      {"wrapping a never-blocking one", spanned_never, execution::blocking.never},
  };
  ASSERT_EQ(rt::asio::query(strand, execution::blocking), execution::blocking.possibly);
  for (const auto& c : cases) {
    EXPECT_EQ(rt::asio::query(c.ex, execution::blocking), c.expected) << c.name;
  }
}

// The spawn machinery still clears the task's cancellation slot after the task has set its
// end; a handle joined and dropped at once must not leave it touching freed state. Only the
// sanitizer build sees the fault every time; the plain build crashed under load.
TEST(Task, HandlesJoinedAndDroppedAtOnceLeaveNothingFreedInUse) {
  auto body = []() -> Awaitable<int> {
    int sum = 0;
    for (int round = 0; round < 200; ++round) {
      auto ex = co_await rt::asio::this_coro::executor;
      auto span = std::make_shared<const log::Span>(log::Span{"round", {}});
      std::optional<rt::Task<int>> plain = rt::spawn(answer());
      std::optional<rt::Task<int>> spanned = rt::spawn_in_span(ex, std::move(span), answer());
      sum += (co_await plain->join()).value_or(0) + (co_await spanned->join()).value_or(0);
      plain.reset();
      spanned.reset();
    }
    // Gives the last round's entry points time to finish before the runtime goes away.
    co_await rt::sleep(std::chrono::milliseconds(20));
    co_return sum;
  };
  EXPECT_EQ(test::run(body(), 4), 200 * 84);
}

TEST(Task, EscapingExceptionIsAPanicReportedWithItsLocation) {
  std::string message, location;
  core::set_panic_hook([&](std::string_view m, std::string_view l) {
    message = m;
    location = l;
  });
  auto body = []() -> Awaitable<rt::TaskResult<void>> {
    auto task = rt::spawn([]() -> Awaitable<void> {
      TARN_PANIC("boom 7");
      co_return;
    }());
    co_return co_await task.join();
  };
  auto r = test::run(body());
  core::set_panic_hook(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, rt::TaskEnd::Panicked);
  EXPECT_EQ(message, "boom 7");
  EXPECT_NE(location.find("rt_test.cpp:"), std::string::npos) << location;
}

TEST(Notify, StoredWakeUpEndsTheNextWaitAtOnce) {
  auto body = []() -> Awaitable<bool> {
    rt::Notify n;
    n.notify_one();
    n.notify_one();  // only one wake-up is kept
    co_await n.wait();
    const bool second_waits = !(co_await rt::timeout(50ms, n.wait()));
    co_return second_waits;
  };
  EXPECT_TRUE(test::run(body()));
}

TEST(Notify, NotifyWaitersWakesAllPresentAndStoresNothing) {
  auto body = []() -> Awaitable<int> {
    rt::Notify n;
    std::atomic<int> woken{0};
    std::atomic<int> waiting{0};
    auto waiter = [&]() -> Awaitable<void> {
      ++waiting;  // the wait below parks without suspending first
      co_await n.wait();
      ++woken;
    };
    auto a = rt::spawn(waiter());
    auto b = rt::spawn(waiter());
    co_await until_count(waiting, 2);
    n.notify_waiters();
    (void)co_await a.join();
    (void)co_await b.join();
    const bool stored = co_await rt::timeout(30ms, n.wait());
    co_return stored ? -1 : woken.load();
  };
  EXPECT_EQ(test::run(body()), 2);
}

TEST(Notify, AnEnrolledTicketKeepsANotificationThatCameBeforeItsWait) {
  auto body = []() -> Awaitable<std::pair<bool, bool>> {
    rt::Notify n;
    const auto ex = co_await rt::asio::this_coro::executor;
    auto early = n.enroll(ex);
    n.notify_waiters();  // between the waiter's test and its wait
    const bool kept = co_await rt::timeout(1s, early.wait());
    { auto dropped = n.enroll(ex); }
    n.notify_one();  // the dropped ticket left the queue: the wake-up is stored
    const bool stored = co_await rt::timeout(1s, n.wait());
    co_return std::pair{kept, stored};
  };
  EXPECT_EQ(test::run(body()), std::pair(true, true));
}

TEST(Notify, ATicketWhoseWaitLostARaceKeepsTheNextNotification) {
  // The wait that loses `a || b` is cancelled; a notification that comes before the ticket
  // is waited on again must still end its next wait (a waiter built on a channel refused
  // every wake-up after such a cancelled wait until it waited again).
  auto body = []() -> Awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    rt::Notify n;
    auto ticket = n.enroll(co_await rt::asio::this_coro::executor);
    auto lost = ticket.wait() || rt::sleep(10ms);
    co_await std::move(lost);
    n.notify_waiters();
    auto again = ticket.wait();
    co_return co_await rt::timeout(1s, std::move(again));
  };
  EXPECT_TRUE(test::run(body()));
}

TEST(Timeout, GivesNulloptWhenTheLimitPassesFirst) {
  auto body = []() -> Awaitable<std::pair<bool, bool>> {
    auto slow = co_await rt::timeout(20ms, []() -> Awaitable<int> {
      co_await rt::sleep(10s);
      co_return 1;
    }());
    auto fast = co_await rt::timeout(5s, []() -> Awaitable<int> { co_return 2; }());
    co_return std::pair{slow.has_value(), fast == 2};
  };
  auto [slow, fast] = test::run(body());
  EXPECT_FALSE(slow);
  EXPECT_TRUE(fast);
}

TEST(SpawnBlocking, RunsOffTheSchedulerAndReturnsTheValue) {
  auto body = []() -> Awaitable<bool> {
    const auto caller = std::this_thread::get_id();
    auto other = co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
    co_return other != caller;
  };
  EXPECT_TRUE(test::run(body()));
}

// Blocks a pool thread until `flag` is set (a minute bounds a hang); true when it was.
bool wait_on_pool(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag.load(); ++i) std::this_thread::sleep_for(10ms);
  return flag.load();
}

// Blocks a pool thread until its job's caller has gone (a minute bounds a hang).
bool wait_on_pool_stop() {
  for (int i = 0; i < 6000 && !rt::blocking_stop_requested(); ++i)
    std::this_thread::sleep_for(10ms);
  return rt::blocking_stop_requested();
}

Awaitable<void> until_set(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag.load(); ++i) co_await rt::sleep(10ms);
}

struct HeldJob {
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> let_go{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> guard_released{false};
  std::string read_from_frame;
};

// Holds a guard and a local that its blocking job reads by reference once its caller is gone.
Awaitable<int> guarded_job(HeldJob* h) {
  ReleaseFlag guard{&h->guard_released};
  std::string local(64, 'x');
  auto job = [h, &local] {
    h->started = true;
    h->saw_stop = wait_on_pool_stop();
    (void)wait_on_pool(h->let_go);
    h->read_from_frame = local;
    h->ended = true;
    return 1;
  };
  co_return co_await rt::spawn_blocking(job);
}

// An aborted task whose job is still running keeps its frame and its guards until the job
// has returned; the abort raises the job's stop flag, and the task ends as aborted.
TEST(SpawnBlocking, AnAbortedCallerHoldsItsGuardsUntilItsJobHasStopped) {
  HeldJob h;
  auto body = [&h]() -> Awaitable<void> {
    auto task = rt::spawn(guarded_job(&h));
    co_await until_set(h.started);
    task.abort();
    co_await until_set(h.saw_stop);
    EXPECT_TRUE(h.saw_stop.load()) << "the abort did not reach the job";
    EXPECT_FALSE(task.is_finished()) << "the task ended while its job ran";
    EXPECT_FALSE(h.guard_released.load()) << "the guard went before the job ended";
    h.let_go = true;
    auto r = co_await task.join();
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(!r.has_value() && r.error().kind == rt::TaskEnd::Aborted);
    EXPECT_TRUE(h.ended.load());
    EXPECT_TRUE(h.guard_released.load());
  };
  test::run(body());
  EXPECT_EQ(h.read_from_frame, std::string(64, 'x'));
}

Awaitable<void> helped_by(HeldJob* h, bool finish) {
  auto helper = [](HeldJob* job) -> Awaitable<void> { (void)co_await guarded_job(job); };
  rt::TaskGroup helpers;
  helpers.add(rt::spawn(helper(h)));
  // The work is over at once, or never: only the owner's abort ends the wait.
  auto done = finish ? rt::sleep(0ms) : rt::sleep(1h);
  co_await helpers.stop_after(std::move(done));
}

// A scope that stops its helpers after their work stops them on every way out: when it is
// aborted while it waits, it still ends only once each helper has ended and released what it
// held, and the abort goes on after that; when the work is over it returns.
TEST(TaskGroup, StopAfterWaitsForTheHelpersAlsoWhenTheScopeIsAborted) {
  for (const bool aborted : {true, false}) {
    SCOPED_TRACE(aborted ? "aborted" : "work over");
    HeldJob h;
    auto body = [&h, aborted]() -> Awaitable<void> {
      auto owner = rt::spawn(helped_by(&h, !aborted));
      co_await until_set(h.started);
      if (aborted) owner.abort();
      co_await until_set(h.saw_stop);
      EXPECT_TRUE(h.saw_stop.load()) << "the stop did not reach the helper's job";
      EXPECT_FALSE(owner.is_finished()) << "the scope ended while its helper ran";
      h.let_go = true;
      auto r = co_await owner.join();
      EXPECT_EQ(r.has_value(), !aborted);
      EXPECT_TRUE(h.guard_released.load());
    };
    test::run(body());
  }
}

// A race that cuts a blocking job short waits for it: its stop flag is raised and what the
// job reads of the frame stays.
TEST(SpawnBlocking, ATimeoutRaisesTheStopFlagAndWaitsForTheJob) {
  auto body = []() -> Awaitable<std::pair<bool, bool>> {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto job = [ended] {
      const bool stopped = wait_on_pool_stop();
      ended->store(true);
      return stopped;
    };
    auto raced = co_await rt::timeout(20ms, rt::spawn_blocking(job));
    co_return std::pair{raced.has_value(), ended->load()};
  };
  auto [finished, ended] = test::run(body());
  EXPECT_FALSE(finished);
  EXPECT_TRUE(ended) << "the timeout returned before its job had stopped";
}

// A detached job (a driver call that may hang) lets its aborted caller go at once; it owns
// what it reads.
TEST(SpawnBlocking, ADetachedJobLetsItsAbortedCallerGo) {
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto body = [&]() -> Awaitable<void> {
    auto job = [let_go, ended, started] {
      started->store(true);
      (void)wait_on_pool(*let_go);
      ended->store(true);
      return 1;
    };
    auto task = rt::spawn(rt::spawn_blocking_detached(job));
    co_await until_set(*started);
    task.abort();
    auto r = co_await task.join();
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(ended->load()) << "the abort waited for the job";
    let_go->store(true);
    co_await until_set(*ended);
  };
  test::run(body());
  EXPECT_TRUE(ended->load());
}

// The malloc arenas the process has: one line per heap in glibc's report.
int malloc_heap_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  if (out == nullptr) return -1;
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int heaps = 0;
  for (auto at = report.find("<heap nr="); at != std::string::npos;
       at = report.find("<heap nr=", at + 1)) {
    ++heaps;
  }
  return heaps;
}

// Every scheduler thread and every blocking thread allocates at the same moment (each
// holds its job until all have one), in a process of its own: with an arena per thread
// the memory of a task that moved between threads would be held once per arena.
TEST(Runtime, AllItsThreadsAllocateFromOneMallocArena) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr unsigned kThreads = 4;
        rt::Runtime runtime(kThreads, kThreads);
        std::latch all_busy(2 * kThreads);
        std::atomic<int> done{0};
        auto allocate = [&] {
          all_busy.arrive_and_wait();
          std::vector<std::unique_ptr<char[]>> blocks;
          for (int i = 0; i < 64; ++i) blocks.push_back(std::make_unique<char[]>(4096));
          ++done;
        };
        for (unsigned i = 0; i < kThreads; ++i) {
          boost::asio::post(runtime.io(), allocate);
          runtime.post_blocking(allocate);
        }
        while (done.load() < static_cast<int>(2 * kThreads)) std::this_thread::yield();
        std::_Exit(malloc_heap_count());
      },
      ::testing::ExitedWithCode(1), "");
}

std::size_t process_thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An idle runtime keeps no blocking thread it never needed: a thread starts only when every
// started one is busy, and never past the limit; queued work then waits for a free one.
TEST(Runtime, BlockingThreadsStartOnlyWhenAllAreBusyAndStayWithinTheLimit) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int finished = 0;
  bool released = false;
  std::set<std::thread::id> job_threads;
  auto job = [&] {
    std::unique_lock lock(m);
    ++running;
    job_threads.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    ++finished;
    cv.notify_all();
  };
  const std::size_t before = process_thread_count();
  rt::Runtime runtime(1, 3);
  EXPECT_EQ(process_thread_count() - before, 1u) << "only the scheduler's thread at start";
  for (int i = 0; i < 3; ++i) runtime.post_blocking(job);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return running == 3; });
  }
  EXPECT_EQ(process_thread_count() - before, 4u);
  runtime.post_blocking(job);
  {
    const std::lock_guard lock(m);
    EXPECT_EQ(running, 3) << "the fourth job ran while three held every thread";
  }
  EXPECT_EQ(process_thread_count() - before, 4u) << "a thread past the limit of three";
  {
    const std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return finished == 4; });
  }
  EXPECT_EQ(running, 4);
  EXPECT_EQ(job_threads.size(), 3u);
  EXPECT_EQ(process_thread_count() - before, 4u);
}

TEST(Semaphore, PermitsAreGuardsAndWaitersAreServedInOrder) {
  auto body = []() -> Awaitable<std::string> {
    rt::Semaphore sem(1);
    std::string order;
    auto p = co_await sem.acquire();
    EXPECT_FALSE(sem.try_acquire().has_value());
    std::atomic<int> queued{0};
    auto waiter = [&](char c) -> Awaitable<void> {
      ++queued;  // the acquire below queues without suspending first
      auto permit = co_await sem.acquire();
      order += c;
      co_await rt::sleep(5ms);
    };
    auto a = rt::spawn(waiter('a'));
    co_await until_count(queued, 1);
    auto b = rt::spawn(waiter('b'));
    co_await until_count(queued, 2);
    p.release();
    (void)co_await a.join();
    (void)co_await b.join();
    co_return order;
  };
  EXPECT_EQ(test::run(body()), "ab");
}

TEST(OneShot, DroppedSenderGivesNullopt) {
  auto body = []() -> Awaitable<std::pair<std::optional<int>, std::optional<int>>> {
    auto [tx1, rx1] = rt::OneShot<int>::make();
    tx1.send(5);
    auto [tx2, rx2] = rt::OneShot<int>::make();
    { auto dropped = std::move(tx2); }
    co_return std::pair{co_await rx1.receive(), co_await rx2.receive()};
  };
  auto [a, b] = test::run(body());
  EXPECT_EQ(a, 5);
  EXPECT_EQ(b, std::nullopt);
}

TEST(Channel, TrySendRefusesWhenFullAndSendWithinTimesOut) {
  auto body = []() -> Awaitable<std::tuple<bool, bool, bool>> {
    rt::Channel<int> ch(co_await boost::asio::this_coro::executor, 1);
    const bool first = rt::try_send(ch, 1);
    const bool second = rt::try_send(ch, 2);
    const bool within = co_await rt::send_within(ch, 3, 20ms);
    co_return std::tuple{first, second, within};
  };
  auto [first, second, within] = test::run(body());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(within);
}

// How a parked receive gives up: the other branch of a race wins, or its task is aborted.
struct ReceiveCancel {
  std::string_view name;
  Awaitable<bool> (*cancel)(rt::Channel<int>&);  // true when the receive ended without a value
};

Awaitable<bool> receive_loses_race(rt::Channel<int>& ch) {
  auto r = co_await rt::timeout(10ms, ch.receive());
  co_return !r.has_value();
}

Awaitable<bool> receive_task_aborted(rt::Channel<int>& ch) {
  auto parked = rt::spawn(ch.receive());
  co_await rt::sleep(10ms);
  parked.abort();
  auto end = co_await parked.join();
  co_return !end.has_value() && end.error().kind == rt::TaskEnd::Aborted;
}

TEST(Channel, ACancelledReceiveLeavesLaterSendsAndTheNextReceiveUnharmed) {
  for (const ReceiveCancel& c : std::initializer_list<ReceiveCancel>{
           {"lost race", receive_loses_race}, {"aborted task", receive_task_aborted}}) {
    SCOPED_TRACE(c.name);
    auto body = [&]() -> Awaitable<std::tuple<bool, bool, bool, std::optional<int>>> {
      rt::Channel<int> ch(co_await boost::asio::this_coro::executor, 2);
      const bool gave_up = co_await c.cancel(ch);
      const bool first = rt::try_send(ch, 7);
      const bool second = rt::try_send(ch, 8);
      auto got = co_await rt::timeout(5s, ch.receive());
      co_return std::tuple{gave_up, first, second, got ? *got : std::nullopt};
    };
    auto [gave_up, first, second, got] = test::run(body(), 4);
    EXPECT_TRUE(gave_up);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(got, 7);
  }
}

Awaitable<int> ends_at_once() {
  co_return 0;
}

// `a || b` starts b after a has already ended and cancels b only once b has begun: a receive
// placed there that took a queued item at once would lose it with its discarded result.
TEST(Channel, AReceiveThatLosesARaceToABranchEndingAtOnceLeavesTheItemQueued) {
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    struct Seen {
      std::size_t winner = 9;
      std::size_t queued_after = 0;
      std::optional<int> next;
    };
    auto body = []() -> Awaitable<Seen> {
      using namespace boost::asio::experimental::awaitable_operators;
      Seen s;
      rt::Channel<int> ch(co_await boost::asio::this_coro::executor, 2);
      rt::try_send(ch, 7);
      rt::try_send(ch, 8);
      auto first = ends_at_once();
      auto race = co_await (std::move(first) || ch.receive());
      s.winner = race.index();
      s.queued_after = ch.size();
      auto next = co_await rt::timeout(5s, ch.receive());
      if (next) s.next = *next;
      co_return s;
    };
    Seen s = test::run(body(), threads);
    EXPECT_EQ(s.winner, 0U);
    EXPECT_EQ(s.queued_after, 2U);
    EXPECT_EQ(s.next, 7);
  }
}

// A send whose caller has already given up (it lost a race) still goes through when there is
// room, as a send that needs no wait; only one that would have to wait for room is refused.
TEST(Channel, ASendWhoseCallerGaveUpGoesThroughOnlyWhenThereIsRoom) {
  enum class Outcome { NotRun, Sent, Refused, Aborted };
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "room" : "full");
    struct Seen {
      Outcome outcome = Outcome::NotRun;
      std::vector<int> queued;
    };
    auto body = [room]() -> Awaitable<Seen> {
      using namespace boost::asio::experimental::awaitable_operators;
      Seen s;
      rt::Channel<int> ch(co_await boost::asio::this_coro::executor, 2);
      rt::try_send(ch, 1);
      if (!room) rt::try_send(ch, 2);
      auto late_send = [&]() -> Awaitable<int> {
        // Steps aside first, so the race has cancelled this branch when the send starts; the
        // coroutine's own refusal of every await once cancelled is turned off, so that the
        // channel decides.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        const auto ex = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        try {
          const bool sent = co_await ch.send(5);
          s.outcome = sent ? Outcome::Sent : Outcome::Refused;
        } catch (const boost::system::system_error& e) {
          if (e.code() == boost::asio::error::operation_aborted) s.outcome = Outcome::Aborted;
        }
        co_return 0;
      };
      auto first = ends_at_once();
      auto second = late_send();
      (void)co_await (std::move(first) || std::move(second));
      while (auto item = ch.try_receive()) s.queued.push_back(*item);
      co_return s;
    };
    Seen s = test::run(body(), 2);
    EXPECT_EQ(s.outcome, room ? Outcome::Sent : Outcome::Aborted);
    const std::vector<int> expected = room ? std::vector<int>{1, 5} : std::vector<int>{1, 2};
    EXPECT_EQ(s.queued, expected);
  }
}

// Receives that give up and sends that give up race the items they are handed, on several
// threads: every item sent is received exactly once, and one whose send gave up is not sent.
TEST(Channel, CancelledReceivesAndSendsRacingHandOversLoseAndRepeatNothing) {
  constexpr int kItems = 20000;
  constexpr int kProducers = 2;
  constexpr int kConsumers = 3;
  rt::Runtime runtime(4, 1);
  auto ch = std::make_shared<rt::Channel<int>>(runtime.executor(), 4);
  auto seen = std::make_shared<std::vector<std::atomic<int>>>(kItems);
  auto received = std::make_shared<std::atomic<int>>(0);
  auto producers_done = std::make_shared<std::atomic<int>>(0);
  auto produce = [=](int first) -> Awaitable<void> {
    for (int i = first; i < kItems; i += kProducers) {
      // A limit this short often ends the wait in the instant a receive makes room.
      const auto limit = std::chrono::microseconds(i % 3 * 5);
      while (!co_await ch->send_within(i, limit)) {
      }
    }
    producers_done->fetch_add(1);
  };
  auto consume = [=](int salt) -> Awaitable<void> {
    // Once every producer is done, a long run of empty receives means nothing is left.
    int idle = 0;
    for (int round = salt; received->load() < kItems && idle < 2000; ++round) {
      const auto limit = std::chrono::microseconds(round % 4 * 10);
      auto got = co_await rt::timeout(limit, ch->receive());
      if (got && *got) {
        (*seen)[static_cast<std::size_t>(**got)].fetch_add(1);
        received->fetch_add(1);
        idle = 0;
      } else if (producers_done->load() == kProducers) {
        ++idle;
      }
    }
  };
  std::vector<rt::Task<void>> tasks;
  for (int p = 0; p < kProducers; ++p) tasks.push_back(rt::spawn(runtime.executor(), produce(p)));
  for (int c = 0; c < kConsumers; ++c) tasks.push_back(rt::spawn(runtime.executor(), consume(c)));
  for (auto& t : tasks) {
    auto end = runtime.block_on(t.join());
    EXPECT_TRUE(end.has_value());
  }
  EXPECT_EQ(received->load(), kItems);
  int wrong = 0;
  for (int i = 0; i < kItems; ++i) {
    if ((*seen)[static_cast<std::size_t>(i)].load() != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST(Channel, AFullChannelRefusesThenTakesTheWaitingSendOnceRoomAppears) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(capacity);
    struct Seen {
      std::size_t queued = 0;
      bool timed_out = false;
      bool waited_in = false;
      std::vector<int> order;
    };
    auto body = [capacity]() -> Awaitable<Seen> {
      Seen s;
      auto ch =
          std::make_shared<rt::Channel<int>>(co_await boost::asio::this_coro::executor, capacity);
      for (int i = 0; rt::try_send(*ch, i); ++i) ++s.queued;
      s.timed_out = !co_await rt::send_within(*ch, 100, 20ms);
      auto waiting = rt::spawn(rt::send_within(*ch, 101, 60s));
      co_await rt::sleep(10ms);
      for (std::size_t i = 0; i <= capacity; ++i) {
        auto got = co_await rt::timeout(60s, ch->receive());
        if (got && *got) s.order.push_back(**got);
      }
      auto end = co_await waiting.join();
      s.waited_in = end.has_value() && *end;
      co_return s;
    };
    Seen s = test::run(body());
    EXPECT_EQ(s.queued, capacity);
    EXPECT_TRUE(s.timed_out);
    EXPECT_TRUE(s.waited_in);
    std::vector<int> expected;
    for (std::size_t i = 0; i < capacity; ++i) expected.push_back(static_cast<int>(i));
    expected.push_back(101);
    EXPECT_EQ(s.order, expected);
  }
}

// A receive and a send that count themselves as begun: each then parks without suspending
// first, and only a begun one holds on to the channel's state.
Awaitable<std::optional<int>> counted_receive(rt::Channel<int>& ch, std::atomic<int>& begun) {
  ++begun;
  co_return co_await ch.receive();
}
Awaitable<bool> counted_send(rt::Channel<int>& ch, int v, std::atomic<int>& begun) {
  ++begun;
  co_return co_await ch.send(v);
}

// Receivers parked on an empty channel and senders parked on a full one all resume when the
// channel is closed, whether by close() or by its destruction; what was queued is dropped.
TEST(Channel, ClosingOrDestroyingWakesEveryParkedReceiverAndSender) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    struct Seen {
      int receivers_ended = 0;
      int senders_refused = 0;
      bool refused_after = false;
      bool nothing_after = false;
    };
    auto body = [destroy]() -> Awaitable<Seen> {
      Seen s;
      const auto ex = co_await boost::asio::this_coro::executor;
      auto empty = std::make_unique<rt::Channel<int>>(ex, 2);
      auto full = std::make_unique<rt::Channel<int>>(ex, 1);
      rt::try_send(*full, 1);
      std::vector<rt::Task<std::optional<int>>> receivers;
      std::vector<rt::Task<bool>> senders;
      std::atomic<int> begun{0};
      for (int i = 0; i < 3; ++i) {
        receivers.push_back(rt::spawn(counted_receive(*empty, begun)));
        senders.push_back(rt::spawn(counted_send(*full, 10 + i, begun)));
      }
      co_await until_count(begun, 6);
      if (destroy) {
        empty.reset();
        full.reset();
      } else {
        empty->close();
        full->close();
        s.refused_after = !rt::try_send(*empty, 5) && !empty->is_open();
        auto after = co_await full->receive();
        s.nothing_after = !after.has_value();
      }
      for (auto& r : receivers) {
        auto end = co_await rt::timeout(60s, r.join());
        if (end && end->has_value() && !**end) ++s.receivers_ended;
      }
      for (auto& t : senders) {
        auto end = co_await rt::timeout(60s, t.join());
        if (end && end->has_value() && !**end) ++s.senders_refused;
      }
      co_return s;
    };
    Seen s = test::run(body(), 4);
    EXPECT_EQ(s.receivers_ended, 3);
    EXPECT_EQ(s.senders_refused, 3);
    if (!destroy) {
      EXPECT_TRUE(s.refused_after);
      EXPECT_TRUE(s.nothing_after);
    }
  }
}

TEST(Channel, EachProducersItemsArriveInTheOrderItSentThem) {
  constexpr int kProducers = 3;
  constexpr int kEach = 2000;
  auto body = []() -> Awaitable<std::vector<std::vector<int>>> {
    auto ch = std::make_shared<rt::Channel<std::pair<int, int>>>(
        co_await boost::asio::this_coro::executor, 4);
    auto produce = [ch](int p) -> Awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        if (!rt::try_send(*ch, std::pair{p, i})) co_await ch->send(std::pair{p, i});
      }
    };
    std::vector<rt::Task<void>> producers;
    for (int p = 0; p < kProducers; ++p) producers.push_back(rt::spawn(produce(p)));
    std::vector<std::vector<int>> got(kProducers);
    for (int n = 0; n < kProducers * kEach; ++n) {
      auto item = co_await rt::timeout(5s, ch->receive());
      if (!item || !*item) break;
      got[static_cast<std::size_t>((*item)->first)].push_back((*item)->second);
    }
    for (auto& p : producers) (void)co_await p.join();
    co_return got;
  };
  auto got = test::run(body(), 4);
  std::vector<int> in_order(kEach);
  for (int i = 0; i < kEach; ++i) in_order[static_cast<std::size_t>(i)] = i;
  for (const auto& g : got) EXPECT_EQ(g, in_order);
}

// "At once" is told from "after an interval" by half an interval: with a one-second interval
// that margin holds on a loaded machine, where a timer can fire tens of milliseconds late.
TEST(Interval, FirstTickAtOnceAndMissedTicksMadeUp) {
  constexpr std::chrono::milliseconds kPeriod = 1s;
  auto body = [&]() -> Awaitable<std::pair<rt::Clock::duration, rt::Clock::duration>> {
    rt::Interval iv(kPeriod);
    const auto t0 = rt::Clock::now();
    co_await iv.tick();
    const auto first = rt::Clock::now() - t0;
    co_await rt::sleep(3 * kPeriod + kPeriod * 6 / 10);  // misses three ticks
    const auto t1 = rt::Clock::now();
    co_await iv.tick();
    co_await iv.tick();
    co_await iv.tick();
    co_return std::pair{first, rt::Clock::now() - t1};
  };
  auto [first, catch_up] = test::run(body());
  EXPECT_LT(first, kPeriod / 2);
  EXPECT_LT(catch_up, kPeriod / 2) << "the three missed ticks come at once, not an interval apart";
}

}  // namespace
}  // namespace tarn
