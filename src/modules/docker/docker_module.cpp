/*
 * Routes container, log-stream, health-check and HTTP-forward commands to their bodies, under a
 * time limit where the command has one. Both entry points, with a parsed or a raw payload, meet in
 * run_docker_command_with_deadline, which looks up the limit and runs handle_docker_command inside
 * it. Container bodies receive a callback for the engine connection instead of the connection
 * itself, so they can read their payload first. The engine state is shared and read-only here,
 * while start separately spawns the tasks that watch the engine for the session.
 */
#include "modules/docker/docker_module.hpp"
#include "core/compiler.hpp"

#include <fmt/format.h>

namespace tarn::modules::docker {

using link::ModuleError;
using namespace std::chrono_literals;

// Stop and restart ask the engine for a 30 s grace period (t=30), so their 60 s limit leaves about
// 30 s for the rest of the work.
std::optional<std::chrono::milliseconds> docker_command_deadline(std::string_view command) {
  if (command == kDockerLaunch) return 120s;
  if (command == kDockerStart || command == kDockerRestart || command == kDockerStop) return 60s;
  if (command == kDockerRemove) return 30s;
  if (command == kDockerInspect || command == kDockerLogs || command == kLogStreamStart ||
      command == kLogStreamStop) {
    return 15s;
  }
  // docker_wait_exit also has a timeoutMs of its own. With 600000 it can still report its own
  // message, while 700000 is cut at 610 s by the deadline.
  if (command == kDockerWaitExit || command == kHealthCheck) return 610s;
  if (command == kHttpForward) return 300s;
  return std::nullopt;
}

DockerModule::DockerModule(std::shared_ptr<const tarn::docker::DockerState> state,
                           DockerModuleOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

const std::vector<std::string_view>& DockerModule::commands() const {
  // A new command needs an entry here, a branch in handle_docker_command and, unless it may run
  // without limit, a deadline above.
  static const std::vector<std::string_view> kCommands{
      kDockerLaunch,   kDockerStart,   kDockerRestart, kDockerStop,
      kDockerRemove,   kDockerInspect, kDockerLogs,    kDockerWaitExit,
      kLogStreamStart, kLogStreamStop, kHealthCheck,   kHttpForward};
  return kCommands;
}

link::ModuleStatus DockerModule::status(const link::CommandContext&) const {
  // True with either an engine client or the process runtime, as handle_docker_command can serve
  // container commands with either one.
  return {kName, state_->client.has_value() || state_->process_runtime, state_->detail};
}

std::vector<rt::Task<void>> DockerModule::start(std::shared_ptr<const link::CommandContext> ctx) {
  std::vector<rt::Task<void>> tasks;
  // Spawned without a client too, because it then probes for the engine. The watchers take the
  // client and timings by value and keep their own copies.
  tasks.push_back(rt::spawn(watch_docker_daemon(state_->client, ctx, options_.watch,
                                                first_probe_after(*state_), state_->redo)));
  if (state_->client) {
    tasks.push_back(rt::spawn(watch_docker_events(*state_->client, ctx, options_.watch)));
  }
  return tasks;
}

std::expected<const DockerClient*, ModuleError> DockerModule::require_docker() const {
  // The pointer refers into state_, so it is valid only while that state is held.
  if (!state_->client) return std::unexpected(ModuleError::unavailable(std::string(kName)));
  return &*state_->client;
}

rt::Awaitable<HandlerResult> DockerModule::handle(std::string_view command, json::Value payload,
                                                  const link::CommandContext& ctx) {
  // The command is copied because the coroutine may outlive the caller's view. ctx stays a
  // reference and must live until the result is in.
  return run_docker_command_with_deadline(std::string(command), RawPayload(std::move(payload)),
                                          ctx);
}

rt::Awaitable<HandlerResult> DockerModule::handle_raw(std::string_view command, RawPayload payload,
                                                      const link::CommandContext& ctx) {
  return run_docker_command_with_deadline(std::string(command), std::move(payload), ctx);
}

rt::Awaitable<HandlerResult> DockerModule::run_docker_command_with_deadline(
    std::string command, RawPayload payload, const link::CommandContext& ctx) {
  const auto deadline = options_.deadline(command);
  if (!deadline) co_return co_await handle_docker_command(command, std::move(payload), ctx);
  // The command is passed as a copy since the timeout message still needs it, for example
  // "cmd:docker_logs exceeded worker timeout of 15000ms".
  auto r = co_await rt::timeout(*deadline, handle_docker_command(command, std::move(payload), ctx));
  if (!r) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("{} exceeded worker timeout of {}ms", command, deadline->count())));
  }
  // The outer result belongs to the timeout. The inner one is the handler's own and may itself be
  // an error.
  co_return std::move(*r);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> DockerModule::handle_docker_command(std::string command,
                                                                 RawPayload payload,
                                                                 const link::CommandContext& ctx) {
  // Neither needs the Docker connection; both run the same under the process runtime.
  if (command == kHealthCheck)
    co_return co_await health_check_command(payload, options_.health_check);
  if (command == kHttpForward) {
    co_return co_await http_forward_command(payload, state_->forward_allow,
                                            options_.forward_request_limit);
  }
  // Must come before the container branches: they need an engine client, which a node under the
  // process runtime may not have.
  if (state_->process_runtime && command.starts_with("cmd:docker_"))
    co_return co_await process_equivalent(command, payload, ctx);
  // Not container commands: the same under the process runtime, and a start needs Docker.
  if (command == kLogStreamStart) co_return co_await log_stream_start(payload, ctx);
  if (command == kLogStreamStop) co_return log_stream_stop(payload);
  // Captures this, so the module must outlive the awaited command.
  RequireDocker docker = [this] { return require_docker(); };
  if (command == kDockerLaunch) co_return co_await docker_launch(payload, docker);
  if (command == kDockerStart) co_return co_await docker_start(payload, docker);
  if (command == kDockerRestart) co_return co_await docker_restart(payload, docker);
  if (command == kDockerStop) co_return co_await docker_stop(payload, docker);
  if (command == kDockerRemove) co_return co_await docker_remove(payload, docker);
  if (command == kDockerInspect) co_return co_await docker_inspect(payload, docker);
  if (command == kDockerLogs) co_return co_await docker_logs(payload, docker);
  if (command == kDockerWaitExit) {
    co_return co_await docker_wait_exit(payload, docker, options_.wait_exit_poll);
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::docker
