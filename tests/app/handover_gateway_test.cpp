// The handover's view of this process: the gateway interface over the real stream state and
// settings, and the node lock check against the lock the worker takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/handover_gateway.hpp"
#include "app/node_lock.hpp"
#include "gateway/streams.hpp"
#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/handover_env.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::app {
namespace {

// Checks that the object from make_handover_gateway keeps no state of its own: it reports and
// changes the process-wide stream registry and reads its ports from the environment. The first
// test registers a stream directly and watches the count through the interface, closes and reopens
// the intake, and resets the shared registry at both ends so that nothing leaks into other tests.
// The last one checks lock ownership before and after this process takes the lock.
TEST(HandoverGateway, IntakeAndCountAreTheGatewaysOwn) {
  auto& streams = gateway::gateway_streams();
  streams.reset_for_testing();
  auto g = make_handover_gateway();
  ASSERT_TRUE(streams.try_register());
  EXPECT_EQ(g->active_gateway_streams(), 1);
  g->close_gateway_intake();
  EXPECT_FALSE(streams.try_register()) << "a new relay is refused while draining";
  EXPECT_EQ(g->active_gateway_streams(), 1);
  streams.release();
  EXPECT_EQ(g->active_gateway_streams(), 0);
  g->reopen_gateway_intake();
  EXPECT_TRUE(streams.try_register());
  streams.reset_for_testing();
}

TEST(HandoverGateway, PortsAndSwitchComeFromTheSettings) {
  test::ScopedEnv data("TARN_DATA_PORT", "9100");
  test::ScopedEnv off("TARN_DATA_GATEWAY", "OFF");
  test::ScopedEnv generation(selfupdate::kHandoverGenerationVar, std::nullopt);
  auto g = make_handover_gateway();
  EXPECT_FALSE(g->data_gateway_enabled());
  EXPECT_EQ(g->data_port_from_env(), 9100);
  EXPECT_EQ(g->data_gateway_port(), 9100);

  // The same `g` is asked again after these are set, so the port must be looked up at each call
  // and not stored when the object was made.
  test::ScopedEnv gen(selfupdate::kHandoverGenerationVar, "g");
  test::ScopedEnv token(selfupdate::kHandoverTokenVar, "t");
  test::ScopedEnv port(selfupdate::kHandoverGatewayPortVar, "9102");
  test::ScopedEnv pid(selfupdate::kHandoverOldPidVar, "1");
  EXPECT_EQ(g->data_gateway_port(), 9102) << "a replacement listens on its handover port";
}

TEST(HandoverGateway, TheWorkersNodeLockIsOwned) {
  test::TempDir dir;
  const auto path = dir / "tarnwell-worker.lock";
  EXPECT_FALSE(selfupdate::owns_node_lock(path));
  auto lock = acquire_node_lock(path);
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  // `lock` must still be in scope here, since dropping it would release the lock.
  EXPECT_TRUE(selfupdate::owns_node_lock(path));
}

}  // namespace
}  // namespace tarn::app
