// Deleting chosen import units from a probed Hugging Face folder (a cache or one
// repository), typically after importing them, to free the space. Nothing is removed unless
// the folder still matches the probe the controller echoed back: every repository is
// re-inspected and compared first. Then, repository by repository, either the whole
// repository directory goes (every unit chosen and the revision covers all of it) or only
// the chosen units' weight files with the blobs no other snapshot link uses, and the
// directories that leaves empty. The folder is one an operator chose and other local users
// may write: no removal follows a link at any depth (core::remove_tree_nofollow,
// core::remove_entry_nofollow from the selected folder down). Nothing here excludes an
// import of the same folder running at the same time.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "health/command_error.hpp"
#include "import/plan.hpp"
#include "import/wire.hpp"
#include "manifest/manifest.hpp"

namespace tarn::import {

// What the deletion does with one repository, decided before anything is removed.
struct CleanupRepositoryRecord {
  std::string hf_repo;
  std::string revision;
  // Canonical, inside the selected folder.
  std::filesystem::path directory;
  // None when the repository, or every file its revision listed, is gone already.
  std::optional<RepositoryPlan> plan;
  std::vector<std::string> to_delete;
  std::vector<std::string> already_absent;
  // Every unit chosen and the revision covers the whole directory: it goes at once.
  bool whole_repository = false;
};

// A deletion reconciled with its probe.
struct ModelFolderCleanup {
  // Canonical.
  std::filesystem::path folder;
  // In probe order.
  std::vector<CleanupRepositoryRecord> records;
  // The answer when the folder itself was gone.
  std::optional<ModelFolderCleanupReply> settled;
};

// The payload has passed validate_delete_request; `selected` holds its selectedUnitIds.
// Both lists of the reply are sorted. A failure before anything was removed leaves the
// folder as it was; one during removal leaves the earlier removals in place.
std::expected<ModelFolderCleanupReply, health::CommandError> cleanup_model_folder_units(
    const manifest::Manifest* manifest, const DeleteModelFolderUnitsPayload& payload,
    const std::set<std::string, std::less<>>& selected);

// The two halves of cleanup_model_folder_units: every check against the folder and the
// probe, touching nothing; then the removals, each re-checked as it is made.
std::expected<ModelFolderCleanup, health::CommandError> reconcile_model_folder_cleanup(
    const manifest::Manifest* manifest, const DeleteModelFolderUnitsPayload& payload,
    const std::set<std::string, std::less<>>& selected);
std::expected<ModelFolderCleanupReply, health::CommandError> execute_model_folder_cleanup(
    const ModelFolderCleanup& cleanup);

// A probed folder that is gone counts as deleted only while the roots it was probed under
// still authorize its path with the same, not read-only, ownership.
std::expected<void, health::CommandError> check_absent_cleanup_source(
    const manifest::Manifest* manifest, const ProbeModelFolderResponse& expected);

// Removes `start` and then each parent while it is empty, below `stop` (never `stop` itself
// nor anything not under it); a missing directory is skipped, one that is not empty ends
// the climb.
std::expected<void, std::string> remove_empty_cleanup_dirs(const std::filesystem::path& start,
                                                           const std::filesystem::path& stop);

// Whether a link below `dir` (at most the walk depth limit down) resolves to `target`.
std::expected<bool, std::string> walk_snapshot_references(const std::filesystem::path& dir,
                                                          const std::filesystem::path& target,
                                                          unsigned depth);

// Whether a snapshot directory holds only (possibly nested) empty directories.
std::expected<bool, std::string> snapshot_holds_no_files(const std::filesystem::path& dir);

}  // namespace tarn::import
