/*
 * Spawns, stops, restarts and watches engine processes, with one table keyed by workload id as the
 * shared state. An engine is spawned outside the table lock and then recorded under it; until then
 * UnrecordedEngineGuard kills it if the start is cut short. Once it is recorded, a polling
 * coroutine notices its exit, clears the record, frees its claims and reports the event. The table
 * lock is dropped before long waits and before write_process_state, which takes it itself. After a
 * wait the record must be looked up again, since a stop or another start may have changed it.
 */
#include "engine/process/workloads.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdlib>
#include <exception>
#include <set>

#include "core/compiler.hpp"
#include "core/gpu_claims.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "engine/docker_runtime.hpp"
#include "engine/process/state.hpp"
#include "engine/routes.hpp"
#include "health/engine_metrics.hpp"

extern char** environ;

namespace tarn::engine {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kWorkloadsLog = "engine::process";
using Clock = std::chrono::steady_clock;

// What an engine may inherit from the worker: these exact names and the prefixes below. Other
// worker variables are not passed on.
constexpr std::string_view kPassedNames[] = {"PATH", "HOME", "LD_LIBRARY_PATH"};
constexpr std::string_view kPassedPrefixes[] = {"CUDA_", "NVIDIA_", "NCCL_", "HF_",
                                                "TRANSFORMERS_"};

std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}
ProcessTimings& timings_slot() {
  static ProcessTimings t;
  return t;
}

std::mutex& signal_sender_mutex() {
  static std::mutex m;
  return m;
}
// An empty function means that kill_process_group uses the real ::kill.
GroupSignalSender& signal_sender_slot() {
  static GroupSignalSender send;
  return send;
}

bool passed_from_worker(std::string_view name) {
  for (auto n : kPassedNames) {
    if (name == n) return true;
  }
  for (auto p : kPassedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// Overwrites an existing entry in place, so a name appears once and the latest call wins.
void set_env(core::EnvPairs& env, std::string name, std::string value) {
  auto it = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  if (it != env.end()) {
    it->second = std::move(value);
  } else {
    env.emplace_back(std::move(name), std::move(value));
  }
}

// Owns fd through the stream descriptor, which closes it when the loop ends. The shared tail stays
// valid even if the workload's record is gone by then. Reading on also keeps the pipe from filling
// up, which would block the engine in its next write.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> pump_output_to_log_tail(int fd, std::shared_ptr<LogTail> tail) {
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(ex, fd);
  std::array<char, kPumpReadSize> buf;
  for (;;) {
    // Errors come back as values here, and end of file is one of them. It arrives when the last
    // process holding the write end closes it, so a helper that outlives the engine keeps this
    // loop alive.
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before ec is looked at, so bytes delivered together with an error are kept.
    if (n > 0) tail->append(std::string_view(buf.data(), n));
    if (ec) break;
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

// A failed try_wait counts as running, so a query error does not make an engine look dead and get
// it restarted.
bool still_running(core::ChildProcess& child) {
  auto r = child.try_wait();
  return !r || !*r;
}

// Returns a copy, so a change made later does not affect a wait already under way.
ProcessTimings process_timings() {
  std::lock_guard l(timings_mutex());
  return timings_slot();
}

void set_process_timings_for_testing(ProcessTimings t) {
  std::lock_guard l(timings_mutex());
  timings_slot() = t;
}

// A ring buffer: head_ is the oldest byte and size_ the number held. A buffer of size zero
// discards its input, which also avoids the modulo by zero below.
void LogTail::append(std::string_view bytes) {
  std::lock_guard l(m_);
  const std::size_t cap = buf_.size();
  if (cap == 0) return;
  // Only the last `cap` bytes of a large chunk can survive.
  if (bytes.size() >= cap) {
    bytes = bytes.substr(bytes.size() - cap);
    std::copy(bytes.begin(), bytes.end(), buf_.begin());
    head_ = 0;
    size_ = cap;
    return;
  }
  // With a capacity of 4 holding "abcd" and head_ 0, appending "e" overwrites "a" and moves head_
  // to 1. The buffer is then "ebcd", with "b" the oldest.
  for (char c : bytes) {
    if (size_ == cap) {
      buf_[head_] = c;
      head_ = (head_ + 1) % cap;
    } else {
      buf_[(head_ + size_) % cap] = c;
      ++size_;
    }
  }
}

// Unrolls the ring in two pieces, from head_ to the end and then from the start. For "ebcd" with
// head_ 1, first is min(4, 3) = 3, giving "bcd" and then "e".
std::string LogTail::bytes() const {
  std::lock_guard l(m_);
  std::string out;
  out.reserve(size_);
  const std::size_t cap = buf_.size();
  const std::size_t first = std::min(size_, cap - head_);
  out.append(buf_.data() + head_, first);
  out.append(buf_.data(), size_ - first);
  return out;
}

// The ring cuts at byte positions, so the tail may begin inside a multi-byte character; the lossy
// conversion copes with that.
std::string LogTail::text() const {
  return core::utf8_lossy(bytes());
}

// The result carries the lock guard, so iterators and references into the table may be used only
// while it lives.
rt::Awaitable<ProcessWorkloadTable::Locked> ProcessWorkloadTable::lock() {
  auto g = co_await mutex_.lock();
  co_return Locked(std::move(g), workloads_);
}

ProcessWorkloadTable& process_workload_table() {
  static ProcessWorkloadTable table;
  return table;
}

// Later steps override earlier ones: worker variables, then the request's, then the GPU selection.
// TARN_ names in the request are dropped.
core::EnvPairs engine_process_environment(const ProcessSpawnRequest& request) {
  core::EnvPairs env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = kv.substr(0, eq);
    if (passed_from_worker(name)) set_env(env, std::string(name), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [name, value] : request.env) {
    if (!name.starts_with("TARN_")) set_env(env, name, value);
  }
  // Set last so that it beats both sources. If the worker has "0,1" and the request selects "2",
  // the engine sees "2".
  set_env(env, "CUDA_VISIBLE_DEVICES", request.cuda_visible_devices);
  return env;
}

// The child leads a new process group, so its pid is also the group id that callers store and
// signal. Both output pipes feed one tail, in the order their reads complete.
std::expected<SpawnedEngine, std::string> spawn_engine_process(const ProcessSpawnRequest& request) {
  core::SpawnOptions options;
  options.program = request.program;
  options.args = request.args;
  options.env = engine_process_environment(request);
  options.stdin_null = false;  // the engine shares the worker's standard input
  options.capture_output = true;
  options.new_process_group = true;
  auto spawned = core::spawn_child(options);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  SpawnedEngine out;
  // Read while the child is still unreaped and so holds its pid, which ties the value to this
  // engine.
  out.start_ticks = core::process_start_ticks(spawned->process.pid());
  out.child = std::move(spawned->process);
  out.log_tail = std::make_shared<LogTail>();
  rt::spawn(pump_output_to_log_tail(spawned->out.release(), out.log_tail));
  rt::spawn(pump_output_to_log_tail(spawned->err.release(), out.log_tail));
  return out;
}

// The baked value is trimmed but the requested one is not, and the two must then match exactly. A
// blank variable is treated like an unset one.
std::expected<void, std::string> check_engine_image_digest(std::string_view image) {
  auto baked = core::env_nonempty("TARN_ENGINE_IMAGE_DIGEST");
  const std::string_view trimmed = baked ? core::trim(*baked) : std::string_view();
  if (trimmed.empty()) return std::unexpected(std::string(kImageDigestRequired));
  if (trimmed != image)
    return std::unexpected("engine mismatch: baked=" + std::string(trimmed) +
                           ", requested=" + std::string(image));
  return {};
}

// False means no signal was sent. True means one was attempted, as the result of ::kill is not
// checked.
bool kill_process_group(std::int32_t pgid, std::optional<std::uint64_t> start_ticks, int signal) {
  // Negated, these ids would reach far beyond an engine: kill(0) hits the worker's own group and
  // kill(-1) every process it may signal.
  if (pgid <= 1) {
    log::warn(kWorkloadsLog, "not signalling a process group id that no engine can have",
              {{"pgid", std::to_string(pgid)}});
    return false;
  }
  if (start_ticks) {
    // A different start time means the id now belongs to another process. If no leader is found
    // the signal still goes out, because other members of the group may be alive.
    const auto now = core::process_start_ticks(pgid);
    if (now && *now != *start_ticks) return false;
  }
  GroupSignalSender send;
  {
    std::lock_guard l(signal_sender_mutex());
    // Copied so that the callback runs without the mutex held.
    send = signal_sender_slot();
  }
  if (send) {
    send(pgid, signal);
  } else {
    ::kill(-pgid, signal);
  }
  return true;
}

void set_group_signal_sender_for_testing(GroupSignalSender send) {
  std::lock_guard l(signal_sender_mutex());
  signal_sender_slot() = std::move(send);
}

namespace {

// The end of an engine killed before any record held it: reaped, and its claim let go unless
// another start of the same workload id runs an engine under it.
rt::Awaitable<void> reap_unrecorded_engine(core::ChildProcess child, std::string workload_id) {
  (void)co_await core::wait_child_end(child);
  // Locked after the wait, so the table stays free while the killed engine is ending.
  auto table = co_await process_workload_table().lock();
  auto it = table->find(workload_id);
  const bool runs = it != table->end() && it->second.child && still_running(*it->second.child);
  if (!runs) core::mark_workload_released(workload_id);
}

}  // namespace

// Keeps a plain pointer to the caller's child, which must outlive the guard. Code that moves the
// child into a record calls dismiss() with no suspension in between.
UnrecordedEngineGuard::UnrecordedEngineGuard(rt::Executor ex, std::string workload_id,
                                             core::ChildProcess* child,
                                             std::optional<std::uint64_t> start_ticks)
    : ex_(std::move(ex)),
      workload_id_(std::move(workload_id)),
      child_(child),
      start_ticks_(start_ticks) {}

UnrecordedEngineGuard::~UnrecordedEngineGuard() {
  // Nothing is left to do without a child, for one that was not started, or for one whose exit has
  // already been collected.
  if (!child_ || child_->pid() <= 0 || child_->status()) return;
  // An ended but unreaped leader still holds its id, so the group is still the engine's.
  kill_process_group(child_->pid(), start_ticks_, SIGKILL);
  child_->signal(SIGKILL);
  // A destructor cannot co_await, so during unwinding the child moves into a coroutine that waits
  // for its end and settles the claim. Otherwise it is reaped on the spot.
  if (std::uncaught_exceptions() > 0) {
    rt::spawn(ex_, reap_unrecorded_engine(std::move(*child_), std::move(workload_id_)));
    return;
  }
  (void)child_->kill_and_reap();
  core::mark_workload_released(workload_id_);
}

// Covers a recorded engine whose start ends in an exception before its watcher exists. On the
// ordinary paths answered() is called and the start spawns the watcher itself, so there is one,
// not two.
ExitWatchHandover::~ExitWatchHandover() {
  if (armed_ && std::uncaught_exceptions() > 0)
    spawn_exit_watcher(ex_, std::move(workload_id_), std::move(ctx_));
}

rt::Awaitable<void> insert_process_workload(std::string workload_id, ProcessWorkload workload) {
  // A local, so that it outlives the guard whatever the order parameters die in.
  ProcessWorkload w = std::move(workload);
  UnrecordedEngineGuard guard(co_await asio::this_coro::executor, workload_id,
                              w.child ? &*w.child : nullptr, w.start_ticks);
  // The wait for this lock is a point where the start can be cut short with the engine already
  // running, hence the guard above.
  auto table = co_await process_workload_table().lock();
  table->insert_or_assign(std::move(workload_id), std::move(w));
  guard.dismiss();
}

rt::Awaitable<std::optional<ProcessWorkloadView>> find_process_workload(std::string workload_id) {
  auto table = co_await process_workload_table().lock();
  auto it = table->find(workload_id);
  if (it == table->end()) co_return std::nullopt;
  ProcessWorkload& w = it->second;
  ProcessWorkloadView v;
  v.name = w.name;
  v.pgid = w.pgid;
  // Polls the child, so a finished engine shows as not running even before its watcher has
  // noticed.
  v.running = w.child && still_running(*w.child);
  v.died = w.died;
  // Read after still_running, which may just have collected the status. Once the child is gone,
  // the stored value is used.
  v.exit_status = w.child && w.child->status() ? w.child->status() : w.exit_status;
  v.log_tail = w.log_tail;
  co_return v;
}

// Takes the record out first, so a watcher that polls meanwhile finds nothing and ends without an
// event. With keep_record it goes back marked as died, which ends the watcher just as quietly.
rt::Awaitable<void> stop_process_workload(std::string workload_id, bool keep_record) {
  std::optional<ProcessWorkload> taken;
  {
    auto table = co_await process_workload_table().lock();
    auto it = table->find(workload_id);
    if (it == table->end()) co_return;
    taken.emplace(std::move(it->second));
    table->erase(it);
  }
  ProcessWorkload& w = *taken;
  core::mark_workload_released(workload_id);
  if (w.pgid) kill_process_group(*w.pgid, w.start_ticks, SIGTERM);
  if (w.child) {
    // Out of the table the engine is this frame's alone until it has been reaped.
    UnrecordedEngineGuard guard(co_await asio::this_coro::executor, workload_id, &*w.child,
                                w.start_ticks);
    // An empty status means the grace period ran out, and the stop moves on to SIGKILL.
    auto status = co_await core::wait_child_exit(*w.child, process_timings().stop_grace);
    if (!status) {
      if (w.pgid) kill_process_group(*w.pgid, w.start_ticks, SIGKILL);
      // The group may have been unknown or the leader may have left it.
      w.child->signal(SIGKILL);
      // In effect no limit. Half the maximum leaves room to add the current time, which the full
      // maximum would overflow.
      status = co_await core::wait_child_exit(*w.child, Clock::duration::max() / 2);
    }
    if (status) w.exit_status = *status;
    guard.dismiss();
  }
  w.child.reset();
  w.pgid.reset();
  release_workload_claims(workload_id);
  health::forget_engine_metrics_target(workload_id);
  // Copied now because w may be moved back into the table below.
  const auto state_path = w.state_path;
  if (keep_record) {
    w.died = true;
    auto table = co_await process_workload_table().lock();
    table->insert_or_assign(workload_id, std::move(w));
  }
  if (state_path) {
    // Runs after the group id was cleared or the record erased, so the rewritten file omits this
    // engine. A failure is only logged, since the engine has already been stopped.
    auto written = co_await write_process_state(*state_path);
    if (!written)
      log::warn(kWorkloadsLog, "could not persist stopped process workload",
                {{"error", written.error().text()}});
  }
}

// Works in three steps: copy what the start needs under the lock, spawn without it, then lock
// again and decide whether the record can still take the new engine.
rt::Awaitable<std::expected<void, EngineStartError>> respawn_process_workload(
    std::string workload_id) {
  ProcessSpawnRequest request;
  EngineContextPtr ctx;
  std::optional<std::filesystem::path> state_path;
  std::string engine, engine_image;
  std::uint16_t port = 0;
  bool routed = false;
  // Held until this start has ended, as a launch holds the port it found: a launch beside
  // this start must not take the port before the engine has bound it.
  std::optional<HostPortReservation> held_port;
  {
    auto table = co_await process_workload_table().lock();
    auto it = table->find(workload_id);
    if (it == table->end())
      co_return std::unexpected(EngineStartError::message(std::string(kWorkloadNotFound)));
    ProcessWorkload& w = it->second;
    // A restart of a running engine succeeds without doing anything.
    if (w.child && still_running(*w.child)) co_return std::expected<void, EngineStartError>{};
    request = w.spawn_request;
    ctx = w.context;
    state_path = w.state_path;
    engine = w.engine;
    engine_image = w.engine_image;
    port = w.port;
    routed = w.routed;
    if (port != 0) {
      auto held = reserve_host_port(port, workload_id);
      if (!held)
        co_return std::unexpected(EngineStartError::message(std::string(kHostPortConflict)));
      held_port.emplace(std::move(*held));
    }
  }
  auto spawned = spawn_engine_process(request);
  if (!spawned)
    co_return std::unexpected(EngineStartError::failure("spawn engine process: " + spawned.error(),
                                                        health::ErrorReportKind::EngineLaunch));
  // Claimed only after the spawn succeeded, so a failed one leaves no claim behind.
  core::claim_workload_gpus(workload_id, request.cuda_visible_devices);
  const std::int32_t pgid = spawned->child.pid();
  const auto ex = co_await asio::this_coro::executor;
  UnrecordedEngineGuard unrecorded(ex, workload_id, &spawned->child, spawned->start_ticks);
  bool removed = false;
  bool started_elsewhere = false;
  {
    auto table = co_await process_workload_table().lock();
    auto it = table->find(workload_id);
    // The id was stopped and erased while the spawn ran without the lock.
    if (it == table->end()) {
      removed = true;
    } else if (it->second.child && still_running(*it->second.child)) {
      // Another start of this id spawned while this one did: the record keeps its engine.
      started_elsewhere = true;
    } else {
      ProcessWorkload& w = it->second;
      w.child = std::move(spawned->child);
      w.pgid = pgid;
      w.log_tail = spawned->log_tail;
      w.start_ticks = spawned->start_ticks;
      // Clears the previous run's outcome, which find_process_workload would otherwise report for
      // the new engine.
      w.exit_status.reset();
      w.died = false;
      unrecorded.dismiss();
    }
  }
  if (removed || started_elsewhere) {
    // Nobody would ever stop an engine that no record names: end it here.
    kill_process_group(pgid, spawned->start_ticks, SIGKILL);
    // The guard stays armed through this wait, so a start cut short here still gets the engine
    // reaped.
    co_await core::wait_child_exit(spawned->child, Clock::duration::max() / 2);
    unrecorded.dismiss();
    // The GPU claim is kept in this case, because the other start's engine runs under the same
    // workload id. The removed case below lets it go.
    if (started_elsewhere) co_return std::expected<void, EngineStartError>{};  // as that start
    core::mark_workload_released(workload_id);
    co_return std::unexpected(EngineStartError::message(std::string(kWorkloadRemoved)));
  }
  ExitWatchHandover handover(ex, workload_id, ctx);
  if (state_path) {
    auto written = co_await write_process_state(*state_path);
    if (!written) {
      // The new process keeps running, so it keeps its watcher.
      handover.answered();
      spawn_exit_watcher(ex, workload_id, std::move(ctx));
      co_return std::unexpected(
          EngineStartError::failure(written.error().text(), written.error().report_kind()));
    }
  }
  if (routed && port != 0)
    engine_route_table().record(port, workload_id, std::string(kProcessHost));
  // The target was forgotten when the engine stopped or exited, so a restart registers it again.
  // Without a matching profile a leftover target is removed.
  if (auto profile = health::match_engine_metrics_profile(engine, engine_image)) {
    auto targets = health::engine_metrics_targets().lock();
    // A poisoned map is left alone, and the restart still succeeds without metrics.
    if (!targets.poisoned()) {
      (*targets)[workload_id] = health::EngineMetricsTarget{
          workload_id, std::string(kProcessHost),
          core::parse_gpu_id_list(request.cuda_visible_devices), port, *profile};
    }
  } else {
    health::forget_engine_metrics_target(workload_id);
  }
  handover.answered();
  spawn_exit_watcher(ex, workload_id, std::move(ctx));
  co_return std::expected<void, EngineStartError>{};
}

rt::Awaitable<std::optional<HostPortReservation>> reserve_free_engine_port(
    std::uint16_t candidate, EnginePortSearch& search) {
  // An engine container binds its port only once its engine has loaded, and it outlives a
  // launch cut meanwhile and the worker itself: on host networking a bind test alone would
  // hand its port to the next launch. Docker is asked before the table's lock is taken, so
  // a slow answer holds back this search only, not the exit watchers.
  std::set<std::uint16_t> taken;
  if (!search.docker_silent) {
    auto held = co_await engine_container_ports();
    // One unanswered listing marks the search, so later calls with the same search skip Docker and
    // fall back on the last remembered listing.
    search.docker_silent = !held.answered;
    taken = std::move(held.ports);
  } else if (auto last = engine_listing_memory().last()) {
    taken = std::move(last->ports);
  }
  // Searched under the table's lock: a start records its workload before it lets go of its
  // reservation, so every port is seen either held or recorded.
  auto table = co_await process_workload_table().lock();
  // Ports of stopped or exited workloads count as taken too, since respawn_process_workload reuses
  // the recorded port.
  for (const auto& [id, w] : *table) {
    if (w.port != 0) taken.insert(w.port);
  }
  co_return reserve_free_host_port(candidate, taken);
}

// Polls until the engine ends or its record goes away, and handles one exit at most. A respawn
// therefore starts a new watcher.
rt::Awaitable<void> watch_process_exit(std::string workload_id, EngineContextPtr ctx) {
  for (;;) {
    co_await rt::sleep(process_timings().watch_interval);
    std::string name;
    std::optional<std::filesystem::path> state_path;
    {
      auto table = co_await process_workload_table().lock();
      auto it = table->find(workload_id);
      if (it == table->end()) co_return;
      ProcessWorkload& w = it->second;
      std::optional<core::ExitStatus> ended;
      if (w.child) {
        // Leaving this scope releases the table lock, so it is not held during the next sleep.
        if (still_running(*w.child)) continue;
        ended = w.child->status();
      } else if (w.died) {
        co_return;  // stopped on request: no event
      } else {
        ended = w.exit_status;
      }
      // The leader has ended, but helpers in its group may still run and hold the GPU or the port.
      if (w.pgid) kill_process_group(*w.pgid, w.start_ticks, SIGKILL);
      if (ended) w.exit_status = ended;
      w.child.reset();
      w.pgid.reset();
      w.died = true;
      name = w.name;
      state_path = w.state_path;
    }
    // From here on the table is unlocked, which write_process_state needs. The record already
    // lacks its pgid, so the new file leaves this engine out.
    release_workload_claims(workload_id);
    health::forget_engine_metrics_target(workload_id);
    core::mark_workload_released(workload_id);
    if (state_path) {
      auto written = co_await write_process_state(*state_path);
      if (!written)
        log::warn(kWorkloadsLog, "could not persist exited process workload",
                  {{"error", written.error().text()}});
    }
    if (ctx) send_container_event(*ctx, {ctx->node_id, "died", workload_id, name});
    co_return;
  }
}

void spawn_exit_watcher(std::string workload_id, EngineContextPtr ctx) {
  rt::spawn(watch_process_exit(std::move(workload_id), std::move(ctx)));
}

// Takes the executor explicitly for callers such as a destructor, which cannot obtain it with
// co_await.
void spawn_exit_watcher(rt::Executor ex, std::string workload_id, EngineContextPtr ctx) {
  rt::spawn(std::move(ex), watch_process_exit(std::move(workload_id), std::move(ctx)));
}

json::Value to_json(const ContainerEvent& e) {
  json::Object o;
  o["nodeId"] = e.node_id;
  o["event"] = e.event;
  o["containerId"] = e.container_id;
  o["containerName"] = e.container_name;
  return o;
}

// A context without an offer_event callback drops the event silently.
void send_container_event(const EngineContext& ctx, const ContainerEvent& event) {
  if (ctx.offer_event) ctx.offer_event(kContainerEventType, to_json(event));
}

}  // namespace tarn::engine
