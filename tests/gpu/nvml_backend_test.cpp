// The NVML backend over the fake library, loaded by name through LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_nvml_env.hpp"
#include "gpu/backend.hpp"
#include "gpu/machines.hpp"

namespace tarn::gpu {
namespace {

using test::in_fake_nvml_child;
using test::kFourDeviceMachine;

// Counts occurrences that do not overlap, not lines: two hits on one line count twice. The search
// resumes behind each hit, so the needle must not be empty, or the position would never advance.
std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
    ++n;
  return n;
}

TEST(NvmlBackend, CountsDevicesAndReadsTheDriverVersion) {
  // Where this helper returns false the test ends at once, so the assertions below run only where
  // the fake library serves the given machine.
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto gpu = make_nvml_backend();
  EXPECT_EQ(gpu->vendor_name(), "nvidia");
  EXPECT_EQ(gpu->device_count(), 4u);
  EXPECT_EQ(gpu->driver_version(), "550.54.15");
  // Index 3 is configured with pcieWidth 8 and pcieWidthMax 16, so the 8 shows that the current
  // link is reported, not the widest possible one.
  EXPECT_EQ(gpu->pcie_link(3), (PcieLink{4, 8}));
  // Index 9 lies past the four devices and gives an absent value, not an error text.
  EXPECT_EQ(gpu->pcie_link(9), std::nullopt);
}

TEST(NvmlBackend, DetailsFillEveryFieldAndLeaveAnUnreadableFanNull) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto details = make_nvml_backend()->details();
  // gtest evaluates the streamed part only when the assertion fails, so error() is not touched on
  // a successful result.
  ASSERT_TRUE(details) << details.error();
  ASSERT_EQ(details->size(), 4u);
  const auto& a = (*details)[0];
  // Comparing the whole text pins key order, units and rounding. 85899345920 bytes / 1048576 =
  // 81920 MiB, less 1024 MiB used leaves 80896. 61234 mW becomes 61.2 W, while numeric PCIe values
  // turn into strings.
  EXPECT_EQ(
      json::write(to_json(a)),
      R"({"index":0,"name":"NVIDIA A100-SXM4-80GB","pci_bus_id":"00000000:07:00.0",)"
      R"("serial":"1320221000001","vram_total":81920,"vram_used":1024,"vram_free":80896,)"
      R"("vram_physical_gb":80.0,"utilization":37,"temperature":41,"power_draw":61.2,)"
      R"("power_limit":400.0,"power_max_limit":400.0,"clock_graphics_mhz":1410,)"
      R"("clock_graphics_max_mhz":1410,"clock_memory_mhz":1593,"clock_memory_max_mhz":1593,)"
      R"("compute_capability":"8.0","pcie_gen":"4","pcie_gen_max":"4","pcie_width":"16",)"
      R"("pcie_width_max":"16","fan_speed":0,"power_min_limit":100.0,"interconnect_peers":[1]})");
  // The MIG entry has no bus id and no compute capability in the configuration. Those reads leave
  // empty strings and do not fail the whole call.
  const auto& mig = (*details)[2];
  EXPECT_EQ(mig.pci_bus_id, "");
  EXPECT_EQ(mig.compute_capability, "");
  EXPECT_EQ(mig.vram_physical_gb, 40);
  const auto& l40 = (*details)[3];
  // The L40S has no fanSpeed entry, which must stay distinct from the real 0 that GPU 0 reports.
  EXPECT_EQ(l40.fan_speed, std::nullopt);
  EXPECT_EQ(l40.serial, "");
  // 48305799168 bytes are 46068 MiB, about 44.99 GiB. The nominal size snaps to 48, while the
  // inventory test below expects 45.0 for the same card.
  EXPECT_EQ(l40.vram_physical_gb, 48);
  EXPECT_EQ(l40.power_limit, 296.0);  // the enforced limit wins over the management limit
  EXPECT_TRUE(l40.interconnect_peers.empty());
}

TEST(NvmlBackend, InventoryNamesMigDevicesWithTheirParentAndCountsEachNvlinkPeerOnce) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto inv = make_nvml_backend()->inventory();
  ASSERT_TRUE(inv) << inv.error();
  ASSERT_EQ(inv->size(), 4u);
  const auto& a = (*inv)[0];
  EXPECT_EQ(a.gpu_uuid_kind, "physical");
  EXPECT_EQ(a.parent_gpu_uuid, std::nullopt);
  EXPECT_EQ(a.gpu_uuid, "GPU-aaaa-0000");
  EXPECT_EQ(a.pci_bus_id, "00000000:07:00.0");
  EXPECT_EQ(a.vram_gb, 80.0);
  // GPU 0 lists five links: the third is down and the other four lead to the bus id of GPU 1. The
  // four collapse into the single peer index 1.
  EXPECT_EQ(a.nvlink_peers, std::vector<std::uint32_t>{1});
  EXPECT_EQ(a.compute_capability, "8.0");
  EXPECT_EQ(a.clock_max_mhz, 1410u);
  EXPECT_EQ(a.power_max_limit_w, 400.0);
  EXPECT_EQ((*inv)[1].nvlink_peers, std::vector<std::uint32_t>{0});
  const auto& mig = (*inv)[2];
  EXPECT_EQ(mig.gpu_uuid_kind, "mig");
  EXPECT_EQ(mig.gpu_uuid, "MIG-cccc-2222");
  // The configuration gives the parent as index 0, and the inventory turns it into the UUID of
  // that GPU.
  EXPECT_EQ(mig.parent_gpu_uuid, "GPU-aaaa-0000");
  // Here a missing bus id is an absent value, whereas the details record holds an empty string for
  // the same device.
  EXPECT_EQ(mig.pci_bus_id, std::nullopt);
  EXPECT_EQ(mig.vram_gb, 40.0);
  EXPECT_EQ(mig.vendor, "nvidia");
  // The inventory rounds the measured 44.99 GiB and does not pick a marketed size.
  EXPECT_EQ((*inv)[3].vram_gb, 45.0);
}

TEST(NvmlBackend, SnapshotReportsMemoryInMibAndPowerInWatts) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto snap = make_nvml_backend()->snapshot();
  ASSERT_TRUE(snap) << snap.error();
  const auto& a = (*snap)[0];
  EXPECT_EQ(a.vram_total, 81920u);
  EXPECT_EQ(a.vram_used, 1024u);
  // The snapshot keeps the full milliwatt precision; only the details record cuts 61234 mW to 61.2
  // W.
  EXPECT_EQ(a.power_draw, 61.234);
  EXPECT_EQ(a.power_limit, 400.0);
  EXPECT_EQ(a.clock_sm_mhz, 1410u);
  EXPECT_FALSE(a.ours);
  // The clocks of the L40S have no "sm" entry, so this field alone is absent and the snapshot
  // still succeeds.
  EXPECT_EQ((*snap)[3].clock_sm_mhz, std::nullopt);
}

TEST(NvmlBackend, ThrottleStateNamesTheMaskAndFailsWholeForAMissingIndex) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto gpu = make_nvml_backend();
  // The indexes are given in reverse to show that the results follow the order of the request, not
  // of the devices.
  auto st = gpu->throttle_state({1, 0});
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(st->size(), 2u);
  EXPECT_EQ((*st)[0].index, 1u);
  EXPECT_TRUE((*st)[0].reasons.empty());  // idle only
  // 0x104 is 0x100 + 0x4, two set bits and so two names.
  EXPECT_EQ((*st)[1].reasons, (std::vector<std::string>{"sw_power_cap", "display_clock_setting"}));
  // Both states carry the same time stamp although the devices are read one after the other, so
  // callers can treat them as one sample.
  EXPECT_EQ((*st)[0].at, (*st)[1].at);
  // Index 0 is valid, yet the bad index 7 fails the call as a whole: there are no partial results.
  auto bad = gpu->throttle_state({0, 7});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "a supplied argument was invalid");
}

TEST(NvmlBackend, HealthSamplesReadEachCounterOnItsOwn) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto hs = make_nvml_backend()->health_samples({0, 3});
  ASSERT_TRUE(hs) << hs.error();
  // The first 13 characters are the opening brace, the quoted key, the colon and the digit, which
  // is enough to pin the first key and its spelling.
  EXPECT_EQ(json::write(to_json((*hs)[0])).substr(0, 13), R"({"gpuIndex":0)");
  EXPECT_EQ((*hs)[0].eccCorrectedAggregate, 5u);
  EXPECT_EQ((*hs)[0].eccUncorrectedAggregate, 0u);
  EXPECT_EQ((*hs)[0].retiredPagesSingleBit, 2u);
  EXPECT_EQ((*hs)[0].retiredPagesDoubleBit, 0u);
  EXPECT_EQ((*hs)[0].retiredPagesPending, true);
  EXPECT_EQ((*hs)[0].pcieReplayCounter, 3u);
  const auto& l40 = (*hs)[1];
  // No ECC, retired page or replay values are configured for the L40S. Each becomes absent by
  // itself, unlike the uncorrected count of GPU 0, which is a real 0.
  EXPECT_EQ(l40.eccCorrectedAggregate, std::nullopt);
  EXPECT_EQ(l40.retiredPagesSingleBit, std::nullopt);
  EXPECT_EQ(l40.retiredPagesPending, std::nullopt);
  EXPECT_EQ(l40.pcieReplayCounter, std::nullopt);
}

TEST(NvmlBackend, ComputeProcessesAskTwiceOnlyWhenProcessesRun) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto gpu = make_nvml_backend();
  auto busy = gpu->compute_processes("GPU-aaaa-0000");
  ASSERT_TRUE(busy) << busy.error();
  EXPECT_EQ(*busy, (std::vector<std::uint32_t>{4242, 4343}));
  // The log keeps growing, so this count is the baseline for the idle query below.
  const auto before = count_lines_with(test::read_fake_nvml_log("calls.log"),
                                       "nvmlDeviceGetComputeRunningProcesses_v3");
  // NVML callers usually ask once for the number of entries and once more with a buffer of that
  // size. With no process running the first answer is enough, hence before + 1 further down.
  EXPECT_EQ(before, 2u);
  auto idle = gpu->compute_processes("GPU-bbbb-1111");
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->empty());
  EXPECT_EQ(count_lines_with(test::read_fake_nvml_log("calls.log"),
                             "nvmlDeviceGetComputeRunningProcesses_v3"),
            before + 1);
  // The explicit length 6 keeps the nul byte in the view; built from the bare literal it would end
  // after "GPU-".
  EXPECT_EQ(gpu->compute_processes(std::string_view("GPU-\0x", 6)).error(),
            "nul byte inside string");
  EXPECT_EQ(gpu->compute_processes("GPU-none").error(),
            "a query to find an object was unsuccessful");
}

TEST(NvmlBackend, LiveTelemetryKeepsOnlyAPositiveMemoryTemperature) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto gpu = make_nvml_backend();
  auto a = gpu->live_telemetry("GPU-aaaa-0000");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->temperature, 41.0);
  EXPECT_EQ(a->memory_temperature, 38.0);
  EXPECT_EQ(a->power_draw, 61.234);
  // Telemetry passes the raw mask on; turning bits into names is left to throttle_state.
  EXPECT_EQ(a->throttle_bits, 0x104u);
  auto b = gpu->live_telemetry("GPU-bbbb-1111");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->memory_temperature, std::nullopt);  // reported as 0
  auto d = gpu->live_telemetry("GPU-dddd-3333");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->memory_temperature, std::nullopt);  // no sensor
  EXPECT_EQ(d->throttle_bits, 0u);                 // unreadable
}

TEST(NvmlBackend, ClockFactsReportOnlyAnEqualNonZeroLockOfThisProcess) {
  if (!in_fake_nvml_child(kFourDeviceMachine)) return;
  auto gpu = make_nvml_backend();
  auto f = gpu->clock_facts(0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->driverVersion, "550.54.15");
  // The current SM clock of GPU 0 equals its maximum, 1410, but that is no lock: only limits set
  // through lock_clocks count here.
  EXPECT_EQ(f->smClockLockedMhz, std::nullopt);
  EXPECT_EQ(f->memClockLockedMhz, std::nullopt);
  EXPECT_EQ(f->powerLimitW, 400.0);
  EXPECT_EQ(f->powerMaxLimitW, 400.0);
  EXPECT_EQ(f->smClockMaxMhz, 1410u);
  EXPECT_TRUE(f->nvlinkPresent);

  // Equal lower and upper bounds pin the clock to one value, which the next read reports until
  // reset_clocks removes it.
  ASSERT_TRUE(gpu->lock_clocks(0, 1200, 1200));
  EXPECT_EQ(gpu->clock_facts(0)->smClockLockedMhz, 1200u);
  ASSERT_TRUE(gpu->reset_clocks(0));
  EXPECT_EQ(gpu->clock_facts(0)->smClockLockedMhz, std::nullopt);
  // A range from 0 to 1500 is accepted and written, but it names no single frequency, so no lock
  // is reported.
  ASSERT_TRUE(gpu->lock_clocks(0, 0, 1500));
  EXPECT_EQ(gpu->clock_facts(0)->smClockLockedMhz, std::nullopt);

  auto l40 = gpu->clock_facts(3);
  ASSERT_TRUE(l40);
  // GPU 0 also runs its memory at the maximum, 1593, without a lock being reported. What sets this
  // card apart is its application clock entry of 9001.
  EXPECT_EQ(l40->memClockLockedMhz, 9001u);
  EXPECT_FALSE(l40->nvlinkPresent);
  EXPECT_EQ(gpu->clock_facts(9), std::nullopt);
  // The exact text also proves that reading the facts writes nothing to the device.
  EXPECT_EQ(test::read_fake_nvml_log("writes.log"),
            "setGpuLockedClocks 0 1200 1200\nresetGpuLockedClocks 0\n"
            "setGpuLockedClocks 0 0 1500\n");
}

// One device for each outcome of a write: a reads back cleanly, b is slightly off, c is too far
// off, d accepts the write but cannot be read back, e refuses the write.
constexpr const char* kPowerMachine = R"({
  "writeLog": "${DIR}/writes.log",
  "gpus": [
    {"name": "a", "memoryTotal": 1, "powerLimit": 250000, "powerMinLimit": 100000,
     "powerMaxLimit": 400000},
    {"name": "b", "memoryTotal": 1, "powerLimit": 250000, "enforcedPowerLimit": 299000,
     "powerMinLimit": 100000, "powerMaxLimit": 400000},
    {"name": "c", "memoryTotal": 1, "powerLimit": 250000, "enforcedPowerLimit": 296000,
     "powerMinLimit": 100000, "powerMaxLimit": 400000},
    {"name": "d", "memoryTotal": 1, "powerLimit": 250000, "powerMinLimit": 100000,
     "powerMaxLimit": 400000,
     "fail": {"nvmlDeviceGetEnforcedPowerLimit": 3, "nvmlDeviceGetPowerManagementLimit": 4}},
    {"name": "e", "memoryTotal": 1, "powerLimit": 250000,
     "fail": {"nvmlDeviceSetPowerManagementLimit": 4}}
  ]
})";

TEST(NvmlBackend, PowerLimitIsReadBackAndAMismatchOverTwoWattsFails) {
  if (!in_fake_nvml_child(kPowerMachine)) return;
  auto gpu = make_nvml_backend();
  struct Case {
    std::uint32_t index;
    std::string_view error;  // empty: success
  };
  // With 300 W requested, b enforces 299 W, 1 W off and tolerated, while c enforces 296 W, 4 W off
  // and reported. On d the enforced limit fails with code 3 and the management limit with code 4;
  // the text belongs to code 4, so the second read is the fallback and its error is the one shown.
  for (const Case& c : std::initializer_list<Case>{
           {0, ""},
           {1, ""},
           {2, "write accepted but the card enforces 296 W, not 300 W"},
           {3,
            "write accepted but the limit could not be read back: the current user does not "
            "have permission to perform this operation"},
           {4, "the current user does not have permission to perform this operation"},
           {9, "a supplied argument was invalid"}}) {
    SCOPED_TRACE(c.index);
    auto r = gpu->set_power_limit(c.index, 300);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The caller passes watts but the library takes milliwatts, so 300 is logged as 300000.
  EXPECT_NE(test::read_fake_nvml_log("writes.log").find("setPowerManagementLimit 0 300000"),
            std::string::npos);
}

// Building the backend succeeds even when initialisation fails. The text is stored, and later
// calls return it unchanged.
TEST(NvmlBackend, AFailingInitialisationIsKeptAsTheStartUpText) {
  if (!in_fake_nvml_child(R"({"initResult": 9, "gpus": [{"name": "x"}]})")) return;
  auto gpu = make_nvml_backend();
  EXPECT_EQ(gpu->device_count().error(), "NVML init failed: NVIDIA driver is not loaded");
  EXPECT_EQ(gpu->inventory().error(), "NVML init failed: NVIDIA driver is not loaded");
}

// Only device_count adds its own prefix; details hits the same failing count and passes the bare
// NVML text on.
TEST(NvmlBackend, DeviceCountFailureIsWrapped) {
  if (!in_fake_nvml_child(R"({"fail": {"nvmlDeviceGetCount_v2": 999}})")) return;
  auto gpu = make_nvml_backend();
  EXPECT_EQ(gpu->device_count().error(),
            "NVML device_count failed: an internal driver error occurred");
  EXPECT_EQ(gpu->details().error(), "an internal driver error occurred");
}

// One backend object serves both reads, so the jump from 40 to 87 shows that readings are not
// cached between calls.
TEST(NvmlBackend, ReadsAMachineThatChangesWhileRunning) {
  if (!in_fake_nvml_child(R"({"gpus": [{"uuid": "GPU-1", "temperature": 40, "powerUsage": 1}]})"))
    return;
  auto gpu = make_nvml_backend();
  EXPECT_EQ(gpu->live_telemetry("GPU-1")->temperature, 40.0);
  test::rewrite_fake_nvml_config(
      R"({"gpus": [{"uuid": "GPU-1", "temperature": 87, "powerUsage": 1}]})");
  EXPECT_EQ(gpu->live_telemetry("GPU-1")->temperature, 87.0);
}

// This needs no fake library, because the name cannot be resolved by the loader.
TEST(NvmlBackendWithoutLibrary, FailsWithTheLoaderTextAndLeavesOptionalResultsAbsent) {
  auto gpu = make_nvml_backend("libtarn-no-such-nvml.so.1");
  EXPECT_EQ(gpu->vendor_name(), "nvidia");
  auto count = gpu->device_count();
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().starts_with("NVML init failed: libtarn-no-such-nvml.so.1"))
      << count.error();
  // The list holds copies of the strings, so they outlive the temporary results they are taken
  // from.
  for (const auto& err :
       {gpu->details().error(), gpu->snapshot().error(), gpu->inventory().error(),
        gpu->throttle_state({0}).error(), gpu->health_samples({0}).error(),
        gpu->compute_processes("GPU-1").error(), gpu->live_telemetry("GPU-1").error(),
        gpu->set_persistence_mode(0, 1).error(), gpu->lock_clocks(0, 1, 1).error(),
        gpu->reset_clocks(0).error(), gpu->set_power_limit(0, 300).error()}) {
    EXPECT_EQ(err, count.error());
  }
  EXPECT_EQ(gpu->driver_version(), std::nullopt);
  EXPECT_EQ(gpu->clock_facts(0), std::nullopt);
  EXPECT_EQ(gpu->pcie_link(0), std::nullopt);
}

// libm loads but has no NVML symbols, so the failure comes one step later than above, at the
// symbol lookup. The loader's own wording varies, hence only the prefix and the symbol name are
// checked.
TEST(NvmlBackendWithoutLibrary, ALibraryWithoutTheInitEntryPointFailsWithTheSymbolText) {
  auto gpu = make_nvml_backend("libm.so.6");
  auto count = gpu->device_count();
  ASSERT_FALSE(count);
  EXPECT_TRUE(count.error().starts_with("NVML init failed: function symbol failed to load: "))
      << count.error();
  EXPECT_NE(count.error().find("nvmlInit_v2"), std::string::npos) << count.error();
}

}  // namespace
}  // namespace tarn::gpu
