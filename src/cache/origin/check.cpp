#include "cache/origin/check.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"

namespace tarn::cache {

namespace {

namespace fs = std::filesystem;

using DirId = std::pair<dev_t, ino_t>;
using FileList = std::vector<std::pair<std::string, std::uint64_t>>;

OriginError check_err(std::string text) {
  return OriginError{std::move(text)};
}

std::expected<void, std::error_code> list_below(const fs::path& base, const fs::path& dir,
                                                std::vector<DirId>& ancestors, FileList& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path path = it->path();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const DirId id{st.st_dev, st.st_ino};
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
      ancestors.push_back(id);
      auto below = list_below(base, path, ancestors, out);
      ancestors.pop_back();
      if (!below) return below;
      continue;
    }
    std::string rel = path.lexically_relative(base).string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.emplace_back(std::move(rel), static_cast<std::uint64_t>(st.st_size));
  }
  if (ec) return std::unexpected(ec);
  return {};
}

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
                                                          const std::string& repo_id) {
  const fs::path repo = hub_dir(host_path) / repo_dir_name(repo_id);
  if (!has_current_snapshot(repo)) return std::nullopt;
  auto revision = read_repo_revision(repo);
  if (!revision) return std::nullopt;
  const fs::path snapshot = repo / "snapshots" / *revision;
  OriginSnapshot out;
  auto listed = list_files_recursive(snapshot, snapshot, out.files);
  if (!listed) {
    return std::unexpected(check_err(fmt::format(
        "list origin snapshot: {}", core::IoError::from_error_code(listed.error()).to_string())));
  }
  out.revision = std::move(*revision);
  for (const auto& f : out.files) out.total_bytes += f.second;
  return out;
}

rt::Awaitable<OriginResult<std::optional<OriginSnapshot>>> nfs_snapshot(
    NfsOriginSession& s, const std::string& repo_id) {
  using Out = std::optional<OriginSnapshot>;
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
  std::vector<NfsHandle> stack;
  stack.push_back(**repo);
  stack.push_back(**snapshots);
  stack.push_back(**snapshot);
  auto walked = co_await walk_nfs_snapshot(s, std::move(stack), "", files, 0);
  if (!walked) co_return std::unexpected(walked.error());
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
    co_return check_path_readable(path->host_path);
  }
  auto s = co_await open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value), limits);
  if (!s) co_return std::unexpected(s.error());
  auto page = co_await nfs_readdirplus(*s, s->root, 0, {});
  // A root that cannot be listed: the connection goes without an unmount.
  if (!page) co_return std::unexpected(page.error());
  co_await close_nfs_origin(*s);
  co_return OriginResult<void>{};
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<OriginResult<std::optional<OriginSnapshot>>> list_origin_snapshot(
    manifest::SharedOrigin origin, std::string repo_id, NfsLimits limits) {
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    co_return path_snapshot(path->host_path, repo_id);
  }
  auto s = co_await open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value), limits);
  if (!s) co_return std::unexpected(s.error());
  auto out = co_await nfs_snapshot(*s, repo_id);
  co_await close_nfs_origin(*s);
  co_return out;
}
TARN_ASIO_FRAME_WARNING_ON

std::expected<void, std::error_code> list_files_recursive(const fs::path& base, const fs::path& dir,
                                                          FileList& out) {
  std::vector<DirId> ancestors;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) ancestors.emplace_back(st.st_dev, st.st_ino);
  return list_below(base, dir, ancestors, out);
}

}  // namespace tarn::cache
