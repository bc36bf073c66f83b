// Installing a signed new build of the worker and bringing it into service: by a restart
// when the data gateway is off, by a live handover to a replacement process when it runs,
// so that relayed engine traffic is not cut. Plain values in, a command result out; the
// composition root supplies this process's facts and its gateway.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "selfupdate/handover/error.hpp"
#include "selfupdate/handover/gateway.hpp"
#include "selfupdate/handover/old_generation.hpp"

namespace tarn::selfupdate {

inline constexpr const char* kStagedExecutableName = "tarnwell-worker.incoming";
inline constexpr const char* kStagedSignatureName = "tarnwell-worker.incoming.minisig";
inline constexpr const char* kReleaseName = "tarnwell-worker";
inline constexpr std::chrono::milliseconds kRestartDelay{250};

// What an update needs of the process it runs in.
struct UpdateServices {
  std::string build_id;             // the running build, the reference of the verification
  std::filesystem::path node_lock;  // the node lock file
  std::filesystem::path state_dir;  // where the update marker lives
  std::filesystem::path exe;        // the executable to replace; empty: the running one
  std::shared_ptr<HandoverGateway> gateway;
  // Ends the process (restart, and after a committed handover); default: flush and exit.
  std::function<void(int)> exit_process;
  std::chrono::milliseconds restart_delay = kRestartDelay;
  OldGenerationTimings timings;
};

// The sources a command payload names; a member that is not text counts as absent.
struct UpdateRequest {
  std::optional<std::string> url;  // "url", else "binaryUrl"
  std::optional<std::string> signature;
  std::optional<std::string> signature_url;
  std::optional<std::string> binary;
  std::optional<std::string> signature_path;
  std::optional<std::string> version;
};
UpdateRequest read_update_request(const json::Value& payload);

// A handover failure as a command error: its display text, with the disk domain for the
// storage failures.
health::CommandError handover_error_to_module_error(const HandoverError& e);

// Verifies, installs and starts the signed build the payload (or the staged files in
// `staged_dir`, or the release base) supplies. `staged_dir` is also the runtime directory
// of the handover record.
rt::Awaitable<health::CommandResult> prepare_and_start_update(
    std::optional<std::string> release_base, std::filesystem::path staged_dir, json::Value payload,
    UpdateServices services);

// Once a restart has been answered every later preparation in this process is refused
// ("a worker self-update is already being prepared"); a test that stopped the exit lowers it.
void clear_restart_pending_for_testing();
// Runs at the start of the install job, on the blocking pool; a test holds the install there.
void set_install_hook_for_testing(std::function<void()> hook);

// The same with the release base of the controller addresses.
rt::Awaitable<health::CommandResult> self_update(std::vector<std::string> controller_urls,
                                                 std::filesystem::path runtime_dir,
                                                 json::Value payload, UpdateServices services);

// The controller link's protocol self-heal: the same procedure, its error as text.
rt::Awaitable<std::expected<json::Value, std::string>> self_heal_update(
    std::vector<std::string> controller_urls, std::filesystem::path runtime_dir,
    json::Value payload, UpdateServices services);

// "worker:handover_complete" {nodeId, generation, aborted (when given), systemdBarrierFailures}.
void send_handover_complete(const core::EventTarget& target, const std::string& generation,
                            std::uint64_t systemd_barrier_failures, std::optional<bool> aborted);

}  // namespace tarn::selfupdate
