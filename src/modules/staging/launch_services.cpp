#include "modules/staging/launch_services.hpp"

#include "core/compiler.hpp"
#include "link/engine_context.hpp"
#include "modules/staging/stage_context.hpp"
#include "staging/stage_model.hpp"

namespace tarn::modules::staging {

namespace {

namespace ts = tarn::staging;
using health::CommandError;

// Image staging is not part of this build yet: commands that need an image refuse them.
rt::Awaitable<std::expected<std::string, CommandError>> no_image_staging(
    std::string, std::optional<engine::LanRegistrySource>, std::optional<std::string>) {
  co_return std::unexpected(CommandError::unavailable("engine image staging is not available",
                                                      health::ErrorReportKind::Docker));
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
ts::LaunchServices launch_services_for(const link::CommandContext& ctx) {
  ts::LaunchServices s;
  s.target = ctx.event_target();
  s.manifest_path = ctx.manifest_path;
  s.engine = link::engine_context(ctx);
  // A launch stages into the primary cache with no stage operation and no direct download.
  s.stage_model = [&ctx](const engine::LaunchRecipePayload& p)
      -> rt::Awaitable<std::expected<ts::StagedModel, CommandError>> {
    auto staging = ts::stage_model(stage_context_for(ctx), p.model, p.hf_token, std::nullopt,
                                   p.source_plan, nullptr, false, ts::TargetStorage::Primary);
    co_return co_await std::move(staging);
  };
  s.stage_image = no_image_staging;
  return s;
}

ts::StageCommandServices stage_command_services_for(const link::CommandContext& ctx) {
  ts::StageCommandServices s;
  s.target = ctx.event_target();
  s.manifest_path = ctx.manifest_path;
  s.stage_model = [&ctx](const ts::StageResourcesPayload& p, std::shared_ptr<ts::StageOperation> op)
      -> rt::Awaitable<std::expected<void, CommandError>> {
    auto staging =
        ts::stage_model(stage_context_for(ctx), p.model, p.hf_token, p.operation_id, p.source_plan,
                        std::move(op), p.direct_download, p.target_storage);
    auto staged = co_await std::move(staging);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    co_return std::expected<void, CommandError>{};
  };
  s.stage_image = no_image_staging;
  return s;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::staging
