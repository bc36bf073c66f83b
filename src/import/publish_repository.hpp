// Publication of a whole repository built in an import staging directory S: S becomes the
// repository directory D of the primary hub by one rename, with D's ownership marker written
// first, so a repository that appears in the hub is always one the worker owns. What the
// import wrote into S is synced before the rename and the directories the renames changed
// after it, so a crash leaves either no D or a complete, durable one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cache/publish.hpp"
#include "import/operation.hpp"

namespace tarn::import {

inline constexpr std::string_view kImportMarkerSource = "import";
inline constexpr std::string_view kSelectedImportMarkerSource = "selected-folder-import";

// What besides the rename publication makes durable.
struct PublishSync {
  // The import wrote S's content (a private model): every file and directory in it is synced
  // before the rename. A repository moved in whole was not written by the import.
  bool staged_contents = false;
  // The directory a moved repository was renamed out of.
  std::optional<std::filesystem::path> source_parent;
};

// Blocking. When D already holds the revision the staged copy is dropped; a D left
// incomplete by an earlier attempt is replaced.
std::expected<void, ModelImportError> publish_imported_repository(
    const std::filesystem::path& staged, const std::filesystem::path& dest,
    std::string_view hf_repo, std::string_view revision, std::string_view node_id,
    const ImportOperation& op, bool honour_cancel, const PublishSync& sync,
    cache::FsOps& ops = *cache::FsOps::real());

// D's ownership marker for selected files published into it.
std::expected<void, ModelImportError> write_selected_import_marker(
    const std::filesystem::path& dest, std::string_view hf_repo, std::string_view revision,
    std::string_view node_id);

}  // namespace tarn::import
