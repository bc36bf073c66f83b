// What one controller session knows of the local Docker engine, handed to the `docker`
// module: the client (kept only after a successful ping), the module's status detail, the
// process-runtime flag and the HTTP forward allow list.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"
#include "docker/client.hpp"

namespace tarn::docker {

struct ForwardAllowEntry {
  std::string host;  // lower-cased
  std::optional<std::uint16_t> port;
  bool operator==(const ForwardAllowEntry&) const = default;
};

// TARN_HTTP_FORWARD_ALLOWED_HOSTS: pieces split at ",", trimmed, empty ones skipped;
// "[h]:p", "[h]", "h:p" (exactly one ":"), else the whole piece as host.
std::vector<ForwardAllowEntry> parse_forward_allow_list(std::string_view value);

inline constexpr std::string_view kDetailProcessRuntime =
    "process runtime compatibility commands available";
inline constexpr std::string_view kDetailReachable = "docker socket reachable";
inline constexpr std::string_view kPingFailedPrefix = "docker ping failed: ";

struct DockerState {
  std::optional<DockerClient> client;
  std::string detail;
  bool process_runtime = false;
  std::vector<ForwardAllowEntry> forward_allow;
  // The socket was there and the ping got no answer in time, or an error: that engine is
  // asked nothing more until a daemon watcher period has passed.
  bool ping_unanswered = false;
};

// Reads the allow list, prepares a client by the `connect_docker` rule and pings it once,
// within `ping_limit`; the client kept keeps the ordinary request limit.
rt::Awaitable<DockerState> prepare_docker_state(
    bool process_runtime, std::chrono::steady_clock::duration ping_limit = kRequestLimit);

}  // namespace tarn::docker
