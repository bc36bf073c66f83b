// Asking the controller before evicting: the candidates go up as one advice request, and the
// controller's answer (the models that may go) comes back through the reply registry.
// No answer in time means nothing may be deleted.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cache/eviction.hpp"
#include "core/rt.hpp"
#include "link/envelope.hpp"
#include "link/module.hpp"

namespace tarn::link {

// Sends worker:eviction_advice_request ("{node}-{ms}-{seq}") and waits up to `wait` for the
// allowed list; an empty list on time-out, a poisoned registry or a dropped reply.
rt::Awaitable<std::vector<EvictionAllowedModel>> request_eviction_advice(
    const CommandContext& ctx, std::string disk_id, double needed_gb,
    std::vector<cache::EvictionCandidate> candidates,
    std::chrono::steady_clock::duration wait = cache::kEvictionAdviceWait);

}  // namespace tarn::link
