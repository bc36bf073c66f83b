/*
 * Works out what a folder chosen for import contains and builds both the reply describing it and
 * the plans for its repositories. The entry point resolves the path, vets it against the primary
 * cache and the ownership rules, then takes one of three routes: the folder is a repository, it
 * holds repositories directly or under its hub directory, or it is handled as raw weights. Both
 * repository routes share one loop that walks and inspects each descriptor and adds to a common
 * SourceAnalysis. Inner steps fail with plain strings, which the entry point wraps in a
 * CommandError, and the cancel hook is handed down to the walks.
 */
#include "import/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <variant>

#include "cache/dir_reader.hpp"
#include "hostfs/path_policy.hpp"
#include "import/fs_text.hpp"
#include "import/naming.hpp"
#include "import/validate.hpp"

namespace tarn::import {

namespace {

namespace fs = std::filesystem;
using health::CommandError;

constexpr std::string_view kNonUtf8Source = "source contains a non-UTF-8 path";
constexpr std::string_view kNoCompleteRepository =
    "Hugging Face cache contains no complete repositories";

std::unexpected<std::string> source_fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The counterpart of source_fail for the public analysis, which returns CommandError where the
// inner steps return text.
std::unexpected<CommandError> source_refuse(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

// A directory's entry names in byte order, or the text of what failed: "cannot read {dir}:
// {err}" when it cannot be opened, "cannot read entry in {dir}: {err}" when the listing
// breaks off, the non-UTF-8 refusal for a name that is not text.
std::expected<std::vector<std::string>, std::string> source_dir_names(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return source_fail(fmt::format("cannot read {}: {}", shown(dir), os_text(errno)));
  cache::DirReader reader(fd);
  std::vector<std::string> names;
  while (auto e = reader.next()) names.emplace_back(e->view);
  // The loop above stops both at the end of the listing and on a read error, so the names count as
  // complete only after this check.
  if (reader.error() != 0) {
    return source_fail(
        fmt::format("cannot read entry in {}: {}", shown(dir), os_text(reader.error())));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!core::is_valid_utf8(name)) return source_fail(std::string(kNonUtf8Source));
  }
  return names;
}

// Step 11: the complete repositories of a cache directory, described, by repository id.
std::expected<std::vector<RepositoryDescriptor>, std::string> cache_repositories(
    const fs::path& cache_dir) {
  auto names = source_dir_names(cache_dir);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<fs::path> candidates;
  for (const std::string& name : *names) {
    if (!name.starts_with(cache::kRepoDirPrefix)) continue;
    const fs::path candidate = cache_dir / name;
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0) {
      return source_fail(fmt::format("cannot inspect {}: {}", shown(candidate), os_text(errno)));
    }
    // A link under a repository name refuses the whole source instead of being skipped. A plain
    // file gets past this test and drops out below, where no snapshot directory is found under it.
    if (S_ISLNK(st.st_mode)) {
      return source_fail(
          fmt::format("repository directory {} cannot be a symlink", shown(candidate)));
    }
    candidates.push_back(candidate);
  }
  std::sort(candidates.begin(), candidates.end());
  // The limit applies before completeness is known, which bounds the ref reads below: 512
  // candidates pass, and 513 are refused even if most are incomplete.
  if (candidates.size() > kMaxSourceRepositories) {
    return source_fail(fmt::format("source contains more than {} Hugging Face repositories",
                                   kMaxSourceRepositories));
  }
  std::vector<RepositoryDescriptor> out;
  for (const fs::path& candidate : candidates) {
    // has_current_snapshot, with the refs read once for it and the description.
    auto revision = cache::read_repo_revision(candidate);
    std::error_code ec;
    // An incomplete repository is left out without an error; the source fails only when none
    // remain.
    if (!revision || !fs::is_directory(candidate / "snapshots" / *revision, ec)) continue;
    auto described = describe_repository_dir(candidate, std::move(*revision));
    if (!described) return std::unexpected(std::move(described.error()));
    out.push_back(std::move(*described));
  }
  if (out.empty()) return source_fail(std::string(kNoCompleteRepository));
  // Id order can differ from directory order. models--a--b sorts before models--a-c--d, but as ids
  // a-c/d comes before a/b, since '-' is a lower byte than '/'.
  std::sort(out.begin(), out.end(),
            [](const RepositoryDescriptor& a, const RepositoryDescriptor& b) {
              return a.hf_repo < b.hf_repo;
            });
  return out;
}

ModeAvailability always_available() {
  return ModeAvailability{true, std::nullopt};
}

// Step 12: every repository walked, inspected and added to the reply and the plans.
std::expected<void, std::string> analyse_repositories(
    const std::vector<RepositoryDescriptor>& repositories, const InspectionContext& ctx,
    const ImportCancelHook& cancel, SourceAnalysis& out) {
  ProbeModelFolderResponse& r = out.response;
  // Link is judged per unit and move per repository. One that cannot do it turns the mode off for
  // the whole reply, while each unit and repository keeps its own modes.
  bool all_link = true;
  bool all_move = true;
  for (const RepositoryDescriptor& repo : repositories) {
    auto inspected = walk_and_inspect_repository(repo, ctx, cancel);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    auto total = add_source_size(r.total_bytes, inspected->walked_bytes);
    if (!total) return std::unexpected(std::move(total.error()));
    r.total_bytes = *total;
    all_move = all_move && inspected->inspected.plan.repository.modes.move.available;
    for (ProbeImportUnit& unit : inspected->inspected.units) {
      all_link = all_link && unit.modes.link.available;
      r.units.push_back(std::move(unit));
    }
    // The repository is copied into the reply before the plan is moved out; in the other order the
    // copy would read a moved-from plan.
    r.repositories.push_back(inspected->inspected.plan.repository);
    out.plans.push_back(std::move(inspected->inspected.plan));
    // Checked after each repository, so a source over the limit stops before the next walk: 2048
    // units pass, 2049 do not.
    if (r.units.size() > kMaxSourceUnits) {
      return source_fail(
          fmt::format("source contains more than {} importable units", kMaxSourceUnits));
    }
  }
  r.repo_count = repositories.size();
  r.modes.link =
      mode_availability(all_link, "at least one selected source file is on another filesystem");
  r.modes.move = mode_availability(all_move, "at least one repository cannot be moved safely");
  r.modes.copy = always_available();
  return {};
}

// Step 13: a folder of raw weights is one unit.
std::expected<void, std::string> analyse_raw_folder(const InspectionContext& ctx,
                                                    const ImportCancelHook& cancel,
                                                    SourceAnalysis& out) {
  const fs::path& folder = ctx.selected_folder;
  SourceWalkTotals totals;
  // The totals filled by this walk supply the size, the empty-folder check and most of the link
  // and move answers below.
  if (auto ok = walk_source_tree(folder, folder, folder, ctx.primary_dev, true, 0, totals, cancel);
      !ok) {
    return ok;
  }
  if (totals.file_count == 0) return source_fail("raw model folder contains no regular files");
  ProbeModelFolderResponse& r = out.response;
  r.suggested_slug = private_model_slug(folder.native());
  struct stat st {};
  // A move renames the folder itself, so the folder's own device is compared too. A failed stat
  // counts as another filesystem and turns move off.
  const bool folder_on_primary = ::stat(folder.c_str(), &st) == 0 && st.st_dev == ctx.primary_dev;
  r.modes.link = mode_availability(totals.all_on_primary,
                                   "source files and primary cache are on different filesystems");
  // A referenced source is read-only, so move is off whatever the device, with a reason text of
  // its own.
  if (ctx.ownership == SourceOwnership::Referenced) {
    r.modes.move = mode_availability(false, kReferencedReadOnlyText);
  } else {
    r.modes.move = mode_availability(
        folder_on_primary && !totals.absolute_symlink,
        "source cannot be renamed safely (different filesystem or absolute symlink)");
  }
  r.modes.copy = always_available();
  ProbeImportUnit unit;
  unit.kind = ProbeImportUnit::Kind::RawWeights;
  unit.id = import_unit_id("raw_weights", folder.native(), "", "");
  // The slug was set above in this function, so the dereference has a value.
  unit.label = *r.suggested_slug;
  unit.size_bytes = totals.total_bytes;
  unit.modes = r.modes;
  r.units.push_back(std::move(unit));
  r.total_bytes = totals.total_bytes;
  // The wire records and the request checks take a raw folder as one anonymous repository.
  r.repo_count = 1;
  return {};
}

}  // namespace

std::expected<WalkedRepository, std::string> walk_and_inspect_repository(
    const RepositoryDescriptor& repo, const InspectionContext& ctx,
    const ImportCancelHook& cancel) {
  SourceWalkTotals totals;
  RepositoryScan scan;
  // For revision abc this is snapshots/abc, relative to the repository directory. Both scan fields
  // are set before the walk receives the scan, and the inspection then gets the same object.
  scan.active_snapshot = "snapshots/" + repo.revision;
  scan.repo_dir = repo.directory;
  if (auto ok = walk_source_tree(repo.directory, repo.directory, ctx.selected_folder,
                                 ctx.primary_dev, false, 0, totals, cancel, &scan);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto inspected =
      inspect_hf_repository(repo, ctx, totals.total_bytes, totals.absolute_symlink, cancel, &scan);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  return WalkedRepository{std::move(*inspected), totals.total_bytes};
}

OwnershipVerdict classify_source_ownership(const cache::CacheRoots& roots, const fs::path& source,
                                           const fs::path& primary) {
  // A root named through a link (a mount point's alias, say) still holds what lies under
  // its target; one that does not resolve holds nothing.
  auto within = [&](const std::string& root) {
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    // The root comes first in this call, while check_path_prefix takes the path first and the root
    // second; swapping them would reverse the question.
    return !ec && hostfs::is_canonically_within(canonical_root, source);
  };
  // The first match wins, so a folder on a read-only disk mounted inside the primary cache is
  // Referenced, not Managed, and cannot be moved.
  for (const std::string& extra : roots.extra_paths) {
    if (within(extra)) return {SourceOwnership::Referenced, true};
  }
  if (roots.shared) {
    // Only a shared origin given as a host path can contain the source; other kinds are passed
    // over.
    if (const auto* p = std::get_if<manifest::SharedOrigin::Path>(&roots.shared->value)) {
      if (within(p->host_path)) return {SourceOwnership::Referenced, true};
    }
  }
  if (hostfs::check_path_prefix(source, primary)) return {SourceOwnership::Managed, true};
  // The browse policy decides only for folders under none of the roots, so a cache disk outside
  // the browse scope can still serve as a source.
  const bool allowed =
      hostfs::check_browse_policy(source.native()).verdict == hostfs::Verdict::Selectable;
  return {SourceOwnership::External, allowed};
}

std::expected<bool, std::string> contains_hub_repositories(const fs::path& dir,
                                                           const ImportCancelHook& cancel) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return source_fail(fmt::format("cannot inspect {}: {}", shown(dir), os_text(errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    // stat follows the link: a dangling link, or one to a plain file, is treated like any other
    // non-directory.
    if (::stat(dir.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return false;
    return source_fail(
        fmt::format("symlinked directory {} is not allowed in an import source", shown(dir)));
  }
  if (!S_ISDIR(st.st_mode)) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return source_fail(fmt::format("cannot read {}: {}", shown(dir), os_text(errno)));
  cache::DirReader reader(fd);
  std::vector<std::string> names;
  while (auto e = reader.next()) names.emplace_back(e->view);
  // An entry the listing could not read comes after every one it could.
  const int read_error = reader.error();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The hook may be an empty function, so it is tested before the call.
    if (cancel) {
      if (auto ok = cancel(); !ok) return std::unexpected(std::move(ok.error()));
    }
    // Names are checked in byte order up to the first repository entry. A bad name starting with
    // "a" is refused here, while one starting with "z" is not reached if a repository entry
    // exists; source_dir_names later checks the full listing.
    if (!core::is_valid_utf8(name)) return source_fail(std::string(kNonUtf8Source));
    if (name.starts_with(cache::kRepoDirPrefix)) return true;
  }
  // Reached only when no name that was read has the prefix. A repository already found outweighs a
  // broken listing, but a negative answer needs a complete one.
  if (read_error != 0) {
    return source_fail(fmt::format("cannot read entry in {}: {}", shown(dir), os_text(read_error)));
  }
  return false;
}

std::expected<RepositoryDescriptor, std::string> describe_repository_dir(
    const fs::path& dir, std::optional<std::string> revision) {
  const std::string name = dir.filename().native();
  if (!core::is_valid_utf8(name)) return source_fail("repository path is not valid UTF-8");
  auto repo_id = cache::parse_repo_dir_name(name);
  if (!repo_id) return source_fail("invalid Hugging Face repository directory");
  // The refs are read here only when the caller passed no revision, as when a single repository is
  // selected or a move is reconciled.
  if (!revision) revision = cache::read_repo_revision(dir);
  if (!revision) return source_fail(fmt::format("repository {} has no valid revision", shown(dir)));
  return RepositoryDescriptor{std::move(*repo_id), std::move(*revision), dir};
}

std::expected<SourceAnalysis, CommandError> analyse_import_source(
    const manifest::Manifest* manifest, std::string_view path, const ImportCancelHook& cancel) {
  if (auto ok = validate_absolute_path(path); !ok) return std::unexpected(std::move(ok.error()));
  if (cancel) {
    if (auto ok = cancel(); !ok) return source_refuse(std::move(ok.error()));
  }
  std::error_code ec;
  // Links are resolved once at the start, so the containment tests below compare real locations
  // and the reply carries the resolved path.
  const fs::path source = fs::canonical(fs::path(path), ec);
  if (ec) return source_refuse(fmt::format("cannot resolve source folder: {}", os_text(ec)));
  if (!fs::is_directory(source, ec)) return source_refuse("source path is not a directory");
  if (!core::is_valid_utf8(source.native())) return source_refuse("source path is not valid UTF-8");

  const cache::CacheRoots roots = cache::cache_roots_for_manifest_readonly(manifest);
  const fs::path primary = fs::canonical(roots.primary.host_path, ec);
  if (ec) {
    return source_refuse(fmt::format("cannot resolve primary cache folder {}: {}",
                                     roots.primary.host_path, os_text(ec)));
  }
  if (!fs::is_directory(primary, ec)) return source_refuse("primary cache path is not a directory");
  // The arguments are reversed from the ownership test: this asks whether the primary lies inside
  // the source. Such a source would take in the import's own destination.
  if (source == primary || hostfs::check_path_prefix(primary, source)) {
    return source_refuse("source folder cannot be the primary cache or contain it");
  }
  // Only the hub is off limits. With primary /c, /c/hub/x is refused, while /c/other goes on and
  // is classed as Managed.
  if (hostfs::check_path_prefix(source, cache::hub_dir(primary))) {
    return source_refuse("source folder is already inside the managed primary hub");
  }
  const OwnershipVerdict owner = classify_source_ownership(roots, source, primary);
  if (!owner.authorized) {
    return source_refuse("source folder is outside the fixed browse scope and cache roots");
  }
  struct stat primary_st {};
  if (::stat(primary.c_str(), &primary_st) != 0) {
    return source_refuse(fmt::format("cannot inspect primary cache: {}", os_text(errno)));
  }
  const InspectionContext ctx{source, primary_st.st_dev, owner.ownership};

  SourceAnalysis out;
  out.canonical_path = source;
  ProbeModelFolderResponse& r = out.response;
  r.canonical_path = source.native();
  r.source_ownership = owner.ownership;

  // Each route below assigns this, and the single check after the branches wraps a failure for the
  // caller.
  std::expected<void, std::string> analysed;
  // The name alone picks this route. A folder with the repository prefix but no current snapshot
  // is refused, not tried as raw weights.
  if (source.filename().native().starts_with(cache::kRepoDirPrefix)) {
    if (!cache::has_current_snapshot(source)) {
      return source_refuse("selected Hugging Face repository is incomplete");
    }
    auto repo = describe_repository_dir(source);
    if (!repo) return source_refuse(std::move(repo.error()));
    r.kind = ImportSourceKind::HubRepository;
    analysed = analyse_repositories({*repo}, ctx, cancel, out);
  } else {
    std::optional<fs::path> cache_dir;
    // The hub directory is tried first, so when both places hold repositories only those under hub
    // are analysed. A missing hub answers false and the search goes on to the folder itself.
    for (const fs::path& dir : {cache::hub_dir(source), source}) {
      auto holds = contains_hub_repositories(dir, cancel);
      if (!holds) return source_refuse(std::move(holds.error()));
      if (*holds) {
        cache_dir = dir;
        break;
      }
    }
    if (cache_dir) {
      r.kind = ImportSourceKind::HubCache;
      auto repositories = cache_repositories(*cache_dir);
      if (!repositories) return source_refuse(std::move(repositories.error()));
      analysed = analyse_repositories(*repositories, ctx, cancel, out);
    } else {
      r.kind = ImportSourceKind::RawWeights;
      analysed = analyse_raw_folder(ctx, cancel, out);
    }
  }
  if (!analysed) return source_refuse(std::move(analysed.error()));
  return out;
}

}  // namespace tarn::import
