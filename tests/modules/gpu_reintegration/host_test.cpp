// The process-wide reintegration host over the fake NVML library, the workload GPU claims
// and the Xid journal: how it finds a GPU's index, reads ECC state, claims GPUs and picks
// Xid codes out of the journal.
#include "modules/gpu_reintegration/host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/gpu_claims.hpp"
#include "fake_nvml_env.hpp"
#include "gpu/backend.hpp"
#include "health/crash_diagnostic.hpp"
#include "health/xid_journal.hpp"

namespace tarn::modules::gpu_reintegration {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHostGpu0 = "GPU-AB12CD34-1111-2222-3333-444455556666";
constexpr std::string_view kMig = "MIG-0e5c1d2a-1111-2222-3333-444455556666";
constexpr std::string_view kGpu2 = "GPU-EF56AB78-1111-2222-3333-444455556666";

const std::string kHostNvml = fmt::format(R"({{
  "driverVersion": "550.54.15",
  "gpus": [
    {{"name": "NVIDIA A100-SXM4-80GB", "uuid": "{}", "pciBusId": "00000000:07:00.0",
      "memoryTotal": 2147483648, "memoryUsed": 0,
      "eccCorrected": 7, "eccUncorrected": 1, "retiredPending": 1, "processes": []}},
    {{"name": "NVIDIA A100 MIG 1g.10gb", "uuid": "{}", "migParent": 0,
      "memoryTotal": 1073741824, "memoryUsed": 0,
      "eccCorrected": 9, "eccUncorrected": 9, "retiredPending": 1}},
    {{"name": "NVIDIA A100-SXM4-80GB", "uuid": "{}", "pciBusId": "00000000:08:00.0",
      "memoryTotal": 2147483648, "memoryUsed": 0, "processes": []}}
  ]
}})",
                                          kHostGpu0, kMig, kGpu2);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(ReintegrationHost, FindsGpusIgnoringCaseAndSkipsMigInstances) {
  if (!test::in_fake_nvml_child(kHostNvml)) return;
  auto host = make_reintegration_host(gpu::make_nvml_backend());

  struct Case {
    std::string uuid;
    EccState ecc;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::string(kHostGpu0), {7, 1, true}},
           {lower(kHostGpu0), {7, 1, true}},
           // The GPU answers no ECC query: nothing is known.
           {std::string(kGpu2), {}},
           // A MIG instance is no GPU of its own here; an unknown UUID has no index.
           {std::string(kMig), {}},
           {"GPU-00000000-0000-0000-0000-000000000000", {}}}) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(host->ecc_state(c.uuid), c.ecc);
  }
  EXPECT_EQ(host->driver_version(), "550.54.15");
  EXPECT_EQ(host->process_id(), static_cast<std::uint32_t>(::getpid()));
}

TEST(ReintegrationHost, ClaimsAreTheRunsOwnAndOnlyOtherWorkloadsHoldTheGpu) {
  if (!test::in_fake_nvml_child(kHostNvml)) return;
  auto clock_now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  core::set_gpu_claims_clock_for_testing([clock_now] { return *clock_now; });
  auto host = make_reintegration_host(gpu::make_nvml_backend());
  const std::string run_id = fmt::format("tarn-reintegration-torture-{}-0", lower(kGpu2));

  // The run's claim lands on the GPU's index, as a launch, unreleased.
  host->claim_gpu(lower(kGpu2), run_id, true);
  {
    auto claims = core::lock_workload_gpu_claims();
    auto it = claims->find(run_id);
    ASSERT_NE(it, claims->end());
    EXPECT_EQ(it->second.gpus, std::vector<std::uint32_t>{2});
    EXPECT_TRUE(it->second.host_process);
    EXPECT_FALSE(it->second.released_at);
  }
  // Another reintegration run's claim never makes the GPU busy.
  EXPECT_FALSE(host->gpu_held_by_workload(kGpu2));

  // A workload's claim does, up to 60 s after its release.
  core::record_workload_gpus("engine-1", true, {2});
  EXPECT_TRUE(host->gpu_held_by_workload(kGpu2));
  EXPECT_FALSE(host->gpu_held_by_workload(kHostGpu0));
  core::mark_workload_released("engine-1");
  *clock_now += 60s;
  EXPECT_TRUE(host->gpu_held_by_workload(lower(kGpu2)));
  *clock_now += 1ms;
  EXPECT_FALSE(host->gpu_held_by_workload(kGpu2));

  // Releasing goes by the run id alone.
  host->claim_gpu("GPU-whatever", run_id, false);
  {
    auto claims = core::lock_workload_gpu_claims();
    EXPECT_TRUE(claims->at(run_id).released_at.has_value());
  }
  // A GPU without an index (a MIG instance, an unknown UUID) is not claimed.
  host->claim_gpu(kMig, "tarn-reintegration-burn-in-mig-1", true);
  host->claim_gpu("GPU-unknown", "tarn-reintegration-burn-in-unknown-2", true);
  {
    auto claims = core::lock_workload_gpu_claims();
    EXPECT_FALSE(claims->contains("tarn-reintegration-burn-in-mig-1"));
    EXPECT_FALSE(claims->contains("tarn-reintegration-burn-in-unknown-2"));
  }
  core::set_gpu_claims_clock_for_testing(nullptr);
}

TEST(ReintegrationHost, XidCodesOfTheWindowInJournalOrder) {
  // The journal needs no GPU library: a host without a backend reads it.
  const std::string uuid = "GPU-5a1d0000-1111-2222-3333-444455556666-xid-window";
  {
    auto journal = health::lock_xid_journal();
    health::GpuJournal* g = health::journal_for_gpu(*journal, uuid);
    ASSERT_NE(g, nullptr);
    for (auto [code, at] : std::initializer_list<std::pair<std::uint64_t, std::int64_t>>{
             {79, 1000}, {48, 2000}, {13, 2500}, {79, 3000}, {31, 4000}})
      g->push_event(code, at);
  }
  auto host = make_reintegration_host(nullptr);
  struct Case {
    std::int64_t since;
    std::int64_t until;
    std::vector<std::uint64_t> codes;
  };
  for (const Case& c : std::initializer_list<Case>{{2000, 3000, {48, 13, 79}},
                                                   {0, 999, {}},
                                                   {4000, 4000, {31}},
                                                   {0, 10000, {79, 48, 13, 79, 31}}}) {
    SCOPED_TRACE(fmt::format("{}..{}", c.since, c.until));
    EXPECT_EQ(host->xid_codes(uuid, c.since, c.until), c.codes);
  }
  // Another spelling of the UUID is another GPU to the journal.
  EXPECT_TRUE(host->xid_codes(lower(uuid), 0, 10000).empty());
  EXPECT_EQ(host->boot_id(), health::build_xid_report({}, 0).boot_id);
}

}  // namespace
}  // namespace tarn::modules::gpu_reintegration
