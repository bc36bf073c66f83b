// Taking back what one staging added to a repository directory when the result fails its
// verification: the snapshots, snapshot entries and blobs it made, and the `refs/main` it
// moved; every revision that was there before stays as it was.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cache/publish.hpp"
#include "core/error.hpp"

namespace tarn::staging {

// What the repository directory held before the staging (links are not followed).
struct RepoBefore {
  bool existed = false;
  std::optional<std::string> ref_main;     // the text of refs/main, exactly
  std::set<std::string> snapshot_entries;  // relative to "snapshots", every level
  std::set<std::string> blobs;
  std::optional<std::string> record;  // the ownership record's text, exactly
  // The verification marker of each revision that had one (a new one is a new file).
  std::map<std::string, cache::InodeId> markers;
  // The first read that failed other than with a name leading nowhere (a failing disk, a soft
  // mount): what was recorded may then miss a ref, a revision or a record that stood, and a
  // rollback by it would take them. Where other nodes write, nothing is rolled back by it.
  std::optional<core::IoError> unreadable;
};

// Blocking.
RepoBefore record_repo_before(const std::filesystem::path& repo_dir);

// Blocking. Removes the snapshot entries and the blobs that were not there before (a new blob
// that a remaining snapshot links to stays) and puts refs/main back (removed when there was
// none). Best effort: what cannot be removed stays, and where a listing below the snapshots
// fails or a link there cannot be read, every blob stays. Nothing is removed through a link
// below the repository folder (cache::remove_in_repo): a `blobs` that is a link stays one. A
// repository that did not exist before is not touched here: the caller decides whether it may go
// whole.
void roll_back_repo(const std::filesystem::path& repo_dir, const RepoBefore& before);

// Blocking. Whether another writer checked a revision this staging added to, while it ran:
// the revision holds a verification marker written since `before` by a node other than
// `node_id` (its check passed there), or the ownership record changed since `before` to a
// final one (no claim's) naming it. In a hub other nodes write, that writer may have answered
// success on the revision: the rollback would take it from under them.
bool trusted_by_another_writer(const std::filesystem::path& repo_dir, const RepoBefore& before,
                               std::string_view node_id);
// The same for the one revision a staging placed beside what stood.
bool trusted_by_another_writer(const std::filesystem::path& repo_dir, const RepoBefore& before,
                               std::string_view node_id, const std::string& revision);

// Blocking. Removes the snapshot directory of one revision and the blobs that only it links
// to; refs and every other revision stay. Where a listing below the snapshots fails or a link
// there cannot be read, every blob stays. Nothing is removed through a link below the
// repository folder (cache::remove_in_repo).
void remove_snapshot_only(const std::filesystem::path& repo_dir, const std::string& revision);

}  // namespace tarn::staging
