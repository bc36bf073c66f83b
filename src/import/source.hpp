// What an operator-chosen folder on the node holds and how it may be imported: a Hugging
// Face cache (repository directories directly or under "hub"), one cache repository, or a
// folder of raw weights; who owns it (inside the primary cache, a read-only cache source, or
// elsewhere as the node path policy allows); its units and the modes each can use. The
// result is both the probe's reply and the plan the import and the deletion re-check the
// folder against. The analysis only reads: it never writes, creates, locks or deletes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/roots.hpp"
#include "health/command_error.hpp"
#include "import/plan.hpp"
#include "import/walk.hpp"
#include "import/wire.hpp"
#include "manifest/manifest.hpp"

namespace tarn::import {

// Most repository directories one cache folder may hold (complete or not).
inline constexpr std::size_t kMaxSourceRepositories = 512;
// Most import units one source may give.
inline constexpr std::size_t kMaxSourceUnits = 2048;

struct SourceAnalysis {
  // The folder with every link resolved.
  std::filesystem::path canonical_path;
  ProbeModelFolderResponse response;
  // One per repository, in the order of response.repositories; empty for raw weights.
  std::vector<RepositoryPlan> plans;
};

// The probe passes a hook that never fails; the import one built on check_import_cancelled.
// A refused path keeps its validation error (bad payload or plain); every other failure is
// a plain message.
std::expected<SourceAnalysis, health::CommandError> analyse_import_source(
    const manifest::Manifest* manifest, std::string_view path, const ImportCancelHook& cancel);

struct OwnershipVerdict {
  SourceOwnership ownership = SourceOwnership::External;
  bool authorized = false;
  bool operator==(const OwnershipVerdict&) const = default;
};

// Read-only cache disks first, then the shared model path (each resolved to its canonical
// form first; one that does not resolve holds nothing), then the primary cache ("managed"),
// else the node path policy ("external", authorized only when selectable). `source` and
// `primary` are canonical.
OwnershipVerdict classify_source_ownership(const cache::CacheRoots& roots,
                                           const std::filesystem::path& source,
                                           const std::filesystem::path& primary);

struct WalkedRepository {
  InspectedRepository inspected;
  // What the walk of the repository directory counted.
  std::uint64_t walked_bytes = 0;
};
// One repository directory of the selected folder walked and inspected, as the probe does it.
std::expected<WalkedRepository, std::string> walk_and_inspect_repository(
    const RepositoryDescriptor& repo, const InspectionContext& ctx, const ImportCancelHook& cancel);

// Whether `dir` holds a "models--" entry; a missing directory or a non-directory holds none,
// a link to a directory is refused.
std::expected<bool, std::string> contains_hub_repositories(const std::filesystem::path& dir,
                                                           const ImportCancelHook& cancel);

// The repository id from the directory's name and the revision its refs name (`revision`
// when the caller has just read them).
std::expected<RepositoryDescriptor, std::string> describe_repository_dir(
    const std::filesystem::path& dir, std::optional<std::string> revision = std::nullopt);

}  // namespace tarn::import
