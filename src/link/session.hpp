// One controller session: one WebSocket connection from the TLS handshake to the moment the
// link is given up. It connects, queues the registration events, builds the module
// registry, starts the modules' per-session tasks and the writer, reads frames until the
// connection ends, and tears everything down in a fixed order.
//
//   auto r = co_await run_session(timings, url, identity, config);
//   if (!r) ...                       // could not connect or prepare: a transport error
//   else if (r->kind == SessionOutcome::Kind::CertificateRefused) ...
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/rt.hpp"
#include "docker/client.hpp"
#include "identity/identity.hpp"
#include "link/dispatch.hpp"
#include "link/register.hpp"
#include "link/registry.hpp"
#include "link/run_config.hpp"
#include "link/services.hpp"

namespace tarn::gpu {
class GpuBackend;
}

namespace tarn::link {

// How one session ended; the connection loop decides from it what to do next.
struct SessionOutcome {
  enum class Kind {
    Ended,                 // closed, silent, failed to write, ordinary close, reconnect asked
    RegistrationRejected,  // rejected without a protocol mismatch or leader address
    CertificateRefused,    // close code 4401
    LeaderRedirect,        // the controller named another controller as leader
    IncompatibleProtocol,  // rejected for a protocol mismatch, or close code 4412
  };
  Kind kind = Kind::Ended;
  std::string reason;  // CertificateRefused
  std::string url;     // LeaderRedirect
  std::string expected_revision;
  std::string received_revision;
  std::optional<HealRelease> heal;

  static SessionOutcome ended() { return {}; }
  bool operator==(const SessionOutcome&) const = default;
};

// A session that could not be set up or connected returns a WorkerError (a transport
// error to the loop).
using SessionResult = std::expected<SessionOutcome, core::WorkerError>;

inline constexpr std::uint16_t kCloseCertificateRefused = 4401;
inline constexpr std::uint16_t kCloseProtocolMismatch = 4412;
inline constexpr std::string_view kDefaultRefusalReason = "client certificate refused";
inline constexpr std::string_view kSilenceWarning =
    "controller WebSocket silent for three keepalives; reconnecting";

struct SessionTimings {
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(10);
  // Ping period of the writer; the read silence limit is three periods.
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(10);
  // Bound of the ping of Docker that opens the session's Docker steps.
  std::chrono::steady_clock::duration docker_ping_limit = docker::kRequestLimit;
  // Once the ping answered: one bound for all the registration's later asks of Docker
  // together (containerd image store, container lists and inspections, images), the
  // client's limit for a single ask.
  std::chrono::steady_clock::duration docker_ask_bound = docker::kRequestLimit;
};

// What every session of the process shares.
struct SessionConfig {
  RunConfig run;
  std::shared_ptr<gpu::GpuBackend> gpu;
  std::shared_ptr<const LinkServices> services;
  std::filesystem::path manifest_path;
  std::filesystem::path runtime_dir;
  // Builds the session's registry; the composition root (app) gives it. Unset, the session
  // runs with no modules.
  std::function<SharedRegistry(const RegistryInputs&)> build_registry;
  // Whether Docker keeps its images in the containerd image store (the app sets
  // `probe_containerd_image_store`). Unset: the member is left out of registration.
  std::function<rt::Awaitable<bool>()> probe_containerd_image_store;
  // Clears the flag that says the controller manages inference pressure. CALL SITE (model
  // cache issue): the TrafficGate's setter.
  std::function<void()> clear_inference_pressure_managed;
  // Takes the model inventory the session's later models events are measured against (the
  // app gives it: a scan of the cache roots of this manifest, stored, nothing sent).
  std::function<rt::Awaitable<void>(std::filesystem::path manifest_path)> take_inventory_baseline;
  HostSources host;
};

rt::Awaitable<SessionResult> run_session(SessionTimings timings, std::string url,
                                         identity::Identity identity,
                                         std::shared_ptr<const SessionConfig> config);

}  // namespace tarn::link
