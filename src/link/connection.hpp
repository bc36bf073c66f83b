// The controller connection loop: keeps the worker connected to its controller for the
// life of the daemon. It starts the process's long-lived network services once, then
// repeats: load the identity, choose the controller address, run one session, act on how
// it ended (re-enrollment, leader redirect, protocol mismatch) and wait.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "discovery/discovery.hpp"
#include "identity/identity.hpp"
#include "link/ca_recovery.hpp"
#include "link/run_config.hpp"
#include "link/session.hpp"

namespace tarn::link {

using Duration = std::chrono::steady_clock::duration;

// The fixed waits of the loop. Tests shrink them.
struct LinkTimings {
  SessionTimings session;
  Duration ended = std::chrono::seconds(1);
  Duration rejected = std::chrono::seconds(30);
  Duration refused = std::chrono::seconds(30);
  Duration mismatch = std::chrono::seconds(900);
  Duration max_backoff = std::chrono::seconds(30);
  Duration redirect_pause = std::chrono::milliseconds(250);
  Duration self_heal_restart_wait = std::chrono::seconds(30);
  Duration discovery_window = std::chrono::seconds(10);
};

// The fixed wait per outcome (a leader redirect's 1 s is replaced by the redirect pause).
Duration reconnect_delay(const SessionOutcome& outcome, const LinkTimings& t = {});

// Stores the build id of a protocol self-heal attempt (never cleared); a poisoned lock
// stores nothing.
void record_self_heal_build(std::string build_id);
// The last recorded attempt; nothing when none or poisoned.
std::optional<std::string> last_self_heal_build();

// The service-manager status lines of the loop.
std::string self_heal_status(std::string_view build);
std::string mismatch_status(std::string_view expected, std::string_view received);

using RunSessionFn = std::function<rt::Awaitable<SessionResult>(
    SessionTimings, std::string, identity::Identity, std::shared_ptr<const SessionConfig>)>;
using ReenrollFn = std::function<rt::Awaitable<bool>(std::optional<std::filesystem::path>,
                                                     std::string, std::optional<std::string>)>;
using SelfHealFn =
    std::function<rt::Awaitable<std::expected<json::Value, std::string>>(json::Value)>;
// First-answer LAN broadcast (window, cluster, discovery port).
using DiscoverFn = std::function<rt::Awaitable<std::optional<discovery::DiscoveredController>>(
    Duration, std::string, std::uint16_t)>;
// Recovery after the controller stopped presenting the pinned CA (run config, URL, identity).
using CaRecoveryFn = std::function<rt::Awaitable<CaRecovery>(const RunConfig&, std::string,
                                                             const identity::Identity&)>;

struct LinkDeps {
  std::shared_ptr<const SessionConfig> session;
  std::filesystem::path identity_dir;
  LinkTimings timings;
  // Spawns the process's network services once per call (certificate renewal, data
  // gateway, model-transfer listener); they run on their own.
  std::function<void()> start_process_services;
  // Moves the model-transfer listener aside for the health-port hand-over: aborts it,
  // awaits the given wait (the health endpoint giving up its port), and spawns it again.
  // Unset: there is no listener to move.
  std::function<rt::Awaitable<void>(std::function<rt::Awaitable<void>()>)>
      restart_model_transfer_listener;
  RunSessionFn run_session = link::run_session;
  // Local re-enrollment from the controller-published token file.
  ReenrollFn reenroll;
  // Prepares and starts the update to a signed worker build (request {"url", "version"});
  // unset while this build has no release path, so a mismatch waits for an operator.
  SelfHealFn self_heal_update;
  // Finds a controller on the LAN when no address is configured or enrolled.
  DiscoverFn discover;
  CaRecoveryFn ca_recovery;
  // The jitter added when the delay grows: 0-999 ms from the clock.
  std::function<Duration()> jitter;
  // Every wait of the loop goes through here.
  std::function<rt::Awaitable<void>(Duration)> sleep;
  // This build's id (for the self-heal target choice).
  std::string build_id;
  // The update marker's directory ("workerd-update.json").
  std::filesystem::path update_state_dir;
  // Ends the process (an aborted handover replacement); default: flush and exit.
  std::function<void(int)> exit_process;
};

// Fills the defaults of every unset member (re-enrollment, jitter, sleep, marker dir).
LinkDeps with_defaults(LinkDeps deps);

// Returns only with an error (the identity cannot be loaded). After a rejected LAN
// re-enrollment it makes no further attempt and never returns.
rt::Awaitable<core::Status> run_controller_link(LinkDeps deps);

}  // namespace tarn::link
