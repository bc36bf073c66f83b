// The `discovery_relay` module: the controller switches this worker's LAN discovery
// responder on, reconfigures it and switches it off with `cmd:lan_discovery_config`. The
// relay task answers matching "tarnwell.query" datagrams with the controller's announce.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "link/module.hpp"
#include "modules/discovery_relay/watch.hpp"

namespace tarn::modules::discovery_relay {

inline constexpr std::string_view kName = "discovery_relay";
inline constexpr std::string_view kConfigCommand = "cmd:lan_discovery_config";
inline constexpr std::string_view kStatusDetail =
    "host-network UDP responder controlled by the controller";
// How long a command waits for the relay to act on its configuration.
inline constexpr std::chrono::seconds kActivationWait{2};

// Payload of `cmd:lan_discovery_config`. Texts are kept as received.
struct LanDiscoveryConfig {
  bool enabled = false;
  std::string cluster;
  std::string host;
  bool host_detected = false;
  std::uint16_t mtls_port = 8443;
  std::string spki_pin;
  std::string enrollment_mode = "disabled";
  std::optional<std::string> enrollment_expires_at;
  std::vector<std::string> directed_authorities;
  std::uint16_t discovery_port = 48700;
};

// Strict reader: every member but `enrollmentExpiresAt` required, unknown ones ignored.
std::expected<LanDiscoveryConfig, std::string> read_lan_discovery_config(const json::Value& v);
// The first refusal of a configuration that reads ("ports must be non-zero", ...), in the
// order they are checked; nothing when it is acceptable.
std::optional<std::string> check_lan_discovery_config(const LanDiscoveryConfig& c);

// A configuration and the generation number of the command that set it.
struct GenerationConfig {
  LanDiscoveryConfig config;
  std::uint64_t generation = 0;
};

// What the relay did with the configuration of `generation`.
struct RelayStatus {
  std::uint64_t generation = 0;
  bool active = false;  // bound and serving
  std::optional<std::string> error;
};

using ConfigWatch = Watch<GenerationConfig>;
using StatusWatch = Watch<RelayStatus>;

// This build's facts the announce carries: `managerVersion` and `managerBuildInfo`. Unset
// members announce "" and null.
struct BuildFacts {
  std::function<std::string()> build_id;
  std::function<std::expected<json::Value, std::string>()> build_info;
};

// The build facts as announced: the build id, and the BuildInfo object or null when it
// cannot be produced.
struct AnnouncedBuild {
  std::string manager_version;
  json::Value manager_build_info;
};
// Asks the facts once (the build info may hash the executable: blocking work).
AnnouncedBuild resolve_build_facts(const BuildFacts& facts);

// The relay loop: follows the latest configuration (no socket while disabled, a fresh bind
// of 0.0.0.0:discoveryPort for every enabled one) and publishes its status for each
// generation. Ends when the configuration sender is gone.
rt::Awaitable<void> run_discovery_relay(ConfigWatch::Receiver config, StatusWatch::Sender status,
                                        BuildFacts facts);

// The reply to a query datagram from `source` under `config`, or nothing when the query
// is unreadable, foreign or directed elsewhere. `announced_host` is the host to announce.
std::optional<std::string> answer_discovery_query(std::string_view datagram,
                                                  const LanDiscoveryConfig& config,
                                                  std::string_view announced_host,
                                                  const AnnouncedBuild& build);

class DiscoveryRelayModule final : public link::Module {
 public:
  explicit DiscoveryRelayModule(BuildFacts facts = {});

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  std::vector<rt::Task<void>> start(std::shared_ptr<const link::CommandContext> ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }

  // `handle_lan_discovery_config` with an explicit wait for the relay (tests shorten it).
  rt::Awaitable<link::HandlerResult> handle_lan_discovery_config(
      std::string_view command, json::Value payload,
      std::chrono::steady_clock::duration wait = kActivationWait);

 private:
  BuildFacts facts_;
  ConfigWatch::Sender config_tx_;
  // Handed to the relay by `start`.
  std::optional<ConfigWatch::Receiver> config_rx_;
  std::optional<StatusWatch::Sender> status_tx_;
  StatusWatch::Receiver status_rx_;
  std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace tarn::modules::discovery_relay
