// The recipe launch: a recipe's model staged into the primary cache, its engine image made
// present (or the installed engine build checked), arguments and environment mapped, a free
// host port chosen and the engine started through the node's runtime, then routed, registered
// for metrics scraping and asked for the model name it serves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "engine/port_reservations.hpp"
#include "engine/recipe.hpp"
#include "engine/runtime.hpp"
#include "health/command_error.hpp"
#include "staging/stage_model.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

inline constexpr std::uint16_t kFirstEnginePort = 8001;
// Attempts 0 through kLastPortAttempt; a port conflict on the last one ends the launch.
inline constexpr unsigned kLastPortAttempt = 20;
inline constexpr std::string_view kNoFreeHostPort = "no free host port available";
using engine::kHostPortConflict;
inline constexpr std::chrono::seconds kServedModelTimeout{5};
inline constexpr std::string_view kServedModelPath = "/v1/models";

using LaunchModelStager =
    std::function<rt::Awaitable<std::expected<StagedModel, health::CommandError>>(
        const engine::LaunchRecipePayload&)>;
// Image staging: the image to run (a reference or an image id), reported under the stage
// operation's id when there is one.
using ImageStager = std::function<rt::Awaitable<std::expected<std::string, health::CommandError>>(
    std::string image, std::optional<engine::LanRegistrySource> source,
    std::optional<std::string> operation_id)>;
using LaunchRuntimeFactory =
    std::function<std::expected<std::unique_ptr<engine::EngineRuntime>, health::CommandError>()>;

// What a launch needs of the session that asked for it.
struct LaunchServices {
  core::EventTarget target;
  fs::path manifest_path;
  engine::EngineContextPtr engine;
  // Model staging into the primary cache, with no stage operation and no direct download.
  LaunchModelStager stage_model;
  // Image staging; called under the Docker runtime only.
  ImageStager stage_image;
  // Empty: the runtime engine_runtime_kind names (select_engine_runtime).
  LaunchRuntimeFactory runtime;
};

// {workloadId, dockerContainerId, apiPort, servedModelName, engineHost}, or the failure
// with its domain. A launch dropped after its engine started leaves the engine running and
// routed.
rt::Awaitable<health::CommandResult> launch_recipe(std::string payload_text,
                                                   LaunchServices services);

// The node's runtime: ProcessRuntime over TARN_PROCESS_ENGINE_COMMAND, or DockerRuntime over
// the local Docker engine; "capability unavailable: …" (domain "engine.launch") otherwise.
std::expected<std::unique_ptr<engine::EngineRuntime>, health::CommandError> select_engine_runtime();

// The port search and its reservations are the engine area's: a restart of a stopped
// host-process engine holds its recorded port there too.
using engine::find_free_host_port;
using engine::HostPortReservation;
using engine::reserve_free_host_port;

// The local model file an engine loads, when a mapping asks for "model.localFile": the
// pinned or only GGUF quantisation of the staged snapshot, as a path under `mount_dir` (the
// models directory the engine sees). The error is the launch's message (no domain).
std::expected<std::string, std::string> resolve_local_model_file(const engine::ModelRef& model,
                                                                 const fs::path& host_dir,
                                                                 std::string_view mount_dir);

// data[0].id of a model list body; none when the body is no such JSON document.
std::optional<std::string> served_model_name_from_body(std::string_view body);
// GET http://{host}:{port}/v1/models once within 5 s; none on any failure or a non-2xx status.
rt::Awaitable<std::optional<std::string>> fetch_served_model_name(std::string host,
                                                                  std::uint16_t port);

}  // namespace tarn::staging
