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

TEST(LinkOnTheWay, NoWriterWritesThroughALinkedFolderOfASnapshot) {
  struct Case {
    std::string_view name;
    bool link;
    bool with_manifest;
  };
  for (const Case& c : {Case{"a link beside, with the manifest", true, true},
                        Case{"a link beside, without a manifest", true, false},
                        Case{"a plan, with the manifest", false, true},
                        Case{"a plan, without a manifest", false, false}}) {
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

}  // namespace link_on_the_way
}  // namespace tarn::staging
