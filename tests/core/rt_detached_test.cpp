// Detached jobs that never return: they hold threads of their own, never the waited pool's,
// never one another's; a lane bounds how many of one kind hold a thread; the runtime's end
// does not wait for them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/rt.hpp"
#include "support/eventually.hpp"
#include "support/thread_starts_left.hpp"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// A gate that stuck jobs wait at. A watchdog opens it once the hang bound has passed, so a
// runtime that lets stuck jobs hold what other work needs fails the test instead of hanging
// it.
class Gate {
 public:
  explicit Gate(std::chrono::seconds watchdog = 60s)
      : watchdog_([this, watchdog](std::stop_token stop) {
          std::unique_lock lock(m_);
          cv_.wait_for(lock, stop, watchdog, [this] { return open_; });
          open_ = true;
          cv_.notify_all();
        }) {}
  ~Gate() { open(); }

  // Blocks until the gate opens.
  void pass() {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --waiting_;
    cv_.notify_all();
  }
  void open() {
    {
      const std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) {
      watchdog_.request_stop();
      watchdog_.join();
    }
  }
  bool is_open() {
    const std::lock_guard lock(m_);
    return open_;
  }
  // Until `n` jobs wait at the gate (or it opened).
  bool wait_for_waiting(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_ >= n || open_; });
    return waiting_ >= n;
  }
  int waiting() {
    const std::lock_guard lock(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable_any cv_;
  bool open_ = false;
  int waiting_ = 0;
  std::jthread watchdog_;
};

// The runtime's threads are gone once it has ended and its stuck jobs have returned.
bool detached_threads_gone() {
  return test::eventually([] {
    return rt::Runtime::busy_detached_threads() == 0 && rt::Runtime::detached_threads_alive() == 0;
  });
}

// More detached jobs that never return than the waited pool has threads: a waited job and
// another detached job still run while they hang.
TEST(DetachedJobs, StuckOnesNeverKeepWaitedOrOtherDetachedJobsFromRunning) {
  constexpr int kStuck = 40;  // the waited pool has 32 threads
  auto gate = std::make_shared<Gate>();
  {
    rt::Runtime runtime(2);
    std::vector<rt::Task<void>> stuck;
    for (int i = 0; i < kStuck; ++i) {
      auto job = [gate] { gate->pass(); };
      stuck.push_back(rt::spawn(runtime.executor(), rt::spawn_blocking_detached(std::move(job))));
    }
    // Every one of them holds a thread of its own.
    EXPECT_TRUE(gate->wait_for_waiting(kStuck)) << gate->waiting() << " of " << kStuck << " ran";

    auto waited = [gate] { return !gate->is_open(); };
    EXPECT_TRUE(runtime.block_on(rt::spawn_blocking(std::move(waited))))
        << "the waited job ran only once the stuck detached jobs had returned";
    auto detached = [gate] { return !gate->is_open(); };
    EXPECT_TRUE(runtime.block_on(rt::spawn_blocking_detached(std::move(detached))))
        << "another detached job ran only once the stuck ones had returned";

    gate->open();
    for (auto& t : stuck) EXPECT_TRUE(runtime.block_on(t.join()).has_value());
  }
  EXPECT_TRUE(detached_threads_gone());
}

// The runtime's end does not wait for a detached job that never returns; the job's thread
// ends alone once it does, without the runtime.
TEST(DetachedJobs, TheRuntimesEndLeavesAStuckJobBehind) {
  auto gate = std::make_shared<Gate>();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto runtime = std::make_unique<rt::Runtime>(1);
  runtime->post_detached([gate, returned] {
    gate->pass();
    returned->store(true);
  });
  ASSERT_TRUE(gate->wait_for_waiting(1));
  auto ending = std::async(std::launch::async, [&runtime] { runtime.reset(); });
  ending.wait();
  EXPECT_FALSE(gate->is_open()) << "the runtime's end waited for the stuck job";
  EXPECT_EQ(rt::Runtime::busy_detached_threads(), 1u);
  gate->open();
  EXPECT_TRUE(test::eventually([&] { return returned->load(); }));
  EXPECT_TRUE(detached_threads_gone());
}

// A lane runs at most its limit of jobs at once; the rest wait on no thread and run, in
// order, as places free. Jobs outside the lane are not held up by it.
TEST(DetachedJobs, ALaneHoldsAtMostItsLimitOfThreads) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<std::atomic<int>>(0);
  {
    rt::Runtime runtime(1);
    const rt::DetachedLane lane(2);
    const std::size_t before = rt::Runtime::detached_threads_alive();
    std::vector<rt::Task<void>> jobs;
    for (int i = 0; i < 5; ++i) {
      auto job = [gate, done] {
        gate->pass();
        ++*done;
      };
      jobs.push_back(
          rt::spawn(runtime.executor(), rt::spawn_blocking_detached(&lane, std::move(job))));
    }
    ASSERT_TRUE(gate->wait_for_waiting(2));
    auto outside = [] { return 7; };
    EXPECT_EQ(runtime.block_on(rt::spawn_blocking_detached(std::move(outside))), 7);
    EXPECT_EQ(gate->waiting(), 2) << "the lane ran more than its limit at once";
    EXPECT_LE(rt::Runtime::detached_threads_alive() - before, 3u);
    gate->open();
    for (auto& t : jobs) EXPECT_TRUE(runtime.block_on(t.join()).has_value());
    EXPECT_EQ(done->load(), 5);
  }
  EXPECT_TRUE(detached_threads_gone());
}

// A runtime that ends drops the lane's waiting jobs and hands their places back: a later
// runtime's jobs in the same lane still run.
TEST(DetachedJobs, ALaneOutlivesARuntimeThatEndedWithJobsWaitingInIt) {
  const rt::DetachedLane lane(1);
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    rt::Runtime runtime(1);
    runtime.post_detached([gate] { gate->pass(); }, &lane);
    ASSERT_TRUE(gate->wait_for_waiting(1));
    for (int i = 0; i < 3; ++i) runtime.post_detached([ran] { ++*ran; }, &lane);
  }
  gate->open();
  ASSERT_TRUE(detached_threads_gone());
  EXPECT_EQ(ran->load(), 0) << "a job of an ended runtime ran";
  rt::Runtime runtime(1);
  auto after = [] { return 1; };
  EXPECT_EQ(runtime.block_on(rt::spawn_blocking_detached(&lane, std::move(after))), 1);
}

using test::ThreadStartsLeft;

// What became of a detached job: "ran", or the error its caller got.
rt::Awaitable<std::string> detached_outcome(const rt::DetachedLane* lane) {
  auto job = [] { return std::string("ran"); };
  try {
    co_return co_await rt::spawn_blocking_detached(lane, std::move(job));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

rt::Awaitable<std::string> waited_outcome() {
  auto job = [] { return std::string("ran"); };
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
}

constexpr std::string_view kCannotStart = "cannot start a thread: ";

// With no thread to be had, a job waits for one of the runtime's threads to free: the lane's
// next job, handed its place as a stuck job ends, and a job posted meanwhile both run on the
// thread that frees, and the worker does not abort.
TEST(DetachedJobs, WithNoThreadToStartJobsWaitForTheNextThreadThatFrees) {
  auto gate = std::make_shared<Gate>();
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    rt::Runtime runtime(1);
    const rt::DetachedLane lane(1);
    runtime.post_detached([gate] { gate->pass(); }, &lane);
    ASSERT_TRUE(gate->wait_for_waiting(1));
    const ThreadStartsLeft none(0);
    runtime.post_detached([ran] { ++*ran; }, &lane);  // waits for the lane's place
    runtime.post_detached([ran] { ++*ran; });         // waits for a thread
    // Neither has a thread: the only one is held by the stuck job.
    EXPECT_EQ(ran->load(), 0);
    gate->open();
    EXPECT_TRUE(test::eventually([&] { return ran->load() == 2; })) << ran->load() << " ran";
  }
  EXPECT_TRUE(detached_threads_gone());
}

// A runtime with no thread of the kind, and none to be had: the caller gets the error at
// once instead of waiting for ever, and a lane's place it took is free again afterwards.
TEST(DetachedJobs, WithNoThreadAtAllTheCallerGetsAnError) {
  const rt::DetachedLane lane(1);
  struct Case {
    const char* name;
    std::function<rt::Awaitable<std::string>()> outcome;
  };
  const std::vector<Case> cases = {
      {"detached", [] { return detached_outcome(nullptr); }},
      {"detached in a lane", [&lane] { return detached_outcome(&lane); }},
      {"waited", [] { return waited_outcome(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime(1);
    {
      const ThreadStartsLeft none(0);
      const std::string got = runtime.block_on(c.outcome());
      EXPECT_TRUE(got.starts_with(kCannotStart)) << got;
      EXPECT_NE(got.find("Resource temporarily unavailable"), std::string::npos) << got;
    }
    EXPECT_EQ(runtime.block_on(c.outcome()), "ran");
  }
  EXPECT_TRUE(detached_threads_gone());
}

// A lane's place handed, as a job ends, to a job waiting for a runtime that has no detached
// thread and can start none: that job's caller gets the error, and the place goes on to the
// next job instead of being lost.
TEST(DetachedJobs, ALanesNextJobWithNoThreadToRunOnIsRefused) {
  const rt::DetachedLane lane(1);
  auto gate = std::make_shared<Gate>();
  rt::Runtime first(1);
  first.post_detached([gate] { gate->pass(); }, &lane);
  ASSERT_TRUE(gate->wait_for_waiting(1));
  {
    rt::Runtime second(1);  // no detached thread of its own yet
    auto refusal = std::make_shared<std::promise<std::string>>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto refused = [refusal](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const rt::ThreadStartError& x) {
        refusal->set_value(x.what());
      } catch (...) {
        refusal->set_value("another error");
      }
    };
    second.post_detached(rt::DetachedJob([ran] { ran->store(true); }, std::move(refused)), &lane);
    {
      const ThreadStartsLeft none(0);
      gate->open();
      auto told = refusal->get_future();
      ASSERT_EQ(told.wait_for(60s), std::future_status::ready);
      const std::string got = told.get();
      EXPECT_TRUE(got.starts_with(kCannotStart)) << got;
    }
    EXPECT_FALSE(ran->load());
    EXPECT_EQ(second.block_on(detached_outcome(&lane)), "ran");
  }
  EXPECT_TRUE(test::eventually([] { return rt::Runtime::busy_detached_threads() == 0; }));
}

// A runtime that cannot start all its scheduler threads says so; the ones it started are
// joined, and the process goes on.
TEST(Runtime, ThatCannotStartItsThreadsThrowsAndLeavesNoneBehind) {
  {
    const ThreadStartsLeft two(2);
    try {
      rt::Runtime runtime(4);
      ADD_FAILURE() << "the runtime was built";
    } catch (const rt::ThreadStartError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(kCannotStart)) << e.what();
    }
  }
  EXPECT_FALSE(rt::Runtime::exists());
  rt::Runtime runtime(2);
  auto answer = [] { return 42; };
  EXPECT_EQ(runtime.block_on(rt::spawn_blocking(std::move(answer))), 42);
}

}  // namespace
}  // namespace tarn
