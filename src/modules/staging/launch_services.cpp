/*
 * Binds model and image staging to the session of one command. The two builders fill a service
 * struct with plain values copied from the context and with coroutine callbacks that the launch or
 * stage code calls later. Model callbacks build a new stage context for each call, and both
 * builders share one image stager. The callbacks hold the context by reference, so it must stay
 * alive until the last of them has finished.
 */
#include "modules/staging/launch_services.hpp"

#include "core/compiler.hpp"
#include "link/engine_context.hpp"
#include "link/grant_refresh.hpp"
#include "link/register.hpp"
#include "modules/staging/stage_context.hpp"
#include "staging/image.hpp"
#include "staging/stage_model.hpp"

namespace tarn::modules::staging {

TARN_ASIO_FRAME_WARNING_OFF
namespace {

namespace ts = tarn::staging;
using health::CommandError;

// Image staging with the session's events, registry grant renewal and images report.
ts::ImageStager image_stager_for(const link::CommandContext& ctx) {
  // The captured reference lives in the lambda object, not in the coroutine frame, so the stager
  // itself must also stay alive while a call to it is suspended.
  return [&ctx](std::string image, std::optional<engine::LanRegistrySource> source,
                std::optional<std::string> operation_id)
             -> rt::Awaitable<std::expected<std::string, CommandError>> {
    ts::ImageStagingContext c;
    c.runtime_dir = ctx.runtime_dir;
    c.target = ctx.event_target();
    c.refresh = link::grant_refresher(ctx);
    c.report_local_images = [&ctx]() -> rt::Awaitable<void> {
      co_await link::report_local_images(ctx);
    };
    auto staging =
        ts::stage_image(std::move(c), std::move(image), std::move(source), std::move(operation_id));
    co_return co_await std::move(staging);
  };
}

}  // namespace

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
  s.stage_image = image_stager_for(ctx);
  return s;
}

// Unlike the launch, the stage command passes on the payload's operation id, direct download
// choice and target storage, together with the shared operation.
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
    // The caller only learns success or failure; the staged model's details are dropped here.
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    co_return std::expected<void, CommandError>{};
  };
  s.stage_image = image_stager_for(ctx);
  return s;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::staging
