// The phase activity and the verification of staged weights without a stage operation.
#include "staging/phase.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "link/module.hpp"
#include "support/hub_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

// Empties the queue without waiting. The handler runs inside try_receive, so got is still false
// after a call that found nothing, and the loop ends. Messages of other types are taken out and
// dropped too, so a second call sees only what was sent in between.
std::vector<json::Value> queued_activities(const link::EventSender& sender) {
  std::vector<json::Value> out;
  for (bool got = true; got;) {
    got = false;
    sender.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
      got = true;
      if (m.type == "worker:activity") out.push_back(std::move(m.payload));
    });
  }
  return out;
}

TEST(StagePhase, ModelImageAndOtherPhases) {
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.worker_id = "n-1";
  // Nothing runs the io_context in this test; the three messages rest in the queue's buffer of 8
  // until they are drained.
  ctx.events = link::EventSender::make_queue(io.get_executor(), 8);
  send_stage_phase_activity(ctx.event_target(), "staging_model",
                            std::string("publishing to shared cache"), "a/b", "");
  send_stage_phase_activity(ctx.event_target(), "pulling_image", std::nullopt, "", "img:1",
                            std::string("op-1"));
  // Both names are given here, yet the activity is expected to be null: the phase decides what is
  // shown, not which names are filled in. The event itself is still sent.
  send_stage_phase_activity(ctx.event_target(), "launching", std::nullopt, "a/b", "img:1");
  auto events = queued_activities(ctx.events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].at("nodeId"), json::Value("n-1"));
  EXPECT_EQ(events[0].at("activity").at("kind"), json::Value("model"));
  EXPECT_EQ(events[0].at("activity").at("name"), json::Value("a/b"));
  EXPECT_EQ(events[0].at("activity").at("detail"), json::Value("publishing to shared cache"));
  EXPECT_EQ(events[1].at("activity").at("kind"), json::Value("image"));
  EXPECT_EQ(events[1].at("activity").at("name"), json::Value("img:1"));
  EXPECT_EQ(events[1].at("operationId"), json::Value("op-1"));
  EXPECT_TRUE(events[2].at("activity").is_null());
}

// Both calls get the same empty directory and no manifest, so the repository name alone makes the
// difference between acceptance and refusal.
TEST(StagedWeights, WithoutAManifestOnlyPrivateModelsAreRefused) {
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.events = link::EventSender::make_queue(io.get_executor(), 8);
  test::TempDir tmp;
  EXPECT_TRUE(
      test::run(verify_staged_weights(ctx.event_target(), "org/m", std::nullopt, tmp.path())));
  auto refused =
      test::run(verify_staged_weights(ctx.event_target(), "tarn/m", std::nullopt, tmp.path()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Private model \"tarn/m\" is missing its controller manifest; refusing to use "
            "unverified private weights");
}

namespace fs = std::filesystem;

// A repository with one weight file and the manifest of its content.
struct VerifiedRepo {
  // Owns the directory that repo points into, so the path is good only as long as this object
  // lives.
  test::TempDir tmp;
  fs::path repo;
  cache::WeightsManifest manifest;
  VerifiedRepo() {
    const std::string content(3000, 'w');
    repo = cache::hub_fixture::make_repo(tmp / "hub", "org/m", cache::hub_fixture::revision_of(1),
                                         {{"w.safetensors", content}});
    test::write_text(tmp / "plain", content);
    // The digest comes from a separate copy of the same bytes, and the callback returns success
    // each time so that it does not stop the hashing. Tests build this object before their
    // HashCount, which keeps this setup out of the count.
    const auto sha = *cache::sha256_file_with_progress(
        tmp / "plain",
        [](std::uint64_t) -> std::expected<void, cache::WeightsError> { return {}; });
    manifest.files = {{"w.safetensors", sha, content.size()}};
    manifest.total_size = content.size();
    // Computed from the file list, so the list must be complete by now; a file added later would
    // leave the root digest stale.
    manifest.root_sha256 = cache::compute_root_sha256(manifest.files);
  }
};

// Counts the weight files opened for hashing while alive.
class HashCount {
 public:
  HashCount() {
    // The hook holds a pointer to this object, which therefore has to stay in place while the hook
    // is installed; the mutex member already rules out copying and moving. The lock keeps the
    // count right if files are opened on another thread than the one reading it.
    cache::set_weight_open_hook_for_testing([this](const fs::path&) {
      std::lock_guard l(m_);
      ++n_;
    });
  }
  // Removes the hook before the mutex and the counter are destroyed, so that no later opening
  // reaches a dead object.
  ~HashCount() { cache::set_weight_open_hook_for_testing(nullptr); }
  int count() {
    std::lock_guard l(m_);
    return n_;
  }

 private:
  std::mutex m_;
  int n_ = 0;
};

TEST(StagedWeights, AnOperationsReporterShowsTheVerifyingPhase) {
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.worker_id = "n-1";
  ctx.events = link::EventSender::make_queue(io.get_executor(), 16);
  VerifiedRepo r;
  HashCount hashed;
  auto op = StageOperation::make({"org/m", TargetStorage::Primary}, std::nullopt, std::nullopt);
  // The repository is fresh and has no marker yet, so even without force this call has to hash its
  // one weight file, and the count goes to 1.
  ASSERT_TRUE(test::run(verify_staged_weights(ctx.event_target(), "org/m", r.manifest, r.repo,
                                              std::string("op-7"), op, false)));
  EXPECT_EQ(hashed.count(), 1);
  auto events = queued_activities(ctx.events);
  // Guards the access to the first event. Only that one is examined, so the test leaves open how
  // many progress events follow it.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].at("operationId"), json::Value("op-7"));
  EXPECT_EQ(events[0].at("activity").at("detail"), json::Value("verifying weights"));
  EXPECT_EQ(events[0].at("activity").at("name"), json::Value("org/m"));
  // The marker of the snapshot stands in for hashing, unless forced.
  ASSERT_TRUE(test::run(verify_staged_weights(ctx.event_target(), "org/m", r.manifest, r.repo)));
  EXPECT_EQ(hashed.count(), 1);
  // The last argument forces a new hash although the marker exists. With one weight file each full
  // pass adds exactly one, so the count runs 1, 1, 2 over the three calls.
  ASSERT_TRUE(test::run(verify_staged_weights(ctx.event_target(), "org/m", r.manifest, r.repo,
                                              std::nullopt, nullptr, true)));
  EXPECT_EQ(hashed.count(), 2);
}

TEST(StagedWeights, ACancelledOperationHashesNothing) {
  boost::asio::io_context io;
  link::CommandContext ctx;
  ctx.events = link::EventSender::make_queue(io.get_executor(), 16);
  VerifiedRepo r;
  HashCount hashed;
  auto op = StageOperation::make({"org/m", TargetStorage::Primary}, std::nullopt, std::nullopt);
  // Cancelled before the verification starts, and the call below is forced, so a count of 0 can
  // only come from the cancellation and not from a marker.
  op->cancel();
  auto refused = test::run(verify_staged_weights(ctx.event_target(), "org/m", r.manifest, r.repo,
                                                 std::string("op-1"), op, true));
  ASSERT_FALSE(refused);
  // The kind sets a cancellation apart from other verification failures, so callers need not
  // compare the text.
  EXPECT_EQ(refused.error().kind(), cache::WeightsError::Kind::Canceled);
  EXPECT_EQ(refused.error().to_string(), "Model transfer canceled by the operator");
  EXPECT_EQ(hashed.count(), 0);
  // A marker left here would let a later unforced call accept weights that were never hashed.
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(current_snapshot_dir(r.repo))));
}

TEST(StagedWeights, TheCurrentSnapshotIsVerifiedWhenTheRefsNameOne) {
  VerifiedRepo r;
  EXPECT_EQ(current_snapshot_dir(r.repo),
            r.repo / "snapshots" / cache::hub_fixture::revision_of(1));
  // The snapshot directory itself stays on disk. Without the refs it is no longer found, and the
  // repository directory is returned instead, so the lookup depends on the refs and not on which
  // snapshots exist.
  fs::remove_all(r.repo / "refs");
  EXPECT_EQ(current_snapshot_dir(r.repo), r.repo);
}

}  // namespace
}  // namespace tarn::staging
