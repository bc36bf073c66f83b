// In the shared origin no write passes through a link on its way below the repository folder:
// a folder of a snapshot that is a link to a user's folder elsewhere fails the staging, naming
// the link, before anything moves, and nothing comes into the user's folder or changes there;
// a look on the way that fails is no "no link" either.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "staging/shared_origin.hpp"
#include "staging/stage_node.hpp"
#include "support/file_server/file_server.hpp"
#include "support/hub_fixture.hpp"
#include "support/repo_read_fault.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_print.hpp"

namespace tarn::staging {
namespace link_on_the_way {

namespace fs = std::filesystem;
namespace hubf = cache::hub_fixture;
using namespace stage_test;

const std::string kSubFile = "sub/x.bin";
const std::string kSubBytes(64, 's');

// Revision R of two files, one below `sub`, staged into the shared origin by a link beside from
// the node's cache disk or by a plan, with or without the weights manifest. The model's folder
// there stands under a third node's record with an older revision and R's `sub` only: a link to
// a user's folder outside the origin, holding a file of the plan's size under the planned name.
struct LinkedSub {
  StgNode node;
  test::TempDir www;
  std::optional<test::FileServer> server;
  fs::path repo;
  fs::path users;
  engine::ModelRef model;
  std::optional<engine::ModelSourcePlan> plan;

  LinkedSub(bool link, bool with_manifest, bool sub_linked = true) {
    node.with_origin();
    const cache::hub_fixture::Files files{{"w.safetensors", kStgWeights}, {kSubFile, kSubBytes}};
    if (link) {
      node.with_extra_disk();
      hubf::make_repo(node.extra / "hub", "org/m", kStgRevision, files);
    }
    const std::string older = hubf::revision_of(8);
    repo = hubf::make_repo(node.origin / "hub", "org/m", older, {{"w.safetensors", "older"}});
    fs::remove(repo / "refs/main");
    test::write_text(cache::repo_lock_path(repo),
                     cache::lock_record_json("org/m", older, "node-3", "upstream"));
    fs::create_directories(repo / "snapshots" / kStgRevision);
    users = node.tmp / "users-folder";
    test::write_text(users / "x.bin", std::string(kSubBytes.size(), 'u'));
    test::write_text(users / "own-file", "keep");
    if (sub_linked) fs::create_directory_symlink(users, repo / "snapshots" / kStgRevision / "sub");
    model = node.model(true, false);
    model.revision = kStgRevision;
    if (with_manifest) model.manifest = cache::to_json(stg_manifest_of_files(files));
    if (link) return;
    engine::ModelSourcePlan p;
    for (const auto& [rel, bytes] : files) test::write_text(www / rel, bytes);
    server.emplace(www.path());
    for (const auto& [rel, bytes] : files) {
      p.files.push_back(
          {rel,
           bytes.size(),
           {engine::ModelFileIntegrity::Algorithm::Sha256,
            download_support::sha256sum_of(www / rel)},
           {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server->url("/" + rel)}}});
    }
    plan = std::move(p);
  }

  Staged stage() {
    return node.stage(model, plan, nullptr, std::nullopt, false, TargetStorage::Shared);
  }
};

// Each writer that adds beside what stands: a link beside or a plan, with or without the
// weights manifest.
struct Way {
  std::string_view name;
  bool link;
  bool with_manifest;
};
constexpr Way kEveryWriter[] = {{"a link beside, with the manifest", true, true},
                                {"a link beside, without a manifest", true, false},
                                {"a plan, with the manifest", false, true},
                                {"a plan, without a manifest", false, false}};

TEST(LinkOnTheWay, NoWriterWritesThroughALinkedFolderOfASnapshot) {
  for (const Way& c : kEveryWriter) {
    SCOPED_TRACE(c.name);
    LinkedSub f(c.link, c.with_manifest);
    const auto users_before = files_with_inodes(f.users);
    const auto repo_before = test::tree_print(f.repo);

    const Staged staged = f.stage();
    EXPECT_FALSE(staged) << "staged through the link";
    const std::string named =
        fmt::format("snapshots/{}/sub in the repository folder", kStgRevision);
    EXPECT_NE(stg_error(staged).find(named), std::string::npos) << stg_error(staged);
    EXPECT_NE(stg_error(staged).find("remove the link, or delete the model from the shared origin"),
              std::string::npos)
        << stg_error(staged);
    EXPECT_EQ(files_with_inodes(f.users), users_before) << "the user's folder changed";
    EXPECT_EQ(test::tree_print(f.repo), repo_before) << "something moved in the repository";
  }
}

// A look at a folder on the way that fails (a permission, a soft mount) is no "no link": the
// staging fails on it before anything moves.
TEST(LinkOnTheWay, ALookOnTheWayThatFailsFailsTheStagingBeforeAnythingMoves) {
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link beside" : "a plan");
    LinkedSub f(link, true, false);
    const auto repo_before = test::tree_print(f.repo);
    const fs::path looked = f.repo / "snapshots" / kStgRevision;
    const test::OneRepoReadFails fails(cache::RepoRead::Way, looked, EACCES);

    const Staged staged = f.stage();
    ASSERT_FALSE(staged) << "staged past a look that failed";
    EXPECT_TRUE(fails.fired());
    EXPECT_NE(stg_error(staged).find("look at " + looked.string()), std::string::npos)
        << stg_error(staged);
    EXPECT_EQ(test::tree_print(f.repo), repo_before) << "something moved in the repository";
  }
}

// The model's folder name in the origin's hub is itself a link to a user's folder outside the
// origin that holds R's files, under a third node's record beside the link: every staging of R
// fails naming the link before anything moves, and nothing comes into the user's folder or
// changes there (no refs/main, no marker).
TEST(LinkOnTheWay, NoWriterWritesThroughALinkAtTheModelsFolderName) {
  for (const Way& c : kEveryWriter) {
    SCOPED_TRACE(c.name);
    LinkedSub f(c.link, c.with_manifest, false);
    const fs::path users_repo = f.node.tmp / "users-repo";
    fs::rename(f.repo, users_repo);
    test::write_text(users_repo / "snapshots" / kStgRevision / "w.safetensors", kStgWeights);
    test::write_text(users_repo / "snapshots" / kStgRevision / kSubFile, kSubBytes);
    fs::create_directory_symlink(users_repo, f.repo);
    const auto users_before = files_with_inodes(users_repo);
    const auto users_tree = test::tree_print(users_repo);

    const Staged staged = f.stage();
    EXPECT_FALSE(staged) << "staged through the link";
    EXPECT_NE(stg_error(staged).find("models--org--m in the hub"), std::string::npos)
        << stg_error(staged);
    EXPECT_EQ(files_with_inodes(users_repo), users_before) << "the user's folder changed";
    EXPECT_EQ(test::tree_print(users_repo), users_tree) << "something was made there";
    EXPECT_TRUE(fs::is_symlink(f.repo));
  }
}

// The hub's `.staging-tmp` is a link to a user's folder: a plan, beside another node's folder
// or into a new one, fails naming the link, and nothing is made or fetched in the user's folder.
TEST(LinkOnTheWay, APlanMakesNoStagingFolderThroughALink) {
  for (const bool beside : {true, false}) {
    SCOPED_TRACE(beside ? "beside another node's folder" : "into a new folder");
    LinkedSub f(false, true, false);
    if (!beside) {
      fs::remove_all(f.repo);
      fs::remove(cache::repo_lock_path(f.repo));
    }
    const fs::path hub = f.node.origin / "hub";
    fs::create_directory_symlink(f.users, hub / ".staging-tmp");
    const auto users_before = files_with_inodes(f.users);
    const auto users_tree = test::tree_print(f.users);

    const Staged staged = f.stage();
    EXPECT_FALSE(staged) << "staged through the link";
    EXPECT_NE(stg_error(staged).find(".staging-tmp in the hub " + hub.string() + " is a link"),
              std::string::npos)
        << stg_error(staged);
    EXPECT_EQ(files_with_inodes(f.users), users_before) << "the user's folder changed";
    EXPECT_EQ(test::tree_print(f.users), users_tree) << "something was made there";
  }
}

}  // namespace link_on_the_way
}  // namespace tarn::staging
