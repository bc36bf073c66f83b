// What one controller session knows of the local Docker engine, handed to the `docker`
// module: the client (kept only after a successful ping), the module's status detail, the
// process-runtime flag and the HTTP forward allow list.
#pragma once

#include <atomic>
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
  // The ping answered, and the registration's one bound cut at least one of its later asks
  // (the image store probe, the container listing, the adoption, the images), or spent
  // itself before an ask was made: the controller has an incomplete picture of the node
  // until a later registration asks again.
  bool registration_cut = false;
};

// Whether this process has asked its link to reconnect because a registration's asks of
// Docker were cut, since the last registration whose asks all answered. Each reconnect ends
// every running command and holds the next register frame up to the bound, so a Docker that
// keeps cutting registrations gets one reconnect, not a loop. Per process: a replacement of
// a live handover registers, and asks, for itself.
class CutRegistrationReconnect {
 public:
  static CutRegistrationReconnect& global();
  // True for the first caller since the last clear: that caller asks for the reconnect.
  bool claim() { return !asked_.exchange(true, std::memory_order_acq_rel); }
  // A registration whose asks all answered: the next cut one may ask again.
  void clear() { asked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> asked_{false};
};

// Reads the allow list, prepares a client by the `connect_docker` rule and pings it once,
// within `ping_limit`; the client kept keeps the ordinary request limit.
rt::Awaitable<DockerState> prepare_docker_state(
    bool process_runtime, std::chrono::steady_clock::duration ping_limit = kRequestLimit);

}  // namespace tarn::docker
