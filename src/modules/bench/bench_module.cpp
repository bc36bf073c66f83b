/*
 * Starts benchmark sessions as background tasks and cancels them by run, by benchmark or all at
 * once. The registry, shared with the session tasks and guarded by a lock, links each session's
 * runs to its cancel state, its done signal and its task handle. A start reserves the GPUs, spawns
 * the task, registers it and only then sends the start signal, so a session that has been told to
 * start can already be found by a cancel. Cancels collect what they need under the lock and
 * release it before they wait.
 */
#include "modules/bench/bench_module.hpp"

#include <set>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/log.hpp"
#include "health/failure_classifier.hpp"

namespace tarn::modules::bench {

namespace {

namespace tb = tarn::bench;
using link::ModuleError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBenchLog = "bench";

json::Value answer(std::string_view key, bool value) {
  return json::Value(json::Object{{key, value}});
}

// Gathers what a session needs from the command's context, as the session goes on after
// run_benchmark has answered. The build id comes from the module, not the context.
tb::BenchContext bench_context(const link::CommandContext& ctx, const std::string& build_id) {
  tb::BenchContext out;
  out.node_id = ctx.worker_id;
  out.events = ctx.event_target().events;
  out.runtime_dir = ctx.runtime_dir;
  out.gpu = ctx.gpu;
  out.controller_urls = ctx.controller_urls;
  out.build_id = build_id;
  return out;
}

// The session's launcher: the module's launch in the name of a copy of the command's context.
tb::BenchLauncher session_launcher(BenchLaunch launch, const link::CommandContext& ctx) {
  // The launcher is called long after the command's own context may be gone, so it shares
  // ownership of a copy. Each call moves in a new recipe and leaves launch and held in place for
  // the next.
  auto held = std::make_shared<const link::CommandContext>(ctx);
  return [launch = std::move(launch), held](json::Object recipe) {
    return launch(std::move(recipe), held);
  };
}

}  // namespace

BenchModule::BenchModule(BenchModuleDeps deps) : deps_(std::move(deps)) {}

const std::vector<std::string_view>& BenchModule::commands() const {
  static const std::vector<std::string_view> kCommands{kRunBenchmark, kCancelBenchmark,
                                                       kCancelBenchmarkSession};
  return kCommands;
}

link::ModuleStatus BenchModule::status(const link::CommandContext&) const {
  // The key decides only what is reported here; run_benchmark does not test it and passes it on to
  // the session.
  if (deps_.signing_key) return {kName, true, std::string(kKeyPresentDetail)};
  return {kName, false, std::string(kNoKeyDetail)};
}

rt::Awaitable<link::HandlerResult> BenchModule::handle(std::string_view command,
                                                       json::Value payload,
                                                       const link::CommandContext& ctx) {
  return handle_raw(command, link::RawPayload(std::move(payload)), ctx);
}

rt::Awaitable<link::HandlerResult> BenchModule::handle_raw(std::string_view command,
                                                           link::RawPayload payload,
                                                           const link::CommandContext& ctx) {
  if (command == kRunBenchmark) co_return co_await run_benchmark(std::move(payload.text), ctx);
  if (command == kCancelBenchmark) {
    co_return co_await cancel_benchmark(command, std::move(payload.text));
  }
  if (command == kCancelBenchmarkSession) {
    co_return co_await cancel_session(command, std::move(payload.text));
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<link::HandlerResult> BenchModule::run_benchmark(std::string text,
                                                              const link::CommandContext& ctx) {
  auto payload = tb::read_run_benchmark_payload(text);
  if (!payload) co_return std::unexpected(ModuleError::bad_payload(payload.error()));
  // All payload checks come before the reservation, so their early returns have nothing to undo.
  if (auto invalid = health::validate_failure_patterns(payload->engine.failure_patterns)) {
    co_return std::unexpected(ModuleError::bad_payload(*invalid));
  }
  // Without this check the front() call below would be undefined for an empty list.
  if (payload->runs.empty()) {
    co_return std::unexpected(
        ModuleError::bad_payload("cmd:run_benchmark carries no run to measure"));
  }
  std::vector<tb::RunPair> pairs;
  for (const auto& r : payload->runs) pairs.emplace_back(r.benchmark_id, r.result_id);
  // The first run's result id names the whole session: runs with results 41 and 42 are registered
  // under 41, with both pairs kept in the entry.
  const std::int64_t key = payload->runs.front().result_id;

  // Must come before the payload is moved into the session inputs. The reservation itself is then
  // moved into the session.
  auto gpus = tb::GpuBusySet::try_reserve(tb::requested_gpu_ids(*payload));
  if (!gpus) {
    co_return json::Value(json::Object{{"started", false}, {"reason", "gpu_busy"}});
  }
  auto cancel = std::make_shared<tb::BenchCancelState>();
  auto done = std::make_shared<tb::BenchDoneSignal>();
  auto [start_tx, start_rx] = tb::StartSignal::make();

  // Copied out now because the payload is moved away in the next statement, yet the ids are needed
  // for the duplicate check.
  std::vector<std::int64_t> result_ids;
  for (const auto& r : payload->runs) result_ids.push_back(r.result_id);
  tb::BenchSessionInputs inputs{
      bench_context(ctx, deps_.build_id),  std::move(*payload), deps_.signing_key, cancel,
      session_launcher(deps_.launch, ctx), deps_.timings};
  auto session = tb::benchmark_session_task(std::move(inputs), std::move(*gpus), registry_, done,
                                            std::move(start_rx), key);
  // The task is spawned before it is registered because its entry stores the task handle. Until
  // the signal below is sent it has no permission to start, and the refusals in the next block
  // return without sending it.
  auto task = rt::spawn(std::move(session));

  {
    // One lock covers both the duplicate check and the insert, so two requests for the same result
    // cannot both pass. The block ends before the signal is sent, which frees the registry for the
    // session.
    auto entries = registry_->lock();
    if (entries.poisoned())
      co_return std::unexpected(ModuleError::message(std::string(kRegistryUnavailable)));
    // Looks at the runs of all sessions, not just the map keys: with results 41 and 42 registered
    // under 41, a new request for 42 is refused although no entry has the key 42.
    std::set<std::int64_t> running;
    for (const auto& [k, entry] : *entries) {
      for (const auto& [b, r] : entry.runs) running.insert(r);
    }
    for (auto r : result_ids) {
      if (running.contains(r)) {
        co_return std::unexpected(
            ModuleError::message(fmt::format("result {} is already running", r)));
      }
    }
    entries->insert_or_assign(key, tb::BenchRunEntry{std::move(pairs), cancel, done, task});
  }
  // A failed send means that nobody is left to receive it. The entry just added is taken out
  // again, or it would make later requests for these results fail as already running.
  if (!start_tx.send(std::monostate{})) {
    auto entries = registry_->lock();
    if (!entries.poisoned()) entries->erase(key);
    co_return std::unexpected(
        ModuleError::message(fmt::format("result {} task stopped before launch", key)));
  }
  co_return json::Value(json::Object{{"started", true}});
}

// Cancels one run, named by both ids, and answers without waiting for it to stop. Finding no such
// run is not an error: the answer is then "cancelled": false.
rt::Awaitable<link::HandlerResult> BenchModule::cancel_benchmark(std::string_view command,
                                                                 std::string text) {
  auto payload = tb::read_cancel_benchmark_payload(text);
  if (!payload) {
    log::warn(kBenchLog, "rejected benchmark cancellation",
              {{"command", std::string(command)}, {"error", payload.error()}});
    co_return std::unexpected(ModuleError::bad_payload(payload.error()));
  }
  // Benchmark id 0 is accepted here, with a result id of at least 1, whereas cancel_session
  // demands a benchmark id of at least 1.
  if (payload->benchmark_id < 0 || payload->result_id < 1) {
    log::warn(kBenchLog, "rejected benchmark cancellation",
              {{"command", std::string(command)},
               {"benchmark_id", std::to_string(payload->benchmark_id)},
               {"result_id", std::to_string(payload->result_id)}});
    co_return std::unexpected(
        ModuleError::bad_payload("benchmarkId must be non-negative and resultId must be positive"));
  }
  bool matched = false;
  {
    auto entries = registry_->lock();
    if (entries.poisoned())
      co_return std::unexpected(ModuleError::message(std::string(kRegistryUnavailable)));
    const tb::RunPair wanted{payload->benchmark_id, payload->result_id};
    for (auto& [key, entry] : *entries) {
      for (const auto& pair : entry.runs) {
        if (pair != wanted) continue;
        // The request goes to the cancel state of the whole session but names this one result, so
        // the session's other runs are not asked to stop.
        entry.cancel->cancel_run(payload->result_id);
        matched = true;
      }
    }
  }
  co_return answer("cancelled", matched);
}

// Stops all sessions that hold a run of the given benchmark and, unlike cancel_benchmark, replies
// only after they have signalled their end.
rt::Awaitable<link::HandlerResult> BenchModule::cancel_session(std::string_view command,
                                                               std::string text) {
  auto payload = tb::read_cancel_benchmark_session_payload(text);
  if (!payload) {
    log::warn(kBenchLog, "rejected benchmark session cancellation",
              {{"command", std::string(command)}, {"error", payload.error()}});
    co_return std::unexpected(ModuleError::bad_payload(payload.error()));
  }
  if (payload->benchmark_id < 1) {
    log::warn(kBenchLog, "rejected benchmark session cancellation",
              {{"command", std::string(command)},
               {"benchmark_id", std::to_string(payload->benchmark_id)}});
    co_return std::unexpected(
        ModuleError::bad_payload("benchmarkId must identify a managed benchmark session"));
  }
  // Shared pointers keep the cancel state and the done signal alive after the lock is released,
  // even if the registry entry is removed meanwhile.
  std::vector<
      std::pair<std::shared_ptr<tb::BenchCancelState>, std::shared_ptr<tb::BenchDoneSignal>>>
      matched;
  {
    auto entries = registry_->lock();
    if (entries.poisoned())
      co_return std::unexpected(ModuleError::message(std::string(kRegistryUnavailable)));
    for (const auto& [key, entry] : *entries) {
      for (const auto& [b, r] : entry.runs) {
        if (b != payload->benchmark_id) continue;
        matched.emplace_back(entry.cancel, entry.done);
        // One match is enough: a session with runs (7, 41) and (7, 42) is collected once for
        // benchmark 7, not twice.
        break;
      }
    }
  }
  if (matched.empty()) co_return answer("cancelled", false);
  // All sessions are told to stop before the first wait, so they wind down side by side instead of
  // one after another.
  for (auto& [cancel, done] : matched) cancel->cancel_everything();
  for (auto& [cancel, done] : matched) co_await done->wait_finished();
  co_return answer("cancelled", true);
}

rt::Awaitable<void> BenchModule::cancel_all_benchmarks() {
  std::map<std::int64_t, tb::BenchRunEntry> taken;
  {
    auto entries = registry_->lock();
    // Emptying the registry in one step under the lock makes this call the sole owner of the
    // entries; a cancel that comes later finds none of them. With a poisoned lock nothing is taken
    // and the function returns.
    if (!entries.poisoned()) taken = std::exchange(*entries, {});
  }
  if (taken.empty()) co_return;
  for (auto& [key, entry] : taken) entry.cancel->cancel_everything();
  // One deadline for all sessions together. With a limit of 10 s, for example, a first session
  // that takes 7 s leaves 3 s for the second.
  const auto deadline = Clock::now() + deps_.disconnect_limit;
  for (auto& [key, entry] : taken) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    auto ended = entry.task.join();
    auto in_time = co_await rt::timeout(left, std::move(ended));
    // When time runs out the remaining sessions are no longer waited for, but the loop above has
    // already asked all of them to stop.
    if (!in_time) co_return;
  }
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<void> BenchModule::on_disconnect() {
  co_await cancel_all_benchmarks();
}

}  // namespace tarn::modules::bench
