// Engines that outlived a controller connection (or the worker): at the start of every
// session, and again each daemon watcher period while Docker leaves an ask unanswered, the
// route table and the engine metrics registry are brought up to what runs.
#pragma once

#include <optional>
#include <vector>

#include "core/rt.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"

namespace tarn::engine {

inline constexpr std::string_view kUnsecuredEngineWarning =
    "engine still bound to 0.0.0.0 — relaunch to secure (F18)";

// One pass over the engines that run, from a listing of the running containers and an
// inspection of each managed one, the inspections side by side. Each engine whose
// inspection answers is adopted at once: its published host ports become its routes and,
// with `docker_runtime`, its engine labels its metrics target (its sample goes with a target
// it no longer has). Workloads the listing shows gone lose theirs: routes of workloads that
// run neither as a managed container nor as a host-process engine (a container listing
// cannot show those), and with `docker_runtime` targets and samples of workloads that run as
// no managed container. An engine whose inspection failed or was cut keeps what it had; a
// failed or cut listing changes nothing. Only entries that still stand as they did when the
// pass began are changed: what a launch beside records meanwhile stays. True when the
// listing and every inspection answered.
rt::Awaitable<bool> adopt_running_engines(const docker::DockerClient& client, bool docker_runtime);
// For a session whose Docker did not answer its ping: the routes as they are, and with
// `docker_runtime` no metrics targets and no samples.
void adopt_without_listing(bool docker_runtime);

// The managed containers from one listing of all containers; nothing when it failed or was
// cut. An answered listing also feeds the port search's memory, so that a launch of this
// process counts the ports of an engine still loading when its own listing gets no answer.
rt::Awaitable<std::optional<std::vector<docker::ContainerPair>>>
list_managed_containers_remembering(const docker::DockerClient& client);

}  // namespace tarn::engine
