// "cmd:pcie_bandwidth" through the module's handler, with a scripted GPU backend and the
// fake CUDA driver timed on its virtual clock.
#include <gtest/gtest.h>

#include "fake_cuda_env.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "modules/pcie/scripted_gpu.hpp"
#include "support/eventually.hpp"
#include "support/pending_hold.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_commands.hpp"

namespace tarn::modules::pcie {
namespace {

// Copies of 256 MiB take 10 ms to the device and 12.5 ms back on the first card (26.8 and
// 21.5 GB/s), 20 ms both ways on the second (13.4 GB/s).
constexpr const char* kDriver = R"({"devices": [
  {"pciBusId": "0000:3B:00.0", "h2dCopyNs": 10000000, "d2hCopyNs": 12500000},
  {"pciBusId": "0000:af:00.0", "h2dCopyNs": 20000000, "d2hCopyNs": 20000000}
]})";

gpu::GpuDetails details(std::uint32_t index, std::string bus, std::uint64_t used_mib) {
  gpu::GpuDetails d;
  d.index = index;
  d.pci_bus_id = std::move(bus);
  d.vram_used = used_mib;
  return d;
}

// GPU 1 has 2,000 MiB in use; GPU 2 is unknown to the CUDA driver.
std::shared_ptr<tarn::test::ScriptedGpu> three_gpus() {
  auto gpu = std::make_shared<tarn::test::ScriptedGpu>();
  gpu->details_result = std::vector<gpu::GpuDetails>{details(0, "00000000:3B:00.0", 1024),
                                                     details(1, "00000000:AF:00.0", 2000),
                                                     details(2, "00000000:99:00.0", 0)};
  gpu->links[0] = {4, 16};
  return gpu;
}

std::string bandwidth(std::shared_ptr<gpu::GpuBackend> gpu, std::string_view payload,
                      gpu::cuda::MonotonicClock clock = tarn::test::fake_cuda_clock()) {
  link::CommandContext ctx;
  ctx.gpu = std::move(gpu);
  PcieModule module("/nonexistent", std::move(clock));
  auto reply = tarn::test::run(module.handle(kPcieBandwidth, json::parse(payload).value(), ctx));
  EXPECT_TRUE(reply) << reply.error().to_string();
  return reply ? json::write(*reply) : std::string();
}

const std::string kGpu0 =
    R"({"gpu":0,"h2d_gbps":26.8,"d2h_gbps":21.5,"link_gen_under_load":4,"link_width_under_load":16})";
const std::string kGpu1Busy = R"({"gpu":1,"h2d_gbps":13.4,"d2h_gbps":13.4,"under_load":true})";
const std::string kGpu2 = R"({"gpu":2,"error":"no CUDA device matches PCI 00000000:99:00.0"})";

TEST(PcieBandwidth, MeasuresTheRequestedGpusInOrderAndMarksThoseUnderLoad) {
  if (!tarn::test::in_fake_cuda_child(kDriver)) return;
  tarn::test::FakeCudaHold hold;
  struct Case {
    std::string_view payload;
    std::string reply;
  };
  const std::string image = R"J({"image":"in-process (libcuda)","results":[)J";
  for (const Case& c : std::initializer_list<Case>{
           {R"({"gpuIds": [1, "x", -1, 0, 1.5]})",
            image + kGpu1Busy + "," + kGpu0 + R"(],"isolated":false})"},
           {R"({"gpuIds": []})",
            image + kGpu0 + "," + kGpu1Busy + "," + kGpu2 + R"(],"isolated":false})"},
           {R"({"gpuIds": "0", "other": true})",
            image + kGpu0 + "," + kGpu1Busy + "," + kGpu2 + R"(],"isolated":false})"},
           {R"({"gpuIds": [0, 2]})", image + kGpu0 + "," + kGpu2 + R"(],"isolated":true})"},
           {R"({"gpuIds": [7]})",
            image + R"(],"isolated":true,"error":"no GPU produced a bandwidth measurement"})"},
           {R"({"gpuIds": [2]})",
            image + kGpu2 +
                R"J(],"isolated":true,"error":"no CUDA device matches PCI 00000000:99:00.0"})J"},
       }) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(bandwidth(three_gpus(), c.payload), c.reply);
  }
  EXPECT_EQ(tarn::test::fake_cuda_live_allocations(), 0);
}

TEST(PcieBandwidth, RequestedIdsAreTheUnsignedIntegersOfGpuIds) {
  struct Case {
    std::string_view payload;
    std::vector<std::uint64_t> ids;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"gpuIds": [1, "s", -1, 0]})", {1, 0}},
           {R"({"gpuIds": [18446744073709551615, 2.0, true, null]})", {18446744073709551615ULL}},
           {R"({"gpuIds": {"0": 1}})", {}},
           {R"({})", {}},
           {R"([1, 2])", {}}}) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(requested_gpu_ids(json::parse(c.payload).value()), c.ids);
  }
}

TEST(PcieBandwidth, WithoutGpuTelemetryNothingIsMeasured) {
  auto gpu = std::make_shared<tarn::test::ScriptedGpu>();
  gpu->details_result = std::unexpected(std::string("NVML init failed: no library"));
  EXPECT_EQ(bandwidth(gpu, "{}", {}),
            R"({"image":"","results":[],"error":"GPU telemetry unavailable, cannot measure )"
            R"(bandwidth: NVML init failed: no library"})");
}

TEST(PcieBandwidth, WithoutTheCudaDriverTheReplyNamesTheMissingCapability) {
  if (gpu::cuda::load_libcuda()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
  auto reply = json::parse(bandwidth(three_gpus(), R"({"gpuIds": [0]})", {})).value();
  const auto& o = reply.as_object();
  EXPECT_EQ(o.at("image"), "");
  EXPECT_TRUE(o.at("results").as_array().empty());
  EXPECT_FALSE(o.contains("isolated"));
  const std::string error(o.at("error").as_string());
  EXPECT_TRUE(error.starts_with("CUDA driver library (libcuda.so.1) not available: ")) << error;
  EXPECT_TRUE(error.ends_with("NVIDIA_DRIVER_CAPABILITIES to include 'compute'")) << error;
}

TEST(PcieBandwidth, ADriverThatCannotStartIsReportedInTheReply) {
  if (!tarn::test::in_fake_cuda_child(R"({"initResult": 3})")) return;
  EXPECT_EQ(bandwidth(three_gpus(), R"({"gpuIds": [0]})"),
            R"J({"image":"","results":[],"error":"cuInit failed (CUresult 3)"})J");
}

// A measurement whose GPU calls do not return: the aborted command ends without waiting for
// them, as the end of its session aborts it; the calls then run on alone to their end, which
// changes nothing and gives back everything they took.
TEST(PcieBandwidth, AnAbortedCommandDoesNotWaitForTheGpuCalls) {
  if (!tarn::test::in_fake_cuda_child(kDriver)) return;
  tarn::test::FakeCudaHold loaded;
  tarn::test::PendingHold hold;
  auto gpu = three_gpus();
  gpu->on_pcie_link = hold.hook();
  link::CommandContext ctx;
  ctx.gpu = gpu;
  PcieModule module("/nonexistent", tarn::test::fake_cuda_clock());
  {
    tarn::test::SessionCommands commands;
    const auto task = commands.start(module, ctx, kPcieBandwidth, R"({"gpuIds": [0]})");
    EXPECT_TRUE(hold.wait_reached()) << "the measurement never read the link";
    task.abort();
    // The calls are held until let go; the limit only bounds a hang.
    const bool ended =
        tarn::test::eventually([&] { return task.is_finished(); }, std::chrono::seconds(20));
    hold.release();
    EXPECT_TRUE(ended) << "the aborted command waited for the GPU calls";
    EXPECT_EQ(tarn::test::SessionCommands::end_of(commands.join(task)), "task: aborted");
  }
  // The calls free their buffers on their way out, after the aborted command has gone: the
  // count is read once the job running them (this child's only detached job) has ended.
  EXPECT_TRUE(tarn::test::eventually([] { return rt::Runtime::busy_detached_threads() == 0; }))
      << "the GPU calls never ended";
  EXPECT_EQ(tarn::test::fake_cuda_live_allocations(), 0);
}

}  // namespace
}  // namespace tarn::modules::pcie
