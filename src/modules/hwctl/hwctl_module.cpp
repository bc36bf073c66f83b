/*
 * Reads GPU details and changes clocks and power limits on request. handle checks the command, the
 * runtime and the presence of a GPU backend, then passes the work to gpu::blocking, which calls
 * one of three plain functions with the backend. The two writing functions translate their JSON
 * payload into an HwAction and leave carrying it out to apply_hw_action. Numbers from the payload
 * go through shared helpers that decide what counts as absent and saturate instead of wrapping.
 */
#include "modules/hwctl/hwctl_module.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "gpu/async.hpp"

namespace tarn::modules::hwctl {

namespace {

constexpr std::string_view kProcessRuntimeRefusal = "hwctl writes unavailable in process runtime";
constexpr std::string_view kNoArgs = "could not build nvidia args (unknown GPU model; pass mhz)";

using link::HandlerResult;
using link::ModuleError;

// Rounds halves away from zero and saturates into 0..2^32-1 (negative values become 0).
std::uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  // Written as a negation so that NaN, for which each comparison is false, gives 0 as well.
  if (!(r > 0)) return 0;
  // Checked before the cast, because converting a double outside the target range is undefined
  // behaviour.
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The pointer refers into the payload and is valid only while the payload lives unchanged. Null
// means that the key is absent or the payload is no object.
const json::Value* member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  return payload.as_object().if_contains(key);
}

// Any JSON number; anything else counts as absent.
std::optional<double> number(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Absent and 0 stay distinct: a missing or non-numeric value gives nothing, while -5 gives a clock
// of 0. 1799.5 gives 1800.
std::optional<std::uint32_t> clock_value(const json::Value* v) {
  auto n = number(v);
  if (!n) return std::nullopt;
  return round_to_u32(*n);
}

// A JSON integer that is not negative. Indices past 2^32-1 saturate, so they name no GPU
// rather than wrapping onto a real one.
std::optional<std::uint32_t> gpu_index(const json::Value* v) {
  // Stricter than number(): a double such as 1.0 is not accepted as an index.
  if (!v) return std::nullopt;
  std::uint64_t raw = 0;
  if (v->is_uint64()) {
    raw = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    raw = static_cast<std::uint64_t>(v->get_int64());
  } else {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(raw, std::numeric_limits<std::uint32_t>::max()));
}

// A case-insensitive substring search. Only the GPU name is lowered, so the entries of
// kBenchClockTargets must be lower case to match.
bool matches_bench_target(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto target : kBenchClockTargets) {
    if (lower.find(target) != std::string::npos) return true;
  }
  return false;
}

json::Value optional_number(bool present, std::uint32_t v) {
  return present ? json::Value(v) : json::Value(nullptr);
}

}  // namespace

HwctlModule::HwctlModule(std::function<std::string()> runtime_kind,
                         std::filesystem::path proc_status)
    : runtime_kind_(std::move(runtime_kind)), proc_status_(std::move(proc_status)) {}

const std::vector<std::string_view>& HwctlModule::commands() const {
  static const std::vector<std::string_view> kCommands{kHostNvidia, kApplyThrottles, kGpuDetails};
  return kCommands;
}

rt::Awaitable<HandlerResult> HwctlModule::handle(std::string_view command, json::Value payload,
                                                 const link::CommandContext& ctx) {
  const bool write = command == kHostNvidia || command == kApplyThrottles;
  if (!write && command != kGpuDetails)
    co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
  // Refuses the two writing commands only; reading details stays possible in the process runtime.
  // This comes before the backend check, so a write there gets this answer even without a GPU.
  if (write && runtime_kind_ && runtime_kind_() == "process")
    co_return std::unexpected(ModuleError::unavailable(std::string(kProcessRuntimeRefusal)));
  if (!ctx.gpu) co_return std::unexpected(ModuleError::failed("NVML unavailable"));
  std::shared_ptr<const gpu::GpuBackend> backend = ctx.gpu;
  if (command == kGpuDetails) {
    auto details = [](const gpu::GpuBackend& g) { return gpu_details(g); };
    co_return co_await gpu::blocking(backend, details);
  }
  // Named, not a temporary inside the co_await: g++ 12 may destroy such temporaries twice.
  auto run = [host = command == kHostNvidia, payload = std::move(payload),
              status = proc_status_](const gpu::GpuBackend& g) -> HandlerResult {
    return host ? host_nvidia(g, payload, status) : apply_throttles(g, payload, status);
  };
  co_return co_await gpu::blocking(std::move(backend), std::move(run));
}

link::ModuleStatus HwctlModule::status(const link::CommandContext& ctx) const {
  if (!ctx.gpu) return {kName, false, "NVML unavailable"};
  auto count = ctx.gpu->device_count();
  if (!count) return {kName, false, count.error()};
  if (*count == 0) return {kName, false, "no GPU present"};
  // A write blocker does not make the module unavailable, since details can still be read; it only
  // changes the text.
  if (auto blocker = find_nvml_write_blocker(*ctx.gpu, proc_status_))
    return {kName, true, fmt::format("{} GPU(s), NVML writes unavailable — {}", *count, *blocker)};
  return {kName, true, fmt::format("{} GPU(s), NVML writes enabled", *count)};
}

HandlerResult gpu_details(const gpu::GpuBackend& gpu) {
  auto details = gpu.details();
  if (!details) return std::unexpected(ModuleError::failed(details.error()));
  json::Array out;
  for (const auto& d : *details) out.push_back(gpu::to_json(d));
  return json::Value(std::move(out));
}

// Works in three steps: read the payload, choose one HwAction, apply it. Bad payloads are refused
// before the hardware is touched.
HandlerResult host_nvidia(const gpu::GpuBackend& gpu, const json::Value& payload,
                          const std::filesystem::path& proc_status) {
  auto index = gpu_index(member(payload, "gpuIndex"));
  if (!index) return std::unexpected(ModuleError::bad_payload("gpuIndex is required"));
  std::optional<std::string> target;
  // A target that is not a string is treated as absent; a string outside the three known ones is
  // refused.
  if (const auto* t = member(payload, "target"); t && t->is_string()) {
    std::string text(t->get_string());
    if (text != "bench" && text != "max" && text != "unlock")
      return std::unexpected(ModuleError::bad_payload(fmt::format("unknown target: {}", text)));
    target = std::move(text);
  }
  const auto mhz = clock_value(member(payload, "mhz"));
  const auto max_mhz = clock_value(member(payload, "maxMhz"));
  const auto watts = number(member(payload, "watts"));

  // Stays empty when the query fails or no GPU has this index. The command then continues without
  // a model name or power limits.
  std::optional<gpu::GpuDetails> record;
  if (auto all = gpu.details()) {
    for (auto& d : *all) {
      // Matched by the reported index, not by the position in the list.
      if (d.index == *index) {
        record = std::move(d);
        break;
      }
    }
  }

  // A power value is usable when positive; it is kept within the card's limits.
  std::optional<std::uint32_t> power;
  if (watts && std::isfinite(*watts) && *watts > 0) {
    double w = std::round(*watts);
    // The upper limit is applied first, so the lower one wins if they conflict. With limits of 100
    // and 350 W, a request for 500 gives 350 and one for 50 gives 100. A limit of 0 or less counts
    // as unknown.
    if (record && record->power_max_limit > 0) w = std::min(w, std::round(record->power_max_limit));
    if (record && record->power_min_limit > 0) w = std::max(w, std::round(record->power_min_limit));
    power = round_to_u32(w);
  }

  HwAction action;
  // A usable power value goes along with a clock lock in the same action.
  auto lock_with_power = [&](std::uint32_t lo, std::uint32_t hi) {
    action.lock = true;
    action.lock_min_mhz = lo;
    action.lock_max_mhz = hi;
    if (power) {
      action.set_power = true;
      action.power_w = *power;
    }
  };
  // Returns false when there is no usable power value either, which the callers turn into the bad
  // payload answer.
  auto power_only = [&]() -> bool {
    if (!power) return false;
    action.set_power = true;
    action.power_w = *power;
    return true;
  };

  // A clock in the payload comes first, then the fixed bench clock for a matching model, then
  // power alone. Lower and upper bound are equal, which pins the clock.
  if (target == "bench") {
    std::optional<std::uint32_t> clock = mhz;
    if (!clock && record && matches_bench_target(record->name)) clock = kBenchClockMhz;
    if (clock) {
      lock_with_power(*clock, *clock);
    } else if (!power_only()) {
      return std::unexpected(ModuleError::bad_payload(std::string(kNoArgs)));
    }
  } else if (target == "max") {
    // The clocks and watts of the payload are ignored here; power goes to the card's upper limit
    // if that is known.
    action.reset_first = true;
    if (record && record->power_max_limit > 0) {
      action.set_power = true;
      action.power_w = round_to_u32(record->power_max_limit);
    }
  } else if (target == "unlock") {
    // Asks for the reset alone; no power value is set, even if the payload has one.
    action.reset_first = true;
  } else if (mhz) {
    // An exact clock takes precedence: if both mhz and maxMhz are given, maxMhz has no effect.
    lock_with_power(*mhz, *mhz);
  } else if (max_mhz) {
    // A lower bound of 0 makes this a cap, whereas mhz pins the clock to one value.
    lock_with_power(0, *max_mhz);
  } else if (!power_only()) {
    return std::unexpected(ModuleError::bad_payload(std::string(kNoArgs)));
  }

  if (auto r = apply_hw_action(gpu, *index, action, proc_status); !r)
    return std::unexpected(ModuleError::failed(r.error()));

  // Reports the action as it was requested, after clamping; nothing is read back from the card.
  // Fields that the action did not set are null.
  json::Object applied;
  applied.emplace("reset", action.reset_first);
  applied.emplace("lockMinMhz", optional_number(action.lock, action.lock_min_mhz));
  applied.emplace("lockMaxMhz", optional_number(action.lock, action.lock_max_mhz));
  applied.emplace("powerW", optional_number(action.set_power, action.power_w));
  json::Object reply;
  reply.emplace("ok", true);
  reply.emplace("gpuIndex", *index);
  reply.emplace("applied", std::move(applied));
  return json::Value(std::move(reply));
}

// Entries are handled one by one in the order given, and a failure does not stop the rest. The
// reply is a success even if all of them failed, so callers must look at "failed".
HandlerResult apply_throttles(const gpu::GpuBackend& gpu, const json::Value& payload,
                              const std::filesystem::path& proc_status) {
  const auto* caps = member(payload, "caps");
  if (!caps || !caps->is_array())
    return std::unexpected(ModuleError::bad_payload("caps must be an array"));
  std::uint64_t applied = 0;
  json::Array failed;
  for (const auto& entry : caps->get_array()) {
    auto index = gpu_index(member(entry, "gpuIndex"));
    // An entry without a usable index is skipped and appears in neither "applied" nor "failed".
    if (!index) continue;
    HwAction action;
    // An entry with maxMhz 1500 locks with that upper bound; one where maxMhz is missing, null or
    // not a number asks for a reset instead.
    if (auto cap = clock_value(member(entry, "maxMhz"))) {
      action.lock = true;
      action.lock_max_mhz = *cap;
    } else {
      action.reset_first = true;
    }
    if (auto r = apply_hw_action(gpu, *index, action, proc_status)) {
      ++applied;
    } else {
      json::Object f;
      f.emplace("gpuIndex", *index);
      f.emplace("error", r.error());
      failed.emplace_back(std::move(f));
    }
  }
  json::Object reply;
  reply.emplace("applied", applied);
  reply.emplace("failed", std::move(failed));
  return json::Value(std::move(reply));
}

}  // namespace tarn::modules::hwctl
