/*
 * Builds the context that model staging uses to reach the controller during a command: event
 * target, manifest path, eviction advice and grant renewal.
 */
#include "modules/staging/stage_context.hpp"

#include "core/compiler.hpp"
#include "link/eviction_advice.hpp"
#include "link/grant_refresh.hpp"

namespace tarn::modules::staging {

namespace ts = tarn::staging;

TARN_ASIO_FRAME_WARNING_OFF
tarn::staging::StageContext stage_context_for(const link::CommandContext& ctx) {
  ts::StageContext c;
  c.target = ctx.event_target();
  c.manifest_path = ctx.manifest_path;
  // Asks over the link and waits for the answer, then moves each allowed repository and revision
  // into the staging code's own type. An empty answer gives an empty list, so nothing is allowed.
  c.advice = [&ctx](std::string disk_id, double needed_gb,
                    std::vector<cache::EvictionCandidate> candidates,
                    std::chrono::steady_clock::duration wait)
      -> rt::Awaitable<std::vector<ts::AllowedEviction>> {
    auto asked = link::request_eviction_advice(ctx, std::move(disk_id), needed_gb,
                                               std::move(candidates), wait);
    auto allowed = co_await std::move(asked);
    std::vector<ts::AllowedEviction> out;
    for (auto& a : allowed) out.push_back({std::move(a.hf_repo), std::move(a.revision)});
    co_return out;
  };
  c.refresh = link::grant_refresher(ctx);
  return c;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::staging
