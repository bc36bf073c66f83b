// The fake library's event sets, which later Xid tests script: events from the
// configuration after a delay, and lines a test appends to a file.
#include <gtest/gtest.h>

#include <fstream>

#include "fake_nvml_env.hpp"
#include "gpu/nvml_api.hpp"

namespace tarn::gpu::nvml {
namespace {

TEST(FakeNvmlEvents, DeliversScriptedAndAppendedXidEventsToRegisteredGpus) {
  if (!test::in_fake_nvml_child(R"({
        "eventsFile": "${DIR}/events.jsonl",
        "events": [{"afterMs": 0, "gpu": 1, "type": 8, "data": 13},
                   {"afterMs": 20, "gpu": 0, "type": 8, "data": 79}],
        "gpus": [{"uuid": "GPU-0"}, {"uuid": "GPU-1", "supportedEvents": 1}]})"))
    return;
  std::string error;
  auto lib = Library::open("libnvidia-ml.so.1", error);
  ASSERT_TRUE(lib) << error;
  ASSERT_EQ(lib->nvmlInit_v2.fn(), kSuccess);
  EventSet set = nullptr;
  ASSERT_EQ(lib->nvmlEventSetCreate.fn(&set), kSuccess);
  Device d0 = nullptr, d1 = nullptr;
  ASSERT_EQ(lib->nvmlDeviceGetHandleByIndex_v2.fn(0, &d0), kSuccess);
  ASSERT_EQ(lib->nvmlDeviceGetHandleByIndex_v2.fn(1, &d1), kSuccess);
  unsigned long long supported = 0;
  ASSERT_EQ(lib->nvmlDeviceGetSupportedEventTypes.fn(d1, &supported), kSuccess);
  EXPECT_EQ(supported & kEventXidCriticalError, 0u);
  EXPECT_EQ(lib->nvmlDeviceRegisterEvents.fn(d1, kEventXidCriticalError, set), 3);
  ASSERT_EQ(lib->nvmlDeviceRegisterEvents.fn(d0, kEventXidCriticalError, set), kSuccess);

  // The event of GPU 1 is dropped: it is not registered.
  EventData data{};
  ASSERT_EQ(lib->nvmlEventSetWait_v2.fn(set, &data, 2000), kSuccess);
  EXPECT_EQ(data.device, d0);
  EXPECT_EQ(data.event_type, kEventXidCriticalError);
  EXPECT_EQ(data.event_data, 79u);
  EXPECT_EQ(lib->nvmlEventSetWait_v2.fn(set, &data, 30), 10);

  std::ofstream(test::fake_nvml_dir() / "events.jsonl", std::ios::app)
      << R"({"gpu": 0, "type": 8, "data": 999})"
      << "\n";
  ASSERT_EQ(lib->nvmlEventSetWait_v2.fn(set, &data, 2000), kSuccess);
  EXPECT_EQ(data.event_data, 999u);
  EXPECT_EQ(lib->nvmlEventSetFree.fn(set), kSuccess);
  EXPECT_EQ(lib->nvmlShutdown.fn(), kSuccess);
}

}  // namespace
}  // namespace tarn::gpu::nvml
