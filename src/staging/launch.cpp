/*
 * Turns a recipe's text into a running engine and a reply describing it. After validation,
 * run_launch checks the cache, parses the argument map, stages the model, picks a runtime and
 * readies the image. It then loops: reserve a port, build arguments for that port, start the
 * engine. Only a port conflict repeats the loop; other failures return as a CommandError, some
 * with a report domain. A started engine is routed and offered for metrics before it is asked for
 * its model name. The recipe lives in the coroutine's frame, so references into it survive
 * suspension.
 */
#include "staging/launch.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "apps/docker_cli.hpp"
#include "cache/activity.hpp"
#include "cache/inventory.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/status.hpp"
#include "core/compiler.hpp"
#include "core/gpu_claims.hpp"
#include "core/util.hpp"
#include "docker/client.hpp"
#include "engine/args.hpp"
#include "engine/docker_runtime.hpp"
#include "engine/process/equivalents.hpp"
#include "engine/process/process_runtime.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "engine/runtime_kind.hpp"
#include "health/engine_metrics.hpp"
#include "health/failure_classifier.hpp"
#include "staging/phase.hpp"

namespace tarn::staging {

namespace {

using health::CommandError;
using health::CommandResult;
using health::ErrorReportKind;

using Failure = std::unexpected<CommandError>;

Failure fail(std::string text, ErrorReportKind domain) {
  return Failure(CommandError::message(std::move(text), domain));
}
Failure fail(std::string text) {
  return Failure(CommandError::message(std::move(text)));
}

std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Decides whether run_launch has to resolve a local model file at all; a recipe without such a
// mapping cannot fail on that step.
bool maps_local_file(const engine::ArgsMap& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const auto& entry) { return entry.second.source == "model.localFile"; });
}

// The models mount's source must be a directory the node policy lets engines see. Its
// absence is the operator's to fix; any other failure to resolve it is the disk's.
std::optional<CommandError> check_models_mount(const fs::path& host_dir) {
  const apps::BindSource source = apps::resolve_bind_source(host_dir.string());
  if (std::holds_alternative<apps::BindSource::Allowed>(source.value)) return std::nullopt;
  std::string text = apps::bind_source_error(source);
  if (std::holds_alternative<apps::BindSource::Unresolvable>(source.value)) {
    // The path is resolved a second time just for its error_code. Permission denied, for example,
    // becomes a StorageDisk failure, while a missing directory, or a path that resolves by now,
    // falls through to the message without a domain.
    std::error_code ec;
    (void)fs::canonical(core::trim(host_dir.string()), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return CommandError::message(std::move(text), ErrorReportKind::StorageDisk);
  }
  return CommandError::message(std::move(text));
}

void register_metrics_target(const engine::LaunchRecipePayload& p,
                             const engine::StartedEngine& started, std::uint16_t port) {
  const auto profile =
      health::match_engine_metrics_profile(p.engine.name.value_or(""), p.engine.docker_image);
  // Without a matching profile, a target left under the same workload id is dropped instead of
  // staying registered for this engine.
  if (!profile) {
    health::forget_engine_metrics_target(started.workload_id);
    return;
  }
  std::vector<std::uint32_t> gpus;
  for (std::uint64_t id : p.gpu_ids) {
    // Larger ids are left out because the cast would wrap: 4294967296 would become 0 and tie the
    // engine to the wrong GPU.
    if (id <= std::numeric_limits<std::uint32_t>::max())
      gpus.push_back(static_cast<std::uint32_t>(id));
  }
  // With a poisoned guard the engine merely goes unregistered for metrics; the launch itself still
  // succeeds.
  auto targets = health::engine_metrics_targets().lock();
  if (targets.poisoned()) return;
  (*targets)[started.workload_id] = health::EngineMetricsTarget{started.workload_id, started.host,
                                                                std::move(gpus), port, *profile};
}

json::Value launch_result(const engine::StartedEngine& started, std::uint16_t port,
                          const std::optional<std::string>& served) {
  json::Object o;
  o["workloadId"] = json::Value(started.workload_id);
  // The same id is sent under both names whichever runtime started the engine. A served name that
  // could not be read is sent as null, so the reply keeps its five keys.
  o["dockerContainerId"] = json::Value(started.workload_id);
  o["apiPort"] = json::Value(port);
  o["servedModelName"] = served ? json::Value(*served) : json::Value(nullptr);
  o["engineHost"] = json::Value(started.host);
  return json::Value(std::move(o));
}

// The recipe as the launch keeps it between its steps.
struct Launch {
  engine::LaunchRecipePayload payload;
  // This and health_path start empty; run_launch fills them before the port loop reads them.
  engine::ArgsMap args_map;
  std::string health_path;
};

// The model is staged under its repository's primary target lock, waited for like a stage
// command waits, so a launch never writes staging directories that a stage command, purge,
// deletion or import of the same repository is using. Released before the image is staged.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<StagedModel, CommandError>> stage_launch_model(
    const LaunchServices& services, const engine::LaunchRecipePayload& payload) {
  // lock is declared before held and so destroyed after it, which keeps the mutex handle alive
  // until the hold is released. Staging errors are reduced to their text and reported as
  // ModelTransfer.
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, payload.model.hf_repo);
  if (!lock) co_return fail(std::move(lock.error()), ErrorReportKind::ModelTransfer);
  auto held = co_await lock->lock();
  auto staged = co_await services.stage_model(payload);
  if (!staged) co_return fail(staged.error().to_string(), ErrorReportKind::ModelTransfer);
  co_return std::move(*staged);
}

// Steps from the models-cache check on; every outcome clears the node's activity after.
rt::Awaitable<CommandResult> run_launch(Launch launch, const LaunchServices& services) {
  // p points into launch, a by-value parameter that stays in the coroutine frame. Moving
  // launch.payload away would pull the recipe from under the later steps.
  const engine::LaunchRecipePayload& p = launch.payload;
  if (auto ready = cache::check_models_cache(services.manifest_path); !ready)
    co_return fail(std::move(ready.error()), ErrorReportKind::StorageDisk);

  // An absent map is turned into an empty error so that it leaves through the same exit as one
  // that does not parse; the parser's own text is not reported.
  auto args_map = p.engine.args_map
                      ? engine::parse_args_map(*p.engine.args_map)
                      : std::expected<engine::ArgsMap, std::string>(std::unexpected(std::string()));
  if (!args_map)
    co_return fail(fmt::format("Engine \"{}\" is missing args_map configuration.",
                               p.engine.name.value_or("")));
  launch.args_map = std::move(*args_map);
  launch.health_path = engine::readiness_path(p.engine);

  auto staged = co_await stage_launch_model(services, p);
  if (!staged) co_return Failure(std::move(staged.error()));

  auto runtime = services.runtime ? services.runtime() : select_engine_runtime();
  if (!runtime) co_return Failure(std::move(runtime.error()));
  const std::string runtime_name((*runtime)->name());

  // Under Docker this is replaced by what stage_image returns, which may be an image id. The
  // recipe's own reference still goes into spec.engine_image. Other runtimes pull nothing and only
  // have the image digest checked.
  std::string image = p.engine.docker_image;
  if (runtime_name == engine::kRuntimeDocker) {
    auto pulled =
        co_await services.stage_image(p.engine.docker_image, p.engine.source, std::nullopt);
    if (!pulled) co_return fail(pulled.error().to_string(), ErrorReportKind::Docker);
    image = std::move(*pulled);
  } else if (auto baked = engine::check_engine_image_digest(p.engine.docker_image); !baked) {
    co_return fail(std::move(baked.error()), ErrorReportKind::EngineLaunch);
  }
  send_stage_phase_activity(services.target, "launching", std::nullopt, p.model.hf_repo,
                            p.engine.docker_image);

  const std::string host_dir = staged->root.string();
  const std::string engine_dir = staged->container_root.string();
  // Where the engine itself finds the models: inside the container, or on the host for a
  // host process (the disk's path inside containers means nothing there).
  const std::string& models_seen = runtime_name == engine::kRuntimeDocker ? engine_dir : host_dir;
  std::optional<std::string> local_file;
  if (maps_local_file(launch.args_map)) {
    // The file is looked up under the host's root but named under models_seen, because the path
    // ends up in the engine's arguments and must be one the engine can open.
    auto file = resolve_local_model_file(p.model, staged->root, models_seen);
    if (!file) co_return fail(std::move(file.error()));
    local_file = std::move(*file);
  }
  const double reserved = p.vram ? p.vram->reserved_per_gpu_gb : 0;
  const double physical = p.vram ? p.vram->physical_per_gpu_gb : 0;

  std::uint16_t candidate = kFirstEnginePort;
  engine::EnginePortSearch search;
  // The loop has no condition of its own: a conflict on attempt 20 returns, so at most 21 starts
  // are made. search is declared outside so that its state carries over from one attempt to the
  // next.
  for (unsigned attempt = 0;; ++attempt) {
    // Held until this attempt's start has ended: a launch beside this one must not pick the
    // port while this engine is still loading.
    const auto held_port = co_await engine::reserve_free_engine_port(candidate, search);
    if (!held_port) co_return fail(std::string(kNoFreeHostPort), ErrorReportKind::EngineLaunch);
    const std::uint16_t port = held_port->port();

    // Built afresh for each attempt, since the port is one of the inputs and the mapped result is
    // moved into spec. The inputs are copied, not moved, because a retry needs them again.
    engine::EngineArgsInput in;
    in.args_map = launch.args_map;
    in.recipe_params = p.recipe_params;
    in.fixed_args = p.fixed_args;
    in.engine_actions = p.engine_actions;
    in.hf_repo = p.model.hf_repo;
    in.local_model_file = local_file;
    in.port = port;
    in.gpu_count = p.gpu_ids.size();
    in.reserved_per_gpu_gb = reserved;
    in.physical_per_gpu_gb = physical;
    in.engine_name = p.engine.name.value_or("");
    in.docker_image = p.engine.docker_image;
    in.runtime_name = runtime_name;
    in.models_dir = models_seen;
    engine::EngineArgs mapped = engine::build_engine_args(in);

    if (auto refused = check_models_mount(staged->root)) co_return Failure(std::move(*refused));

    engine::EngineLaunchSpec spec;
    // The millisecond timestamp tells launches and retries of the same recipe apart: name "demo"
    // at 1700000000000 gives "demo-1700000000000".
    spec.name = fmt::format("{}-{}", p.name, epoch_ms());
    spec.engine = p.engine.name.value_or("");
    spec.engine_image = p.engine.docker_image;
    spec.image = image;
    spec.gpu_ids = p.gpu_ids;
    spec.env = std::move(mapped.env);
    spec.args = std::move(mapped.args);
    if (p.engine.process_command)
      spec.command = engine::split_command_words(*p.engine.process_command);
    // Source and destination are joined host first: /srv/m and /models give "/srv/m:/models".
    spec.models_mount = fmt::format("{}:{}", host_dir, engine_dir);
    spec.health_path = launch.health_path;
    spec.port = port;

    auto started = co_await (*runtime)->start(std::move(spec), services.engine);
    if (started) {
      // Route and metrics are recorded before the model name is fetched, because that fetch
      // suspends and the launch may be dropped there. A fetch that finds nothing does not fail the
      // launch.
      engine::engine_route_table().record(port, started->workload_id, started->host);
      register_metrics_target(p, *started, port);
      auto served = co_await fetch_served_model_name(started->host, port);
      co_return launch_result(*started, port, served);
    }
    const engine::EngineStartError& e = started.error();
    switch (e.kind()) {
      case engine::EngineStartError::Kind::PortConflict:
        if (attempt >= kLastPortAttempt)
          co_return fail(std::string(kHostPortConflict), ErrorReportKind::EngineLaunch);
        // Continues from the port that was tried, not the one asked for: if 8001 was asked for and
        // 8003 reserved, a conflict moves on to 8004.
        candidate = static_cast<std::uint16_t>(port + 1);
        // Inside the switch, continue applies to the for loop; it ends this pass and with it the
        // lifetime of held_port.
        continue;
      case engine::EngineStartError::Kind::Message:
        co_return fail(e.text());
      case engine::EngineStartError::Kind::Failure:
        co_return fail(e.text(), e.report_kind());
    }
  }
}

}  // namespace

rt::Awaitable<CommandResult> launch_recipe(std::string payload_text, LaunchServices services) {
  auto payload = engine::read_launch_recipe(payload_text);
  if (!payload) co_return Failure(CommandError::bad_payload(std::move(payload.error())));
  // A returned value is the complaint, not a success. Checking the patterns now refuses a bad
  // recipe before anything is staged or downloaded.
  if (auto bad = health::validate_failure_patterns(payload->engine.failure_patterns))
    co_return Failure(CommandError::bad_payload(std::move(*bad)));
  Launch launch{std::move(*payload), {}, {}};
  auto result = co_await run_launch(std::move(launch), services);
  // run_launch hands its failures back as values, so this line follows them as well as successes.
  // The returns above need no clearing, as no launch activity has been sent by then.
  cache::clear_node_activity(services.target);
  co_return result;
}
TARN_ASIO_FRAME_WARNING_ON

std::expected<std::unique_ptr<engine::EngineRuntime>, CommandError> select_engine_runtime() {
  if (engine::engine_runtime_kind() == engine::kRuntimeProcess) {
    // The trim check also refuses a command made only of blanks; an accepted command is passed on
    // untrimmed.
    auto command = core::env_nonempty("TARN_PROCESS_ENGINE_COMMAND");
    if (!command || core::trim(*command).empty())
      return std::unexpected(CommandError::unavailable(std::string(engine::kProcessCommandRequired),
                                                       ErrorReportKind::EngineLaunch));
    return std::make_unique<engine::ProcessRuntime>(std::move(*command));
  }
  auto client = docker::connect_docker();
  if (!client)
    return std::unexpected(
        CommandError::unavailable(std::move(client.error()), ErrorReportKind::EngineLaunch));
  return std::make_unique<engine::DockerRuntime>(std::move(*client));
}

}  // namespace tarn::staging
