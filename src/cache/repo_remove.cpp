#include "cache/repo_remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cache/publish.hpp"
#include "cache/roots.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

namespace {

// What one look on the way found: a folder, a link (the way's end: the path up to it), or the
// end of the way (nothing, or no folder, there: nothing below it exists).
enum class WayStep { Folder, Link, End };

std::expected<WayStep, core::IoError> look_on_the_way(const fs::path& at) {
  struct stat st {};
  int err = repo_read_fault(RepoRead::Way, at);
  if (err == 0 && ::lstat(at.c_str(), &st) != 0) err = errno;
  if (err == ENOENT || err == ENOTDIR) return WayStep::End;
  if (err != 0) return std::unexpected(path_io_error("look at", at, err));
  if (S_ISLNK(st.st_mode)) return WayStep::Link;
  return S_ISDIR(st.st_mode) ? WayStep::Folder : WayStep::End;
}

// The walk of link_on_the_way, which skips the folders in `known` and notes there each one it
// found to be a folder. It starts at the hub: the repository folder's own name is looked at
// first, since a link there takes every write below it elsewhere.
std::expected<std::optional<fs::path>, core::IoError> walk_the_way(const fs::path& repo_dir,
                                                                   const fs::path& path,
                                                                   std::set<fs::path>* known) {
  const fs::path relative = path.lexically_relative(repo_dir);
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(path_io_error("look at", path, EINVAL));
  std::vector<fs::path> way{repo_dir};
  fs::path at = repo_dir;
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it)
    way.push_back(at /= *it);
  for (const fs::path& folder : way) {
    if (known && known->contains(folder)) continue;
    auto step = look_on_the_way(folder);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == WayStep::Link) return folder;
    if (*step == WayStep::End) return std::nullopt;
    if (known) known->insert(folder);
  }
  return std::nullopt;
}

// The refusal of a write with a link on its way, naming the link where the operator sees it:
// by its path in the repository folder, or in the hub where it is the folder's own name.
std::string link_on_the_way_text(const fs::path& repo_dir, const fs::path& link) {
  if (link == repo_dir) {
    return fmt::format(fmt::runtime(kLinkInTheHubText), link.filename().string(),
                       repo_dir.parent_path().string());
  }
  return fmt::format(fmt::runtime(kLinkOnTheWayText),
                     link.lexically_relative(repo_dir).generic_string(), repo_dir.string());
}

}  // namespace

std::expected<std::optional<fs::path>, core::IoError> link_on_the_way(const fs::path& repo_dir,
                                                                      const fs::path& path) {
  return walk_the_way(repo_dir, path, nullptr);
}

std::expected<std::optional<fs::path>, core::IoError> WayLooks::link_on(const fs::path& path) {
  return walk_the_way(repo_dir_, path, &folders_);
}

std::expected<void, std::string> WayLooks::check(const fs::path& path) {
  auto link = link_on(path);
  if (!link) return std::unexpected(link.error().to_string());
  if (!*link) return {};
  log::warn("cache", "a write with a link on its way is refused: no write follows a link",
            {{"path", path.string()}, {"link", (*link)->string()}});
  return std::unexpected(link_on_the_way_text(repo_dir_, **link));
}

std::expected<void, std::string> make_folders_below(const fs::path& hub, const fs::path& dir) {
  const auto relative = core::relative_below(dir, hub);
  if (!relative || relative->empty() || *relative == ".")
    return std::unexpected(path_io_error("create", dir, EINVAL).to_string());
  // The hub itself is made, and opened, as its path leads: the configured root is trusted.
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) return std::unexpected(path_io_error("create", hub, ec.value()).to_string());
  core::UniqueFd parent(::open(hub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(path_io_error("open", hub, errno).to_string());
  fs::path at = hub;
  for (const auto& part : *relative) {
    if (part == "." || part == "..")
      return std::unexpected(path_io_error("create", dir, EINVAL).to_string());
    at /= part;
    const std::string name = part.string();
    if (::mkdirat(parent.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(path_io_error("create", at, errno).to_string());
    core::UniqueFd next(core::open_dir_at(parent.get(), name, O_NOFOLLOW | O_NONBLOCK));
    if (!next) {
      const int err = errno;
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        log::warn("cache", "a folder of a staging is a link: no write follows a link",
                  {{"path", dir.string()}, {"link", at.string()}});
        return std::unexpected(fmt::format(fmt::runtime(kLinkInTheHubText),
                                           at.lexically_relative(hub).generic_string(),
                                           hub.string()));
      }
      return std::unexpected(path_io_error("open", at, err).to_string());
    }
    parent = std::move(next);
  }
  return {};
}

std::expected<void, std::string> remove_in_repo(const fs::path& repo_dir, const fs::path& path,
                                                RemoveScope scope) {
  // Through the installed operations: a removal in a tree others write is a step a test
  // schedules like any placement.
  auto removed = FsOps::real()->remove_entry(repo_dir, path);
  if (removed) return {};
  const int err = removed.error().os_error();
  if (err == ENOENT) return {};
  if (err == EISDIR && scope == RemoveScope::WithTree)
    return core::remove_tree_nofollow(repo_dir, path);
  // A directory on the way that is a link refuses its opening without following (ENOTDIR or
  // ELOOP), as a file on the way does.
  if (err == ENOTDIR || err == ELOOP) {
    const auto link = link_on_the_way(repo_dir, path);
    if (!link) return std::unexpected(link.error().to_string());
    if (*link) {
      log::warn("cache", "an entry with a link on its way stays: no removal follows a link",
                {{"path", path.string()}, {"link", (*link)->string()}});
      return std::unexpected(
          fmt::format("{} is a link, which no removal follows", (*link)->string()));
    }
    if (err == ENOTDIR) return {};  // a file on the way: nothing is there
  }
  return std::unexpected(removed.error().to_string());
}

}  // namespace tarn::cache
