// File writes and private reads that every area goes through.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace tarn::core {

namespace fs = std::filesystem;

// Atomic replace: write a temporary sibling ".{name}.{pid}.tmp", fsync, rename over the
// target, fsync the directory. The temporary is removed on failure, so the old file stays
// intact whatever happens before the rename. mode applies to the new file.
std::expected<void, IoError> atomic_write(const fs::path& target, std::string_view bytes,
                                          mode_t mode = 0644);

// Atomic write of a file that writers of other processes and hosts also write (a shared
// origin), as atomic_write, but through a temporary named for this write alone (a UUID): no
// two writers, whatever their process ids, take or remove each other's.
std::expected<void, IoError> write_shared_file(const fs::path& target, std::string_view bytes,
                                               mode_t mode = 0644);
// The synced temporary sibling of `target` such a write goes through, holding `bytes` with
// exactly `mode` whatever the umask, for a caller that gives it the target's name its own way
// (and removes it); none is left on failure.
std::expected<fs::path, IoError> write_own_temporary(const fs::path& target, std::string_view bytes,
                                                     mode_t mode = 0644);

// Private atomic write: exclusive temporary ".{name}.{uuid}.tmp" created 0600 (and chmod
// 0600 against the umask), write, fsync, rename, directory fsync (its failure ignored).
std::expected<void, IoError> write_secret_file(const fs::path& target, std::string_view bytes);

// Reads a private file: opened without following a symbolic link, and refused unless it is
// a regular file with exactly one link, owned by root or the effective user.
std::expected<std::string, IoError> read_private_file(const fs::path& path);

// Plain whole-file read (follows links).
std::expected<std::string, IoError> read_file(const fs::path& path);

// Whole-file read of a path that an operator, a setting or the controller names: opened
// without blocking (a FIFO with no writer), refused unless it is a regular file ("not a
// regular file (a FIFO)"), and stopped past max_bytes ("larger than the limit of {} bytes"),
// so a wrong path can neither hang the worker nor fill its memory.
std::expected<std::string, IoError> read_named_file(const fs::path& path, std::size_t max_bytes);

// Opens a file of a tree that others can write (the shared origin, an extra disk, a cache) to
// move its bytes: with O_NONBLOCK, so that no FIFO, socket or device holds the open in the
// kernel (where no stop flag reaches it), then refused unless fstat finds a regular file;
// O_NONBLOCK is cleared again for the reads and writes that follow. `flags` are open's own:
// O_NOFOLLOW wherever the caller typed the entry without following links, O_CREAT with
// `mode` for a file it makes. `dir_fd` is AT_FDCWD for a path.
struct RegularFile {
  UniqueFd fd;
  struct stat st {};
};
struct OpenRegularError {
  IoError io;  // the system's error, or "not a regular file (a FIFO)"
  // Something other than a regular file holds the name: a FIFO, socket or device, or a
  // directory.
  bool not_regular = false;
  std::string to_string() const { return io.to_string(); }
};
std::expected<RegularFile, OpenRegularError> open_regular_at(int dir_fd, const char* name,
                                                             int flags, mode_t mode = 0);
std::expected<RegularFile, OpenRegularError> open_regular(const fs::path& path, int flags,
                                                          mode_t mode = 0);

// The opening half of read_named_file, for readers that consume the bytes their own way:
// the descriptor, opened and checked as above, and the size the file had when it was opened.
struct NamedFile {
  UniqueFd fd;
  std::size_t size = 0;
};
std::expected<NamedFile, IoError> open_named_file(const fs::path& path, std::size_t max_bytes);
// The error of a named file that holds more than max_bytes.
IoError larger_than_limit(std::size_t max_bytes);

// fsync of a directory; errors are returned for callers that care.
std::expected<void, IoError> fsync_dir(const fs::path& dir);

// The parent directory of a path, "." when it has none.
fs::path parent_or_dot(const fs::path& p);

// `p` relative to `root` when it lies at or below it, by their names alone (no link is
// resolved: give real paths where links matter); none outside it.
std::optional<fs::path> relative_below(const fs::path& p, const fs::path& root);

// Writes all bytes to a descriptor, retrying short writes and EINTR.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

// Checks an open descriptor against the private-file rules (regular, one link, owner).
std::expected<void, IoError> check_private_fd(int fd, const fs::path& path);

// Where an entry really is: `name` opened relative to the directory `dir_fd` with every link
// followed (O_PATH: nothing is read, a FIFO does not block), its canonical path read back
// from /proc/self/fd, and the metadata of what it leads to. One walk in the kernel instead of
// realpath's readlink per component; the link resolved is the one in that directory.
struct ResolvedEntry {
  fs::path path;
  struct stat st {};
};
std::expected<ResolvedEntry, IoError> resolve_at(int dir_fd, const char* name);
// The canonical path of what an open descriptor refers to.
std::expected<fs::path, IoError> path_of_fd(int fd);

// Removal inside trees that others may write (container data, operator-chosen model
// folders): nothing below `root` (canonical, trusted) is reached through a symbolic link,
// not even one swapped in after the caller looked. Each component from `root` down is
// opened relative to its parent's descriptor with O_NOFOLLOW; a target outside `root` is
// refused with EXDEV, `root` itself with EINVAL.

// The directory `name` opened relative to the descriptor `parent` (EINTR retried);
// `extra_flags` adds O_NOFOLLOW where a link must not be followed. -1 with errno on failure.
int open_dir_at(int parent, const std::string& name, int extra_flags);

// Deletes the directory tree at `dir`: a link inside the tree is removed, never entered. The
// walk holds a few descriptors whatever the depth, going back up through ".." checked against
// the directory it came from. The system's description on failure.
std::expected<void, std::string> remove_tree_nofollow(const fs::path& root, const fs::path& dir);
// The same, only while `dir` names the very directory open at `held` (device and inode
// compared on the descriptor the removal opens, so no swap after a look slips through): a
// directory made under the name since then stays. Holding the descriptor keeps its inode from
// passing to another directory meanwhile.
std::expected<void, std::string> remove_tree_nofollow(const fs::path& root, const fs::path& dir,
                                                      int held);

// Removes the one entry at `target`: with `directory` an empty directory (rmdir), else a
// file or a link as itself (unlink). The OS error keeps its number (ENOENT, ENOTEMPTY, ...).
std::expected<void, IoError> remove_entry_nofollow(const fs::path& root, const fs::path& target,
                                                   bool directory);

}  // namespace tarn::core
