/*
 * Holds the unit conversions and the JSON writers for the GPU records. Each to_json overload
 * copies one record into an object under fixed keys, without converting units or checking values.
 * Optional fields go through json::or_null or string_list, so their keys are present even when
 * there is no value. The functions share no state and can be called in whatever order suits the
 * caller.
 */
#include "gpu/records.hpp"

#include <cmath>
#include <cstdlib>

namespace tarn::gpu {

std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  for (const auto& r : kThrottleReasonTable) {
    // The order follows the table, not the bit values: mask 0x18 gives sync_boost (0x10) before
    // hw_slowdown (0x8).
    if (mask & r.bit) names.emplace_back(r.name);
  }
  return names;
}

double nominal_memory_gb(std::uint64_t total_bytes) {
  static constexpr double kSizes[] = {2,  3,  4,  6,  8,  10, 11, 12,  16,  20,
                                      24, 32, 40, 48, 64, 80, 96, 128, 192, 256};
  // to_mib drops a partial MiB first; the division then gives binary gigabytes. A total of 24564
  // MiB becomes about 23.99, which lies 0.01 from 24 and about 4 from 20, so the result is 24.
  const double g = static_cast<double>(to_mib(total_bytes)) / 1024.0;
  // Starting from the smallest size means a total of 0 yields 2. At the other end, totals above
  // 256 yield 256.
  double best = 2.0;
  double best_distance = std::fabs(g - 2.0);
  for (double size : kSizes) {
    const double d = std::fabs(g - size);
    // The strict comparison, with the sizes in ascending order, is what keeps the smaller size on
    // a tie: 9 is 1 away from both 8 and 10 and stays 8.
    if (d < best_distance) {
      best = size;
      best_distance = d;
    }
  }
  return best;
}

double milliwatts_to_watts_1dp(std::uint64_t mw) {
  // Dividing by 100 makes tenths of a watt the unit that is rounded: 250 mW is 2.5 tenths, rounds
  // to 3 and returns 0.3.
  return std::round(static_cast<double>(mw) / 100.0) / 10.0;
}

namespace {

json::Array u32_array(const std::vector<std::uint32_t>& v) {
  json::Array a;
  for (auto x : v) a.emplace_back(x);
  return a;
}

json::Value string_list(const std::optional<std::vector<std::string>>& v) {
  // No list and an empty list stay distinct: the first is written as null, the second as an empty
  // array.
  if (!v) return nullptr;
  json::Array a;
  for (const auto& s : *v) a.emplace_back(s);
  return a;
}

}  // namespace

// gpu_device_json in the health code erases clock_sm_mhz, throttle_reasons and throttle_at from
// this object by key, so a renamed key must change there as well.
json::Value to_json(const GpuDevice& d) {
  json::Object o;
  o.emplace("index", d.index);
  o.emplace("name", d.name);
  o.emplace("vram_total", d.vram_total);
  o.emplace("vram_used", d.vram_used);
  o.emplace("ours", d.ours);
  o.emplace("vram_free", d.vram_free);
  o.emplace("utilization", d.utilization);
  o.emplace("utilization_memory", d.utilization_memory);
  o.emplace("temperature", d.temperature);
  o.emplace("power_draw", d.power_draw);
  o.emplace("power_limit", d.power_limit);
  o.emplace("clock_sm_mhz", json::or_null(d.clock_sm_mhz));
  o.emplace("throttle_reasons", string_list(d.throttle_reasons));
  o.emplace("throttle_at", json::or_null(d.throttle_at));
  return o;
}

json::Value to_json(const GpuInventoryEntry& e) {
  json::Object o;
  o.emplace("index", e.index);
  o.emplace("name", e.name);
  o.emplace("pci_bus_id", json::or_null(e.pci_bus_id));
  o.emplace("gpu_uuid", json::or_null(e.gpu_uuid));
  o.emplace("gpu_uuid_kind", e.gpu_uuid_kind);
  o.emplace("parent_gpu_uuid", json::or_null(e.parent_gpu_uuid));
  o.emplace("vram_gb", e.vram_gb);
  o.emplace("nvlink_peers", u32_array(e.nvlink_peers));
  o.emplace("vendor", e.vendor);
  o.emplace("compute_capability", json::or_null(e.compute_capability));
  o.emplace("clock_max_mhz", json::or_null(e.clock_max_mhz));
  o.emplace("power_max_limit_w", json::or_null(e.power_max_limit_w));
  return o;
}

json::Value to_json(const GpuThrottleState& s) {
  json::Object o;
  o.emplace("index", s.index);
  // string_list takes an optional, so the list is wrapped in one that is set; the result is an
  // array here, never null.
  o.emplace("reasons", string_list(std::optional(s.reasons)));
  o.emplace("clock_sm_mhz", json::or_null(s.clock_sm_mhz));
  o.emplace("at", s.at);
  return o;
}

json::Value to_json(const GpuHealthSample& s) {
  json::Object o;
  o.emplace("gpuIndex", s.gpuIndex);
  o.emplace("sampledAt", s.sampledAt);
  o.emplace("eccCorrectedAggregate", json::or_null(s.eccCorrectedAggregate));
  o.emplace("eccUncorrectedAggregate", json::or_null(s.eccUncorrectedAggregate));
  o.emplace("retiredPagesSingleBit", json::or_null(s.retiredPagesSingleBit));
  o.emplace("retiredPagesDoubleBit", json::or_null(s.retiredPagesDoubleBit));
  o.emplace("retiredPagesPending", json::or_null(s.retiredPagesPending));
  o.emplace("pcieReplayCounter", json::or_null(s.pcieReplayCounter));
  return o;
}

json::Value to_json(const GpuLiveTelemetry& t) {
  json::Object o;
  o.emplace("temperature", t.temperature);
  o.emplace("memory_temperature", json::or_null(t.memory_temperature));
  o.emplace("power_draw", t.power_draw);
  // The mask is written as a number, not as the list of names that GpuDevice carries.
  o.emplace("throttle_bits", t.throttle_bits);
  return o;
}

json::Value to_json(const GpuDetails& d) {
  json::Object o;
  o.emplace("index", d.index);
  o.emplace("name", d.name);
  o.emplace("pci_bus_id", d.pci_bus_id);
  o.emplace("serial", d.serial);
  o.emplace("vram_total", d.vram_total);
  o.emplace("vram_used", d.vram_used);
  o.emplace("vram_free", d.vram_free);
  o.emplace("vram_physical_gb", d.vram_physical_gb);
  o.emplace("utilization", d.utilization);
  o.emplace("temperature", d.temperature);
  o.emplace("power_draw", d.power_draw);
  o.emplace("power_limit", d.power_limit);
  o.emplace("power_max_limit", d.power_max_limit);
  o.emplace("clock_graphics_mhz", d.clock_graphics_mhz);
  o.emplace("clock_graphics_max_mhz", d.clock_graphics_max_mhz);
  o.emplace("clock_memory_mhz", d.clock_memory_mhz);
  o.emplace("clock_memory_max_mhz", d.clock_memory_max_mhz);
  o.emplace("compute_capability", d.compute_capability);
  o.emplace("pcie_gen", d.pcie_gen);
  o.emplace("pcie_gen_max", d.pcie_gen_max);
  o.emplace("pcie_width", d.pcie_width);
  o.emplace("pcie_width_max", d.pcie_width_max);
  // The one optional field of this record, so a missing fan reading shows as null. The other
  // fields are written with whatever they hold, and a default of 0 looks the same as a measured 0.
  o.emplace("fan_speed", json::or_null(d.fan_speed));
  o.emplace("power_min_limit", d.power_min_limit);
  o.emplace("interconnect_peers", u32_array(d.interconnect_peers));
  return o;
}

json::Value to_json(const GpuClockFacts& f) {
  json::Object o;
  o.emplace("driverVersion", f.driverVersion);
  // Null here means that no locked clock is recorded, which a reader can tell apart from a number.
  o.emplace("smClockLockedMhz", json::or_null(f.smClockLockedMhz));
  o.emplace("memClockLockedMhz", json::or_null(f.memClockLockedMhz));
  o.emplace("powerLimitW", f.powerLimitW);
  o.emplace("powerMaxLimitW", f.powerMaxLimitW);
  o.emplace("smClockMaxMhz", f.smClockMaxMhz);
  o.emplace("nvlinkPresent", f.nvlinkPresent);
  return o;
}

}  // namespace tarn::gpu
