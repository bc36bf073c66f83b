// Removals by path inside a repository folder (a revision's removal, a rollback, the take-back
// of placed and kept files, the verification marker's removal, a directory in a published
// file's way) where part of the folder is a link to a folder elsewhere, a user's say: nothing
// behind the link is removed, and the link stays a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cache/ownership.hpp"
#include "cache/publish.hpp"
#include "cache/weights.hpp"
#include "staging/repo_rollback.hpp"
#include "staging/stage_node.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_print.hpp"

namespace tarn::staging {
namespace repo_removal {

namespace fs = std::filesystem;
namespace hubf = cache::hub_fixture;
using namespace stage_test;

const std::string kRevision = hubf::revision_of(7);
const std::string kNewRevision = hubf::revision_of(9);

cache::InodeId inode_id(const fs::path& p) {
  return *cache::inode_id_at(p);
}

// A repository of one revision whose folder `linked` (relative to the repository) is moved to
// a user's folder elsewhere and left as a link to it.
struct LinkedRepo {
  test::TempDir tmp;
  fs::path repo;
  fs::path user;
  explicit LinkedRepo(const std::string& linked) {
    repo = hubf::make_repo(tmp / "hub", "org/m", kRevision, {{"w.safetensors", "weights"}});
    user = tmp / "user";
    fs::create_directories(user);
    fs::rename(repo / linked, user / "folder");
    fs::create_directory_symlink(user / "folder", repo / linked);
    test::write_text(user / "folder/own-file", "keep");
  }
};

struct Case {
  std::string_view name;
  std::string linked;  // the folder of the repository that is a link
  // What the staging does to the repository before its removal; returns the removal.
  std::function<std::function<void()>(LinkedRepo&)> act;
};

TEST(RepoRemoval, NothingBehindALinkToAFolderIsRemoved) {
  const std::vector<Case> cases{
      {"a revision removed with the blob only it links to", "blobs",
       [](LinkedRepo& r) { return [&r] { remove_snapshot_only(r.repo, kRevision); }; }},
      {"a rollback while a file came into the linked blobs folder", "blobs",
       [](LinkedRepo& r) {
         auto before = std::make_shared<RepoBefore>(record_repo_before(r.repo));
         test::write_text(r.user / "folder/new", "a file the user put there meanwhile");
         hubf::add_snapshot_link(r.repo, kNewRevision, "w.safetensors", 0);
         return [&r, before] { roll_back_repo(r.repo, *before); };
       }},
      {"a rollback while a revision came into the linked snapshots folder", "snapshots",
       [](LinkedRepo& r) {
         auto before = std::make_shared<RepoBefore>(record_repo_before(r.repo));
         test::write_text(r.user / "folder" / kNewRevision / "w.safetensors", "the user's");
         return [&r, before] { roll_back_repo(r.repo, *before); };
       }},
      {"the take-back of a blob placed through the link", "blobs",
       [](LinkedRepo& r) {
         test::write_text(r.user / "folder/placed", "placed");
         cache::PlacedSnapshot placed;
         placed.revision = kNewRevision;
         placed.files.emplace_back(r.repo / "blobs/placed", inode_id(r.user / "folder/placed"));
         return [&r, placed] { cache::take_back_placed(r.repo, placed); };
       }},
      {"the take-back of a file kept in a linked snapshot", "snapshots",
       [](LinkedRepo& r) {
         const fs::path kept = r.repo / "snapshots" / kRevision / "w.safetensors";
         cache::PlacedSnapshot placed;
         placed.revision = kRevision;
         placed.kept.emplace_back(kept, inode_id(kept));
         return [&r, placed, kept] { cache::take_back_kept(r.repo, placed, kept); };
       }},
      {"the marker of a linked snapshot", "snapshots",
       [](LinkedRepo& r) {
         test::write_text(cache::verification_marker_path(r.user / "folder" / kRevision), "{}");
         return [&r] { cache::remove_verification_marker(r.repo / "snapshots" / kRevision); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedRepo r(c.linked);
    const auto remove = c.act(r);
    const auto before = test::tree_print(r.user);
    test::LogCapture logs(r.tmp);
    remove();
    EXPECT_EQ(test::tree_print(r.user), before) << "a removal reached through the link";
    EXPECT_TRUE(fs::is_symlink(r.repo / c.linked)) << "the link did not stay a link";
    EXPECT_EQ(fs::read_symlink(r.repo / c.linked), r.user / "folder");
    EXPECT_TRUE(logs.contains((r.repo / c.linked).string())) << "the link was not logged";
  }
}

// What does go stays within the folder: the revision's own snapshot, and a link that is the
// entry itself, which goes as a link.
TEST(RepoRemoval, ARevisionStillGoesAndALinkAtItsNameGoesAsALink) {
  LinkedRepo r("blobs");
  remove_snapshot_only(r.repo, kRevision);
  EXPECT_FALSE(fs::exists(fs::symlink_status(r.repo / "snapshots" / kRevision)));
  EXPECT_EQ(test::read_text(r.user / "folder/0"), "weights");

  const fs::path snapshots = r.repo / "snapshots";
  fs::create_directory_symlink(r.user / "folder", snapshots / kNewRevision);
  remove_snapshot_only(r.repo, kNewRevision);
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshots / kNewRevision)));
  EXPECT_EQ(test::read_text(r.user / "folder/0"), "weights");
  EXPECT_EQ(test::read_text(r.user / "folder/own-file"), "keep");
}

// A publication that finds a directory at a file's name removes it before its rename, never in
// a snapshot that is a link to a folder elsewhere.
TEST(RepoRemoval, APublicationRemovesNoDirectoryBehindALinkedSnapshot) {
  LinkedRepo r("snapshots");
  test::write_text(cache::repo_lock_path(r.repo), "{}");
  fs::create_directories(r.user / "folder" / kRevision / "w.bin");
  test::write_text(r.user / "folder" / kRevision / "w.bin/own-file", "keep");
  const fs::path staging = r.tmp / "staging";
  test::write_text(staging / "w.bin", "bytes");
  const auto before = test::tree_print(r.user);
  auto published = test::run(
      cache::publish_planned_files(r.repo, kRevision, staging, {{"w.bin", 5, std::nullopt}}));
  EXPECT_FALSE(published) << "a file was published into a folder behind a link";
  EXPECT_EQ(test::tree_print(r.user), before);
  EXPECT_TRUE(fs::is_symlink(r.repo / "snapshots"));
}

// The road of the first case on a node: in the primary cache a repository whose blobs folder
// is a link to a user's folder fails its check; the plan of its revision removes that revision
// and stages it again. The user's folder keeps every file.
TEST(RepoRemoval, AStagingThatReplacesARevisionKeepsTheFolderItsBlobsLinkNames) {
  StgNode node;
  node.with_origin();
  const fs::path repo = node.repo_in(node.primary, std::string(kStgWeights.size(), 'x'));
  test::write_text(cache::repo_lock_path(repo), "{}");
  const fs::path user = node.tmp / "user";
  fs::create_directories(user);
  fs::rename(repo / "blobs", user / "blobs");
  fs::create_directory_symlink(user / "blobs", repo / "blobs");
  test::write_text(user / "blobs/own-file", "keep");
  const auto before = test::tree_print(user);
  const fs::path in_origin =
      hubf::make_repo(node.origin / "hub", "org/m", kStgRevision, {{"w.safetensors", kStgWeights}});
  engine::ModelRef r = node.model(true);
  r.revision = kStgRevision;
  const auto plan = stg_one_file_plan(in_origin / "blobs/0",
                                      {engine::ModelSourceRef::Kind::Origin, {}, {}, {}, {}});

  auto staged = node.stage(r, plan);
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(test::tree_print(user), before) << "the user's folder lost a file";
  EXPECT_TRUE(fs::is_symlink(repo / "blobs"));
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
}

}  // namespace repo_removal
}  // namespace tarn::staging
