/*
 * Decides and carries out the deletion of chosen units from a probed model folder. Reconciliation
 * resolves the folder, checks its ownership against the current cache roots, then compares each
 * probed repository with what is on disk now and writes the verdict into a
 * CleanupRepositoryRecord. Execution works from those records alone, so it has to run after a
 * reconciliation that succeeded. A chosen unit that is already gone is reported as absent instead
 * of failing, which lets a cleanup that was interrupted be asked for again. The directory walks
 * report plain string errors, which the callers turn into CommandError.
 */
#include "import/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "cache/dir_reader.hpp"
#include "cache/roots.hpp"
#include "core/fs.hpp"
#include "hostfs/path_policy.hpp"
#include "import/fs_text.hpp"
#include "import/plan.hpp"
#include "import/source.hpp"

namespace tarn::import {

namespace {

namespace fs = std::filesystem;
using health::CommandError;

// For functions that answer the command directly; helpers that return a plain string use
// cleanup_fail, and their callers pass the text through here.
std::unexpected<CommandError> cleanup_refuse(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

std::unexpected<std::string> cleanup_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The result is canonical so that it can be compared with the selected folder, which is canonical
// too. A primary cache that does not exist is an error here, since fs::canonical needs an existing
// path.
std::expected<fs::path, CommandError> resolve_primary(const cache::CacheRoots& roots) {
  std::error_code ec;
  fs::path primary = fs::canonical(roots.primary.host_path, ec);
  if (ec)
    return cleanup_refuse(fmt::format("cannot resolve primary cache folder: {}", os_text(ec)));
  return primary;
}

// Removes `dir` and its parents while empty, up to but not including `stop`, each reached
// from `root` without following a link.
std::expected<void, std::string> remove_empty_dirs_below(const fs::path& root, fs::path dir,
                                                         const fs::path& stop) {
  // A `dir` outside `stop` ends the loop before anything is removed. With stop = snapshots/R and
  // dir = snapshots/R/a/b, the loop tries b, then a, and ends at R.
  while (dir != stop && hostfs::check_path_prefix(dir, stop)) {
    auto removed = core::remove_entry_nofollow(root, dir, true);
    if (!removed) {
      const int err = removed.error().os_error();
      // POSIX lets a non-empty directory be reported with either code. Its parents are then
      // non-empty as well, so the climb ends in success.
      if (err == ENOTEMPTY || err == EEXIST) return {};
      // A directory that is already missing falls through to its parent, which may still be an
      // empty leftover.
      if (err != ENOENT) {
        return cleanup_fail(fmt::format("cannot remove empty cleanup directory {}: {}", shown(dir),
                                        removed.error().to_string()));
      }
    }
    dir = dir.parent_path();
  }
  return {};
}

// Recurses depth first and stops at the first entry that is not a directory. Links are not
// followed, so a link counts as a file even when it points at an empty directory.
std::expected<bool, std::string> holds_no_files(const fs::path& dir, unsigned depth) {
  constexpr std::string_view kText = "cannot inspect residual active snapshot: {}";
  // The starting directory is depth 0. The limit bounds the recursion, and with it the number of
  // directories held open at once, as each level stays open while its children are read.
  if (depth > kMaxWalkDepth) {
    return cleanup_fail(
        fmt::format("snapshot tree exceeds the maximum depth of {}", kMaxWalkDepth));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return cleanup_fail(fmt::format(kText, os_text(errno)));
  cache::DirReader reader(fd);
  while (auto e = reader.next()) {
    struct stat st {};
    if (::fstatat(reader.fd(), e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return cleanup_fail(fmt::format(kText, os_text(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return false;
    auto empty = holds_no_files(dir / e->view, depth + 1);
    // Passes on both an error and a "false" from below; just a subtree proven empty lets the loop
    // go on.
    if (!empty || !*empty) return empty;
  }
  // The loop also ends when reading fails, so this must come before the answer "true": a half-read
  // directory would otherwise count as empty.
  if (reader.error() != 0) return cleanup_fail(fmt::format(kText, os_text(reader.error())));
  return true;
}

// Phase 0, step 5: a "models--" directory beside the probed repositories that the probe did
// not list.
std::expected<void, CommandError> check_no_new_repository(
    const fs::path& folder, const ProbeModelFolderResponse& expected) {
  // Directories are looked for beside the probed ones, in each distinct parent once. If the probe
  // listed models--a--b directly in the folder, a models--c--d next to it refuses the cleanup.
  std::set<fs::path> expected_dirs;
  std::set<fs::path> parents;
  for (const ProbeRepository& repo : expected.repositories) {
    // Here the selected folder is itself the repository, so its siblings lie outside the selection
    // and are not looked at.
    if (repo.source_relative_path == ".") continue;
    const fs::path dir = folder / repo.source_relative_path;
    if (!dir.has_parent_path()) return cleanup_refuse("cleanup repository has no parent");
    if (!dir.has_filename()) return cleanup_refuse("cleanup repository has no name");
    expected_dirs.insert(dir);
    parents.insert(dir.parent_path());
  }
  for (const fs::path& parent : parents) {
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // A missing parent can hold no new repository. Whether its probed repositories may be
      // missing is decided later, in reconcile_repository.
      if (errno == ENOENT) continue;
      return cleanup_refuse(
          fmt::format("cannot inspect cleanup repository parent: {}", os_text(errno)));
    }
    cache::DirReader reader(fd);
    while (auto e = reader.next()) {
      // Full paths are compared, so a repository name known under one parent does not excuse the
      // same name under another.
      if (e->view.starts_with(cache::kRepoDirPrefix) && !expected_dirs.contains(parent / e->view)) {
        return cleanup_refuse("cleanup source contains a new repository since the probe");
      }
    }
    if (reader.error() != 0) {
      return cleanup_refuse(
          fmt::format("cannot inspect cleanup repository: {}", os_text(reader.error())));
    }
  }
  return {};
}

// `fresh` is taken by value so that its modes can be overwritten before the comparison; a
// difference in modes alone therefore does not refuse the cleanup.
bool same_except_modes(const ProbeImportUnit& probed, ProbeImportUnit fresh) {
  fresh.modes = probed.modes;
  return fresh == probed;
}

// Phase 1 for one repository: nothing is removed, every difference from the probe refuses.
std::expected<CleanupRepositoryRecord, CommandError> reconcile_repository(
    const fs::path& folder, const InspectionContext& ctx, const ProbeRepository& expected,
    const std::map<std::string_view, const ProbeImportUnit*>& probed_units,
    const std::set<std::string, std::less<>>& selected) {
  // The record ends in one of two shapes: already_absent alone with no plan, or a plan with the
  // chosen units divided between to_delete and already_absent.
  CleanupRepositoryRecord rec;
  rec.hf_repo = expected.hf_repo;
  rec.revision = expected.revision;
  std::vector<std::string> chosen;
  for (const std::string& id : expected.unit_ids) {
    if (selected.contains(id)) chosen.push_back(id);
  }
  // A repository that is missing or emptied is accepted further down just when this holds;
  // otherwise a unit the caller wanted to keep has been lost.
  const bool all_chosen = chosen.size() == expected.unit_ids.size();
  const std::string& repo_id = expected.hf_repo;

  const fs::path dir =
      expected.source_relative_path == "." ? folder : folder / expected.source_relative_path;
  // lstat looks at the path itself, so a link put in place of the repository is refused below as
  // not being a real directory.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return cleanup_refuse(
          fmt::format("cannot inspect cleanup repository {}: {}", repo_id, os_text(errno)));
    }
    if (!all_chosen) {
      return cleanup_refuse(fmt::format(
          "repository {} disappeared while unselected units were expected to remain", repo_id));
    }
    // `chosen` holds all the repository's units at this point. With to_delete empty, execution
    // reports them and removes nothing.
    rec.already_absent = std::move(chosen);
    return rec;
  }
  if (!S_ISDIR(st.st_mode)) {
    return cleanup_refuse(fmt::format("cleanup repository {} is not a real directory", repo_id));
  }
  std::error_code ec;
  // lstat judged just the last path component. Resolving the whole path exposes a link in a
  // component above it, and the prefix check that follows refuses a result outside the folder.
  rec.directory = fs::canonical(dir, ec);
  if (ec) {
    return cleanup_refuse(
        fmt::format("cannot resolve cleanup repository {}: {}", repo_id, os_text(ec)));
  }
  if (!hostfs::check_path_prefix(rec.directory, folder)) {
    return cleanup_refuse(
        fmt::format("cleanup repository {} escaped the selected source", repo_id));
  }
  auto described = describe_repository_dir(rec.directory);
  if (!described || described->hf_repo != repo_id || described->revision != expected.revision) {
    return cleanup_refuse(
        fmt::format("repository {} changed identity since the cleanup probe", repo_id));
  }
  // One walk supplies both the size total checked next and the scan that inspect_hf_repository
  // works from, so `scan` gets its snapshot and directory before the walk starts.
  SourceWalkTotals totals;
  RepositoryScan scan;
  scan.active_snapshot = "snapshots/" + described->revision;
  scan.repo_dir = rec.directory;
  if (auto ok = walk_source_tree(rec.directory, rec.directory, folder, ctx.primary_dev, false, 0,
                                 totals, {}, &scan);
      !ok) {
    return cleanup_refuse(std::move(ok.error()));
  }
  // Growth refuses but shrinking does not, because an earlier cleanup may have removed part of the
  // content. With 10 GB probed, 6 GB found passes this check and 11 GB does not.
  if (totals.total_bytes > expected.size_bytes) {
    return cleanup_refuse(
        fmt::format("repository {} contains new content since the cleanup probe", repo_id));
  }

  auto fresh = inspect_hf_repository(*described, ctx, totals.total_bytes, totals.absolute_symlink,
                                     {}, &scan);
  if (!fresh) {
    // A repository whose earlier cleanup removed every file it listed.
    if (all_chosen && !expected.root_fully_listed) {
      // A fully listed repository is left out because choosing all its units removes the whole
      // directory, not just the files in it. A snapshot directory that is missing gives an error
      // here, not "empty".
      auto empty = snapshot_holds_no_files(rec.directory / "snapshots" / expected.revision);
      if (!empty) return cleanup_refuse(std::move(empty.error()));
      if (*empty) {
        rec.already_absent = std::move(chosen);
        return rec;
      }
    }
    return cleanup_refuse(std::move(fresh.error()));
  }
  // This flag decides whether the whole directory may go, so a value that differs from the probed
  // one cannot be relied on.
  if (fresh->plan.repository.root_fully_listed != expected.root_fully_listed) {
    return cleanup_refuse(
        fmt::format("repository {} root coverage changed since the cleanup probe", repo_id));
  }
  // The loop also proves that each expected id is in probed_units, which the later
  // probed_units.at(id) depends on to not throw.
  bool all_probed_gguf = true;
  for (const std::string& id : expected.unit_ids) {
    auto found = probed_units.find(id);
    if (found == probed_units.end()) {
      return cleanup_refuse("cleanup repository references an absent expected unit");
    }
    all_probed_gguf = all_probed_gguf && found->second->kind == ProbeImportUnit::Kind::GgufQuant;
  }
  // The state an earlier cleanup leaves when it removed every quantization but not the
  // shared files: what is left forms a new whole-repository unit.
  const bool only_shared_left =
      all_chosen && all_probed_gguf &&
      std::none_of(fresh->plan.files.begin(), fresh->plan.files.end(), [](const SnapshotFile& f) {
        // A GGUF file other than an mmproj one, or a foreign weight file, means that weights
        // remain. If just config.json and an mmproj file are left, none_of holds and the units
        // count as already removed.
        return (is_gguf_file(f.relative_path) && !is_mmproj_file(f.relative_path)) ||
               is_foreign_weight_file(f.relative_path);
      });
  // Keys and pointers refer into fresh->units, so `fresh` has to stay alive through the lookups
  // below. The move at the end takes its plan, not its units.
  std::map<std::string_view, const ProbeImportUnit*> fresh_units;
  for (const ProbeImportUnit& u : fresh->units) {
    fresh_units.emplace(u.id, &u);
    const bool probed = std::find(expected.unit_ids.begin(), expected.unit_ids.end(), u.id) !=
                        expected.unit_ids.end();
    if (!probed && !only_shared_left) {
      return cleanup_refuse(
          fmt::format("repository {} contains a new unit since the cleanup probe", repo_id));
    }
  }
  if (only_shared_left) {
    // The shared files stay on disk: the record has no plan and nothing to delete.
    rec.already_absent = std::move(chosen);
    return rec;
  }
  // Take units A, B and C with A and B chosen. If A is gone, it goes to already_absent; B goes to
  // to_delete if unchanged; C must still be there and unchanged, or the cleanup is refused.
  for (const std::string& id : expected.unit_ids) {
    const bool is_chosen = selected.contains(id);
    auto now = fresh_units.find(id);
    if (now == fresh_units.end()) {
      if (!is_chosen) {
        return cleanup_refuse(
            fmt::format("unselected cleanup unit {} disappeared since the probe", id));
      }
      rec.already_absent.push_back(id);
      continue;
    }
    // Units that were not chosen are compared too, so a change in one of them also stops the
    // deletion.
    if (!same_except_modes(*probed_units.at(id), *now->second)) {
      return cleanup_refuse(fmt::format("cleanup unit {} changed since the probe", id));
    }
    if (is_chosen) rec.to_delete.push_back(id);
  }
  // Stays true when some chosen units are already absent; those that remain then go together with
  // the directory.
  rec.whole_repository = all_chosen && expected.root_fully_listed;
  rec.plan = std::move(fresh->plan);
  return rec;
}

// Phase 2, file by file: the chosen units' weight files, and each blob no other snapshot
// link still uses.
std::expected<void, CommandError> remove_unit_files(const fs::path& folder,
                                                    const CleanupRepositoryRecord& rec) {
  // The caller has checked that the plan is set; it is dereferenced here without a test.
  const RepositoryPlan& plan = *rec.plan;
  std::vector<std::size_t> indices;
  // Collects weight files alone, so the files that the units share stay in the snapshot.
  for (const PlanUnit& unit : plan.units) {
    if (std::find(rec.to_delete.begin(), rec.to_delete.end(), unit.unit_id) ==
        rec.to_delete.end()) {
      continue;
    }
    indices.insert(indices.end(), unit.weight_indices.begin(), unit.weight_indices.end());
  }
  // Units may name the same file, and a second pass over it would fail at lstat once it is
  // removed. Indices {3, 1} and {1, 2} become 1, 2, 3.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  const fs::path snapshots = rec.directory / "snapshots";
  const fs::path snapshot = snapshots / rec.revision;
  const fs::path blobs = rec.directory / "blobs";
  for (std::size_t index : indices) {
    if (index >= plan.files.size()) return cleanup_refuse("cleanup unit references an absent file");
    const SnapshotFile& planned = plan.files[index];
    const fs::path entry = snapshot / planned.relative_path;
    struct stat entry_st {};
    // Both the entry's own type and its target are taken before the removal, because the link
    // cannot be resolved afterwards and the blob step needs them.
    if (::lstat(entry.c_str(), &entry_st) != 0) {
      return cleanup_refuse(
          fmt::format("cannot inspect cleanup entry {}: {}", shown(entry), os_text(errno)));
    }
    std::error_code ec;
    const fs::path target = fs::canonical(entry, ec);
    if (ec) {
      return cleanup_refuse(
          fmt::format("cannot resolve cleanup entry {}: {}", shown(entry), os_text(ec)));
    }
    struct stat target_st {};
    if (::stat(target.c_str(), &target_st) != 0) {
      return cleanup_refuse(
          fmt::format("cannot inspect cleanup entry target {}: {}", shown(target), os_text(errno)));
    }
    // Repeats the comparison with the plan right before the removal, since the folder may have
    // changed after reconciliation. Target path, file type and size must all still agree.
    if (target != planned.source_path || !S_ISREG(target_st.st_mode) ||
        static_cast<std::uint64_t>(target_st.st_size) != planned.size) {
      return cleanup_refuse(
          fmt::format("cleanup entry {} changed after reconciliation", shown(entry)));
    }
    // The entry goes before its blob. The reference walk below then does not find this entry
    // itself, and a failure in between leaves an unused blob instead of a dangling link.
    if (auto removed = core::remove_entry_nofollow(folder, entry, false); !removed) {
      return cleanup_refuse(fmt::format("cannot remove cleanup entry {}: {}", shown(entry),
                                        removed.error().to_string()));
    }
    if (auto ok = remove_empty_dirs_below(folder, entry.parent_path(), snapshot); !ok) {
      return cleanup_refuse(std::move(ok.error()));
    }
    // A regular file is gone once its entry is removed, and a target outside blobs/ is left alone.
    // Just a link to something strictly below blobs/ goes on to the blob step.
    if (!S_ISLNK(entry_st.st_mode) || target == blobs ||
        !hostfs::check_path_prefix(target, blobs)) {
      continue;
    }
    // Searches all revisions, not just this one, since they can share blobs. If two chosen entries
    // link to one blob, the first pass finds the second link and keeps the blob; the second pass
    // removes it.
    auto referenced = walk_snapshot_references(snapshots, target, 0);
    if (!referenced) return cleanup_refuse(std::move(referenced.error()));
    if (*referenced) continue;
    // A blob that has vanished in the meantime is the wanted result, so ENOENT is not a failure.
    if (auto removed = core::remove_entry_nofollow(folder, target, false);
        !removed && removed.error().os_error() != ENOENT) {
      return cleanup_refuse(fmt::format("cannot remove unreferenced cleanup blob {}: {}",
                                        shown(target), removed.error().to_string()));
    }
    if (auto ok = remove_empty_dirs_below(folder, target.parent_path(), blobs); !ok) {
      return cleanup_refuse(std::move(ok.error()));
    }
  }
  return {};
}

}  // namespace

std::expected<void, CommandError> check_absent_cleanup_source(
    const manifest::Manifest* manifest, const ProbeModelFolderResponse& expected) {
  const cache::CacheRoots roots = cache::cache_roots_for_manifest_readonly(manifest);
  auto primary = resolve_primary(roots);
  if (!primary) return std::unexpected(std::move(primary.error()));
  // The folder can no longer be resolved, so the canonical path recorded by the probe is
  // classified against the roots as they are now.
  const OwnershipVerdict verdict =
      classify_source_ownership(roots, fs::path(expected.canonical_path), *primary);
  if (verdict.authorized && verdict.ownership == expected.source_ownership &&
      verdict.ownership != SourceOwnership::Referenced) {
    return {};
  }
  return cleanup_refuse("absent cleanup source is no longer authorized by its probed roots");
}

std::expected<ModelFolderCleanupReply, CommandError> cleanup_model_folder_units(
    const manifest::Manifest* manifest, const DeleteModelFolderUnitsPayload& payload,
    const std::set<std::string, std::less<>>& selected) {
  auto cleanup = reconcile_model_folder_cleanup(manifest, payload, selected);
  if (!cleanup) return std::unexpected(std::move(cleanup.error()));
  return execute_model_folder_cleanup(*cleanup);
}

std::expected<ModelFolderCleanup, CommandError> reconcile_model_folder_cleanup(
    const manifest::Manifest* manifest, const DeleteModelFolderUnitsPayload& payload,
    const std::set<std::string, std::less<>>& selected) {
  const ProbeModelFolderResponse& expected = payload.expected;
  ModelFolderCleanup out;

  // Phase 0: the folder itself.
  std::error_code ec;
  out.folder = fs::canonical(fs::path(payload.path), ec);
  const fs::path& folder = out.folder;
  // Tested before the general error below, because a missing folder can be a valid outcome while
  // other resolution errors cannot.
  if (ec == std::errc::no_such_file_or_directory) {
    if (auto ok = check_absent_cleanup_source(manifest, expected); !ok)
      return std::unexpected(ok.error());
    const bool every_unit_chosen =
        std::all_of(expected.units.begin(), expected.units.end(),
                    [&](const ProbeImportUnit& u) { return selected.contains(u.id); });
    if (!every_unit_chosen) {
      return cleanup_refuse(
          "cleanup source disappeared while unselected units were expected to remain");
    }
    // With `settled` filled and no records, execute_model_folder_cleanup returns this reply as it
    // is.
    out.settled.emplace();
    out.settled->already_absent_unit_ids = payload.selected_unit_ids;
    return out;
  }
  if (ec) return cleanup_refuse(fmt::format("cannot resolve cleanup source: {}", os_text(ec)));
  // Catches a path that now leads elsewhere, for example through a link that was pointed at
  // another directory after the probe.
  if (folder.native() != expected.canonical_path) {
    return cleanup_refuse("cleanup source no longer resolves to its probed path");
  }
  const cache::CacheRoots roots = cache::cache_roots_for_manifest_readonly(manifest);
  auto primary = resolve_primary(roots);
  if (!primary) return std::unexpected(std::move(primary.error()));
  struct stat primary_st {};
  // The device number goes into the InspectionContext, which the tree walk and the inspection of
  // each repository use.
  if (::stat(primary->c_str(), &primary_st) != 0) {
    return cleanup_refuse(fmt::format("cannot inspect primary cache: {}", os_text(errno)));
  }
  // What the probe refuses to describe is not deleted from either, whatever the request says.
  if (folder == *primary || hostfs::check_path_prefix(*primary, folder)) {
    // Covers both the same folder and an ancestor: with the primary cache at /data/hub-root,
    // selecting /data is refused as well.
    return cleanup_refuse("source folder cannot be the primary cache or contain it");
  }
  if (hostfs::check_path_prefix(folder, cache::hub_dir(*primary))) {
    return cleanup_refuse("source folder is already inside the managed primary hub");
  }
  const OwnershipVerdict verdict = classify_source_ownership(roots, folder, *primary);
  if (!verdict.authorized || verdict.ownership != expected.source_ownership) {
    return cleanup_refuse("cleanup source ownership or authorized roots changed since the probe");
  }
  if (verdict.ownership == SourceOwnership::Referenced) {
    return cleanup_refuse(std::string(kReferencedReadOnlyText));
  }
  if (auto ok = check_no_new_repository(folder, expected); !ok) return std::unexpected(ok.error());

  // Phase 1: every repository reconciled with the probe before anything is removed.
  std::map<std::string_view, const ProbeImportUnit*> probed_units;
  // The keys are views into the payload's units, so the map must not outlive this call.
  for (const ProbeImportUnit& u : expected.units) probed_units.emplace(u.id, &u);
  const InspectionContext ctx{folder, primary_st.st_dev, verdict.ownership};
  for (const ProbeRepository& repo : expected.repositories) {
    auto rec = reconcile_repository(folder, ctx, repo, probed_units, selected);
    if (!rec) return std::unexpected(std::move(rec.error()));
    out.records.push_back(std::move(*rec));
  }
  return out;
}

std::expected<ModelFolderCleanupReply, CommandError> execute_model_folder_cleanup(
    const ModelFolderCleanup& cleanup) {
  if (cleanup.settled) return *cleanup.settled;
  const fs::path& folder = cleanup.folder;
  ModelFolderCleanupReply reply;
  // Phase 2: removal, repository by repository.
  for (const CleanupRepositoryRecord& rec : cleanup.records) {
    // Done before the skip below, so that a repository with nothing left to delete still has its
    // absent units in the reply.
    reply.already_absent_unit_ids.insert(reply.already_absent_unit_ids.end(),
                                         rec.already_absent.begin(), rec.already_absent.end());
    if (rec.to_delete.empty()) continue;
    const std::string& repo_id = rec.hf_repo;
    if (rec.whole_repository) {
      // reconcile_repository never returns a record with units to delete but no plan, so this and
      // the same test in the other branch guard against records built in another way.
      if (!rec.plan) {
        return cleanup_refuse(
            fmt::format("cleanup repository {} disappeared after reconciliation", repo_id));
      }
      // A repository that is the selected folder itself is removed from its parent.
      const fs::path root = rec.directory == folder ? folder.parent_path() : folder;
      if (auto removed = core::remove_tree_nofollow(root, rec.directory); !removed) {
        return cleanup_refuse(
            fmt::format("cannot remove fully listed repository {}: {}", repo_id, removed.error()));
      }
    } else {
      if (!rec.plan) {
        return cleanup_refuse(
            fmt::format("repository {} has no selected files left to remove", repo_id));
      }
      if (auto ok = remove_unit_files(folder, rec); !ok) return std::unexpected(ok.error());
    }
    // Units are listed once their repository's removal has succeeded. A failure returns an error
    // in place of the reply, so removals already made are not reported.
    reply.deleted_unit_ids.insert(reply.deleted_unit_ids.end(), rec.to_delete.begin(),
                                  rec.to_delete.end());
  }
  std::sort(reply.deleted_unit_ids.begin(), reply.deleted_unit_ids.end());
  std::sort(reply.already_absent_unit_ids.begin(), reply.already_absent_unit_ids.end());
  return reply;
}

// Uses `stop` as the root of the link-free descent too, whereas remove_unit_files passes the
// selected folder.
std::expected<void, std::string> remove_empty_cleanup_dirs(const fs::path& start,
                                                           const fs::path& stop) {
  return remove_empty_dirs_below(stop, start, stop);
}

// `target` has to be fully resolved, because it is compared as a path with what each link resolves
// to. Entries that are neither directories nor links are ignored.
std::expected<bool, std::string> walk_snapshot_references(const fs::path& dir,
                                                          const fs::path& target, unsigned depth) {
  if (depth > kMaxWalkDepth) {
    return cleanup_fail(
        fmt::format("snapshot tree exceeds the maximum depth of {}", kMaxWalkDepth));
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // A directory that does not exist holds no links, so the answer is "not referenced" and not an
    // error.
    if (errno == ENOENT) return false;
    return cleanup_fail(fmt::format("cannot inspect snapshot references: {}", os_text(errno)));
  }
  cache::DirReader reader(fd);
  while (auto e = reader.next()) {
    struct stat st {};
    if (::fstatat(reader.fd(), e->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return cleanup_fail(fmt::format("cannot inspect snapshot reference: {}", os_text(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      auto found = walk_snapshot_references(dir / e->view, target, depth + 1);
      if (!found || *found) return found;
    } else if (S_ISLNK(st.st_mode)) {
      // Through the open directory, so the link resolved is the one just inspected.
      auto resolved = core::resolve_at(reader.fd(), e->name);
      // A link that does not resolve is passed over and does not fail the walk.
      if (resolved && resolved->path == target) return true;
    }
  }
  // remove_unit_files deletes the blob on "false", so a listing that broke off has to be an error:
  // the unread part could hold a link to it.
  if (reader.error() != 0) {
    return cleanup_fail(
        fmt::format("cannot inspect snapshot reference: {}", os_text(reader.error())));
  }
  return false;
}

std::expected<bool, std::string> snapshot_holds_no_files(const fs::path& dir) {
  return holds_no_files(dir, 0);
}

}  // namespace tarn::import
