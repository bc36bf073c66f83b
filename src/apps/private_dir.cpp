#include "apps/private_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "hostfs/path_policy.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;
using core::UniqueFd;

std::string os_error(int e) {
  return core::IoError::from_errno(e).to_string();
}

// Where an open descriptor really is.
std::expected<fs::path, int> real_path_of(int fd) {
  std::error_code ec;
  auto p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::unexpected(ec.value());
  return p;
}

int open_dir_at(int parent, const std::string& name, int extra_flags) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::expected<fs::path, PrivateDirError> make_private_dir(const fs::path& base,
                                                          const std::vector<ContainedSteps>& levels,
                                                          const fs::path& display,
                                                          const fs::path& display_root,
                                                          const PrivateDirTexts& texts) {
  auto create_error = [&](int e) {
    return std::unexpected(
        PrivateDirError{PrivateDirError::Kind::Create,
                        fmt::format(fmt::runtime(texts.create), display.string(), os_error(e))});
  };
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return create_error(ec.value());
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return create_error(errno);
  auto here = real_path_of(dir.get());
  if (!here) return create_error(here.error());
  fs::path root = *here;
  for (const auto& level : levels) {
    for (const auto& name : level.components) {
      // Following a link is fine as long as where it leads is checked before anything is
      // created or changed there.
      UniqueFd next(open_dir_at(dir.get(), name, 0));
      if (!next && errno == ENOENT) {
        if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
          return create_error(errno);
        }
        // What was just made must be a directory, not a link put there meanwhile.
        next.reset(open_dir_at(dir.get(), name, O_NOFOLLOW));
      }
      if (!next) return create_error(errno);
      auto real = real_path_of(next.get());
      if (!real) return create_error(real.error());
      if (!hostfs::check_path_prefix(*real, root)) {
        return std::unexpected(PrivateDirError{
            PrivateDirError::Kind::Outside,
            fmt::format(fmt::runtime(texts.outside), real->string(), display_root.string())});
      }
      dir = std::move(next);
      *here = std::move(*real);
    }
    root = *here;
  }
  if (::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(PrivateDirError{
        PrivateDirError::Kind::Restrict,
        fmt::format(fmt::runtime(texts.restrict), display.string(), os_error(errno))});
  }
  return *here;
}

namespace {

// Empties the directory open at `fd`; the first failure's error number.
int empty_dir_at(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int e = errno;
    ::close(dup);
    return e;
  }
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      const int err = errno;
      ::closedir(d);
      return err;
    }
    entries.emplace_back(std::string(name), S_ISDIR(st.st_mode));
  }
  ::closedir(d);
  for (const auto& [name, is_dir] : entries) {
    if (is_dir) {
      UniqueFd sub(open_dir_at(fd, name, O_NOFOLLOW));
      if (!sub) {
        if (errno == ENOENT) continue;
        return errno;
      }
      if (const int e = empty_dir_at(sub.get()); e != 0) return e;
    }
    if (::unlinkat(fd, name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> remove_tree_nofollow(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  const std::string name = dir.filename().string();
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(os_error(errno));
  UniqueFd fd(open_dir_at(parent_fd.get(), name, O_NOFOLLOW));
  if (!fd) return std::unexpected(os_error(errno));
  if (const int e = empty_dir_at(fd.get()); e != 0) return std::unexpected(os_error(e));
  if (::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

}  // namespace tarn::apps
