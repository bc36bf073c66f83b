// Where the host manifest lives, the lock its two writers hold, loading (with the
// migration of version 1), validation, the atomic write, and the record of the local
// models folder in the worker state.
//
// Readers take no lock: every write replaces the file by rename, so a reader sees the old
// or the new manifest, never a mixture. Lock order: the worker-state lock may be taken
// while the manifest lock is held, never the other way round.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace tarn::manifest {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultManifestPath = "/etc/tarnwell/manifest.json";
// The most a manifest (installed, rendered or archived) or the worker state file may hold;
// real ones are a few KiB.
inline constexpr std::size_t kManifestMaxBytes = 4 * 1024 * 1024;

// TARN_MANIFEST_PATH when set to a non-empty valid UTF-8 text (untrimmed), else the
// default. Looked up on every call.
fs::path manifest_path();

// The manifest's file name, "manifest.json" when it is not valid UTF-8.
std::string manifest_file_name(const fs::path& manifest);
// "{name}.lock" beside the manifest.
fs::path manifest_lock_path(const fs::path& manifest);

// A held manifest lock: the process-wide mutex and an exclusive flock on the lock file.
// Dropping it releases the mutex first, then closes the descriptor (releasing the flock).
class ManifestLock {
 public:
  ManifestLock(ManifestLock&& o) noexcept;
  ManifestLock& operator=(ManifestLock&&) = delete;
  ManifestLock(const ManifestLock&) = delete;
  ~ManifestLock();

 private:
  friend std::expected<ManifestLock, core::IoError> lock_manifest(const fs::path& manifest);
  ManifestLock(std::unique_lock<std::mutex> guard, int fd) : guard_(std::move(guard)), fd_(fd) {}
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

// Blocks until the lock is free: call it only where blocking is allowed.
std::expected<ManifestLock, core::IoError> lock_manifest(const fs::path& manifest);

// Reads and decodes the manifest (no lock). A missing file gives an error whose
// os_error() is ENOENT; a decoding failure gives the reader's text with its position.
// A version-1 manifest is migrated in memory.
std::expected<Manifest, core::IoError> load_manifest(const fs::path& manifest);
bool is_not_found(const core::IoError& e);

// load_manifest with its error as "cannot read manifest: {}".
std::expected<Manifest, std::string> read_manifest(const fs::path& manifest);

// The in-memory migration of a version-1 manifest (other versions are left as read).
void migrate_manifest(Manifest& m);

// Ordered checks; the first failure's text.
std::expected<void, std::string> validate_manifest(const Manifest& m);

// A failed write. `in_place` says the new manifest already replaced the old one (only the
// directory sync after the rename failed), so callers must not report it as unwritten.
struct WriteManifestError {
  core::IoError error;
  bool in_place = false;
  std::string to_string() const { return error.to_string(); }
};

// Exclusive, no-follow 0600 temporary ".{name}.{pid}.{n}.tmp" beside the manifest, fsync,
// rename over the manifest, fsync of the directory. The caller holds the ManifestLock.
std::expected<void, WriteManifestError> write_manifest(const Manifest& m, const fs::path& manifest);
// The temporary name the next write of this process would use (for tests and messages).
fs::path manifest_temp_path(const fs::path& manifest, long pid, std::uint64_t counter);

// Records the local models folder (trimmed; empty fails) in the worker state beside the
// manifest, under the worker-state lock; an unchanged state on a 0600 file is not written.
std::expected<void, core::IoError> save_local_models_path(const fs::path& manifest,
                                                          std::string_view folder);

}  // namespace tarn::manifest
