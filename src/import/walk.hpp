// The three recursive walks of a model import, sharing one set of rules so that sizes,
// same-filesystem decisions, copying, hashing and deletion all work on a verified list:
// at most 16 levels below the root; each directory listed whole and sorted by name bytes
// before any entry is looked at (results and the first error do not depend on the file
// system's order); a cancellation check before each entry; every relative path valid UTF-8
// and canonical; types read without following links; a symbolic link must resolve to a
// regular file inside the containment root; anything else (a FIFO, socket or device) is
// refused by its type and never opened. The walks work relative to open directory
// descriptors and hold no locks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "import/operation.hpp"
#include "import/source_file.hpp"

namespace tarn::import {

// The deepest level a walk enters (the root is level 0).
inline constexpr unsigned kMaxWalkDepth = 16;

// Asked once when an analysis starts and before every entry of a walk; an error ends it.
using ImportCancelHook = std::function<std::expected<void, std::string>()>;

// a + b, refused with "source size overflow" beyond 64 bits and "source size exceeds the
// protocol's safe integer range" at 2^53 and above.
std::expected<std::uint64_t, std::string> add_source_size(std::uint64_t a, std::uint64_t b);

struct SourceWalkTotals {
  std::uint64_t total_bytes = 0;
  // Saturating.
  std::uint64_t file_count = 0;
  // Every counted file (a link's target for a link) lies on the primary's filesystem.
  bool all_on_primary = true;
  bool absolute_symlink = false;
};

// What a walk of a whole repository directory saw that inspecting the repository would
// otherwise list and resolve again: the active snapshot's files as walk_snapshot_tree gives
// them, the revisions under "snapshots", the blobs, and whether the root or its refs hold
// anything besides the cache's own entries. Only meaningful when the walk succeeded.
struct RepositoryScan;

// Measures `dir` (below `root`, against which relative paths are taken). Links count their
// target's size only with `count_link_targets` (a repository's snapshot links point at blobs
// the walk already counted). `containment_root` is the selected folder, canonical. With
// `scan` (its active_snapshot set), a walk of a repository directory fills it in.
std::expected<void, std::string> walk_source_tree(const std::filesystem::path& root,
                                                  const std::filesystem::path& dir,
                                                  const std::filesystem::path& containment_root,
                                                  dev_t primary_dev, bool count_link_targets,
                                                  unsigned depth, SourceWalkTotals& totals,
                                                  const ImportCancelHook& cancel,
                                                  RepositoryScan* scan = nullptr);

struct SnapshotFile {
  // Canonical relative path inside the snapshot, UTF-8.
  std::string relative_path;
  // The file itself, or a link's canonical target.
  std::filesystem::path source_path;
  std::uint64_t size = 0;
  bool on_primary = false;
  // Of the file (a link's target), as the walk saw it.
  FileIdentity identity;
  bool operator==(const SnapshotFile&) const = default;
};

struct SnapshotWalkState {
  std::vector<SnapshotFile> files;
  // Canonical targets of the accepted links.
  std::set<std::filesystem::path> link_targets;
  bool absolute_symlink = false;
  // A link resolved outside its repository directory (into a sibling, say).
  bool link_outside_repository = false;
};

struct RepositoryScan {
  // "snapshots/<revision>", relative to the repository directory (the walk's root, canonical).
  std::string active_snapshot;
  std::filesystem::path repo_dir;
  // The active snapshot was met as a directory (not a link).
  bool active_seen = false;
  // Its files, relative to it; the first link whose text could not be read fails it as the
  // snapshot walk would.
  SnapshotWalkState snapshot;
  std::optional<std::string> snapshot_error;
  // Directories directly under "snapshots".
  std::size_t revisions = 0;
  // Regular files below "blobs" (canonical paths), and whether anything else lies there.
  std::vector<std::string> blob_files;
  bool blob_other = false;
  // The root holds more than the directories "blobs", "refs" and "snapshots", or "refs"
  // more than the regular file "main".
  bool unlisted_content = false;
};

// Lists every file of a repository's active snapshot. `repo_dir` and `containment_root` are
// canonical.
std::expected<void, std::string> walk_snapshot_tree(
    const std::filesystem::path& snapshot_root, const std::filesystem::path& dir,
    const std::filesystem::path& repo_dir, const std::filesystem::path& containment_root,
    dev_t primary_dev, unsigned depth, SnapshotWalkState& state, const ImportCancelHook& cancel);

struct PrivateModelFile {
  // Canonical relative path, UTF-8.
  std::string relative_path;
  // The file, or a link's canonical target.
  std::filesystem::path read_path;
  std::uint64_t size = 0;
  // Of the file (a link's target), as the walk saw it.
  FileIdentity identity;
  bool operator==(const PrivateModelFile&) const = default;
};

// Lists every file of a raw model folder for hashing; the folder itself (`root`, canonical)
// is the containment root, and an entry named ".tarn.*" anywhere is refused. Cancellation is
// the operation's flag.
std::expected<void, ModelImportError> walk_private_model_folder(
    const std::filesystem::path& root, const std::filesystem::path& dir, unsigned depth,
    const ImportOperation& op, bool& absolute_symlink, std::vector<PrivateModelFile>& files);

}  // namespace tarn::import
