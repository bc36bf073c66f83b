// Another node's repository in the shared origin, under reads that fail (a failing disk, a
// soft mount) and under stagings and purges of this node that would once have replaced or
// removed it: what could not be read is never taken for absent, a link never replaces a
// folder that stands under a record, a rollback never goes by a "before" it could not read
// whole, no verification marker is carried in from another disk, and a purge takes only this
// node's own folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "staging/cancel.hpp"
#include "staging/download_support.hpp"
#include "staging/stage_model.hpp"
#include "staging/stage_node.hpp"
#include "support/file_server/file_server.hpp"
#include "support/repo_read_fault.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace origin_read_errors {

namespace fs = std::filesystem;
using namespace stage_test;

constexpr std::string_view kThisNode = "node-1";
constexpr std::string_view kOtherNode = "node-2";
const std::string kOlderRevision = hubf::revision_of(8);

// The other node's repository in the origin: the current revision kStgRevision and an older
// one, each with its own blob, and that node's final record.
struct OtherNodesRepo {
  fs::path repo;
  std::string record;
  explicit OtherNodesRepo(const StgNode& node, std::string_view owner = kOtherNode) {
    repo = hubf::make_repo(node.origin / "hub", "org/m", kStgRevision,
                           {{"w.safetensors", kStgWeights}});
    test::write_text(repo / "blobs/older", "the weights of an older revision");
    fs::create_directories(repo / "snapshots" / kOlderRevision);
    fs::create_symlink("../../blobs/older", repo / "snapshots" / kOlderRevision / "w.safetensors");
    record = cache::lock_record_json("org/m", kStgRevision, owner, "upstream");
    test::write_text(cache::repo_lock_path(repo), record);
  }
};

// The model's one file, from a copy of the repository of its own that a file server serves,
// and a downloadable model of kStgRevision with a plan naming that server.
struct ServedFile {
  fs::path source;
  test::FileServer server;
  explicit ServedFile(StgNode& node)
      : source(node.repo_in(node.tmp / "source") / "snapshots" / kStgRevision / "w.safetensors"),
        server(source.parent_path()) {}
  engine::ModelSourcePlan plan() const {
    return stg_one_file_plan(
        source, {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
  }
  static engine::ModelRef model(const StgNode& node) {
    engine::ModelRef r = node.model(true);
    r.revision = kStgRevision;
    return r;
  }
};

// The two reads of the refs that once answered "no current snapshot" on any failure.
struct RefsRead {
  std::string_view name;
  cache::RepoRead where;
  std::string_view rel;  // below the repository folder
  std::string_view verb;
};
constexpr RefsRead kRefsReads[] = {
    {"an EIO on refs/main", cache::RepoRead::Ref, "refs/main", "read"},
    {"an EIO on the refs listing", cache::RepoRead::RefsListing, "refs", "list"}};

std::string eio_text(const RefsRead& r, const fs::path& repo) {
  return fmt::format("{} {}: {}", r.verb, (repo / r.rel).string(),
                     core::IoError::from_errno(EIO).to_string());
}

// One read of the other node's refs fails while this node links the model from its own cache
// disk: the staging fails with the error and every file of both revisions, and the record,
// stay as they were.
TEST(OriginReadErrors, AReadErrorOnTheRefsFailsALinkAndReplacesNothing) {
  for (const RefsRead& r : kRefsReads) {
    SCOPED_TRACE(r.name);
    StgNode node;
    node.with_origin();
    node.with_extra_disk();
    node.repo_in(node.extra);
    const OtherNodesRepo other(node);
    const auto before = tree_print(other.repo);

    const test::OneRepoReadFails fails(r.where, other.repo / r.rel, EIO);
    auto staged =
        node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
    EXPECT_TRUE(fails.fired());
    ASSERT_FALSE(staged) << "a staging that could not read the origin's refs replaced them";
    EXPECT_EQ(staged.error().to_string(),
              fmt::format("Model \"org/m\" cannot be read in the shared origin: {}",
                          eio_text(r, other.repo)));
    EXPECT_EQ(staged.error().domain(), health::ErrorReportKind::StorageDisk);
    EXPECT_EQ(tree_print(other.repo), before);
    EXPECT_EQ(test::read_text(cache::repo_lock_path(other.repo)), other.record);
  }
}

// A cancel with purge in the shared origin while one read of the refs fails: the purge fails
// with the error and removes nothing, whether the folder is another node's or this node's own.
TEST(OriginReadErrors, AReadErrorOnTheRefsFailsAPurgeAndRemovesNothing) {
  for (const RefsRead& r : kRefsReads) {
    for (const std::string_view owner : {kOtherNode, kThisNode}) {
      SCOPED_TRACE(fmt::format("{}, the record of {}", r.name, owner));
      StgNode node;
      node.with_origin();
      const OtherNodesRepo other(node, owner);
      const auto before = tree_print(other.repo);

      const test::OneRepoReadFails fails(r.where, other.repo / r.rel, EIO);
      auto purged = purge_staged_repo(node.origin, "org/m", TargetStorage::Shared, kThisNode);
      EXPECT_TRUE(fails.fired());
      ASSERT_FALSE(purged) << "a purge that could not read the refs removed the repository";
      EXPECT_EQ(purged.error().to_string(), fmt::format("purge: {}", eio_text(r, other.repo)));
      EXPECT_EQ(purged.error().domain(), health::ErrorReportKind::StorageDisk);
      EXPECT_EQ(tree_print(other.repo), before);
      EXPECT_EQ(test::read_text(cache::repo_lock_path(other.repo)), other.record);
    }
  }
}

// A purge in the shared origin takes a repository folder without a current snapshot only when
// its record is this node's own: another node's claim folder, whose refs/main comes only with
// that node's publication, stays, and so does another node's incomplete folder under a final
// record.
TEST(OriginReadErrors, APurgeTakesOnlyThisNodesOwnIncompleteFolder) {
  struct Case {
    std::string_view name;
    std::string_view owner;
    std::string_view source;
    bool removed;
  };
  for (const Case& c : {Case{"another node's claim", kOtherNode, cache::kUnfinishedSource, false},
                        Case{"another node's final record", kOtherNode, "upstream", false},
                        Case{"this node's claim", kThisNode, cache::kUnfinishedSource, true},
                        Case{"this node's final record", kThisNode, "upstream", true}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    const fs::path repo = node.origin / "hub" / "models--org--m";
    test::write_text(repo / "snapshots" / kStgRevision / "w.safetensors", "half of it");
    const std::string record = cache::lock_record_json("org/m", std::nullopt, c.owner, c.source);
    test::write_text(cache::repo_lock_path(repo), record);
    const auto before = tree_print(repo);

    auto purged = purge_staged_repo(node.origin, "org/m", TargetStorage::Shared, kThisNode);
    ASSERT_TRUE(purged) << purged.error().to_string();
    EXPECT_EQ(purged->repo_dir_removed, c.removed);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(repo));
      EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
    } else {
      EXPECT_EQ(tree_print(repo), before);
      EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), record);
    }
  }
}

// A plan for the revision the other node published, whose planned file's stat fails once at
// the existing-copy check: the staging fails with the error, nothing is fetched, and the file
// keeps its inode and bytes.
TEST(OriginReadErrors, AStatErrorOnAPlannedFileFailsThePlanAndFetchesNothing) {
  StgNode node;
  node.with_origin();
  const OtherNodesRepo other(node);
  const ServedFile served(node);
  const auto before = tree_print(other.repo);

  const fs::path planned = other.repo / "snapshots" / kStgRevision / "w.safetensors";
  const test::OneRepoReadFails fails(cache::RepoRead::Stat, planned, EIO);
  auto staged = node.stage(ServedFile::model(node), served.plan(), nullptr, std::nullopt, false,
                           TargetStorage::Shared);
  EXPECT_TRUE(fails.fired());
  ASSERT_FALSE(staged) << "a planned file whose stat failed was taken for missing";
  EXPECT_EQ(staged.error().to_string(),
            fmt::format("Model \"org/m\" cannot be read in the shared origin: stat {}: {}",
                        planned.string(), core::IoError::from_errno(EIO).to_string()));
  EXPECT_EQ(staged.error().domain(), health::ErrorReportKind::StorageDisk);
  EXPECT_EQ(tree_print(other.repo), before);
  EXPECT_EQ(test::read_text(cache::repo_lock_path(other.repo)), other.record);
  EXPECT_EQ(served.server.requests("/w.safetensors"), 0u);
}

// A plan adds a new revision beside the other node's, while the read of refs/main fails once
// as this staging records what stood; the new revision then fails its check against the
// manifest. Nothing is rolled back by that record: the other node's revisions keep every file
// and refs/main still names a revision that is there.
TEST(OriginReadErrors, ARollbackNeverGoesByABeforeThatCouldNotBeReadWhole) {
  StgNode node;
  node.with_origin();
  const OtherNodesRepo other(node);
  const std::string added = hubf::revision_of(9);
  // The planned file is what the plan's digest names, but not what the manifest does.
  test::TempDir www;
  test::write_text(www / "w.safetensors", std::string(kStgWeights.size(), 'x'));
  test::FileServer server(www.path());
  engine::ModelRef r = node.model(true);
  r.revision = added;
  const auto plan = stg_one_file_plan(
      www / "w.safetensors",
      {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
  std::map<std::string, std::string> others;
  for (const std::string& rev : {kStgRevision, kOlderRevision}) {
    for (const auto& [rel, print] : tree_print(other.repo / "snapshots" / rev))
      others[rev + "/" + rel] = print;
  }
  const auto blobs = tree_print(other.repo / "blobs");

  const test::OneRepoReadFails fails(cache::RepoRead::Ref, other.repo / "refs/main", EIO);
  auto staged = node.stage(r, plan, nullptr, std::nullopt, false, TargetStorage::Shared);
  EXPECT_TRUE(fails.fired());
  ASSERT_FALSE(staged);
  EXPECT_NE(stg_error(staged).find("failed manifest verification after staging"), std::string::npos)
      << stg_error(staged);
  for (const auto& [rel, print] : others) {
    EXPECT_EQ(tree_print(other.repo / "snapshots")[rel], print) << rel;
  }
  for (const auto& [rel, print] : blobs) {
    EXPECT_EQ(tree_print(other.repo / "blobs")[rel], print) << rel;
  }
  ASSERT_TRUE(fs::exists(other.repo / "refs/main")) << "the rollback took refs/main";
  const auto named = cache::read_repo_revision(other.repo);
  ASSERT_TRUE(named);
  EXPECT_TRUE(fs::is_directory(other.repo / "snapshots" / *named)) << *named;
}

// This node holds the model on its own cache disk and stages revision r0 into a folder of the
// origin that another node's record names and that holds r1. With a plan, r1 being the current
// revision under that node's final record, the staging adds r0 beside r1. Without one, r1
// being that node's publication in progress (its claim's record, no refs/main yet), the
// staging fails, names the folder and the node, and changes nothing.
TEST(OriginReadErrors, ALinkNeverReplacesAFolderThatStandsUnderARecord) {
  for (const bool with_plan : {true, false}) {
    SCOPED_TRACE(with_plan ? "with a plan" : "without a plan");
    StgNode node;
    node.with_origin();
    node.with_extra_disk();
    node.repo_in(node.extra);
    // r1 is the other node's; r0 (kStgRevision) is this staging's.
    const std::string r1 = kOlderRevision;
    const fs::path repo =
        hubf::make_repo(node.origin / "hub", "org/m", r1, {{"w.safetensors", "the weights of r1"}});
    if (!with_plan) fs::remove(repo / "refs/main");
    const std::string theirs = cache::lock_record_json(
        "org/m", r1, kOtherNode, with_plan ? "upstream" : cache::kUnfinishedSource);
    test::write_text(cache::repo_lock_path(repo), theirs);
    const auto r1_files = tree_print(repo / "snapshots" / r1);
    const auto r1_blob = tree_print(repo / "blobs");
    const auto whole = tree_print(repo);

    const ServedFile served(node);
    std::optional<engine::ModelSourcePlan> plan;
    if (with_plan) plan = served.plan();
    auto staged = node.stage(ServedFile::model(node), plan, nullptr, std::nullopt, false,
                             TargetStorage::Shared);
    EXPECT_EQ(tree_print(repo / "snapshots" / r1), r1_files) << "r1 was replaced";
    for (const auto& [rel, print] : r1_blob) {
      EXPECT_EQ(tree_print(repo / "blobs")[rel], print) << rel;
    }
    if (with_plan) {
      ASSERT_TRUE(staged) << stg_error(staged);
      EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
      EXPECT_EQ(download_support::sha256sum_of(repo / "snapshots" / kStgRevision / "w.safetensors"),
                download_support::sha256sum_of(served.source));
      // The record stays a final one: the last finisher's.
      const std::string record = test::read_text(cache::repo_lock_path(repo));
      EXPECT_FALSE(cache::is_unfinished_claim_record(record)) << record;
    } else {
      ASSERT_FALSE(staged) << "the link replaced a folder that stood under another record";
      EXPECT_EQ(staged.error().to_string(),
                fmt::format("Model \"org/m\" is not linked into the shared origin: {} stands "
                            "there under the ownership record of node {}, and a link would "
                            "replace it whole; nothing was changed",
                            repo.string(), kOtherNode));
      EXPECT_EQ(tree_print(repo), whole);
      EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), theirs);
    }
  }
}

// This node's cache disk holds the model with a blob rewritten in place (same size, its time
// kept), under a verification marker another node wrote when the bytes were still right. The
// link into an incomplete folder of the origin fails its check; no marker of the other disk is
// left behind, and a second node that stages the model afterwards never answers staged on
// bytes that differ from the manifest.
TEST(OriginReadErrors, NoMarkerIsCarriedInFromAnotherDisk) {
  StgNode node;
  node.with_origin();
  node.with_extra_disk();
  const fs::path theirs = node.repo_in(node.extra);
  const fs::path snapshot = theirs / "snapshots" / kStgRevision;
  const auto manifest = stg_manifest_of(kStgWeights);
  ASSERT_TRUE(cache::write_verification_marker(snapshot, manifest, "node-3"));
  {
    const fs::path blob = fs::canonical(snapshot / "w.safetensors");
    struct stat st {};
    ASSERT_EQ(::stat(blob.c_str(), &st), 0);
    test::write_text(blob, std::string(kStgWeights.size(), 'v'));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
    ASSERT_TRUE(cache::verification_marker_matches(snapshot, manifest));
  }
  // An incomplete earlier copy without a record: the link may replace it.
  const fs::path repo = node.origin / "hub" / "models--org--m";
  fs::create_directories(repo / "snapshots");

  auto first =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  ASSERT_FALSE(first) << "the differing bytes passed";
  EXPECT_NE(stg_error(first).find("failed manifest verification after staging"), std::string::npos)
      << stg_error(first);
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(repo / "snapshots" / kStgRevision)));

  // The second node has no copy of its own to link.
  node.ctx.worker_id = std::string(kOtherNode);
  node.m.cache_disks.pop_back();
  node.write();
  auto second =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  if (second) {
    EXPECT_EQ(download_support::sha256sum_of(repo / "snapshots" / kStgRevision / "w.safetensors"),
              manifest.files[0].sha256)
        << "answered staged on bytes that differ from the manifest";
  }
}

}  // namespace origin_read_errors
}  // namespace tarn::staging
