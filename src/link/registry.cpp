/*
 * Resolves a command type by a linear scan; the result shares ownership, so it can outlive the
 * registry.
 */
#include "link/registry.hpp"

#include <algorithm>

namespace tarn::link {

std::shared_ptr<Module> find_module(const ModuleRegistry& registry, std::string_view type) {
  for (const auto& m : registry) {
    const auto& cmds = m->commands();
    if (std::find(cmds.begin(), cmds.end(), type) != cmds.end()) return m;
  }
  return nullptr;
}

}  // namespace tarn::link
