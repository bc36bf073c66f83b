/*
 * Checks the life of a RunThread: start returns a handle, finished and join_until observe the end,
 * and dropping the handle leaves the thread running. Gates let the test decide when a body may
 * end. They are shared_ptrs captured by value, so a thread that outlives its test still has valid
 * memory.
 */
#include "modules/gpu_reintegration/run_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/panic.hpp"

namespace tarn::modules::gpu_reintegration {
namespace {

using namespace std::chrono_literals;

TEST(RunThread, RunsNamedWithItsStackAndJoinsOnceEnded) {
  auto name = std::make_shared<std::string>();
  auto stack = std::make_shared<std::size_t>(0);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto t = RunThread::start("gpu-torture", [name, stack, gate] {
    // Linux limits thread names to 16 bytes with the terminating null, so this buffer holds any of
    // them.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    *name = buf;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, stack.get());
      pthread_attr_destroy(&attr);
    }
    while (!gate->load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->finished());
  // A deadline that has passed does not wait for a thread still running.
  EXPECT_FALSE(t->join_until(std::chrono::steady_clock::now()));
  *gate = true;
  EXPECT_TRUE(t->join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_TRUE(t->finished());
  // The name and stack size are plain values written by the thread, so they are read only after
  // the join.
  EXPECT_EQ(*name, "gpu-torture");
  // The C library may hand out a cached stack a little larger than asked for.
  EXPECT_GE(*stack, kRunThreadStack);
}

TEST(RunThread, ABodyThatThrowsIsReportedAndStillEnds) {
  auto previous = core::panic_hook();
  std::atomic<int> panics{0};
  core::set_panic_hook([&](std::string_view message, std::string_view) {
    if (message.find("run broke") != std::string_view::npos) ++panics;
  });
  auto t = RunThread::start("gpu-burn-in", [] { throw std::runtime_error("run broke"); });
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(panics.load(), 1);
  // The hook is global and refers to the local counter, so it is put back here.
  core::set_panic_hook(previous);
}

TEST(RunThread, DroppedHandleLetsTheThreadFinishAlone) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<std::atomic<bool>>(false);
  {
    auto t = RunThread::start("gpu-burn-in", [done, gate] {
      while (!gate->load()) std::this_thread::sleep_for(1ms);
      *done = true;
    });
    ASSERT_TRUE(t);
  }
  *gate = true;
  // With no handle left to join, the flag is polled for at least ten seconds before giving up.
  for (int i = 0; i < 10'000 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done->load());
}

}  // namespace
}  // namespace tarn::modules::gpu_reintegration
