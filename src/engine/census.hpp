// Which running engines name what: one text line per engine holding its command words and
// environment, so that cache deletions can see whether a model is still in use without
// knowing any engine's argument syntax.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/rt.hpp"
#include "docker/client.hpp"

namespace tarn::engine {

// Host-process engines whose process still runs (or cannot be asked): the program, its
// arguments and the launch's environment pairs. Never fails.
rt::Awaitable<std::vector<std::string>> census_process_workloads();

// Running managed containers: their configured command words and environment entries. A
// container that vanished after the listing is skipped; any other failure ends the census.
rt::Awaitable<std::expected<std::vector<std::string>, std::string>> census_engine_containers(
    const docker::DockerClient& client);

}  // namespace tarn::engine
