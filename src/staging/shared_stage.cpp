/*
 * Guards what a staging puts into a model repository, before, during and after it is placed. Files
 * named by a weights manifest are hashed in the staging directory, and their stamps go into a list
 * shared through a pointer. The tree placer compares those stamps with the files again just before
 * placing, and the completion check takes the same list so that it can count files already hashed.
 * That list must therefore be filled before the placer runs. When the result fails, the take-back
 * first asks whether another writer relies on the revision.
 */
#include "staging/shared_stage.hpp"

#include <fmt/format.h>

#include "cache/activity.hpp"
#include "cache/blocking_job.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "staging/phase.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

CommandError unreadable_in_origin(std::string_view repo, const core::IoError& e) {
  return CommandError::message(
      fmt::format("Model \"{}\" cannot be read in the shared origin: {}", repo, e.to_string()),
      ErrorReportKind::StorageDisk);
}

bool content_differs(const cache::WeightsError& e) {
  return e.kind() == cache::WeightsError::Kind::Mismatch && !e.unreadable();
}

std::optional<fs::path> shared_confinement(TargetStorage target, const fs::path& repo_dir) {
  if (target == TargetStorage::Primary) return std::nullopt;
  return repo_dir;
}

std::shared_ptr<cache::RepoClaim> claim_for_staging(const fs::path& repo_dir,
                                                    const RepoBefore& before, bool shared,
                                                    bool link, std::string_view record) {
  if (!before.existed) return cache::RepoClaim::take(repo_dir, record, shared);
  // An absent record alone does not prove that none stands, since a failed read leaves it empty
  // too; the test of `unreadable` keeps such a folder from being claimed for replacement.
  if (shared && link && !before.record && !before.unreadable)
    return cache::RepoClaim::take_standing(repo_dir, record);
  return nullptr;
}

std::expected<std::vector<cache::CheckedFile>, cache::CacheCopyError> LinkPrecheck::operator()(
    const fs::path& snapshot) const {
  // Without a manifest there is nothing to hash: the empty list is a success, and callers go on
  // with no file marked as checked.
  if (!manifest) return std::vector<cache::CheckedFile>{};
  // Declared outside the block because the progress callback points into it for as long as the
  // hashing runs.
  std::optional<cache::ActivityReporter> reporter;
  if (operation_id) {
    reporter = cache::ActivityReporter::for_model(target, *operation_id, repo);
    reporter->begin_phase(cache::kVerifyingWeightsLabel);
  }
  const cache::HashProgress progress = [&](std::uint64_t n) {
    return cache::report_verification_progress(operation.get(), reporter ? &*reporter : nullptr, n,
                                               manifest->total_size);
  };
  auto checked = cache::check_staged_files(snapshot, *manifest, progress);
  // The returned copy error carries only the text; the typed error is kept through the shared
  // pointer, so it also reaches the caller when a copy of this object ran the check.
  if (!checked) {
    *failure = checked.error();
    return std::unexpected(cache::CacheCopyError::message(checked.error().to_string()));
  }
  return std::move(*checked);
}

std::expected<BesideStaged, cache::CacheCopyError> stage_beside_checked(
    const fs::path& referenced, const fs::path& dest, const cache::LinkProgress& progress,
    const std::string& writer, const cache::EntryFilter& leave_out, const LinkPrecheck& precheck,
    const std::shared_ptr<std::vector<cache::CheckedFile>>& prechecked) {
  auto staged = stage_beside(referenced, dest, progress, writer, leave_out);
  if (!staged) return staged;
  auto checked = precheck(staged->snapshot);
  if (!checked) return std::unexpected(std::move(checked.error()));
  *prechecked = *checked;
  // Matched by path: a staged file the manifest does not name keeps its state, while a named one
  // takes the identity and stamp of the very file that was hashed.
  for (auto& f : staged->files) {
    for (const auto& c : *checked) {
      if (c.path != f.path) continue;
      f.verified = true;
      f.checked = c.stamp.id;
      f.stamp = c.stamp;
    }
  }
  return staged;
}

StagedDirChecks checked_link_checks(const cache::EntryFilter& leave_out,
                                    const LinkPrecheck& precheck,
                                    std::shared_ptr<std::vector<cache::CheckedFile>> prechecked) {
  StagedDirChecks checks;
  checks.leave_out = leave_out;
  // Captured by value, as the callback outlives this call; the copied precheck still shares its
  // failure slot with the original.
  checks.before_place = [precheck, prechecked = std::move(prechecked)](
                            const fs::path& staging) -> std::expected<void, cache::CacheCopyError> {
    const auto revision = cache::read_repo_revision(staging);
    if (!revision) return {};
    auto checked = precheck(staging / "snapshots" / *revision);
    if (!checked) return std::unexpected(std::move(checked.error()));
    *prechecked = std::move(*checked);
    return {};
  };
  return checks;
}

cache::TreePlacer checked_tree_placer(
    const std::shared_ptr<cache::RepoClaim>& claim,
    std::shared_ptr<const std::vector<cache::CheckedFile>> checked) {
  // The shared list is read when the placer runs, not when it is made, so it sees what the check
  // before placing stored there.
  return [claim, checked](const fs::path& staging, const std::optional<cache::InodeId>& built)
             -> std::expected<void, cache::CacheCopyError> {
    std::vector<cache::InodeId> ids;
    if (!checked->empty()) {
      const auto revision = cache::read_repo_revision(staging);
      if (!revision)
        return std::unexpected(cache::CacheCopyError::failed("staged copy has no valid revision"));
      for (const auto& c : *checked) {
        // A file swapped under the same name has another inode and so another stamp. With two
        // checked files and the second swapped, the loop returns before put_tree and nothing is
        // placed.
        const auto now = cache::file_stamp_at(staging / "snapshots" / *revision / c.path);
        if (!now || *now != c.stamp) {
          return std::unexpected(cache::CacheCopyError::message(
              fmt::format(fmt::runtime(cache::kStagedFileReplacedText), c.path)));
        }
        ids.push_back(c.stamp.id);
      }
    }
    return claim->put_tree(staging, *cache::FsOps::real(), built, ids);
  };
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, cache::WeightsError>> check_completion(CompletionCheck c) {
  // Reads the list anew on each call, so files added by the loop below count in the next check.
  // The captured `c` is a by-value parameter and lives in the coroutine frame across the awaits.
  const auto verify = [&] {
    return verify_staged_weights(c.target, c.repo, c.manifest, c.checked, c.operation_id,
                                 c.operation, true, *c.prechecked, c.confine, c.seen);
  };
  auto verified = co_await verify();
  // Each round mends the one file the error names: if "a" and then "b" are reported wrong, two
  // replacements and three checks are made. An unreadable file or an error without a name ends the
  // loop, as no replacement would answer it.
  while (!verified && c.placed && content_differs(verified.error()) && verified.error().file()) {
    const std::string file = *verified.error().file();
    const auto replace = [&] { return cache::replace_with_checked(c.repo_dir, *c.placed, file); };
    const auto replaced = co_await cache::run_blocking_step(replace);
    // With no checked file to put there, the last failed check is what the caller gets.
    if (!replaced) break;
    c.prechecked->push_back(*replaced);
    verified = co_await verify();
  }
  co_return verified;
}
TARN_ASIO_FRAME_WARNING_ON

void take_back_own(const fs::path& repo_dir, const RepoBefore& before, std::string_view node_id,
                   const cache::PlacedSnapshot& own, bool files,
                   const std::optional<std::string>& failed_file) {
  // Asked before anything is removed, and for both modes: once another writer relies on the
  // revision, refs/main stays as well.
  if (trusted_by_another_writer(repo_dir, before, node_id, own.revision)) return;
  if (!files) {
    // Only refs/main goes back, to the text it held at this staging's write.
    cache::PlacedSnapshot ref_only = own;
    // Emptied on a copy, so the caller's record of what was placed stays whole.
    ref_only.files.clear();
    cache::take_back_placed(repo_dir, ref_only);
    return;
  }
  cache::take_back_placed(repo_dir, own);
  if (failed_file)
    cache::take_back_kept(repo_dir, own, repo_dir / "snapshots" / own.revision / *failed_file);
}

}  // namespace tarn::staging
