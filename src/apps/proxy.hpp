// The inference proxy beside the hosted application: replaced by generations. A new
// generation starts as "{P}-next", must write its ready file, then takes the name P while
// the serving one is retired ("{P}-draining-{ms}", SIGTERM) and drained by a detached
// thread. Generations are compared by a hash of their create arguments (the spec label), so
// an apply that changes nothing leaves the running proxy alone. Blocking throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/shutdown_signal.hpp"
#include "manifest/manifest.hpp"

namespace tarn::apps {

inline constexpr std::string_view kProxyStateMount = "/var/lib/tarn-proxy";
inline constexpr std::string_view kProxyReadyFile = "/run/tarn-proxy/ready";

struct ProxyPlan {
  std::string name;
  std::string spec;               // lower-case hex SHA-256 of the create arguments
  std::vector<std::string> args;  // docker create arguments after "--name {}"
  std::chrono::seconds drain{0};
};

struct ProxyTimings {
  std::chrono::seconds ready_limit{120};
  std::chrono::milliseconds ready_poll{500};
  std::chrono::milliseconds drain_poll{1000};
};

// The application's port as the host sees it, for the proxy's TARN_CONTROLLER_URLS: TARN_PORT
// (8080); on a bridge network the host side of the `ports` entry whose container side is that
// port, else TARN_PUBLIC_PORT, else the port itself.
std::uint16_t app_host_port(const manifest::Manifest& m);

// Nothing when the manifest declares no proxy.
std::optional<ProxyPlan> plan_proxy_container(const manifest::Manifest& m);

// Steps from the sweep of retired generations to the handover: {container, handover,
// draining} or {container, handover: false, note: "up to date"}; the error text otherwise.
// A retired generation is drained on a detached thread.
std::expected<json::Value, std::string> apply_proxy(const manifest::Manifest& m,
                                                    const ProxyPlan& plan,
                                                    ProxyTimings timings = {});

// Thread body: waits for the retired generation to stop and removes it; kills it once the
// drain time has passed. Ends at its next poll once `stopping` answers true (the process is
// ending), without running docker or logging after that.
void drain_old_proxy(const std::string& name, std::chrono::seconds drain,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(1000),
                     const std::function<bool()>& stopping = core::process_shutdown_begun);

}  // namespace tarn::apps
