// The daemon: the body of `run`. Announces the build, reads the run configuration, settles
// the node id, builds the GPU backend, prepares the local state, starts the health
// endpoint, enrolls a node without identity, then runs the controller link until SIGTERM
// or SIGINT.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "app/run_config.hpp"
#include "core/error.hpp"
#include "core/rt.hpp"
#include "gpu/records.hpp"

namespace tarn::gpu {
class GpuBackend;
}

namespace tarn::app {

// Returns when the controller loop ends by itself (its result) or a shutdown signal arrives
// (success, after "shutting down"). The node lock stays with the caller meanwhile.
rt::Awaitable<core::Status> run_daemon();

// The start-up work on the local state: the manifest, the local models folder saved into
// the worker state, and the GPU inventory the durable LED replay needs. Never fails: every
// problem is a warning and the inventory is then empty.
rt::Awaitable<std::vector<gpu::GpuInventoryEntry>> run_local_state_startup(
    std::shared_ptr<const gpu::GpuBackend> gpu);

// The session's model inventory baseline: the roots of the manifest at that path scanned
// under the inventory lock and stored as the inventory snapshot; nothing is sent.
rt::Awaitable<void> take_model_inventory_baseline(std::filesystem::path manifest_path);

// The warning logged when the process does not run as root.
inline constexpr std::string_view kNotRootWarning =
    "not running as root (euid != 0) \u2014 GPU clock/power control (NVML writes) and native "
    "LED locate are DISABLED. Run the worker as root to pin NVIDIA clock frequency; "
    "monitoring and model serving still work.";

}  // namespace tarn::app
