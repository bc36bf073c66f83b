#include "link/registry.hpp"

#include <algorithm>

#include "engine/runtime_kind.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "modules/gpu_reintegration/reintegration_module.hpp"
#include "modules/host/host_module.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "modules/pcie/pcie_module.hpp"

namespace tarn::link {

std::shared_ptr<Module> find_module(const ModuleRegistry& registry, std::string_view type) {
  for (const auto& m : registry) {
    const auto& cmds = m->commands();
    if (std::find(cmds.begin(), cmds.end(), type) != cmds.end()) return m;
  }
  return nullptr;
}

SharedRegistry build_module_registry(const RegistryInputs& inputs) {
  auto r = std::make_shared<ModuleRegistry>();
  modules::discovery_relay::BuildFacts facts;
  if (inputs.services) {
    facts.build_id = inputs.services->host_status.build_id;
    facts.build_info = inputs.services->host_status.build_info;
  }
  r->push_back(std::make_shared<modules::discovery_relay::DiscoveryRelayModule>(std::move(facts)));
  r->push_back(std::make_shared<modules::monitor::MonitorModule>());
  r->push_back(std::make_shared<modules::gpu_reintegration::GpuReintegrationModule>());
  r->push_back(std::make_shared<modules::hwctl::HwctlModule>(
      [] { return std::string(engine::engine_runtime_kind()); }));
  r->push_back(std::make_shared<modules::pcie::PcieModule>());
  r->push_back(std::make_shared<modules::host::HostModule>());
  return r;
}

}  // namespace tarn::link
