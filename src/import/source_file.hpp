// How an import reopens the files a walk listed. The walk records paths, but the folder's
// owner is not trusted and may change the folder between the walk and the copy, link or hash
// (a subfolder swapped for a link to a folder outside, say). So every file is opened
// relative to a descriptor held on the source root, no link followed on the way or at the
// end (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW open per
// component on a kernel without it), and must be the very file the walk saw (device and
// inode). A hard link is made from the descriptor so opened, never from the path again.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/unique_fd.hpp"
#include "import/operation.hpp"

namespace tarn::import {

// A file as a walk saw it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st);

// Why a walked file could not be reopened: the system's error (EINVAL for no regular file),
// or 0 when what is there is another file than the one the walk saw.
struct SourceOpenFailure {
  int os_error = 0;
};

// A source folder (canonical) held open for the reopening of the files listed below it.
class SourceRoot {
 public:
  // The folder itself is not reached through a link at its own name.
  static std::expected<SourceRoot, ModelImportError> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  // `file` (canonical, inside the root) opened with `flags` (O_RDONLY or O_PATH; no link is
  // followed, no FIFO waited on): a regular file with the identity the walk saw.
  std::expected<core::UniqueFd, SourceOpenFailure> open_file(const std::filesystem::path& file,
                                                             FileIdentity identity,
                                                             int flags) const;

 private:
  SourceRoot(std::filesystem::path path, core::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  core::UniqueFd fd_;
};

// One walked file to be read: where it is and what the walk saw there.
struct SourceFile {
  const SourceRoot& root;
  const std::filesystem::path& path;
  FileIdentity identity;
};

// The import error of a failed reopen: Io with `what` (a format naming the path, then the
// system's error), or a Mismatch when the file is not the one the walk listed.
ModelImportError source_open_error(std::string_view what, const std::filesystem::path& path,
                                   SourceOpenFailure failure);

// A new hard link at `target` to the file open at `fd` (AT_EMPTY_PATH, else through
// /proc/self/fd); the errno on failure.
std::expected<void, int> link_open_file(int fd, const std::filesystem::path& target);

// A link import's step: `source` reopened as above and hard linked at `target` from that
// descriptor ("hardlink {path} without fallback: {error}" when either fails: a link that
// cannot be made is never replaced by a copy). The descriptor is returned for checks of the
// placed file.
std::expected<core::UniqueFd, ModelImportError> link_source_file(
    const SourceFile& source, const std::filesystem::path& target);

// Called with the file's path just before each reopen; tests change the folder there. None by
// default.
void set_source_open_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);
// Makes the reopen take the per-component road, as on a kernel without openat2.
void set_openat2_unavailable_for_testing(bool unavailable);

}  // namespace tarn::import
