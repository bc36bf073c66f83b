// A session takes the model inventory baseline before it registers: the cached models are
// stored as the inventory snapshot, and no models event is sent for them.
#include <gtest/gtest.h>

#include <thread>

#include "app/daemon.hpp"
#include "cache/roots.hpp"
#include "link/session.hpp"
#include "link/session_support.hpp"
#include "staging/inventory.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;

// Builds a cache with one model, runs a real session against a test controller with
// take_model_inventory_baseline as its hook, and then reads both the stored snapshot and the
// frames the controller received. The snapshot is process-wide, so it is reset before the session
// starts.
TEST(InventoryBaseline, TheSessionStoresTheCachedModelsAndSendsNothing) {
  test::TempDir tmp;
  test::ScopedEnv cache("TARN_CACHE_HOST_PATH", (tmp / "cache").string());
  test::ScopedEnv manifest("TARN_MANIFEST_PATH", (tmp / "manifest.json").string());
  const std::string revision(40, 'c');
  const auto repo = cache::hub_dir(tmp / "cache") / "models--a--b";
  // The ref holds the revision, which is also the name of the snapshot directory, so the two
  // writes together describe one complete cached model.
  test::write_text(repo / "refs" / "main", revision);
  test::write_text(repo / "snapshots" / revision / "config.json", "{}");
  tarn::staging::reset_snapshots_for_testing();

  test::TestController ctl;
  link::session_test::SessionWorld world;
  auto id = world.enroll(ctl);
  auto cfg = world.config();
  cfg->manifest_path = tmp / "manifest.json";
  cfg->take_inventory_baseline = take_model_inventory_baseline;
  auto r = link::session_test::run_driven_session(ctl, id, cfg, [&] {
    link::session_test::wait_until([&] {
      return link::session_test::first_of_type(ctl.frames(), "worker:register").has_value();
    });
    // The test has to show that something is not sent. The pause after registration keeps the
    // session open long enough for a stray models event to arrive and be recorded.
    std::this_thread::sleep_for(300ms);
  });
  EXPECT_TRUE(r) << r.error().to_string();
  const auto snapshot = tarn::staging::inventory_snapshot();
  ASSERT_EQ(snapshot.rows.size(), 1u);
  // The directory name `models--a--b` must come back as the repository `a/b`.
  EXPECT_EQ(snapshot.rows[0].at("hfRepo"), json::Value("a/b"));
  EXPECT_EQ(snapshot.rows[0].at("revision"), json::Value(revision));
  EXPECT_EQ(snapshot.digest.size(), 16u);
  EXPECT_TRUE(link::session_test::first_of_type(ctl.frames(0), "worker:register"));
  EXPECT_FALSE(link::session_test::first_of_type(ctl.frames(0), "worker:models_event"));
}

}  // namespace
}  // namespace tarn::app
