// The session's module registry: the command-handling modules in their fixed order, shared
// read-only by the receive loop and every command task.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "docker/state.hpp"
#include "link/module.hpp"
#include "link/services.hpp"

namespace tarn::link {

using ModuleRegistry = std::vector<std::shared_ptr<Module>>;
using SharedRegistry = std::shared_ptr<const ModuleRegistry>;

// The first module in registry order whose command list holds the type exactly (byte for
// byte: no case folding, no prefix matching); null when no module owns it.
std::shared_ptr<Module> find_module(const ModuleRegistry& registry, std::string_view type);

// What the session hands to the modules it builds. Each module that needs per-session or
// shared state gets its member here.
struct RegistryInputs {
  // What the session learned of the local Docker engine, for the `docker` module.
  std::shared_ptr<docker::DockerState> docker;
  // The process's link services; `discovery_relay` announces the build facts they hold.
  std::shared_ptr<const LinkServices> services;
};

}  // namespace tarn::link
