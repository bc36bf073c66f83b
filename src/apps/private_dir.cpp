/*
 * Walks down from a base directory one component at a time, creating what is missing, and hands
 * back the real path of the last one. Three values carry the walk: `dir` is the open descriptor of
 * the deepest accepted directory, `here` its real path, and `root` the boundary for the current
 * level. The first two advance together after each accepted component, the last one only when a
 * level is finished.
 */
#include "apps/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "hostfs/path_policy.hpp"

namespace tarn::apps {

namespace {

namespace fs = std::filesystem;
using core::open_dir_at;
using core::UniqueFd;

std::string private_dir_os_error(int e) {
  return core::IoError::from_errno(e).to_string();
}

// Where an open descriptor really is.
std::expected<fs::path, int> real_path_of(int fd) {
  // The kernel answers from the open descriptor itself, so the path belongs to the directory held,
  // even if the name used to open it now leads elsewhere.
  std::error_code ec;
  auto p = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (ec) return std::unexpected(ec.value());
  return p;
}

}  // namespace

std::expected<fs::path, PrivateDirError> make_private_dir(const fs::path& base,
                                                          const std::vector<ContainedSteps>& levels,
                                                          const fs::path& display,
                                                          const fs::path& display_root,
                                                          const PrivateDirTexts& texts) {
  auto create_error = [&](int e) {
    return std::unexpected(PrivateDirError{
        PrivateDirError::Kind::Create,
        fmt::format(fmt::runtime(texts.create), display.string(), private_dir_os_error(e))});
  };
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return create_error(ec.value());
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return create_error(errno);
  auto here = real_path_of(dir.get());
  if (!here) return create_error(here.error());
  // Both sides of the later comparison must be real paths: if `base` itself is a link, its own
  // spelling would match nothing below it.
  fs::path root = *here;
  for (const auto& level : levels) {
    for (const auto& name : level.components) {
      // Following a link is fine as long as where it leads is checked before anything is
      // created or changed there.
      UniqueFd next(open_dir_at(dir.get(), name, 0));
      if (!next && errno == ENOENT) {
        // EEXIST means somebody else made the name since the open; the second open decides whether
        // it is usable.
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
    // With base /data and levels {a}, {b}, `b` must resolve inside /data/a, so a link from there
    // to /data/c is refused although it stays under /data.
    root = *here;
  }
  // Acts on the descriptor, as a path could be swapped before the change. With no levels, `base`
  // itself is restricted.
  if (::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(PrivateDirError{
        PrivateDirError::Kind::Restrict,
        fmt::format(fmt::runtime(texts.restrict), display.string(), private_dir_os_error(errno))});
  }
  return *here;
}

}  // namespace tarn::apps
