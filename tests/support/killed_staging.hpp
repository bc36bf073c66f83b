// A staging into a path-kind shared origin killed before it published its tree, as a crash
// meets it: what it leaves is the claim's record its writer put under the repository's name,
// and no folder. Whatever finds such records by their writer is tested on these, never on a
// record written by hand, so that the id compared stays the id the staging writes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "manifest/store.hpp"
#include "staging/stage_model.hpp"
#include "support/crash_child.hpp"
#include "support/hub_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::test {

// Stages `repo_id` into the path origin `origin` in a forked child for the node whose writer
// id is `writer` (what the node's session puts in a staging's context), linking it from a
// read-only cache disk of the child's own; the child dies at the rename that would publish
// the tree under the repository's name.
inline void stage_into_origin_killed_before_publication(const std::filesystem::path& origin,
                                                        const std::string& repo_id,
                                                        const std::string& writer) {
  namespace fs = std::filesystem;
  const TempDir scratch;
  const fs::path extra = scratch / "extra";
  cache::hub_fixture::make_repo(cache::hub_dir(extra), repo_id, cache::hub_fixture::revision_of(11),
                                {{"w.safetensors", "w"}});
  manifest::Manifest m;
  m.data_root = "/data";
  manifest::CacheDisk primary;
  primary.host_path = (scratch / "primary").string();
  manifest::CacheDisk disk;
  disk.host_path = extra.string();
  disk.read_only = true;
  m.cache_disks = {primary, disk};
  m.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.string()}};
  const fs::path manifest_path = scratch / "manifest.json";
  ASSERT_TRUE(manifest::write_manifest(m, manifest_path));
  fs::create_directories(scratch / "primary");

  const fs::path dest = cache::hub_dir(origin) / cache::repo_dir_name(repo_id);
  ASSERT_NO_FATAL_FAILURE(expect_killed_in_child([&] {
    die_at_rename([&](auto&, const fs::path& to) { return to == dest; }, false);
    staging::StageContext context;
    context.target = {writer, nullptr};
    context.manifest_path = manifest_path;
    engine::ModelRef model;
    model.hf_repo = repo_id;
    model.source = "hub";
    (void)run(staging::stage_model(std::move(context), std::move(model), std::nullopt, std::nullopt,
                                   std::nullopt, nullptr, false, staging::TargetStorage::Shared),
              2);
  }));
  ASSERT_FALSE(fs::exists(fs::symlink_status(dest))) << "the tree was published";
  const std::string record = read_text(cache::repo_lock_path(dest));
  ASSERT_TRUE(cache::is_unfinished_claim_record(record, writer)) << record;
}

}  // namespace tarn::test
