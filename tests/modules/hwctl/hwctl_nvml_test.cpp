// hwctl over the real NVML backend and the fake library.
#include <gtest/gtest.h>

#include "fake_nvml_env.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::modules::hwctl {
namespace {

// Limits are in milliwatts and memory in bytes. On the second card the requested limit (300000)
// and the enforced one (296000) differ, which gives the power test its mismatch. Its 51539607552
// bytes divided by 1024 cubed is the 48.0 GB checked below.
constexpr const char* kMachine = R"({
  "writeLog": "${DIR}/writes.log",
  "gpus": [
    {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-a", "pciBusId": "00000000:07:00.0",
     "memoryTotal": 85899345920, "memoryUsed": 0, "powerLimit": 400000,
     "powerMinLimit": 100000, "powerMaxLimit": 400000},
    {"name": "NVIDIA RTX 6000 Ada Generation", "uuid": "GPU-b", "pciBusId": "00000000:81:00.0",
     "memoryTotal": 51539607552, "memoryUsed": 0, "powerLimit": 300000,
     "enforcedPowerLimit": 296000, "powerMinLimit": 100000, "powerMaxLimit": 450000}
  ]
})";

TEST(HwctlOverNvml, LocksBenchClocksAndReportsACardThatDoesNotTakeItsPowerLimit) {
  // The body runs only where this call returns true; in the other case the test ends here without
  // touching a backend.
  if (!test::in_fake_nvml_child(kMachine)) return;
  test::write_text(test::fake_nvml_dir() / "status", "Uid:\t0\t0\t0\t0\nCapEff:\t3fffff\n");
  HwctlModule module([] { return std::string("docker"); }, test::fake_nvml_dir() / "status");
  link::CommandContext ctx;
  ctx.gpu = gpu::make_nvml_backend();
  // Baseline for the last check, which compares the count around all three commands instead of
  // expecting zero.
  const auto before = gpu::runtime_thread_calls();
  auto run = [&](std::string_view command, const char* payload) {
    return test::run(module.handle(command, json::parse(payload).value(), ctx));
  };

  auto bench = run(kHostNvidia, R"({"gpuIndex":0,"target":"bench"})");
  ASSERT_TRUE(bench) << bench.error().to_string();
  EXPECT_EQ(json::write(*bench),
            R"({"ok":true,"gpuIndex":0,"applied":{"reset":false,"lockMinMhz":1200,)"
            R"("lockMaxMhz":1200,"powerW":null}})");
  auto facts = ctx.gpu->clock_facts(0);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->smClockLockedMhz, 1200u);

  // 300 W goes to the library as 300000 and is accepted, yet the command still fails, because the
  // card's enforced limit afterwards is 296 W.
  auto power = run(kHostNvidia, R"({"gpuIndex":1,"watts":300})");
  ASSERT_FALSE(power);
  EXPECT_EQ(power.error().to_string(),
            "could not set power limit to 300 W: write accepted but the card enforces 296 W, "
            "not 300 W");

  auto details = run(kGpuDetails, "null");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->as_array().size(), 2u);
  EXPECT_EQ(details->as_array()[1].as_object().at("vram_physical_gb").as_double(), 48.0);

  // Order matters here: persistence mode comes before the clock lock. The power write is logged
  // although its command failed, and the details query adds no line.
  EXPECT_EQ(test::read_fake_nvml_log("writes.log"),
            "setPersistenceMode 0 1\nsetGpuLockedClocks 0 1200 1200\n"
            "setPowerManagementLimit 1 300000\n");
  EXPECT_EQ(gpu::runtime_thread_calls(), before);
}

}  // namespace
}  // namespace tarn::modules::hwctl
