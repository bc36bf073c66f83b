// Deleting chosen units from a probed folder: what goes, what stays, what is refused, and
// that nothing is reached through a link.
#include "import/cleanup.hpp"

#include <gtest/gtest.h>

#include "import/source.hpp"
#include "support/hub_fixture.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;
using hf::bytes;

// A folder with one repository of three snapshot files: config.json (blob 0), m-Q4_0.gguf
// (blob 1) and m-Q8_0.gguf (blob 2); its probe; the units in probe order (Q4 first).
struct Folder {
  hf::ImportNode node;
  fs::path folder = node.beside("models");
  std::string rev = hf::revision_of(1);
  fs::path repo = hf::make_repo(
      folder, "org/m", rev,
      {{"config.json", bytes(3)}, {"m-Q4_0.gguf", bytes(40)}, {"m-Q8_0.gguf", bytes(80)}});
  fs::path snapshot = repo / "snapshots" / rev;
  ProbeModelFolderResponse expected;

  void probe() {
    auto a = analyse_import_source(node.manifest(), folder.native(), {});
    ASSERT_TRUE(a) << a.error().to_string();
    expected = a->response;
  }
  const std::string& unit(std::size_t i) const { return expected.units.at(i).id; }

  DeleteModelFolderUnitsPayload payload(const std::vector<std::string>& ids) const {
    return DeleteModelFolderUnitsPayload{folder.native(), expected, ids};
  }
  std::expected<ModelFolderCleanupReply, std::string> remove(
      const std::vector<std::string>& ids) const {
    auto r = cleanup_model_folder_units(node.manifest(), payload(ids), {ids.begin(), ids.end()});
    if (!r) return std::unexpected(r.error().to_string());
    return *std::move(r);
  }
  std::expected<ModelFolderCleanup, std::string> reconcile(
      const std::vector<std::string>& ids) const {
    auto r =
        reconcile_model_folder_cleanup(node.manifest(), payload(ids), {ids.begin(), ids.end()});
    if (!r) return std::unexpected(r.error().to_string());
    return *std::move(r);
  }
};

bool present(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

TEST(ImportCleanup, OneQuantizationGoesWithItsOwnBlobsOnly) {
  Folder f;
  f.probe();
  ASSERT_EQ(f.expected.units.size(), 2u);
  auto r = f.remove({f.unit(0)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->deleted_unit_ids, std::vector<std::string>{f.unit(0)});
  EXPECT_TRUE(r->already_absent_unit_ids.empty());
  EXPECT_FALSE(present(f.snapshot / "m-Q4_0.gguf"));
  EXPECT_FALSE(present(f.repo / "blobs/1"));
  for (const char* kept : {"config.json", "m-Q8_0.gguf"}) EXPECT_TRUE(present(f.snapshot / kept));
  EXPECT_TRUE(present(f.repo / "blobs/0"));
  EXPECT_TRUE(present(f.repo / "blobs/2"));

  // The same request again finds the unit gone.
  auto again = f.remove({f.unit(0)});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->deleted_unit_ids.empty());
  EXPECT_EQ(again->already_absent_unit_ids, std::vector<std::string>{f.unit(0)});
}

TEST(ImportCleanup, AFullyListedRepositoryGoesWhole) {
  Folder f;
  f.probe();
  auto r = f.remove({f.unit(1), f.unit(0)});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> both{f.unit(0), f.unit(1)};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(r->deleted_unit_ids, both);
  EXPECT_FALSE(present(f.repo));
  EXPECT_TRUE(present(f.folder));
}

TEST(ImportCleanup, ASelectedRepositoryFolderGoesWholeFromItsParent) {
  hf::ImportNode node;
  const fs::path repo = hf::make_repo(node.beside("one"), "org/solo", hf::revision_of(1),
                                      {{"model.safetensors", bytes(5)}});
  auto a = analyse_import_source(node.manifest(), repo.native(), {});
  ASSERT_TRUE(a) << a.error().to_string();
  const std::string id = a->response.units.at(0).id;
  auto r = cleanup_model_folder_units(
      node.manifest(), DeleteModelFolderUnitsPayload{repo.native(), a->response, {id}}, {id});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->deleted_unit_ids, std::vector<std::string>{id});
  EXPECT_FALSE(present(repo));
  EXPECT_TRUE(present(repo.parent_path()));
}

TEST(ImportCleanup, ARepositoryNotFullyListedKeepsAllButTheWeightFiles) {
  Folder f;
  test::write_text(f.repo / "notes.txt", "mine");
  f.probe();
  auto r = f.remove({f.unit(0), f.unit(1)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->deleted_unit_ids.size(), 2u);
  EXPECT_FALSE(present(f.snapshot / "m-Q4_0.gguf"));
  EXPECT_FALSE(present(f.snapshot / "m-Q8_0.gguf"));
  EXPECT_FALSE(present(f.repo / "blobs/1"));
  EXPECT_FALSE(present(f.repo / "blobs/2"));
  EXPECT_TRUE(present(f.snapshot / "config.json"));
  EXPECT_TRUE(present(f.repo / "blobs/0"));
  EXPECT_EQ(test::read_text(f.repo / "notes.txt"), "mine");

  // What is left is only the shared files: the units count as gone.
  auto again = f.remove({f.unit(0), f.unit(1)});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->deleted_unit_ids.empty());
  EXPECT_EQ(again->already_absent_unit_ids.size(), 2u);
}

TEST(ImportCleanup, AVanishedRepositoryIsAbsentOnlyWhenAllItsUnitsAreChosen) {
  Folder f;
  f.probe();
  fs::remove_all(f.repo);
  auto all = f.remove({f.unit(0), f.unit(1)});
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->deleted_unit_ids.empty());
  EXPECT_EQ(all->already_absent_unit_ids.size(), 2u);
  auto some = f.remove({f.unit(0)});
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error(),
            "repository org/m disappeared while unselected units were expected to remain");
}

TEST(ImportCleanup, AVanishedFolderAnswersInPayloadOrder) {
  Folder f;
  f.probe();
  fs::remove_all(f.folder);
  auto all = f.remove({f.unit(1), f.unit(0)});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->already_absent_unit_ids, (std::vector<std::string>{f.unit(1), f.unit(0)}));
  auto some = f.remove({f.unit(1)});
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error(),
            "cleanup source disappeared while unselected units were expected to remain");
}

// Changes between the probe and the deletion that refuse it before anything is removed.
TEST(ImportCleanup, ADifferentFolderIsRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(Folder&)> change;
    std::function<std::string(const Folder&)> error;
  };
  const std::vector<Case> cases = {
      {"a new repository beside the probed one",
       [](Folder& f) { fs::create_directory(f.folder / "models--org--new"); },
       [](const Folder&) { return "cleanup source contains a new repository since the probe"; }},
      {"a new quantization",
       [](Folder& f) { fs::rename(f.snapshot / "config.json", f.snapshot / "m-Q2_K.gguf"); },
       [](const Folder&) {
         return "repository org/m contains a new unit since the cleanup probe";
       }},
      {"a grown file", [](Folder& f) { test::write_text(f.repo / "blobs/0", bytes(4)); },
       [](const Folder&) {
         return "repository org/m contains new content since the cleanup probe";
       }},
      {"a retargeted quantization",
       [](Folder& f) {
         fs::remove(f.snapshot / "m-Q4_0.gguf");
         fs::create_symlink("../../blobs/0", f.snapshot / "m-Q4_0.gguf");
         fs::remove(f.repo / "blobs/1");
       },
       [](const Folder& f) { return "cleanup unit " + f.unit(0) + " changed since the probe"; }},
      {"a folder now on a read-only disk", [](Folder& f) { f.node.add_read_only_disk(f.folder); },
       [](const Folder&) {
         return "cleanup source ownership or authorized roots changed since the probe";
       }},
      {"a repository replaced by a link",
       [](Folder& f) {
         fs::rename(f.repo, f.folder.parent_path() / "moved");
         fs::create_directory_symlink(f.folder.parent_path() / "moved", f.repo);
       },
       [](const Folder&) { return "cleanup repository org/m is not a real directory"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    f.probe();
    c.change(f);
    auto r = f.remove({f.unit(0)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error(f));
    EXPECT_TRUE(present(f.folder / "models--org--m/snapshots" / f.rev / "m-Q8_0.gguf"));
    EXPECT_TRUE(present(f.folder / "models--org--m/blobs/2"));
  }
}

TEST(ImportCleanup, ALinkRetargetedAfterReconciliationIsNotRemoved) {
  Folder f;
  f.probe();
  auto plan = f.reconcile({f.unit(0)});
  ASSERT_TRUE(plan) << plan.error();
  // Same size, another blob.
  test::write_text(f.repo / "blobs/other", bytes(40));
  fs::remove(f.snapshot / "m-Q4_0.gguf");
  fs::create_symlink("../../blobs/other", f.snapshot / "m-Q4_0.gguf");
  auto r = execute_model_folder_cleanup(*plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "cleanup entry " + (f.snapshot / "m-Q4_0.gguf").string() +
                                       " changed after reconciliation");
  EXPECT_TRUE(present(f.snapshot / "m-Q4_0.gguf"));
  EXPECT_TRUE(present(f.repo / "blobs/1"));
}

TEST(ImportCleanup, ABlobAnotherRevisionLinksStays) {
  Folder f;
  hf::add_snapshot_link(f.repo, hf::revision_of(2), "old/m-Q4_0.gguf", 1);
  f.probe();
  auto r = f.remove({f.unit(0)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(present(f.snapshot / "m-Q4_0.gguf"));
  EXPECT_TRUE(present(f.repo / "blobs/1"));
  EXPECT_TRUE(present(f.repo / "snapshots" / hf::revision_of(2) / "old/m-Q4_0.gguf"));
}

TEST(ImportCleanup, DirectoriesLeftEmptyGoUpToTheSnapshotAndBlobs) {
  hf::ImportNode node;
  const fs::path folder = node.beside("models");
  const std::string rev = hf::revision_of(1);
  const fs::path repo = hf::make_repo(folder, "org/deep", rev,
                                      {{"config.json", bytes(3)}, {"q/4/m-Q4_0.gguf", bytes(40)}});
  // The group's blob nested two levels down as well.
  fs::create_directories(repo / "blobs/sha/ab");
  fs::rename(repo / "blobs/1", repo / "blobs/sha/ab/1");
  const fs::path link = repo / "snapshots" / rev / "q/4/m-Q4_0.gguf";
  fs::remove(link);
  fs::create_symlink("../../../../blobs/sha/ab/1", link);
  // Not fully listed (a stray ref), so the files go one by one.
  test::write_text(repo / "refs/notes", "x");
  auto a = analyse_import_source(node.manifest(), folder.native(), {});
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_EQ(a->response.units.size(), 1u);
  const std::string id = a->response.units[0].id;
  auto r = cleanup_model_folder_units(
      node.manifest(), DeleteModelFolderUnitsPayload{folder.native(), a->response, {id}}, {id});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(present(repo / "snapshots" / rev / "q"));
  EXPECT_FALSE(present(repo / "blobs/sha"));
  EXPECT_TRUE(present(repo / "snapshots" / rev / "config.json"));
  EXPECT_TRUE(present(repo / "blobs"));
}

TEST(ImportCleanup, EmptyDirectoriesStopBelowTheStopDirectory) {
  test::TempDir t;
  const fs::path stop = fs::canonical(t.path());
  fs::create_directories(stop / "a/b/c");
  test::write_text(stop / "a/keep", "x");
  ASSERT_TRUE(remove_empty_cleanup_dirs(stop / "a/b/c", stop));
  EXPECT_FALSE(present(stop / "a/b"));
  EXPECT_TRUE(present(stop / "a/keep"));
  fs::remove(stop / "a/keep");
  ASSERT_TRUE(remove_empty_cleanup_dirs(stop / "a/missing", stop));
  EXPECT_FALSE(present(stop / "a"));
  EXPECT_TRUE(present(stop));
  auto empty = snapshot_holds_no_files(stop);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(*empty);
  fs::create_directories(stop / "d/e");
  test::write_text(stop / "d/e/f", "x");
  EXPECT_FALSE(*snapshot_holds_no_files(stop));
  EXPECT_EQ(snapshot_holds_no_files(stop / "missing").error(),
            "cannot inspect residual active snapshot: No such file or directory (os error 2)");
}

TEST(ImportCleanup, AWholeRemovalNeverFollowsALinkOutOfTheRepository) {
  Folder f;
  test::TempDir outside;
  test::write_text(outside / "canary", "alive");
  f.probe();
  auto plan = f.reconcile({f.unit(0), f.unit(1)});
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_TRUE(plan->records.at(0).whole_repository);
  // Planted after the checks, at the top and deep in the snapshot.
  fs::create_directory_symlink(outside.path(), f.repo / "outside");
  fs::create_directory_symlink(outside.path(), f.snapshot / "outside");
  auto r = execute_model_folder_cleanup(*plan);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(present(f.repo));
  EXPECT_EQ(test::read_text(outside / "canary"), "alive");
}

// A request naming a folder the probe refuses to describe deletes nothing there, whatever
// probe it carries.
TEST(ImportCleanup, ThePrimaryAndItsHubAreNeverCleanedUp) {
  Folder f;
  f.probe();
  const fs::path managed =
      hf::make_repo(f.node.primary_path() / "hub", "org/m", f.rev, {{"m-Q4_0.gguf", bytes(40)}});
  struct Case {
    fs::path path;
    const char* error;
  };
  for (const Case& c :
       {Case{managed, "source folder is already inside the managed primary hub"},
        Case{f.node.primary_path(), "source folder cannot be the primary cache or contain it"}}) {
    SCOPED_TRACE(c.path);
    ProbeModelFolderResponse forged = f.expected;
    forged.canonical_path = c.path.string();
    forged.source_ownership = SourceOwnership::Managed;
    auto r = cleanup_model_folder_units(
        f.node.manifest(), DeleteModelFolderUnitsPayload{c.path.string(), forged, {f.unit(0)}},
        {f.unit(0)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_TRUE(present(managed / "snapshots" / f.rev / "m-Q4_0.gguf"));
}

TEST(ImportCleanup, AnAbsentSourceNeedsItsProbedRoots) {
  hf::ImportNode node;
  ProbeModelFolderResponse gone;
  gone.canonical_path = (node.beside("x") / "gone").string();
  gone.source_ownership = SourceOwnership::External;
  EXPECT_TRUE(check_absent_cleanup_source(node.manifest(), gone));
  gone.source_ownership = SourceOwnership::Managed;
  EXPECT_EQ(check_absent_cleanup_source(node.manifest(), gone).error().to_string(),
            "absent cleanup source is no longer authorized by its probed roots");
  gone.canonical_path = "/etc/gone";
  gone.source_ownership = SourceOwnership::External;
  EXPECT_FALSE(check_absent_cleanup_source(node.manifest(), gone));
}

}  // namespace
}  // namespace tarn::import
