/*
 * Reopens listed source files through a descriptor held on their folder and makes hard links from
 * the descriptors so obtained. SourceRoot::open comes first, because open_file resolves names
 * against the descriptor it keeps. link_source_file joins open_file to link_open_file, and
 * source_open_error turns a failure of either into an import error. open_file prefers openat2 and
 * walks the components itself once a process-wide flag says the call is missing; that flag is
 * shared by every SourceRoot.
 */
#include "import/source_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/test_hook.hpp"
#include "import/fs_text.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

// Relaxed loads are enough because the flag guards no other data: a thread that misses the update
// makes one more openat2 call and gets ENOSYS itself.
std::atomic<bool> g_openat2_missing{false};

core::TestHook<const fs::path&>& source_open_hook() {
  static core::TestHook<const fs::path&> hook;
  return hook;
}

// `file` relative to `root`, component by component; none when it does not lie below it.
std::optional<std::vector<std::string>> components_below(const fs::path& root,
                                                         const fs::path& file) {
  // The comparison is lexical and touches no file. With root /a, the file /a/b/c gives b and c,
  // while /a itself gives "." and /x/f gives "../x/f", which the loop refuses. Paths that cannot
  // be related give an empty result, caught after the loop.
  const fs::path rel = file.lexically_relative(root);
  std::vector<std::string> names;
  for (const fs::path& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.push_back(name);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// One openat2 call; -1 with errno on failure.
int open_beneath(int root_fd, const std::string& rel, int flags) {
  // Zeroed first because the kernel rejects a nonzero mode when no file is created.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Each directory on the way opened relative to the one before with O_NOFOLLOW, then the file;
// -1 with errno on failure.
int open_by_components(int root_fd, const std::vector<std::string>& names, int flags) {
  // `held` owns the directory reached so far and `dir` is the bare number used for the next open;
  // root_fd is only borrowed. The deeper directory is opened before the move replaces the one it
  // was opened from.
  core::UniqueFd held;
  int dir = root_fd;
  // Stops before the last name: for a/b/f, a and b are opened as directories and f by the openat
  // below. `names` must not be empty, which components_below ensures.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    core::UniqueFd next(core::open_dir_at(dir, names[i], O_NOFOLLOW));
    if (!next) return -1;
    held = std::move(next);
    dir = held.get();
  }
  int fd;
  do {
    fd = ::openat(dir, names.back().c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino};
}

std::expected<SourceRoot, ModelImportError> SourceRoot::open(const fs::path& path) {
  // O_PATH suffices for a descriptor that only serves as a base for other opens. O_DIRECTORY makes
  // a link at the last name an error; O_PATH with O_NOFOLLOW alone would return a descriptor for
  // the link itself.
  core::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return std::unexpected(
        ModelImportError::io(fmt::format("open source folder {}: {}", shown(path), os_text(err)),
                             core::IoError::from_errno(err)));
  }
  return SourceRoot(path, std::move(fd));
}

std::expected<core::UniqueFd, SourceOpenFailure> SourceRoot::open_file(const fs::path& file,
                                                                       FileIdentity identity,
                                                                       int flags) const {
  source_open_hook()(file);
  auto names = components_below(path_, file);
  // EXDEV is also what openat2 reports when a path would leave the root, so both checks give the
  // caller the same error.
  if (!names) return std::unexpected(SourceOpenFailure{EXDEV});
  // O_NONBLOCK: a FIFO swapped in is refused by its type below instead of waited on (an O_PATH
  // open opens nothing, and openat2 refuses the flag with it).
  const int all = flags | O_NOFOLLOW | O_CLOEXEC | ((flags & O_PATH) != 0 ? 0 : O_NONBLOCK);
  core::UniqueFd fd;
  if (!g_openat2_missing.load(std::memory_order_relaxed)) {
    std::string rel = (*names)[0];
    for (std::size_t i = 1; i < names->size(); ++i) rel += "/" + (*names)[i];
    fd.reset(open_beneath(fd_.get(), rel, all));
    // Only ENOSYS sets the flag. ELOOP from a link on the way, for example, leaves it as it is, so
    // a refusal by openat2 does not by itself lead to a second try.
    if (!fd && errno == ENOSYS) g_openat2_missing.store(true);
  }
  // Also entered by the very call that just found openat2 missing, so that reopen does not fail
  // with ENOSYS.
  if (!fd && g_openat2_missing.load(std::memory_order_relaxed)) {
    fd.reset(open_by_components(fd_.get(), *names, all));
  }
  if (!fd) return std::unexpected(SourceOpenFailure{errno});
  struct stat st {};
  // The checks run on the open descriptor, not the path, so they describe exactly the file the
  // caller receives. fstat accepts O_PATH descriptors too.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SourceOpenFailure{errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(SourceOpenFailure{EINVAL});
  if (identity_of(st) != identity) return std::unexpected(SourceOpenFailure{0});
  return fd;
}

ModelImportError source_open_error(std::string_view what, const fs::path& path,
                                   SourceOpenFailure failure) {
  if (failure.os_error == 0) {
    return ModelImportError::mismatch(fmt::format(
        "{} is no longer the file the folder listed; probe the folder again", shown(path)));
  }
  // fmt::runtime moves the check of the format to run time: `what` may use no more than these two
  // arguments, or fmt throws.
  return ModelImportError::io(
      fmt::format(fmt::runtime(what), shown(path), os_text(failure.os_error)),
      core::IoError::from_errno(failure.os_error));
}

std::expected<void, int> link_open_file(int fd, const fs::path& target) {
  if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return {};
  // Without CAP_DAC_READ_SEARCH the descriptor is linked through its magic link instead.
  if (errno != ENOENT && errno != EPERM) return std::unexpected(errno);
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // linkat does not follow links by default, so without AT_SYMLINK_FOLLOW it would try to link the
  // /proc entry instead of the open file.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return std::unexpected(errno);
}

std::expected<core::UniqueFd, ModelImportError> link_source_file(const SourceFile& source,
                                                                 const fs::path& target) {
  constexpr std::string_view kFailed = "hardlink {} without fallback: {}";
  // O_PATH needs no read permission on the file and is enough for fstat and linkat, but the
  // descriptor handed back cannot be read from.
  auto fd = source.root.open_file(source.path, source.identity, O_PATH);
  if (!fd) return std::unexpected(source_open_error(kFailed, source.path, fd.error()));
  if (auto linked = link_open_file(fd->get(), target); !linked) {
    return std::unexpected(source_open_error(kFailed, source.path, {linked.error()}));
  }
  return std::move(*fd);
}

void set_source_open_hook_for_testing(std::function<void(const fs::path&)> hook) {
  source_open_hook().set(std::move(hook));
}

// Passing false makes the next reopen try openat2 again.
void set_openat2_unavailable_for_testing(bool unavailable) {
  g_openat2_missing.store(unavailable);
}

}  // namespace tarn::import
