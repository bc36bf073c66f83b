// Another node's repository in the shared origin, under reads that fail (a failing disk, a
// soft mount) and under stagings and purges of this node that would once have replaced or
// removed it: what could not be read is never taken for absent, a link adds its revision
// beside a folder that stands under a record instead of replacing or refusing it, a rollback
// never goes by a "before" it could not read whole, a blob is never taken while which ones
// are linked cannot be told, no verification marker is carried in from another disk, and a
// purge takes only this node's own folder and staging directories.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "staging/cancel.hpp"
#include "staging/download_support.hpp"
#include "staging/repo_rollback.hpp"
#include "staging/shared_origin.hpp"
#include "staging/stage_model.hpp"
#include "staging/stage_node.hpp"
#include "support/file_server/file_server.hpp"
#include "support/log_capture.hpp"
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

// A new revision of the model whose planned file is what the plan's digest names, but not
// what the weights manifest does: it fails the check after its staging.
struct BadRevision {
  std::string revision = hubf::revision_of(9);
  test::TempDir www;
  test::FileServer server;
  engine::ModelRef model;
  engine::ModelSourcePlan plan;
  explicit BadRevision(const StgNode& node)
      : server((test::write_text(www / "w.safetensors", std::string(kStgWeights.size(), 'x')),
                www.path())),
        model(node.model(true)) {
    model.revision = revision;
    plan = stg_one_file_plan(
        www / "w.safetensors",
        {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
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
// manifest. Nothing but refs/main is taken back by that record: the other node's revisions
// keep every file, and refs/main goes back to the revision it named just before this
// staging wrote it.
TEST(OriginReadErrors, ARollbackNeverGoesByABeforeThatCouldNotBeReadWhole) {
  StgNode node;
  node.with_origin();
  const OtherNodesRepo other(node);
  const BadRevision bad(node);
  const engine::ModelRef& r = bad.model;
  const auto& plan = bad.plan;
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
  // refs/main goes back to the revision it named, as read again at the staging's own write.
  EXPECT_EQ(named, kStgRevision) << "refs/main names the revision that failed its check";

  // A later staging of the model by another node, from its own cache disk, finds that
  // revision whole and leaves every other revision in place, each file as it was.
  const auto current = files_with_inodes(other.repo / "snapshots" / kStgRevision);
  const auto older = files_with_inodes(other.repo / "snapshots" / kOlderRevision);
  const auto blob_files = files_with_inodes(other.repo / "blobs");
  node.ctx.worker_id = std::string(kOtherNode);
  node.with_extra_disk();
  node.repo_in(node.extra);
  auto later =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  ASSERT_TRUE(later) << stg_error(later);
  // The later check leaves its verification marker beside the files.
  const fs::path snapshot = other.repo / "snapshots" / kStgRevision;
  auto checked = files_with_inodes(snapshot);
  checked.erase(cache::verification_marker_path(snapshot).filename().string());
  EXPECT_EQ(checked, current);
  EXPECT_EQ(files_with_inodes(other.repo / "snapshots" / kOlderRevision), older);
  EXPECT_EQ(files_with_inodes(other.repo / "blobs"), blob_files);
}

// This node holds the model on its own cache disk and stages revision r0 into a folder of the
// origin that another node's record names and that holds r1: r1 being the current revision
// under that node's final record (with a plan too, which the link wins over), or that node's
// publication in progress (its claim's record, no refs/main yet). The link adds r0 beside r1
// file by file, never replacing the folder nor refusing it: r1's files and blob keep their
// inodes and bytes, and refs/main names r0.
TEST(OriginReadErrors, ALinkAddsItsRevisionBesideAFolderThatStandsUnderARecord) {
  for (const bool with_plan : {true, false}) {
    SCOPED_TRACE(with_plan ? "a final record, with a plan" : "a claim, without a plan");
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
    const auto r1_files = files_with_inodes(repo / "snapshots" / r1);
    const auto r1_blob = files_with_inodes(repo / "blobs");

    const ServedFile served(node);
    std::optional<engine::ModelSourcePlan> plan;
    if (with_plan) plan = served.plan();
    auto staged = node.stage(ServedFile::model(node), plan, nullptr, std::nullopt, false,
                             TargetStorage::Shared);
    ASSERT_TRUE(staged) << stg_error(staged);
    EXPECT_EQ(files_with_inodes(repo / "snapshots" / r1), r1_files) << "r1 was replaced";
    EXPECT_EQ(files_with_inodes(repo / "blobs"), r1_blob);
    EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
    const fs::path placed = repo / "snapshots" / kStgRevision / "w.safetensors";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(placed)));
    EXPECT_EQ(download_support::sha256sum_of(placed),
              download_support::sha256sum_of(served.source));
    EXPECT_EQ(served.server.requests("/w.safetensors"), 0u) << "the plan was taken over the link";
    const std::string record = test::read_text(cache::repo_lock_path(repo));
    EXPECT_FALSE(cache::is_unfinished_claim_record(record)) << record;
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

// The model on this node's cache disk, and a folder of the origin that holds only a whole older
// revision and no refs/main, as a writer cut short leaves it.
fs::path older_folder_beside_a_copy(StgNode& node) {
  node.with_origin();
  node.with_extra_disk();
  node.repo_in(node.extra);
  const fs::path repo = hubf::make_repo(node.origin / "hub", "org/m", kOlderRevision,
                                        {{"w.safetensors", "the weights of an older revision"}});
  fs::remove(repo / "refs/main");
  return repo;
}

// A folder of the origin as a replacement cut short leaves it: the revision's snapshot holds a
// link to a blob that is gone and no refs/main names it, beside an older revision that is
// whole. Under another node's final record, and under this node's own unfinished claim, a
// staging without a plan links the model from this node's own cache disk: it answers staged
// with bytes that match the manifest, and every file of the older revision keeps its inode
// and bytes.
TEST(OriginReadErrors, ALinkCompletesAFolderACutReplacementLeftUnderARecord) {
  struct Case {
    std::string_view name;
    std::string_view owner;
    std::string_view source;
  };
  for (const Case& c :
       {Case{"another node's final record", kOtherNode, "upstream"},
        Case{"this node's own unfinished claim", kThisNode, cache::kUnfinishedSource}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    const fs::path repo = older_folder_beside_a_copy(node);
    fs::create_directories(repo / "snapshots" / kStgRevision);
    fs::create_symlink("../../blobs/gone", repo / "snapshots" / kStgRevision / "w.safetensors");
    test::write_text(cache::repo_lock_path(repo),
                     cache::lock_record_json("org/m", kStgRevision, c.owner, c.source));
    const auto older = files_with_inodes(repo / "snapshots" / kOlderRevision);
    const auto blobs = files_with_inodes(repo / "blobs");

    auto staged =
        node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_TRUE(staged) << stg_error(staged);
    EXPECT_EQ(download_support::sha256sum_of(repo / "snapshots" / kStgRevision / "w.safetensors"),
              stg_manifest_of(kStgWeights).files[0].sha256);
    EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
    EXPECT_EQ(files_with_inodes(repo / "snapshots" / kOlderRevision), older);
    EXPECT_EQ(files_with_inodes(repo / "blobs"), blobs);
  }
}

// A plan adds a new revision beside the other node's, and refs/main cannot be read just before
// the staging would write it (its second read; the first, as the staging records what stood,
// goes through): refs/main is not written, the staging fails with the error, and refs/main
// still holds its text.
TEST(OriginReadErrors, ARefThatCannotBeReadAtTheWriteIsNotWritten) {
  StgNode node;
  node.with_origin();
  const OtherNodesRepo other(node);
  const ServedFile served(node);
  engine::ModelRef r = ServedFile::model(node);
  r.revision = hubf::revision_of(9);
  const fs::path ref = other.repo / "refs/main";
  const std::string text = test::read_text(ref);
  std::atomic<int> reads{0};
  cache::set_repo_read_hook_for_testing([&](cache::RepoRead where, const fs::path& p, int& error) {
    if (where == cache::RepoRead::Ref && p == ref && ++reads == 2) error = EIO;
  });
  auto staged = node.stage(r, served.plan(), nullptr, std::nullopt, false, TargetStorage::Shared);
  cache::set_repo_read_hook_for_testing({});
  EXPECT_GE(reads.load(), 2);
  ASSERT_FALSE(staged) << "refs/main was written over a text that could not be read";
  EXPECT_NE(stg_error(staged).find(fmt::format("read {}: {}", ref.string(),
                                               core::IoError::from_errno(EIO).to_string())),
            std::string::npos)
      << stg_error(staged);
  EXPECT_EQ(test::read_text(ref), text);
}

// A revision's removal from the node's own cache (a plan replacing a copy that failed its
// check there) takes only that revision's snapshot. The older revision links to a blob the
// removed one links to too; one listing of the older snapshot fails while the removal works
// out which blobs are still linked: every blob stays, and the older revision keeps each file.
TEST(OriginReadErrors, AListingThatFailsWhileBlobsAreCountedKeepsEveryBlob) {
  StgNode node;
  const fs::path repo = hubf::make_repo(
      node.primary / "hub", "org/m", kStgRevision,
      {{"w.safetensors", std::string(kStgWeights.size(), 'v')}, {"config.json", "{}"}});
  fs::create_directories(repo / "snapshots" / kOlderRevision);
  fs::create_symlink("../../blobs/1", repo / "snapshots" / kOlderRevision / "config.json");
  const auto older = files_with_inodes(repo / "snapshots" / kOlderRevision);
  const auto shared_blob = files_with_inodes(repo / "blobs")["1"];

  const test::OneRepoReadFails fails(cache::RepoRead::Listing, repo / "snapshots" / kOlderRevision,
                                     EIO);
  remove_snapshot_only(repo, kStgRevision);
  EXPECT_TRUE(fails.fired());
  EXPECT_FALSE(fs::exists(repo / "snapshots" / kStgRevision));
  EXPECT_EQ(files_with_inodes(repo / "snapshots" / kOlderRevision), older);
  EXPECT_EQ(files_with_inodes(repo / "blobs")["1"], shared_blob) << "a linked blob went";
  EXPECT_EQ(test::read_text(repo / "snapshots" / kOlderRevision / "config.json"), "{}");
}

// The listing of the linked copy's snapshots fails while the markers it brought are dropped:
// the link fails before anything is placed.
TEST(OriginReadErrors, ALinkWhoseCarriedMarkersCannotAllBeDroppedPlacesNothing) {
  StgNode node;
  node.with_origin();
  node.with_extra_disk();
  node.repo_in(node.extra);
  const OtherNodesRepo other(node);
  fs::remove(other.repo / "refs/main");  // nothing whole to trust: the link runs
  const auto before = tree_print(other.repo);

  const fs::path sibling =
      node.origin / "hub" / ("models--org--m.staging-tmp.writer-" + std::string(kThisNode));
  const test::OneRepoReadFails fails(cache::RepoRead::Listing, sibling / "snapshots", EIO);
  auto staged =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  EXPECT_TRUE(fails.fired());
  ASSERT_FALSE(staged) << "a link placed a tree whose markers were not all dropped";
  EXPECT_NE(stg_error(staged).find("drop carried verification markers"), std::string::npos)
      << stg_error(staged);
  EXPECT_EQ(tree_print(other.repo), before);
  EXPECT_FALSE(fs::exists(other.repo / "refs/main"));
}

// A purge sent to this node while another node stages the model into the origin: only this
// node's own staging directories go; the other node's per-file staging directory (its
// transfer's partial file) and its link sibling stay as they were.
TEST(OriginReadErrors, APurgeTakesOnlyThisWritersOwnStagingDirectories) {
  StgNode node;
  node.with_origin();
  const fs::path hub = node.origin / "hub";
  const auto named = [](const fs::path& p, std::string_view node_id) {
    return fs::path(p.string() + ".writer-" + std::string(node_id));
  };
  const fs::path per_file = hub / ".staging-tmp" / "models--org--m" / kStgRevision;
  const fs::path sibling = hub / "models--org--m.staging-tmp";
  for (const std::string_view owner : {kThisNode, kOtherNode}) {
    test::write_text(named(per_file, owner) / "w.safetensors", "a partial file");
    test::write_text(named(per_file, owner) / "w.safetensors.part", "{}");
    test::write_text(named(sibling, owner) / "blobs/0", "a linked blob");
  }
  const auto theirs_per_file = tree_print(named(per_file, kOtherNode));
  const auto theirs_sibling = tree_print(named(sibling, kOtherNode));

  auto purged = purge_staged_repo(node.origin, "org/m", TargetStorage::Shared, kThisNode);
  ASSERT_TRUE(purged) << purged.error().to_string();
  EXPECT_TRUE(purged->leftovers_removed);
  EXPECT_FALSE(fs::exists(named(per_file, kThisNode)));
  EXPECT_FALSE(fs::exists(named(sibling, kThisNode)));
  EXPECT_EQ(tree_print(named(per_file, kOtherNode)), theirs_per_file);
  EXPECT_EQ(tree_print(named(sibling, kOtherNode)), theirs_sibling);
}

// A node with an origin and a cache disk that holds the model with its snapshot folder a link
// to a folder of real files elsewhere on the same filesystem (a cache entry kept by hand).
struct LinkedSnapshotFolder {
  fs::path folder;
  LinkedSnapshotFolder(StgNode& node, const std::string& content) {
    node.with_origin();
    node.with_extra_disk();
    const fs::path theirs = node.repo_in(node.extra);
    folder = node.tmp / "kept-by-hand";
    test::write_text(folder / "w.safetensors", content);
    const fs::path snapshot = theirs / "snapshots" / kStgRevision;
    fs::remove_all(snapshot);
    fs::create_symlink(folder, snapshot);
  }
};

// This node's link sibling in the origin.
fs::path own_link_sibling(const StgNode& node) {
  return node.origin / "hub" / ("models--org--m.staging-tmp.writer-" + std::string(kThisNode));
}

// The other node's folder, with nothing whole to trust (no refs/main): a link adds beside it.
OtherNodesRepo without_ref(const StgNode& node) {
  OtherNodesRepo other(node);
  fs::remove(other.repo / "refs/main");
  return other;
}

// The linked snapshot folder is a link to a folder of real files, with a weights manifest that
// its files fail and with one that they match: the link beside a folder under another node's
// record fails before anything is placed, naming the snapshot folder, and every file of the
// linked-to folder keeps its inode and bytes.
TEST(OriginReadErrors, ALinkNeverReachesThroughALinkToASnapshotFolder) {
  for (const bool matching : {false, true}) {
    SCOPED_TRACE(matching ? "files that match the manifest" : "files that fail the manifest");
    StgNode node;
    const LinkedSnapshotFolder linked(
        node, matching ? kStgWeights : std::string(kStgWeights.size(), 'v'));
    const OtherNodesRepo other = without_ref(node);
    const auto before = tree_print(other.repo);
    const auto kept = files_with_inodes(linked.folder);

    auto staged =
        node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_FALSE(staged) << "a link reached through a link to a folder";
    EXPECT_NE(stg_error(staged).find(fmt::format("linked entry snapshots/{} ", kStgRevision)),
              std::string::npos)
        << stg_error(staged);
    EXPECT_EQ(files_with_inodes(linked.folder), kept) << "the linked-to folder changed";
    EXPECT_EQ(tree_print(other.repo), before);
    EXPECT_FALSE(fs::exists(own_link_sibling(node))) << "the failed link left its sibling";
  }
}

// The same linked folder carries another node's verification marker, and its file was
// rewritten since at the same size with its time put back: the link fails, no marker comes
// into the origin, and a second node that stages the model afterwards never answers staged on
// bytes that differ from the manifest.
TEST(OriginReadErrors, ALinkedFolderNeverBringsItsMarkerIn) {
  StgNode node;
  const LinkedSnapshotFolder linked(node, kStgWeights);
  const auto manifest = stg_manifest_of(kStgWeights);
  ASSERT_TRUE(cache::write_verification_marker(linked.folder, manifest, "node-3"));
  {
    const fs::path file = linked.folder / "w.safetensors";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    test::write_text(file, std::string(kStgWeights.size(), 'v'));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_TRUE(cache::verification_marker_matches(linked.folder, manifest));
  }
  const OtherNodesRepo other = without_ref(node);
  const fs::path snapshot = other.repo / "snapshots" / kStgRevision;

  auto first =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  ASSERT_FALSE(first) << "a link reached through a link to a folder";
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(snapshot))) << "a marker came in";

  // The second node has no copy of its own to link.
  node.ctx.worker_id = std::string(kOtherNode);
  node.m.cache_disks.pop_back();
  node.write();
  auto second =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  if (second) {
    EXPECT_EQ(download_support::sha256sum_of(snapshot / "w.safetensors"), manifest.files[0].sha256)
        << "answered staged on bytes that differ from the manifest";
  }
}

// An entry of the linked revision that cannot be placed fails a link without a weights
// manifest before anything is placed, naming the entry; the failed link leaves no sibling.
// With a manifest that names neither the entry nor a path below it, the entry is left out and
// the link answers staged. Such an entry elsewhere in the copy (a FIFO among the blobs) stays
// left out.
TEST(OriginReadErrors, AnEntryOfTheLinkedRevisionThatCannotBePlacedFailsTheLink) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& repo, const fs::path& outside)> make;
    std::optional<std::string_view> entry;  // none: the link succeeds
  };
  const auto snapshot = [](const fs::path& repo) { return repo / "snapshots" / kStgRevision; };
  const std::vector<Case> cases = {
      {"a link to nothing",
       [&](const fs::path& repo, const fs::path&) {
         fs::create_symlink("../../blobs/gone", snapshot(repo) / "extra.bin");
       },
       "extra.bin"},
      {"a link out of the copy",
       [&](const fs::path& repo, const fs::path& outside) {
         fs::create_symlink(outside, snapshot(repo) / "extra.bin");
       },
       "extra.bin"},
      {"a link to a folder",
       [&](const fs::path& repo, const fs::path&) {
         fs::create_symlink("../../blobs", snapshot(repo) / "extra");
       },
       "extra"},
      {"a FIFO",
       [&](const fs::path& repo, const fs::path&) {
         ASSERT_EQ(::mkfifo((snapshot(repo) / "extra.bin").c_str(), 0600), 0);
       },
       "extra.bin"},
      {"a FIFO among the blobs",
       [&](const fs::path& repo, const fs::path&) {
         ASSERT_EQ(::mkfifo((repo / "blobs" / "fifo").c_str(), 0600), 0);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool with_manifest : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(with_manifest ? "with a weights manifest" : "without a weights manifest");
      StgNode node;
      node.with_origin();
      node.with_extra_disk();
      test::write_text(node.tmp / "outside", "bytes outside the copy");
      c.make(node.repo_in(node.extra), node.tmp / "outside");
      const OtherNodesRepo other = without_ref(node);
      const auto before = tree_print(other.repo);

      auto staged = node.stage(node.model(false, with_manifest), std::nullopt, nullptr,
                               std::nullopt, false, TargetStorage::Shared);
      EXPECT_FALSE(fs::exists(own_link_sibling(node)));
      if (!c.entry || with_manifest) {
        ASSERT_TRUE(staged) << stg_error(staged);
        const fs::path placed = other.repo / "snapshots" / kStgRevision;
        EXPECT_EQ(download_support::sha256sum_of(placed / "w.safetensors"),
                  stg_manifest_of(kStgWeights).files[0].sha256);
        if (c.entry) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(placed / *c.entry))) << "an entry came in";
        }
        continue;
      }
      ASSERT_FALSE(staged) << "answered staged with an entry left out";
      EXPECT_NE(stg_error(staged).find(
                    fmt::format("linked entry snapshots/{}/{} ", kStgRevision, *c.entry)),
                std::string::npos)
          << stg_error(staged);
      EXPECT_EQ(tree_print(other.repo), before);
    }
  }
}

// The cache disk holds R whole and an older revision that lost its blob: the blob is a link to
// a disk that is gone, and the older snapshot's file links to it. The link of R into a new
// folder of the origin, and beside another node's folder, answers staged with R's bytes; each
// link to nothing is left out with a warning naming it (the link beside does not walk other
// revisions' snapshots) and nothing of them comes in.
TEST(OriginReadErrors, ALinkToNothingInAnOlderRevisionNeverFailsTheLink) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside another node's folder" : "into a new folder");
    StgNode node;
    node.with_origin();
    node.with_extra_disk();
    const fs::path theirs = node.repo_in(node.extra);
    const std::string lost = hubf::revision_of(5);
    fs::create_symlink(node.tmp / "gone-disk" / "blobs" / "lost", theirs / "blobs" / "lost");
    fs::create_directories(theirs / "snapshots" / lost);
    fs::create_symlink("../../blobs/lost", theirs / "snapshots" / lost / "w.safetensors");
    const fs::path repo = beside ? without_ref(node).repo : shared_repo(node);
    const test::LogCapture logs(node.tmp);

    auto staged =
        node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_TRUE(staged) << stg_error(staged);
    EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
    EXPECT_EQ(download_support::sha256sum_of(repo / "snapshots" / kStgRevision / "w.safetensors"),
              stg_manifest_of(kStgWeights).files[0].sha256);
    std::vector<std::string> left_out = {"blobs/lost"};
    if (!beside) left_out.push_back(fmt::format("snapshots/{}/w.safetensors", lost));
    for (const std::string& entry : left_out) {
      SCOPED_TRACE(entry);
      EXPECT_TRUE(logs.contains(fmt::format("\"path\":\"{}\"", entry)));
    }
    EXPECT_TRUE(logs.contains("left out a link to nothing"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "blobs/lost")))
        << "a link to nothing came in";
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "snapshots" / lost / "w.safetensors")));
    EXPECT_FALSE(fs::exists(own_link_sibling(node)));
  }
}

// The cache disk's snapshot folder of an older revision is itself a link: to a disk that is
// gone, or to a folder that stands. The link of R into a new folder of the origin, and beside
// another node's folder, leaves the link to nothing out with a warning naming it and answers
// staged with R's bytes; a link to a folder that exists still fails the link, naming it, and
// nothing of it comes in.
TEST(OriginReadErrors, ALinkToNothingAtAnOlderSnapshotFolderIsLeftOut) {
  const std::string old = hubf::revision_of(5);
  const fs::path named = fs::path("snapshots") / old;
  for (const bool to_nothing : {true, false}) {
    for (const bool beside : {false, true}) {
      SCOPED_TRACE(to_nothing ? "a link to nothing" : "a link to a folder that exists");
      SCOPED_TRACE(beside ? "beside another node's folder" : "into a new folder");
      StgNode node;
      node.with_origin();
      node.with_extra_disk();
      const fs::path folder = node.tmp / (to_nothing ? "gone-disk" : "users-folder");
      if (!to_nothing) test::write_text(folder / "w.safetensors", "a user's file");
      fs::create_directory_symlink(folder, node.repo_in(node.extra) / named);
      const fs::path repo = beside ? without_ref(node).repo : shared_repo(node);
      const auto before = tree_print(repo);
      const test::LogCapture logs(node.tmp);

      auto staged = node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false,
                               TargetStorage::Shared);
      EXPECT_FALSE(fs::exists(fs::symlink_status(repo / named))) << "the link came in";
      EXPECT_FALSE(fs::exists(own_link_sibling(node)));
      if (!to_nothing) {
        ASSERT_FALSE(staged) << "a link to a folder came into the origin";
        EXPECT_NE(stg_error(staged).find(fmt::format("linked entry {} ", named.string())),
                  std::string::npos)
            << stg_error(staged);
        EXPECT_EQ(tree_print(repo), before);
        continue;
      }
      ASSERT_TRUE(staged) << stg_error(staged);
      EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
      EXPECT_EQ(download_support::sha256sum_of(repo / "snapshots" / kStgRevision / "w.safetensors"),
                stg_manifest_of(kStgWeights).files[0].sha256);
      EXPECT_TRUE(logs.contains("left out a link to nothing"));
      EXPECT_TRUE(logs.contains(fmt::format("\"path\":\"{}\"", named.string())));
    }
  }
}

// Exchanges as the plain operations do, but the first one is met by another node adding beside
// the folder and answering (its final record and refs/main written just before the swap), and
// every later one (the swap back) fails with EIO.
struct SwapBackFails : cache::FsOps {
  fs::path repo;
  int exchanges = 0;
  std::map<std::string, std::string> theirs;  // the other node's files as it answered on them
  int exchange(const fs::path& a, const fs::path& b) override {
    if (++exchanges > 1) return EIO;
    test::write_text(cache::repo_lock_path(repo),
                     cache::lock_record_json("org/m", kStgRevision, kOtherNode, "upstream"));
    test::write_text(repo / "refs/main", kStgRevision);
    theirs = files_with_inodes(repo);
    return cache::FsOps::exchange(a, b);
  }
};

// A link replaces a folder that stands without any record, and another node's record takes the
// folder as the link's tree moves in; the swap back then fails. The link fails naming both
// paths, and nothing is deleted: every file the other node answered on keeps its inode and
// bytes in the link's sibling. The next staging of the model on this node swaps that tree back
// under its name and adds its revision beside it.
TEST(OriginReadErrors, AFailedSwapBackDeletesNothingAndTheNextStagingSwapsItBack) {
  StgNode node;
  node.with_origin();
  node.with_extra_disk();
  node.repo_in(node.extra);
  const fs::path repo = shared_repo(node);
  test::write_text(repo / "snapshots" / kStgRevision / "w.safetensors", kStgWeights);
  const fs::path sibling = own_link_sibling(node);
  auto ops = std::make_shared<SwapBackFails>();
  ops->repo = repo;
  {
    const InstalledFsOps installed(ops);
    auto staged =
        node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_FALSE(staged) << "answered staged on a tree the other node never checked";
    ASSERT_GE(ops->exchanges, 2);
    EXPECT_NE(stg_error(staged).find(repo.string()), std::string::npos) << stg_error(staged);
    EXPECT_NE(stg_error(staged).find(sibling.string()), std::string::npos) << stg_error(staged);
  }
  ASSERT_FALSE(ops->theirs.empty());
  EXPECT_EQ(files_with_inodes(sibling), ops->theirs) << "the files the other node answered on";

  auto again =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  ASSERT_TRUE(again) << stg_error(again);
  const auto now = files_with_inodes(repo);
  for (const auto& [rel, file] : ops->theirs) {
    SCOPED_TRACE(rel);
    if (rel == "refs/main") continue;  // written again, naming the same revision
    EXPECT_EQ(now.contains(rel) ? now.at(rel) : "(gone)", file);
  }
  EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
  EXPECT_FALSE(fs::exists(sibling));
  EXPECT_FALSE(fs::exists(cache::undone_swap_note(sibling)));
}

// A writer cut before its refs/main left a file of the right size and wrong bytes under a
// revision that no refs/main names, in a folder under another node's record. A link of that
// revision with the weights manifest checked its own copy of the file before it placed
// anything: it keeps the wrong file as it stands, its check after the staging finds it wrong,
// and its checked file replaces it. The link answers staged with the manifest's bytes, and the
// older revision keeps its files.
TEST(OriginReadErrors, AWrongFileACutWriterLeftIsReplacedByTheLinksCheckedFile) {
  StgNode node;
  const fs::path repo = older_folder_beside_a_copy(node);
  test::write_text(cache::repo_lock_path(repo),
                   cache::lock_record_json("org/m", kOlderRevision, kOtherNode, "upstream"));
  const fs::path file = repo / "snapshots" / kStgRevision / "w.safetensors";
  test::write_text(file, std::string(kStgWeights.size(), 'v'));
  const auto older = files_with_inodes(repo / "snapshots" / kOlderRevision);

  auto staged =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(download_support::sha256sum_of(file), stg_manifest_of(kStgWeights).files[0].sha256);
  EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
  EXPECT_EQ(files_with_inodes(repo / "snapshots" / kOlderRevision), older);
  EXPECT_FALSE(fs::exists(own_link_sibling(node)));
}

// The check hashes the file whole and finds the manifest's bytes, then the stat of it for the
// verification marker fails (EIO: a failing disk, a soft mount). That says nothing of the
// bytes: the staging fails with the marker's text under its report kind, and in the shared
// origin nothing is taken away, neither the revision another node placed (the existing-copy
// check) nor the one this staging placed beside it (the check after the staging).
TEST(OriginReadErrors, AStatThatFailsForTheMarkerTakesNothingAway) {
  struct Case {
    std::string_view name;
    bool new_revision;  // staged beside the other node's; else that node's own revision
    std::string_view error;
  };
  for (const Case& c :
       {Case{"at the existing-copy check", false,
             "Model \"org/m\" failed manifest verification: cannot stat verified file "
             "\"w.safetensors\""},
        Case{"at the check after the staging", true,
             "Model \"org/m\" failed manifest verification after staging: cannot stat verified "
             "file \"w.safetensors\""}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    const OtherNodesRepo other(node);
    const auto theirs = files_with_inodes(other.repo);
    const ServedFile served(node);
    engine::ModelRef model = ServedFile::model(node);
    const std::string revision = c.new_revision ? hubf::revision_of(9) : kStgRevision;
    model.revision = revision;
    // The first stat of a check is before the hash, the second after it, the third the
    // marker's.
    std::atomic<int> stats{0};
    cache::set_weight_read_hook_for_testing(
        [&](cache::WeightsRead where, const fs::path& p, int& error) {
          if (where == cache::WeightsRead::Stat && p.filename() == "w.safetensors" && ++stats == 3)
            error = EIO;
        });
    auto staged =
        node.stage(model, served.plan(), nullptr, std::nullopt, false, TargetStorage::Shared);
    cache::set_weight_read_hook_for_testing({});
    ASSERT_GE(stats.load(), 3) << "the marker was never written";
    ASSERT_FALSE(staged) << "a marker that could not be written passed";
    EXPECT_EQ(staged.error().to_string(), c.error);
    EXPECT_EQ(staged.error().domain(), health::ErrorReportKind::ModelTransfer);
    // Every entry of the other node's stays, with its inode and its bytes (refs/main is the
    // staging's to move once it placed its revision).
    auto now = files_with_inodes(other.repo);
    for (const auto& [entry, was] : theirs) {
      if (c.new_revision && entry == "refs/main") continue;
      EXPECT_EQ(now[entry], was) << entry;
    }
    EXPECT_EQ(test::read_text(cache::repo_lock_path(other.repo)), other.record);
    if (c.new_revision) {
      EXPECT_EQ(test::read_text(other.repo / "snapshots" / revision / "w.safetensors"), kStgWeights)
          << "the file this staging placed was taken back";
    }
    if (!c.new_revision) {
      EXPECT_EQ(served.server.requests("/w.safetensors"), 0u) << "the revision was fetched again";
    }
  }
}

// A publication cut between its next text of refs/main and the rename leaves that text under a
// temporary name, naming a revision whose snapshot exists: the folder has no current revision,
// and a staging of that revision writes refs/main.
TEST(OriginReadErrors, ATemporaryNameInRefsIsNoCurrentRevision) {
  StgNode node;
  node.with_origin();
  const OtherNodesRepo other(node);
  fs::rename(other.repo / "refs/main", other.repo / "refs/.main.tarn-publish.0123456789abcdef");
  EXPECT_FALSE(cache::has_current_snapshot(other.repo));
  EXPECT_EQ(cache::read_repo_revision(other.repo), std::nullopt);

  const ServedFile served(node);
  auto staged = node.stage(ServedFile::model(node), served.plan(), nullptr, std::nullopt, false,
                           TargetStorage::Shared);
  ASSERT_TRUE(staged) << stg_error(staged);
  ASSERT_TRUE(fs::exists(other.repo / "refs/main")) << "refs/main was never written";
  EXPECT_EQ(cache::read_repo_revision(other.repo), kStgRevision);
}

}  // namespace origin_read_errors
}  // namespace tarn::staging
