// The data gateway as the handover sees it: the production HandoverGateway over the
// gateway's facts and its process-wide stream state.
#pragma once

#include <memory>

#include "selfupdate/handover/gateway.hpp"

namespace tarn::app {

std::shared_ptr<selfupdate::HandoverGateway> make_handover_gateway();

}  // namespace tarn::app
