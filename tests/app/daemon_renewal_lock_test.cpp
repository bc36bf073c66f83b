// `tarnwell-worker run` whose renewal answer comes while another process (an `enroll`
// stopped in the middle of its write) holds the identity's write lock: SIGTERM ends the
// worker as it ends an idle one, and the answer is not written.
#include <signal.h>

#include <gtest/gtest.h>

#include "app/worker_process.hpp"
#include "identity/identity.hpp"
#include "support/controller/test_controller.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;

TEST(DaemonRenewal, SigtermWhileAnotherProcessHoldsTheIdentityLockEndsTheWorkerUnwritten) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");
  const fs::path dir = node.dir() / "identity";
  // An expiry already past: the worker renews a second after it starts.
  auto id = identity::load_identity(dir);
  ASSERT_TRUE(id) << id.error().to_string();
  id->meta.not_after = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(identity::write_secret_file(dir / identity::kIdentityJson,
                                          identity::write_identity_meta(id->meta)));
  const std::string cert_before = test::read_text(dir / identity::kCertPem);
  const std::string meta_before = test::read_text(dir / identity::kIdentityJson);
  // This test process is the other writer; its lock goes only after the worker has ended.
  auto held = identity::lock_identity_for_writing(dir);
  ASSERT_TRUE(held) << held.error().error.to_string();

  Worker w(node);
  ASSERT_TRUE(ctl.wait_for_requests("/renew", 1, 60s)) << w.log();
  ASSERT_TRUE(w.wait_log("waiting for the identity write lock")) << w.log();
  ASSERT_TRUE(w.wait_signal_handlers());
  w.signal(SIGTERM);
  EXPECT_EQ(w.wait_exit(60s), 0) << w.log();
  EXPECT_EQ(test::read_text(dir / identity::kCertPem), cert_before);
  EXPECT_EQ(test::read_text(dir / identity::kIdentityJson), meta_before);
  EXPECT_EQ(w.log().find("client cert renewed"), std::string::npos) << w.log();
}

}  // namespace
}  // namespace tarn::app
