// The Xid report and the crash report: selection, MIG parents, the five-minute window,
// degraded fields.
#include "health/crash_diagnostic.hpp"

#include <gtest/gtest.h>

#include "core/util.hpp"
#include "health/scripted_gpu_backend.hpp"
#include "support/temp_dir.hpp"

namespace tarn::health {
namespace {

// Puts a fresh journal with a known boot id in place for one test.
struct JournalFixture {
  test::TempDir dir;
  // With no boot id the file is not written but the path still points to it, which makes the boot
  // id unreadable for the test.
  JournalFixture(std::optional<std::string> boot = "boot-a") {
    if (boot) test::write_text(dir / "boot_id", *boot + "\n");
    set_boot_id_path_for_testing(dir / "boot_id");
    // This file is never created, so loading it starts the journal empty and drops what an earlier
    // test left.
    load_xid_journal(dir / "none.json");
  }
  // The body runs before the members are destroyed, so the path is back to the real one by the
  // time the temporary directory goes away.
  ~JournalFixture() { set_boot_id_path_for_testing(std::string(kBootIdPath)); }
};

TEST(XidReport, CopiesEventsSinceTheBoundAndAllCoverageAndLosses) {
  JournalFixture fx;
  const auto now = static_cast<std::int64_t>(core::now_epoch_ms());
  {
    // The braces release the journal lock before build_xid_report reads the journal.
    auto g = lock_xid_journal();
    auto& j = g->gpus["GPU-1"];
    // The bound used below is 300 s back: this event is 360 s old and drops out, while the next
    // one, 1 s old, stays.
    j.events.push_back({31, now - 360'000});
    j.events.push_back({79, now - 1000});
    // Coverage starts 400 s back, before the bound, and is still returned, because only events are
    // filtered by time.
    j.coverage.push_back({now - 400'000, now});
    j.losses.push_back({now - 10, now - 10, 1, XidLossReason::Unattributed});
    g->live.insert("GPU-1");
  }
  // The repeated UUID is reported once, and an unknown one still gets an entry, with empty lists
  // and live set to false.
  auto r = build_xid_report({"GPU-1", "GPU-unknown", "GPU-1"}, now - 300'000);
  EXPECT_EQ(r.boot_id, "boot-a");
  EXPECT_EQ(r.events_since, now - 300'000);
  ASSERT_EQ(r.gpus.size(), 2u);
  EXPECT_TRUE(r.gpus[0].live);
  ASSERT_EQ(r.gpus[0].events.size(), 1u);
  EXPECT_EQ(r.gpus[0].events[0].code, 79u);
  EXPECT_EQ(r.gpus[0].coverage.size(), 1u);
  EXPECT_EQ(r.gpus[0].losses.size(), 1u);
  auto unknown = json::write(to_json(r).as_object().at("gpus").as_array()[1]);
  EXPECT_EQ(unknown,
            R"({"uuid":"GPU-unknown","live":false,"events":[],"coverage":[],"losses":[]})");

  std::vector<std::string> many;
  // 70 distinct UUIDs show the cap: a report holds at most 64 GPUs.
  for (int i = 0; i < 70; ++i) many.push_back("GPU-" + std::to_string(i));
  EXPECT_EQ(build_xid_report(many, 0).gpus.size(), 64u);
}

TEST(XidReport, APoisonedJournalGivesEmptyDataWithTheCurrentBootId) {
  JournalFixture fx;
  {
    auto g = lock_xid_journal();
    g->gpus["GPU-1"].events.push_back({79, 5});
  }
  // The event at time 5 would pass the bound 0, so the empty list below comes from the poisoning
  // alone.
  init_xid_journal_once().poison();
  auto r = build_xid_report({"GPU-1"}, 0);
  // The journal outlives this test, so the poison is cleared before the first ASSERT, which could
  // leave the function early.
  init_xid_journal_once().clear_poison();
  EXPECT_EQ(r.boot_id, "boot-a");
  ASSERT_EQ(r.gpus.size(), 1u);
  EXPECT_TRUE(r.gpus[0].events.empty());
}

// Two devices, the second split into two MIG instances that share index 1 and the parent GPU-one.
// Only index 1 has a throttle state, while health covers both.
test::SettableGpu::Answers two_gpus() {
  test::SettableGpu::Answers a;
  a.count = 2u;
  a.driver = "550.54.15";
  a.snapshot = std::vector<gpu::GpuDevice>{test::device(0), test::device(1)};
  gpu::GpuInventoryEntry e0, mig1, mig2;
  e0.index = 0;
  e0.gpu_uuid = "GPU-zero";
  mig1.index = 1;
  mig1.gpu_uuid = "MIG-a";
  mig1.gpu_uuid_kind = "mig";
  mig1.parent_gpu_uuid = "GPU-one";
  mig2 = mig1;
  mig2.gpu_uuid = "MIG-b";
  a.inventory = std::vector<gpu::GpuInventoryEntry>{e0, mig1, mig2};
  a.throttle = std::vector<gpu::GpuThrottleState>{{1, {"sw_power_cap"}, 1500, 77}};
  a.health = std::vector<gpu::GpuHealthSample>{{0, 1}, {1, 2}};
  return a;
}

TEST(CrashReport, SelectsGpusMapsMigToItsParentAndMergesThrottling) {
  JournalFixture fx;
  test::SettableGpu gpu;
  gpu.set(two_gpus());
  // Index 7 matches no device and is simply left out, not reported as an error.
  auto r = build_crash_report({1, 7}, gpu);
  ASSERT_TRUE(r) << r.error();
  const auto& o = r->as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sampledAt", "gpus", "health", "xidJournal",
                                            "driverVersion", "bootId"}));
  ASSERT_EQ(o.at("gpus").as_array().size(), 1u);
  const auto& g = o.at("gpus").as_array()[0].as_object();
  EXPECT_EQ(*json::as_i64(g.at("index")), 1);
  EXPECT_EQ(json::write(g.at("throttle_reasons")), R"(["sw_power_cap"])");
  // 1500 and 77 come from the throttle state of index 1, which is merged into the snapshot entry
  // of the same index.
  EXPECT_EQ(*json::as_i64(g.at("clock_sm_mhz")), 1500);
  EXPECT_EQ(*json::as_i64(g.at("throttle_at")), 77);
  ASSERT_EQ(o.at("health").as_array().size(), 1u);
  EXPECT_EQ(*json::as_i64(o.at("health").as_array()[0].as_object().at("gpuIndex")), 1);
  const auto& xid = o.at("xidJournal").as_object();
  // Both MIG instances lead to the same parent, so the journal part has one entry, under the UUID
  // of the physical GPU.
  ASSERT_EQ(xid.at("gpus").as_array().size(), 1u);
  EXPECT_EQ(xid.at("gpus").as_array()[0].as_object().at("uuid").as_string(), "GPU-one");
  // The window is tied to the report's own sampling time: 300'000 ms before it.
  EXPECT_EQ(*json::as_i64(xid.at("eventsSince")), *json::as_i64(o.at("sampledAt")) - 300'000);

  // An empty selection means all devices, not none.
  auto all = build_crash_report({}, gpu);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->as_object().at("gpus").as_array().size(), 2u);
}

TEST(CrashReport, DegradesFieldsOnFailuresAndFailsOnlyOnTheSnapshot) {
  JournalFixture fx(std::nullopt);
  test::SettableGpu gpu;
  auto a = two_gpus();
  a.driver.reset();
  a.throttle = std::unexpected(std::string("throttle broke"));
  a.health = std::unexpected(std::string("health broke"));
  a.inventory = std::unexpected(std::string("inventory broke"));
  gpu.set(a);
  auto r = build_crash_report({0}, gpu);
  ASSERT_TRUE(r);
  const auto& o = r->as_object();
  // At the top level unknown values lose their key, whereas the nested journal keeps bootId and
  // sets it to null.
  EXPECT_FALSE(o.contains("driverVersion"));
  EXPECT_FALSE(o.contains("bootId"));
  EXPECT_TRUE(o.at("health").as_array().empty());
  EXPECT_TRUE(o.at("xidJournal").as_object().at("bootId").is_null());
  // Without an inventory there is no UUID for index 0, so no journal entry can be selected.
  EXPECT_TRUE(o.at("xidJournal").as_object().at("gpus").as_array().empty());
  const auto& g = o.at("gpus").as_array()[0].as_object();
  // The throttle fields are left out, not filled with empty values, so a reader can tell a failed
  // read from a GPU that is not throttled.
  EXPECT_FALSE(g.contains("throttle_reasons"));
  EXPECT_FALSE(g.contains("throttle_at"));
  EXPECT_FALSE(g.contains("clock_sm_mhz"));

  // Without the snapshot there are no devices to report on, so its error is returned unchanged.
  a.snapshot = std::unexpected(std::string("NVML init failed: gone"));
  gpu.set(a);
  EXPECT_EQ(build_crash_report({}, gpu).error(), "NVML init failed: gone");
}

}  // namespace
}  // namespace tarn::health
