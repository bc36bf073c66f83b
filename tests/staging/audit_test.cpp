// Audit and deletion of cached and origin models on fixture hubs; the host scan in a mount
// namespace of its own with tmpfs over the places it looks, and there too deletions that
// fail on read-only mounts.
#include "staging/audit.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "cache/ownership.hpp"
#include "cache/seed.hpp"
#include "cache/weights.hpp"
#include "manifest/store.hpp"
#include "staging/census.hpp"
#include "staging/inventory.hpp"
#include "staging/module_node.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/hub_fixture.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/nfs/rpc_proxy.hpp"
#include "support/pending_hold.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/session_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace audit_test {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// The census of running workloads: one line per engine, its command line and environment.
InUseCheck named_by(std::vector<std::string> census) {
  // The closure owns the lines, so the check can outlive the vector it was made from. It is asked
  // with a directory name such as "models--o--used", and the tests below expect a line with the id
  // "o/used" to match it as well.
  return [census = std::move(census)](std::string_view dir_name) {
    return census_mentions(dir_name, census);
  };
}

// An empty census names no repository, so with this check a refusal has to come from another rule.
const InUseCheck kNothingRuns = named_by({});

// Writes the record that makes a repository count as owned. The repository need not exist: tests
// also use this to leave a record without its tree.
void own(const fs::path& repo, const std::string& id) {
  test::write_text(cache::repo_lock_path(repo),
                   cache::lock_record_json(id, std::nullopt, "node", "test"));
}

// A hub in a temporary directory; repositories are created in it on request, owned unless the
// caller says otherwise.
struct Hub {
  test::TempDir tmp;
  // The code under test reports resolved paths, which are compared as text, so a link in the
  // temporary path is resolved here. "hub" is appended afterwards because it may not exist yet,
  // and canonical() fails on a missing path.
  fs::path hub() const { return fs::canonical(tmp.path()) / "hub"; }
  fs::path repo(const std::string& id, unsigned rev = 1, bool owned = true) const {
    // One file of four bytes, so sizes in GB come out as 0.0 wherever they are reported.
    const fs::path r = hf::make_repo(hub(), id, hf::revision_of(rev), {{"w.bin", "abcd"}});
    if (owned) own(r, id);
    return r;
  }
};

// Turns a result into one comparable string. "(success)" matches none of the coded errors, so an
// unexpected deletion shows up as a readable mismatch.
std::string error_of(const std::expected<cache::EvictedEntry, std::string>& r) {
  return r ? std::string("(success)") : r.error();
}

TEST(UnownedModels, ListsWhatTheWorkerDoesNotOwnOrCannotTrust) {
  Hub h;
  h.repo("o/owned");
  const fs::path unowned = h.repo("o/unowned", 2, false);
  // A private model whose identity file is broken is listed even though it is owned.
  hf::make_private_repo(h.hub(), "tarn/broken", {{"w.bin", "abcd"}});
  // A lone brace is not valid JSON, so the identity cannot be read.
  test::write_text(h.hub() / "models--tarn--broken" / cache::kPrivateModelFile, "{");
  own(h.hub() / "models--tarn--broken", "tarn/broken");
  hf::make_private_repo(h.hub(), "tarn/good", {{"w.bin", "abcd"}});
  // Private, readable and owned: the counterpart to the broken one, and not to be listed.
  own(h.hub() / "models--tarn--good", "tarn/good");
  test::write_text(h.hub() / "models--o--file", "not a directory");
  // The bare prefix has no repository id after it, so it is passed over, as is the plain file
  // above.
  fs::create_directories(h.hub() / "models--");

  const json::Value reply = list_unowned_models(h.hub());
  const json::Array& models = reply.at("models").as_array();
  // Six entries are in the hub and two belong in the list; the dump shows which one was wrongly
  // added or dropped.
  ASSERT_EQ(models.size(), 2u) << json::write(reply);
  EXPECT_EQ(models[0].at("hfRepo"), "o/unowned");
  // Revision 2 was chosen for this repository, so the value cannot have come from one of the
  // others, which have a different revision.
  EXPECT_EQ(models[0].at("revision"), json::Value(hf::revision_of(2)));
  EXPECT_EQ(models[0].at("path"), json::Value(unowned.string()));
  EXPECT_EQ(models[0].at("reason"), "unowned");
  EXPECT_GT(models[0].at("lastModifiedAt").as_int64(), 0);
  EXPECT_EQ(models[1].at("hfRepo"), "tarn/broken");
  // This repository has a record, so the reason must be the identity and not missing ownership.
  EXPECT_EQ(models[1].at("reason"), "private_identity_invalid");
  // The names are collected in their order in the object and compared by position, so this checks
  // the order of the fields as well as their presence.
  std::vector<std::string> keys;
  for (const auto& kv : models[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "path", "sizeGb",
                                            "lastModifiedAt", "reason"}));
  EXPECT_EQ(reply.at("totalGb"), 0.0);
}

// The first two directories are both empty and differ in their names; the opposite answers show
// that the id decides whether a repository counts as private.
TEST(UnownedModels, PrivateIdentityOnlyCountsForPrivateRepositories) {
  Hub h;
  const fs::path plain = h.hub() / "models--o--m";
  fs::create_directories(plain);
  EXPECT_FALSE(private_identity_invalid(plain, "o/m"));  // no revision, but not private
  const fs::path norev = h.hub() / "models--tarn--norev";
  fs::create_directories(norev);
  EXPECT_TRUE(private_identity_invalid(norev, "tarn/norev"));
  // A readable revision and no identity file: nothing to distrust.
  const fs::path noid = h.repo("tarn/noid");
  EXPECT_FALSE(private_identity_invalid(noid, "tarn/noid"));
  // This is valid JSON but holds nothing besides a version, which is not enough for an identity:
  // being parseable does not suffice.
  test::write_text(noid / cache::kPrivateModelFile, R"({"version":1})");
  EXPECT_TRUE(private_identity_invalid(noid, "tarn/noid"));
}

// One refusal of delete_unowned_repo. `path` is a function because it also creates what the case
// needs in the hub just before the deletion is tried.
struct UnownedCase {
  std::string name;
  std::function<std::string(const Hub&)> path;
  std::string error;  // a prefix
  InUseCheck in_use = kNothingRuns;
};

TEST(DeleteUnowned, RefusesWithItsCodedTexts) {
  // The cases share one hub, so each uses a repository name of its own.
  Hub h;
  fs::create_directories(h.hub());
  test::TempDir outside;
  for (const UnownedCase& c : std::vector<UnownedCase>{
           {"blank", [](const Hub&) { return std::string("  "); },
            "unowned_path_required: path is required"},
           {"missing", [](const Hub& x) { return (x.hub() / "models--o--gone").string(); },
            "unowned_path_unavailable: "},
           {"file",
            [](const Hub& x) {
              test::write_text(x.hub() / "models--o--file", "x");
              return (x.hub() / "models--o--file").string();
            },
            "unowned_path_not_directory: selected path is not a model directory"},
           {"link to a repository",
            [](const Hub& x) {
              // The target is a real, unowned repository that could be deleted by its own path.
              // The link to it is refused, so the selected path is not followed.
              const fs::path target = x.repo("o/target", 1, false);
              fs::create_symlink(target, x.hub() / "models--o--link");
              return (x.hub() / "models--o--link").string();
            },
            "unowned_path_not_directory: selected path is not a model directory"},
           {"outside the hub",
            [&outside](const Hub&) {
              // The directory has a proper model name; its place alone is the reason to refuse it.
              fs::create_directories(outside / "models--o--m");
              return (outside / "models--o--m").string();
            },
            "unowned_path_outside_primary: selected path is not in the primary hub"},
           {"not a models entry",
            [](const Hub& x) {
              fs::create_directories(x.hub() / "datasets--o--m");
              return (x.hub() / "datasets--o--m").string();
            },
            "unowned_path_not_model: selected directory is not a models--* entry"},
           {"prefix alone",
            [](const Hub& x) {
              // Begins like a model directory but has no id after the prefix, so it is refused
              // like an entry of another kind.
              fs::create_directories(x.hub() / "models--");
              return (x.hub() / "models--").string();
            },
            "unowned_path_not_model: selected directory is not a models--* entry"},
           {"owned", [](const Hub& x) { return x.repo("o/owned").string(); },
            "unowned_model_owned: model has a .tarn.lock marker"},
           {"in use by id", [](const Hub& x) { return x.repo("o/used", 1, false).string(); },
            "unowned_model_in_use: model is referenced by a running workload",
            named_by({"vllm serve o/used --port 8000"})},
           {"in use by directory",
            [](const Hub& x) { return x.repo("o/used2", 1, false).string(); },
            "unowned_model_in_use: model is referenced by a running workload",
            named_by({"MODEL=/data/hub/models--o--used2/snapshots"})}}) {
    SCOPED_TRACE(c.name);
    const std::string path = c.path(h);
    const std::string error = error_of(delete_unowned_repo(h.hub(), path, c.in_use));
    // Some texts go on after the code, for instance with the reason why a path is unavailable, so
    // the expected text is compared as a prefix.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
  // Refusing the link must also have left the repository behind it alone.
  EXPECT_TRUE(fs::exists(h.hub() / "models--o--target"));
  // With the hub itself missing the error is about the hub, although the selected path does not
  // exist either.
  EXPECT_TRUE(
      error_of(delete_unowned_repo(outside / "no-hub", (outside / "x").string(), kNothingRuns))
          .starts_with("unowned_primary_unavailable: "));
}

TEST(DeleteUnowned, DeletesTheTreeWithoutEnteringItsLinks) {
  Hub h;
  const fs::path repo = h.repo("o/m", 1, false);
  test::TempDir elsewhere;
  test::write_text(elsewhere / "keep" / "f", "kept");
  // The link sits inside the tree that is to be deleted and leads out of it. The deletion has to
  // remove the link and leave the file behind it.
  fs::create_symlink(elsewhere / "keep", repo / "snapshots" / "outside");
  // A private repository with a broken identity goes even with a record.
  hf::make_private_repo(h.hub(), "tarn/broken", {{"w.bin", "abcd"}});
  const fs::path broken = h.hub() / "models--tarn--broken";
  test::write_text(broken / cache::kPrivateModelFile, "{");
  // A record makes delete_unowned_repo refuse an ordinary repository; the broken identity is the
  // exception that lets this one go.
  own(broken, "tarn/broken");

  auto gone = delete_unowned_repo(h.hub(), repo.string(), kNothingRuns);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->path, repo.string());
  // symlink_status looks at the name itself, so a link left under it would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo)));
  EXPECT_EQ(test::read_text(elsewhere / "keep" / "f"), "kept");

  ASSERT_TRUE(delete_unowned_repo(h.hub(), broken.string(), kNothingRuns));
  EXPECT_FALSE(fs::exists(broken));
  // The record has to go with the tree: left behind, it would make a later repository of the same
  // name look owned.
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(broken)));
}

TEST(DeleteCached, RefusesWithItsCodedTextsAndDeletesOwnedRepositories) {
  Hub h;
  fs::create_directories(h.hub());
  EXPECT_EQ(error_of(delete_cached_repo(h.hub(), " ", kNothingRuns)),
            "cached_repo_required: a repo id is required");
  // Owned, and the target of the link below: deleting "o/link" must neither succeed nor reach this
  // repository.
  const fs::path target = h.repo("o/target");
  fs::create_symlink(target, h.hub() / "models--o--link");
  EXPECT_EQ(error_of(delete_cached_repo(h.hub(), "o/link", kNothingRuns)),
            "cached_path_not_directory: not a model directory");
  h.repo("o/unowned", 1, false);
  // The mirror image of the other deletion: a repository without a record is refused here and
  // referred to the audit.
  EXPECT_EQ(error_of(delete_cached_repo(h.hub(), "o/unowned", kNothingRuns)),
            "cached_model_unowned: model has no .tarn.lock marker; use the unowned-model audit");
  // Tried on the repository that is deleted next, so the census is the one difference between the
  // refusal and the success.
  EXPECT_EQ(error_of(delete_cached_repo(h.hub(), "o/target", named_by({"--model o/target"}))),
            "cached_model_in_use: model is referenced by a running workload");

  auto gone = delete_cached_repo(h.hub(), "o/target", kNothingRuns);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->path, target.string());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(target)));
  // The link now points at nothing. is_symlink does not follow it, so this checks that the
  // deletion left the link in place.
  EXPECT_TRUE(fs::is_symlink(h.hub() / "models--o--link"));

  // Gone already: nothing freed, and a record left behind goes too.
  own(h.hub() / "models--o--ghost", "o/ghost");
  // There is a record but no directory. This counts as a success, so a deletion that is repeated
  // after its first run does not fail.
  auto ghost = delete_cached_repo(h.hub(), "o/ghost", kNothingRuns);
  ASSERT_TRUE(ghost) << ghost.error();
  // The reply still names the path where the repository would be, with nothing freed.
  EXPECT_EQ(json::write(cache::evicted_entry_to_json(*ghost)),
            R"({"path":")" + (h.hub() / "models--o--ghost").string() + R"(","freedGb":0.0})");
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(h.hub() / "models--o--ghost")));
}

// Three shards of one Q4 group (in "q4/") and one Q8 file in two snapshots; the second holds
// only the group; both carry a verification marker.
struct GroupFixture {
  // Declared before `repo`, which the constructor creates inside this hub.
  Hub h;
  fs::path repo;
  std::string first = hf::revision_of(1);
  std::string second = hf::revision_of(2);

  GroupFixture() {
    // The blobs are numbered in the order of this list: the three shards are 0 to 2 and the Q8
    // file is 3. The links of the second snapshot below rely on that.
    repo = hf::make_repo(h.hub(), "o/gguf", first,
                         {{"q4/m-Q4_K_M-00001-of-00003.gguf", hf::bytes(100)},
                          {"q4/m-Q4_K_M-00002-of-00003.gguf", hf::bytes(100)},
                          {"q4/m-Q4_K_M-00003-of-00003.gguf", hf::bytes(50)},
                          {"m-Q8_0.gguf", hf::bytes(300)}});
    own(repo, "o/gguf");
    for (std::size_t i = 0; i < 3; ++i) {
      // For i = 0 this links shard 00001 to blob 0, the blob that the first snapshot uses for it,
      // so the two snapshots share their content.
      hf::add_snapshot_link(repo, second, fmt::format("q4/m-Q4_K_M-0000{}-of-00003.gguf", i + 1),
                            i);
    }
    // A marker vouches for a complete snapshot, so the tests can check that it goes when files are
    // taken out.
    for (const std::string& rev : {first, second}) {
      test::write_text(cache::verification_marker_path(repo / "snapshots" / rev), "{}");
    }
  }
  fs::path snapshot(const std::string& rev) const { return repo / "snapshots" / rev; }
};

TEST(DeleteCachedFiles, AThreeShardGroupGoesFromEverySnapshot) {
  GroupFixture f;
  // refs/main names the snapshot that is about to empty.
  test::write_text(f.repo / "refs" / "main", f.second);
  // The key is the name of the first shard; the other two shards have to go with it.
  auto gone =
      delete_cached_group(f.h.hub(), "o/gguf", "q4/m-Q4_K_M-00001-of-00003.gguf", kNothingRuns);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->path, f.repo.string());
  std::vector<std::string> left;
  // Lists directories as well as files, so an emptied "q4", the second snapshot or a marker left
  // inside a snapshot would appear and break the comparison.
  for (const auto& e : fs::recursive_directory_iterator(f.repo / "snapshots")) {
    left.push_back(e.path().lexically_relative(f.repo / "snapshots").string());
  }
  // The iterator gives no fixed order, so the list is sorted before it is compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{f.first, f.first + "/m-Q8_0.gguf"}));
  // The links went; the blobs they named stay.
  EXPECT_TRUE(fs::exists(f.repo / "blobs" / "0"));
  // The snapshot that refs/main named is gone, so the ref was moved to the one that remains. It is
  // written without a newline, unlike the ref the fixture makes.
  EXPECT_EQ(test::read_text(f.repo / "refs" / "main"), f.first);

  // The last group empties the last snapshot: refs/main goes with it.
  ASSERT_TRUE(delete_cached_group(f.h.hub(), "o/gguf", "m-Q8_0.gguf", kNothingRuns));
  // With its last file the snapshot directory goes too, and then no revision is left for refs/main
  // to name.
  EXPECT_FALSE(fs::exists(f.snapshot(f.first)));
  EXPECT_FALSE(fs::exists(f.repo / "refs" / "main"));
}

TEST(DeleteCachedFiles, LeavesAValidMainRefAndWhatLinksLeadTo) {
  GroupFixture f;
  test::TempDir elsewhere;
  // Has the same file name as the Q8 group, so a deletion that followed the link below would find
  // something to remove here.
  test::write_text(elsewhere / "m-Q8_0.gguf", "outside");
  fs::create_symlink(elsewhere.path(), f.snapshot(f.first) / "sub");
  // Succeeds without deleting: the group's directory is a link, and what lies behind it does not
  // belong to the repository.
  ASSERT_TRUE(delete_cached_group(f.h.hub(), "o/gguf", "sub/m-Q8_0.gguf", kNothingRuns));
  EXPECT_EQ(test::read_text(elsewhere / "m-Q8_0.gguf"), "outside");
  auto gone = delete_cached_group(f.h.hub(), "o/gguf", "m-Q8_0.gguf", kNothingRuns);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->freed_gb, 0.0);  // a link of a few bytes
  // The snapshot entry is itself a link to a blob. Asking without symlink_status would follow it
  // and report on the blob instead of the entry.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.snapshot(f.first) / "m-Q8_0.gguf")));
  // The first snapshot still holds the Q4 shards, so the ref is valid and stays untouched, down to
  // the newline that a rewritten ref would lack.
  EXPECT_EQ(test::read_text(f.repo / "refs" / "main"), f.first + "\n");
  // The snapshot is no longer the one that was verified, so the marker may not stay.
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(f.snapshot(f.first))));

  EXPECT_EQ(error_of(delete_cached_group(f.h.hub(), "o/gguf", " ", kNothingRuns)),
            "group_key_required: a GGUF quant group key is required");
  // The group was deleted a few lines above, yet the error is about the workload: the census is
  // asked before the files are looked for.
  EXPECT_EQ(error_of(delete_cached_group(f.h.hub(), "o/gguf", "m-Q8_0.gguf", named_by({"o/gguf"}))),
            "cached_model_in_use: model is referenced by a running workload");
  // A repository that does not exist is a success with nothing freed, as it is when a whole
  // repository is deleted.
  auto absent = delete_cached_group(f.h.hub(), "o/none", "m.gguf", kNothingRuns);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->freed_gb, 0.0);
}

// The origin loses the repository and its record; a repeat finds nothing and says so.
void expect_origin_deletion(const manifest::SharedOrigin& origin, const fs::path& hub) {
  // `hub` is the origin's directory as the test reaches it locally, while the deletion goes
  // through `origin`. For NFS these are two ways to the same files.
  const fs::path repo = hf::make_repo(hub, "o/m", hf::revision_of(1), {{"w.bin", "abcd"}});
  own(repo, "o/m");
  auto first = test::run(delete_origin_repo("o/m", origin));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(json::write(*first), R"({"deleted":true,"origin":")" + origin.display_url() + R"("})");
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
  // Puts back the record alone, as an interrupted deletion might leave it.
  own(repo, "o/m");
  auto again = test::run(delete_origin_repo("o/m", origin));
  ASSERT_TRUE(again) << again.error().to_string();
  // "deleted" tells whether a tree was there. It is false here although the call succeeded and
  // took the leftover record away.
  EXPECT_EQ(again->at("deleted"), false);
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(repo)));
}

TEST(DeleteOrigin, APathOriginLosesTheRepositoryAndItsRecord) {
  test::TempDir tmp;
  expect_origin_deletion(manifest::SharedOrigin{manifest::SharedOrigin::Path{tmp.path().string()}},
                         tmp / "hub");
  // No origin at all is an error, unlike a repository that is missing from an origin.
  EXPECT_EQ(test::run(delete_origin_repo("o/m", std::nullopt)).error().to_string(),
            "No shared origin is configured on this node.");
}

TEST(DeleteOrigin, AnNfsOriginLosesTheRepositoryAndItsRecord) {
  test::NfsPeer& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  // The server is shared with other tests, so each takes a directory of its own and cannot meet
  // another one's repositories.
  const std::string sub = peer.make_subdir("delete-origin");
  // The deletion goes through the NFS protocol, while the checks read the exported directory
  // directly, so no client cache can hide the result.
  expect_origin_deletion(manifest::SharedOrigin{peer.origin(sub)}, peer.export_dir() / sub / "hub");
}

// A node seeding a/b into `origin` while the module's command deletes it there.
struct SeedBesideDeletion {
  test_node::ModuleNode node;
  boost::asio::io_context io;
  fs::path hub;
  // Its initialiser reads `hub`, so it has to be declared after it.
  fs::path repo = hub / "models--a--b";
  std::string rev = hf::revision_of(21);

  SeedBesideDeletion(const manifest::SharedOrigin& origin, fs::path origin_hub)
      : hub(std::move(origin_hub)) {
    // The seed and the deletion both find their origin through this manifest, so it must be on
    // disk before either of them runs.
    manifest::Manifest m;
    m.data_root = "/data";
    m.shared_origin = origin;
    if (!manifest::write_manifest(m, node.ctx.manifest_path))
      throw std::runtime_error("manifest not written");
    node.ctx.events = link::EventSender::make_queue(io.get_executor(), 64);
    // The inventory snapshots belong to the process; they are reset here and again in the
    // destructor so that no state passes between tests.
    reset_snapshots_for_testing();
    // The node's own copy, from which the seed is taken. The origin's hub is not filled here: the
    // tree that appears there comes from the seed.
    hf::make_repo(node.hub(), "a/b", rev, {{"w.bin", "abcd"}});
  }
  ~SeedBesideDeletion() { reset_snapshots_for_testing(); }

  // Runs one seed to its end on the calling thread. `pending_written` is called once the pending
  // record is written, which is where a test can hold the seed; by default nothing happens there.
  health::CommandResult seed(std::function<void()> pending_written = {}) {
    cache::SeedHooks hooks;
    // Reporting and the inventory refresh are replaced by functions that do nothing, since the
    // tests look at the origin's files.
    hooks.send_phase_activity = [](const std::string&) {};
    hooks.refresh_inventory = [](cache::CacheRoots) -> rt::Awaitable<void> { co_return; };
    hooks.pending_written = std::move(pending_written);
    return test::run(cache::seed_model_to_origin(node.ctx.event_target(), node.ctx.manifest_path,
                                                 *cache::read_seed_request(R"({"hfRepo":"a/b"})"),
                                                 std::move(hooks)));
  }
  link::HandlerResult remove() {
    // Goes through the module's command and not the function behind it, so payload, manifest and
    // locking take part as they would on a node.
    return node.command("cmd:delete_origin_model", *json::parse(R"({"repoId":"a/b"})"));
  }
  // The names of the records that seeds of a/b have written but not yet put into place. The hub
  // must exist, because directory_iterator throws otherwise.
  std::vector<std::string> pending_records() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(hub)) {
      const std::string name = e.path().filename().string();
      if (cache::is_seed_pending_record(name, "models--a--b")) out.push_back(name);
    }
    return out;
  }
};

// Runs a seed on a thread of its own, held where `hold`'s hook is called until let go.
class HeldSeed {
 public:
  HeldSeed(SeedBesideDeletion& w, test::PendingHold& hold, std::function<void()> pending_written)
      : hold_(hold),
        thread_([&w, this, hook = std::move(pending_written)] { result_ = w.seed(hook); }) {}
  // Not copyable, because the thread writes its result through `this`.
  HeldSeed(const HeldSeed&) = delete;
  HeldSeed& operator=(const HeldSeed&) = delete;
  // An assertion that fails returns from the test while the seed is still held. Letting it go and
  // joining here avoids that, as destroying a joinable std::thread ends the process.
  ~HeldSeed() { (void)finish(); }
  // May be called more than once: the join happens the first time, and later calls return the same
  // result. Reading it is safe only after the join, which is why there is no other way to get it.
  const health::CommandResult& finish() {
    // Has to come before the join, since the thread would otherwise wait in the hook for ever.
    hold_.release();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  test::PendingHold& hold_;
  health::CommandResult result_;
  // Declared last, so `hold_` and `result_` exist before the thread starts to use them.
  std::thread thread_;
};

// A seed held once its pending record is written while the repository is deleted from the
// origin (its tree, its record, then the pending records of every seed, this one's
// included), then let go: the tree it places gets the record the seed was about to put into
// place, and the next seed finds both there.
void expect_seed_records_its_tree_after_a_deletion(const manifest::SharedOrigin& origin,
                                                   const fs::path& hub) {
  SeedBesideDeletion w(origin, hub);
  test::PendingHold hold;
  HeldSeed seed(w, hold, hold.hook());
  // From here on the seed stands in its hook: its pending record is on the origin, its tree is not
  // yet under the final name.
  ASSERT_TRUE(hold.wait_reached());
  const std::vector<std::string> pending = w.pending_records();
  ASSERT_EQ(pending.size(), 1u);
  // Kept for later: the final record must have exactly this text, although the file it is read
  // from is about to be deleted.
  const std::string text = test::read_text(hub / pending[0]);
  auto deleted = w.remove();
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // False because the seed's tree does not hold the name yet. The deletion nevertheless removes
  // the pending record, as the next check shows.
  EXPECT_EQ(deleted->at("deleted"), false);
  EXPECT_EQ(w.pending_records(), std::vector<std::string>{});

  const health::CommandResult& seeded = seed.finish();
  // The seed must not fail because its pending record has vanished; it has to write the record
  // once more.
  ASSERT_TRUE(seeded) << seeded.error().to_string();
  EXPECT_EQ(seeded->at("seeded"), true);
  EXPECT_EQ(test::read_text(w.repo / "refs" / "main"), w.rev + "\n");
  ASSERT_TRUE(fs::exists(cache::repo_lock_path(w.repo)));
  // The same text as before the deletion, so the record is the seed's own and not one made up from
  // the tree.
  EXPECT_EQ(test::read_text(cache::repo_lock_path(w.repo)), text);
  EXPECT_EQ(w.pending_records(), std::vector<std::string>{});

  auto again = w.seed();
  ASSERT_TRUE(again) << again.error().to_string();
  // The tree and its record are both in place, so there is nothing to copy, and the record is not
  // rewritten.
  EXPECT_EQ(again->at("seeded"), false);
  EXPECT_EQ(test::read_text(cache::repo_lock_path(w.repo)), text);
}

TEST(DeleteOrigin, ASeedUnderWayRecordsItsTreeOnAPathOrigin) {
  test::TempDir tmp;
  expect_seed_records_its_tree_after_a_deletion(
      manifest::SharedOrigin{manifest::SharedOrigin::Path{tmp.path().string()}}, tmp / "hub");
}

TEST(DeleteOrigin, ASeedUnderWayRecordsItsTreeOnAnNfsOrigin) {
  test::NfsPeer& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  const std::string sub = peer.make_subdir("delete-during-seed");
  expect_seed_records_its_tree_after_a_deletion(manifest::SharedOrigin{peer.origin(sub)},
                                                peer.export_dir() / sub / "hub");
}

// The first run of the seed loses its connection as it renames its record into place (gone
// with the deletion anyway); the next run finds the tree in place and records it as the one
// the seed placed.
TEST(DeleteOrigin, ASeedUnderWayRecordsItsTreeInItsNextRunOnAnNfsOrigin) {
  // The proxy sees raw RPC calls, so the rename is recognised by its program and procedure
  // numbers.
  constexpr std::uint32_t kNfsProgram = 100003;
  constexpr std::uint32_t kNfsRename = 14;
  test::NfsPeer& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  // Atomic because the proxy may call the handler on a thread of its own while the test is
  // running.
  std::atomic<bool> cut{false};
  test::RpcProxy proxy(peer.state().nfs_port, [&](const test::RpcProxyCall& call) {
    const bool record = call.program == kNfsProgram && call.procedure == kNfsRename &&
                        call.record.find("models--a--b.tarn.lock") != std::string_view::npos;
    // exchange() is reached only for a rename of the record, because && stops earlier for other
    // calls. The first such rename finds false and is cut; later ones find true and are forwarded,
    // so the next run can succeed.
    return record && !cut.exchange(true) ? test::RpcProxy::Verdict::Cut
                                         : test::RpcProxy::Verdict::Forward;
  });
  const std::string sub = peer.make_subdir("delete-during-seed-cut");
  manifest::SharedOrigin::Nfs nfs = peer.origin(sub);
  // Only the NFS port is redirected to the proxy; the rest of the origin stays as the server gave
  // it.
  nfs.nfs_port = proxy.port();
  expect_seed_records_its_tree_after_a_deletion(manifest::SharedOrigin{nfs},
                                                peer.export_dir() / sub / "hub");
  // Makes sure that the connection was really lost once; without the cut this would be the plain
  // NFS test again.
  EXPECT_EQ(proxy.cuts(), 1u);
}

// A seed held once its tree holds the name while the deletion takes that tree, and a tree
// of the same revision that some other tool made appears under the name: the seed writes no
// record for a tree it did not place, and leaves that tree as it is.
TEST(DeleteOrigin, ASeedDoesNotRecordATreeThatReplacedItsOwn) {
  test::TempDir tmp;
  // The path origin is tested in any case and the NFS one is added when a server runs, so a
  // missing server does not skip the whole test.
  std::vector<std::pair<std::string, manifest::SharedOrigin>> origins = {
      {"path", manifest::SharedOrigin{manifest::SharedOrigin::Path{tmp.path().string()}}}};
  test::NfsPeer& peer = test::NfsPeer::shared();
  const std::string sub = peer.running() ? peer.make_subdir("seed-replaced") : "";
  if (peer.running()) origins.emplace_back("nfs", manifest::SharedOrigin{peer.origin(sub)});
  for (const auto& [kind, origin] : origins) {
    SCOPED_TRACE(kind);
    SeedBesideDeletion w(origin, kind == "nfs" ? peer.export_dir() / sub / "hub" : tmp / "hub");
    test::PendingHold hold;
    // Holds the seed later than the tests above do: after its tree has taken the name and before
    // the record is put into place.
    cache::set_seed_publish_hook_for_testing(hold.hook());
    // The hook belongs to the process and must go even when an assertion leaves the loop. `seed`
    // is declared after this object, so it is joined first and cannot meet a hook that is just
    // being removed.
    struct Unhook {
      ~Unhook() { cache::set_seed_publish_hook_for_testing({}); }
    } unhook;
    HeldSeed seed(w, hold, {});
    ASSERT_TRUE(hold.wait_reached());
    // Confirms the moment of the hold: the seed's tree is complete under its final name.
    ASSERT_TRUE(cache::has_current_snapshot(w.repo));
    auto deleted = w.remove();
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    // True this time, unlike in the tests that hold the seed earlier, because there was a tree to
    // delete.
    EXPECT_EQ(deleted->at("deleted"), true);
    // Same id, revision and content as the seeded tree, so comparing revisions could not tell the
    // two apart. The seed has to notice that this is not the tree it placed.
    hf::make_repo(w.hub, "a/b", w.rev, {{"w.bin", "abcd"}});
    // Marks the foreign tree, so the last checks can tell it from one that the seed had put there
    // again.
    test::write_text(w.repo / "theirs", "x");

    (void)seed.finish();
    // A record here would claim the other tool's tree for the worker and open it to the worker's
    // own deletions.
    EXPECT_FALSE(fs::exists(cache::repo_lock_path(w.repo)));
    EXPECT_EQ(test::read_text(w.repo / "theirs"), "x");
    EXPECT_EQ(w.pending_records(), std::vector<std::string>{});
  }
}

struct PayloadCase {
  std::string payload;
  std::string error;
};

TEST(DeleteOrigin, TheCommandReadsItsRepositoryIdStrictly) {
  test_node::ModuleNode node;
  // A missing id, one of the wrong type and one of blanks get the same text. The last case has a
  // valid id and fails only for lack of an origin, which shows that it passed the payload check.
  for (const PayloadCase& c : std::initializer_list<PayloadCase>{
           {R"({})", "bad payload: repoId is required"},
           {R"({"repoId":7})", "bad payload: repoId is required"},
           {R"({"repoId":" \t"})", "bad payload: repoId is required"},
           {R"({"repoId":"o/m\u0000x"})", "bad payload: repoId must not hold control characters"},
           {R"({"repoId":"o/m"})", "No shared origin is configured on this node."}}) {
    SCOPED_TRACE(c.payload);
    auto r = node.command("cmd:delete_origin_model", *json::parse(c.payload));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

struct CommandCase {
  std::string type;
  std::string payload;
  std::string error;
};

TEST(DeleteCommands, ReadTheirPayloadsBeforeAnything) {
  test_node::ModuleNode node;
  // The last two cases each leave out one of the two fields, so both are seen to be required. No
  // census is set up here: these answers must not depend on one.
  for (const CommandCase& c : std::initializer_list<CommandCase>{
           {"cmd:delete_unowned_model", R"({})", "bad payload: path is required"},
           {"cmd:delete_cached_model", R"({"repoId":1})", "bad payload: repoId is required"},
           {"cmd:delete_cached_model_files", R"({"repoId":"o/m"})",
            "bad payload: groupKey is required"},
           {"cmd:delete_cached_model_files", R"({"groupKey":"g.gguf"})",
            "bad payload: repoId is required"}}) {
    SCOPED_TRACE(c.type + " " + c.payload);
    auto r = node.command(c.type, *json::parse(c.payload));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(DeleteCommands, NothingIsDeletedWithoutACensus) {
  test_node::ModuleNode node;
  // Nothing listens at this path, so the running workloads cannot be listed.
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + (node.tmp / "none.sock").string());
  // Unset, so a runtime chosen in the caller's environment does not replace the Docker census.
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", std::nullopt);
  const fs::path repo = hf::make_repo(node.hub(), "o/m", hf::revision_of(1), {{"w.bin", "abcd"}});
  // Owned and complete, so the missing census is the one thing that stands in the way of the
  // deletion.
  own(repo, "o/m");
  auto r = node.command("cmd:delete_cached_model", *json::parse(R"({"repoId":"o/m"})"));
  ASSERT_FALSE(r.has_value());
  // Not knowing what runs is treated as a reason to refuse, not as an empty census, since an
  // engine might be using the model.
  EXPECT_TRUE(
      r.error().to_string().starts_with("capability unavailable: docker socket unavailable"))
      << r.error().to_string();
  EXPECT_TRUE(fs::exists(repo / "refs" / "main"));
}

TEST(DeleteCommands, ADeletionReportsTheRemovedModelAndTheFreedSpace) {
  test_node::ModuleNode node;
  // The host-process runtime's census: no engine runs here.
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", "process");
  // Cleared first, so the rows seen later come from this node's own refresh.
  reset_snapshots_for_testing();
  const fs::path repo =
      hf::make_repo(node.hub(), "o/m", hf::revision_of(1), {{"w.bin", hf::bytes(6 << 20)}});
  own(repo, "o/m");
  (void)node.command("cmd:refresh_cache_status", json::Value(nullptr));
  auto r = node.command("cmd:delete_cached_model", *json::parse(R"({"repoId":"o/m"})"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(json::write(*r), R"({"path":")" + repo.string() + R"(","freedGb":0.01})");
  EXPECT_FALSE(fs::exists(repo));
  // The refresh before the deletion had put the repository into the inventory, so the empty rows
  // show that the deletion brought the inventory up to date itself.
  EXPECT_TRUE(inventory_snapshot().rows.empty());
  EXPECT_FALSE(cache_status_digest().empty());
  reset_snapshots_for_testing();
}

TEST(DeleteCommands, ARepositoryARunningEngineNamesIsNotDeleted) {
  test::DockerEngine engine;
  if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "no Docker engine here";
  test_node::ModuleNode node;
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + engine.socket().string());
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", std::nullopt);
  reset_snapshots_for_testing();
  // One engine names a repository by its id, the other by its directory.
  ASSERT_EQ(engine.docker(fmt::format("run -d --network none --name recipe-by-id "
                                      "-e MODEL_ID=o/used {} /loop",
                                      test::kBusyboxImage)),
            0);
  // The path in the command line is not the node's own hub path; the last part, the directory
  // name, has to be enough for a match.
  ASSERT_EQ(engine.docker(fmt::format("run -d --network none --name bench-infer-by-dir {} /loop "
                                      "/models/hub/models--o--stray",
                                      test::kBusyboxImage)),
            0);
  const fs::path used =
      hf::make_repo(node.hub(), "o/used", hf::revision_of(1),
                    {{"g-00001-of-00002.gguf", "a"}, {"g-00002-of-00002.gguf", "b"}});
  own(used, "o/used");
  // Given no record, because it is the target of the command for unowned models, which refuses an
  // owned one for another reason.
  const fs::path stray =
      hf::make_repo(node.hub(), "o/stray", hf::revision_of(1), {{"w.bin", "abcd"}});
  const fs::path free_repo =
      hf::make_repo(node.hub(), "o/free", hf::revision_of(1), {{"w.bin", "abcd"}});
  // Owned and named by no container: the counter-check that the census does not simply block every
  // deletion.
  own(free_repo, "o/free");

  // The three deletion commands with the same census; each has to refuse with the code of its own
  // kind.
  for (const CommandCase& c : std::initializer_list<CommandCase>{
           {"cmd:delete_cached_model", R"({"repoId":"o/used"})",
            "cached_model_in_use: model is referenced by a running workload"},
           {"cmd:delete_cached_model_files",
            R"({"repoId":"o/used","groupKey":"g-00001-of-00002.gguf"})",
            "cached_model_in_use: model is referenced by a running workload"},
           {"cmd:delete_unowned_model", R"({"path":")" + stray.string() + R"("})",
            "unowned_model_in_use: model is referenced by a running workload"}}) {
    SCOPED_TRACE(c.type + " " + c.payload);
    auto r = node.command(c.type, *json::parse(c.payload));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The group deletion must have stopped before its first file, not part of the way through the
  // shards.
  EXPECT_TRUE(fs::exists(used / "snapshots" / hf::revision_of(1) / "g-00001-of-00002.gguf"));
  EXPECT_TRUE(fs::exists(stray / "refs" / "main"));
  // The same census lets a repository no engine names go.
  auto r = node.command("cmd:delete_cached_model", *json::parse(R"({"repoId":"o/free"})"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(fs::exists(free_repo));
  reset_snapshots_for_testing();
}

// A deletion whose command is aborted with its session while it removes the repository runs
// to its end under the repository's target lock: the deletion that the controller sends again
// after reconnecting waits for it, then finds nothing left to remove and succeeds.
TEST(DeleteCommands, ADeletionSentAgainWaitsForTheAbortedOneAndSucceeds) {
  test_node::ModuleNode node;
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", "process");
  reset_snapshots_for_testing();
  const fs::path repo = hf::make_repo(node.hub(), "o/m", hf::revision_of(1), {{"w.bin", "abcd"}});
  own(repo, "o/m");
  // Holds the deletion at the point where it removes the repository, so the abort falls into the
  // removal and not before it.
  test_node::HeldRemoval removal;
  // The lock that a deletion of this repository takes. The test uses its own handle to find out
  // whether somebody holds it.
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "o/m");
  ASSERT_TRUE(lock);

  const test::SentCommand deletion{node.module, node.ctx, "cmd:delete_cached_model",
                                   R"({"repoId":"o/m"})"};
  test::SessionCommands session;
  // The last argument reports whether the lock is taken: a failed try_lock means the aborted
  // deletion still has it, although its command has ended.
  const auto overlap = session.abort_then_send_again(deletion, deletion, removal.hold,
                                                     [&] { return !lock->try_lock(); });
  const auto again = session.join(overlap.again);
  // The outer value says whether the command ended at all, the inner one whether it succeeded.
  ASSERT_TRUE(again && *again) << test::SessionCommands::end_of(again);
  EXPECT_EQ((*again)->at("path"), json::Value(repo.string()));
  // Four bytes would round to 0.0 as well, so this alone does not prove that nothing was left; the
  // count in the next check does.
  EXPECT_EQ((*again)->at("freedGb"), 0.0);
  EXPECT_EQ(removal.hold.passed(), 0) << "the deletion sent again found something left to remove";
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(cache::has_repo_lock(repo));
  reset_snapshots_for_testing();
}

// ---- in a private mount namespace: failed deletions and the host scan ----

// Runs `body` in a child with tmpfs over /home, /root/.cache and /var/lib/tarnwell (over
// the parent of one that does not exist); the JSON text it returns, or "child failed".
std::string in_private_mounts(const std::function<std::string()>& body) {
  // Carries the child's text to the parent, because memory the child writes after the fork is not
  // seen there.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Stays 1 until the mounts, the body and the write have all succeeded, so a failure on the way
    // reaches the parent as "child failed".
    int status = 1;
    // A new namespace alone is not enough: where the mounts are shared, new ones would still
    // spread to the host. Making the whole tree private first keeps the tmpfs mounts inside the
    // child.
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      bool mounted = true;
      for (fs::path p :
           {fs::path("/home"), fs::path("/root/.cache"), fs::path("/var/lib/tarnwell")}) {
        // A mount needs an existing directory. With /root/.cache missing, the tmpfs goes over
        // /root, and the body can then create the directory inside it.
        if (!fs::exists(p)) p = p.parent_path();
        mounted = mounted && ::mount("tmpfs", p.c_str(), "tmpfs", 0, "size=64m") == 0;
      }
      if (mounted) {
        // The body runs in the child, so variables it changes and test expectations it records
        // would be lost. What matters has to be in the string it returns.
        const std::string out = body();
        status =
            ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
      }
    }
    ::_exit(status);
  }
  ::close(fds[1]);
  // Read to the end before waiting for the child: a long text could fill the pipe, and the child
  // would then block in its write while the parent waited for its exit. The end is seen because
  // the parent has closed its own writing side.
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as failed too, whatever it had written before.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

// A home with one complete repository.
void cache_home(const fs::path& home, const std::string& id = "o/m") {
  // The hub is placed one level below the home, which is the path that the scan reports.
  hf::make_repo(home / "hub", id, hf::revision_of(1), {{"w.bin", "abcd"}});
}

// The caches that belong to the node: the primary one, a second disk and a shared origin. The scan
// must leave out each of them.
cache::CacheRoots node_roots() {
  cache::CacheRoots roots;
  roots.primary.host_path = std::string(cache::kDefaultCacheHostPath);
  cache::CacheStorage disk;
  disk.host_path = "/home/disk2/cache";
  // The primary cache is in this list as well as in its own field, so the scan meets it twice and
  // must still leave it out.
  roots.storages = {roots.primary, disk};
  roots.shared =
      manifest::SharedOrigin{manifest::SharedOrigin::Path{"/home/origin/.cache/huggingface"}};
  return roots;
}

// One path per line in the order of the report, so the tests check the order along with the
// content.
std::string scanned_paths() {
  std::string out;
  for (const CacheCandidate& c : scan_model_caches(node_roots())) out += c.path + "\n";
  return out;
}

// Makes `dir` read-only by bind-mounting it over itself; only inside a private mount namespace.
bool make_read_only(const fs::path& dir) {
  // Two steps are needed, because the read-only flag has no effect on the first bind mount and is
  // applied by the remount. A mount stops root as well, which file permissions would not.
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// The code of a failure ("cached_delete_failed"), or what happened instead.
std::string code_of(const std::expected<cache::EvictedEntry, std::string>& r) {
  if (r) return "(success)";
  // Cuts at the first colon, so "cached_delete_failed: reason" becomes "cached_delete_failed" and
  // the system's wording does not matter.
  return r.error().substr(0, r.error().find(':'));
}

TEST(DeleteCommands, AFailedDeletionReportsItsCodedText) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  Hub h;
  const fs::path cached = h.repo("o/cached");
  const fs::path stray = h.repo("o/stray", 1, false);
  // Two separate fixtures, because the group deletion has two places to fail: removing the links,
  // and writing refs/main afterwards.
  GroupFixture files;
  GroupFixture refs;
  // refs/main names the snapshot the group deletion empties: it must be written anew.
  test::write_text(refs.repo / "refs" / "main", refs.second);
  const std::string out = in_private_mounts([&] {
    // The mounts cover a whole repository for the first two deletions, but just a snapshot or the
    // refs directory for the group deletions, so each one fails at the step it is meant to.
    for (const fs::path& dir : {cached, stray, files.snapshot(files.first), refs.repo / "refs"}) {
      if (!make_read_only(dir)) return std::string("mount failed");
    }
    return code_of(delete_cached_repo(h.hub(), "o/cached", kNothingRuns)) + "\n" +
           code_of(delete_unowned_repo(h.hub(), stray.string(), kNothingRuns)) + "\n" +
           code_of(delete_cached_group(files.h.hub(), "o/gguf", "m-Q8_0.gguf", kNothingRuns)) +
           "\n" +
           code_of(delete_cached_group(refs.h.hub(), "o/gguf", "q4/m-Q4_K_M-00001-of-00003.gguf",
                                       kNothingRuns));
  });
  // The last code differs from the one before it: there the files could be removed and only the
  // repair of the ref failed.
  EXPECT_EQ(out,
            "cached_delete_failed\nunowned_delete_failed\ncached_files_delete_failed\n"
            "cached_files_refs_repair_failed");
  // The parent looks through its own mounts, where nothing is read-only, so this reads what the
  // failed deletions really left on disk.
  EXPECT_TRUE(fs::exists(cached / "refs" / "main"));
  EXPECT_TRUE(fs::exists(stray / "refs" / "main"));
  EXPECT_TRUE(fs::exists(files.snapshot(files.first) / "m-Q8_0.gguf"));
}

TEST(ScanModelCaches, ReportsForeignCachesOnceAndNeverTheNodesOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  const std::string out = in_private_mounts([] {
    // The same three places that node_roots() names, each with a complete repository, so they
    // would be reported if they were not recognised as the node's own.
    for (const char* own :
         {"/var/lib/tarnwell/hf-cache", "/home/disk2/cache", "/home/origin/.cache/huggingface"}) {
      cache_home(own);
    }
    // A link to a managed cache is that cache.
    fs::create_directories("/home/disk2/.cache");
    // Lies where a user's cache is normally found, so the scan does look at it and has to resolve
    // the link to see that the cache is managed.
    fs::create_symlink("/home/disk2/cache", "/home/disk2/.cache/huggingface");
    cache_home("/root/.cache/huggingface");
    cache_home("/home/alice/.cache/huggingface");
    // A repository without its snapshot is not complete.
    const fs::path bob = hf::make_repo("/home/bob/.cache/huggingface/hub", "o/m",
                                       hf::revision_of(1), {{"w.bin", "x"}});
    // What remains has the name of a repository but no snapshot, so this home must not be
    // reported.
    fs::remove_all(bob / "snapshots");
    // HF_HUB_CACHE names a hub: its parent is the home.
    cache_home("/home/carol/hf");
    ::setenv("HF_HOME", "/home/alice/.cache/huggingface", 1);
    ::setenv("HF_HUB_CACHE", "/home/carol/hf/hub", 1);
    // The environment set above belongs to the child and ends with it, so nothing has to be
    // restored in the parent.
    std::string paths = scanned_paths();
    // The first candidate is also written out in full, to check the fields besides the path.
    const auto first = scan_model_caches(node_roots());
    paths += first.empty() ? "none" : json::write(to_json(first.front()));
    return paths;
  });
  // HF_HOME and the look through /home both lead to alice's cache, and it appears once. Carol's is
  // not under .cache, so HF_HUB_CACHE is the way to it. The owner is 0 because the test runs as
  // root.
  EXPECT_EQ(out,
            "/root/.cache/huggingface\n/home/alice/.cache/huggingface\n/home/carol/hf\n"
            R"({"path":"/root/.cache/huggingface","repoCount":1,"totalGb":0.0,"writable":true,)"
            R"("ownerUid":0})");
}

TEST(ScanModelCaches, ReportsAtMostThirtyTwo) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  const std::string out = in_private_mounts([] {
    // Forty caches, eight more than the limit. Two digits in each name keep the order by text the
    // same as the order by number.
    for (int i = 0; i < 40; ++i) cache_home(fmt::format("/home/user{:02}/.cache/huggingface", i));
    ::unsetenv("HF_HOME");
    ::unsetenv("HF_HUB_CACHE");
    return scanned_paths();
  });
  std::string expected;
  // user00 to user31: the ones kept are the first by name, so the choice among too many caches is
  // predictable.
  for (int i = 0; i < 32; ++i) expected += fmt::format("/home/user{:02}/.cache/huggingface\n", i);
  EXPECT_EQ(out, expected);
}

TEST(ScanModelCaches, LooksIntoTheFirstSixtyFourHomesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount namespaces need root";
  // The child answers with what it expects, a blank line, then what the scan reported.
  const std::string out = in_private_mounts([] {
    // Every fifth of the hundred homes holds a cache, twenty in total, which is below the limit of
    // 32 reports. What is missing from the result is then due to the limit on homes.
    for (int i = 0; i < 100; ++i) {
      const fs::path home = fmt::format("/home/user{:02}", i);
      fs::create_directories(home);
      if (i % 5 == 0) cache_home(home / ".cache" / "huggingface");
    }
    ::unsetenv("HF_HOME");
    ::unsetenv("HF_HUB_CACHE");
    // The first 64 entries in the directory's own order are the homes looked into.
    std::vector<std::string> looked;
    DIR* dir = ::opendir("/home");
    // This text contains no blank line, so the parent's assertion on the separator fails and
    // prints it.
    if (!dir) return std::string("opendir failed");
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // The loop reads on to the end of the directory but keeps the first 64 names.
      if (looked.size() < 64) looked.emplace_back(name);
    }
    ::closedir(dir);
    // Sorted only after the 64 are chosen, because the scan picks by directory order and reports
    // by name. Sorting earlier would choose other homes.
    std::sort(looked.begin(), looked.end());
    std::string expected;
    for (const std::string& name : looked) {
      // substr(4) drops "user": "user05" gives "05", then 5, which divides by five, so this home
      // was given a cache above.
      if (std::stoi(name.substr(4)) % 5 == 0) expected += "/home/" + name + "/.cache/huggingface\n";
    }
    // The expected part ends with a newline of its own, so the one added here makes the blank line
    // that the parent splits at.
    return expected + "\n" + scanned_paths();
  });
  const std::size_t blank = out.find("\n\n");
  ASSERT_NE(blank, std::string::npos) << out;
  // blank + 1 keeps the newline that ends the last expected line, and blank + 2 in the next line
  // skips the separator, so both halves have the same form.
  const std::string expected = out.substr(0, blank + 1);
  const std::string reported = out.substr(blank + 2);
  EXPECT_EQ(reported, expected);
  // Twenty homes hold a cache; the limit leaves some of them unseen.
  const auto lines = std::count(reported.begin(), reported.end(), '\n');
  // Which homes are among the first 64 depends on the file system. If none or all twenty caches
  // were among them, the comparison above would say little about the limit, so both cases are
  // ruled out.
  EXPECT_GT(lines, 0);
  EXPECT_LT(lines, 20);
}

}  // namespace audit_test
}  // namespace tarn::staging
