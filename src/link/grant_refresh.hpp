// Asking the controller for a fresh peer transfer grant: the request goes up as
// worker:transfer_grant_refresh_request and the controller's answer (a grant or a refusal)
// comes back through the reply registry.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/rt.hpp"
#include "link/module.hpp"
#include "staging/grants.hpp"

namespace tarn::link {

inline constexpr std::chrono::seconds kGrantRefreshWait{15};
inline constexpr std::string_view kGrantRegistryUnavailable =
    "grant refresh registry is unavailable";
inline constexpr std::string_view kGrantReplyClosed =
    "controller closed the grant refresh response";
inline constexpr std::string_view kGrantRefreshTimedOut =
    "controller timed out refreshing the peer grant";

// Sends the request ("{node}-grant-{ms}-{seq}", seq from 1 per process) and waits up to
// `wait` for the reply: the new grant, or the refusal's or the failure's text.
rt::Awaitable<std::expected<std::string, std::string>> request_grant_refresh(
    const CommandContext& ctx, staging::GrantSubject subject,
    std::chrono::steady_clock::duration wait = kGrantRefreshWait);

// The refresh function the staging area takes, bound to this session's context.
staging::GrantRefreshFn grant_refresher(
    const CommandContext& ctx, std::chrono::steady_clock::duration wait = kGrantRefreshWait);

}  // namespace tarn::link
