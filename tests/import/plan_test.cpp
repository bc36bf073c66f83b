// Repository inspection: quantization labels and groups, units and their shared files, and
// what keeps a repository from being fully listed or moved.
#include "import/plan.hpp"

#include <gtest/gtest.h>

#include "import/naming.hpp"
#include "import/source.hpp"
#include "support/hub_fixture.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;
using hf::bytes;

// Each stem is judged alone, without neighbouring files. The expected label keeps the stem's own
// case, as "q8_0" does, and a stem with no token that counts comes back whole, as "model" does.
TEST(ImportPlanLabels, TheLastTokenEndingAtASeparatorNamesTheGroup) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model-Q4_K_M", "Q4_K_M"},
      {"model-q8_0", "q8_0"},
      {"mdl-3-8b-instruct.Q5_K_S", "Q5_K_S"},
      // "Qrs2" is no token: "q" must be followed by a digit.
      {"Qrs2.5-7B-Instruct-f16", "f16"},
      {"model", "model"},
      {"tiny-IQ4_XS", "IQ4_XS"},
      {"tiny-bf16-extra", "bf16"},
      {"m.MXFP4", "MXFP4"},
      {"Q2-then-Q3_K", "Q3_K"},
      // A match that runs into anything but a separator does not count.
      {"model-Q4_K_M~x", "model-Q4_K_M~x"},
      {"model-f16x", "model-f16x"},
      {"fp32", "fp32"},
  };
  for (const auto& [stem, label] : cases) {
    EXPECT_EQ(quant_label_of_stem(stem), label) << stem;
  }
}

// Builds the list that classify_snapshot_files takes, sorted by relative path, so a table row may
// name its files in whatever order reads best.
std::vector<SnapshotFile> listed(const std::vector<std::pair<std::string, std::uint64_t>>& files) {
  std::vector<SnapshotFile> out;
  // Nothing is created under "/src", so the classification has just names and sizes to work with.
  for (const auto& [path, size] : files) out.push_back({path, "/src/" + path, size, true});
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return out;
}

// A key is the lower-cased path with the shard suffix dropped, so
// "Q4_K_M/model-00001-of-00002.gguf" and its second shard both give "q4_k_m/model.gguf" and their
// 300 and 200 bytes add up to 500. Groups come lightest first; at equal weight, as with 5 and 5,
// "a/" comes before "b/".
TEST(ImportPlanLabels, GroupsAreKeyedByShardBaseAndOrderedByWeight) {
  struct Group {
    std::string key;
    std::string label;
    std::size_t files;
    std::uint64_t weight;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> files;
    std::vector<Group> groups;
    std::uint64_t shared_bytes;
  };
  // Labels come from the file name and not its folder: the shards in "Q4_K_M/" have no token in
  // their stem, so the group takes the first shard's whole stem. Where two groups would both be
  // labelled "Q4_0", the path without its extension tells them apart.
  const std::vector<Case> cases = {
      {"two quantizations, the smaller first",
       {{"model-Q8_0.gguf", 800}, {"model-Q4_K_M.gguf", 400}, {"config.json", 10}},
       {{"model-Q4_K_M.gguf", "Q4_K_M", 1, 400}, {"model-Q8_0.gguf", "Q8_0", 1, 800}},
       10},
      {"two shards, one group",
       {{"Q4_K_M/model-00001-of-00002.gguf", 300}, {"Q4_K_M/model-00002-of-00002.gguf", 200}},
       {{"q4_k_m/model.gguf", "model-00001-of-00002", 2, 500}},
       0},
      {"equal tokens in two folders",
       {{"a/model-Q4_0.gguf", 5}, {"b/model-Q4_0.gguf", 5}},
       {{"a/model-Q4_0.gguf", "a/model-Q4_0", 1, 5}, {"b/model-Q4_0.gguf", "b/model-Q4_0", 1, 5}},
       0},
      {"a projector is shared, other weights belong to no group",
       {{"mmproj-model-f16.gguf", 50}, {"m-f16.gguf", 70}, {"extra.safetensors", 9}},
       {{"m-f16.gguf", "f16", 1, 70}},
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto classes = classify_snapshot_files(listed(c.files));
    ASSERT_TRUE(classes) << classes.error();
    // Asserted, not just expected, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(classes->groups.size(), c.groups.size());
    for (std::size_t i = 0; i < c.groups.size(); ++i) {
      EXPECT_EQ(classes->groups[i].key, c.groups[i].key);
      EXPECT_EQ(classes->groups[i].label, c.groups[i].label);
      EXPECT_EQ(classes->groups[i].files.size(), c.groups[i].files);
      EXPECT_EQ(classes->groups[i].weight_bytes, c.groups[i].weight);
    }
    // Files that are not weights count as shared, like the 10 bytes of "config.json" in the first
    // row. In the last row the projector's 50 bytes are shared, while the 9 of "extra.safetensors"
    // appear neither here nor in a group.
    EXPECT_EQ(classes->shared_bytes, c.shared_bytes);
  }
}

struct Node {
  hf::ImportNode node;
  // Initialised from `node`, which therefore has to be declared before it.
  fs::path folder = node.beside("models");

  // Turns the error into text so that a failed assertion can print it directly.
  std::expected<SourceAnalysis, std::string> probe() const {
    auto r = analyse_import_source(node.manifest(), folder.native(), {});
    if (!r) return std::unexpected(r.error().to_string());
    return *std::move(r);
  }
};

// The shared files are counted in full for both units: 10 + 50 = 60 bytes each. The Q4_K_M unit
// weighs 300 + 200 = 500 and its size is 500 + 60 = 560, so adding up unit sizes would count the
// shared bytes twice.
TEST(ImportPlanUnits, EveryQuantizationCarriesTheSharedFilesAndItsShards) {
  Node n;
  const std::string rev = hf::revision_of(1);
  hf::make_repo(n.folder, "org/vision", rev,
                {{"config.json", bytes(10)},
                 {"mmproj-model-f16.gguf", bytes(50)},
                 {"Q4_K_M/vision-Q4_K_M-00001-of-00002.gguf", bytes(300)},
                 {"Q4_K_M/vision-Q4_K_M-00002-of-00002.gguf", bytes(200)},
                 {"vision-Q8_0.gguf", bytes(900)}});
  auto a = n.probe();
  ASSERT_TRUE(a) << a.error();
  const ProbeModelFolderResponse& r = a->response;
  ASSERT_EQ(r.units.size(), 2u);
  // Units come lightest first, 500 bytes before 900, which is why index 0 is Q4_K_M.
  const ProbeImportUnit& q4 = r.units[0];
  EXPECT_EQ(q4.kind, ProbeImportUnit::Kind::GgufQuant);
  EXPECT_EQ(q4.group_key, "q4_k_m/vision-q4_k_m.gguf");
  EXPECT_EQ(q4.label, "Q4_K_M");
  EXPECT_EQ(q4.shard_count, 2u);
  EXPECT_EQ(q4.weight_bytes, 500u);
  EXPECT_EQ(q4.shared_bytes, 60u);
  EXPECT_EQ(q4.size_bytes, 560u);
  // The id is worked out from the kind, the repository, the revision and the group key, so a
  // change to one of these inputs, or to how the key is formed, can change the ids that callers
  // see.
  EXPECT_EQ(q4.id, import_unit_id("gguf_quant", "org/vision", rev, q4.group_key));
  EXPECT_EQ(r.units[1].label, "Q8_0");
  EXPECT_EQ(r.units[1].shared_bytes, 60u);
  // Files sorted by path: Q4_K_M/..1, Q4_K_M/..2, config.json, mmproj, vision-Q8_0.
  const RepositoryPlan& plan = a->plans[0];
  ASSERT_EQ(plan.units.size(), 2u);
  // The two units overlap at indices 2 and 3, the shared files, while `weight_indices` holds just
  // the unit's own shards.
  EXPECT_EQ(plan.units[0].file_indices, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(plan.units[0].weight_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(plan.units[1].file_indices, (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_EQ(plan.units[1].weight_indices, (std::vector<std::size_t>{4}));
  // The source path is the blob behind the snapshot link, not the link. The blob is named 4
  // because the fixture was given this file fifth, counting from 0.
  EXPECT_EQ(plan.files[4].source_path, n.folder / "models--org--vision/blobs/4");
  EXPECT_TRUE(r.repositories[0].root_fully_listed);
  EXPECT_TRUE(r.repositories[0].modes.move.available);
}

// What a repository may hold besides its listed revision, and the reason each gives.
TEST(ImportPlanCoverage, AnythingTheRevisionDoesNotListBlocksMove) {
  // `change` alters a finished repository before it is probed. An empty `reason` means that the
  // root is fully listed and a move gives no reason against it.
  struct Case {
    const char* name;
    std::function<void(const fs::path& repo)> change;
    std::optional<std::string> reason;
  };
  // The rows start from the same two-file repository and add one thing to it, so the reason can
  // come from nothing else.
  const std::vector<Case> cases = {
      {"nothing else", [](const fs::path&) {}, std::nullopt},
      {"a second revision",
       [](const fs::path& repo) {
         hf::add_snapshot_link(repo, hf::revision_of(2), "m-Q4_0.gguf", 1);
       },
       "repository contains another snapshot revision that is not listed"},
      {"a stray root file", [](const fs::path& repo) { test::write_text(repo / "notes.txt", "x"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"a refs entry besides main",
       [](const fs::path& repo) { test::write_text(repo / "refs/pr-1", hf::revision_of(1)); },
       "repository contains cache content that is not represented by the listed revision"},
      {"a blob no link points to",
       [](const fs::path& repo) { test::write_text(repo / "blobs/orphan", "x"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"GGUF and safetensors weights",
       [](const fs::path& repo) {
         // The blob gets a link in the listed revision. Without it the row would also hold an
         // unreferenced blob, and the reason expected here might not be the one given.
         test::write_text(repo / "blobs/st", "x");
         fs::create_symlink("../../blobs/st",
                            repo / "snapshots" / hf::revision_of(1) / "model.safetensors");
       },
       "repository contains weights in another format that are not listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    const fs::path repo = hf::make_repo(n.folder, "org/m", hf::revision_of(1),
                                        {{"config.json", bytes(3)}, {"m-Q4_0.gguf", bytes(9)}});
    c.change(repo);
    auto a = n.probe();
    ASSERT_TRUE(a) << a.error();
    const ProbeRepository& r = a->response.repositories[0];
    EXPECT_EQ(r.root_fully_listed, !c.reason);
    EXPECT_EQ(r.modes.move.reason, c.reason);
    // A unit takes over its repository's answer on moving, since the move concerns the whole root.
    EXPECT_EQ(a->response.units[0].modes.move, r.modes.move);
    // The safetensors file belongs to no unit.
    EXPECT_EQ(a->plans[0].units[0].file_indices.size(), 2u);

    // Inspected on its own, listing and resolving everything again, it is the same.
    auto desc = describe_repository_dir(repo);
    ASSERT_TRUE(desc) << desc.error();
    // Has to describe the same folder, device and ownership as the probe above, or the two plans
    // could not be compared as equal.
    const InspectionContext ctx{n.folder, n.node.primary_dev(), SourceOwnership::External};
    SourceWalkTotals totals;
    // Goes before the inspection, which needs the byte total and the absolute link flag that the
    // walk gathers.
    ASSERT_TRUE(walk_source_tree(repo, repo, n.folder, ctx.primary_dev, false, 0, totals, {}));
    auto alone = inspect_hf_repository(*desc, ctx, totals.total_bytes, totals.absolute_symlink, {});
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->plan, a->plans[0]);
    EXPECT_EQ(alone->units, a->response.units);
  }
}

TEST(ImportPlanCoverage, AnUnreferencedBlobIsAnyBlobNoLinkResolvesTo) {
  test::TempDir t;
  // Resolved first, as the targets of links would be, in case the temporary directory is itself
  // reached through a link.
  const fs::path blobs = fs::canonical(t.path());
  test::write_text(blobs / "a", "x");
  test::write_text(blobs / "sub/b", "x");
  const std::set<fs::path> both{blobs / "a", blobs / "sub/b"};
  EXPECT_EQ(find_unreferenced_blob(blobs, both, 0, {}), false);
  // With "sub/b" left out of the set the answer turns true, which shows that the search goes into
  // subfolders.
  EXPECT_EQ(find_unreferenced_blob(blobs, {blobs / "a"}, 0, {}), true);
  EXPECT_EQ(find_unreferenced_blob(blobs, {}, 0, {}), true);
  // A folder that does not exist holds no blob, so the answer is false and not an error.
  EXPECT_EQ(find_unreferenced_blob(blobs / "missing", {}, 0, {}), false);
  fs::create_symlink("a", blobs / "link");
  // The link leads to "a", which is in the set, and still counts as unreferenced because its own
  // path is not.
  EXPECT_EQ(find_unreferenced_blob(blobs, both, 0, {}), true) << "a link is no blob";
  // The starting depth is already past the limit, so the error comes without building a tree that
  // deep.
  EXPECT_EQ(find_unreferenced_blob(blobs, both, kMaxWalkDepth + 1, {}).error(),
            "source tree exceeds the maximum depth of 16");
}

// Two reasons apply here, the stray "notes.txt" and the read-only disk. The root is still reported
// as not fully listed, but the move gives the read-only reason, which the user could not clear by
// tidying the folder.
TEST(ImportPlanCoverage, AReadOnlySourceNamesThatReasonFirst) {
  hf::ImportNode node;
  const fs::path disk = node.beside("disk");
  node.add_read_only_disk(disk);
  const fs::path repo =
      hf::make_repo(disk, "org/m", hf::revision_of(1), {{"m-Q4_0.gguf", bytes(9)}});
  test::write_text(repo / "notes.txt", "x");
  auto a = analyse_import_source(node.manifest(), disk.native(), {});
  ASSERT_TRUE(a) << a.error().to_string();
  const ProbeRepository& r = a->response.repositories[0];
  EXPECT_EQ(a->response.source_ownership, SourceOwnership::Referenced);
  EXPECT_FALSE(r.root_fully_listed);
  EXPECT_EQ(r.modes.move.reason, kReferencedReadOnlyText);
}

TEST(ImportPlanCoverage, LinksIntoASiblingRepositoryAreAllowedButNotFullyListed) {
  Node n;
  const fs::path a_repo =
      hf::make_repo(n.folder, "org/a", hf::revision_of(1), {{"a-Q4_0.gguf", bytes(4)}});
  const fs::path b_repo =
      hf::make_repo(n.folder, "org/b", hf::revision_of(2), {{"b-Q4_0.gguf", bytes(5)}});
  // From "snapshots/<revision>" three steps up lead to the folder that holds both repositories, so
  // the link ends at the first blob of "org/a".
  fs::create_symlink("../../../models--org--a/blobs/0",
                     b_repo / "snapshots" / hf::revision_of(2) / "shared.json");
  auto a = n.probe();
  ASSERT_TRUE(a) << a.error();
  // Being linked to from a sibling does not count against "org/a"; the repository that holds the
  // link is the one affected.
  EXPECT_TRUE(a->response.repositories[0].root_fully_listed);
  EXPECT_FALSE(a->response.repositories[1].root_fully_listed);
  EXPECT_EQ(a->response.repositories[1].modes.move.reason,
            "repository links to model content outside its own root");
  // Index 1 because "b-Q4_0.gguf" sorts before "shared.json".
  EXPECT_EQ(a->plans[1].files[1].source_path, a_repo / "blobs/0");
}

TEST(ImportPlanUnits, AccessorsReadTheUnitsFields) {
  ProbeImportUnit repo_unit;
  repo_unit.id = "r";
  repo_unit.size_bytes = 7;
  repo_unit.hf_repo = "org/m";
  ProbeImportUnit raw;
  raw.kind = ProbeImportUnit::Kind::RawWeights;
  raw.id = "w";
  EXPECT_EQ(unit_hf_repo(repo_unit), "org/m");
  EXPECT_EQ(unit_hf_repo(raw), std::nullopt);
  EXPECT_EQ(unit_size_bytes(repo_unit), 7u);
  // Compares addresses: the accessor must refer to the unit's own field and not to a copy.
  EXPECT_EQ(&unit_modes(repo_unit), &repo_unit.modes);
  // The raw unit stands first and is passed over, since it names no repository. With no match at
  // all the result is empty.
  EXPECT_EQ(clone_unit_for_repository({raw, repo_unit}, "org/m")->id, "r");
  EXPECT_FALSE(clone_unit_for_repository({raw}, "org/m"));
}

}  // namespace
}  // namespace tarn::import
