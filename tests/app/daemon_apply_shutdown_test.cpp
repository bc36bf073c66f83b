// `tarnwell-worker run` stopped while an application apply is under way, with the tests'
// stand-in docker client (tests/support/fake_docker_cli.hpp): the previous release serves
// (image app:0), the manifest asks for app:1-bad, whose container fails its probe, and the
// new container's `docker start` takes a few seconds.
// - SIGTERM during that start: the apply runs to its end (the new container kept as
//   tarnwell-failed, the previous one back), then the worker exits 0.
// - SIGKILL there: the next worker's apply first finishes the cut one, and the previous
//   release still serves at the end.
#include <gtest/gtest.h>

#include "app/command_response_wait.hpp"
#include "app/worker_process.hpp"
#include "core/json.hpp"
#include "manifest/manifest.hpp"
#include "support/controller/test_controller.hpp"
#include "support/fake_docker_cli.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::wait_for_response;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An enrolled node whose application apply will be under way in a slow `docker start`.
struct ApplyingNode {
  test::TestController ctl;
  Node node;
  std::optional<test::FakeDockerCli> docker;

  std::string prepare() {
    if (auto e = enroll_with_controller(node, ctl); !e.empty()) return e;
    const fs::path root = node.dir().path();
    docker.emplace(root / "bin", root / "docker");
    node.set("PATH", (root / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    const manifest::Manifest m = test::fake_docker_manifest("app:1-bad", root / "data");
    test::write_text(root / "etc" / "manifest.json", manifest::manifest_to_text(m));
    docker->put("tarnwell", "p0", "app:0", "running");
    docker->slow_at("start tarnwell", 4);
    return {};
  }
  fs::path record() const { return node.dir() / "etc" / "app-apply.json"; }

  // Asks for the apply and waits until its `docker start` has begun.
  bool apply_until_start(Worker& w) {
    if (!ctl.wait_for_sessions(1, 60s)) return false;
    ctl.send_message("cmd:host_apply", "{}", "req-apply");
    return wait_for([&] { return fs::exists(docker->slow_begun()); }) && w.wait_signal_handlers();
  }
};

TEST(DaemonApplyShutdown, SigtermLetsTheApplyPutThePreviousReleaseBack) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  ApplyingNode n;
  ASSERT_EQ(n.prepare(), "");
  Worker w(n.node);
  ASSERT_TRUE(n.apply_until_start(w)) << w.log();
  w.signal(SIGTERM);
  const auto status = w.wait_exit(120s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  EXPECT_EQ(n.docker->get("tarnwell"), "p0 app:0 running") << w.log();
  EXPECT_EQ(n.docker->image("tarnwell-failed"), "app:1-bad");
  EXPECT_EQ(n.docker->status("tarnwell-failed"), "exited");
  EXPECT_FALSE(n.docker->exists("tarnwell-old"));
  EXPECT_FALSE(fs::exists(n.record()));
  EXPECT_NE(w.log().find("waiting for work that must not be cut to end"), std::string::npos)
      << w.log();
}

TEST(DaemonApplyShutdown, AfterSigkillTheNextWorkersApplyFinishesTheCutOne) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  ApplyingNode n;
  ASSERT_EQ(n.prepare(), "");
  {
    Worker w(n.node);
    ASSERT_TRUE(n.apply_until_start(w)) << w.log();
    w.signal(SIGKILL);
    ASSERT_TRUE(w.wait_exit(60s).has_value());
  }
  // The orphaned client ends its start: the new release runs, the previous one is aside.
  ASSERT_TRUE(wait_for([&] { return n.docker->status("tarnwell") == "running"; }));
  ASSERT_EQ(n.docker->get("tarnwell-old"), "p0 app:0 exited");
  EXPECT_TRUE(fs::exists(n.record()));

  Worker next(n.node, "worker2");
  ASSERT_TRUE(n.ctl.wait_for_sessions(2, 60s)) << next.log();
  n.ctl.send_message("cmd:host_apply", "{}", "req-again", 1);
  auto reply = wait_for_response(n.ctl, "req-again", 120s, 1);
  ASSERT_TRUE(reply) << next.log();
  EXPECT_EQ(reply->at("success"), false) << json::write(*reply);
  EXPECT_NE(next.log().find("finishing an application apply that was cut"), std::string::npos)
      << next.log();
  EXPECT_EQ(n.docker->get("tarnwell"), "p0 app:0 running") << next.log();
  EXPECT_EQ(n.docker->image("tarnwell-failed"), "app:1-bad");
  EXPECT_FALSE(n.docker->exists("tarnwell-old"));
  EXPECT_FALSE(fs::exists(n.record()));
}

}  // namespace
}  // namespace tarn::app
