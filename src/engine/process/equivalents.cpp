/*
 * Launches and queries engines that run as host processes, for callers that address them by a
 * container-like id. A launch checks the request, spawns the process, claims its GPUs and inserts
 * a workload record, then writes the state file and starts the exit watcher before it answers the
 * id. The queries look that id up afresh on each call, and an unknown id gives a plain negative or
 * empty answer, not an error.
 */
#include "engine/process/equivalents.hpp"

#include "core/compiler.hpp"
#include "core/gpu_claims.hpp"
#include "core/util.hpp"
#include "engine/process/process_runtime.hpp"
#include "engine/process/state.hpp"
#include "engine/process/workloads.hpp"

namespace tarn::engine {

namespace {

using Kind = ProcessCommandError::Kind;

std::expected<ProcessSpawnRequest, ProcessCommandError> launch_spawn_request(
    const ProcessLaunchRequest& r) {
  // A node without an installed engine build cannot run these commands at all.
  if (auto guard = check_engine_image_digest(r.image); !guard) {
    const Kind kind = guard.error() == kImageDigestRequired ? Kind::Unavailable : Kind::Message;
    return std::unexpected(ProcessCommandError{kind, guard.error()});
  }
  auto configured = core::env_nonempty("TARN_PROCESS_ENGINE_COMMAND");
  // An unset or blank command means the node is not set up for this, hence Unavailable; a command
  // that splits into no words is BadPayload.
  if (!configured || core::trim(*configured).empty())
    return std::unexpected(
        ProcessCommandError{Kind::Unavailable, std::string(kProcessCommandRequired)});
  auto words = split_command_words(*configured);
  if (words.empty())
    return std::unexpected(
        ProcessCommandError{Kind::BadPayload, std::string(kProcessCommandEmpty)});
  ProcessSpawnRequest request;
  // With "serve --fast" configured and "--ctx 4096" requested, the program is serve and its
  // arguments are --fast, --ctx and 4096.
  request.program = words.front();
  request.args.assign(words.begin() + 1, words.end());
  if (r.command) {
    auto more = split_command_words(*r.command);
    request.args.insert(request.args.end(), more.begin(), more.end());
  }
  request.env = r.env;
  request.cuda_visible_devices = r.gpu_list;
  return request;
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::string, ProcessCommandError>> launch_process_command(
    ProcessLaunchRequest r, EngineContextPtr ctx) {
  auto request = launch_spawn_request(r);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto spawned = spawn_engine_process(*request);
  if (!spawned)
    co_return std::unexpected(
        ProcessCommandError{Kind::Message, "spawn engine process: " + spawned.error()});
  const auto pid = spawned->child.pid();
  const std::string id = "process-" + r.name + "-" + std::to_string(pid > 0 ? pid : 0);
  // The device list must be read here, before the request is moved into the record below; the same
  // holds for the pid and the child.
  core::claim_workload_gpus(id, request->cuda_visible_devices);
  const auto state_path = process_state_path(ctx->runtime_dir);
  {
    ProcessWorkload w;
    w.child = std::move(spawned->child);
    w.spawn_request = std::move(*request);
    w.name = r.name;
    w.engine_image = r.image;
    w.state_path = state_path;
    if (pid > 0) w.pgid = pid;
    w.log_tail = spawned->log_tail;
    w.context = ctx;
    w.port = r.port;
    w.start_ticks = spawned->start_ticks;
    co_await insert_process_workload(id, std::move(w));
  }
  ExitWatchHandover handover(co_await rt::asio::this_coro::executor, id, ctx);
  if (auto written = co_await write_process_state(state_path); !written) {
    // An engine whose state could not be saved is not kept: it is stopped before the caller sees
    // the error.
    co_await stop_process_workload(id, false);
    handover.answered();
    co_return std::unexpected(ProcessCommandError{Kind::Message, written.error().text()});
  }
  handover.answered();
  spawn_exit_watcher(id, ctx);
  co_return id;
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<bool> process_workload_running(std::string workload_id) {
  auto found = co_await find_process_workload(std::move(workload_id));
  co_return found && found->running;
}

rt::Awaitable<std::string> process_workload_logs(std::string workload_id) {
  auto found = co_await find_process_workload(std::move(workload_id));
  // A workload without a log tail reads like an unknown one: both give empty text.
  co_return found && found->log_tail ? found->log_tail->text() : std::string();
}

rt::Awaitable<std::expected<std::optional<int>, std::string>> wait_process_workload_exit(
    std::string workload_id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto found = co_await find_process_workload(workload_id);
    if (!found) co_return std::optional<int>();
    if (!found->running) {
      if (found->exit_status && found->exit_status->exited)
        co_return std::optional<int>(found->exit_status->code);
      co_return std::optional<int>();
    }
    // Tested after the state, so a zero timeout still gets one look and a process that ended
    // during the last sleep reports its exit. With a 250 ms poll, a 600 ms timeout is noticed at
    // about 750 ms.
    if (std::chrono::steady_clock::now() >= deadline)
      co_return std::unexpected(std::string(kProcessWaitTimedOut));
    co_await rt::sleep(kProcessWaitPoll);
  }
}

}  // namespace tarn::engine
