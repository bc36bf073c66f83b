// Resolving entries through descriptors, and removal that never follows a link below its
// root (declared in core/fs.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"

namespace tarn::core {

namespace {

std::string os_error(int e) {
  return IoError::from_errno(e).to_string();
}

// The components of `target` below `root`; EXDEV outside it, EINVAL for the root itself.
std::expected<std::vector<std::string>, int> components_below(const fs::path& root,
                                                              const fs::path& target) {
  const auto relative = relative_below(target, root);
  if (!relative) return std::unexpected(EXDEV);
  std::vector<std::string> names;
  for (const auto& part : *relative) {
    if (part == ".") continue;
    if (part == "..") return std::unexpected(EXDEV);
    names.push_back(part.string());
  }
  if (names.empty()) return std::unexpected(EINVAL);
  return names;
}

// The directory holding the last of `names`, reached from `root` one component at a time,
// never through a link put there since the caller resolved the target.
std::expected<UniqueFd, int> open_parent_nofollow(const fs::path& root,
                                                  const std::vector<std::string>& names) {
  UniqueFd parent(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(open_dir_at(parent.get(), names[i], O_NOFOLLOW));
    if (!next) return std::unexpected(errno);
    parent = std::move(next);
  }
  return parent;
}

// A directory on the way down: its name in its parent, what it is, and the subdirectories
// still to delete (names only: the walk keeps no descriptor of a level it left).
struct Level {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> subdirs;
  bool scanned = false;
};

// Identity of an open directory; the error number on failure.
int identify(int fd, Level& level) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return 0;
}

// Removes every entry of the directory open at `fd` that is not a directory (links
// included) and lists the subdirectories into `level`.
int scan_level(int fd, Level& level) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int e = errno;
    ::close(dup);
    return e;
  }
  int failure = 0;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing (a running container deleting its own files): nothing to
      // remove. The errno must not outlive the entry, or the end of the listing reads as a
      // failed read.
      if (errno == ENOENT) {
        errno = 0;
        continue;
      }
      failure = errno;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      level.subdirs.emplace_back(name);
    } else if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
      failure = errno;
      break;
    }
    errno = 0;
  }
  if (failure == 0 && errno != 0) failure = errno;
  ::closedir(d);
  level.scanned = true;
  return failure;
}

// Empties the directory open at `top` depth first. Only the current level is held open;
// the way back up is "..", which must be the very directory the walk came down from (a
// directory moved elsewhere meanwhile would otherwise lead the walk out of the tree).
std::expected<void, std::string> empty_tree(UniqueFd top) {
  std::vector<Level> stack(1);
  if (const int e = identify(top.get(), stack.back()); e != 0) return std::unexpected(os_error(e));
  UniqueFd cur = std::move(top);
  while (true) {
    Level& level = stack.back();
    if (!level.scanned) {
      if (const int e = scan_level(cur.get(), level); e != 0) return std::unexpected(os_error(e));
    }
    if (!level.subdirs.empty()) {
      Level next;
      next.name = std::move(level.subdirs.back());
      level.subdirs.pop_back();
      UniqueFd sub(open_dir_at(cur.get(), next.name, O_NOFOLLOW));
      if (!sub) {
        if (errno == ENOENT) continue;
        // Turned into a link or a file since the scan: removed like one.
        if ((errno == ELOOP || errno == ENOTDIR) &&
            (::unlinkat(cur.get(), next.name.c_str(), 0) == 0 || errno == ENOENT)) {
          continue;
        }
        return std::unexpected(os_error(errno));
      }
      if (const int e = identify(sub.get(), next); e != 0) return std::unexpected(os_error(e));
      stack.push_back(std::move(next));
      cur = std::move(sub);
      continue;
    }
    if (stack.size() == 1) return {};
    UniqueFd parent(open_dir_at(cur.get(), "..", O_NOFOLLOW));
    if (!parent) return std::unexpected(os_error(errno));
    Level above;
    if (const int e = identify(parent.get(), above); e != 0) return std::unexpected(os_error(e));
    const Level& expected = stack[stack.size() - 2];
    if (above.dev != expected.dev || above.ino != expected.ino) {
      return std::unexpected(
          std::string("a directory was moved out of the tree while it was "
                      "being deleted"));
    }
    const std::string name = std::move(level.name);
    stack.pop_back();
    cur = std::move(parent);
    if (::unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(errno));
    }
  }
}

}  // namespace

std::expected<fs::path, IoError> path_of_fd(int fd) {
  char link[32];
  *fmt::format_to_n(link, sizeof link - 1, "/proc/self/fd/{}", fd).out = '\0';
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) return std::unexpected(last_io_error());
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  }
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::expected<ResolvedEntry, IoError> resolve_at(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_PATH | O_CLOEXEC));
  if (!fd) return std::unexpected(last_io_error());
  ResolvedEntry out;
  if (::fstat(fd.get(), &out.st) != 0) return std::unexpected(last_io_error());
  auto path = path_of_fd(fd.get());
  if (!path) return std::unexpected(std::move(path.error()));
  out.path = std::move(*path);
  return out;
}

int open_dir_at(int parent, const std::string& name, int extra_flags) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::expected<void, std::string> remove_tree_nofollow(const fs::path& root, const fs::path& dir) {
  return remove_tree_nofollow(root, dir, -1);
}

std::expected<void, std::string> remove_tree_nofollow(const fs::path& root, const fs::path& dir,
                                                      int held) {
  auto names = components_below(root, dir);
  if (!names) return std::unexpected(os_error(names.error()));
  auto parent = open_parent_nofollow(root, *names);
  if (!parent) return std::unexpected(os_error(parent.error()));
  const std::string& name = names->back();
  UniqueFd fd(open_dir_at(parent->get(), name, O_NOFOLLOW));
  if (!fd) return std::unexpected(os_error(errno));
  if (held >= 0) {
    Level there, wanted;
    if (const int e = identify(fd.get(), there); e != 0) return std::unexpected(os_error(e));
    if (const int e = identify(held, wanted); e != 0) return std::unexpected(os_error(e));
    if (there.dev != wanted.dev || there.ino != wanted.ino) {
      return std::unexpected(std::string("another directory has taken the name"));
    }
  }
  if (auto emptied = empty_tree(std::move(fd)); !emptied) return emptied;
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

std::expected<void, IoError> remove_entry_nofollow(const fs::path& root, const fs::path& target,
                                                   bool directory) {
  auto names = components_below(root, target);
  if (!names) return std::unexpected(IoError::from_errno(names.error()));
  auto parent = open_parent_nofollow(root, *names);
  if (!parent) return std::unexpected(IoError::from_errno(parent.error()));
  if (::unlinkat(parent->get(), names->back().c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(last_io_error());
  }
  return {};
}

}  // namespace tarn::core
