/*
 * Checks the table that maps a port to the workload and host behind it: one route per port,
 * removal by workload or by full replacement, and behaviour while poisoned. The last test goes
 * through the process-wide table, the others through their own.
 */
#include "engine/routes.hpp"

#include <gtest/gtest.h>

namespace tarn::engine {
namespace {

TEST(EngineRouteTable, SamePortIsReplacedAndUnknownPortsAreAbsent) {
  EngineRouteTable t;
  EXPECT_TRUE(t.is_empty());
  t.record(8000, "process-1", "127.0.0.1");
  t.record(8000, "abc123", "172.17.0.2");
  EXPECT_EQ(t.lookup(8000), (EngineRoute{"abc123", "172.17.0.2"}));
  EXPECT_EQ(t.lookup(8001), std::nullopt);
  EXPECT_FALSE(t.is_empty());
}

TEST(EngineRouteTable, ReleasingAWorkloadRemovesAllItsPortsAndNothingElse) {
  EngineRouteTable t;
  t.record(8000, "process-1", "127.0.0.1");
  t.record(8001, "process-1", "127.0.0.1");
  t.record(8002, "process-2", "127.0.0.1");
  // Releasing an id that owns no port changes nothing.
  t.release_workload_claims("process-9");
  EXPECT_TRUE(t.lookup(8000));
  t.release_workload_claims("process-1");
  EXPECT_EQ(t.lookup(8000), std::nullopt);
  EXPECT_EQ(t.lookup(8001), std::nullopt);
  EXPECT_EQ(t.lookup(8002), (EngineRoute{"process-2", "127.0.0.1"}));
}

TEST(EngineRouteTable, ReplaceAllDropsEnginesThatNoLongerRun) {
  EngineRouteTable t;
  t.record(8000, "gone", "127.0.0.1");
  t.replace_all({{9000, {"c1", "10.0.0.2"}}, {9001, {"c2", "10.0.0.3"}}});
  EXPECT_EQ(t.lookup(8000), std::nullopt);
  EXPECT_EQ(t.lookup(9001), (EngineRoute{"c2", "10.0.0.3"}));
  t.replace_all({});
  EXPECT_TRUE(t.is_empty());
}

TEST(EngineRouteTable, PoisonedTableSkipsWritesAndShowsNoEntry) {
  EngineRouteTable t;
  t.record(8000, "process-1", "127.0.0.1");
  t.poison();
  // Poisoning hides entries without erasing them: once it is cleared, 8000 is found again, but
  // 8001, recorded in the meantime, was dropped for good.
  t.record(8001, "process-2", "127.0.0.1");
  EXPECT_EQ(t.lookup(8000), std::nullopt);
  EXPECT_TRUE(t.is_empty());
  t.clear_poison_for_testing();
  EXPECT_TRUE(t.lookup(8000));
  EXPECT_EQ(t.lookup(8001), std::nullopt);
}

TEST(EngineRouteTable, ProcessWideReleaseReachesTheSharedTable) {
  // Port 8100 appears in no other test here, so the shared table cannot disturb them.
  engine_route_table().record(8100, "process-77", "127.0.0.1");
  release_workload_claims("process-77");
  EXPECT_EQ(engine_route_table().lookup(8100), std::nullopt);
}

}  // namespace
}  // namespace tarn::engine
