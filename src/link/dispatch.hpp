// The receive loop's handler of one text frame from the controller: the registration
// answers, the correlated replies that other subsystems wait for, and a command task for
// every other command. It never waits for a command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/guarded.hpp"
#include "core/rt.hpp"
#include "gateway/facts.hpp"
#include "link/module.hpp"
#include "link/registry.hpp"
#include "link/services.hpp"

namespace tarn::link {

// The session's running command tasks, shared with its teardown.
using CommandTaskList = core::Guarded<std::vector<rt::Task<void>>>;

struct ContinueReading {
  bool operator==(const ContinueReading&) const = default;
};
struct RegistrationRejected {
  bool operator==(const RegistrationRejected&) const = default;
};
struct LeaderRedirect {
  std::string url;
  bool operator==(const LeaderRedirect&) const = default;
};
// A release from which a matching worker can be fetched.
struct HealRelease {
  std::string release_base;
  std::string build_id;
  bool operator==(const HealRelease&) const = default;
};
struct ProtocolMismatchRejection {
  std::string expected_revision;
  std::string received_revision;
  std::optional<HealRelease> heal;
  bool operator==(const ProtocolMismatchRejection&) const = default;
};

// Keep reading, or the outcome that ends the session.
using FrameOutcome =
    std::variant<ContinueReading, RegistrationRejected, LeaderRedirect, ProtocolMismatchRejection>;

// Credential files written on `controller:register_ack`, in the identity directory.
using gateway::kDataGatewayCertFile;
using gateway::kDataTokenFile;
using gateway::kMetricsScrapeTokenFile;
inline constexpr std::string_view kModelTransferTokenFile = "model_transfer_token";

// Frames that are not envelopes, and types that are neither known nor "cmd:", are ignored
// silently. Command tasks are spawned on the current executor.
rt::Awaitable<FrameOutcome> dispatch_controller_message(
    std::string_view text, SharedRegistry registry, std::shared_ptr<const CommandContext> ctx,
    CommandTaskList& tasks, std::shared_ptr<const LinkServices> services);

}  // namespace tarn::link
