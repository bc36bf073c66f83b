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

// What a registration whose ping answered left unanswered: an ask its bound cut, or one
// that failed on its own. The daemon watcher asks the steps again itself, each period,
// under the same bound each time, until one pass answers whole; what only a registration
// carries (the image store) asks for one reconnect after such a pass.
struct RegistrationRedo {
  bool container_snapshot = false;
  bool engines = false;
  bool images = false;
  // The containerd image store's probe was cut: only `worker:register` carries it.
  bool image_store = false;
  std::chrono::steady_clock::duration bound{};
  bool asks_left() const { return container_snapshot || engines || images; }
};

// Whether this process has reconnected to report a containerd image store whose probe the
// registration's bound cut, since a registration's probe last answered. The reconnect ends
// every running command and holds the next register frame up to the bound, so a Docker that
// keeps cutting the probe gets one, not a loop. Per process: a replacement of a live
// handover registers, and asks, for itself.
class ImageStoreReconnect {
 public:
  static ImageStoreReconnect& global();
  // True for the first caller since the last clear: that caller asks for the reconnect.
  bool claim() { return !asked_.exchange(true, std::memory_order_acq_rel); }
  // A registration whose probe answered: a later cut one may ask again.
  void clear() { asked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> asked_{false};
};

struct DockerState {
  std::optional<DockerClient> client;
  std::string detail;
  bool process_runtime = false;
  std::vector<ForwardAllowEntry> forward_allow;
  // The socket was there and the ping got no answer in time, or an error: that engine is
  // asked nothing more until a daemon watcher period has passed.
  bool ping_unanswered = false;
  // What the registration's asks left unanswered, once its ping answered.
  RegistrationRedo redo;
};

// Reads the allow list, prepares a client by the `connect_docker` rule and pings it once,
// within `ping_limit`; the client kept keeps the ordinary request limit.
rt::Awaitable<DockerState> prepare_docker_state(
    bool process_runtime, std::chrono::steady_clock::duration ping_limit = kRequestLimit);

}  // namespace tarn::docker
