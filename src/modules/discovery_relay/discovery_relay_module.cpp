/*
 * Turns the controller's configuration command into a numbered value for the relay task and
 * answers with what the relay reports back. A payload is read strictly, checked, given the next
 * generation number and sent through the configuration watch; the handler then waits on the status
 * watch until that generation or a later one is reported. The constructor makes both channels, and
 * `start` moves the relay's ends into the task it spawns. Before `start` no task reads the
 * configurations, so an accepted command can only wait out its limit.
 */
#include "modules/discovery_relay/discovery_relay_module.hpp"

#include <fmt/format.h>

#include "core/util.hpp"
#include "discovery/discovery.hpp"

namespace tarn::modules::discovery_relay {
namespace {

using Error = std::string;

// The range is checked before narrowing, so 65536 is refused instead of wrapping to 0. Zero itself
// passes here; `check_lan_discovery_config` refuses it later.
std::expected<std::uint16_t, Error> req_u16(const json::Object& o, std::string_view key) {
  auto n = json::req_u64(o, key);
  if (!n) return std::unexpected(n.error());
  if (*n > 0xFFFF) return std::unexpected(fmt::format("{} must be at most 65535", key));
  return static_cast<std::uint16_t>(*n);
}

// An empty array is accepted; a single element that is not a string refuses the whole array.
std::expected<std::vector<std::string>, Error> req_string_array(const json::Object& o,
                                                                std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected(fmt::format("{} is required", key));
  if (!v->is_array()) return std::unexpected(fmt::format("{} must be an array", key));
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::unexpected(fmt::format("{} must hold only strings", key));
    out.emplace_back(e.as_string());
  }
  return out;
}

// The initial configuration: disabled, generation 0. Its other members are never used.
GenerationConfig initial_config() {
  // Commands are numbered from 1, so the status the relay publishes for this start value can never
  // satisfy a waiting command.
  return GenerationConfig{LanDiscoveryConfig{}, 0};
}

// `enabled` and `discoveryPort` repeat the command's own configuration, while `active` and `error`
// come from the relay's status.
link::HandlerResult reply(const LanDiscoveryConfig& c, const RelayStatus& s) {
  json::Object o;
  o["enabled"] = c.enabled;
  o["discoveryPort"] = c.discovery_port;
  o["active"] = s.active;
  o["error"] = json::or_null(s.error);
  return json::Value(std::move(o));
}

}  // namespace

// Members are read in a fixed order and the first failure ends the read, so a payload with several
// faults reports one. A successful read has assigned every member, which means the defaults of the
// struct never stand in for something the controller left out.
std::expected<LanDiscoveryConfig, std::string> read_lan_discovery_config(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(Error("payload must be an object"));
  const auto& o = v.as_object();
  LanDiscoveryConfig c;
  auto enabled = json::req_bool(o, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  c.enabled = *enabled;
  auto cluster = json::req_string(o, "cluster");
  if (!cluster) return std::unexpected(cluster.error());
  c.cluster = std::move(*cluster);
  auto host = json::req_string(o, "host");
  if (!host) return std::unexpected(host.error());
  c.host = std::move(*host);
  auto detected = json::req_bool(o, "hostDetected");
  if (!detected) return std::unexpected(detected.error());
  c.host_detected = *detected;
  auto mtls = req_u16(o, "mtlsPort");
  if (!mtls) return std::unexpected(mtls.error());
  c.mtls_port = *mtls;
  auto pin = json::req_string(o, "spkiPin");
  if (!pin) return std::unexpected(pin.error());
  c.spki_pin = std::move(*pin);
  auto mode = json::req_string(o, "enrollmentMode");
  if (!mode) return std::unexpected(mode.error());
  c.enrollment_mode = std::move(*mode);
  // Two layers: the outer one tells a reading error, the inner optional tells whether a text was
  // given.
  auto expires = json::opt_string(o, "enrollmentExpiresAt");
  if (!expires) return std::unexpected(expires.error());
  c.enrollment_expires_at = std::move(*expires);
  auto authorities = req_string_array(o, "directedAuthorities");
  if (!authorities) return std::unexpected(authorities.error());
  c.directed_authorities = std::move(*authorities);
  auto port = req_u16(o, "discoveryPort");
  if (!port) return std::unexpected(port.error());
  c.discovery_port = *port;
  return c;
}

std::optional<std::string> check_lan_discovery_config(const LanDiscoveryConfig& c) {
  // Trimming serves only to refuse a blank name. The length is taken from the untrimmed text, so
  // 64 letters and a trailing space count 65 and are refused.
  if (core::trim(c.cluster).empty() || c.cluster.size() > 64) {
    return "cluster must contain 1..64 characters";
  }
  if (c.discovery_port == 0 || c.mtls_port == 0) return "ports must be non-zero";
  // Host and pin matter only for an announce, so a command that switches discovery off may leave
  // both empty. Cluster, ports and mode are checked in either case.
  if (c.enabled && (core::trim(c.host).empty() || core::trim(c.spki_pin).empty())) {
    return "enabled discovery requires host and spkiPin";
  }
  auto mode = discovery::parse_enrollment_mode(c.enrollment_mode);
  if (!mode) return "invalid enrollmentMode";
  if (c.enabled && *mode == discovery::EnrollmentMode::Disabled) {
    return "discovery cannot be enabled in token-only mode";
  }
  return std::nullopt;
}

// The relay's two ends sit in optionals so that `start` can give them away once; the module keeps
// the configuration sender and a status receiver for its commands.
DiscoveryRelayModule::DiscoveryRelayModule(BuildFacts facts) : facts_(std::move(facts)) {
  auto [config_tx, config_rx] = ConfigWatch::make(initial_config());
  auto [status_tx, status_rx] = StatusWatch::make(RelayStatus{});
  config_tx_ = std::move(config_tx);
  config_rx_.emplace(std::move(config_rx));
  status_tx_.emplace(std::move(status_tx));
  status_rx_ = std::move(status_rx);
}

const std::vector<std::string_view>& DiscoveryRelayModule::commands() const {
  static const std::vector<std::string_view> kCommands{kConfigCommand};
  return kCommands;
}

rt::Awaitable<link::HandlerResult> DiscoveryRelayModule::handle(std::string_view command,
                                                                json::Value payload,
                                                                const link::CommandContext&) {
  auto handled = handle_lan_discovery_config(command, std::move(payload), kActivationWait);
  co_return co_await std::move(handled);
}

rt::Awaitable<link::HandlerResult> DiscoveryRelayModule::handle_lan_discovery_config(
    std::string_view command, json::Value payload, std::chrono::steady_clock::duration wait) {
  // Everything that can refuse the command comes before a generation is taken, so a refused
  // command leaves the relay and its current configuration untouched.
  if (command != kConfigCommand) {
    co_return std::unexpected(
        link::ModuleError::bad_payload(fmt::format("unsupported command: {}", command)));
  }
  auto config = read_lan_discovery_config(payload);
  if (!config) co_return std::unexpected(link::ModuleError::bad_payload(config.error()));
  if (auto refusal = check_lan_discovery_config(*config)) {
    co_return std::unexpected(link::ModuleError::bad_payload(std::move(*refusal)));
  }
  const std::uint64_t generation = next_generation_.fetch_add(1);
  // Each command waits on its own copy of the receiver, because reading marks a value as seen. The
  // member is never read directly, so commands running at once cannot hide a status from each
  // other.
  auto status = status_rx_;
  // The reply still needs the configuration after the next line has moved it into the channel.
  const LanDiscoveryConfig accepted = *config;
  config_tx_.send(GenerationConfig{std::move(*config), generation});

  // A later command may overtake this one: its status answers here too.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Looking before waiting catches a status that is already there. Older ones are passed over:
    // the command with generation 5 ignores a status for 4 and answers on 5 or 6.
    const RelayStatus current = status.borrow_and_update();
    if (current.generation >= generation) co_return reply(accepted, current);
    // The remainder is worked out anew against the fixed deadline, so a run of older statuses
    // cannot stretch the wait.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto change = status.changed();
    auto changed = co_await rt::timeout(left, std::move(change));
    // An empty result means the time ran out; a contained false means the status sender is gone,
    // which happens when the relay coroutine has ended.
    if (!changed) break;
    if (!*changed) {
      co_return std::unexpected(link::ModuleError::failed("discovery relay loop stopped"));
    }
  }
  // Only the answer fails here. The configuration was already sent, and the relay may still act on
  // it.
  co_return std::unexpected(link::ModuleError::failed("discovery relay activation timed out"));
}

std::vector<rt::Task<void>> DiscoveryRelayModule::start(
    std::shared_ptr<const link::CommandContext>) {
  std::vector<rt::Task<void>> tasks;
  // A second call finds the optionals empty and starts no second relay.
  if (!config_rx_ || !status_tx_) return tasks;
  auto relay = run_discovery_relay(std::move(*config_rx_), std::move(*status_tx_), facts_);
  // Moving from an optional's content leaves the optional engaged, so without these resets the
  // guard above would let another call through with emptied channel ends.
  config_rx_.reset();
  status_tx_.reset();
  tasks.push_back(rt::spawn(std::move(relay)));
  return tasks;
}

link::ModuleStatus DiscoveryRelayModule::status(const link::CommandContext&) const {
  // The detail is a fixed text; whether the responder is really bound is told in the command's
  // reply.
  return link::ModuleStatus{kName, true, std::string(kStatusDetail)};
}

}  // namespace tarn::modules::discovery_relay
