/*
 * Assembles the modules a controller session runs with, and the callbacks through which the link
 * gets build, manifest and GPU facts. build_module_registry creates new module objects on each
 * call; its first module takes the build facts from the same host-status entries that
 * app_link_services fills in. Several dependencies are handed over as functions and so evaluated
 * when called, while the benchmark module's key and build id are fixed during registration.
 */
#include "app/registry.hpp"

#include "app/build_info.hpp"
#include "app/handover_gateway.hpp"
#include "engine/runtime_kind.hpp"
#include "link/command.hpp"
#include "link/module.hpp"
#include "manifest/store.hpp"
#include "manifest/summary.hpp"
#include "modules/appcontainer/appcontainer_module.hpp"
#include "modules/apps/apps_module.hpp"
#include "modules/bench/bench_module.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/gpu_reintegration/reintegration_module.hpp"
#include "modules/host/host_module.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "modules/hwctl/write_capability.hpp"
#include "modules/led/led_module.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "modules/model_transfer/model_transfer_module.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/selfupdate/selfupdate_module.hpp"
#include "modules/staging/staging_module.hpp"
#include "selfupdate/signature.hpp"

namespace tarn::app {

namespace {

// A benchmark session's engine: the staging module's recipe launch in the name of the
// session that ordered the benchmark. It runs outside the link's command run, so a thread
// refusal is answered here as that run answers it for a handler.
rt::Awaitable<link::HandlerResult> launch_bench_engine(
    json::Object recipe, std::shared_ptr<const link::CommandContext> ctx) {
  // The module object and `ctx`, a shared pointer taken by value, live in the coroutine frame, so
  // both outlast every suspension of the launch awaited below.
  modules::staging::StagingModule staging;
  link::RawPayload payload(json::Value(std::move(recipe)));
  try {
    // Awaited inside the try block: a ThreadStartError raised while the launch runs becomes an
    // error result here instead of leaving the coroutine as an exception.
    co_return co_await staging.handle_raw("cmd:launch_recipe", std::move(payload), *ctx);
  } catch (const rt::ThreadStartError& e) {
    co_return std::unexpected(link::thread_refusal_error(e));
  }
}

}  // namespace

link::SharedRegistry build_module_registry(const link::RegistryInputs& inputs) {
  auto r = std::make_shared<link::ModuleRegistry>();
  modules::discovery_relay::BuildFacts facts;
  // Without services the facts stay default-constructed, and the relay module is registered all
  // the same.
  if (inputs.services) {
    facts.build_id = inputs.services->host_status.build_id;
    facts.build_info = inputs.services->host_status.build_info;
  }
  r->push_back(std::make_shared<modules::discovery_relay::DiscoveryRelayModule>(std::move(facts)));
  r->push_back(std::make_shared<modules::monitor::MonitorModule>());
  r->push_back(std::make_shared<modules::gpu_reintegration::GpuReintegrationModule>());
  r->push_back(std::make_shared<modules::model_transfer::ModelTransferModule>());
  // Without a docker handle this entry is left out; the modules after it move up one place but
  // keep their relative order.
  if (inputs.docker) r->push_back(std::make_shared<modules::docker::DockerModule>(inputs.docker));
  // Passed as a callable, so the engine's runtime kind is looked up when the module asks, not
  // fixed at registration.
  r->push_back(std::make_shared<modules::hwctl::HwctlModule>(
      [] { return std::string(engine::engine_runtime_kind()); }));
  r->push_back(std::make_shared<modules::pcie::PcieModule>());
  r->push_back(std::make_shared<modules::led::LedModule>(led::led_shared_state()));
  r->push_back(std::make_shared<modules::host::HostModule>());
  r->push_back(std::make_shared<modules::model_import::ModelImportModule>());
  r->push_back(std::make_shared<modules::registry::RegistryModule>());
  modules::appcontainer::AppContainerOptions app_options;
  // The function itself is stored, not its result: each call gathers the update services anew,
  // with a new gateway adapter.
  app_options.update_services = update_services;
  r->push_back(std::make_shared<modules::appcontainer::AppContainerModule>(std::move(app_options)));
  r->push_back(std::make_shared<modules::apps::AppsModule>());
  r->push_back(std::make_shared<modules::selfupdate::SelfUpdateModule>(
      modules::selfupdate::SelfUpdateDeps{.services = update_services}));
  r->push_back(std::make_shared<modules::staging::StagingModule>());
  modules::bench::BenchModuleDeps bench;
  bench.signing_key = selfupdate::embedded_update_public_key();
  bench.build_id = build_id();
  // Lets the benchmark module start an engine through the staging module without holding a
  // reference to the instance registered above.
  bench.launch = launch_bench_engine;
  r->push_back(std::make_shared<modules::bench::BenchModule>(std::move(bench)));
  return r;
}

link::LinkServices app_link_services() {
  // Starts from the link's own services and replaces only the entries set below, so the others
  // keep what the link gave them.
  link::LinkServices s = link::process_link_services();
  s.host_status.build_id = [] { return build_id(); };
  s.host_status.build_info = []() -> std::expected<json::Value, std::string> {
    auto info = build_info();
    // The callback's error type is a plain string, so the structured build error is reduced to its
    // text here.
    if (!info) return std::unexpected(info.error().to_string());
    return build_info_value(*info);
  };
  s.host_status.manifest_summary =
      [](const std::filesystem::path& path) -> std::expected<json::Value, std::string> {
    auto m = manifest::read_manifest(path);
    if (!m) return std::unexpected(std::move(m.error()));
    return json::Value(manifest::manifest_summary(*m));
  };
  s.host_status.nvml_write_blocker =
      [](const link::CommandContext& ctx) -> std::optional<std::string> {
    // Must come before the dereference below; a missing backend is itself reported as the reason
    // that blocks writes.
    if (!ctx.gpu) return std::string("GPU backend unavailable");
    return modules::hwctl::find_nvml_write_blocker(*ctx.gpu);
  };
  s.protocol_revision = std::string(protocol_revision());
  return s;
}

}  // namespace tarn::app
