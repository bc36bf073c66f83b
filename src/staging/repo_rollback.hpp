// Taking back what one staging added to a repository directory when the result fails its
// verification: the snapshots, snapshot entries and blobs it made, and the `refs/main` it
// moved; every revision that was there before stays as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tarn::staging {

// What the repository directory held before the staging (links are not followed).
struct RepoBefore {
  bool existed = false;
  std::optional<std::string> ref_main;     // the text of refs/main, exactly
  std::set<std::string> snapshot_entries;  // relative to "snapshots", every level
  std::set<std::string> blobs;
};

// Blocking.
RepoBefore record_repo_before(const std::filesystem::path& repo_dir);

// Blocking. Removes the snapshot entries and the blobs that were not there before (a new blob
// that a remaining snapshot links to stays) and puts refs/main back (removed when there was
// none). Best effort: what cannot be removed stays. A repository that did not exist before is
// not touched here: the caller decides whether it may go whole.
void roll_back_repo(const std::filesystem::path& repo_dir, const RepoBefore& before);

// Blocking. Removes the snapshot directory of one revision and the blobs that only it links
// to; refs and every other revision stay.
void remove_snapshot_only(const std::filesystem::path& repo_dir, const std::string& revision);

}  // namespace tarn::staging
