/*
 * Turns three JSON commands into GPU runs on threads of their own and ends those runs with the
 * session. A torture start reserves the UUID in a shared set, waits for a burn-in there to let go,
 * checks for workloads and foreign processes, and then hands the reservation to the new thread. A
 * burn-in command names the whole wanted set, and the difference from the running set is stopped
 * or started. Runs are steered through shared atomic flags, while their thread handles stay in
 * guarded containers so that a disconnect can signal and join them.
 */
#include "modules/gpu_reintegration/reintegration_module.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "gpu/async.hpp"
#include "gpu/backend.hpp"
#include "modules/gpu_reintegration/burn_in.hpp"

namespace tarn::modules::gpu_reintegration {

namespace {

using link::HandlerResult;
using link::ModuleError;

std::unexpected<ModuleError> bad(std::string text) {
  return std::unexpected(ModuleError::bad_payload(std::move(text)));
}

// Rules 1 and 2: an object holding only the command's keys (first offender in document
// order).
std::expected<const json::Object*, ModuleError> object_with_keys(
    const json::Value& p, std::initializer_list<std::string_view> allowed) {
  if (!p.is_object()) return bad("payload must be an object");
  const json::Object& o = p.get_object();
  for (const auto& kv : o) {
    const std::string_view key = kv.key();
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return bad(fmt::format("unexpected field {}", key));
  }
  // The pointer looks into p, so p must outlive every use of the result.
  return &o;
}

std::expected<std::string, ModuleError> gpu_uuid_field(const json::Value* v,
                                                       std::string_view field) {
  // Used as given: no trimming, no case folding.
  if (!v || !v->is_string() || v->get_string().empty() || v->get_string().size() > kMaxUuidBytes)
    return bad(fmt::format("{} must be a GPU UUID of 1..={} characters", field, kMaxUuidBytes));
  return std::string(v->get_string());
}

// A JSON integer may be stored as signed or unsigned, so both are accepted as long as the value is
// not negative. A number stored as a double, such as 60.0, gives nothing and is refused by the
// caller.
std::optional<std::uint64_t> unsigned_integer(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

json::Value reply(std::string_view key, bool value) {
  json::Object o;
  o[key] = value;
  return o;
}

}  // namespace

std::expected<TortureStartRequest, ModuleError> parse_torture_start(const json::Value& p) {
  auto o = object_with_keys(p, {"gpuUuid", "durationSec"});
  if (!o) return std::unexpected(o.error());
  auto uuid = gpu_uuid_field((*o)->if_contains("gpuUuid"), "gpuUuid");
  if (!uuid) return std::unexpected(uuid.error());
  auto duration = unsigned_integer((*o)->if_contains("durationSec"));
  // Both ends belong to the range: 60 and 3600 pass, 59 and 3601 do not. A missing or non-integer
  // value gets the same error text.
  if (!duration || *duration < kMinDurationSec || *duration > kMaxDurationSec)
    return bad(
        fmt::format("durationSec must be an integer in {}..={}", kMinDurationSec, kMaxDurationSec));
  return TortureStartRequest{std::move(*uuid), *duration};
}

std::expected<std::string, ModuleError> parse_torture_cancel(const json::Value& p) {
  auto o = object_with_keys(p, {"gpuUuid"});
  if (!o) return std::unexpected(o.error());
  return gpu_uuid_field((*o)->if_contains("gpuUuid"), "gpuUuid");
}

std::expected<std::vector<std::string>, ModuleError> parse_burn_in(const json::Value& p) {
  auto o = object_with_keys(p, {"gpuUuids"});
  if (!o) return std::unexpected(o.error());
  const json::Value* list = (*o)->if_contains("gpuUuids");
  if (!list || !list->is_array()) return bad("gpuUuids must be an array");
  // The limit counts entries as sent, before repeats are dropped, so 65 copies of one UUID are
  // refused.
  if (list->get_array().size() > kMaxBurnInGpus)
    return bad(fmt::format("gpuUuids holds at most {} entries", kMaxBurnInGpus));
  std::vector<std::string> accepted;
  // One bad entry refuses the whole list. [A, B, A] yields [A, B], and an empty array yields an
  // empty list, which burn_in takes as a request to stop everything.
  for (const json::Value& v : list->get_array()) {
    auto uuid = gpu_uuid_field(&v, "gpuUuids[]");
    if (!uuid) return std::unexpected(uuid.error());
    if (std::find(accepted.begin(), accepted.end(), *uuid) == accepted.end())
      accepted.push_back(std::move(*uuid));
  }
  return accepted;
}

// Kind "torture", UUID "GPU-1" and counter 0 give "tarn-reintegration-torture-GPU-1-0". Both kinds
// draw from the module's one counter, so a restart on the same GPU gets a new id and its claim is
// not mixed up with that of the run before.
std::string reintegration_run_id(std::string_view kind, std::string_view uuid,
                                 std::uint64_t counter) {
  return fmt::format("{}{}-{}-{}", kRunIdPrefix, kind, uuid, counter);
}

ModuleError gpu_busy_error(std::string_view reason) {
  return ModuleError::failed(fmt::format("gpu_busy: {}", reason));
}

GpuReintegrationModule::GpuReintegrationModule(HostFactory host) : host_factory_(std::move(host)) {}

GpuReintegrationModule::~GpuReintegrationModule() {
  // The session's disconnect hook normally got here first; whatever is left is told to stop
  // and finishes on its own.
  for (auto& [uuid, run] : *torture_runs_.lock()) run.cancel->store(true);
  for (auto& [uuid, run] : *burn_ins_.lock()) run.stop->store(true);
}

const std::vector<std::string_view>& GpuReintegrationModule::commands() const {
  static const std::vector<std::string_view> kCommands{kTortureStart, kTortureCancel, kBurnIn};
  return kCommands;
}

link::ModuleStatus GpuReintegrationModule::status(const link::CommandContext& ctx) const {
  if (!ctx.gpu) return {kName, false, "NVML unavailable"};
  // Only the success of the call matters; the number itself is not looked at.
  auto count = ctx.gpu->device_count();
  if (!count) return {kName, false, count.error()};
  return {kName, true, std::string(kStatusDetail)};
}

std::shared_ptr<ReintegrationHost> GpuReintegrationModule::host(
    const link::CommandContext& ctx) const {
  return host_factory_(ctx.gpu);
}

rt::Awaitable<HandlerResult> GpuReintegrationModule::handle(std::string_view command,
                                                            json::Value payload,
                                                            const link::CommandContext& ctx) {
  // Only the torture start has to wait for anything, so it alone is a coroutine; the other two
  // commands answer directly.
  if (command == kTortureStart) {
    HandlerResult r = co_await torture_start(std::move(payload), ctx);
    co_return r;
  }
  if (command == kTortureCancel) co_return torture_cancel(payload);
  if (command == kBurnIn) co_return burn_in(payload, ctx);
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

rt::Awaitable<HandlerResult> GpuReintegrationModule::torture_start(
    json::Value payload, const link::CommandContext& ctx) {
  // The payload is parsed before anything is reserved, so a refused request leaves no trace. ctx
  // is read again after the waits below and must therefore live until this coroutine ends.
  auto request = parse_torture_start(payload);
  if (!request) co_return std::unexpected(request.error());
  const std::string uuid = request->gpu_uuid;
  std::shared_ptr<ReintegrationHost> host = this->host(ctx);

  // The insertion is what keeps two starts on one GPU apart.
  bool inserted = false;
  {
    auto g = torture_gpus_->lock();
    // A poisoned set counts as taken, so the start is refused as busy.
    inserted = !g.poisoned() && g->insert(uuid).second;
  }
  if (!inserted) co_return std::unexpected(gpu_busy_error(kBusyTorture));
  // Every refusal from here on lets the UUID go again; a started run takes it over.
  TortureGpuEntry entry(torture_gpus_, uuid);

  std::shared_ptr<std::atomic<bool>> burn_in_holds;
  {
    auto g = burn_ins_.lock();
    if (!g.poisoned()) {
      // Copies the shared flag rather than keeping the iterator. The wait below then runs without
      // the burn_ins_ lock, and the flag stays valid if a burn-in command erases the entry
      // meanwhile.
      if (auto it = g->find(uuid); it != g->end()) burn_in_holds = it->second.holds_gpu;
    }
  }
  if (burn_in_holds) {
    // The burn-in sees the UUID in the torture set and lets go by itself. The flag is read
    // only after the UUID went into the set: a burn-in sets it under the set's lock, and only
    // when the UUID is not there, so one that is about to open its session is waited for.
    const auto began = rt::Clock::now();
    while (burn_in_holds->load()) {
      // The limit is tested before each sleep. With 50 ms polls and a 3 s limit the flag is read
      // about 60 times before the start gives up, and leaving here drops the reservation, so the
      // burn-in may resume.
      if (rt::Clock::now() - began >= kReleaseWait)
        co_return std::unexpected(gpu_busy_error(kBusyBurnIn));
      co_await rt::sleep(kReleasePoll);
    }
  }

  // The query goes to the driver lane as a blocking job, so this coroutine is suspended rather
  // than blocking its thread. The job owns copies of the host pointer and the UUID. It comes after
  // the burn-in wait, so the answer describes the GPU once the burn-in has let go.
  auto held_job = [host, uuid] { return host->gpu_held_by_workload(uuid); };
  const bool held = co_await rt::spawn_blocking_detached(gpu::driver_lane(), std::move(held_job));
  if (held) co_return std::unexpected(gpu_busy_error(kBusyWorkload));

  auto list_job = [host, uuid] {
    return std::pair(host->compute_processes(uuid), host->process_id());
  };
  auto [procs, self] =
      co_await rt::spawn_blocking_detached(gpu::driver_lane(), std::move(list_job));
  if (!procs) {
    co_return std::unexpected(ModuleError::failed(
        fmt::format("cannot list the compute processes of {}: {}", uuid, procs.error())));
  }
  std::vector<std::uint32_t> others;
  // Runs are threads of this process, so its own PID does not count as a foreign user. With
  // processes 100, 200 and 300 and own PID 200, the error names "100, 300".
  for (std::uint32_t pid : *procs) {
    if (pid != self) others.push_back(pid);
  }
  if (!others.empty()) {
    co_return std::unexpected(gpu_busy_error(
        fmt::format("compute process(es) PID {} on this GPU", fmt::join(others, ", "))));
  }

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::string run_id = reintegration_run_id("torture", uuid, run_counter_.fetch_add(1));
  link::EventSender events = ctx.events;
  // The reservation moves into the body, which makes the thread its owner: the UUID stays in the
  // set for as long as the run needs it, not just until this coroutine returns. The lambda is
  // mutable because the entry is moved on once more when it runs.
  RunThread::Body body = [host, uuid, run_id, duration = request->duration_sec, cancel, events,
                          entry = std::move(entry)]() mutable {
    ProgressCallback on_progress = [events](const TortureProgress& p) {
      events.offer_event(kProgressEvent, to_json(p));
    };
    run_torture_test(host, uuid, run_id, duration, cancel, events, std::move(entry),
                     std::move(on_progress));
  };
  auto thread = RunThread::start("gpu-torture", std::move(body));
  // On failure the body has already been destroyed together with the reservation in it, so the GPU
  // can be requested again.
  if (!thread) {
    co_return std::unexpected(
        ModuleError::failed(fmt::format("cannot spawn the test: {}", thread.error())));
  }
  {
    auto g = torture_runs_.lock();
    if (!g.poisoned()) {
      // An earlier entry is a finished run: its handle is let go without waiting.
      (*g).insert_or_assign(uuid, TortureRunEntry{cancel, std::move(*thread)});
    }
  }
  co_return reply("started", true);
}

HandlerResult GpuReintegrationModule::torture_cancel(const json::Value& payload) {
  auto uuid = parse_torture_cancel(payload);
  if (!uuid) return std::unexpected(uuid.error());
  auto g = torture_runs_.lock();
  if (g.poisoned()) return reply("cancelled", false);
  auto it = g->find(*uuid);
  // Having nothing to cancel is a normal answer, not an error. A finished run stays in the map
  // until a new start replaces it or the session ends, hence the check on its thread.
  if (it == g->end() || it->second.thread.finished()) return reply("cancelled", false);
  // The run notices at its next observation and reports "cancelled" itself.
  it->second.cancel->store(true);
  return reply("cancelled", true);
}

HandlerResult GpuReintegrationModule::burn_in(const json::Value& payload,
                                              const link::CommandContext& ctx) {
  auto accepted = parse_burn_in(payload);
  if (!accepted) return std::unexpected(accepted.error());
  std::shared_ptr<ReintegrationHost> host = this->host(ctx);

  // Lock order: burn_ins, then retired_burn_ins.
  auto g = burn_ins_.lock();
  if (g.poisoned()) return std::unexpected(ModuleError::failed("burn-in lock poisoned"));
  // First pass: with A and B running and [B, C] requested, A is stopped and retired, B stays
  // untouched, and C is started by the second pass. A listed run whose thread has ended is retired
  // too, which lets it start afresh.
  for (auto it = g->begin(); it != g->end();) {
    const bool listed = std::find(accepted->begin(), accepted->end(), it->first) != accepted->end();
    if (listed && !it->second.thread.finished()) {
      ++it;
      continue;
    }
    it->second.stop->store(true);
    auto retired = retired_burn_ins_.lock();
    // Drops handles of threads that have ended, so the list does not grow with every change of the
    // set. The handle added next is kept because its thread may still be finishing a slice, and
    // on_disconnect has to be able to join it.
    std::erase_if(*retired, [](const RunThread& t) { return t.finished(); });
    retired->push_back(std::move(it->second.thread));
    it = g->erase(it);
  }
  for (const std::string& uuid : *accepted) {
    // What survived the first pass is still running and keeps its flags and run id.
    if (g->contains(uuid)) continue;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto holds = std::make_shared<std::atomic<bool>>(false);
    std::string run_id = reintegration_run_id("burn-in", uuid, run_counter_.fetch_add(1));
    RunThread::Body body = [host, uuid, run_id, stop, holds, set = torture_gpus_]() mutable {
      run_burn_in(host, uuid, run_id, stop, holds, set);
    };
    auto thread = RunThread::start("gpu-burn-in", std::move(body));
    if (!thread) {
      return std::unexpected(
          ModuleError::failed(fmt::format("cannot spawn the burn-in: {}", thread.error())));
    }
    g->emplace(uuid, BurnInRun{stop, holds, std::move(*thread)});
  }
  json::Array list;
  for (const std::string& uuid : *accepted) list.emplace_back(uuid);
  json::Object o;
  o["gpuUuids"] = std::move(list);
  return o;
}

rt::Awaitable<void> GpuReintegrationModule::on_disconnect() {
  // All flags are set before any thread is waited for, so the runs wind down side by side. Each
  // lock is taken alone and given back before the wait.
  auto threads = std::make_shared<std::vector<RunThread>>();
  {
    auto g = torture_runs_.lock();
    for (auto& [uuid, run] : *g) {
      run.cancel->store(true);
      threads->push_back(std::move(run.thread));
    }
    g->clear();
  }
  {
    auto g = burn_ins_.lock();
    for (auto& [uuid, run] : *g) {
      run.stop->store(true);
      threads->push_back(std::move(run.thread));
    }
    g->clear();
  }
  {
    auto g = retired_burn_ins_.lock();
    for (auto& t : *g) threads->push_back(std::move(t));
    g->clear();
  }
  // One blocking job for all of them; past the limit the threads finish on their own.
  auto join_all = [threads] {
    // One deadline serves all threads: if the first takes 7 s to end, the rest have 3 s left
    // between them.
    const auto deadline = std::chrono::steady_clock::now() + kJoinLimit;
    for (auto& t : *threads) t.join_until(deadline);
    // Dropping the handles detaches whatever missed the deadline.
    threads->clear();
  };
  co_await rt::spawn_blocking(std::move(join_all));
}

}  // namespace tarn::modules::gpu_reintegration
