// The records the GPU backend returns, their JSON forms and the small conversions they share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tarn::gpu {

// One GPU as the monitor sees it (from `snapshot`). Memory in MiB, power in W.
struct GpuDevice {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;  // set by the statistics code, never by the backend
  std::uint64_t vram_free = 0;
  double utilization = 0;
  double utilization_memory = 0;
  double temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::optional<std::vector<std::string>> throttle_reasons;
  std::optional<std::uint64_t> throttle_at;
};

// One device handle (MIG instances included), from `inventory`.
struct GpuInventoryEntry {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> pci_bus_id;
  std::optional<std::string> gpu_uuid;
  std::string gpu_uuid_kind = "physical";  // or "mig"
  std::optional<std::string> parent_gpu_uuid;
  double vram_gb = 0;
  std::vector<std::uint32_t> nvlink_peers;
  std::string vendor = "nvidia";
  std::optional<std::string> compute_capability;
  std::optional<std::uint32_t> clock_max_mhz;
  std::optional<double> power_max_limit_w;
};

struct GpuThrottleState {
  std::uint32_t index = 0;
  std::vector<std::string> reasons;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::uint64_t at = 0;
};

// Field names follow the wire keys of the health sample.
struct GpuHealthSample {
  std::uint32_t gpuIndex = 0;
  std::uint64_t sampledAt = 0;
  std::optional<std::uint64_t> eccCorrectedAggregate;
  std::optional<std::uint64_t> eccUncorrectedAggregate;
  std::optional<std::uint64_t> retiredPagesSingleBit;
  std::optional<std::uint64_t> retiredPagesDoubleBit;
  std::optional<bool> retiredPagesPending;
  std::optional<std::uint32_t> pcieReplayCounter;
};

struct GpuLiveTelemetry {
  double temperature = 0;
  std::optional<double> memory_temperature;  // only when the sensor reports more than 0
  double power_draw = 0;
  std::uint64_t throttle_bits = 0;
};

// The `cmd:gpu_details` record: unreadable fields keep these defaults.
struct GpuDetails {
  std::uint32_t index = 0;
  std::string name = "NVIDIA GPU";
  std::string pci_bus_id;
  std::string serial;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  double vram_physical_gb = 0;
  std::uint64_t utilization = 0;
  std::uint64_t temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  double power_max_limit = 0;
  std::uint32_t clock_graphics_mhz = 0;
  std::uint32_t clock_graphics_max_mhz = 0;
  std::uint32_t clock_memory_mhz = 0;
  std::uint32_t clock_memory_max_mhz = 0;
  std::string compute_capability;
  std::string pcie_gen;
  std::string pcie_gen_max;
  std::string pcie_width;
  std::string pcie_width_max;
  std::optional<std::uint32_t> fan_speed;
  double power_min_limit = 0;
  std::vector<std::uint32_t> interconnect_peers;
};

// Field names follow the wire keys of the clock facts.
struct GpuClockFacts {
  std::string driverVersion;
  std::optional<std::uint32_t> smClockLockedMhz;
  std::optional<std::uint32_t> memClockLockedMhz;
  double powerLimitW = 0;
  double powerMaxLimitW = 0;
  std::uint32_t smClockMaxMhz = 0;
  bool nvlinkPresent = false;
};

// Current PCIe link: generation, width.
using PcieLink = std::pair<std::uint32_t, std::uint32_t>;

// NVML throttle-reason bits with their names, in the order `reasons` lists use.
struct ThrottleReason {
  std::uint64_t bit;
  std::string_view name;
};
inline constexpr ThrottleReason kThrottleReasonTable[] = {
    {0x2, "applications_clocks_setting"}, {0x4, "sw_power_cap"},    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},     {0x8, "hw_slowdown"},     {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},        {0x80, "hw_power_brake"},
};
// Names of the set bits in table order; bits outside the table (idle 0x1) give no name.
std::vector<std::string> throttle_reason_names(std::uint64_t mask);

// The marketed memory size closest to the reported total (ties keep the smaller size).
double nominal_memory_gb(std::uint64_t total_bytes);
// Bytes to MiB, rounded down.
inline std::uint64_t to_mib(std::uint64_t bytes) {
  return bytes / 1048576;
}
// Milliwatts to watts with one decimal, halves away from zero.
double milliwatts_to_watts_1dp(std::uint64_t mw);

json::Value to_json(const GpuDevice& d);
json::Value to_json(const GpuInventoryEntry& e);
json::Value to_json(const GpuThrottleState& s);
json::Value to_json(const GpuHealthSample& s);
json::Value to_json(const GpuLiveTelemetry& t);
json::Value to_json(const GpuDetails& d);
json::Value to_json(const GpuClockFacts& f);

}  // namespace tarn::gpu
