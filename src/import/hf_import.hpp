// Importing one selected repository of a Hugging Face cache source into the primary hub, in
// one of three modes: move renames the whole repository directory into the hub; link and
// copy build an import staging directory holding only the selected files (hard links, or
// copies that resume where an earlier attempt stopped) and publish them into the
// repository's snapshot. Each import holds the repository's model target lock and marks the
// change as the worker's own while it writes.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cache/activity.hpp"
#include "cache/blocking_job.hpp"
#include "cache/ownership.hpp"
#include "cache/publish.hpp"
#include "core/compiler.hpp"
#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "import/operation.hpp"
#include "import/plan.hpp"

namespace tarn::import {

inline constexpr std::string_view kMovingLabel = "moving model repository";
inline constexpr std::string_view kCopyingSelectedLabel = "copying selected model files";
inline constexpr std::string_view kLinkingSelectedLabel = "linking selected model files";

// Where an import reports to and how it touches the file system.
struct HfImportContext {
  // The node id written into ownership markers and the session's events.
  core::EventTarget target;
  std::shared_ptr<cache::FsOps> ops = cache::FsOps::real();
};

using SelectedUnitIds = std::set<std::string, std::less<>>;

TARN_ASIO_FRAME_WARNING_OFF
// One blocking step of an import; a throw becomes the step's task failure "{context}:
// panicked: {what}".
template <class F>
rt::Awaitable<std::invoke_result_t<F&>> run_import_job(F job, std::string_view context) {
  using R = std::invoke_result_t<F&>;
  auto on_throw = [context = std::string(context)](std::string why) -> R {
    return std::unexpected(ModelImportError::task_panicked(context, why));
  };
  co_return co_await cache::run_blocking_job(std::move(job), std::move(on_throw));
}
TARN_ASIO_FRAME_WARNING_ON

// The model target lock of ("primary", hfRepo) while it is held; the mutex lives as long as
// its guard.
struct HeldImportTarget {
  cache::ModelTargetLock lock;
  cache::ModelTargetLock::Guard guard;
};
// Waits for the lock, or fails with Cancelled as soon as the operation is cancelled; a
// registry failure is Lock.
rt::Awaitable<std::expected<HeldImportTarget, ModelImportError>> acquire_import_target(
    std::string hf_repo, std::shared_ptr<ImportOperation> op);

// `primary_root` is canonical.
rt::Awaitable<std::expected<PublishedRepository, ModelImportError>> import_hf_repository(
    RepositoryPlan plan, ImportMode mode, SelectedUnitIds selected,
    std::filesystem::path primary_root, std::shared_ptr<ImportOperation> op, HfImportContext ctx);

// Blocking: the source directory becomes the staging directory by rename, then the
// destination; a failed publication puts the source back where it can.
std::expected<void, ModelImportError> move_repository(
    const ProbeRepository& repository, const std::filesystem::path& source,
    const std::filesystem::path& staging, const std::filesystem::path& dest,
    cache::ActivityReporter reporter, const ImportOperation& op, std::string_view node_id,
    cache::FsOps& ops = *cache::FsOps::real());

// Blocking. A move cut short after `source` was renamed into the repository's staging
// directory while the destination is absent: none when there is no staging directory.
// When it holds the repository the probe described (its refs/main at the revision, the
// snapshot present, the probe's volume) it is published as `dest`; otherwise, or when the
// publication fails, it is put back at `source` and the failure returned.
std::expected<std::optional<PublishedRepository>, ModelImportError> finish_interrupted_move(
    const ProbeRepository& repository, const std::filesystem::path& source,
    const std::filesystem::path& dest, const ImportOperation& op, std::string_view node_id,
    cache::FsOps& ops = *cache::FsOps::real());

// Blocking: the selected files (sorted by relative path) linked or copied into the staging
// directory under their relative paths, each reopened below `source_root` (the selected
// folder) as the walk listed it.
std::expected<void, ModelImportError> stage_selected_files(const std::vector<SnapshotFile>& files,
                                                           const std::filesystem::path& source_root,
                                                           const std::filesystem::path& staging,
                                                           ImportMode mode,
                                                           const ImportOperation& op,
                                                           cache::ActivityReporter reporter);

}  // namespace tarn::import
