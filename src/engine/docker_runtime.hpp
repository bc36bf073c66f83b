// The Docker engine runtime: one engine as a container on the local Docker engine, started,
// waited for until its readiness probe answers, and removed again when it fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "docker/client.hpp"
#include "engine/probe.hpp"
#include "engine/runtime.hpp"

namespace tarn::engine {

inline constexpr std::string_view kEngineLabelEngine = "com.tarnwell.engine-metrics.engine";
inline constexpr std::string_view kEngineLabelImage = "com.tarnwell.engine-metrics.image";
inline constexpr std::string_view kEngineLabelGpuIds = "com.tarnwell.engine-metrics.gpu-ids";
inline constexpr std::string_view kEngineLabelPort = "com.tarnwell.engine-metrics.port";
inline constexpr std::string_view kEngineLogsSeparator = "--- engine logs (tail) ---";

// Waits of the readiness loop; tests shorten them.
struct DockerRuntimeTimings {
  std::chrono::steady_clock::duration probe_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration probe_timeout = kEngineProbeTimeout;
};

class DockerRuntime final : public EngineRuntime {
 public:
  explicit DockerRuntime(docker::DockerClient client, DockerRuntimeTimings timings = {})
      : client_(std::move(client)), timings_(timings) {}
  std::string_view name() const override { return "docker"; }
  // The context is not used: this runtime sends no events.
  rt::Awaitable<EngineStartResult> start(EngineLaunchSpec spec, EngineContextPtr ctx) override;

 private:
  docker::DockerClient client_;
  DockerRuntimeTimings timings_;
};

// The container-create body of an engine (it holds the launch's environment: never logged).
json::Value engine_create_body(const EngineLaunchSpec& spec);

// The host ports of the managed engine containers in a GET /containers/json?all=true answer
// that have not exited, read from the port label each carries. Containers without a readable
// label (not started by a launch) are left out.
std::set<std::uint16_t> engine_ports_from_listing(const json::Value& listing);

// What a port search counts as held by engine containers.
struct EngineContainerPorts {
  std::set<std::uint16_t> ports;
  // Docker gave this listing now; otherwise the ports are those of the last listing it
  // gave (none when it never has).
  bool answered = false;
};

// The ports of the last listing of engine containers that Docker answered, kept for the
// whole process (an empty listing is an answer too): a Docker that stops answering in time
// must not make the ports of a container still loading look free.
class EngineListingMemory {
 public:
  // A listing asked for at `at`; one asked for earlier than the kept one (two launches'
  // asks answered out of order) is not kept.
  void record(std::set<std::uint16_t> ports, std::chrono::steady_clock::time_point at);
  struct Listing {
    std::set<std::uint16_t> ports;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Listing> last() const;
  // Tests only: as if Docker had never answered.
  void forget();

 private:
  mutable std::mutex m_;
  std::optional<Listing> last_;
};
EngineListingMemory& engine_listing_memory();

// Keeps the engine ports of an answered GET /containers/json?all=true, asked for at
// `asked_at`, as the last listing (by the memory's rule); the ports. Every listing of all
// containers that Docker answers feeds it, the search's own and the session's at
// registration alike, so a new process knows the ports of a container still loading before
// its first launch asks. A listing of running containers only must never feed it: it would
// drop the created ones.
std::set<std::uint16_t> remember_engine_listing(const json::Value& listing,
                                                std::chrono::steady_clock::time_point asked_at);

// The same from the local Docker engine: one listing, answered within the engine probe's
// time-out (a launch waits on it, and a hung engine must not hold the launch for the
// client's ordinary request limit), recorded as the last listing. When there is no Docker
// or no listing came in time, the ports of the last listing that answered, logged with its
// age; none when Docker never answered (logged too).
rt::Awaitable<EngineContainerPorts> engine_container_ports();

// Where the engine's API answers, from a container inspection: the configured network's
// address, else the first network address, else the top-level address, else 127.0.0.1.
std::string engine_host_from_inspect(const json::Value* inspect);

}  // namespace tarn::engine
