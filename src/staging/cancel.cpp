#include "staging/cancel.hpp"

#include <sys/stat.h>

#include <cstring>

#include <fmt/format.h>

#include "cache/blocking_job.hpp"
#include "cache/claim.hpp"
#include "cache/copy.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/writer_names.hpp"
#include "core/compiler.hpp"
#include "core/util.hpp"
#include "staging/audit.hpp"
#include "staging/inventory.hpp"
#include "staging/operation.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingSuffix = ".staging-tmp";
constexpr std::string_view kRepoRequired = "purge_repo_required: a repo id is required";
constexpr std::string_view kSharedPurgeUnsupported =
    "shared purge requires a writable mounted-path origin on this node";

using ModuleError = health::CommandError;

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The root model staging stages into for this cache.
std::expected<fs::path, std::string> purge_root(const cache::CacheRoots& roots,
                                                TargetStorage storage) {
  if (storage == TargetStorage::Primary) return fs::path(roots.primary.host_path);
  if (roots.shared) {
    if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&roots.shared->value)) {
      return fs::path(path->host_path);
    }
  }
  return std::unexpected(std::string(kSharedPurgeUnsupported));
}

// In the shared origin, whether the repository folder is an incomplete one of this node's own:
// its record, a claim's or a final one, names `node_id`. Another node's folder stays whatever
// it holds (a claim's folder has no refs/main until that node publishes), and so does one
// whose refs or record could not be read: an answer of "incomplete" there would remove a
// published tree.
std::expected<bool, ModuleError> own_incomplete_shared_repo(const fs::path& repo_dir,
                                                            std::string_view node_id) {
  const auto unreadable = [](const core::IoError& e) {
    return ModuleError::message(fmt::format("purge: {}", e.to_string()),
                                health::ErrorReportKind::StorageDisk);
  };
  auto complete = cache::has_current_snapshot_checked(repo_dir);
  if (!complete) return std::unexpected(unreadable(complete.error()));
  if (*complete) return false;
  auto text = cache::read_repo_record_checked(repo_dir);
  if (!text) return std::unexpected(unreadable(text.error()));
  // No record, or none the worker wrote: not this node's.
  return *text && cache::record_node_id(**text) == node_id;
}

}  // namespace

std::string_view cleanup_text(StageCleanup c) {
  switch (c) {
    case StageCleanup::NotRequested:
      return "not_requested";
    case StageCleanup::Absent:
      return "absent";
    case StageCleanup::Purged:
      return "purged";
    case StageCleanup::Blocked:
      return "blocked";
  }
  return "not_requested";
}

json::Value stop_status_json(bool found, StageCleanup cleanup) {
  json::Object o;
  o["acknowledged"] = true;
  o["stopped"] = true;
  o["found"] = found;
  o["cleanup"] = cleanup_text(cleanup);
  return o;
}

std::expected<bool, std::string> remove_purged_repo_dir(const fs::path& path) {
  if (!is_real_directory(path)) return false;
  notify_removal(path);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(fmt::format("purge_delete_failed: {}", ec.message()));
  cache::remove_repo_lock(path);
  return true;
}

std::expected<PurgeOutcome, ModuleError> purge_staged_repo(const fs::path& root,
                                                           std::string_view repo_id,
                                                           TargetStorage storage,
                                                           std::string_view node_id) {
  if (core::trim(repo_id).empty())
    return std::unexpected(ModuleError::message(std::string(kRepoRequired)));
  const std::string dir = cache::repo_dir_name(repo_id);
  // The cache watcher counts what follows as the worker's own change.
  const cache::RepoChangeGuard change = cache::begin_repo_change(repo_id);
  const fs::path hub = cache::hub_dir(root);
  PurgeOutcome outcome;
  // The other generation's staging: its trees and record are its own. Another node's record
  // in the shared origin is no sign of it.
  if (cache::other_generation_claim(hub / dir, own_claims_writer(storage, node_id))) {
    outcome.held_by_other_generation = true;
    return outcome;
  }

  // In the shared origin only this writer's own staging directories go: another node's may
  // hold its transfer in progress, and its partial files are its own to resume.
  const auto writer = own_claims_writer(storage, node_id);
  const std::string own_suffix =
      writer ? cache::writer_staging_path("", std::string(*writer)).native() : std::string();
  const auto own = [&](std::string_view name) { return !writer || name.ends_with(own_suffix); };
  // Names as the file system has them, so an entry whose name is not UTF-8 is still found.
  const auto names_in = [](const fs::path& dir, const auto& wanted) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().native();
      if (wanted(name)) out.push_back(std::move(name));
    }
    return out;
  };
  const auto remove_each =
      [&](const fs::path& dir,
          const std::vector<std::string>& names) -> std::optional<ModuleError> {
    for (const std::string& name : names) {
      auto removed = remove_purged_repo_dir(dir / name);
      if (!removed) return ModuleError::message(std::move(removed.error()));
      outcome.leftovers_removed = outcome.leftovers_removed || *removed;
    }
    return std::nullopt;
  };

  // The per-file staging directory, reached only through a real ".staging-tmp" directory: in
  // the primary cache whole, in the shared origin this writer's revisions in it.
  const fs::path file_staging = hub / kStagingSuffix;
  if (is_real_directory(file_staging)) {
    if (!writer) {
      if (auto failed = remove_each(file_staging, {dir}))
        return std::unexpected(std::move(*failed));
    } else if (is_real_directory(file_staging / dir)) {
      const auto revisions = names_in(file_staging / dir, own);
      if (auto failed = remove_each(file_staging / dir, revisions))
        return std::unexpected(std::move(*failed));
    }
  }

  const std::string prefix = dir + std::string(kStagingSuffix);
  // A tree another node answered on, which a failed swap-back spared in this writer's link
  // sibling, stays until it is back under its name.
  const auto leftovers = names_in(hub, [&](std::string_view name) {
    return name.starts_with(prefix) && own(name) &&
           cache::settle_undone_swap(hub / name, hub / dir).has_value();
  });
  if (auto failed = remove_each(hub, leftovers)) return std::unexpected(std::move(*failed));

  // A complete repository stays, and so does a folder the worker does not own: an incomplete
  // one may be another tool's download in progress.
  const fs::path repo_dir = hub / dir;
  auto purgeable = storage == TargetStorage::Primary
                       ? std::expected<bool, ModuleError>(!cache::has_current_snapshot(repo_dir) &&
                                                          cache::has_repo_lock(repo_dir))
                       : own_incomplete_shared_repo(repo_dir, node_id);
  if (!purgeable) return std::unexpected(std::move(purgeable.error()));
  if (*purgeable) {
    auto removed = remove_purged_repo_dir(repo_dir);
    if (!removed) return std::unexpected(ModuleError::message(std::move(removed.error())));
    outcome.repo_dir_removed = *removed;
  }
  // The record a killed staging left for a folder it never made.
  if (storage == TargetStorage::Primary && cache::drop_unfinished_claim(repo_dir)) {
    outcome.repo_dir_removed = true;
  }
  return outcome;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> cancel_stage_resources(StageControlCommand command,
                                                            std::filesystem::path manifest_path,
                                                            std::string node_id) {
  // 1. Stop the operation and wait until it has really stopped.
  bool found = false;
  if (auto op = find_stage_operation(command.operation_id)) {
    op->cancel();
    if (co_await op->wait_stopped() == StageOperationState::Abandoned) {
      co_return std::unexpected(ModuleError::message(fmt::format(
          "Staging stop not confirmed for {}; the target remains retained", command.operation_id)));
    }
    found = true;
  }
  if (!command.purge) co_return stop_status_json(found, StageCleanup::NotRequested);
  if (auto refused = check_purge_target(command)) {
    co_return std::unexpected(ModuleError::bad_payload(std::move(*refused)));
  }

  // 2. The repository's target, taken without waiting.
  const ModelTarget target{*command.repo_id, command.target_storage};
  auto lock = cache::model_target_lock(target_kind(target.storage), target.repo_id);
  if (!lock) co_return std::unexpected(ModuleError::message(std::move(lock.error())));
  std::optional<cache::ModelTargetLock::Guard> held = lock->try_lock();
  if (!held) co_return stop_status_json(found, StageCleanup::Blocked);
  // An operation registered for the target but still waiting for its lock counts as a holder.
  auto registered = target_registered(target);
  if (!registered) co_return std::unexpected(ModuleError::message(std::move(registered.error())));
  if (*registered) co_return stop_status_json(found, StageCleanup::Blocked);

  // 3. Purge under the lock.
  cache::CacheRoots roots = cache::current_cache_roots(manifest_path);
  auto root = purge_root(roots, target.storage);
  if (!root) co_return std::unexpected(ModuleError::message(std::move(root.error())));
  auto job = [root = *root, repo = target.repo_id, storage = target.storage,
              node_id = std::move(node_id)] {
    return purge_staged_repo(root, repo, storage, node_id);
  };
  auto on_throw = [](std::string text) -> std::expected<PurgeOutcome, ModuleError> {
    return std::unexpected(ModuleError::message(fmt::format("purge task panicked: {}", text)));
  };
  // The purge runs to its end even when the command is aborted meanwhile (leftovers go in
  // moments), and the wait holds the target lock until then: a staging of the repository
  // that the controller sends again starts only once nothing of the purge runs any more.
  auto outcome = co_await cache::run_blocking_job(std::move(job), on_throw);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (outcome->held_by_other_generation) co_return stop_status_json(found, StageCleanup::Blocked);
  if (outcome->any()) co_await refresh_model_inventory(std::move(roots));
  held.reset();
  co_return stop_status_json(found, outcome->any() ? StageCleanup::Purged : StageCleanup::Absent);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
