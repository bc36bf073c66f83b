#include "staging/link_beside.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "cache/dir_reader.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "cache/writer_names.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "staging/nfs_fetch.hpp"

namespace tarn::staging {

namespace {

namespace fs = std::filesystem;
using cache::CacheCopyError;

constexpr unsigned kMaxBesideDepth = 64;

std::unexpected<CacheCopyError> left_out(const fs::path& named) {
  return std::unexpected(CacheCopyError::message(
      fmt::format(fmt::runtime(kLeftOutEntryText), named.generic_string())));
}

std::unexpected<CacheCopyError> failed(std::string_view context, std::string_view what,
                                       const fs::path& p, int err) {
  return std::unexpected(
      CacheCopyError::io_context(std::string(context), cache::path_io_error(what, p, err)));
}

// A directory opened relative to `at` without following a link (and without waiting on a
// FIFO swapped in); -1 with errno set otherwise. A link there fails with ENOTDIR or ELOOP.
int open_dir_nofollow(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

bool is_link_in_the_way(int err) {
  return err == ENOTDIR || err == ELOOP;
}

// Whether the link `name` in `dir` leads to nothing: what it names, or a folder on the way, is
// missing, or the links loop. A look that fails otherwise proves nothing missing.
bool leads_nowhere(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, 0) != 0 && cache::is_absent_errno(errno);
}

// One linked snapshot being made plain: the canonical staging its links must stay in, the
// snapshot's path there, and its name relative to the repository.
struct SnapshotWalk {
  fs::path root;
  fs::path snapshot;
  fs::path named;
  std::vector<cache::PlannedPublishFile>& out;
  const cache::EntryFilter& leave_out;
};

// An entry of the snapshot that cannot be placed: left out with a warning where `leave_out`
// lets it go (the weights manifest names neither it nor a path below it); otherwise the link
// fails, naming it.
std::expected<void, CacheCopyError> cannot_place(const SnapshotWalk& w, const fs::path& rel) {
  if (w.leave_out && w.leave_out(rel)) {
    cache::warn_left_out(w.named / rel);
    return {};
  }
  return left_out(w.named / rel);
}

constexpr std::string_view kResolve = "resolve linked snapshot";

// The entries below `rel` of a linked snapshot made plain, through its open directory `dir` in
// the staging and `from_dir` in the referenced copy (whose names tell what the copy left out):
// each link there (to a regular file of the staging) becomes a hard link of that file, within
// the staging. Any other entry but a directory (a link to a folder, to nothing or out of the
// staging; an entry the copy left out: a FIFO, socket or device) cannot be placed
// (cannot_place).
std::expected<void, CacheCopyError> plain_files_below(const SnapshotWalk& w, int from_dir, int dir,
                                                      const fs::path& rel, unsigned depth) {
  if (depth > kMaxBesideDepth)
    return std::unexpected(CacheCopyError::failed("linked snapshot too deep"));
  auto names = cache::sorted_names_of(from_dir);
  if (!names) return failed(kResolve, "list", w.named / rel, names.error());
  for (const std::string& name : *names) {
    // The copy's own marker was dropped from the staging: it is no file of the revision.
    if (depth == 0 && name == cache::kVerificationMarkerName) continue;
    const fs::path entry_rel = rel / name;
    const fs::path named = w.named / entry_rel;
    const auto skip_or_fail = [&]() -> std::expected<bool, CacheCopyError> {
      if (auto skipped = cannot_place(w, entry_rel); !skipped)
        return std::unexpected(std::move(skipped.error()));
      return true;
    };
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return failed(kResolve, "stat", w.snapshot / entry_rel, errno);
      if (auto r = skip_or_fail(); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const core::UniqueFd sub(open_dir_nofollow(dir, name.c_str()));
      if (!sub && !is_link_in_the_way(errno) && errno != ENOENT)
        return failed(kResolve, "open", w.snapshot / entry_rel, errno);
      const core::UniqueFd from_sub(sub ? open_dir_nofollow(from_dir, name.c_str()) : -1);
      if (sub && !from_sub && !is_link_in_the_way(errno) && errno != ENOENT)
        return failed(kResolve, "open", named, errno);
      if (!sub || !from_sub) {
        if (auto r = skip_or_fail(); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      if (auto below = plain_files_below(w, from_sub.get(), sub.get(), entry_rel, depth + 1);
          !below)
        return below;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      const fs::path entry = w.snapshot / entry_rel;
      std::error_code rec;
      const fs::path target = fs::canonical(entry, rec);
      if (rec || !core::relative_below(target, w.root) || ::lstat(target.c_str(), &st) != 0 ||
          !S_ISREG(st.st_mode)) {
        if (auto r = skip_or_fail(); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      if (::unlinkat(dir, name.c_str(), 0) != 0) return failed(kResolve, "remove", entry, errno);
      if (::linkat(AT_FDCWD, target.c_str(), dir, name.c_str(), 0) != 0)
        return failed(kResolve, "link", entry, errno);
    } else if (!S_ISREG(st.st_mode)) {
      if (auto r = skip_or_fail(); !r) return std::unexpected(std::move(r.error()));
      continue;
    }
    w.out.push_back({entry_rel.generic_string(), static_cast<std::uint64_t>(st.st_size),
                     cache::inode_id_of(st)});
  }
  return {};
}

// The snapshot folder of `revision` below `repo`, and `repo/snapshots` above it, opened without
// following a link; a link, or anything else that is no folder, in the way is left out.
std::expected<core::UniqueFd, CacheCopyError> open_snapshot(const fs::path& repo,
                                                            const std::string& revision,
                                                            const fs::path& named) {
  const core::UniqueFd snapshots(open_dir_nofollow(AT_FDCWD, (repo / "snapshots").c_str()));
  if (!snapshots) {
    if (is_link_in_the_way(errno) || errno == ENOENT) return left_out("snapshots");
    return failed(kResolve, "open", repo / "snapshots", errno);
  }
  core::UniqueFd snapshot(open_dir_nofollow(snapshots.get(), revision.c_str()));
  if (!snapshot) {
    if (is_link_in_the_way(errno) || errno == ENOENT) return left_out(named);
    return failed(kResolve, "open", repo / named, errno);
  }
  return snapshot;
}

}  // namespace

std::expected<fs::path, CacheCopyError> fresh_link_staging(
    const fs::path& dest, const std::optional<std::string>& writer) {
  const fs::path staging = cache::writer_staging_path(nfs_repo_staging_dir(dest), writer);
  // A tree another node answered on, spared there by a swap-back that failed, never goes with
  // the path: it goes back under its name first, or the link fails and the path stays.
  if (auto settled = cache::settle_undone_swap(staging, dest); !settled)
    return std::unexpected(CacheCopyError::message(std::move(settled.error())));
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0777) != 0) {
    return std::unexpected(
        CacheCopyError::io_context("create staging dir failed", core::IoError::from_errno(errno)));
  }
  return staging;
}

std::expected<void, CacheCopyError> drop_carried_markers(const fs::path& staging) {
  constexpr std::string_view kDrop = "drop carried verification markers";
  const fs::path snapshots = staging / "snapshots";
  int err = cache::repo_read_fault(cache::RepoRead::Listing, snapshots);
  const core::UniqueFd dir(err != 0 ? -1 : open_dir_nofollow(AT_FDCWD, snapshots.c_str()));
  if (!dir) {
    if (err == 0) err = errno;
    if (err == ENOENT) return {};
    if (is_link_in_the_way(err)) return left_out("snapshots");
    return failed(kDrop, "list", snapshots, err);
  }
  auto names = cache::sorted_names_of(dir.get());
  if (!names) return failed(kDrop, "list", snapshots, names.error());
  const auto revision = cache::read_repo_revision(staging);
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return failed(kDrop, "stat", snapshots / name, errno);
    }
    // A link where a snapshot folder stands leads out of the staging: never nothing there.
    // Only a link to nothing at another revision's snapshot (a disk that is gone) names nothing
    // the linked revision needs, and leads nowhere on every node: it is left out, as a file's
    // link to nothing there is.
    if (S_ISLNK(st.st_mode)) {
      const fs::path named = fs::path("snapshots") / name;
      if (name == revision || !leads_nowhere(dir.get(), name.c_str())) return left_out(named);
      if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return failed(kDrop, "remove", snapshots / name, errno);
      cache::warn_link_to_nothing_left_out(named);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const core::UniqueFd snapshot(open_dir_nofollow(dir.get(), name.c_str()));
    if (!snapshot) {
      if (errno == ENOENT) continue;
      if (is_link_in_the_way(errno)) return left_out(fs::path("snapshots") / name);
      return failed(kDrop, "open", snapshots / name, errno);
    }
    const fs::path marker = cache::verification_marker_path(snapshots / name);
    if (::unlinkat(snapshot.get(), marker.filename().c_str(), 0) != 0 && errno != ENOENT)
      return failed(kDrop, "remove", marker, errno);
  }
  return {};
}

std::expected<BesideStaged, CacheCopyError> stage_beside(const fs::path& referenced,
                                                         const fs::path& dest,
                                                         const cache::LinkProgress& progress,
                                                         const std::string& writer,
                                                         const cache::EntryFilter& leave_out) {
  if (auto checked = cache::check_link_progress(progress, 0); !checked)
    return std::unexpected(std::move(checked.error()));
  BesideStaged out;
  auto revision = cache::read_repo_revision(referenced);
  if (!revision)
    return std::unexpected(CacheCopyError::failed("referenced copy has no valid revision"));
  out.revision = std::move(*revision);
  auto made = fresh_link_staging(dest, writer);
  if (!made) return std::unexpected(std::move(made.error()));
  const fs::path staging = std::move(*made);
  if (auto linked = cache::link_or_copy_tree(referenced, staging, progress); !linked)
    return std::unexpected(std::move(linked.error()));
  if (auto dropped = drop_carried_markers(staging); !dropped)
    return std::unexpected(std::move(dropped.error()));
  // The snapshot's links are resolved below; the rest of the copy (its blobs, its refs) has no
  // link to a folder or out of it either, whose name would be the first to fail. A link to
  // nothing there (a blob on a disk that is gone) is left out.
  const auto snapshots = [](const fs::path& rel) { return rel == "snapshots"; };
  if (auto inside = cache::check_links_inside(staging, {}, snapshots); !inside)
    return std::unexpected(std::move(inside.error()));
  if (auto checked = cache::check_link_progress(progress, progress.total); !checked)
    return std::unexpected(std::move(checked.error()));
  out.snapshot = staging / "snapshots" / out.revision;
  // Links resolve to canonical paths: the staging they must stay in is compared as one too.
  std::error_code ec;
  const fs::path root = fs::canonical(staging, ec);
  if (ec) return failed(kResolve, "resolve", staging, ec.value());
  const fs::path named = fs::path("snapshots") / out.revision;
  auto dir = open_snapshot(staging, out.revision, named);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto from_dir = open_snapshot(referenced, out.revision, named);
  if (!from_dir) return std::unexpected(std::move(from_dir.error()));
  const SnapshotWalk walk{root, out.snapshot, named, out.files, leave_out};
  if (auto plain = plain_files_below(walk, from_dir->get(), dir->get(), {}, 0); !plain)
    return std::unexpected(std::move(plain.error()));
  return out;
}

cache::EntryFilter unnamed_by(const std::optional<cache::WeightsManifest>& manifest) {
  if (!manifest) return {};
  std::vector<std::string> paths;
  for (const auto& f : manifest->files) paths.push_back(f.path);
  return [paths = std::move(paths)](const fs::path& rel) {
    const std::string entry = rel.generic_string();
    return std::none_of(paths.begin(), paths.end(), [&](const std::string& named) {
      return named == entry || (named.size() > entry.size() && named.starts_with(entry) &&
                                named[entry.size()] == '/');
    });
  };
}

}  // namespace tarn::staging
