// The engine area's view of a controller connection, built from a command context: the
// node id, the runtime directory and the connection's event queue.
#pragma once

#include "engine/runtime.hpp"
#include "link/module.hpp"

namespace tarn::link {

// Events of engines started under this context go out on the context's connection.
engine::EngineContextPtr engine_context(const CommandContext& ctx);

}  // namespace tarn::link
