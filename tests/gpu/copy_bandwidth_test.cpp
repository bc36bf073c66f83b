// Host–device copy bandwidth against the fake driver, timed on the fake's virtual clock so
// the rates follow the formula exactly.
#include "gpu/copy_bandwidth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_cuda_env.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::gpu {
namespace {

using test::in_fake_cuda_child;
using test::read_fake_cuda_file;

// Copy durations are per 256 MiB: 10 ms host to device (twenty take 0.2 s), 12.5 ms back.
constexpr const char* kTwoGpus = R"({
  "callLog": "${DIR}/calls.log",
  "devices": [
    {"pciBusId": "0000:3B:00.0", "h2dCopyNs": 10000000, "d2hCopyNs": 12500000},
    {"pciBusId": "0000:af:00.0", "h2dCopyNs": 20000000, "d2hCopyNs": 20000000}
  ]
})";

// A negative allocation count means the fake is not loaded, so that is ruled out before comparing
// with zero. ASSERT_GE returns from this helper alone; the calling test carries on. The context
// check accepts values below zero as well, since the loop also asks about device numbers the
// configuration may not declare.
void expect_everything_released() {
  ASSERT_GE(test::fake_cuda_live_allocations(), 0) << "the fake is not loaded";
  EXPECT_EQ(test::fake_cuda_live_allocations(), 0);
  for (int d = 0; d < 4; ++d) EXPECT_LE(test::fake_cuda_context_refs(d), 0) << "device " << d;
}

// The cases fix the rules that let NVML and CUDA spellings meet: outer spaces go, letters become
// lower case, and the group before the first colon becomes four characters wide when at least two
// colons are present. "3B:00.0" has one colon, so it has no domain to pad, and text that is not
// hexadecimal is treated the same way.
TEST(CopyBandwidth, BusIdsCompareInOneForm) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{{"00000000:3B:00.0", "0000:3b:00.0"},
                                                   {"0000:3B:00.0", "0000:3b:00.0"},
                                                   {"  0:3b:00.0 ", "0000:3b:00.0"},
                                                   {"1:2:3:4", "0001:2:3:4"},
                                                   {" 3B:00.0 ", "3b:00.0"},
                                                   {"", ""},
                                                   {"zz:yy:xx", "00zz:yy:xx"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_cuda_pci_bus_id(c.in), c.out);
  }
}

// Twenty buffers of 268435456 bytes make 5.36870912 GB, so 0.2 s gives 26.84, shown as 26.8, and
// 0.25 s gives 21.47, shown as 21.5. The last two rows aim at exact ties: 0.25 must go up to 0.3,
// where rounding half to even would give 0.2, and 0.15 must go up to 0.2 although its nearest
// double lies slightly below the tie.
TEST(CopyBandwidth, RatesAreTwentyBuffersOverTheElapsedTimeToOneDecimal) {
  struct Case {
    double seconds, gbps;
  };
  for (const Case& c : std::initializer_list<Case>{{0.2, 26.8},
                                                   {0.25, 21.5},
                                                   {0.4, 13.4},
                                                   {1.0, 5.4},
                                                   {5.36870912 / 0.25, 0.3},
                                                   {5.36870912 / 0.15, 0.2}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_DOUBLE_EQ(copy_rate_gbps(c.seconds), c.gbps);
  }
  // Zero is success and gives no text; another status gives the step's name and the bare number.
  EXPECT_EQ(check_cuda_status("timed memcpy", 0), std::nullopt);
  EXPECT_EQ(check_cuda_status("timed memcpy", 700), "timed memcpy failed (CUresult 700)");
}

// The selection keeps the order and the repeats of the request and drops index 7, which no GPU
// has. The busy set ignores unknown ids too, and its threshold is strict: 1024 does not count as
// in use while 1025 does.
TEST(CopyBandwidth, SelectionAndBusySetFollowTheRequestedIds) {
  std::vector<GpuDetails> details(3);
  details[0].index = 0;
  details[0].pci_bus_id = "00000000:07:00.0";
  details[0].vram_used = 1024;
  details[1].index = 1;
  details[1].pci_bus_id = "00000000:0F:00.0";
  details[1].vram_used = 1025;
  details[2].index = 1;  // a later duplicate never wins
  details[2].pci_bus_id = "dup";
  // Were this entry to win over the earlier index 1, GPU 1 would drop out of the busy set as well
  // as getting the wrong label.
  details[2].vram_used = 0;
  EXPECT_EQ(
      select_gpu_labels(details, {1, 7, 0, 1}),
      (GpuSelection{{1, "00000000:0F:00.0"}, {0, "00000000:07:00.0"}, {1, "00000000:0F:00.0"}}));
  EXPECT_EQ(gpus_with_memory_in_use(details, {0, 1, 7}), (std::set<std::uint64_t>{1}));
  EXPECT_TRUE(select_gpu_labels(details, {}).empty());
}

TEST(CopyBandwidth, MeasuresEachSelectedGpuInOrderWithTheHighestLinkSeen) {
  if (!in_fake_cuda_child(kTwoGpus)) return;
  test::FakeCudaHold hold;
  // The best link comes first and the samples after it are lower in generation or in width, so
  // keeping the latest sample instead of the highest would not give {4, 16}.
  const std::vector<PcieLink> samples{{4, 16}, {3, 16}, {4, 8}};
  std::size_t calls = 0;
  LinkSampler sampler = [&](std::uint32_t index) -> std::optional<PcieLink> {
    // Returns before the counter moves, so `calls` counts the samples of GPU 5 alone.
    if (index != 5) return std::nullopt;
    return samples[calls++ % samples.size()];
  };
  // The requested ids are the caller's own numbers and differ from the driver's device order;
  // matching goes by bus id, across letter case and domain width. On the virtual clock twenty
  // copies of 10 ms take 0.2 s and twenty of 12.5 ms take 0.25 s, which gives 26.8 and 21.5 for
  // GPU 5. GPU 9 needs 0.4 s each way, hence 13.4.
  auto out = run_cuda_bandwidth_test(
      {{5, "00000000:3B:00.0"}, {2, "00000000:99:00.0"}, {9, "0000:AF:00.0"}}, sampler,
      test::fake_cuda_clock());
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0],
            (PcieBandwidthResult{
                .gpu = 5, .h2d_gbps = 26.8, .d2h_gbps = 21.5, .link_under_load = PcieLink{4, 16}}));
  EXPECT_EQ(calls, 6u);  // one sample after each warm-up copy
  // A GPU without a match keeps its place in the results, and its error quotes the bus id as it
  // was requested, not the normalised form.
  EXPECT_EQ((*out)[1], (PcieBandwidthResult{
                           .gpu = 2, .error = "no CUDA device matches PCI 00000000:99:00.0"}));
  // A sampler with nothing to say leaves the link out while both rates are there.
  EXPECT_EQ((*out)[2], (PcieBandwidthResult{.gpu = 9, .h2d_gbps = 13.4, .d2h_gbps = 13.4}));
  expect_everything_released();
  const auto log = read_fake_cuda_file("calls.log");
  EXPECT_NE(log.find("cuMemAllocHost_v2 0 268435456 -> 0\n"), std::string::npos) << log;
  // The three lines must be adjacent: the host buffer goes first, then the device buffer, and the
  // context they were used in is released last.
  EXPECT_NE(
      log.find("cuMemFreeHost -> 0\ncuMemFree_v2 0 -> 0\ncuDevicePrimaryCtxRelease_v2 0 -> 0\n"),
      std::string::npos)
      << log;
}

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup in the namespace of the type, which does
// not look into an unnamed namespace, so that namespace is closed before this function and
// reopened after it. A dash marks an absent value and keeps it apart from a measured 0.
void PrintTo(const PcieBandwidthResult& r, std::ostream* os) {
  *os << "{gpu " << r.gpu << ", h2d " << (r.h2d_gbps ? std::to_string(*r.h2d_gbps) : "-")
      << ", d2h " << (r.d2h_gbps ? std::to_string(*r.d2h_gbps) : "-") << ", link "
      << (r.link_under_load
              ? fmt::format("{}x{}", r.link_under_load->first, r.link_under_load->second)
              : "-")
      << ", error " << r.error.value_or("-") << "}";
}

namespace {

// `device` holds JSON members that are spliced into that case's device object. `want` leaves out
// the GPU number, which the test fills in from the case's position.
struct FailureCase {
  std::string_view name;
  std::string device;
  PcieBandwidthResult want;
};

TEST(CopyBandwidth, FailuresStayWithTheirGpuAndDirection) {
  // All cases share one run, so an error that leaked to a neighbouring GPU would show. One failing
  // direction leaves the other's rate in place; when both fail, the host-to-device text is kept.
  // With "after": 5, five host-to-device copies succeed and the sixth fails, and the expected text
  // shows that this one is already a timed copy.
  const std::vector<FailureCase> cases{
      {"a failing device-to-host copy keeps the host-to-device rate",
       R"("fail": {"cuMemcpyDtoH_v2": 700})",
       {.h2d_gbps = 26.8, .error = "warmup memcpy failed (CUresult 700)"}},
      {"a timed copy failing after the warm-ups",
       R"("fail": {"cuMemcpyHtoD_v2": {"code": 719, "after": 5}})",
       {.d2h_gbps = 21.5, .error = "timed memcpy failed (CUresult 719)"}},
      {"both directions failing report the host-to-device error",
       R"("fail": {"cuMemcpyHtoD_v2": 1, "cuMemcpyDtoH_v2": 2})",
       {.error = "warmup memcpy failed (CUresult 1)"}},
      {"no pinned host memory",
       R"("fail": {"cuMemAllocHost_v2": 2})",
       {.error = "cuMemAllocHost failed (CUresult 2)"}},
      {"no device memory",
       R"("allocMaxBytes": 1048576)",
       {.error = "cuMemAlloc failed (CUresult 2)"}},
      {"the context cannot be retained",
       R"("fail": {"cuDevicePrimaryCtxRetain": 201})",
       {.error = "cuDevicePrimaryCtxRetain failed (CUresult 201)"}},
      {"the context cannot be made current",
       R"("fail": {"cuCtxSetCurrent": 201})",
       {.error = "cuCtxSetCurrent failed (CUresult 201)"}},
      {"a failing synchronisation",
       R"("fail": {"cuCtxSynchronize": 999})",
       {.error = "cuCtxSynchronize failed (CUresult 999)"}},
      {"copies that take no time",
       R"("h2dCopyNs": 0, "d2hCopyNs": 0)",
       {.error = "non-positive elapsed time"}},
  };
  std::string devices;
  GpuSelection selection;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The case's members come last. For the case with copies that take no time, both duration keys
    // therefore appear twice in the object, and the expected error depends on the later zeros
    // being used.
    devices += fmt::format(
        R"({}{{"pciBusId": "0000:{:02x}:00.0", "h2dCopyNs": 10000000, "d2hCopyNs": 12500000, {}}})",
        i ? "," : "", i + 1, cases[i].device);
    // The request uses an eight-digit domain while the device reports four digits: case 0 asks for
    // 00000000:01:00.0 and must find 0000:01:00.0.
    selection.emplace_back(static_cast<std::uint32_t>(i),
                           fmt::format("00000000:{:02X}:00.0", i + 1));
  }
  if (!in_fake_cuda_child(R"({"devices": [)" + devices + "]}")) return;
  test::FakeCudaHold hold;
  auto out = run_cuda_bandwidth_test(selection, {}, test::fake_cuda_clock());
  // The run as a whole succeeds even though each GPU in it has an error.
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto want = cases[i].want;
    want.gpu = static_cast<std::uint32_t>(i);
    EXPECT_EQ((*out)[i], want);
  }
  expect_everything_released();
}

TEST(CopyBandwidth, AnEmptySelectionStillInitialisesTheDriver) {
  if (!in_fake_cuda_child(kTwoGpus)) return;
  auto out = run_cuda_bandwidth_test({}, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->empty());
  // Compares the entire log, so a context retain or an allocation after cuInit would fail the
  // test.
  EXPECT_EQ(read_fake_cuda_file("calls.log"), "cuInit 0 -> 0\n");
}

TEST(CopyBandwidth, TheTestFailsAsAWholeOnlyWhenTheDriverCannotStart) {
  if (!in_fake_cuda_child(R"({"initResult": 3})")) return;
  EXPECT_EQ(run_cuda_bandwidth_test({{0, "0000:01:00.0"}}, {}).error(),
            "cuInit failed (CUresult 3)");
}

TEST(CopyBandwidth, AnUncountableDriverFailsTheTest) {
  if (!in_fake_cuda_child(R"({"fail": {"cuDeviceGetCount": 999}})")) return;
  // Unlike the other driver failures, this text carries no CUresult number.
  EXPECT_EQ(run_cuda_bandwidth_test({{0, "0000:01:00.0"}}, {}).error(), "cuDeviceGetCount failed");
}

TEST(CopyBandwidth, ADriverWithoutAnEntryPointNamesIt) {
  if (!in_fake_cuda_child(kTwoGpus, TARN_FAKE_CUDA_OLD_DIR)) return;
  // Even an empty selection needs the complete set of entry points, so the missing symbol is
  // reported before the list of GPUs matters.
  auto out = run_cuda_bandwidth_test({}, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("libcuda missing cuDeviceGetPCIBusId: ")) << out.error();
}

TEST(CopyBandwidth, WithoutTheDriverTheMeasurementAnswersTheOpenerText) {
  if (cuda::load_libcuda()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
  // The null second argument does not get in the way: the answer is the library's opening error.
  // Only its fixed start and end are compared, as the middle depends on the system's loader.
  auto out = test::run(measure_pcie_bandwidth({{0, "0000:01:00.0"}}, nullptr));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("CUDA driver library (libcuda.so.1) not available: "));
  EXPECT_TRUE(
      out.error().ends_with("— the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"));
}

TEST(CopyBandwidth, TheMeasurementRunsOnTheBlockingPool) {
  if (!in_fake_cuda_child(kTwoGpus)) return;
  // Goes through the awaitable wrapper with a lower-case bus id for a device that reports 0000:3B,
  // and without a source of link samples the rate is still 26.8.
  auto out =
      test::run(measure_pcie_bandwidth({{0, "0000:3b:00.0"}}, nullptr, test::fake_cuda_clock()));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].h2d_gbps, 26.8);
}

}  // namespace
}  // namespace tarn::gpu
