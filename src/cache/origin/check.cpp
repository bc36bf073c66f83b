/*
 * Answers two questions about a shared origin: whether it can be read, and which files the current
 * snapshot of a repository holds. Both entry points branch on the kind of origin: a mounted path
 * is examined with blocking calls on the pool, an NFS origin through a session opened for that one
 * call. A snapshot that is absent comes back as an empty optional, apart from errors. On a mounted
 * path, links are resolved by hand, component by component, so that none leads outside the
 * repository.
 */
#include "cache/origin/check.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <ranges>

#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"

namespace tarn::cache {

namespace {

namespace fs = std::filesystem;

using FileList = std::vector<std::pair<std::string, std::uint64_t>>;

// The snapshot itself is depth 0, so directories 64 levels below it are still listed and the next
// level fails the listing.
constexpr unsigned kMaxOriginWalkDepth = 64;

OriginError check_err(std::string text) {
  return OriginError{std::move(text)};
}

// Two steps give two messages: stat tells a path that is not there, and opendir then shows that it
// is a directory this process may list.
OriginResult<void> check_path_readable(const std::string& host_path) {
  struct stat st {};
  if (::stat(host_path.c_str(), &st) != 0) {
    return std::unexpected(check_err(fmt::format("shared origin not mounted at {}", host_path)));
  }
  DIR* d = ::opendir(host_path.c_str());
  if (!d) {
    return std::unexpected(check_err(fmt::format("shared origin not readable: {} ({})", host_path,
                                                 core::IoError::from_errno(errno).to_string())));
  }
  ::closedir(d);
  return {};
}

OriginResult<std::optional<OriginSnapshot>> path_snapshot(const std::string& host_path,
                                                          const std::string& repo_id,
                                                          OriginLook look) {
  const fs::path repo = hub_dir(host_path) / repo_dir_name(repo_id);
  const auto unreadable = [](const core::IoError& e) {
    return std::unexpected(OriginError{e.to_string(), health::ErrorReportKind::StorageDisk});
  };
  auto complete = has_current_snapshot_checked(repo);
  // Only ReadErrorsFail reports a read error; under any other look it falls through to the next
  // line and counts as no snapshot.
  if (!complete && look == OriginLook::ReadErrorsFail) return unreadable(complete.error());
  if (!complete || !*complete) return std::nullopt;
  auto revision = read_repo_revision_checked(repo);
  if (!revision && look == OriginLook::ReadErrorsFail) return unreadable(revision.error());
  if (!revision || !*revision) return std::nullopt;
  const fs::path snapshot = repo / "snapshots" / **revision;
  OriginSnapshot out;
  auto listed = list_files_recursive(repo, snapshot, out.files);
  // A failed walk is an error whatever the look, so a partial file list is not passed off as the
  // snapshot.
  if (!listed) return std::unexpected(check_err(std::move(listed.error())));
  out.revision = std::move(**revision);
  for (const auto& f : out.files) out.total_bytes += f.second;
  return out;
}

rt::Awaitable<OriginResult<std::optional<OriginSnapshot>>> nfs_snapshot(
    NfsOriginSession& s, const std::string& repo_id) {
  using Out = std::optional<OriginSnapshot>;
  // Descends one step at a time: hub, repository, revision, snapshots, snapshot. At each step a
  // failed call is passed on as an error, while a name that does not exist ends the search with an
  // empty result.
  auto hub = co_await nfs_lookup_path(s, s.root, "hub");
  if (!hub) co_return std::unexpected(hub.error());
  if (!*hub) co_return Out{};
  auto repo = co_await nfs_lookup_path(s, **hub, repo_dir_name(repo_id));
  if (!repo) co_return std::unexpected(repo.error());
  if (!*repo) co_return Out{};
  auto revision = co_await nfs_read_repo_revision(s, **repo);
  if (!revision) co_return std::unexpected(revision.error());
  if (!*revision) co_return Out{};
  auto snapshots = co_await nfs_lookup_path(s, **repo, "snapshots");
  if (!snapshots) co_return std::unexpected(snapshots.error());
  if (!*snapshots) co_return Out{};
  auto snapshot = co_await nfs_lookup_path(s, **snapshots, **revision);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  if (!*snapshot) co_return Out{};
  std::vector<OriginSnapshotFile> files;
  // The handles run from the repository down to the snapshot, so the directory to be listed is on
  // top when the walk starts.
  std::vector<NfsHandle> stack;
  stack.push_back(**repo);
  stack.push_back(**snapshots);
  stack.push_back(**snapshot);
  auto walked = co_await walk_nfs_snapshot(s, std::move(stack), "", files, 0);
  if (!walked) co_return std::unexpected(walked.error());
  // Over NFS, a snapshot directory in which the walk found no files counts as no snapshot.
  if (files.empty()) co_return Out{};
  OriginSnapshot out;
  out.revision = std::move(**revision);
  for (OriginSnapshotFile& f : files) {
    out.total_bytes += f.size;
    out.files.emplace_back(std::move(f.path), f.size);
  }
  co_return out;
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<OriginResult<void>> check_origin_readable(manifest::SharedOrigin origin,
                                                        NfsLimits limits) {
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    // A stat of a hung mount blocks: on the pool, never on a runtime thread.
    auto job = [host_path = path->host_path] { return check_path_readable(host_path); };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  auto s = co_await open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value), limits);
  if (!s) co_return std::unexpected(s.error());
  // One page is enough to show that the root can be listed; its entries are not looked at.
  auto page = co_await nfs_readdirplus(*s, s->root, 0, {});
  // A root that cannot be listed: the connection goes without an unmount.
  if (!page) co_return std::unexpected(page.error());
  co_await close_nfs_origin(*s);
  co_return OriginResult<void>{};
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<OriginResult<std::optional<OriginSnapshot>>> list_origin_snapshot(
    manifest::SharedOrigin origin, std::string repo_id, NfsLimits limits, OriginLook look) {
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    // The snapshot's walk blocks, for long on a large tree.
    auto job = [host_path = path->host_path, repo_id, look] {
      return path_snapshot(host_path, repo_id, look);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  auto s = co_await open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value), limits);
  if (!s) co_return std::unexpected(s.error());
  auto out = co_await nfs_snapshot(*s, repo_id);
  // Runs for a failed listing too, since nfs_snapshot returns its errors as values and the result
  // is handed on only afterwards.
  co_await close_nfs_origin(*s);
  co_return out;
}
TARN_ASIO_FRAME_WARNING_ON

std::expected<fs::path, std::string> resolve_in_repo(const fs::path& repo_dir,
                                                     std::string_view rel) {
  // Works through a queue of names still to visit. If snapshots/r/w links to ../../blobs/x, w is
  // dropped, the two parent steps remove r and snapshots, and blobs/x remains below the
  // repository.
  std::deque<std::string> todo;
  for (auto part : std::views::split(rel, '/')) todo.emplace_back(part.begin(), part.end());
  std::vector<std::string> at;  // real directories below the repository, then the last name
  unsigned hops = 0;
  const auto joined = [&] {
    fs::path p = repo_dir;
    for (const auto& c : at) p /= c;
    return p;
  };
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    // Empty parts come from doubled, leading or trailing slashes and mean nothing here, just like
    // a single dot.
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // With no name left, one more step up would leave the repository. Removing a name is a true
      // step up because links have already been replaced by their targets.
      if (at.empty()) return std::unexpected(std::string(kPathSymlinkEscapes));
      at.pop_back();
      continue;
    }
    at.push_back(std::move(c));
    const fs::path p = joined();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      // Missing: the caller's own look at the path fails.
      fs::path rest = p;
      for (const auto& r : todo) rest /= r;
      return rest;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    // The count covers the whole path and is not reset per component, so links that point at each
    // other end in an error instead of looping forever.
    if (++hops > kMaxPathSymlinkHops) return std::unexpected(std::string(kPathSymlinkTooDeep));
    std::error_code ec;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return std::unexpected(core::IoError::from_error_code(ec).to_string());
    if (target.empty() || target.is_absolute())
      return std::unexpected(std::string(kPathSymlinkEscapes));
    // A relative target starts from the directory that holds the link, so the link's own name
    // goes. The target's parts are then queued ahead of what was left, and are checked in the same
    // way.
    at.pop_back();
    std::vector<std::string> parts;
    for (auto part : std::views::split(std::string_view(target.native()), '/'))
      parts.emplace_back(part.begin(), part.end());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return joined();
}

namespace {

// The base stays fixed while dir descends, which keeps the recorded names relative to the snapshot
// at every depth.
std::expected<void, std::string> list_below(const fs::path& repo_dir, const fs::path& base,
                                            const fs::path& dir, unsigned depth, FileList& out) {
  // Real directories only: no cycle can form, but a planted tree can still be deep.
  if (depth > kMaxOriginWalkDepth) return std::unexpected(std::string("origin tree too deep"));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  const auto failed = [&] {
    return std::unexpected(
        fmt::format("list origin snapshot: {}", core::IoError::from_error_code(ec).to_string()));
  };
  if (ec) return failed();
  // On an error, increment turns the iterator into the end iterator, so the loop simply stops; the
  // check after it is what reports the failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failed();
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto below = list_below(repo_dir, base, path, depth + 1, out); !below) return below;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link that escapes the repository or nests too deeply fails the whole listing, while one
      // whose target is missing is skipped just below.
      auto resolved = resolve_in_repo(repo_dir, path.lexically_relative(repo_dir).generic_string());
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      // Overwrites st with the target's data, so the size recorded is that of the file and not of
      // the link. A link to a directory is dropped by the next check and not walked.
      if (::lstat(resolved->c_str(), &st) != 0) continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    out.emplace_back(path.lexically_relative(base).generic_string(),
                     static_cast<std::uint64_t>(st.st_size));
  }
  if (ec) return failed();
  return {};
}

}  // namespace

std::expected<void, std::string> list_files_recursive(const fs::path& repo_dir, const fs::path& dir,
                                                      FileList& out) {
  return list_below(repo_dir, dir, dir, 0, out);
}

}  // namespace tarn::cache
