// Tasks reach the backend through gpu::blocking, which keeps NVML off the scheduler threads.
#include <gtest/gtest.h>

#include "fake_nvml_env.hpp"
#include "gpu/async.hpp"
#include "gpu/backend.hpp"
#include "gpu/machines.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::gpu {
namespace {

// The body runs only where in_fake_nvml_child returns true. The coroutine takes the backend as a
// parameter, so its frame holds its own reference, and it hands back three values: the count, and
// whether the code around the call and the call itself ran on a runtime thread.
TEST(GpuBlocking, RunsBackendCallsOnTheBlockingPool) {
  if (!test::in_fake_nvml_child(test::kFourDeviceMachine)) return;
  std::shared_ptr<const GpuBackend> gpu = make_nvml_backend();
  const auto before = runtime_thread_calls();
  auto [count, caller_on_runtime, call_on_runtime] =
      test::run([](std::shared_ptr<const GpuBackend> g)
                    -> rt::Awaitable<std::tuple<GpuResult<std::uint32_t>, bool, bool>> {
        const bool here = on_runtime_thread();
        // Starts as true so that a callable that was not run would fail the EXPECT_FALSE below.
        bool there = true;
        auto n = co_await blocking(g, [&there](const GpuBackend& b) {
          there = on_runtime_thread();
          return b.device_count();
        });
        co_return std::tuple{n, here, there};
      }(gpu));
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(caller_on_runtime);
  EXPECT_FALSE(call_on_runtime);
  EXPECT_EQ(runtime_thread_calls(), before);
}

TEST(GpuBlocking, ADirectCallFromATaskIsCounted) {
  if (!test::in_fake_nvml_child(test::kFourDeviceMachine)) return;
  std::shared_ptr<const GpuBackend> gpu = make_nvml_backend();
  const auto before = runtime_thread_calls();
  auto n = test::run([](std::shared_ptr<const GpuBackend> g) -> rt::Awaitable<std::uint32_t> {
    // A failed count becomes 0, which the comparison with 4 reports.
    co_return g->device_count().value_or(0);
  }(gpu));
  EXPECT_EQ(n, 4u);
  // Compared with the reading taken beforehand, because the counter may not start at zero.
  EXPECT_EQ(runtime_thread_calls(), before + 1);
}

}  // namespace
}  // namespace tarn::gpu
