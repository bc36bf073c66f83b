/*
 * Answers the four monitor commands, starts the session's background telemetry and turns JSON
 * payloads into checked arguments. A command enters through handle, which passes it to the
 * live-stream methods or parses its payload and has a health report built from the result. The
 * live stream is one task in a locked slot: starting, stopping and destroying the module all go
 * through that slot. The periodic tasks differ, since start hands their handles to the caller and
 * keeps none.
 */
#include "modules/monitor/monitor_module.hpp"

#include <fmt/format.h>

#include "core/util.hpp"
#include "gpu/async.hpp"
#include "health/crash_diagnostic.hpp"

namespace tarn::modules::monitor {

namespace {

using link::HandlerResult;
using link::ModuleError;

json::Value flag(std::string_view key, bool value) {
  json::Object o;
  o.emplace(key, value);
  return o;
}

}  // namespace

MonitorModule::MonitorModule(MonitorSettings settings) : settings_(std::move(settings)) {}

// The live task is the only one the module holds itself, so it is aborted here. The poison flag is
// not consulted: a task left in a poisoned slot is aborted too.
MonitorModule::~MonitorModule() {
  auto slot = live_.lock();
  if (*slot) (*slot)->abort();
}

const std::vector<std::string_view>& MonitorModule::commands() const {
  // A function-local static, so the returned reference stays valid after the call and the list is
  // built once.
  static const std::vector<std::string_view> kCommands{kGpuLiveStart, kGpuLiveStop,
                                                       kGpuCrashDiagnostic, kGpuXidJournal};
  return kCommands;
}

// The lock is held from the poison check to the assignment, so two concurrent starts cannot both
// find the slot empty and leave a stream that nothing can abort.
HandlerResult MonitorModule::live_start(const link::CommandContext& ctx) {
  auto slot = live_.lock();
  if (slot.poisoned()) return std::unexpected(ModuleError::message(std::string(kLiveLockPoisoned)));
  // A second start replaces the running task: never two streams.
  if (auto old = std::exchange(*slot, std::nullopt)) old->abort();
  *slot = rt::spawn(
      run_gpu_stats(std::make_shared<const link::CommandContext>(ctx), settings_.live_stats));
  return flag("started", true);
}

// Stopping is not an error when there is nothing to stop: a poisoned or empty slot answers
// stopped=false. A second stop in a row therefore gets false, because the first one emptied the
// slot.
HandlerResult MonitorModule::live_stop() {
  auto slot = live_.lock();
  if (slot.poisoned()) return flag("stopped", false);
  auto old = std::exchange(*slot, std::nullopt);
  if (!old) return flag("stopped", false);
  old->abort();
  return flag("stopped", true);
}

rt::Awaitable<HandlerResult> MonitorModule::handle(std::string_view command, json::Value payload,
                                                   const link::CommandContext& ctx) {
  if (command == kGpuLiveStart) co_return live_start(ctx);
  if (command == kGpuLiveStop) co_return live_stop();
  if (command == kGpuCrashDiagnostic) {
    // The ids are parsed before the backend check, but parsing cannot fail, so a missing backend
    // is the only error raised before the job is queued.
    auto ids = parse_gpu_ids(payload);
    if (!ctx.gpu) co_return std::unexpected(ModuleError::message(std::string(kNvmlUnavailable)));
    // The callable and the awaitable are named, not temporaries inside the co_await: g++ 12
    // may destroy such temporaries twice.
    std::shared_ptr<const gpu::GpuBackend> backend = ctx.gpu;
    // The job owns its id list, because it runs on the blocking pool and must not refer to this
    // coroutine's locals.
    auto build = [ids = std::move(ids)](const gpu::GpuBackend& g) {
      return health::build_crash_report(ids, g);
    };
    auto op = gpu::blocking(std::move(backend), std::move(build));
    auto report = co_await std::move(op);
    if (!report) co_return std::unexpected(ModuleError::message(std::move(report.error())));
    co_return std::move(*report);
  }
  if (command == kGpuXidJournal) {
    auto query = parse_xid_journal_query(payload);
    // The parser's text goes out as a bad-payload error, which keeps a caller's mistake apart from
    // the plain message errors of the crash diagnostic.
    if (!query) co_return std::unexpected(ModuleError::bad_payload(std::move(query.error())));
    co_return health::to_json(health::build_xid_report(query->uuids, query->since));
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

// Each task gets its own share of the context, so the context lives as long as the last of them.
// The live stream is not among them; it runs only after a start command.
std::vector<rt::Task<void>> MonitorModule::start(std::shared_ptr<const link::CommandContext> ctx) {
  std::vector<rt::Task<void>> tasks;
  tasks.push_back(rt::spawn(send_heartbeats(ctx, settings_.heartbeat)));
  tasks.push_back(rt::spawn(send_error_reports(ctx, settings_.error_reports)));
  tasks.push_back(
      rt::spawn(run_gpu_timeline(ctx, TimelineOptions{settings_.timeline, settings_.meminfo})));
  return tasks;
}

// Healthy means that a backend exists and its device count succeeds. A count of 0 is still healthy
// and reads "0 GPU(s)".
link::ModuleStatus MonitorModule::status(const link::CommandContext& ctx) const {
  if (!ctx.gpu) return {kName, false, std::string(kNvmlUnavailable)};
  auto count = ctx.gpu->device_count();
  if (!count) return {kName, false, count.error()};
  return {kName, true, fmt::format("{} GPU(s)", *count)};
}

// ---- payload rules ----

std::vector<std::uint32_t> parse_gpu_ids(const json::Value& payload) {
  std::vector<std::uint32_t> out;
  if (!payload.is_object()) return out;
  const auto* ids = payload.get_object().if_contains("gpuIds");
  if (!ids || !ids->is_array()) return out;
  for (const auto& v : ids->get_array()) {
    // A JSON integer may be held as signed or unsigned, so both forms are range-checked before the
    // narrowing cast. 4294967295 is kept, while 4294967296 and -1 are skipped instead of wrapping
    // to another GPU's index.
    if (v.is_uint64() && v.get_uint64() <= 4294967295ULL) {
      out.push_back(static_cast<std::uint32_t>(v.get_uint64()));
    } else if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 4294967295LL) {
      out.push_back(static_cast<std::uint32_t>(v.get_int64()));
    }
  }
  return out;
}

// Unlike parse_gpu_ids, one bad element rejects the whole query. The checks run in order, so with
// several mistakes the caller sees only the first: array, elements, entry count, then since.
std::expected<XidJournalQuery, std::string> parse_xid_journal_query(const json::Value& payload) {
  const json::Object* o = payload.is_object() ? &payload.get_object() : nullptr;
  const json::Value* uuids = o ? o->if_contains("gpuUuids") : nullptr;
  if (!uuids || !uuids->is_array())
    return std::unexpected(std::string("gpuUuids must be an array"));
  XidJournalQuery q;
  for (const auto& v : uuids->get_array()) {
    if (!v.is_string()) return std::unexpected(std::string("gpuUuids holds an invalid UUID"));
    auto t = core::trim(std::string_view(v.get_string()));
    // The limit applies after trimming, so surrounding blanks do not count towards it and a string
    // of blanks alone is refused as empty.
    if (t.empty() || t.size() > kMaxUuidBytes)
      return std::unexpected(std::string("gpuUuids holds an invalid UUID"));
    q.uuids.emplace_back(t);
  }
  if (q.uuids.empty() || q.uuids.size() > kMaxXidQueryGpus)
    return std::unexpected(fmt::format("gpuUuids must hold 1..={} entries", kMaxXidQueryGpus));
  // The object pointer is not null here: without an object there is no gpuUuids array and the
  // function has already returned.
  const json::Value* since = o->if_contains("since");
  std::optional<std::int64_t> value;
  // At most one of the two tests can match, as a value has one integer form. The unsigned form is
  // capped at the int64 maximum so that the cast cannot turn negative. A missing key, a string or
  // 1.5 leaves the value unset and gives the error below.
  if (since && since->is_int64() && since->get_int64() >= 0) value = since->get_int64();
  if (since && since->is_uint64() &&
      since->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    value = static_cast<std::int64_t>(since->get_uint64());
  if (!value) return std::unexpected(std::string("since must be a non-negative epoch-ms"));
  q.since = *value;
  return q;
}

}  // namespace tarn::modules::monitor
