#include "cache/repo_remove.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "cache/publish.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

namespace {

// The first component of `path` below `repo_dir`, short of the entry itself, that is a
// symbolic link: the path up to it. None when no link is on the way.
std::optional<fs::path> link_on_the_way(const fs::path& repo_dir, const fs::path& path) {
  const fs::path relative = path.lexically_relative(repo_dir);
  fs::path at = repo_dir;
  for (auto it = relative.begin(); it != relative.end() && std::next(it) != relative.end(); ++it) {
    at /= *it;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return at;
  }
  return std::nullopt;
}

}  // namespace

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
    if (const auto link = link_on_the_way(repo_dir, path)) {
      log::warn("cache", "an entry with a link on its way stays: no removal follows a link",
                {{"path", path.string()}, {"link", link->string()}});
      return std::unexpected(fmt::format("{} is a link, which no removal follows", link->string()));
    }
    if (err == ENOTDIR) return {};  // a file on the way: nothing is there
  }
  return std::unexpected(removed.error().to_string());
}

}  // namespace tarn::cache
