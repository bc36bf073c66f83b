// The `docker` module: the controller's container commands on the local Docker engine
// (lifecycle, launch, logs, exit waits), live log streams, the loopback health check and
// HTTP forwarding. Built for every session from what the session learned of the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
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

// Periods and waits of the session's Docker tasks; tests shorten them.
struct DockerWatchTimings {
  // The daemon watcher's pass: listing, table and claims with an engine, a probe without.
  std::chrono::milliseconds daemon_period{60000};
  // Connect and ping of a probe for an engine that was missing.
  std::chrono::milliseconds recovery_probe_limit{2000};
  // After the event stream ended, before subscribing again.
  std::chrono::milliseconds resubscribe_wait{5000};
  // A live log stream sends what it gathered at most this often (or at 64 KiB).
  std::chrono::milliseconds log_flush_interval{500};
};

// The live log streams of one session: stream id → the running stream task. Each task gets
// a token of its own, so a task that ends removes its entry only while the entry is still
// its own, never the one of a newer stream under the same id.
struct LogStreamRegistry {
  struct Entry {
    std::uint64_t token = 0;
    rt::Task<void> task;
  };
  core::Guarded<std::map<std::string, Entry, std::less<>>> entries;
  std::atomic<std::uint64_t> next_token{1};
};

inline constexpr std::size_t kMaxLogStreams = 32;
inline constexpr std::size_t kLogChunkMaxBytes = 65536;
inline constexpr std::string_view kLogChunkEvent = "worker:log_chunk";
inline constexpr std::string_view kLogStreamLockPoisoned = "log-stream lock poisoned";
inline constexpr std::string_view kTooManyLogStreams = "too many log streams";

struct DockerModuleOptions {
  DockerWatchTimings watch;
  // Tests shorten these.
  std::function<std::optional<std::chrono::milliseconds>(std::string_view)> deadline =
      docker_command_deadline;
  std::chrono::milliseconds wait_exit_poll{2000};
  tarn::docker::HealthCheckTiming health_check;
  std::chrono::milliseconds forward_request_limit = tarn::docker::kForwardRequestLimit;
  // Called on a stream task's thread right after it spawned its log reader; tests hold the
  // task there until the reader is done, so that it meets the end of the log at once.
  std::function<void(const rt::Task<void>& reader)> log_reader_spawned;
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
  bool status_blocks() const override { return false; }
  // The daemon watcher always; the events watcher only with an engine connection.
  std::vector<rt::Task<void>> start(std::shared_ptr<const link::CommandContext> ctx) override;

  const std::shared_ptr<LogStreamRegistry>& log_streams() const { return streams_; }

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

  rt::Awaitable<link::HandlerResult> log_stream_start(const link::RawPayload& p,
                                                      const link::CommandContext& ctx);
  link::HandlerResult log_stream_stop(const link::RawPayload& p);

  std::shared_ptr<const tarn::docker::DockerState> state_;
  DockerModuleOptions options_;
  std::shared_ptr<LogStreamRegistry> streams_ = std::make_shared<LogStreamRegistry>();
};

// ---- the session's Docker tasks (watchers.cpp) ----

// When the daemon watcher without a client probes first.
enum class FirstProbe {
  AtOnce,
  // The session's ping got no answer: a silent engine is asked nothing more (not before the
  // register frame leaves, either) until one period has passed.
  AfterAPeriod,
};
FirstProbe first_probe_after(const tarn::docker::DockerState& state);

// Every period: with a client, the table and the claims (the first pass reconciles only:
// the session stored a fresh table when it registered); without one, a probe of the engine
// that, once it answers, logs the recovery and asks the link to reconnect, then ends.
// With a client and steps the registration left unanswered (`redo`), each pass asks those
// steps again, side by side under the registration's bound, until one pass answers whole:
// the container table, the engines that run (each adopted as soon as its inspection
// answers), and the images event (sent once they answer). After such a pass a cut image
// store probe asks the link to reconnect, once per process until a registration's probe
// answers (`ImageStoreReconnect`). The old generation of a live handover asks nothing again.
rt::Awaitable<void> watch_docker_daemon(std::optional<tarn::docker::DockerClient> client,
                                        std::shared_ptr<const link::CommandContext> ctx,
                                        DockerWatchTimings timings, FirstProbe first_probe,
                                        tarn::docker::RegistrationRedo redo = {});

// Follows the engine's container events, one at a time in arrival order; subscribes again
// after the stream ends. Never returns by itself.
rt::Awaitable<void> watch_docker_events(tarn::docker::DockerClient client,
                                        std::shared_ptr<const link::CommandContext> ctx,
                                        DockerWatchTimings timings);

// One event item: the claims of a managed container that ended are released, the table is
// refreshed after its lifecycle actions, and start/stop/die/oom of managed and application
// ("tarn-app-") containers go out as worker:container_event.
rt::Awaitable<void> handle_docker_event(const json::Value& item,
                                        const tarn::docker::DockerClient& client,
                                        const link::CommandContext& ctx);

// ---- live log streams (log_streams.cpp) ----

// Offers one worker:log_chunk {nodeId, streamId, seq, data, eof?, error?} without waiting.
link::Offer send_log_chunk(const link::CommandContext& ctx, std::string_view stream_id,
                           std::uint64_t seq, std::string_view data, bool eof,
                           std::optional<std::string_view> error);

struct LogStreamTask {
  tarn::docker::DockerClient client;
  std::string stream_id;
  std::string container;
  std::int64_t tail = 0;
  std::shared_ptr<const link::CommandContext> ctx;
  std::shared_ptr<LogStreamRegistry> registry;
  std::uint64_t token = 0;
  std::chrono::milliseconds flush_interval{500};
  std::function<void(const rt::Task<void>& reader)> reader_spawned;  // a test hook
};

// Follows the container's output and sends it in numbered chunks, batched per flush
// interval or 64 KiB; ends with the log (an eof chunk), an error (eof with the error), or a
// closed outbound queue, then removes its own registry entry.
rt::Awaitable<void> stream_container_logs(LogStreamTask task);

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
