// Model staging bound to one command's session: its node and events, the host manifest,
// eviction advice and peer grant renewal through the link.
#pragma once

#include "link/module.hpp"
#include "staging/stage_model.hpp"

namespace tarn::modules::staging {

// The context refers to `ctx`, which must outlive every staging that uses it.
tarn::staging::StageContext stage_context_for(const link::CommandContext& ctx);

}  // namespace tarn::modules::staging
