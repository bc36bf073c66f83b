// The recipe launch and the stage command bound to one command's session: model (and image)
// staging with the session's events, eviction advice and grant renewal.
#pragma once

#include "link/module.hpp"
#include "staging/launch.hpp"
#include "staging/stage_command.hpp"

namespace tarn::modules::staging {

// Both refer to `ctx`, which must outlive the command that uses them.
tarn::staging::LaunchServices launch_services_for(const link::CommandContext& ctx);
tarn::staging::StageCommandServices stage_command_services_for(const link::CommandContext& ctx);

}  // namespace tarn::modules::staging
