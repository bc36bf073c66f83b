// A plan in the shared origin keeps a file that stands at its size only once its bytes match
// the plan's digest: a same-size copy that rotted in place, and a same-size link to another
// revision's blob, are replaced by the plan's bytes; a second plan hashes nothing a marker
// vouches for. And just before a staging answers, each file of its answer is looked at again:
// one that went or changed is put back from the staging's checked copy or fails the staging,
// naming it, and refs/main is made to name the revision.
#include <gtest/gtest.h>

#include <atomic>

#include "cache/ownership.hpp"
#include "cache/weights.hpp"
#include "staging/download_support.hpp"
#include "staging/plan_check.hpp"
#include "staging/stage_model.hpp"
#include "staging/stage_node.hpp"
#include "support/file_server/file_server.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace standing_plan_files {

namespace fs = std::filesystem;
using namespace stage_test;

const std::string kConfig = R"({"architectures":["M"],"hidden_size":64})";
const std::string kTokenizer = R"({"version":"1.0","model":{"type":"BPE","vocab":{}}})";

// The hashes of standing files that plans make, and the weights files the manifest's check
// opens, for as long as the test runs.
struct Hashes {
  std::atomic<int> standing{0};
  std::atomic<int> weights{0};
  Hashes() {
    set_standing_hash_hook_for_testing([this](const fs::path&) { ++standing; });
    cache::set_weight_open_hook_for_testing([this](const fs::path&) { ++weights; });
  }
  ~Hashes() {
    set_standing_hash_hook_for_testing({});
    cache::set_weight_open_hook_for_testing({});
  }
};

struct AnswerLook {
  explicit AnswerLook(std::function<void(const fs::path&)> f) {
    set_answer_look_hook_for_testing(std::move(f));
  }
  ~AnswerLook() { set_answer_look_hook_for_testing({}); }
};

// The model's three files served upstream, and the plan of them.
struct Upstream {
  test::TempDir www;
  std::unique_ptr<test::FileServer> server;
  engine::ModelSourcePlan plan;
  Upstream() {
    test::write_text(www / "w.safetensors", kStgWeights);
    test::write_text(www / "config.json", kConfig);
    test::write_text(www / "tokenizer.json", kTokenizer);
    server = std::make_unique<test::FileServer>(www.path());
    for (const std::string name : {"w.safetensors", "config.json", "tokenizer.json"}) {
      const fs::path file = www / name;
      plan.files.push_back(
          {name,
           static_cast<std::uint64_t>(fs::file_size(file)),
           {engine::ModelFileIntegrity::Algorithm::Sha256, download_support::sha256sum_of(file)},
           {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server->url("/" + name)}}});
    }
  }
};

// R in the shared origin under another node's record, all three files at their planned sizes.
fs::path standing_repo(const StgNode& node) {
  const fs::path repo = hubf::make_repo(
      node.origin / "hub", "org/m", kStgRevision,
      {{"w.safetensors", kStgWeights}, {"config.json", kConfig}, {"tokenizer.json", kTokenizer}});
  test::write_text(cache::repo_lock_path(repo),
                   cache::lock_record_json("org/m", kStgRevision, "node-3", "upstream"));
  return repo;
}

TEST(StandingPlanFiles, APlanReplacesSameSizeWrongFilesAndASecondPlanHashesNothingVouchedFor) {
  for (const bool with_manifest : {true, false}) {
    SCOPED_TRACE(with_manifest ? "with the weights manifest" : "without a manifest");
    StgNode node;
    node.with_origin();
    Upstream up;
    const fs::path repo = standing_repo(node);
    const fs::path snapshot = repo / "snapshots" / kStgRevision;
    // tokenizer.json rotted in place at its size; config.json links to another revision's blob
    // of the same size.
    const std::string rotten(kTokenizer.size(), 'r');
    const fs::path tokenizer_blob = fs::canonical(snapshot / "tokenizer.json");
    test::write_text(tokenizer_blob, rotten);
    const std::string other(kConfig.size(), 'o');
    const std::string other_revision = hubf::revision_of(8);
    test::write_text(repo / "blobs" / "other-config", other);
    fs::create_directories(repo / "snapshots" / other_revision);
    fs::create_symlink("../../blobs/other-config",
                       repo / "snapshots" / other_revision / "config.json");
    fs::remove(snapshot / "config.json");
    fs::create_symlink("../../blobs/other-config", snapshot / "config.json");

    engine::ModelRef r = node.model(true, with_manifest);
    r.revision = kStgRevision;
    auto first = node.stage(r, up.plan, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_TRUE(first) << stg_error(first);
    EXPECT_EQ(test::read_text(snapshot / "tokenizer.json"), kTokenizer);
    EXPECT_EQ(test::read_text(snapshot / "config.json"), kConfig);
    EXPECT_EQ(test::read_text(snapshot / "w.safetensors"), kStgWeights);
    EXPECT_EQ(test::read_text(repo / "snapshots" / other_revision / "config.json"), other)
        << "the other revision lost its blob";
    EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);

    // Another node's plan of R: nothing it finds is hashed again, and nothing moves.
    const auto placed = tree_print(repo);
    node.ctx.worker_id = "node-2";
    Hashes hashes;
    auto second = node.stage(r, up.plan, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_TRUE(second) << stg_error(second);
    EXPECT_EQ(hashes.standing.load(), 0);
    EXPECT_EQ(hashes.weights.load(), 0);
    EXPECT_EQ(tree_print(repo), placed);
  }
}

// Between a staging's final record and its answer a file of the answer goes or changes, or
// refs/main is moved: a file the staging holds a checked copy of is put back (a weights file it
// kept as it stood and fetched and checked all the same), any other fails the staging, naming
// it; refs/main is made to name the revision again.
TEST(StandingPlanFiles, AFileOfTheAnswerThatWentOrChangedIsPutBackOrFailsTheStaging) {
  enum class Change { Removed, Replaced, RefMoved, RemovedWithCopyHeld };
  for (const Change change :
       {Change::Removed, Change::Replaced, Change::RefMoved, Change::RemovedWithCopyHeld}) {
    SCOPED_TRACE(change == Change::Removed    ? "tokenizer.json removed"
                 : change == Change::Replaced ? "tokenizer.json replaced by other bytes"
                 : change == Change::RefMoved ? "refs/main moved to another revision"
                                              : "w.safetensors removed, its checked copy held");
    StgNode node;
    node.with_origin();
    Upstream up;
    const fs::path repo = standing_repo(node);
    const fs::path snapshot = repo / "snapshots" / kStgRevision;
    const bool copy_held = change == Change::RemovedWithCopyHeld;
    // With the manifest and a rotten tokenizer.json the staging goes on to the plan, which
    // fetches and checks the weights file too and keeps that copy until its answer.
    if (copy_held)
      test::write_text(fs::canonical(snapshot / "tokenizer.json"),
                       std::string(kTokenizer.size(), 'r'));
    std::atomic<int> looks{0};
    const AnswerLook look([&](const fs::path&) {
      if (looks++ != 0) return;
      if (change == Change::RefMoved) {
        test::write_text(repo / "refs" / "main", hubf::revision_of(8));
        return;
      }
      const fs::path file = snapshot / (copy_held ? "w.safetensors" : "tokenizer.json");
      fs::remove(file);
      if (change == Change::Replaced) test::write_text(file, kTokenizer);
    });
    engine::ModelRef r = node.model(true, copy_held);
    r.revision = kStgRevision;
    auto staged = node.stage(r, up.plan, nullptr, std::nullopt, false, TargetStorage::Shared);
    EXPECT_EQ(looks.load(), 1);
    if (change == Change::RefMoved || copy_held) {
      ASSERT_TRUE(staged) << stg_error(staged);
      EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
      EXPECT_EQ(test::read_text(snapshot / "w.safetensors"), kStgWeights);
      EXPECT_EQ(test::read_text(snapshot / "tokenizer.json"), kTokenizer);
      continue;
    }
    ASSERT_FALSE(staged);
    const std::string text = staged.error().to_string();
    EXPECT_NE(text.find("\"tokenizer.json\""), std::string::npos) << text;
    EXPECT_NE(text.find("before the answer"), std::string::npos) << text;
  }
}

// A plan's entries in the marker vouch only for bytes a digest checked before their placement:
// a file the staging placed unchecked (an unnamed file of a link beside) gets none, or a later
// plan would keep a rotten copy of it unhashed.
TEST(StandingPlanFiles, OnlyFilesADigestCheckedBeforeTheirPlacementAreNotedForThePlan) {
  test::TempDir dir;
  const fs::path snapshot = dir / "snapshot";
  test::write_text(snapshot / "checked.json", "checked");
  test::write_text(snapshot / "unchecked.json", "unchecked");
  cache::PlacedSnapshot placed;
  const auto checked = cache::file_stamp_at(snapshot / "checked.json");
  const auto unchecked = cache::inode_id_at(snapshot / "unchecked.json");
  ASSERT_TRUE(checked && unchecked);
  placed.verified.push_back({"checked.json", *checked});
  placed.files.emplace_back(snapshot / "unchecked.json", *unchecked);
  std::vector<std::string> noted;
  for (const auto& f : placed_plan_files(snapshot, placed)) noted.push_back(f.path);
  EXPECT_EQ(noted, std::vector<std::string>{"checked.json"});
}

}  // namespace standing_plan_files
}  // namespace tarn::staging
