/*
 * Checks that a move's source folder still matches the probe recorded in the plan, and sorts the
 * selected repositories into those moved already and those still to move. It pins the folder to
 * its canonical path and settles its ownership, looks for repositories the probe did not list,
 * then goes through the probe's repositories and inspects again the ones still present. Ownership,
 * walk and inspection are the functions the probe itself uses, so fresh results can be compared
 * with the recorded ones by plain equality. The first mismatch, I/O error or cancellation ends the
 * run.
 */
#include "import/reconcile.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "cache/roots.hpp"
#include "hostfs/path_policy.hpp"
#include "import/fs_text.hpp"
#include "import/source.hpp"
#include "import/validate.hpp"

namespace tarn::import {

namespace fs = std::filesystem;
using health::CommandError;

namespace {

std::unexpected<CommandError> refuse(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

std::expected<void, CommandError> live(const ImportOperation& op) {
  if (auto ok = check_import_cancelled(op); !ok) return refuse(ok.error().to_string());
  return {};
}

// Residual parents may hold only the repositories the probe listed there.
std::expected<void, CommandError> check_residual_parents(
    const std::map<fs::path, std::set<std::string>>& expected_names, const ImportOperation& op) {
  for (const auto& [parent, names] : expected_names) {
    std::error_code ec;
    fs::directory_iterator it(parent, ec);
    // A parent that is gone has no entries to object to; the caller's later lstat decides what
    // each absent repository means.
    if (ec == std::errc::no_such_file_or_directory) continue;
    std::vector<std::string> entries;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path().filename().native());
    }
    // A listing that broke off is refused, because an entry not seen might be an unexpected
    // repository.
    if (ec) return refuse(fmt::format("cannot inspect residual move source: {}", os_text(ec)));
    // Sorting makes the refusal name the same repository whatever order the filesystem lists them
    // in.
    std::sort(entries.begin(), entries.end());
    for (const std::string& name : entries) {
      if (auto ok = live(op); !ok) return ok;
      // Entries that do not parse as repository directories are ignored, so unrelated files in the
      // folder do not block a move.
      if (!core::is_valid_utf8(name) || !cache::parse_repo_dir_name(name)) continue;
      if (!names.contains(name)) {
        return refuse(fmt::format("move source contains unexpected repository {}", name));
      }
    }
  }
  return {};
}

// Keeps the plan's order, because the caller compares the result with the fresh units element by
// element.
std::vector<ProbeImportUnit> units_of(const std::vector<ProbeImportUnit>& units,
                                      std::string_view hf_repo) {
  std::vector<ProbeImportUnit> out;
  for (const ProbeImportUnit& u : units) {
    if (unit_hf_repo(u) == hf_repo) out.push_back(u);
  }
  return out;
}

}  // namespace

std::expected<std::vector<MoveReconcileItem>, CommandError> reconcile_move_source(
    const ImportPlan& plan, const manifest::Manifest* manifest, const ImportOperation& op) {
  // 1-3. The source is still the folder the preflight saw, in a place imports may take from.
  if (auto ok = validate_absolute_path(plan.path); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  const fs::path source = fs::canonical(fs::path(plan.path), ec);
  if (ec) return refuse(fmt::format("cannot resolve move source: {}", os_text(ec)));
  // Catches a path whose links now lead elsewhere, so the steps below work on the folder that was
  // probed.
  if (source.native() != plan.expected.canonical_path) {
    return refuse("move source no longer resolves to its preflight path");
  }
  const cache::CacheRoots roots = cache::cache_roots_for_manifest_readonly(manifest);
  const fs::path primary = fs::canonical(roots.primary.host_path, ec);
  if (ec) return refuse(fmt::format("cannot resolve primary cache folder: {}", os_text(ec)));
  struct stat primary_st {};
  if (::stat(primary.c_str(), &primary_st) != 0) {
    return refuse(fmt::format("cannot inspect primary cache: {}", os_text(errno)));
  }
  const OwnershipVerdict owner = classify_source_ownership(roots, source, primary);
  if (!owner.authorized)
    return refuse("move source is outside the fixed browse scope and cache roots");

  // 4-6.
  const std::set<std::string, std::less<>> selected(plan.selected_unit_ids.begin(),
                                                    plan.selected_unit_ids.end());
  std::map<fs::path, std::set<std::string>> expected_names;
  for (const ProbeRepository& repo : plan.expected.repositories) {
    // Here the selected folder is itself the repository. Its siblings lie outside the selection,
    // so its parent is not listed.
    if (repo.source_relative_path == ".") continue;
    const fs::path joined = source / repo.source_relative_path;
    const fs::path parent = joined.parent_path();
    if (parent.empty() || parent == joined) return refuse("repository source has no parent");
    const std::string name = joined.filename().native();
    if (name.empty()) return refuse("repository source has no name");
    // With source /m and the paths hub/models--a--b and hub/models--a--c, the map holds one key,
    // /m/hub, with both names.
    expected_names[parent].insert(name);
  }
  if (auto ok = check_residual_parents(expected_names, op); !ok) {
    return std::unexpected(ok.error());
  }

  // 7. Each repository moved already, still to move, or changed.
  const InspectionContext ctx{source, primary_st.st_dev, owner.ownership};
  const ImportCancelHook cancel = [&op]() -> std::expected<void, std::string> {
    if (auto ok = check_import_cancelled(op); !ok) return std::unexpected(ok.error().to_string());
    return {};
  };
  std::vector<MoveReconcileItem> items;
  for (const ProbeRepository& repo : plan.expected.repositories) {
    if (auto ok = live(op); !ok) return std::unexpected(ok.error());
    // One selected unit makes the whole repository chosen, since a move renames whole directories.
    const bool chosen = std::any_of(repo.unit_ids.begin(), repo.unit_ids.end(),
                                    [&](const std::string& id) { return selected.contains(id); });
    const fs::path dir =
        repo.source_relative_path == "." ? source : source / repo.source_relative_path;
    const std::string& id = repo.hf_repo;
    struct stat st {};
    // lstat does not follow a link, so a link left in the repository's place fails the directory
    // test below.
    if (::lstat(dir.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return refuse(fmt::format("cannot inspect residual repository {}: {}", id, os_text(errno)));
      }
      // An earlier attempt moves only selected repositories, so the absence of any other means the
      // source was changed.
      if (!chosen) {
        return refuse(
            fmt::format("unselected repository {} is absent from the residual move source", id));
      }
      items.emplace_back(MoveAlreadyMoved{repo});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      return refuse(fmt::format("residual repository {} is not a real directory", id));
    }
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec) {
      return refuse(fmt::format("cannot resolve residual repository {}: {}", id, os_text(ec)));
    }
    // The last component is no link, but a directory between it and the source could be one, so
    // the resolved path is tested again. Equality with the source is the "." case.
    if (canonical != source && !hostfs::check_path_prefix(canonical, source)) {
      return refuse(fmt::format("residual repository {} escaped the selected source", id));
    }
    auto described = describe_repository_dir(canonical);
    if (!described) return refuse(std::move(described.error()));
    auto fresh = walk_and_inspect_repository(*described, ctx, cancel);
    if (!fresh) return refuse(std::move(fresh.error()));
    const InspectedRepository& again = fresh->inspected;
    // Unselected repositories must match as well, although only chosen ones yield an item.
    if (again.plan.repository != repo || again.units != units_of(plan.expected.units, id)) {
      return refuse(fmt::format("repository {} changed since the move preflight", id));
    }
    if (chosen) items.emplace_back(MoveToMove{std::move(fresh->inspected.plan)});
  }
  return items;
}

}  // namespace tarn::import
