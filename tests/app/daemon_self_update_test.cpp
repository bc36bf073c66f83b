// `tarnwell-worker run` updating itself by restart: the test controller sends
// cmd:worker_self_update (or cmd:host_update on a node without an application) naming a
// release that a loopback file server offers, signed by the real minisign with the build
// tree's test release key; the worker (a copy of the test-key build, so that the build's own
// executable is never replaced) answers, swaps its executable keeping the rollback copy,
// writes the probation marker and exits 0.
#include <gtest/gtest.h>

#include "app/command_response_wait.hpp"
#include "app/worker_process.hpp"
#include "core/json.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "selfupdate/update.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/controller/test_controller.hpp"
#include "support/file_server/file_server.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::app::self_update_test {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::wait_for_response;

// A build id newer than any real build, so the signed release is never a downgrade.
constexpr const char* kNewBuild = "29991231235959-0123456789abcdef0123456789abcdef01234567";

// Copies the test-key worker to `exe` (so that the build's own executable is never replaced)
// and returns its bytes.
std::string copy_test_key_worker(const fs::path& exe) {
  fs::copy_file(TARN_BINARY_DIR "/tarnwell-worker-testkey", exe);
  fs::permissions(exe, fs::perms::owner_all);
  return test::read_text(exe);
}

// A stand-in release executable for `build` at `file`, signed beside it with the build
// tree's test key by the real minisign; its bytes, empty when signing failed.
std::string signed_release(const fs::path& file, const char* build) {
  const std::string bytes = "#!/bin/sh\n# worker build " + std::string(build) + "\nexit 0\n";
  test::write_text(file, bytes);
  const bool signed_ok = !test::minisign_sign(test::build_tree_release_key(), file,
                                              std::string(selfupdate::kReleaseName) + "@" + build)
                              .empty();
  return signed_ok ? bytes : std::string();
}

// The worker's own command, and the hosted-application update on a node that runs no
// application, which updates the worker instead.
class DaemonSelfUpdate : public ::testing::TestWithParam<const char*> {};

TEST_P(DaemonSelfUpdate, RestartSwapKeepsRollbackCopyWritesMarkerAndExitsZero) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  // The worker runs from a copy in a directory of its own: the swap replaces that copy.
  test::TempDir bin;
  const fs::path exe = bin / selfupdate::kReleaseName;
  const std::string original = copy_test_key_worker(exe);
  ASSERT_FALSE(original.empty());

  // The release: a stand-in executable and its detached signature beside it.
  test::TempDir releases;
  const std::string new_bytes = signed_release(releases / selfupdate::kReleaseName, kNewBuild);
  ASSERT_FALSE(new_bytes.empty());
  test::FileServer files(releases.path());

  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");
  Worker w(node, "worker", exe.string());
  ASSERT_TRUE(ctl.wait_for_sessions(1, 60s)) << w.log();

  const std::string url = files.url("/" + std::string(selfupdate::kReleaseName));
  ctl.send_message(GetParam(), fmt::format(R"({{"version":"{}","url":"{}"}})", kNewBuild, url),
                   "req-update");
  auto reply = wait_for_response(ctl, "req-update");
  ASSERT_TRUE(reply) << w.log();
  EXPECT_EQ(json::write(*reply),
            fmt::format(R"({{"requestId":"req-update","success":true,"data":{{"ok":true,)"
                        R"("handover":false,"restart":true,"version":"{}"}}}})",
                        kNewBuild))
      << w.log();

  const auto status = w.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  EXPECT_NE(w.log().find("worker self-update installed; restarting"), std::string::npos) << w.log();

  EXPECT_EQ(files.requests("/" + std::string(selfupdate::kReleaseName)), 1u);
  EXPECT_EQ(files.requests("/" + std::string(selfupdate::kReleaseName) + ".minisig"), 1u);
  EXPECT_EQ(test::read_text(exe), new_bytes);
  EXPECT_EQ((fs::status(exe).permissions() & fs::perms::owner_exec), fs::perms::owner_exec);
  const fs::path backup = bin / (std::string(selfupdate::kReleaseName) + ".bak");
  ASSERT_TRUE(fs::exists(backup));
  EXPECT_TRUE(test::read_text(backup) == original) << "the rollback copy is the old executable";
  EXPECT_FALSE(fs::exists(bin / (std::string(selfupdate::kReleaseName) + ".new")));

  const auto marker =
      selfupdate::read_update_marker(selfupdate::update_marker_path(node.dir().path() / "state"));
  ASSERT_TRUE(marker) << w.log();
  EXPECT_EQ(marker->state, selfupdate::kMarkerFresh);
  EXPECT_EQ(marker->version, kNewBuild);
  EXPECT_GT(marker->updated_at_ms, 0u);
}

INSTANTIATE_TEST_SUITE_P(Commands, DaemonSelfUpdate,
                         ::testing::Values("cmd:worker_self_update", "cmd:host_update"),
                         [](const auto& info) {
                           return std::string(info.param) == "cmd:host_update" ? "HostUpdate"
                                                                               : "WorkerSelfUpdate";
                         });

// A second update that arrives after the restart was answered, while the worker waits to
// exit, is refused: the rollback copy stays the build that ran.
TEST(DaemonSelfUpdateOnce, SecondUpdateDuringTheRestartDelayIsRefused) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  test::TempDir bin;
  const fs::path exe = bin / selfupdate::kReleaseName;
  const std::string original = copy_test_key_worker(exe);
  ASSERT_FALSE(original.empty());

  test::TestController ctl;
  Node node;
  ASSERT_EQ(enroll_with_controller(node, ctl), "");
  Worker w(node, "worker", exe.string());

  // Two releases, both newer than the running build.
  constexpr const char* kSecondBuild = "29991231235959-fedcba9876543210fedcba9876543210fedcba98";
  test::TempDir releases;
  const std::string first_bytes = signed_release(releases / "first", kNewBuild);
  ASSERT_FALSE(first_bytes.empty());
  ASSERT_FALSE(signed_release(releases / "second", kSecondBuild).empty());
  test::FileServer files(releases.path());
  ASSERT_TRUE(ctl.wait_for_sessions(1, 20s)) << w.log();

  ctl.send_message("cmd:worker_self_update",
                   fmt::format(R"({{"version":"{}","url":"{}"}})", kNewBuild, files.url("/first")),
                   "req-first");
  auto first = wait_for_response(ctl, "req-first");
  ASSERT_TRUE(first) << w.log();
  ASSERT_TRUE(first->at("success") == true) << json::write(*first);
  ctl.send_message(
      "cmd:worker_self_update",
      fmt::format(R"({{"version":"{}","url":"{}"}})", kSecondBuild, files.url("/second")),
      "req-second");
  // The answer, unless the worker was already gone (its exit follows the first by 250 ms).
  if (auto second = wait_for_response(ctl, "req-second", 20s)) {
    EXPECT_EQ(json::write(*second), R"({"requestId":"req-second","success":false,)"
                                    R"("error":"a worker self-update is already being prepared"})")
        << w.log();
  }
  const auto status = w.wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  EXPECT_EQ(files.requests("/second"), 0u);
  EXPECT_TRUE(test::read_text(exe) == first_bytes);
  EXPECT_TRUE(test::read_text(bin / (std::string(selfupdate::kReleaseName) + ".bak")) == original)
      << "the rollback copy is the build that ran";
}

}  // namespace
}  // namespace tarn::app::self_update_test
