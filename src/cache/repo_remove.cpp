#include "cache/repo_remove.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "cache/publish.hpp"
#include "cache/roots.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

namespace {

// The walk of link_on_the_way, which skips the folders in `known` and notes there each one it
// found to be a folder.
std::expected<std::optional<fs::path>, core::IoError> walk_the_way(const fs::path& repo_dir,
                                                                   const fs::path& path,
                                                                   std::set<fs::path>* known) {
  const fs::path relative = path.lexically_relative(repo_dir);
  if (relative.empty() || *relative.begin() == "..")
    return std::unexpected(path_io_error("look at", path, EINVAL));
  fs::path at = repo_dir;
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    at /= *it;
    if (known && known->contains(at)) continue;
    struct stat st {};
    int err = repo_read_fault(RepoRead::Way, at);
    if (err == 0 && ::lstat(at.c_str(), &st) != 0) err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err != 0) return std::unexpected(path_io_error("look at", at, err));
    if (S_ISLNK(st.st_mode)) return at;
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (known) known->insert(at);
  }
  return std::nullopt;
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
  return std::unexpected(fmt::format(fmt::runtime(kLinkOnTheWayText),
                                     (*link)->lexically_relative(repo_dir_).generic_string(),
                                     repo_dir_.string()));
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
