// Host-process engines: the process-wide workload table, the spawner with its controlled
// environment and output tail, and the supervision operations (stop, respawn, exit
// watching) that the recipe launch and the docker module's host-process commands share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/child_process.hpp"
#include "core/rt.hpp"
#include "engine/port_reservations.hpp"
#include "engine/probe.hpp"
#include "engine/runtime.hpp"

namespace tarn::engine {

inline constexpr std::size_t kLogTailCapacity = 262144;
inline constexpr std::size_t kPumpReadSize = 4096;

inline constexpr std::string_view kWorkloadNotFound = "process workload not found";
inline constexpr std::string_view kWorkloadRemoved = "process workload was removed";
inline constexpr std::string_view kImageDigestRequired =
    "TARN_ENGINE_IMAGE_DIGEST is required for process runtime";
inline constexpr std::string_view kContainerEventType = "worker:container_event";

// Waits and periods of the host-process runtime; tests shorten them.
struct ProcessTimings {
  std::chrono::steady_clock::duration probe_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration probe_timeout = kEngineProbeTimeout;
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(30);
  std::chrono::steady_clock::duration watch_interval = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration reap_pause = std::chrono::milliseconds(500);
};
ProcessTimings process_timings();
void set_process_timings_for_testing(ProcessTimings timings);

// The last 256 KiB an engine wrote to standard output and error, in arrival order.
class LogTail {
 public:
  explicit LogTail(std::size_t capacity = kLogTailCapacity) : buf_(capacity) {}
  void append(std::string_view bytes);
  std::string bytes() const;
  // The bytes as text, invalid UTF-8 replaced.
  std::string text() const;

 private:
  mutable std::mutex m_;
  std::vector<char> buf_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

struct ProcessSpawnRequest {
  std::string program;
  std::vector<std::string> args;
  core::EnvPairs env;
  std::string cuda_visible_devices;
};

struct ProcessWorkload {
  std::optional<core::ChildProcess> child;
  ProcessSpawnRequest spawn_request;
  std::string name;
  std::string engine;
  std::string engine_image;
  std::optional<std::filesystem::path> state_path;
  std::optional<std::int32_t> pgid;
  std::optional<core::ExitStatus> exit_status;
  std::shared_ptr<LogTail> log_tail;
  EngineContextPtr context;
  std::uint16_t port = 0;
  // A recipe launch's engine: the launch routes its port to it, and a start after a stop or
  // death (which took the route away) routes it again.
  bool routed = false;
  bool died = false;
  // Start time of the group leader (clock ticks since boot), so that a later worker does
  // not signal a process that merely reuses the id.
  std::optional<std::uint64_t> start_ticks;
};

using ProcessWorkloadMap = std::unordered_map<std::string, ProcessWorkload>;

// The process-wide table behind an asynchronous mutex. The lock is held for lookups and
// updates only, never while waiting for a process.
class ProcessWorkloadTable {
 public:
  class Locked {
   public:
    Locked(rt::AsyncMutex::Guard g, ProcessWorkloadMap& m) : guard_(std::move(g)), map_(&m) {}
    ProcessWorkloadMap& operator*() const { return *map_; }
    ProcessWorkloadMap* operator->() const { return map_; }

   private:
    rt::AsyncMutex::Guard guard_;
    ProcessWorkloadMap* map_;
  };
  rt::Awaitable<Locked> lock();

 private:
  rt::AsyncMutex mutex_;
  ProcessWorkloadMap workloads_;
};
ProcessWorkloadTable& process_workload_table();

struct SpawnedEngine {
  core::ChildProcess child;
  std::shared_ptr<LogTail> log_tail;
  std::optional<std::uint64_t> start_ticks;
};

// The child's environment: the worker's PATH, HOME, LD_LIBRARY_PATH and CUDA_*, NVIDIA_*,
// NCCL_*, HF_*, TRANSFORMERS_* variables, then the request's pairs except names starting
// "TARN_" (a later name replaces an earlier one), then CUDA_VISIBLE_DEVICES.
core::EnvPairs engine_process_environment(const ProcessSpawnRequest& request);

// Spawns in a group of its own with output pumped into a fresh tail by two tasks of the
// current runtime. The error is the system's text.
std::expected<SpawnedEngine, std::string> spawn_engine_process(const ProcessSpawnRequest& request);

// "TARN_ENGINE_IMAGE_DIGEST is required for process runtime" or
// "engine mismatch: baked={}, requested={}".
std::expected<void, std::string> check_engine_image_digest(std::string_view image);

// Asks without waiting; a child that cannot be asked counts as running.
bool still_running(core::ChildProcess& child);

// Signals the whole group the worker started with leader `pgid`. Never an id of 1 or less:
// no child of the worker has one, and kill(-1) would reach every process on the host (skipped
// with a warning). Nor a group whose leader now runs with another start time than
// `start_ticks`: a stranger reuses the id. A leader already gone does not stop the signal,
// since members that outlived it are still the engine's. Whether the group was signalled.
bool kill_process_group(std::int32_t pgid, std::optional<std::uint64_t> start_ticks, int signal);

// How a group signal is sent: kill(-pgid, signal). Tests record the calls instead, so that a
// fault cannot signal the test host; an empty function restores the real one.
using GroupSignalSender = std::function<void(std::int32_t pgid, int signal)>;
void set_group_signal_sender_for_testing(GroupSignalSender send);

// Puts a workload into the table (starts and the docker module's own host-process launch).
// An abort while it waits for the table kills the workload's engine (UnrecordedEngineGuard).
rt::Awaitable<void> insert_process_workload(std::string workload_id, ProcessWorkload workload);

// An engine process that no record holds, guarded by the frame that spawned it or took it out
// of its record. Should that frame be aborted before the process is recorded or reaped, the
// guard kills the process group, has the leader reaped and releases the workload's GPU claim
// (unless a record of the same id runs an engine of its own): nothing else would ever stop
// the process or free its GPUs. A frame destroyed without unwinding is the runtime going
// away; the leader is then killed and reaped at once.
class UnrecordedEngineGuard {
 public:
  UnrecordedEngineGuard(rt::Executor ex, std::string workload_id, core::ChildProcess* child,
                        std::optional<std::uint64_t> start_ticks);
  UnrecordedEngineGuard(const UnrecordedEngineGuard&) = delete;
  UnrecordedEngineGuard& operator=(const UnrecordedEngineGuard&) = delete;
  ~UnrecordedEngineGuard();
  // The process is recorded or reaped: nothing left to do.
  void dismiss() { child_ = nullptr; }

 private:
  rt::Executor ex_;
  std::string workload_id_;
  core::ChildProcess* child_;
  std::optional<std::uint64_t> start_ticks_;
};

// A start aborted after its engine was recorded but before the engine had an exit watcher
// would leave an engine nobody watches: its end never reported, its GPUs claimed for good.
// Unless the start ran to an answer, the guard hands the record to an exit watcher. A frame
// destroyed without unwinding is the runtime itself going away, with nothing left to watch
// for.
class ExitWatchHandover {
 public:
  ExitWatchHandover(rt::Executor ex, std::string workload_id, EngineContextPtr ctx)
      : ex_(std::move(ex)), workload_id_(std::move(workload_id)), ctx_(std::move(ctx)) {}
  ExitWatchHandover(const ExitWatchHandover&) = delete;
  ExitWatchHandover& operator=(const ExitWatchHandover&) = delete;
  ~ExitWatchHandover();
  void answered() { armed_ = false; }

 private:
  rt::Executor ex_;
  std::string workload_id_;
  EngineContextPtr ctx_;
  bool armed_ = true;
};

// What the docker module may read of a workload without owning it.
struct ProcessWorkloadView {
  std::string name;
  std::optional<std::int32_t> pgid;
  bool running = false;  // holds a child that has not ended (or cannot be asked)
  bool died = false;
  std::optional<core::ExitStatus> exit_status;
  std::shared_ptr<LogTail> log_tail;
};
rt::Awaitable<std::optional<ProcessWorkloadView>> find_process_workload(std::string workload_id);

// SIGTERM to the group, up to the stop grace for the end, then SIGKILL; routes, metrics
// target and claims released; the record kept as stopped or dropped; state rewritten.
rt::Awaitable<void> stop_process_workload(std::string workload_id, bool keep_record);

// Starts a stopped or died workload again under the same id, on its recorded port, which it
// holds (reserve_host_port) until the start has ended: "host port conflict" when a start of
// another workload holds it. Routes the port to the workload again once it runs.
rt::Awaitable<std::expected<void, EngineStartError>> respawn_process_workload(
    std::string workload_id);

// What one launch's port search has learnt of Docker. Each port attempt asks it again, so
// that a port an engine container took since the last attempt is seen; once an ask got no
// listing, the launch asks no more and counts the ports of the last listing Docker gave
// (engine_listing_memory; none when it never gave one).
struct EnginePortSearch {
  bool docker_silent = false;
};

// The launch's port search (reserve_free_host_port) with the ports of every recorded
// workload counted as taken, so that a workload stopped with its record kept comes back on
// its port, and those of every engine container that has not exited (engine_container_ports),
// so that a container still loading keeps its port whoever launched it.
rt::Awaitable<std::optional<HostPortReservation>> reserve_free_engine_port(
    std::uint16_t candidate, EnginePortSearch& search);

// Polls the workload every watch interval and handles its end ("died" event).
rt::Awaitable<void> watch_process_exit(std::string workload_id, EngineContextPtr ctx);
void spawn_exit_watcher(std::string workload_id, EngineContextPtr ctx);
void spawn_exit_watcher(rt::Executor ex, std::string workload_id, EngineContextPtr ctx);

struct ContainerEvent {
  std::string node_id;
  std::string event;
  std::string container_id;
  std::string container_name;
};
json::Value to_json(const ContainerEvent& e);
// Offers worker:container_event without waiting.
void send_container_event(const EngineContext& ctx, const ContainerEvent& event);

}  // namespace tarn::engine
