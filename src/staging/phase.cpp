/*
 * Announces staging phases as activity events and verifies a staged model's files against its
 * weights manifest. Verification settles the case without a manifest first, then picks the
 * directory, announces the phase, registers with the stage operation if there is one, and finally
 * hands the hashing to a blocking job whose result it awaits. The request and the work guard move
 * into that job, so nothing the hashing needs depends on the waiting coroutine.
 */
#include "staging/phase.hpp"

#include <fmt/format.h>

#include "cache/activity.hpp"
#include "cache/blocking_job.hpp"
#include "cache/private_model.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/util.hpp"

namespace tarn::staging {

void send_stage_phase_activity(const core::EventTarget& target, std::string_view phase,
                               std::optional<std::string> detail, std::string_view model_name,
                               std::string_view image_name,
                               std::optional<std::string> operation_id) {
  cache::ActivityEvent event;
  event.node_id = target.node_id;
  event.operation_id = std::move(operation_id);
  // For other phases event.activity stays unset, but the event is still queued with its node and
  // operation ids.
  if (phase == "staging_model" || phase == "pulling_image") {
    cache::Activity a;
    const bool model = phase == "staging_model";
    a.kind = model ? "model" : "image";
    a.name = std::string(model ? model_name : image_name);
    a.detail = std::move(detail);
    a.total_bytes = 0;
    a.transferred_bytes = 0;
    a.bytes_per_second = 0;
    a.updated_at = static_cast<std::int64_t>(core::now_epoch_ms());
    event.activity = std::move(a);
  }
  cache::queue_activity_event(target.events, event);
}

std::filesystem::path current_snapshot_dir(const std::filesystem::path& repo_dir) {
  if (auto rev = cache::read_repo_revision(repo_dir)) {
    // With an error code a failed look counts as "not a directory" instead of throwing, so a
    // missing or unreadable snapshot falls back to the repository directory.
    std::error_code ec;
    const auto snapshot = repo_dir / "snapshots" / *rev;
    if (std::filesystem::is_directory(snapshot, ec)) return snapshot;
  }
  return repo_dir;
}

// The parameters are values, not references, so that the coroutine's frame owns them while it is
// suspended.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, cache::WeightsError>> verify_staged_weights(
    core::EventTarget target, std::string repo_id, std::optional<cache::WeightsManifest> manifest,
    std::filesystem::path model_dir, std::optional<std::string> operation_id,
    std::shared_ptr<StageOperation> operation, bool force, std::vector<cache::CheckedFile> checked,
    std::optional<std::filesystem::path> confine,
    std::shared_ptr<std::vector<cache::CheckedFile>> seen) {
  using Verified = std::expected<void, cache::WeightsError>;
  // Success without a manifest means only that there was nothing to compare with: no file is
  // looked at.
  if (!manifest) {
    if (repo_id.starts_with(cache::kPrivateRepoPrefix)) {
      co_return std::unexpected(cache::WeightsError::other(fmt::format(
          "Private model \"{}\" is missing its controller manifest; refusing to use unverified "
          "private weights",
          repo_id)));
    }
    co_return Verified{};
  }
  cache::VerifyRequest req;
  req.snapshot_dir = current_snapshot_dir(model_dir);
  req.manifest = std::move(*manifest);
  req.node_id = target.node_id;
  req.force = force;
  req.checked = std::move(checked);
  req.confine = std::move(confine);
  req.seen = std::move(seen);
  if (operation_id) {
    req.reporter = cache::ActivityReporter::for_model(target, *operation_id, repo_id);
    req.reporter->begin_phase(cache::kVerifyingWeightsLabel);
  } else {
    send_stage_phase_activity(target, "staging_model", std::string(cache::kVerifyingWeightsLabel),
                              repo_id, "");
  }
  std::optional<StageWorkGuard> work;
  if (operation) {
    // Admission comes after the phase was announced, so a cancelled operation may still show the
    // verifying phase before this returns the canceled error.
    auto admitted = operation->begin_work();
    if (!admitted) co_return std::unexpected(cache::WeightsError::canceled());
    work.emplace(std::move(*admitted));
    req.operation = operation;
  }
  // The work guard lives in the job: a caller that stops waiting leaves the operation busy
  // until the hashing has really ended.
  auto job = [req = std::move(req),
              work = std::make_shared<std::optional<StageWorkGuard>>(std::move(work))] {
    return cache::verify_weights_manifest_blocking(req);
  };
  // If the job itself breaks down, the callback turns the reason into a WeightsError, so callers
  // handle that like any failed verification.
  co_return co_await cache::run_blocking_job(std::move(job), [](std::string why) {
    return Verified(std::unexpect, cache::WeightsError::panicked(std::move(why)));
  });
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
