// Engines that outlived a controller connection (or the worker): at the start of every
// session the route table and the engine metrics registry are rebuilt from what runs.
#pragma once

#include "core/rt.hpp"
#include "docker/client.hpp"

namespace tarn::engine {

inline constexpr std::string_view kUnsecuredEngineWarning =
    "engine still bound to 0.0.0.0 — relaunch to secure (F18)";

// Routes: the published host ports of the running managed containers, plus the routes of
// host-process engines that still run (a container listing cannot show those). A failed
// listing leaves the table as it is. With `docker_runtime`, the metrics targets are rebuilt
// from the containers' engine labels and samples of vanished workloads are dropped, and a
// failed listing leaves none. Cut short (a bound, an abort), it changes nothing: every
// write comes after the last wait, and a cut listing does not count as a failed one.
rt::Awaitable<void> adopt_running_engines(const docker::DockerClient& client, bool docker_runtime);
// What a failed listing leaves, for a session that does not ask Docker: the routes as they
// are, and with `docker_runtime` no metrics targets.
void adopt_without_listing(bool docker_runtime);

}  // namespace tarn::engine
