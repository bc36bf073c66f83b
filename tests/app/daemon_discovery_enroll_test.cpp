// `tarnwell-worker run` on a node without identity finds the test controller through a
// directed LAN discovery probe (loopback only), enrolls with administrator approval and
// connects; a rejected request leaves it waiting for an explicit token until it is stopped.
#include <gtest/gtest.h>

#include "app/worker_process.hpp"
#include "support/controller/test_controller.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::DiscoveryApproval;
using test::TestController;

// A node without identity, pointed at the controller and its discovery responder.
void point_at(Node& node, const TestController& ctl, std::uint16_t discovery_port) {
  node.set("TARN_CONTROLLER_URLS", ctl.url());
  node.set("TARN_DISCOVERY_PORT", std::to_string(discovery_port));
  node.set("TARN_CLUSTER", "rack-e2e");
}

class DaemonDiscoveryEnroll : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  }
};

TEST_F(DaemonDiscoveryEnroll, FreshNodeEnrollsAfterApprovalAndConnects) {
  TestController ctl;
  ctl.set_discovery_approval({.pending_polls = 1});
  const std::uint16_t udp = ctl.start_discovery_responder({.cluster = "rack-e2e"});
  Node node;
  point_at(node, ctl, udp);
  Worker w(node);
  const fs::path identity_dir = node.dir().path() / "identity";

  ASSERT_TRUE(w.wait_log("LAN enrollment accepted and persisted", 60s)) << w.log();
  EXPECT_TRUE(fs::exists(identity_dir / "identity.json"));
  EXPECT_TRUE(ctl.wait_for_sessions(1, 60s)) << w.log();
  EXPECT_EQ(ctl.request_count("/enroll/discovery"), 1u);
  EXPECT_EQ(ctl.request_count("/enroll/requests/req-1/claim"), 2u);
  EXPECT_NE(w.log().find("not enrolled; querying configured controller address(es)"),
            std::string::npos);
}

TEST_F(DaemonDiscoveryEnroll, RejectedNodeAsksForATokenUntilStopped) {
  TestController ctl;
  ctl.set_discovery_approval({.outcome = DiscoveryApproval::Outcome::Reject});
  const std::uint16_t udp = ctl.start_discovery_responder({.cluster = "rack-e2e"});
  Node node;
  point_at(node, ctl, udp);
  Worker w(node);
  const fs::path identity_dir = node.dir().path() / "identity";

  ASSERT_TRUE(w.wait_log("tokenless LAN enrollment was rejected", 60s)) << w.log();
  EXPECT_EQ(
      curl(node.health_port()),
      health_response(
          R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"));
  EXPECT_FALSE(fs::exists(identity_dir / "identity.json"));
  // The wait for the operator ends with the signal, and the worker never connects.
  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  auto status = w.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << w.log();
  EXPECT_NE(w.log().find("shutting down"), std::string::npos);
  EXPECT_EQ(ctl.session_count(), 0u);
}

}  // namespace
}  // namespace tarn::app
