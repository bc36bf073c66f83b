// Model staging on temporary caches: the link from a referenced cache disk, the copy from a
// path origin, the per-file plan, the refusals of the source table, the short cut for a
// verified copy, corrupt copies, the ownership record and the eviction pass before staging.
#include "staging/stage_model.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>

#include "cache/ownership.hpp"
#include "cache/weights.hpp"
#include "core/util.hpp"
#include "link/module.hpp"
#include "manifest/store.hpp"
#include "staging/download_support.hpp"
#include "staging/inventory.hpp"
#include "staging/stage_node.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/replaced_staging.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

namespace fs = std::filesystem;
namespace hubf = cache::hub_fixture;
using namespace stage_test;

// An owned-record and hard-link check for a model that another cache disk of the node already
// holds. Staging links it into the primary cache, writes the ownership record and refreshes the
// inventory. The log checks at the end pin which way the eviction pass ended.
TEST(StageModel, AReferencedDiskIsHardLinkedAndRecordedAsExtra) {
  StgNode node;
  node.with_extra_disk();
  const fs::path referenced = node.repo_in(node.extra);
  test::TempDir logs;
  test::LogCapture log(logs);
  auto staged = node.stage(node.model());
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(staged->root, node.primary);
  EXPECT_EQ(staged->container_root, fs::path("/root/.cache/huggingface"));
  // Equal inode numbers prove that both names lead to one blob. A byte copy would pass a content
  // check but fail here.
  EXPECT_EQ(inode_of(node.dest() / "blobs/0"), inode_of(referenced / "blobs/0"));
  EXPECT_FALSE(fs::exists(node.dest().string() + ".staging-tmp"));

  auto record = json::parse(test::read_text(cache::repo_lock_path(node.dest())));
  ASSERT_TRUE(record && record->is_object());
  const auto& o = record->as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // Vectors compare element by element, so this fixes the order of the keys as well as their set;
  // a new, missing or moved key fails the test.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"repo", "revision", "node_id", "staged_at", "source", "by"}));
  EXPECT_EQ(o.at("repo"), "org/m");
  EXPECT_EQ(o.at("revision"), json::Value(kStgRevision));
  EXPECT_EQ(o.at("node_id"), "node-1");
  EXPECT_EQ(o.at("source"), "extra");
  // Not one space may occur in the record. That pins compact JSON, and it also means that no
  // value, staged_at included, may be written with a space in it.
  EXPECT_EQ(test::read_text(cache::repo_lock_path(node.dest())).find(' '), std::string::npos);

  bool listed = false;
  // The matches are gathered with |= over all rows, so other rows may be present and the order of
  // the rows does not matter.
  for (const auto& row : inventory_snapshot().rows) {
    listed |= row.at("hfRepo") == "org/m" && row.at("disk") == "primary" &&
              row.at("revision") == json::Value(kStgRevision);
  }
  EXPECT_TRUE(listed) << "the refreshed inventory lists the staged revision";
  // No engine to ask: the eviction pass is skipped and staging goes on.
  EXPECT_TRUE(log.contains("runtime inventory unavailable — skipping cache eviction"));
  // Being skipped and having failed are separate outcomes with separate log texts. The pair of
  // checks makes sure that a node without an engine is not reported as a failed census.
  EXPECT_FALSE(log.contains("workload census failed"));
}

// Another writer's tree of the same shape (its weights still zeros) renamed in under the
// staging sibling's name just before that sibling takes the repository's name: the staging
// fails and places none of it, whether the sibling was linked from a cache disk or copied
// from a path origin. The other writer's tree stays where it was put.
TEST(StageModel, AStagingSiblingReplacedBeforeItsPublicationFailsTheStaging) {
  // One way to fill the node, with the name that its staging sibling gets. The source callback
  // runs on a fresh node, so the two cases share no state.
  struct Case {
    std::string_view name;
    std::function<void(StgNode&)> source;
    // Appended to the repository folder's path: models--org--m becomes models--org--m.staging-tmp
    // for a link, while a copy also adds a dash and the revision. With the wrong suffix the swap
    // would not hit the sibling, and the replaced() assertion would stop the test.
    std::string sibling_suffix;
  };
  for (const Case& c : std::initializer_list<Case>{{"link from an extra disk",
                                                    [](StgNode& n) {
                                                      n.with_extra_disk();
                                                      n.repo_in(n.extra);
                                                    },
                                                    ".staging-tmp"},
                                                   {"copy from a path origin",
                                                    [](StgNode& n) {
                                                      n.with_origin();
                                                      n.repo_in(n.origin);
                                                    },
                                                    ".staging-tmp-" + kStgRevision}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    c.source(node);
    const fs::path foreign =
        hubf::make_repo(node.tmp / "other", "org/m", kStgRevision,
                        {{"w.safetensors", std::string(kStgWeights.size(), '\0')}});
    // Named by its revision, as a copy's staging tree is while it is being filled.
    test::write_text(foreign / cache::kStagingIdentityFile, kStgRevision);
    const fs::path sibling = node.dest().string() + c.sibling_suffix;
    // The swap is tied to the sync of the sibling, which comes after it is filled and before it is
    // renamed into place. An earlier swap would test the filling and a later one would come after
    // the publication.
    auto ops = std::make_shared<test::ReplaceWhenSynced>(sibling, foreign);
    std::expected<StagedModel, health::CommandError> staged;
    {
      // The replaced operations are in force for this one staging and are taken back at the end of
      // the block. The result is declared outside so that it can be checked after that.
      const InstalledFsOps installed(ops);
      staged = node.stage(node.model(false, false));
    }
    // This has to be checked first: if the swap did not take place, the checks below would say
    // nothing about a replaced sibling.
    ASSERT_TRUE(ops->replaced()) << "the sibling was never synced for its publication";
    EXPECT_EQ(stg_error(staged), fmt::format("staging directory {} was replaced before its "
                                             "publication",
                                             sibling.string()));
    EXPECT_FALSE(fs::exists(node.dest() / "snapshots" / kStgRevision / "w.safetensors"))
        << "the other writer's tree was placed";
    EXPECT_TRUE(fs::exists(sibling / "snapshots" / kStgRevision / "w.safetensors"))
        << "the other writer's tree was taken away";
  }
}

// The table fixes which report kind a failed link carries. A plain failure and I/O errors, with or
// without context, go to the local disk, and a panic counts as unhandled. Cancellation, a revision
// conflict and a bare message carry no kind, so they blame no domain. A new error variant needs
// its own row here.
TEST(StageModel, ALinkFailureTakesTheLocalDiskOrNoDomain) {
  using E = cache::CacheCopyError;
  struct Case {
    E error;
    std::optional<health::ErrorReportKind> kind;
  };
  for (const Case& c : std::initializer_list<Case>{
           {E::failed("x"), health::ErrorReportKind::StorageDisk},
           {E::io(core::IoError::from_errno(EIO)), health::ErrorReportKind::StorageDisk},
           {E::io_context("rename staged dir failed", core::IoError::from_errno(EXDEV)),
            health::ErrorReportKind::StorageDisk},
           {E::panicked("boom"), health::ErrorReportKind::Unhandled},
           {E::canceled(), std::nullopt},
           {E::revision_conflict("abc"), std::nullopt},
           {E::message("m"), std::nullopt}}) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(link_error_kind(c.error), c.kind);
  }
}

// A link moves no bytes, yet a staging under an operation still has to show its steps. The events
// must carry the operation's id and run from linking to verification.
TEST(StageModel, ALinkUnderAnOperationReportsToItsReporter) {
  StgNode node;
  node.with_extra_disk();
  node.repo_in(node.extra);
  auto op = StageOperation::make({"org/m", TargetStorage::Primary}, std::nullopt, std::nullopt);
  auto staged = node.stage(node.model(), std::nullopt, op, std::string("op-l"));
  ASSERT_TRUE(staged) << stg_error(staged);
  std::vector<std::string> details;
  for (auto& e : node.activities()) {
    EXPECT_EQ(e.at("operationId"), "op-l");
    // An event's activity may be null, and such an event has no detail to read. Its operationId is
    // checked all the same.
    if (!e.at("activity").is_null()) {
      details.emplace_back(e.at("activity").at("detail").as_string());
    }
  }
  // Asserted rather than expected, because front() and back() on an empty vector are undefined.
  // Two entries are needed for the first and last steps to be different events.
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details.front(), "linking from referenced cache");
  EXPECT_EQ(details.back(), "verifying weights");
}

// Source and destination are one directory reached by two paths: alias/hub/models--org--m resolves
// to the repository under the primary cache. Publishing must notice this although the path strings
// differ, since replacing the destination would here mean replacing the source.
TEST(StageModel, ACopyOntoItselfIsLeftAlone) {
  StgNode node;
  const fs::path repo = node.repo_in(node.primary);
  fs::create_directory_symlink(node.primary, node.tmp / "alias");
  const ino_t before = inode_of(repo / "blobs/0");
  cache::LinkProgress progress;
  ASSERT_TRUE(publish_staged_dir(repo, node.tmp / "alias/hub/models--org--m", progress));
  // The same inode shows that the blob was not written anew or linked from a second file; the
  // content check alone would not tell.
  EXPECT_EQ(inode_of(repo / "blobs/0"), before);
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
  EXPECT_FALSE(fs::exists(node.tmp / "alias/hub/models--org--m.staging-tmp"));
}

TEST(StageModel, APathOriginIsCopiedUnderTheSharedSource) {
  StgNode node;
  node.with_origin();
  node.repo_in(node.origin);
  const std::uint64_t total = kStgWeights.size();  // the files of the origin's snapshot
  auto op = StageOperation::make({"org/m", TargetStorage::Primary}, std::nullopt, std::nullopt);
  auto staged = node.stage(node.model(), std::nullopt, op, std::string("op-1"));
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(test::read_text(node.dest() / "snapshots" / kStgRevision / "w.safetensors"),
            kStgWeights);
  auto record = json::parse(test::read_text(cache::repo_lock_path(node.dest())));
  EXPECT_EQ(record->at("source"), "copy");

  // Each matching event overwrites the one before, so the last progress report of the copy is what
  // gets checked. Earlier ones may hold partial counts.
  std::optional<json::Value> last_copy;
  bool verifying_for_op = false;
  for (auto& e : node.activities()) {
    EXPECT_EQ(e.at("operationId"), "op-1");
    const auto& a = e.at("activity");
    if (a.is_null()) continue;
    // The first reports of a step may come without a breakdown by source. Asking for the key with
    // contains() first keeps the lookups on sources below from failing on such an event.
    if (a.at("detail") == "copying from shared cache" && a.as_object().contains("sources")) {
      last_copy = a;
    }
    if (a.at("detail") == "verifying weights") verifying_for_op = true;
  }
  ASSERT_TRUE(last_copy);
  EXPECT_EQ(last_copy->at("transferredBytes").as_uint64(), total);
  EXPECT_EQ(last_copy->at("totalBytes").as_uint64(), total);
  const auto& sources = last_copy->at("sources").as_array();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].at("source"), "shared");
  // The origin repository holds a blob and a snapshot entry that links to it, but they count as
  // one file with the weights' size. Counting both would double the bytes and break the equality
  // with the total.
  EXPECT_EQ(sources[0].at("files").as_uint64(), 1u);
  EXPECT_EQ(sources[0].at("bytes").as_uint64(), total);
  EXPECT_TRUE(verifying_for_op);
}

// The origin is reached over NFS instead of a mounted path. The outcome must look the same as for
// a path origin: a record with source copy, progress under the shared source and no sibling left
// over. Without a running server the test is skipped, not failed.
TEST(StageModel, AnNfsOriginIsFetchedWholeUnderTheSharedSource) {
  auto& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  // The NFS peer is shared between tests, so the origin lives in its own subdirectory. The origin
  // given to the node and the repository written through the export directory must name the same
  // one.
  const std::string sub = peer.make_subdir("stage-model");
  StgNode node;
  node.m.shared_origin = manifest::SharedOrigin{peer.origin(sub)};
  node.write();
  node.repo_in(peer.export_dir() / sub);
  auto staged = node.stage(node.model(), std::nullopt, nullptr, std::string("op-n"));
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(test::read_text(node.dest() / "snapshots" / kStgRevision / "w.safetensors"),
            kStgWeights);
  EXPECT_EQ(json::parse(test::read_text(cache::repo_lock_path(node.dest())))->at("source"), "copy");
  EXPECT_FALSE(fs::exists(node.dest().string() + ".staging-tmp"));
  std::optional<json::Value> last_copy;
  for (auto& e : node.activities()) {
    const auto& a = e.at("activity");
    if (!a.is_null() && a.at("detail") == "copying from shared cache" &&
        a.as_object().contains("sources")) {
      last_copy = a;
    }
  }
  ASSERT_TRUE(last_copy);
  EXPECT_EQ(last_copy->at("transferredBytes").as_uint64(), kStgWeights.size());
  EXPECT_EQ(last_copy->at("sources").at(0).at("source"), "shared");
}

// The origin could be copied whole here, but a given plan takes precedence. The record tells the
// two ways apart: origin for files fetched by a plan, copy for a repository copied whole.
TEST(StageModel, APlanIsFetchedFileByFileEvenWhenTheOriginHoldsTheModel) {
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin);
  engine::ModelRef r = node.model(true);
  r.revision = kStgRevision;
  engine::ModelSourcePlan plan;
  plan.files.push_back(
      {"w.safetensors",
       kStgWeights.size(),
       {engine::ModelFileIntegrity::Algorithm::Sha256,
        download_support::sha256sum_of(origin_repo / "snapshots" / kStgRevision / "w.safetensors")},
       {{engine::ModelSourceRef::Kind::Origin, {}, {}, {}, {}}}});
  auto staged = node.stage(r, plan);
  ASSERT_TRUE(staged) << stg_error(staged);
  auto record = json::parse(test::read_text(cache::repo_lock_path(node.dest())));
  EXPECT_EQ(record->at("source"), "origin");
  // is_regular_file follows symbolic links, so this holds for a plain file as well as for a link
  // that resolves to one.
  EXPECT_TRUE(fs::is_regular_file(node.dest() / "snapshots" / kStgRevision / "w.safetensors"));
  // The plan's working directory, kept per repository and revision under the hub's .staging-tmp,
  // is still there after a successful staging. It is a different place from the sibling named
  // after the repository that links and whole copies use.
  EXPECT_TRUE(fs::is_directory(node.primary / "hub/.staging-tmp/models--org--m" / kStgRevision));
}

// Without a census nothing tells that no engine serves the copy: whatever it holds, it stays.
TEST(StageModel, ACorruptOwnedCopyIsKeptWhenTheEngineCannotBeAsked) {
  StgNode node;
  node.with_origin();
  node.repo_in(node.origin);
  // The corrupt copy has the same length as the right one, so a comparison of sizes passes and the
  // hash has to find the difference.
  const fs::path repo = node.repo_in(node.primary, std::string(kStgWeights.size(), 'x'));
  // A bare {} is enough to make the repository count as owned. Ownership and a source at the
  // origin are both given, so the failed census is what keeps the copy.
  test::write_text(cache::repo_lock_path(repo), "{}");
  // A Docker socket nobody answers on: the census fails.
  const fs::path dead = node.tmp / "dead.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
    // The socket is bound but does not listen, and closing the descriptor leaves its file behind.
    // A client therefore finds the path but has its connection refused, which differs from a
    // socket that does not exist.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + dead.string());
  auto staged = node.stage(node.model());
  ASSERT_FALSE(staged);
  // The text lacks the words after staging: the verdict is on the copy that was already here, and
  // no new one was fetched.
  EXPECT_TRUE(stg_error(staged).starts_with("Model \"org/m\" failed manifest verification: "))
      << stg_error(staged);
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"),
            std::string(kStgWeights.size(), 'x'));
}

// The plan must repair one snapshot inside an owned repository that also holds an intact one.
// Deleting the whole repository before fetching would be simpler but would lose the older
// revision.
TEST(StageModel, ACorruptRevisionReplacedByItsPlanTakesNoOtherRevisionWithIt) {
  StgNode node;
  node.with_origin();
  // An older revision, and the current one corrupt.
  const fs::path repo = node.repo_in(node.primary);
  test::write_text(cache::repo_lock_path(repo), "{}");
  const std::string current = hubf::revision_of(9);
  test::write_text(repo / "snapshots" / current / "w.safetensors",
                   std::string(kStgWeights.size(), 'x'));
  // refs/main is moved to the corrupt revision, so the broken snapshot is the one the repository
  // names as current.
  test::write_text(repo / "refs" / "main", current);
  hubf::make_repo(node.origin / "hub", "org/m", current, {{"w.safetensors", kStgWeights}});
  engine::ModelRef r = node.model(true);
  r.revision = current;
  engine::ModelSourcePlan plan;
  plan.files.push_back(
      {"w.safetensors",
       kStgWeights.size(),
       {engine::ModelFileIntegrity::Algorithm::Sha256,
        download_support::sha256sum_of(node.origin / "hub/models--org--m/blobs/0")},
       {{engine::ModelSourceRef::Kind::Origin, {}, {}, {}, {}}}});
  auto staged = node.stage(r, plan);
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(test::read_text(repo / "snapshots" / current / "w.safetensors"), kStgWeights);
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
  // The older snapshot is still a link and, by the read above, still resolves. So its blob
  // outlived the repair too, not just its entry in the snapshot folder.
  EXPECT_TRUE(fs::is_symlink(repo / "snapshots" / kStgRevision / "w.safetensors"));
}

TEST(StageModel, AFailedNewRevisionLeavesTheVerifiedOneAndItsRefInPlace) {
  StgNode node;
  node.with_origin();
  // The verified revision, owned, that an engine may be serving.
  const fs::path repo = node.repo_in(node.primary);
  test::write_text(cache::repo_lock_path(repo), "{}");
  // Staging the copy once shows that it verifies as it stands. Otherwise a later failure could
  // come from the old revision and not from the new one.
  ASSERT_TRUE(node.stage(node.model()));
  const std::string ref_before = test::read_text(repo / "refs" / "main");
  // A new revision whose manifest names a file its plan does not bring.
  const std::string next = hubf::revision_of(8);
  const std::string v2(3000, 'v');
  hubf::make_repo(node.origin / "hub", "org/m", next, {{"w.safetensors", v2}});
  engine::ModelRef r = node.model(true);
  r.revision = next;
  // The manifest names two files and the plan below brings one. The download itself succeeds, so
  // the staging gets as far as the verification, which misses extra.bin.
  r.manifest = cache::to_json(stg_manifest_of_files({{"w.safetensors", v2}, {"extra.bin", "e"}}));
  engine::ModelSourcePlan plan;
  plan.files.push_back(
      {"w.safetensors",
       v2.size(),
       {engine::ModelFileIntegrity::Algorithm::Sha256,
        download_support::sha256sum_of(node.origin / "hub/models--org--m/blobs/0")},
       {{engine::ModelSourceRef::Kind::Origin, {}, {}, {}, {}}}});
  auto staged = node.stage(r, plan);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(
      stg_error(staged).starts_with("Model \"org/m\" failed manifest verification after staging: "))
      << stg_error(staged);
  EXPECT_NE(stg_error(staged).find("extra.bin"), std::string::npos) << stg_error(staged);
  // The reference still has its earlier content after the failure, so readers of refs/main keep
  // getting the verified revision and are not sent to the snapshot that was removed.
  EXPECT_EQ(test::read_text(repo / "refs" / "main"), ref_before);
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
  EXPECT_FALSE(fs::exists(repo / "snapshots" / next));
  EXPECT_TRUE(fs::exists(cache::repo_lock_path(repo)));
  // The verified revision still stages at once.
  EXPECT_TRUE(node.stage(node.model()));
}

TEST(StageModel, ARevisionThatIsNoExactIdIsABadPayloadAndNothingIsProbed) {
  StgNode node;
  node.with_origin();
  const fs::path repo = node.repo_in(node.primary);
  test::write_text(cache::repo_lock_path(repo), "{}");
  engine::ModelRef r = node.model(true);
  // Joined to the snapshots folder, this value leads back to the existing, valid snapshot. A check
  // that merely looked for the directory would accept it, so the form of the revision must be
  // tested before any path is built from it.
  r.revision = "../snapshots/" + kStgRevision;
  engine::ModelSourcePlan plan;
  // The rest of the plan is well formed: 64 hexadecimal digits are a valid SHA-256 in shape. That
  // leaves the revision as the reason for the refusal.
  plan.files.push_back({"w.safetensors",
                        kStgWeights.size(),
                        {engine::ModelFileIntegrity::Algorithm::Sha256, std::string(64, 'a')},
                        {{engine::ModelSourceRef::Kind::Origin, {}, {}, {}, {}}}});
  test::TempDir logs;
  test::LogCapture log(logs);
  auto staged = node.stage(r, plan, nullptr, std::string("op-t"));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), health::CommandError::Kind::BadPayload);
  EXPECT_EQ(stg_error(staged),
            "bad payload: Model \"org/m\" immutable source plan failed: source plan revision must "
            "be a 40- or 64-character hexadecimal value");
  // No activity and no inventory line in the log show that the refusal comes before the eviction
  // pass and before any transfer step is reported.
  EXPECT_TRUE(node.activities().empty());
  EXPECT_FALSE(log.contains("runtime inventory"));
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
}

// A file of zero bytes adds nothing to the progress totals and has no block to copy, so it could
// be lost without any count being off. The manifest lists it, and the staged snapshot must contain
// it.
TEST(StageModel, ARepositoryWithAnEmptyFileIsCopiedFromAPathOrigin) {
  StgNode node;
  node.with_origin();
  hubf::make_repo(node.origin / "hub", "org/m", kStgRevision,
                  {{"w.safetensors", kStgWeights}, {"empty.txt", ""}});
  engine::ModelRef r = node.model();
  r.manifest =
      cache::to_json(stg_manifest_of_files({{"w.safetensors", kStgWeights}, {"empty.txt", ""}}));
  auto staged = node.stage(r);
  ASSERT_TRUE(staged) << stg_error(staged);
  const fs::path empty = node.dest() / "snapshots" / kStgRevision / "empty.txt";
  ASSERT_TRUE(fs::is_regular_file(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

TEST(StageModel, AnOriginLinkOutOfTheRepositoryFailsTheListingAndNothingIsCopied) {
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin);
  fs::create_directories(node.tmp / "host");
  test::write_text(node.tmp / "host" / "secret", "host file");
  // The link is absolute and its target lies outside the origin repository. Following it would
  // bring a file of the host into the model cache.
  fs::create_symlink(node.tmp / "host" / "secret",
                     origin_repo / "snapshots" / kStgRevision / "abs");
  test::TempDir logs;
  test::LogCapture log(logs);
  auto staged = node.stage(node.model());
  ASSERT_FALSE(staged);
  EXPECT_TRUE(log.contains("symlink escapes the repository"));
  // The listing fails before the copy begins, so not even the intact weights beside the link
  // arrive and no empty repository folder is left.
  EXPECT_FALSE(fs::exists(node.dest()));
}

// One row of the refusal table: whether the node has an origin, whether the model may be
// downloaded, whether a direct download is asked for, the target storage, and the full error text
// expected.
struct StgRefusal {
  std::string name;
  bool origin;
  bool downloadable;
  bool direct;
  TargetStorage target;
  std::string text;
};

// No row has the model anywhere. The second and third rows differ just in the direct flag: with it
// the missing plan is reported without mention of the origin, and without it the text says that
// the origin was tried. Each refusal must also carry no domain and create no folder.
TEST(StageModel, WithoutAUsableSourceEachCaseHasItsText) {
  for (const StgRefusal& c : std::initializer_list<StgRefusal>{
           {"not downloadable, no origin", false, false, false, TargetStorage::Primary,
            "Model \"org/m\" (source hub) cannot be downloaded by this worker and is absent from "
            "the shared origin cache. Stage it on the controller (Models → Import / Download) so "
            "the shared cache holds it, then relaunch."},
           {"direct download", true, true, true, TargetStorage::Primary,
            "Model \"org/m\" requires an immutable controller source plan"},
           {"downloadable, absent from the origin", true, true, false, TargetStorage::Primary,
            "Model \"org/m\" is absent from the shared origin and no immutable source plan was "
            "supplied"},
           {"downloadable, no origin", false, true, false, TargetStorage::Primary,
            "Model \"org/m\" requires an immutable controller source plan"},
           {"shared target without an origin", false, true, false, TargetStorage::Shared,
            "Shared downloads require a writable mounted-path origin on this node"}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    if (c.origin) node.with_origin();
    auto staged = node.stage(node.model(c.downloadable), std::nullopt, nullptr, std::nullopt,
                             c.direct, c.target);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().to_string(), c.text);
    EXPECT_FALSE(staged.error().domain().has_value());
    EXPECT_FALSE(fs::exists(node.dest()));
  }
}

TEST(StageModel, AMissingDestinationIsRefused) {
  StgNode node;
  fs::remove_all(node.primary);
  auto staged = node.stage(node.model());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().to_string(),
            "Models destination \"" + node.primary.string() + "\" is not readable by the worker.");
}

TEST(StageModel, AVerifiedCopyReturnsAtOnceWithoutCensusRecordOrRefresh) {
  StgNode node;
  // The tiny budget gives the eviction pass a reason to run if staging got that far. The later
  // checks on the log and on advice_calls show that it did not.
  node.m.cache_disks[0].budget_gb = 0.000001;
  node.write();
  node.with_origin();
  const fs::path repo = node.repo_in(node.primary);
  // The first entry is the access time and the second the modification time. Setting both to
  // second 1000 makes any later update plain to see without waiting for the clock.
  const struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, repo.c_str(), old, 0), 0);
  test::TempDir logs;
  test::LogCapture log(logs);
  auto staged = node.stage(node.model());
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_FALSE(log.contains("runtime inventory"));
  EXPECT_EQ(node.advice_calls, 0);
  // The verified copy had no ownership record and gets none: using a repository does not make it
  // the worker's.
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
  EXPECT_TRUE(inventory_snapshot().rows.empty());
  struct stat st {};
  ASSERT_EQ(::stat(repo.c_str(), &st), 0);
  // The one trace of the short cut is a newer modification time on the repository folder, set in
  // whole seconds, hence the zero nanoseconds below.
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

// One row for a corrupt local copy: whether it has the ownership record, whether the origin holds
// the model, and whether a fresh copy is expected in its place.
struct StgCorrupt {
  std::string name;
  bool owned;
  bool origin;
  bool restaged;
};

// Replacing needs both conditions, and the last two rows each take one away. In those the corrupt
// bytes must stay as they are, since they are either not the worker's to delete or could not be
// replaced.
TEST(StageModel, ACorruptCopyIsReplacedOnlyWhenOwnedAndAnotherSourceExists) {
  const std::string corrupt(kStgWeights.size(), 'x');
  for (const StgCorrupt& c :
       std::initializer_list<StgCorrupt>{{"owned, origin holds it", true, true, true},
                                         {"unowned, origin holds it", false, true, false},
                                         {"owned, no other source", true, false, false}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    if (c.origin) {
      node.with_origin();
      node.repo_in(node.origin);
    }
    const fs::path repo = node.repo_in(node.primary, corrupt);
    if (c.owned) test::write_text(cache::repo_lock_path(repo), "{}");
    test::TempDir logs;
    test::LogCapture log(logs);
    auto staged = node.stage(node.model());
    const std::string content =
        test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors");
    if (c.restaged) {
      ASSERT_TRUE(staged) << stg_error(staged);
      EXPECT_EQ(content, kStgWeights);
      // The log holds the message with its quotes escaped, so the searched text contains a
      // backslash before each quote.
      EXPECT_TRUE(log.contains("local copy of \\\"org/m\\\" failed manifest verification"));
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().to_string(),
                "Model \"org/m\" failed manifest verification: file \"w.safetensors\" content "
                "does not match its sha256");
      EXPECT_EQ(staged.error().domain(), health::ErrorReportKind::ModelTransfer);
      EXPECT_EQ(content, corrupt);
    }
  }
}

// The primary cache is the node's own: an owned copy whose check cannot read a file (a bad
// sector) is staged again from the origin, as one whose bytes differ is.
TEST(StageModel, InThePrimaryCacheACopyThatCannotBeReadIsStagedAgain) {
  StgNode node;
  node.with_origin();
  node.repo_in(node.origin);
  const fs::path repo = node.repo_in(node.primary);
  test::write_text(cache::repo_lock_path(repo), "{}");
  const OneReadFails fails("w.safetensors", cache::WeightsRead::Block, EIO);
  test::TempDir logs;
  test::LogCapture log(logs);
  auto staged = node.stage(node.model());
  ASSERT_TRUE(staged) << stg_error(staged);
  // Without this check the test would also pass if no read had failed, because an intact copy
  // stages at once.
  EXPECT_TRUE(fails.fired());
  // The opening words of the reason tell a failed read from a hash mismatch. The bytes on disk are
  // right here, so a mismatch would mean that the error was not passed on.
  EXPECT_TRUE(log.contains("local copy of \\\"org/m\\\" failed manifest verification (read "));
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
  auto record = json::parse(test::read_text(cache::repo_lock_path(repo)));
  ASSERT_TRUE(record);
  // The record was {} before. Its source now reads copy, which proves that the repository was
  // staged again and not accepted on a second look.
  EXPECT_EQ(record->at("source"), "copy");
}

// The origin itself is corrupt but of the right size, so the copy completes and the check
// afterwards fails. Both the folder and its record must go: a folder left alone would look like
// someone else's, and a record left alone would claim nothing.
TEST(StageModel, AStagedCopyThatFailsVerificationIsDeleted) {
  StgNode node;
  node.with_origin();
  node.repo_in(node.origin, std::string(kStgWeights.size(), 'x'));
  auto staged = node.stage(node.model());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().to_string(),
            "Model \"org/m\" failed manifest verification after staging: file \"w.safetensors\" "
            "content does not match its sha256");
  EXPECT_FALSE(fs::exists(node.dest()));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(node.dest())));
}

TEST(StageModel, ACancelledOperationLinksAndHashesNothing) {
  StgNode node;
  node.with_extra_disk();
  node.repo_in(node.extra);
  auto op = StageOperation::make({"org/m", TargetStorage::Primary}, std::nullopt, std::nullopt);
  // The operation is cancelled before staging starts, so the outcome does not depend on timing.
  // The result carries no domain, as a cancellation is no failure of a disk or a transfer.
  op->cancel();
  auto staged = node.stage(node.model(), std::nullopt, op, std::string("op-2"));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().to_string(), "Model transfer canceled by the operator");
  EXPECT_FALSE(staged.error().domain().has_value());
  EXPECT_FALSE(fs::exists(node.dest()));
}

// A cancelled verification is no verdict on the copy: an owned copy with another source
// stays as it is.
TEST(StageModel, ACancelledVerificationLeavesAnOwnedCopyAlone) {
  StgNode node;
  node.with_origin();
  node.repo_in(node.origin);
  const fs::path repo = node.repo_in(node.primary);
  test::write_text(cache::repo_lock_path(repo), "{}");
  auto op = StageOperation::make({"org/m", TargetStorage::Primary}, std::nullopt, std::nullopt);
  op->cancel();
  auto staged = node.stage(node.model(), std::nullopt, op, std::string("op-3"));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().to_string(), "Model transfer canceled by the operator");
  EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
  // The record still reads {}, so the copy was neither replaced nor claimed anew on the way out.
  EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), "{}");
}

// An owned old repository of 3000 bytes exceeds the budget of about a thousand, so the pass has
// something to evict and asks once. The answer names nothing to delete, and staging goes on
// although the cache stays over its limit.
TEST(StageModel, UnderABudgetTheEvictionPassAsksTheController) {
  StgNode node;
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", "process");
  node.m.cache_disks[0].budget_gb = 0.000001;  // about a kilobyte
  node.write();
  node.with_extra_disk();
  node.repo_in(node.extra);
  const fs::path old = hubf::make_repo(node.primary / "hub", "org/old", hubf::revision_of(2),
                                       {{"w.bin", hubf::bytes(3000)}});
  // The record makes the old repository the worker's own, so missing ownership cannot be the
  // reason why it survives.
  test::write_text(cache::repo_lock_path(old), "{}");
  test::TempDir logs;
  test::LogCapture log(logs);
  auto staged = node.stage(node.model());
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(node.advice_calls, 1);
  EXPECT_TRUE(fs::exists(old)) << "an empty answer deletes nothing";
  EXPECT_TRUE(log.contains("cache still over its limit after eviction"));
}

}  // namespace
}  // namespace tarn::staging
