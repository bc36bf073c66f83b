// `tarnwell-worker run` (the test-key build, whose test hooks its environment sets) stopped by
// SIGTERM while a command's hash is under way: the session's end stops the hash at its next
// step, so the worker exits without running it whole, and writes or publishes nothing of it.
// Each hashed file or chunk waits a while first (the hook), so a hash that nothing stops
// would hold the worker for minutes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/command_response_wait.hpp"
#include "app/worker_process.hpp"
#include "cache/weights.hpp"
#include "core/json.hpp"
#include "support/controller/test_controller.hpp"
#include "support/hub_fixture.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::payloads_of;
using test::wait_for_response;
namespace hf = cache::hub_fixture;

// Long enough for a hash of a few hundred steps to outlast every deadline below.
constexpr const char* kStepPause = "200";

bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A node enrolled with `ctl` whose hashes wait at each step and say when one has begun.
struct HeldHashNode {
  test::TestController ctl;
  Node node;
  fs::path root;
  fs::path begun;

  std::string prepare() {
    if (auto e = enroll_with_controller(node, ctl); !e.empty()) return e;
    root = fs::canonical(node.dir().path());
    begun = root / "hash-begun";
    node.set("TARN_TEST_HASH_STEP_PAUSE_MS", kStepPause);
    node.set("TARN_TEST_HASH_BEGUN_FILE", begun.string());
    return {};
  }

  // SIGTERM once the worker catches it and a hash is under way; the exit status.
  std::optional<int> stop_during_hash(Worker& w) {
    if (!wait_for_file(begun)) return std::nullopt;
    if (!w.wait_signal_handlers()) return std::nullopt;
    w.signal(SIGTERM);
    return w.wait_exit(60s);
  }
};

TEST(DaemonShutdown, SigtermStopsADescriptionsHashAndWritesNoMarker) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  HeldHashNode n;
  ASSERT_EQ(n.prepare(), "");
  // A revision of a few hundred files in the primary cache: each waits at its open.
  const std::string rev = hf::revision_of(5);
  const fs::path repo = hf::make_repo(n.root / "models" / "hub", "org/many", rev,
                                      {{"config.json", R"({"model_type":"fake"})"}});
  const fs::path snapshot = repo / "snapshots" / rev;
  ASSERT_TRUE(hf::make_many_files(snapshot / "shards", 600));

  Worker w(n.node, "worker", kTestKeyWorker);
  ASSERT_TRUE(n.ctl.wait_for_sessions(1, 60s)) << w.log();
  n.ctl.send_message("cmd:describe_model_files",
                     json::write(json::Object{{"hfRepo", "org/many"}, {"revision", rev}}),
                     "req-describe");
  const auto status = n.stop_during_hash(w);
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  EXPECT_NE(w.log().find("shutting down"), std::string::npos) << w.log();
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(snapshot)))
      << "a hash nobody waits for records no marker";
  for (const auto& p : payloads_of(n.ctl, "worker:command_response")) {
    EXPECT_NE(p.at("requestId"), "req-describe") << "the command was aborted, not answered";
  }
}

TEST(DaemonShutdown, SigtermStopsAnImportsHashAndPublishesNothing) {
  if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  HeldHashNode n;
  ASSERT_EQ(n.prepare(), "");
  // A raw weights folder whose one weights file hashes in a few hundred chunks; sparse, so
  // it takes no room.
  const fs::path folder =
      hf::make_raw_folder(n.root / "library" / "Big Model",
                          {{"config.json", R"({"num_attention_heads": 8, "hidden_size": 512})"}});
  const fs::path weights = folder / "model.safetensors";
  {
    const int fd = ::open(weights.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 600 << 20), 0);
    ::close(fd);
  }

  Worker w(n.node, "worker", kTestKeyWorker);
  ASSERT_TRUE(n.ctl.wait_for_sessions(1, 60s)) << w.log();
  n.ctl.send_message("cmd:probe_model_folder", json::write(json::Object{{"path", folder.string()}}),
                     "req-probe");
  auto probed = wait_for_response(n.ctl, "req-probe", 60s);
  ASSERT_TRUE(probed) << w.log();
  ASSERT_EQ(probed->at("success"), true) << json::write(*probed);
  const json::Value probe = probed->at("data");
  ASSERT_EQ(probe.at("kind"), "raw_weights") << json::write(probe);
  json::Object request;
  request["operationId"] = "op-held";
  request["path"] = folder.string();
  request["mode"] = "copy";
  request["slug"] = "big-model";
  request["expected"] = probe;
  request["selectedUnitIds"] = json::Array{probe.at("units").at(0).at("id")};
  n.ctl.send_message("cmd:import_model_folder", json::write(request), "req-import");

  const auto status = n.stop_during_hash(w);
  ASSERT_TRUE(status.has_value()) << "still running\n" << w.log();
  EXPECT_EQ(*status, 0) << w.log();
  const fs::path repo = n.root / "models" / "hub" / "models--tarn--big-model";
  EXPECT_FALSE(fs::exists(repo / "refs" / "main")) << "nothing is published";
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(repo / "snapshots", ec) || ec) << "nothing is published";
  for (const auto& p : payloads_of(n.ctl, "worker:models_event")) {
    EXPECT_NE(p.at("reason"), "imported") << json::write(p);
  }
  EXPECT_TRUE(fs::exists(weights)) << "the source stays";
}

TEST(DaemonShutdown, OnlyTheTestOnlyWorkerReadsTheTestHooks) {
  const std::string shipped = test::read_text(kWorker);
  const std::string testkey = test::read_text(kTestKeyWorker);
  ASSERT_FALSE(shipped.empty());
  ASSERT_FALSE(testkey.empty());
  for (const char* name : {"TARN_TEST_HASH_STEP_PAUSE_MS", "TARN_TEST_HASH_BEGUN_FILE",
                           "TARN_TEST_COPY_HELD_FILE", "TARN_TEST_COPY_RELEASE_FILE"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(testkey.find(name), std::string::npos);
    EXPECT_EQ(shipped.find(name), std::string::npos);
  }
}

}  // namespace
}  // namespace tarn::app
