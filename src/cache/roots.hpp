// The node's model storage set, resolved afresh on every use from the host manifest, the
// worker state's local models folder and the environment: every cache disk, the one new
// downloads go to (the primary), the read-only "extra" disks, and the shared origin.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultCacheHostPath = "/var/lib/tarnwell/hf-cache";
inline constexpr std::string_view kDefaultContainerCachePath = "/root/.cache/huggingface";
inline constexpr std::string_view kModelsLocalLabel = "models-local";

struct CacheStorage {
  std::optional<double> budget_gb;
  std::string host_path;
  std::string container_path;
  std::optional<std::string> label;
  bool is_default_download = false;
  bool read_only = false;
  bool operator==(const CacheStorage&) const = default;
};

struct CacheRoots {
  // A copy of the default-download storage; never read-only.
  CacheStorage primary;
  std::optional<double> free_space_floor_gb;
  bool allow_unmanaged = false;
  // The manifest's disks in order, then the built-in default when no disk is writable.
  std::vector<CacheStorage> storages;
  // Host paths of the read-only storages that are not the primary's directory.
  std::vector<std::string> extra_paths;
  std::optional<manifest::SharedOrigin> shared;
  bool shared_origin_inventory = true;

  // The folder the worker state records as the node's local models folder: the primary's
  // host path, which the built-in default falls back to when no disk is writable.
  const std::string& local_models_path() const { return primary.host_path; }
};

// Never fails. With `create`, the built-in default directory is made when it is used.
CacheRoots resolve_cache_roots(const manifest::Manifest* manifest,
                               const std::optional<std::string>& local_models_path, bool create);
// The local models folder of the worker state (an error counts as none), then
// resolve_cache_roots with / without creating the default directory.
CacheRoots cache_roots_for_manifest(const manifest::Manifest* manifest);
CacheRoots cache_roots_for_manifest_readonly(const manifest::Manifest* manifest);
// read_manifest at that path (a failure counts as no manifest), then
// cache_roots_for_manifest.
CacheRoots current_cache_roots(const fs::path& manifest_path);
// localModelsPath of the worker state beside manifest_path(), under the worker-state lock.
std::expected<std::optional<std::string>, core::IoError> load_local_models_path();

// The variable's value; absent when unset, empty or not UTF-8 (no trimming).
std::optional<std::string> env_var_nonempty(const char* name);

// Cache layout inside a root: <root>/hub/models--<owner>--<name>/{refs,snapshots,blobs}.
inline constexpr std::string_view kRepoDirPrefix = "models--";
// "models--" + the id with every "/" replaced by "--".
std::string repo_dir_name(std::string_view repo_id);
// The id of a repository directory name: none without the prefix or without a rest.
std::optional<std::string> parse_repo_dir_name(std::string_view dir_name);
fs::path hub_dir(const fs::path& root);
// A staging directory beside the repositories ("models--x.staging-tmp", followed by a
// revision, a writer or both): a transfer in progress, which may already hold refs and
// snapshots, never a model of its own.
bool is_staging_dir_name(std::string_view name);
// The next entry whose name is valid UTF-8 (unreadable entries and other names skipped).
std::optional<std::string> next_ref_name(fs::directory_iterator& it);
// The next entry's name, invalid UTF-8 replaced (unreadable entries skipped).
std::optional<std::string> next_dir_entry_name(fs::directory_iterator& it);
// A valid revision is exactly 40 or 64 hexadecimal digits of either case.
bool is_valid_revision(std::string_view text);
// Whether a name that a peer sent or another machine wrote is one path component and can be
// joined into a path as such: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);
// A ref holds one revision; refs are read no further than this, in the cache as in the origin.
inline constexpr std::size_t kMaxRefFileBytes = 4096;
// The revision "refs/main" names (else the first ref by name bytes); none on any failure,
// a ref that is no regular file or is larger than kMaxRefFileBytes included.
std::optional<std::string> read_repo_revision(const fs::path& repo_dir);
// The revision's entry under "snapshots" is a directory (links followed).
bool has_current_snapshot(const fs::path& repo_dir);

// The same two looks for a tree other nodes write (the shared origin), where what could not
// be read must never pass for absent: an answer of "none" there lets a staging, a purge or a
// seed replace or remove what stands. Absent is a name that leads nowhere (ENOENT, ENOTDIR,
// ELOOP) or a ref whose text names no revision (no regular file, too large, not a revision);
// any other failing call (EIO, ESTALE, EACCES...) is the error, naming the path.
std::expected<std::optional<std::string>, core::IoError> read_repo_revision_checked(
    const fs::path& repo_dir);
std::expected<bool, core::IoError> has_current_snapshot_checked(const fs::path& repo_dir);
// Blocking. lstat's answer on a shared tree: false for a name that leads nowhere (as above),
// the error, naming the path, for any other failure.
std::expected<bool, core::IoError> entry_exists_checked(const fs::path& p,
                                                        struct stat* out = nullptr,
                                                        bool follow = false);
// Blocking. The same look, true only for a directory there.
std::expected<bool, core::IoError> directory_exists_checked(const fs::path& p, bool follow = false);
// Whether a failed call's errno says only that the name leads nowhere.
bool is_absent_errno(int err);
// The error of a failing call on `path`, as the checked looks word it: "{what} {path}: {why}".
core::IoError path_io_error(std::string_view what, const fs::path& path, int err);

// Where the checked looks read a repository: the refs listing, a ref's text, the stat of an
// entry (the repository folder, a snapshot, a planned file, an ownership record or marker), or
// the listing of a directory below its snapshots (which blobs are still linked, which markers
// a link brought).
// Way: the look at a folder on the way to a write below a repository folder.
enum class RepoRead { RefsListing, Ref, Stat, Listing, Way };
// Called with the path before each such read; a system error it sets fails that read with it,
// as a failing disk or a soft mount would (tests). Only the checked looks and the readers of
// the shared origin that are built on them ask it.
void set_repo_read_hook_for_testing(std::function<void(RepoRead, const fs::path&, int&)> hook);
// The error the hook sets for this read, 0 when none.
int repo_read_fault(RepoRead where, const fs::path& p);
// Regular files below dir (links not followed), at most seven levels down; unreadable → 0.
std::uint64_t dir_size_bytes(const fs::path& dir, unsigned depth = 0);

// Canonical paths compared when both resolve, else the paths as given.
bool is_same_directory(const fs::path& a, const fs::path& b);
std::vector<std::string> extra_cache_paths(const std::vector<CacheStorage>& storages,
                                           const std::string& primary_host_path);

}  // namespace tarn::cache
