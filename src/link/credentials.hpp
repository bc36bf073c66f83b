// Process-wide wake-ups for the gateway's credential watchers. The controller link signals
// them after writing new credential files; each signal stores one wake-up, so a watcher that
// is busy returns at once from its next wait.
#pragma once

#include "core/rt.hpp"

namespace tarn::link {

// CREDENTIALS_CHANGED: data_gateway_cert.pem and data_token, or metrics_scrape_token.
rt::Notify& credentials_changed();
// MODEL_TRANSFER_TOKEN_CHANGED: model_transfer_token.
rt::Notify& model_transfer_token_changed();

}  // namespace tarn::link
