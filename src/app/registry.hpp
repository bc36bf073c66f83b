// The composition root of the controller link: the module registry each session runs with
// and the services of this process the link may call. The link knows only the `Module`
// interface; which modules exist, and what each is handed, is decided here.
#pragma once

#include "link/registry.hpp"
#include "link/services.hpp"

namespace tarn::app {

// Builds one session's registry. The order is fixed because it decides command lookup, the
// order of host-status entries and the order of disconnect hooks: discovery_relay, monitor,
// gpu_reintegration, model_transfer, docker, hwctl, pcie, led, host, model_import,
// registry, appcontainer, apps, selfupdate, staging, bench. Only modules present in this
// build are listed.
link::SharedRegistry build_module_registry(const link::RegistryInputs& inputs);

// The link's own process services completed with what lives above the link: the build
// facts, the manifest summary source and the GPU write blocker.
link::LinkServices app_link_services();

}  // namespace tarn::app
