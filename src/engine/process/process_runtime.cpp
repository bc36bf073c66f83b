/*
 * Starts an engine as a host process and answers only when it is ready or has failed. A start
 * reaps stale workloads, builds the spawn request, spawns, claims GPUs, records the workload and
 * persists it, then alternates between checking the child for exit and probing its health path.
 * The workload table is the shared state: the readiness loop finds the child there by id on each
 * turn, so a removal from elsewhere shows up as a missing record. Once the engine is spawned, a
 * failure must stop it or clear its record before the error is returned.
 */
#include "engine/process/process_runtime.hpp"

#include <signal.h>

#include "core/compiler.hpp"
#include "core/gpu_claims.hpp"
#include "core/util.hpp"
#include "engine/probe.hpp"
#include "engine/process/state.hpp"
#include "engine/process/workloads.hpp"

namespace tarn::engine {

namespace {

using Clock = std::chrono::steady_clock;
using health::ErrorReportKind;

// The length of the Unicode white-space character at the start of `s`, 0 when none. Only a
// shortest-form sequence counts: a malformed byte or an overlong encoding belongs to a word.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto [cp, len] = core::decode_utf8_at(s, 0);
  // The byte count that well-formed UTF-8 uses for this code point: U+00A0 takes 2, U+3000 takes
  // 3.
  const std::size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
  return len == shortest && core::is_unicode_space(cp) ? len : 0;
}

// Ids 0 and 2 give "0,2"; no ids give an empty string.
std::string join_gpu_ids(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(ids[i]);
  }
  return out;
}

EngineStartError state_failure(const ProcessStateError& e) {
  return EngineStartError::failure(e.text(), e.report_kind());
}

EngineStartError launch_failure(std::string text) {
  return EngineStartError::failure(std::move(text), ErrorReportKind::EngineLaunch);
}

// Asks the child, without waiting, whether it has ended: its status once it has, nothing
// while it runs. A record that went away counts as ended without a status.
struct ProbeTurn {
  // Never set together with `exited`; when neither is set, the engine counts as running.
  bool gone = false;
  std::optional<core::ExitStatus> exited;
};

rt::Awaitable<ProbeTurn> check_exited(const std::string& workload_id) {
  auto table = co_await process_workload_table().lock();
  auto it = table->find(workload_id);
  if (it == table->end()) co_return ProbeTurn{true, std::nullopt};
  ProcessWorkload& w = it->second;
  // A record without a child handle counts as running, and so does a failed try_wait below; the
  // readiness deadline then ends the wait.
  if (!w.child) co_return ProbeTurn{};
  auto r = w.child->try_wait();
  if (r && *r) {
    // Kept in the record as well, because a child's status can be collected only once and others
    // look for it there.
    w.exit_status = **r;
    co_return ProbeTurn{false, **r};
  }
  co_return ProbeTurn{};
}

// The engine ended before it was ready: kill what it left in its group, hold its GPUs for
// the claim hold, forget it.
rt::Awaitable<EngineStartError> exit_path(const std::string& workload_id,
                                          const std::filesystem::path& state_path,
                                          std::optional<std::int32_t> pgid,
                                          std::optional<std::uint64_t> start_ticks,
                                          const core::ExitStatus& status,
                                          const std::shared_ptr<LogTail>& tail) {
  if (pgid) kill_process_group(*pgid, start_ticks, SIGKILL);
  const std::string logs = tail->text();
  core::mark_workload_released(workload_id);
  {
    // The inner scope releases the table before the state write is awaited, so other users are not
    // held up by it. The erase comes first so that the written state no longer lists this
    // workload.
    auto table = co_await process_workload_table().lock();
    table->erase(workload_id);
  }
  co_await write_process_state(state_path);
  co_return EngineStartError::message("engine process exited (" + status.to_string() +
                                      "); logs (tail): " + logs);
}

// 11-13. Readiness: at once, then every probe interval until the budget is spent.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<EngineStartResult> await_readiness(std::string workload_id, EngineLaunchSpec spec,
                                                 EngineContextPtr ctx,
                                                 std::optional<std::int32_t> pgid,
                                                 std::optional<std::uint64_t> start_ticks,
                                                 std::unique_ptr<ProbeClient> client) {
  const auto interval = process_timings().probe_interval;
  const auto state_path = process_state_path(ctx->runtime_dir);
  std::shared_ptr<LogTail> tail;
  {
    // The tail is shared with the record, so its text can still be quoted after the record is
    // erased. If the record is already gone, an empty tail stands in and the first check in the
    // loop reports the removal.
    auto table = co_await process_workload_table().lock();
    if (auto it = table->find(workload_id); it != table->end()) tail = it->second.log_tail;
  }
  if (!tail) tail = std::make_shared<LogTail>();
  // The budget runs from here, not from the spawn.
  const auto deadline = Clock::now() + spec.ready_timeout;
  bool answered = false;
  for (;;) {
    // Checked before each probe, so an engine that crashes while loading is reported with its exit
    // status and logs at the next turn instead of using up the whole budget.
    const ProbeTurn turn = co_await check_exited(workload_id);
    if (turn.gone)
      co_return std::unexpected(EngineStartError::message(std::string(kWorkloadRemoved)));
    if (turn.exited)
      co_return std::unexpected(
          co_await exit_path(workload_id, state_path, pgid, start_ticks, *turn.exited, tail));
    // A health answer counts only when the engine is seen alive after it: an engine that
    // could not bind its port dies while whatever else listens there answers for it.
    if (answered) {
      // This loop stops looking at the child now, so the watcher has to take over noticing its
      // end.
      spawn_exit_watcher(workload_id, ctx);
      co_return StartedEngine{workload_id, std::string(kProcessHost)};
    }
    const auto status =
        co_await client->get_status(std::string(kProcessHost), spec.port, spec.health_path);
    // Any other status, such as a 503 sent while the model loads or a redirect, means not ready
    // yet.
    answered = status && *status >= 200 && *status <= 299;
    // Goes straight to the confirming exit check, skipping the deadline and the sleep, so an
    // answer that arrives just as the budget ends still counts.
    if (answered) continue;
    // Tested after a probe, so even a zero budget gets one. With a 5 s interval, a 12 s budget and
    // quick refusals, probes run at about 0, 5, 10 and 15 s, and the last one gives up.
    if (Clock::now() >= deadline) break;
    co_await rt::sleep(interval);
  }
  // Taken before the stop, so the message shows what the engine printed while it failed to become
  // ready.
  const std::string logs = tail->text();
  co_await stop_process_workload(workload_id, false);
  co_return std::unexpected(
      EngineStartError::message("engine health check timed out; logs (tail): " + logs));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

// Splits at white space only. Quotes and backslashes are ordinary characters, so --name "a b"
// gives three words: --name, "a and b". Bytes of a word are copied unchanged, even malformed ones.
std::vector<std::string> split_command_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  while (!command.empty()) {
    if (const std::size_t n = white_space_at(command)) {
      // The exchange leaves `word` empty, so a run of several spaces adds no empty words.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
      command.remove_prefix(n);
    } else {
      word.push_back(command.front());
      command.remove_prefix(1);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

static std::expected<ProcessSpawnRequest, EngineStartError> build_spawn_request(
    const EngineLaunchSpec& spec, std::string_view command) {
  if (auto guard = check_engine_image_digest(spec.image); !guard)
    return std::unexpected(launch_failure(guard.error()));
  auto words = split_command_words(command);
  if (words.empty()) return std::unexpected(launch_failure(std::string(kEmptyProcessCommand)));
  ProcessSpawnRequest request;
  request.program = words.front();
  request.args.assign(words.begin() + 1, words.end());
  // Unlike the command, these arguments are not split: one that holds spaces stays one argument.
  request.args.insert(request.args.end(), spec.args.begin(), spec.args.end());
  for (const auto& entry : spec.env) {
    // Only the first "=" separates: "A=b=c" sets A to "b=c". An entry without one is skipped.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    request.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  request.cuda_visible_devices = join_gpu_ids(spec.gpu_ids);
  return request;
}

static ProcessWorkload make_workload(SpawnedEngine spawned, ProcessSpawnRequest request,
                                     const EngineLaunchSpec& spec, const EngineContextPtr& ctx,
                                     const std::filesystem::path& state_path) {
  ProcessWorkload w;
  // Read before the child is moved into the record.
  const auto pid = spawned.child.pid();
  w.child = std::move(spawned.child);
  w.spawn_request = std::move(request);
  w.name = spec.name;
  w.engine = spec.engine;
  w.engine_image = spec.engine_image;
  w.state_path = state_path;
  // The pid doubles as the process group id; a value of 0 or below names no group of this engine
  // and leaves the field unset.
  if (pid > 0) w.pgid = pid;
  w.log_tail = std::move(spawned.log_tail);
  w.context = ctx;
  w.port = spec.port;
  w.routed = true;
  w.start_ticks = spawned.start_ticks;
  return w;
}

namespace {

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<EngineStartResult> start_process_engine(std::string command, EngineLaunchSpec spec,
                                                      EngineContextPtr ctx) {
  // 1. What an earlier worker left behind goes first.
  if (auto reaped = co_await reap_stale_process_workloads(ctx->runtime_dir); !reaped)
    co_return std::unexpected(state_failure(reaped.error()));

  // 2-5. Guard, command, environment, devices.
  auto request = build_spawn_request(spec, command);
  // Nothing has been spawned yet, so this failure needs no clean-up.
  if (!request) co_return std::unexpected(std::move(request.error()));

  // 6-8. Spawn, claim, record.
  auto spawned = spawn_engine_process(*request);
  if (!spawned)
    co_return std::unexpected(launch_failure("spawn engine process: " + spawned.error()));
  const auto pid = spawned->child.pid();
  const std::string workload_id = "process-" + std::to_string(pid);
  core::claim_workload_gpus(workload_id, request->cuda_visible_devices);
  const std::optional<std::int32_t> pgid =
      pid > 0 ? std::optional<std::int32_t>(pid) : std::nullopt;
  // Copied out, like the pid, because the insert below moves both the spawned engine and the
  // request into the record; neither may be read after that.
  const auto start_ticks = spawned->start_ticks;
  const auto state_path = process_state_path(ctx->runtime_dir);
  co_await insert_process_workload(
      workload_id, make_workload(std::move(*spawned), std::move(*request), spec, ctx, state_path));
  ExitWatchHandover handover(co_await rt::asio::this_coro::executor, workload_id, ctx);

  // 9. Persist.
  if (auto written = co_await write_process_state(state_path); !written) {
    // The stop completes before the handover is marked answered, and only then does the error go
    // back.
    co_await stop_process_workload(workload_id, false);
    handover.answered();
    co_return std::unexpected(state_failure(written.error()));
  }

  // 10. The probe client. Without one nobody would ever watch or stop the engine, so it
  // is stopped before the start fails.
  const auto timings = process_timings();
  auto client = make_probe_client(timings.probe_timeout);
  if (!client) {
    co_await stop_process_workload(workload_id, false);
    handover.answered();
    co_return std::unexpected(launch_failure("http client: " + client.error()));
  }

  auto answer = co_await await_readiness(workload_id, std::move(spec), std::move(ctx), pgid,
                                         start_ticks, std::move(*client));
  // Reached for a ready engine and a failed one alike: by now await_readiness has started the
  // watcher, ended the engine or found its record gone.
  handover.answered();
  co_return answer;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

rt::Awaitable<EngineStartResult> ProcessRuntime::start(EngineLaunchSpec spec,
                                                       EngineContextPtr ctx) {
  // The command goes into the coroutine as its own string, so a start under way does not depend on
  // this runtime object staying alive.
  return start_process_engine(command_, std::move(spec), std::move(ctx));
}

}  // namespace tarn::engine
