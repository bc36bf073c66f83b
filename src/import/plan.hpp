// One Hugging Face cache repository of a probed folder, turned into what can be imported
// from it: its wire description, its import units (the whole repository, or one unit per
// GGUF quantization group carrying the shared configuration, tokenizer and projector files)
// and the internal plan the import and the deletion work from. The inspection also decides
// whether the listed revision covers everything the repository directory holds and whether
// the directory could be moved into the cache by a rename. It only reads; two inspections
// of an unchanged repository give equal results (every list is sorted before use).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/walk.hpp"
#include "import/wire.hpp"

namespace tarn::import {

// Most units one repository may give.
inline constexpr std::size_t kMaxRepositoryUnits = 2048;

// What the analysis knows of a repository before inspecting it: the id from the directory
// name, the revision its refs name, and the directory (canonical).
struct RepositoryDescriptor {
  std::string hf_repo;
  std::string revision;
  std::filesystem::path directory;
  bool operator==(const RepositoryDescriptor&) const = default;
};

struct PlanUnit {
  std::string unit_id;
  // Into the plan's snapshot files, sorted, without duplicates.
  std::vector<std::size_t> file_indices;
  // The unit's own weight files (a GGUF group's files; every file of a repository unit).
  std::vector<std::size_t> weight_indices;
  bool operator==(const PlanUnit&) const = default;
};

struct RepositoryPlan {
  // As found in the folder.
  std::filesystem::path repo_dir;
  // The folder the probe was given, canonical: the files are reopened below it.
  std::filesystem::path selected_folder;
  ProbeRepository repository;
  // Sorted by relative path.
  std::vector<SnapshotFile> files;
  // In the order of the repository's units.
  std::vector<PlanUnit> units;
  bool operator==(const RepositoryPlan&) const = default;
};

struct InspectedRepository {
  RepositoryPlan plan;
  std::vector<ProbeImportUnit> units;
};

// The facts of the selected folder an inspection works against.
struct InspectionContext {
  // The selected folder, canonical: every link must stay inside it.
  std::filesystem::path selected_folder;
  dev_t primary_dev = 0;
  SourceOwnership ownership = SourceOwnership::External;
};

// `repo_size` and `repo_absolute_symlink` come from the walk of the repository directory;
// with `scan` from that same walk, what it saw is not listed or resolved again (the results
// are the same).
std::expected<InspectedRepository, std::string> inspect_hf_repository(
    const RepositoryDescriptor& repo, const InspectionContext& ctx, std::uint64_t repo_size,
    bool repo_absolute_symlink, const ImportCancelHook& cancel, RepositoryScan* scan = nullptr);

// File classes, by the file name (the last component), ASCII case ignored.
bool is_gguf_file(std::string_view path);
bool is_mmproj_file(std::string_view path);
bool is_foreign_weight_file(std::string_view path);
std::string_view strip_gguf_extension(std::string_view text);

// The quantization token of a GGUF file's stem: at 0 and after every "-", "." or "_" the
// token pattern is tried anchored; a match counts only when it ends the stem or stops
// before one of those separators; the last counted match's token, else the whole stem.
std::string quant_label_of_stem(std::string_view stem);

// Steps of the inspection that look only at the snapshot's file list (sorted by relative
// path), so they can be tried on any names and sizes.
struct SnapshotClasses {
  struct Group {
    std::string key;
    std::string label;
    std::vector<std::size_t> files;
    std::uint64_t weight_bytes = 0;
  };
  // Labelled, smallest first, then by label.
  std::vector<Group> groups;
  std::vector<std::size_t> shared_files;
  std::uint64_t shared_bytes = 0;
  std::size_t foreign_weight_files = 0;
};
std::expected<SnapshotClasses, std::string> classify_snapshot_files(
    const std::vector<SnapshotFile>& files);

struct SnapshotUnits {
  std::vector<ProbeImportUnit> units;
  std::vector<PlanUnit> plan_units;
  // Over every file some unit uses.
  ModeAvailability link;
};
// The units of a classified snapshot; every unit takes `move` as its move mode.
std::expected<SnapshotUnits, std::string> build_snapshot_units(
    std::string_view hf_repo, std::string_view revision, const std::vector<SnapshotFile>& files,
    const SnapshotClasses& classes, const ModeAvailability& move);

// Whether a blob below `blobs` (a directory, walked to the walk depth limit) is missing
// from `referenced` (canonical link targets); a missing directory holds none.
std::expected<bool, std::string> find_unreferenced_blob(
    const std::filesystem::path& blobs, const std::set<std::filesystem::path>& referenced,
    unsigned depth, const ImportCancelHook& cancel);

// A mode that is available without a reason, or unavailable with it.
ModeAvailability mode_availability(bool available, std::string_view reason);

// Unit accessors for the import and the validation.
const ProbeModes& unit_modes(const ProbeImportUnit& unit);
// None for a raw-weights unit.
std::optional<std::string_view> unit_hf_repo(const ProbeImportUnit& unit);
std::uint64_t unit_size_bytes(const ProbeImportUnit& unit);
// The first unit of the list whose repository is `hf_repo`.
std::optional<ProbeImportUnit> clone_unit_for_repository(const std::vector<ProbeImportUnit>& units,
                                                         std::string_view hf_repo);

}  // namespace tarn::import
