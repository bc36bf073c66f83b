/*
 * Builds a shared engine context whose event callback holds its own copy of the connection's event
 * queue handle, so it does not refer back to `ctx`.
 */
#include "link/engine_context.hpp"

namespace tarn::link {

engine::EngineContextPtr engine_context(const CommandContext& ctx) {
  return std::make_shared<const engine::EngineContext>(
      engine::EngineContext{ctx.worker_id, ctx.runtime_dir,
                            [events = ctx.events](std::string_view type, json::Value payload) {
                              events.offer_event(type, std::move(payload));
                            }});
}

}  // namespace tarn::link
