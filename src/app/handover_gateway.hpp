// The data gateway as the handover sees it: the production HandoverGateway over the
// gateway's facts and its process-wide stream state.
#pragma once

#include <memory>

#include "selfupdate/handover/gateway.hpp"
#include "selfupdate/update.hpp"

namespace tarn::app {

std::shared_ptr<selfupdate::HandoverGateway> make_handover_gateway();

// This process's facts for a self-update: its build, node lock, marker directory and
// gateway (the old generation's exit is the handover's default).
selfupdate::UpdateServices update_services();

}  // namespace tarn::app
