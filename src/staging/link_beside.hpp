// A referenced copy linked into the shared origin beside what stands there: the copy is linked
// into this writer's own link sibling, its carried markers dropped, and its current revision's
// files made plain files of the sibling, ready to be placed by the rule every writer that adds
// beside follows (publish_planned_files). Nothing outside the sibling is renamed, unlinked or
// written, and no walk follows a link to a directory.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/copy.hpp"
#include "cache/copy_error.hpp"
#include "cache/publish.hpp"

namespace tarn::staging {

// An entry of a linked snapshot that cannot be placed (a link to a folder, to nothing or out of
// the copy; a FIFO, socket or device), named relative to the repository.
inline constexpr std::string_view kLeftOutEntryText = cache::kLeftOutEntryText;

// A linked revision staged to be added beside what stands: its revision, and its snapshot's
// files in the staging.
struct BesideStaged {
  std::string revision;
  std::filesystem::path snapshot;
  std::vector<cache::PlannedPublishFile> files;
};

// Blocking. The link sibling of `dest` (this writer's own, where other nodes write the hub),
// emptied and made again here, exclusively: only the directory this job built may later take
// the name, never one another writer made or renamed in under it meanwhile.
std::expected<std::filesystem::path, cache::CacheCopyError> fresh_link_staging(
    const std::filesystem::path& dest, const std::optional<std::string>& writer);

// Blocking. The verification markers a linked tree brought from the referenced copy, one per
// snapshot: all of them go, or the link fails before anything is placed. A marker left behind
// would speak in the origin for bytes it never saw. A link where `snapshots` or a snapshot
// folder should stand fails the link (kLeftOutEntryText): it is never taken for nothing there.
// Only a link to nothing at another revision's snapshot folder (not the one refs/main of the
// staging names) is left out of the staging, with a warning naming it.
std::expected<void, cache::CacheCopyError> drop_carried_markers(
    const std::filesystem::path& staging);

// Blocking. The referenced copy linked into this writer's link sibling of `dest`, its markers
// dropped and its current revision's files made plain. Any entry of that revision that cannot
// be placed fails it before anything is placed, naming the first (kLeftOutEntryText), unless
// `leave_out` (by its path in the snapshot) lets it go: it is then left out with a warning. A
// link to a folder or out of the copy elsewhere in it (its blobs, its refs) fails it too; a
// link to nothing there is left out with a warning.
std::expected<BesideStaged, cache::CacheCopyError> stage_beside(
    const std::filesystem::path& referenced, const std::filesystem::path& dest,
    const cache::LinkProgress& progress, const std::string& writer,
    const cache::EntryFilter& leave_out = {});

// The entries of a linked snapshot that a weights manifest lets go when they cannot be placed:
// those it names neither itself nor a path below. None without a manifest.
cache::EntryFilter unnamed_by(const std::optional<cache::WeightsManifest>& manifest);

}  // namespace tarn::staging
