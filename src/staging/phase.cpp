#include "staging/phase.hpp"

#include <fmt/format.h>

#include "cache/activity.hpp"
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

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, cache::WeightsError>> verify_staged_weights(
    core::EventTarget target, std::string repo_id, std::optional<cache::WeightsManifest> manifest,
    std::filesystem::path model_dir) {
  if (!manifest) {
    if (repo_id.starts_with(cache::kPrivateRepoPrefix)) {
      co_return std::unexpected(cache::WeightsError::other(fmt::format(
          "Private model \"{}\" is missing its controller manifest; refusing to use unverified "
          "private weights",
          repo_id)));
    }
    co_return std::expected<void, cache::WeightsError>{};
  }
  std::filesystem::path dir = model_dir;
  if (auto rev = cache::read_repo_revision(model_dir)) {
    std::error_code ec;
    if (std::filesystem::is_directory(model_dir / "snapshots" / *rev, ec)) {
      dir = model_dir / "snapshots" / *rev;
    }
  }
  send_stage_phase_activity(target, "staging_model", std::string("verifying weights"), repo_id, "");
  cache::VerifyRequest req;
  req.snapshot_dir = std::move(dir);
  req.manifest = std::move(*manifest);
  req.node_id = target.node_id;
  co_return co_await cache::verify_weights_manifest(std::move(req));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
