// The GPU backend over NVML, opened at run time. Every operation asks the driver again; the
// only state is the table of clocks this process locked.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/log.hpp"
#include "core/rt.hpp"
#include "core/util.hpp"
#include "gpu/backend.hpp"
#include "gpu/nvml_api.hpp"

namespace tarn::gpu {

namespace {

constexpr std::string_view kTarget = "gpu::nvml";
constexpr std::string_view kDefaultName = "NVIDIA GPU";

// Relaxed ordering is enough here: the value is only a tally, and no other data is published
// through it.
std::atomic<std::uint64_t> g_runtime_thread_calls{0};

std::atomic<bool> g_runtime_thread_call_logged{false};

// Notes a call made on a scheduler thread: a bug in the caller, which should have gone
// through gpu::blocking. It still runs, so a slip costs latency, not a failed command; the
// warning is logged once per process so a hot path cannot flood the log.
void note_call(std::string_view op) {
  // Calls from other threads leave here before touching either atomic.
  if (!on_runtime_thread()) return;
  g_runtime_thread_calls.fetch_add(1, std::memory_order_relaxed);
  // exchange returns the old value, so when several threads arrive together exactly one sees false
  // and logs.
  if (!g_runtime_thread_call_logged.exchange(true))
    log::warn(kTarget, "GPU backend called on a runtime thread", {{"op", op}});
}

// Rounds halves away from zero and saturates into 0..2^32-1.
std::uint32_t round_to_u32(double v) {
  const double r = std::round(v);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends as 0
  // along with negatives.
  if (!(r > 0)) return 0;
  // Must come before the cast: converting a double outside the target range to an integer is
  // undefined behaviour.
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// A C text buffer up to its first NUL.
std::string from_buffer(const char* buf, std::size_t size) {
  // strnlen bounds the scan, so a buffer filled to the last byte without a NUL yields all size
  // bytes instead of reading past the end.
  return std::string(buf, strnlen(buf, size));
}

// Sizes in bytes, copied out of the versioned NVML struct so that callers need not deal with its
// version field.
struct Memory {
  unsigned long long total = 0;
  unsigned long long free = 0;
  unsigned long long used = 0;
};

// The second, lazily opened handle used only for the versioned memory query.
struct SecondaryLibrary {
  // Empty when neither name opened, or when the library that did open lacks an entry or failed to
  // initialise; memory() then uses the main handle.
  std::optional<nvml::Library> lib;
};

// The function-local static runs the lambda once, even with concurrent first callers, and keeps
// the outcome for the life of the process. A failed attempt is therefore not retried later.
const SecondaryLibrary& secondary_library() {
  static const SecondaryLibrary instance = [] {
    SecondaryLibrary s;
    for (const char* name : {"libnvidia-ml.so", "libnvidia-ml.so.1"}) {
      std::string error;
      auto lib = nvml::Library::open(name, error);
      if (!lib) continue;
      // The first library that opens decides; a second name is not tried after it.
      if (lib->nvmlInit_v2 && lib->nvmlDeviceGetMemoryInfo_v2 &&
          lib->nvmlInit_v2.fn() == nvml::kSuccess) {
        s.lib.emplace(std::move(*lib));
      } else {
        // An explicit close is needed because the destructor of Library does not unload anything.
        lib->close();
      }
      break;
    }
    return s;
  }();
  return instance;
}

// Operations share one shape: note the thread, return early if lib_ is empty, look the device up
// afresh, then query through call(). Whether a failed query aborts the operation or just leaves a
// field unset differs between operations, so check each one before relying on a field. The
// operations are const, which is why the lock table and its mutex are mutable.
class NvmlBackend final : public GpuBackend {
 public:
  // Construction does not report failure to its caller. A library that cannot be opened, lacks the
  // init entry or refuses to initialise leaves lib_ empty and the reason in init_failure_, which
  // later operations return.
  explicit NvmlBackend(const std::string& library_name) {
    std::string error;
    auto lib = nvml::Library::open(library_name, error);
    if (!lib) {
      init_failure_ = fmt::format("NVML init failed: {}", error);
      return;
    }
    if (!lib->nvmlInit_v2) {
      // The text is copied into init_failure_ before the library is closed and destroyed.
      init_failure_ = fmt::format("NVML init failed: {}", lib->nvmlInit_v2.missing_text());
      lib->close();
      return;
    }
    if (auto rc = lib->nvmlInit_v2.fn(); rc != nvml::kSuccess) {
      init_failure_ = fmt::format("NVML init failed: {}", nvml::error_text(rc));
      lib->close();
      return;
    }
    // Reached only after a successful init, so a non-empty lib_ means NVML is ready for use.
    lib_.emplace(std::move(*lib));
  }

  std::string_view vendor_name() const override { return "nvidia"; }

  GpuResult<std::uint32_t> device_count() const override {
    note_call("device_count");
    if (!lib_) return std::unexpected(unavailable());
    auto n = count();
    // Here the error gets a prefix; snapshot, inventory and details return the same count() error
    // bare.
    if (!n) return std::unexpected(fmt::format("NVML device_count failed: {}", n.error()));
    return *n;
  }

  std::optional<std::string> driver_version() const override {
    note_call("driver_version");
    if (!lib_) return std::nullopt;
    return read_driver_version();
  }

  // All or nothing: if one device fails its handle, memory, utilization, temperature, power draw
  // or power limit query, the whole snapshot fails. Only the SM clock and the name may be missing,
  // the name being replaced by a default.
  GpuResult<std::vector<GpuDevice>> snapshot() const override {
    note_call("snapshot");
    if (!lib_) return std::unexpected(unavailable());
    auto n = count();
    if (!n) return std::unexpected(n.error());
    std::vector<GpuDevice> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto dev = handle(i);
      if (!dev) return std::unexpected(dev.error());
      auto mem = memory(*dev);
      if (!mem) return std::unexpected(mem.error());
      nvml::Utilization util{};
      if (auto r = call(lib_->nvmlDeviceGetUtilizationRates, *dev, &util); !r)
        return std::unexpected(r.error());
      unsigned temp = 0;
      if (auto r = call(lib_->nvmlDeviceGetTemperature, *dev, nvml::kTemperatureGpu, &temp); !r)
        return std::unexpected(r.error());
      unsigned draw = 0;
      if (auto r = call(lib_->nvmlDeviceGetPowerUsage, *dev, &draw); !r)
        return std::unexpected(r.error());
      auto limit = power_limit_mw(*dev);
      if (!limit) return std::unexpected(limit.error());
      GpuDevice d;
      d.index = i;
      d.vram_total = to_mib(mem->total);
      d.vram_used = to_mib(mem->used);
      d.vram_free = to_mib(mem->free);
      d.utilization = util.gpu;
      d.utilization_memory = util.memory;
      d.temperature = temp;
      // Milliwatts to watts without rounding, so 123456 becomes 123.456; details() rounds its
      // figures to one decimal instead.
      d.power_draw = draw / 1000.0;
      d.power_limit = *limit / 1000.0;
      d.clock_sm_mhz = clock(lib_->nvmlDeviceGetClockInfo, *dev, nvml::kClockSm);
      d.name = name(*dev);
      out.push_back(std::move(d));
    }
    return out;
  }

  // More lenient than snapshot(): only the count, a handle or a memory query can fail the call.
  // The remaining facts are left unset, or get a fallback, when the driver cannot supply them.
  GpuResult<std::vector<GpuInventoryEntry>> inventory() const override {
    note_call("inventory");
    if (!lib_) return std::unexpected(unavailable());
    auto n = count();
    if (!n) return std::unexpected(n.error());
    // Built once before the loop, since links may lead to a device with a higher index than the
    // one being described.
    const auto bus_index = pci_bus_index();
    std::vector<GpuInventoryEntry> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto dev = handle(i);
      if (!dev) return std::unexpected(dev.error());
      auto mem = memory(*dev);
      if (!mem) return std::unexpected(mem.error());
      GpuInventoryEntry e;
      e.index = i;
      e.pci_bus_id = bus_id(*dev);
      e.clock_max_mhz = clock(lib_->nvmlDeviceGetMaxClockInfo, *dev, nvml::kClockSm);
      e.compute_capability = compute_capability(*dev);
      if (auto c = constraints(*dev)) e.power_max_limit_w = milliwatts_to_watts_1dp(c->second);
      e.gpu_uuid = uuid(*dev);
      unsigned is_mig = 0;
      // A missing entry or a failed query counts as "not a MIG device", and gpu_uuid_kind then
      // keeps its default.
      if (call(lib_->nvmlDeviceIsMigDeviceHandle, *dev, &is_mig) && is_mig != 0) {
        e.gpu_uuid_kind = "mig";
        nvml::Device parent = nullptr;
        if (call(lib_->nvmlDeviceGetDeviceHandleFromMigDeviceHandle, *dev, &parent))
          e.parent_gpu_uuid = uuid(parent);
      }
      e.name = name(*dev);
      e.nvlink_peers = nvlink_peers(*dev, i, bus_index);
      e.vendor = "nvidia";
      // Bytes to GiB, rounded to one decimal: 25757220864 bytes is 23.988 GiB, times ten rounds to
      // 240, giving 24.0.
      e.vram_gb = std::round(static_cast<double>(mem->total) / 1073741824.0 * 10.0) / 10.0;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Results follow the order of indices, and a repeated index is sampled again. One index without
  // a handle fails the whole call, discarding the states already gathered.
  GpuResult<std::vector<GpuThrottleState>> throttle_state(
      const std::vector<std::uint32_t>& indices) const override {
    note_call("throttle_state");
    if (!lib_) return std::unexpected(unavailable());
    // Read once before the loop so that all entries of one call carry the same timestamp.
    const auto at = core::now_epoch_ms();
    std::vector<GpuThrottleState> out;
    for (auto i : indices) {
      auto dev = handle(i);
      if (!dev) return std::unexpected(dev.error());
      unsigned long long mask = 0;
      // The mask is reset after a failure, so a device that cannot report its reasons is treated
      // as having no bits set and does not fail the call.
      if (!call(lib_->nvmlDeviceGetCurrentClocksThrottleReasons, *dev, &mask)) mask = 0;
      GpuThrottleState s;
      s.index = i;
      s.reasons = throttle_reason_names(mask);
      s.clock_sm_mhz = clock(lib_->nvmlDeviceGetClockInfo, *dev, nvml::kClockSm);
      s.at = at;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Only a missing handle fails the call. Each counter is optional, because many devices lack ECC
  // or page retirement, and a failed query leaves its field at the default instead of reporting a
  // false zero.
  GpuResult<std::vector<GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>& indices) const override {
    note_call("health_samples");
    if (!lib_) return std::unexpected(unavailable());
    const auto at = core::now_epoch_ms();
    std::vector<GpuHealthSample> out;
    for (auto i : indices) {
      auto dev = handle(i);
      if (!dev) return std::unexpected(dev.error());
      GpuHealthSample s;
      s.gpuIndex = i;
      s.sampledAt = at;
      unsigned long long v = 0;
      if (call(lib_->nvmlDeviceGetTotalEccErrors, *dev, nvml::kEccCorrected, nvml::kEccAggregate,
               &v))
        s.eccCorrectedAggregate = v;
      if (call(lib_->nvmlDeviceGetTotalEccErrors, *dev, nvml::kEccUncorrected, nvml::kEccAggregate,
               &v))
        s.eccUncorrectedAggregate = v;
      s.retiredPagesSingleBit = retired_pages(*dev, nvml::kRetiredMultipleSingleBit);
      s.retiredPagesDoubleBit = retired_pages(*dev, nvml::kRetiredDoubleBit);
      // Starts at -1, which is neither valid answer, and only 0 or 1 from the driver is accepted;
      // other values leave the field unset.
      int pending = -1;
      if (call(lib_->nvmlDeviceGetRetiredPagesPendingStatus, *dev, &pending) &&
          (pending == 0 || pending == 1))
        s.retiredPagesPending = pending == 1;
      unsigned replay = 0;
      if (call(lib_->nvmlDeviceGetPcieReplayCounter, *dev, &replay)) s.pcieReplayCounter = replay;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Lists process ids in two steps: ask for the number of processes, then fetch them into a buffer
  // of that size plus some slack.
  GpuResult<std::vector<std::uint32_t>> compute_processes(
      std::string_view gpu_uuid) const override {
    note_call("compute_processes");
    if (!lib_) return std::unexpected(unavailable());
    auto dev = handle_by_uuid(gpu_uuid);
    if (!dev) return std::unexpected(dev.error());
    // Called directly and not through call(), because the raw return code is needed to tell
    // "buffer too small" from a real failure.
    const auto& fn = lib_->nvmlDeviceGetComputeRunningProcesses_v3;
    if (!fn) return std::unexpected(fn.missing_text());
    unsigned n = 0;
    // With a capacity of 0 and no buffer, success means there is nothing to list, while
    // kInsufficientSize means n now holds the number of entries.
    auto rc = fn.fn(*dev, &n, nullptr);
    if (rc == nvml::kSuccess) return std::vector<std::uint32_t>{};
    if (rc != nvml::kInsufficientSize) return std::unexpected(nvml::error_text(rc));
    if (n == 0) return std::vector<std::uint32_t>{};
    // Room for a few processes that start between the two calls.
    std::vector<nvml::ProcessInfo> infos(static_cast<std::size_t>(n) + 5);
    // Used in both directions: it passes in the number of slots and comes back as the number of
    // entries. If the first call said 3, there are 8 slots.
    unsigned capacity = static_cast<unsigned>(infos.size());
    rc = fn.fn(*dev, &capacity, infos.data());
    // If more processes started than the slack allows, the call fails with the needed count in its
    // text; there is no further attempt.
    if (rc != nvml::kSuccess)
      return std::unexpected(nvml::error_text(rc, rc == nvml::kInsufficientSize
                                                      ? std::optional<unsigned long long>(capacity)
                                                      : std::nullopt));
    std::vector<std::uint32_t> pids;
    // Bounded by the buffer as well as by the returned count, so a count above the buffer size
    // cannot cause a read past its end.
    for (std::size_t k = 0; k < std::min<std::size_t>(capacity, infos.size()); ++k)
      pids.push_back(infos[k].pid);
    return pids;
  }

  // Core temperature and power draw are required and fail the call; memory temperature and
  // throttle reasons are optional. The throttle mask is passed on as raw bits, where
  // throttle_state() turns it into names.
  GpuResult<GpuLiveTelemetry> live_telemetry(std::string_view gpu_uuid) const override {
    note_call("live_telemetry");
    if (!lib_) return std::unexpected(unavailable());
    auto dev = handle_by_uuid(gpu_uuid);
    if (!dev) return std::unexpected(dev.error());
    GpuLiveTelemetry t;
    unsigned temp = 0;
    if (auto r = call(lib_->nvmlDeviceGetTemperature, *dev, nvml::kTemperatureGpu, &temp); !r)
      return std::unexpected(r.error());
    t.temperature = temp;
    t.memory_temperature = memory_temperature(*dev);
    unsigned draw = 0;
    if (auto r = call(lib_->nvmlDeviceGetPowerUsage, *dev, &draw); !r)
      return std::unexpected(r.error());
    t.power_draw = draw / 1000.0;
    unsigned long long mask = 0;
    if (!call(lib_->nvmlDeviceGetCurrentClocksThrottleReasons, *dev, &mask)) mask = 0;
    t.throttle_bits = mask;
    return t;
  }

  // Tolerant of partial support: after the count, only a handle or memory failure aborts. Missing
  // texts become empty strings, missing clocks become 0, and other fields keep their defaults, so
  // a 0 clock can mean "unknown".
  GpuResult<std::vector<GpuDetails>> details() const override {
    note_call("details");
    if (!lib_) return std::unexpected(unavailable());
    auto n = count();
    if (!n) return std::unexpected(n.error());
    const auto bus_index = pci_bus_index();
    std::vector<GpuDetails> out;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto dev = handle(i);
      if (!dev) return std::unexpected(dev.error());
      auto mem = memory(*dev);
      if (!mem) return std::unexpected(mem.error());
      GpuDetails d;
      d.index = i;
      d.vram_total = to_mib(mem->total);
      d.vram_used = to_mib(mem->used);
      d.vram_free = to_mib(mem->free);
      d.vram_physical_gb = nominal_memory_gb(mem->total);
      if (auto c = constraints(*dev)) {
        d.power_min_limit = milliwatts_to_watts_1dp(c->first);
        d.power_max_limit = milliwatts_to_watts_1dp(c->second);
      }
      d.compute_capability = compute_capability(*dev).value_or("");
      d.name = name(*dev);
      d.pci_bus_id = bus_id(*dev).value_or("");
      d.serial = serial(*dev);
      nvml::Utilization util{};
      if (call(lib_->nvmlDeviceGetUtilizationRates, *dev, &util)) d.utilization = util.gpu;
      unsigned temp = 0;
      if (call(lib_->nvmlDeviceGetTemperature, *dev, nvml::kTemperatureGpu, &temp))
        d.temperature = temp;
      unsigned draw = 0;
      if (call(lib_->nvmlDeviceGetPowerUsage, *dev, &draw))
        d.power_draw = milliwatts_to_watts_1dp(draw);
      if (auto limit = power_limit_mw(*dev)) d.power_limit = milliwatts_to_watts_1dp(*limit);
      d.clock_graphics_mhz =
          clock(lib_->nvmlDeviceGetClockInfo, *dev, nvml::kClockGraphics).value_or(0);
      d.clock_graphics_max_mhz =
          clock(lib_->nvmlDeviceGetMaxClockInfo, *dev, nvml::kClockGraphics).value_or(0);
      d.clock_memory_mhz =
          clock(lib_->nvmlDeviceGetClockInfo, *dev, nvml::kClockMemory).value_or(0);
      d.clock_memory_max_mhz =
          clock(lib_->nvmlDeviceGetMaxClockInfo, *dev, nvml::kClockMemory).value_or(0);
      d.pcie_gen = u32_text(lib_->nvmlDeviceGetCurrPcieLinkGeneration, *dev);
      d.pcie_gen_max = u32_text(lib_->nvmlDeviceGetMaxPcieLinkGeneration, *dev);
      d.pcie_width = u32_text(lib_->nvmlDeviceGetCurrPcieLinkWidth, *dev);
      d.pcie_width_max = u32_text(lib_->nvmlDeviceGetMaxPcieLinkWidth, *dev);
      unsigned fan = 0;
      // The 0u selects the first fan, so on a card with several fans the others are not reported.
      if (call(lib_->nvmlDeviceGetFanSpeed_v2, *dev, 0u, &fan)) d.fan_speed = fan;
      d.interconnect_peers = nvlink_peers(*dev, i, bus_index);
      out.push_back(std::move(d));
    }
    return out;
  }

  // Returns nothing only when NVML is unavailable or the index has no handle; a fact that cannot
  // be read is left empty or at its fallback.
  std::optional<GpuClockFacts> clock_facts(std::uint32_t index) const override {
    note_call("clock_facts");
    if (!lib_) return std::nullopt;
    auto dev = handle(index);
    if (!dev) return std::nullopt;
    GpuClockFacts f;
    if (auto limit = power_limit_mw(*dev)) f.powerLimitW = milliwatts_to_watts_1dp(*limit);
    if (auto c = constraints(*dev)) f.powerMaxLimitW = milliwatts_to_watts_1dp(c->second);
    f.driverVersion = read_driver_version().value_or("");
    // The applications clock reported by the driver wins; the table filled by lock_clocks() is
    // consulted only when that query fails.
    f.smClockLockedMhz = clock(lib_->nvmlDeviceGetApplicationsClock, *dev, nvml::kClockGraphics);
    if (!f.smClockLockedMhz) {
      // Held only for the lookup, so the driver calls below run without the mutex. After
      // lock_clocks(0, 1800, 1800) this yields 1800 for device 0; after lock_clocks(0, 300, 1800)
      // the field stays empty.
      std::lock_guard lock(locked_mutex_);
      // A range (min != max) is a cap, not a locked clock; 0 means nothing was locked.
      if (auto it = locked_.find(index);
          it != locked_.end() && it->second.first == it->second.second && it->second.first != 0)
        f.smClockLockedMhz = it->second.first;
    }
    f.smClockMaxMhz =
        clock(lib_->nvmlDeviceGetMaxClockInfo, *dev, nvml::kClockGraphics).value_or(0);
    f.memClockLockedMhz = clock(lib_->nvmlDeviceGetApplicationsClock, *dev, nvml::kClockMemory);
    // True only if an active link leads to another device that this process can enumerate.
    f.nvlinkPresent = !nvlink_peers(*dev, index, pci_bus_index()).empty();
    return f;
  }

  // Generation and width are returned together or not at all, so a caller does not have to handle
  // half a link.
  std::optional<PcieLink> pcie_link(std::uint32_t index) const override {
    note_call("pcie_link");
    if (!lib_) return std::nullopt;
    auto dev = handle(index);
    if (!dev) return std::nullopt;
    unsigned gen = 0, width = 0;
    if (!call(lib_->nvmlDeviceGetCurrPcieLinkGeneration, *dev, &gen)) return std::nullopt;
    if (!call(lib_->nvmlDeviceGetCurrPcieLinkWidth, *dev, &width)) return std::nullopt;
    return PcieLink{gen, width};
  }

  GpuResult<void> set_persistence_mode(std::uint32_t index, std::uint32_t mode) const override {
    note_call("set_persistence_mode");
    if (!lib_) return std::unexpected(unavailable());
    auto dev = handle(index);
    if (!dev) return std::unexpected(dev.error());
    return call(lib_->nvmlDeviceSetPersistenceMode, *dev, static_cast<int>(mode));
  }

  // The driver is asked first and the table is updated only if it agreed, so a refused lock does
  // not show up in clock_facts().
  GpuResult<void> lock_clocks(std::uint32_t index, std::uint32_t min_mhz,
                              std::uint32_t max_mhz) const override {
    note_call("lock_clocks");
    if (!lib_) return std::unexpected(unavailable());
    auto dev = handle(index);
    if (!dev) return std::unexpected(dev.error());
    auto r = call(lib_->nvmlDeviceSetGpuLockedClocks, *dev, min_mhz, max_mhz);
    if (!r) return r;
    std::lock_guard lock(locked_mutex_);
    // Replaces an earlier pair for the same device; only the latest range counts.
    locked_[index] = {min_mhz, max_mhz};
    return {};
  }

  // Forgets the recorded range only once the driver has dropped its lock. Erasing an index that
  // was not recorded does nothing, so resetting a device this process did not lock is fine.
  GpuResult<void> reset_clocks(std::uint32_t index) const override {
    note_call("reset_clocks");
    if (!lib_) return std::unexpected(unavailable());
    auto dev = handle(index);
    if (!dev) return std::unexpected(dev.error());
    auto r = call(lib_->nvmlDeviceResetGpuLockedClocks, *dev);
    if (!r) return r;
    std::lock_guard lock(locked_mutex_);
    locked_.erase(index);
    return {};
  }

  // Writes the limit, then reads it back, and succeeds only if the card reports nearly the
  // requested value. An error after the write does not undo it: the new limit may already be in
  // force.
  GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) const override {
    note_call("set_power_limit");
    if (!lib_) return std::unexpected(unavailable());
    auto dev = handle(index);
    if (!dev) return std::unexpected(dev.error());
    // Multiplied in 64 bits because watts times 1000 can exceed 32 bits: 5000000 W would be
    // 5000000000 mW, which is clamped to 4294967295 instead of wrapping to a small limit.
    const std::uint64_t mw64 = static_cast<std::uint64_t>(watts) * 1000;
    const unsigned mw = static_cast<unsigned>(
        std::min<std::uint64_t>(mw64, std::numeric_limits<std::uint32_t>::max()));
    if (auto r = call(lib_->nvmlDeviceSetPowerManagementLimit, *dev, mw); !r) return r;
    unsigned back = 0;
    // The enforced limit is preferred, since it is what the card actually obeys; the management
    // limit stands in where that query fails.
    if (!call(lib_->nvmlDeviceGetEnforcedPowerLimit, *dev, &back)) {
      if (auto r = call(lib_->nvmlDeviceGetPowerManagementLimit, *dev, &back); !r)
        return std::unexpected(
            fmt::format("write accepted but the limit could not be read back: {}", r.error()));
    }
    const std::uint32_t read_w = round_to_u32(back / 1000.0);
    // Subtracts the smaller from the larger, as unsigned subtraction would wrap otherwise. For 250
    // W requested, a reading of 251600 mW rounds to 252, a difference of 2, and passes; 252500 mW
    // rounds to 253, a difference of 3, and is refused.
    const auto diff = read_w > watts ? read_w - watts : watts - read_w;
    // The driver may round the limit to its own step; a few watts either way is accepted.
    if (diff > 2)
      return std::unexpected(
          fmt::format("write accepted but the card enforces {} W, not {} W", read_w, watts));
    return {};
  }

 private:
  // Each constructor path that leaves lib_ empty also sets init_failure_, so the fixed text is
  // only a fallback.
  std::string unavailable() const { return init_failure_.value_or("NVML unavailable"); }

  // Common path for NVML calls: an entry point absent from the loaded library becomes an error
  // instead of a call through a null pointer, and a code other than success becomes its text.
  // Results come back through the pointers in args, so read them only after success.
  template <class Fn, class... Args>
  static GpuResult<void> call(const nvml::Entry<Fn>& e, Args... args) {
    if (!e) return std::unexpected(e.missing_text());
    if (auto rc = e.fn(args...); rc != nvml::kSuccess) return std::unexpected(nvml::error_text(rc));
    return {};
  }

  GpuResult<std::uint32_t> count() const {
    unsigned n = 0;
    if (auto r = call(lib_->nvmlDeviceGetCount_v2, &n); !r) return std::unexpected(r.error());
    return n;
  }

  // Looked up anew for each operation and not cached; an index that the driver does not know comes
  // back as its error text.
  GpuResult<nvml::Device> handle(std::uint32_t index) const {
    nvml::Device dev = nullptr;
    if (auto r = call(lib_->nvmlDeviceGetHandleByIndex_v2, index, &dev); !r)
      return std::unexpected(r.error());
    return dev;
  }

  GpuResult<nvml::Device> handle_by_uuid(std::string_view id) const {
    // The driver takes a C string, which would end at an embedded NUL and could match a different,
    // shorter id.
    if (id.find('\0') != std::string_view::npos)
      return std::unexpected(std::string("nul byte inside string"));
    // A string_view need not be NUL-terminated, so a copy is made for c_str().
    const std::string text(id);
    nvml::Device dev = nullptr;
    if (auto r = call(lib_->nvmlDeviceGetHandleByUUID, text.c_str(), &dev); !r)
      return std::unexpected(r.error());
    return dev;
  }

  // Tries the secondary library first and falls back to the main one without reporting the first
  // failure; the returned error is that of the main library.
  GpuResult<Memory> memory(nvml::Device dev) const {
    nvml::MemoryV2 m{};
    const auto& second = secondary_library();
    if (second.lib) {
      // The version must be set before the call, because NVML uses it to tell which struct layout
      // it was given.
      m.version = nvml::kMemoryV2Version;
      if (second.lib->nvmlDeviceGetMemoryInfo_v2.fn(dev, &m) == nvml::kSuccess)
        return Memory{m.total, m.free, m.used};
    }
    // Cleared again because the failed attempt may have written to the struct, and the version has
    // to be restored with it.
    m = {};
    m.version = nvml::kMemoryV2Version;
    if (auto r = call(lib_->nvmlDeviceGetMemoryInfo_v2, dev, &m); !r)
      return std::unexpected(r.error());
    return Memory{m.total, m.free, m.used};
  }

  std::optional<std::string> read_driver_version() const {
    char buf[96] = {};
    if (!call(lib_->nvmlSystemGetDriverVersion, buf, static_cast<unsigned>(sizeof buf)))
      return std::nullopt;
    return from_buffer(buf, sizeof buf);
  }

  // Shared by the name, UUID and serial queries: size is both the buffer length and the limit told
  // to the driver, so the two cannot drift apart.
  std::optional<std::string> text(const nvml::Entry<nvml::FnDeviceGetText>& e, nvml::Device dev,
                                  unsigned size) const {
    std::vector<char> buf(size, '\0');
    if (!call(e, dev, buf.data(), size)) return std::nullopt;
    return from_buffer(buf.data(), buf.size());
  }

  std::string name(nvml::Device dev) const {
    auto n = text(lib_->nvmlDeviceGetName, dev, 96);
    return n ? *n : std::string(kDefaultName);
  }

  std::optional<std::string> uuid(nvml::Device dev) const {
    return text(lib_->nvmlDeviceGetUUID, dev, 96);
  }

  // A serial that is missing or not valid UTF-8 becomes an empty string, so broken bytes do not
  // reach text consumers.
  std::string serial(nvml::Device dev) const {
    auto s = text(lib_->nvmlDeviceGetSerial, dev, 30);
    return s && core::is_valid_utf8(*s) ? *s : std::string();
  }

  // nvlink_peers() compares this text with the remote end of a link, so both must be cut from the
  // buffer in the same way.
  std::optional<std::string> bus_id(nvml::Device dev) const {
    nvml::PciInfo pci{};
    if (!call(lib_->nvmlDeviceGetPciInfo_v3, dev, &pci)) return std::nullopt;
    return from_buffer(pci.bus_id, sizeof pci.bus_id);
  }

  // The entry chooses between current, maximum and applications clock; type chooses the clock
  // domain. Empty means the query failed, which differs from a clock of 0.
  std::optional<std::uint32_t> clock(const nvml::Entry<nvml::FnDeviceGetClock>& e, nvml::Device dev,
                                     int type) const {
    unsigned mhz = 0;
    if (!call(e, dev, type, &mhz)) return std::nullopt;
    return mhz;
  }

  std::optional<std::string> compute_capability(nvml::Device dev) const {
    int major = 0, minor = 0;
    if (!call(lib_->nvmlDeviceGetCudaComputeCapability, dev, &major, &minor)) return std::nullopt;
    return fmt::format("{}.{}", major, minor);
  }

  // (minimum, maximum) in milliwatts.
  std::optional<std::pair<unsigned, unsigned>> constraints(nvml::Device dev) const {
    unsigned lo = 0, hi = 0;
    if (!call(lib_->nvmlDeviceGetPowerManagementLimitConstraints, dev, &lo, &hi))
      return std::nullopt;
    return std::pair{lo, hi};
  }

  // The enforced limit, else the management limit; the latter's failure text.
  GpuResult<unsigned> power_limit_mw(nvml::Device dev) const {
    unsigned mw = 0;
    // A failure here is dropped without a trace; only the management limit's error reaches the
    // caller.
    if (call(lib_->nvmlDeviceGetEnforcedPowerLimit, dev, &mw)) return mw;
    if (auto r = call(lib_->nvmlDeviceGetPowerManagementLimit, dev, &mw); !r)
      return std::unexpected(r.error());
    return mw;
  }

  // An empty string marks a failed query, so it stays distinct from a real "0".
  std::string u32_text(const nvml::Entry<nvml::FnDeviceGetU32>& e, nvml::Device dev) const {
    unsigned v = 0;
    if (!call(e, dev, &v)) return "";
    return std::to_string(v);
  }

  // Returns only the number of retired pages for one cause. The addresses and timestamps are
  // fetched because the interface demands buffers for them, and then discarded.
  std::optional<std::uint64_t> retired_pages(nvml::Device dev, int cause) const {
    const bool v2 = static_cast<bool>(lib_->nvmlDeviceGetRetiredPages_v2);
    // Hides the difference between the two entry points: the newer one also fills timestamps, the
    // older one ignores that argument.
    auto query = [&](unsigned* n, unsigned long long* addrs,
                     unsigned long long* stamps) -> nvml::Return {
      if (v2) return lib_->nvmlDeviceGetRetiredPages_v2.fn(dev, cause, n, addrs, stamps);
      if (lib_->nvmlDeviceGetRetiredPages)
        return lib_->nvmlDeviceGetRetiredPages.fn(dev, cause, n, addrs);
      // With neither entry point present, -1 matches neither code tested below, so the result is
      // empty.
      return -1;
    };
    unsigned n = 0;
    auto rc = query(&n, nullptr, nullptr);
    if (rc == nvml::kSuccess) return n;
    if (rc != nvml::kInsufficientSize) return std::nullopt;
    // Sized from the count the first query returned; the second query gets the same n as its
    // capacity and may update it.
    std::vector<unsigned long long> addrs(n), stamps(n);
    rc = query(&n, addrs.data(), stamps.data());
    if (rc != nvml::kSuccess) return std::nullopt;
    return n;
  }

  std::optional<double> memory_temperature(nvml::Device dev) const {
    nvml::FieldValue fv{};
    fv.field_id = nvml::kFieldMemoryTemperature;
    // Two checks are needed: the call reports on the request as a whole, while nvml_return reports
    // on this one field.
    if (!call(lib_->nvmlDeviceGetFieldValues, dev, 1, &fv) || fv.nvml_return != nvml::kSuccess)
      return std::nullopt;
    double v = 0;
    // The value is a union, and value_type says which member was written; reading another would
    // misinterpret its bits. An unlisted type gives no reading.
    switch (fv.value_type) {
      case 0:
        v = fv.value.d;
        break;
      case 1:
        v = fv.value.ui;
        break;
      case 2:
        v = static_cast<double>(fv.value.ul);
        break;
      case 3:
        v = static_cast<double>(fv.value.ull);
        break;
      case 4:
        v = static_cast<double>(fv.value.sll);
        break;
      default:
        return std::nullopt;
    }
    // Zero, negative and NaN readings are treated as no sensor value.
    if (!(v > 0)) return std::nullopt;
    return v;
  }

  // Bus id → device index over all devices; unreadable devices are left out.
  std::unordered_map<std::string, std::uint32_t> pci_bus_index() const {
    std::unordered_map<std::string, std::uint32_t> out;
    // If the count fails the map stays empty, and nvlink_peers() then finds no peers instead of
    // failing its caller.
    auto n = count();
    if (!n) return out;
    for (std::uint32_t i = 0; i < *n; ++i) {
      auto dev = handle(i);
      if (!dev) continue;
      if (auto id = bus_id(*dev)) out[*id] = i;
    }
    return out;
  }

  // Walks the links of one device and returns the indices of the other devices they reach, sorted
  // and without duplicates. Failures shorten the list and are not reported.
  std::vector<std::uint32_t> nvlink_peers(
      nvml::Device dev, std::uint32_t self,
      const std::unordered_map<std::string, std::uint32_t>& bus_index) const {
    std::vector<std::uint32_t> peers;
    for (unsigned link = 0; link < nvml::kNvLinkMaxLinks; ++link) {
      int state = -1;
      // A failed state query or an unknown state ends the scan, whereas an inactive link (0) or an
      // unreadable remote end skips just that link.
      if (!call(lib_->nvmlDeviceGetNvLinkState, dev, link, &state)) break;
      if (state == 0) continue;
      if (state != 1) break;
      nvml::PciInfo remote{};
      if (!call(lib_->nvmlDeviceGetNvLinkRemotePciInfo_v2, dev, link, &remote)) continue;
      auto it = bus_index.find(from_buffer(remote.bus_id, sizeof remote.bus_id));
      // Drops remote ends that are not among the enumerated devices, as well as links leading back
      // to the device itself.
      if (it == bus_index.end() || it->second == self) continue;
      // Two devices are often joined by several links: remote ends 3, 1, 3 are collected as 3, 1
      // and sorted to 1, 3.
      if (std::find(peers.begin(), peers.end(), it->second) == peers.end())
        peers.push_back(it->second);
    }
    std::sort(peers.begin(), peers.end());
    return peers;
  }

  std::optional<std::string> init_failure_;
  std::optional<nvml::Library> lib_;
  // Guards locked_ only; it is not held during driver calls.
  mutable std::mutex locked_mutex_;
  // Device index to (minimum, maximum) in MHz, as last accepted by lock_clocks(). Locks set by
  // other processes do not appear here.
  mutable std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> locked_;
};

}  // namespace

// Returns a backend even when NVML could not be started; the failure surfaces in the result of
// each operation, so a non-null pointer does not prove that a GPU is usable.
std::shared_ptr<GpuBackend> make_nvml_backend(const std::string& library_name) {
  auto backend = std::make_shared<NvmlBackend>(library_name);
  return backend;
}

std::shared_ptr<GpuBackend> make_nvml_backend() {
  return make_nvml_backend("libnvidia-ml.so.1");
}

std::uint64_t runtime_thread_calls() {
  return g_runtime_thread_calls.load(std::memory_order_relaxed);
}

bool on_runtime_thread() {
  // exists() is tested first, so current() is not called before there is a runtime; without one
  // the answer is false.
  return rt::Runtime::exists() &&
         rt::Runtime::current().io().get_executor().running_in_this_thread();
}

}  // namespace tarn::gpu
