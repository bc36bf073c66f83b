/*
 * Replaces files through a synced temporary in the target's own directory, and reads files after
 * checking the open descriptor. Both ways of writing fill the temporary first and then rename it
 * over the target; they differ in whether its name comes from the process id or from a UUID. Reads
 * that restrict the file type open without blocking and inspect what was opened, so the answer
 * holds for the very file the bytes come from. Failures come back as values, with errno saved
 * before any cleanup can change it.
 */
#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::core {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor does nothing after the descriptor has been closed by hand.
  int release() { return std::exchange(fd, -1); }
};

// The name is empty for a path such as "dir/", and a name that is not UTF-8 is not put into the
// temporary's name either; both give the fallback.
std::string base_name_or(const fs::path& p, std::string_view fallback) {
  std::string name = p.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(fallback);
  return name;
}

// Writes `bytes` through the created temporary, then syncs and closes it. Removes the
// temporary on any failure.
std::expected<void, IoError> fill_temp(Fd& fd, const fs::path& tmp, std::string_view bytes) {
  auto cleanup = [&](IoError e) -> std::expected<void, IoError> {
    // The error was built before this call, so close and unlink cannot overwrite its errno. The
    // descriptor is already -1 when it was close itself that failed.
    if (fd.fd >= 0) ::close(fd.release());
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = write_all(fd.fd, bytes); !w) return cleanup(w.error());
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (::fsync(fd.fd) != 0) return cleanup(last_io_error());
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd.release()) != 0) return cleanup(last_io_error());
  return {};
}

// Renames the written temporary over target and syncs the directory. Removes the temporary
// on failure.
std::expected<void, IoError> rename_temp(const fs::path& tmp, const fs::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    IoError e = last_io_error();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  (void)fsync_dir(parent_or_dot(target));
  // The target already holds the new bytes, so a failed directory sync is not reported as a failed
  // write.
  return {};
}

std::expected<void, IoError> finish_temp(Fd& fd, const fs::path& tmp, const fs::path& target,
                                         std::string_view bytes) {
  if (auto filled = fill_temp(fd, tmp, bytes); !filled) return filled;
  return rename_temp(tmp, target);
}

std::expected<fs::path, IoError> own_temporary(const fs::path& target, std::string_view bytes,
                                               std::string_view fallback_name, mode_t mode) {
  // For target "/a/b.json" this is "/a/.b.json.{uuid}.tmp". It has to be in the same directory,
  // because rename does not work across file systems.
  const fs::path tmp =
      parent_or_dot(target) /
      fmt::format(".{}.{}.tmp", base_name_or(target, fallback_name), new_uuid_v4());
  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (fd.fd < 0) return std::unexpected(last_io_error());
  // The umask cuts the mode given to open: 0644 under umask 077 creates 0600. fchmod sets the
  // exact mode before any byte is written.
  if (::fchmod(fd.fd, mode) != 0) {
    IoError e = last_io_error();
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  // fill_temp has already removed the temporary when it fails.
  if (auto filled = fill_temp(fd, tmp, bytes); !filled) return std::unexpected(filled.error());
  return tmp;
}

// Through a temporary of this write's own, renamed over target.
std::expected<void, IoError> write_through_own_temp(const fs::path& target, std::string_view bytes,
                                                    std::string_view fallback_name, mode_t mode) {
  auto tmp = own_temporary(target, bytes, fallback_name, mode);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  return rename_temp(*tmp, target);
}

}  // namespace

fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// "/a/b/c" below "/a/b" gives "c", "/a/x" gives "../x" and so none, and the root itself gives ".".
// Only the first component is tested; a ".." further in stays in the result for the caller to
// handle.
std::optional<fs::path> relative_below(const fs::path& p, const fs::path& root) {
  fs::path rel = p.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    // A short write moves the view on: after 4 of 10 bytes, the next call gets the remaining 6. On
    // an error, the bytes written so far stay in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> fsync_dir(const fs::path& dir) {
  Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(last_io_error());
  if (::fsync(fd.fd) != 0) return std::unexpected(last_io_error());
  return {};
}

std::expected<void, IoError> atomic_write(const fs::path& target, std::string_view bytes,
                                          mode_t mode) {
  // The name is the same for each write of this target by this process, so such writes must not
  // overlap: the unlink below would take away a temporary still in use.
  const fs::path tmp =
      parent_or_dot(target) / fmt::format(".{}.{}.tmp", base_name_or(target, "file"), ::getpid());
  ::unlink(tmp.c_str());  // a leftover of a crashed earlier run of this pid
  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (fd.fd < 0) return std::unexpected(last_io_error());
  if (::fchmod(fd.fd, mode) != 0) {
    IoError e = last_io_error();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  }
  return finish_temp(fd, tmp, target, bytes);
}

std::expected<fs::path, IoError> write_own_temporary(const fs::path& target, std::string_view bytes,
                                                     mode_t mode) {
  return own_temporary(target, bytes, "file", mode);
}

std::expected<void, IoError> write_shared_file(const fs::path& target, std::string_view bytes,
                                               mode_t mode) {
  return write_through_own_temp(target, bytes, "file", mode);
}

std::expected<void, IoError> write_secret_file(const fs::path& target, std::string_view bytes) {
  return write_through_own_temp(target, bytes, "secret", 0600);
}

// The path serves only for the messages; the checks look at the descriptor, so renaming the file
// meanwhile does not change what was checked.
std::expected<void, IoError> check_private_fd(int fd, const fs::path& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(last_io_error());
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError(fmt::format("{} is not a regular file", path.string())));
  }
  // A second hard link would make the file reachable under another name. A file already unlinked,
  // with 0 links, is refused as well.
  if (st.st_nlink != 1) {
    return std::unexpected(
        IoError(fmt::format("{} has {} links; expected exactly one", path.string(), st.st_nlink)));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(IoError(fmt::format(
        "{} is owned by uid {}, not root or the current user", path.string(), st.st_uid)));
  }
  return {};
}

namespace {
// Reads from the descriptor's current position to the end, with no limit on the size.
std::expected<std::string, IoError> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_io_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::expected<std::string, IoError> read_private_file(const fs::path& path) {
  // O_NONBLOCK keeps a FIFO without a writer from holding the open, so that check_private_fd gets
  // to refuse it. O_NOFOLLOW covers the last component of the path only.
  Fd fd{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (fd.fd < 0) return std::unexpected(last_io_error());
  if (auto ok = check_private_fd(fd.fd, path); !ok) return std::unexpected(ok.error());
  return read_fd(fd.fd);
}

std::expected<std::string, IoError> read_file(const fs::path& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::unexpected(last_io_error());
  return read_fd(fd.fd);
}

namespace {
std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}
}  // namespace

IoError larger_than_limit(std::size_t max_bytes) {
  return IoError(fmt::format("larger than the limit of {} bytes", max_bytes));
}

namespace {
// Sets not_regular, which tells callers a wrong kind of file from a system error.
std::unexpected<OpenRegularError> refused_kind(mode_t mode) {
  return std::unexpected(
      OpenRegularError{IoError(fmt::format("not a regular file ({})", file_kind(mode))), true});
}
}  // namespace

std::expected<RegularFile, OpenRegularError> open_regular_at(int dir_fd, const char* name,
                                                             int flags, mode_t mode) {
  RegularFile out;
  do {
    out.fd.reset(::openat(dir_fd, name, flags | O_NONBLOCK | O_CLOEXEC, mode));
  } while (!out.fd && errno == EINTR);
  if (!out.fd) {
    // Kept because fstatat below may change errno.
    const int err = errno;
    // What a socket, or a FIFO opened for writing without a reader, answers at once: name it
    // by its kind, as a FIFO that opened is named below.
    struct stat st {};
    // Looks at the name as the open did: a link is followed here only if the open followed it.
    const int at = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
    if (err == ENXIO && ::fstatat(dir_fd, name, &st, at) == 0 && !S_ISREG(st.st_mode))
      return refused_kind(st.st_mode);
    return std::unexpected(OpenRegularError{IoError::from_errno(err)});
  }
  if (::fstat(out.fd.get(), &out.st) != 0)
    return std::unexpected(OpenRegularError{last_io_error()});
  // A FIFO or directory can open without error, so the kind is tested on the descriptor too.
  if (!S_ISREG(out.st.st_mode)) return refused_kind(out.st.st_mode);
  // Clears O_NONBLOCK alone; other status flags the caller passed, such as O_APPEND, stay set.
  const int status = ::fcntl(out.fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(out.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
    return std::unexpected(OpenRegularError{last_io_error()});
  return out;
}

std::expected<RegularFile, OpenRegularError> open_regular(const fs::path& path, int flags,
                                                          mode_t mode) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::expected<NamedFile, IoError> open_named_file(const fs::path& path, std::size_t max_bytes) {
  auto file = open_regular(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error().io));
  // Refuses early by the size at open. The file may still grow, so read_named_file checks again as
  // it reads.
  if (static_cast<std::uintmax_t>(file->st.st_size) > max_bytes) {
    return std::unexpected(larger_than_limit(max_bytes));
  }
  // Whole-file readers go front to back: let the kernel read ahead further.
  ::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return NamedFile{std::move(file->fd), static_cast<std::size_t>(file->st.st_size)};
}

std::expected<std::string, IoError> read_named_file(const fs::path& path, std::size_t max_bytes) {
  auto file = open_named_file(path, max_bytes);
  if (!file) return std::unexpected(file.error());
  // Read straight into a buffer of the size seen at open plus one byte, so a file that grew
  // shows up; the limit holds for what is read, not for what was seen.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string out;
  // The limit is one byte past max_bytes, which is enough to prove the file too large. With
  // max_bytes 10 and size 4, the first buffer holds 5 bytes; an unchanged file leaves one free,
  // and that ends the loop.
  std::size_t capacity = std::min(file->size + 1, limit);
  std::size_t have = 0;
  for (;;) {
    if (have == capacity) {
      if (have > max_bytes) return std::unexpected(larger_than_limit(max_bytes));
      // Reached when the file grew. Under a limit of 11 the capacity goes 5, 10, 11; comparing
      // with limit / 2 first keeps the doubling from overflowing.
      capacity = std::min(capacity > limit / 2 ? limit : capacity * 2, limit);
    }
    std::optional<IoError> failed;
    // The bytes read so far are kept when the string grows, and reading goes on at `have`. The
    // callback can return only the new length, so an error leaves through `failed`.
    out.resize_and_overwrite(capacity, [&](char* buf, std::size_t) {
      while (have < capacity) {
        const ssize_t n = ::read(file->fd.get(), buf + have, capacity - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = last_io_error();
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      return have;
    });
    if (failed) return std::unexpected(std::move(*failed));
    // Room left over means read returned 0, the end of the file.
    if (have < capacity) break;
  }
  if (have > max_bytes) return std::unexpected(larger_than_limit(max_bytes));
  return out;
}

}  // namespace tarn::core
