// The `docker` module: the controller's container commands on the local Docker engine
// (lifecycle, launch, logs, exit waits), live log streams, the loopback health check and
// HTTP forwarding. Built for every session from what the session learned of the engine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/client.hpp"
#include "docker/forward.hpp"
#include "docker/state.hpp"
#include "link/module.hpp"

namespace tarn::modules::docker {

inline constexpr std::string_view kName = "docker";

inline constexpr std::string_view kDockerLaunch = "cmd:docker_launch";
inline constexpr std::string_view kDockerStart = "cmd:docker_start";
inline constexpr std::string_view kDockerRestart = "cmd:docker_restart";
inline constexpr std::string_view kDockerStop = "cmd:docker_stop";
inline constexpr std::string_view kDockerRemove = "cmd:docker_remove";
inline constexpr std::string_view kDockerInspect = "cmd:docker_inspect";
inline constexpr std::string_view kDockerLogs = "cmd:docker_logs";
inline constexpr std::string_view kDockerWaitExit = "cmd:docker_wait_exit";
inline constexpr std::string_view kLogStreamStart = "cmd:log_stream_start";
inline constexpr std::string_view kLogStreamStop = "cmd:log_stream_stop";
inline constexpr std::string_view kHealthCheck = "cmd:health_check";
inline constexpr std::string_view kHttpForward = "cmd:http_forward";

// The per-command limit, measured from the start of the handler; none for a type the module
// does not own.
std::optional<std::chrono::milliseconds> docker_command_deadline(std::string_view command);

struct DockerModuleOptions {
  // Tests shorten these.
  std::function<std::optional<std::chrono::milliseconds>(std::string_view)> deadline =
      docker_command_deadline;
  std::chrono::milliseconds wait_exit_poll{2000};
  tarn::docker::HealthCheckTiming health_check;
  std::chrono::milliseconds forward_request_limit = tarn::docker::kForwardRequestLimit;
};

class DockerModule final : public link::Module {
 public:
  explicit DockerModule(std::shared_ptr<const tarn::docker::DockerState> state,
                        DockerModuleOptions options = {});

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  rt::Awaitable<link::HandlerResult> handle_raw(std::string_view command, link::RawPayload payload,
                                                const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;

  // The handler under its per-command deadline: "{} exceeded worker timeout of {}ms" when
  // the deadline passes first (the body is then dropped).
  rt::Awaitable<link::HandlerResult> run_docker_command_with_deadline(
      std::string command, link::RawPayload payload, const link::CommandContext& ctx);
  rt::Awaitable<link::HandlerResult> handle_docker_command(std::string command,
                                                           link::RawPayload payload,
                                                           const link::CommandContext& ctx);

 private:
  // The module's Docker connection, or unavailable "docker".
  std::expected<const tarn::docker::DockerClient*, link::ModuleError> require_docker() const;

  std::shared_ptr<const tarn::docker::DockerState> state_;
  DockerModuleOptions options_;
};

// ---- command bodies (lifecycle.cpp, launch.cpp) ----

using link::HandlerResult;
using link::RawPayload;
using tarn::docker::DockerClient;

// The payload is read first, then the connection is required, then the request is made.
using RequireDocker = std::function<std::expected<const DockerClient*, link::ModuleError>()>;

rt::Awaitable<HandlerResult> docker_start(const RawPayload& p, RequireDocker docker);
rt::Awaitable<HandlerResult> docker_restart(const RawPayload& p, RequireDocker docker);
rt::Awaitable<HandlerResult> docker_stop(const RawPayload& p, RequireDocker docker);
rt::Awaitable<HandlerResult> docker_remove(const RawPayload& p, RequireDocker docker);
rt::Awaitable<HandlerResult> docker_inspect(const RawPayload& p, RequireDocker docker);
rt::Awaitable<HandlerResult> docker_logs(const RawPayload& p, RequireDocker docker);
rt::Awaitable<HandlerResult> docker_wait_exit(const RawPayload& p, RequireDocker docker,
                                              std::chrono::milliseconds poll);
rt::Awaitable<HandlerResult> docker_launch(const RawPayload& p, RequireDocker docker);
// Under the process runtime: the same commands on the host-process workloads.
rt::Awaitable<HandlerResult> process_equivalent(std::string command, const RawPayload& p,
                                                const link::CommandContext& ctx);
rt::Awaitable<HandlerResult> health_check_command(const RawPayload& p,
                                                  tarn::docker::HealthCheckTiming timing);
rt::Awaitable<HandlerResult> http_forward_command(
    const RawPayload& p, std::vector<tarn::docker::ForwardAllowEntry> allow,
    std::chrono::milliseconds request_limit);

inline constexpr std::size_t kLogsCap = 2097152;
inline constexpr std::string_view kLogsTruncatedMarker =
    "\n[Tarnwell: log output truncated at 2 MiB]\n";

// The `state` object of an inspect answer.
json::Value inspect_state(const json::Value& inspect);

struct DockerLaunchPayload {
  std::string image;
  std::string name;
  std::optional<std::vector<std::uint64_t>> gpu_ids;
  std::optional<std::vector<std::pair<std::string, std::uint16_t>>> ports;
  std::optional<std::vector<std::pair<std::string, std::string>>> env;
  std::optional<std::string> command;
  std::optional<std::string> network_mode;
};
std::expected<DockerLaunchPayload, link::ModuleError> read_launch_payload(const RawPayload& p);

// The words of a command, split at runs of Unicode white space.
std::vector<std::string> split_command_words(std::string_view command);
// The container-create body of a launch (environment values inside: never logged).
json::Value launch_create_body(const DockerLaunchPayload& p);

}  // namespace tarn::modules::docker
