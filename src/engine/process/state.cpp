/*
 * Turns the workload table into a JSON file and back, and uses the file an earlier worker left to
 * signal that worker's process groups. A write takes the write lock, reaps the path if this
 * process has not done so yet, copies the matching table entries and swaps the new file in by
 * rename. A reap parses the old file, sends SIGTERM, pauses, sends SIGKILL and stores an empty
 * record under this worker's token. That token tells an own file from a predecessor's. The write
 * lock is taken before the table lock, so callers let go of the table before they ask for a write.
 */
#include "engine/process/state.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/gpu_claims.hpp"
#include "core/unique_fd.hpp"
#include "engine/process/workloads.hpp"

namespace tarn::engine {

namespace {

namespace fs = std::filesystem;
using Err = ProcessStateError;

// One writer of the state file at a time in this process; the reap holds it as well.
rt::AsyncMutex& state_write_lock() {
  // An async mutex, because its holder suspends while it has the lock: in the reap's pause and
  // again when it waits for the workload table.
  static rt::AsyncMutex m;
  return m;
}

// Paths this process has already reaped (or found to be its own).
std::mutex& reaped_mutex() {
  static std::mutex m;
  return m;
}
// Paths compare by spelling, so two names of one file are two entries. If this process has already
// written the file, the second name leads to one more read, which finds the own token and signals
// nothing.
std::set<fs::path>& reaped_paths() {
  static std::set<fs::path> s;
  return s;
}
bool already_reaped(const fs::path& p) {
  std::lock_guard l(reaped_mutex());
  return reaped_paths().contains(p);
}
// Called once there was no file, the file proved to be this process's own, or the cleared record
// was stored. A reap that failed is not noted, so the next write tries it again.
void note_reaped(const fs::path& p) {
  std::lock_guard l(reaped_mutex());
  reaped_paths().insert(p);
}

// The text is built out of line: when g++ 12 inlines the concatenation into the moves that
// follow, it reports the short-string copies as out of bounds (-O1 and -O2 alike).
[[gnu::noinline]] std::string out_of_range_text(std::string_view key) {
  std::string text(key);
  text += " is out of range";
  return text;
}

// Hands on an earlier error unchanged, and rejects what the cast would otherwise wrap. For int32,
// a pgid of 3000000000 is above 2147483647 and yields "pgid is out of range".
template <class T>
[[gnu::noinline]] std::expected<T, std::string> ranged(std::expected<std::int64_t, std::string> v,
                                                       std::string_view key) {
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
    return std::unexpected(out_of_range_text(key));
  return static_cast<T>(*v);
}

// The unsigned twin needs no lower bound. For uint16, port 70000 is above 65535 and is rejected,
// while port 0 passes.
template <class T>
[[gnu::noinline]] std::expected<T, std::string> uranged(std::expected<std::uint64_t, std::string> v,
                                                        std::string_view key) {
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v > std::numeric_limits<T>::max()) return std::unexpected(out_of_range_text(key));
  return static_cast<T>(*v);
}

// Stops at the first bad field, so the error names the earliest one in this order. A missing
// gpu_ids gives an empty list. A pgid of zero or below fits the range check and is turned away
// later by kill_process_group.
std::expected<PersistedProcess, std::string> parse_process(const json::Value& v) {
  if (!v.is_object()) return std::unexpected(std::string("workloads entries must be objects"));
  const auto& o = v.as_object();
  PersistedProcess p;
  auto id = json::req_string(o, "workload_id");
  if (!id) return std::unexpected(id.error());
  p.workload_id = std::move(*id);
  auto pgid = ranged<std::int32_t>(json::req_i64(o, "pgid"), "pgid");
  if (!pgid) return std::unexpected(pgid.error());
  p.pgid = *pgid;
  auto host = json::req_string(o, "host");
  if (!host) return std::unexpected(host.error());
  p.host = std::move(*host);
  auto port = uranged<std::uint16_t>(json::req_u64(o, "port"), "port");
  if (!port) return std::unexpected(port.error());
  p.port = *port;
  auto engine = json::req_string(o, "engine");
  if (!engine) return std::unexpected(engine.error());
  p.engine = std::move(*engine);
  auto image = json::req_string(o, "engine_image");
  if (!image) return std::unexpected(image.error());
  p.engine_image = std::move(*image);
  if (const auto* ids = o.if_contains("gpu_ids")) {
    if (!ids->is_array()) return std::unexpected(std::string("gpu_ids must be an array"));
    for (const auto& g : ids->as_array()) {
      auto n = json::as_u64(g);
      if (!n || *n > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string("gpu_ids must hold unsigned 32-bit numbers"));
      p.gpu_ids.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  // An entry without start ticks is still accepted, but kill_process_group then has nothing to
  // compare and signals the group unchecked.
  auto ticks = json::opt_u64(o, "start_ticks");
  if (!ticks) return std::unexpected(ticks.error());
  p.start_ticks = *ticks;
  return p;
}

// O_TRUNC empties a temporary file left by an earlier failed attempt of this pid, and O_CLOEXEC
// keeps the descriptor out of engines spawned meanwhile.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(core::last_io_error().to_string());
  if (auto w = core::write_all(fd.get(), bytes); !w) return std::unexpected(w.error().to_string());
  return {};
}

// Writes through "process-workloads.tmp-{pid}" and a rename, so readers never see half a
// file. `write_prefix` and `commit_prefix` name the failing step.
ProcessStateResult replace_state_file(const fs::path& path, const PersistedProcessState& state,
                                      std::string_view serialize_prefix,
                                      std::string_view write_prefix,
                                      std::string_view commit_prefix) {
  std::string bytes;
  try {
    // Serialised before a file is opened, so an exception here leaves the disk untouched and is
    // reported as Serialize, not Storage.
    bytes = json::write(to_json(state));
  } catch (const std::exception& e) {
    return std::unexpected(Err(Err::Kind::Serialize, std::string(serialize_prefix) + e.what()));
  }
  // With pid 4242, process-workloads.json becomes process-workloads.tmp-4242 in the same
  // directory. Staying in one directory lets rename replace the target in a single step.
  fs::path tmp = path;
  tmp.replace_extension("tmp-" + std::to_string(::getpid()));
  if (auto w = write_file(tmp, bytes); !w)
    return std::unexpected(Err(Err::Kind::Storage, std::string(write_prefix) + w.error()));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected(
        Err(Err::Kind::Storage, std::string(commit_prefix) + core::last_io_error().to_string()));
  return {};
}

// The reap itself; the caller holds the write lock for all of it, so no write can land
// between reading the old list and clearing it.
rt::Awaitable<ProcessStateResult> reap_locked(fs::path path) {
  // An error other than a missing path ends the reap without noting it, so write_process_state
  // gives up too and does not overwrite a list nobody could read.
  auto text = core::read_file(path);
  if (!text) {
    // No file, or no directory that could hold one: nothing was left behind.
    if (text.error().os_error() == ENOENT || text.error().os_error() == ENOTDIR) {
      note_reaped(path);
      co_return ProcessStateResult{};
    }
    co_return std::unexpected(
        Err(Err::Kind::Storage, "read process state: " + text.error().to_string()));
  }
  // Text that does not parse stops the reap before the first signal, and the file stays as it was.
  auto state = parse_process_state(*text);
  if (!state)
    co_return std::unexpected(Err(Err::Kind::Storage, "parse process state: " + state.error()));
  const std::string& own = current_supervisor_instance_token();
  // A file without a token compares unequal and counts as a predecessor's. A reused pid does not
  // confuse this: "812:5000" and "812:9000" differ in their start ticks.
  if (state->supervisor_instance_token == own) {
    note_reaped(path);
    co_return ProcessStateResult{};
  }
  // A corrupt or hand-edited entry with pgid 1 or less is skipped with a warning there.
  for (const auto& w : state->workloads) kill_process_group(w.pgid, w.start_ticks, SIGTERM);
  // One pause serves the whole list, since SIGTERM has gone out to the groups before it starts.
  co_await rt::sleep(process_timings().reap_pause);
  // The start ticks are compared again in this pass, because a leader that ended during the pause
  // may have given its id to an unrelated process.
  for (const auto& w : state->workloads) {
    kill_process_group(w.pgid, w.start_ticks, SIGKILL);
    core::record_workload_gpus(w.workload_id, true, w.gpu_ids);
    core::mark_workload_released(w.workload_id);
  }
  // The empty record carries this worker's token, so a later read takes it for its own. If storing
  // it fails, the old list remains and the next attempt works through it again.
  PersistedProcessState cleared{static_cast<std::uint32_t>(::getpid()), own, {}};
  auto r = replace_state_file(path, cleared, "serialize cleared process state: ",
                              "clear process state: ", "clear process state: ");
  if (r) note_reaped(path);
  co_return r;
}

}  // namespace

health::ErrorReportKind ProcessStateError::report_kind() const {
  return kind_ == Kind::Serialize ? health::ErrorReportKind::Unhandled
                                  : health::ErrorReportKind::StorageDisk;
}

// Absent optionals are left out, not written as null, while gpu_ids is written even when empty.
// The key names must match those parse_process_state and parse_process read.
json::Value to_json(const PersistedProcessState& s) {
  json::Object o;
  o["supervisor_pid"] = s.supervisor_pid;
  if (s.supervisor_instance_token) o["supervisor_instance_token"] = *s.supervisor_instance_token;
  json::Array list;
  for (const auto& p : s.workloads) {
    json::Object w;
    w["workload_id"] = p.workload_id;
    w["pgid"] = p.pgid;
    w["host"] = p.host;
    w["port"] = p.port;
    w["engine"] = p.engine;
    w["engine_image"] = p.engine_image;
    json::Array ids;
    for (auto g : p.gpu_ids) ids.push_back(g);
    w["gpu_ids"] = std::move(ids);
    if (p.start_ticks) w["start_ticks"] = *p.start_ticks;
    list.push_back(std::move(w));
  }
  o["workloads"] = std::move(list);
  return o;
}

std::expected<PersistedProcessState, std::string> parse_process_state(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(std::string("expected an object"));
  // Looks at the raw text, nested entries included, so a second "pgid" inside one workload is
  // refused instead of one of the two values being picked. A key added to to_json belongs in this
  // list as well.
  if (auto dup = json::find_duplicate_member_nested(
          text, {"supervisor_pid", "supervisor_instance_token", "workloads", "workload_id", "pgid",
                 "host", "port", "engine", "engine_image", "gpu_ids", "start_ticks"}))
    return std::unexpected("duplicate key " + *dup);
  const auto& o = v->as_object();
  PersistedProcessState s;
  auto pid = uranged<std::uint32_t>(json::req_u64(o, "supervisor_pid"), "supervisor_pid");
  if (!pid) return std::unexpected(pid.error());
  s.supervisor_pid = *pid;
  auto token = json::opt_string(o, "supervisor_instance_token");
  if (!token) return std::unexpected(token.error());
  s.supervisor_instance_token = std::move(*token);
  const auto* list = o.if_contains("workloads");
  if (!list) return std::unexpected(std::string("workloads is required"));
  if (!list->is_array()) return std::unexpected(std::string("workloads must be an array"));
  // One bad entry fails the whole file, so a reap does not act on half a list.
  for (const auto& w : list->as_array()) {
    auto p = parse_process(w);
    if (!p) return std::unexpected(p.error());
    s.workloads.push_back(std::move(*p));
  }
  return s;
}

fs::path process_state_path(const fs::path& dir) {
  return dir / kProcessStateFile;
}

// Pid 812 with start ticks 5000 gives "812:5000". Without ticks the wall clock stands in, with a
// time before the epoch counted as 0, and two calls then give different tokens.
std::string make_instance_token(std::uint32_t pid, std::optional<std::string_view> stat_text) {
  std::optional<std::uint64_t> ticks;
  if (stat_text) ticks = core::parse_stat_start_ticks(*stat_text);
  if (ticks) return std::to_string(pid) + ":" + std::to_string(*ticks);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return std::to_string(pid) + ":" + std::to_string(ns < 0 ? 0 : ns);
}

const std::string& current_supervisor_instance_token() {
  // Must be computed once: with the clock fallback a second computation would differ, this
  // worker's own file would look like a predecessor's, and the reap would kill its running
  // engines.
  static const std::string token = [] {
    auto stat = core::read_file("/proc/self/stat");
    return make_instance_token(static_cast<std::uint32_t>(::getpid()),
                               stat ? std::optional<std::string_view>(*stat) : std::nullopt);
  }();
  return token;
}

rt::Awaitable<ProcessStateResult> write_process_state(fs::path path) {
  auto write_guard = co_await state_write_lock().lock();
  // A predecessor's list is reaped before it could be written over, whoever writes first
  // (the recipe launch reaps before its spawn; the docker module's launch does not).
  if (!already_reaped(path)) {
    // A failed reap ends the write here, which keeps the predecessor's list on disk.
    auto reaped = co_await reap_locked(path);
    if (!reaped) co_return reaped;
  }
  PersistedProcessState state;
  state.supervisor_pid = static_cast<std::uint32_t>(::getpid());
  state.supervisor_instance_token = current_supervisor_instance_token();
  {
    // The table lock covers just the copying and is released before the file work below.
    auto table = co_await process_workload_table().lock();
    for (const auto& [id, w] : *table) {
      // An entry without a pgid has no running group. Skipping it is how a stopped or exited
      // engine leaves the file. An unset state_path differs from every path and is skipped too.
      if (w.state_path != path || !w.pgid) continue;
      state.workloads.push_back(PersistedProcess{
          id, *w.pgid, std::string(kProcessHost), w.port, w.engine, w.engine_image,
          core::parse_gpu_id_list(w.spawn_request.cuda_visible_devices), w.start_ticks});
    }
  }
  // A bare file name has no parent to create. A directory that already exists leaves ec clear.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
      co_return std::unexpected(
          Err(Err::Kind::Storage,
              "create process state directory: " + core::IoError::from_error_code(ec).to_string()));
  }
  co_return replace_state_file(
      path, state, "serialize process state: ", "write process state: ", "commit process state: ");
}

// Goes straight to reap_locked without asking already_reaped. A repeated call therefore reads the
// file again and stops at the own token.
rt::Awaitable<ProcessStateResult> reap_stale_process_workloads(fs::path dir) {
  auto write_guard = co_await state_write_lock().lock();
  co_return co_await reap_locked(process_state_path(dir));
}

}  // namespace tarn::engine
