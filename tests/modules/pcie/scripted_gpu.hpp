// A GPU backend answering from fields a test fills in (inventory, details, PCIe links).
#pragma once

#include <functional>
#include <map>

#include "gpu/backend.hpp"

namespace tarn::test {

// Stands in for a GPU backend by answering from public fields that a test fills in. The inventory,
// details and link queries return copies of those fields, so a scripted error is repeated on each
// call until the test changes it. The other queries give fixed answers, and the setters accept
// their arguments without recording them. Nothing here locks, so the fields should be filled
// before the backend is handed to code that may call it from another thread.
class ScriptedGpu final : public gpu::GpuBackend {
 public:
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory_result;
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details_result;
  std::map<std::uint32_t, gpu::PcieLink> links;
  // Called at every link reading, before its answer: a test holds the reading here.
  std::function<void()> on_pcie_link;

  std::string_view vendor_name() const override { return "nvidia"; }
  gpu::GpuResult<std::uint32_t> device_count() const override { return 0u; }
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  gpu::GpuResult<std::vector<gpu::GpuDevice>> snapshot() const override { return {}; }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override {
    return inventory_result;
  }
  gpu::GpuResult<std::vector<gpu::GpuThrottleState>> throttle_state(
      const std::vector<std::uint32_t>&) const override {
    return {};
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>&) const override {
    return {};
  }
  gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view) const override {
    return {};
  }
  gpu::GpuResult<gpu::GpuLiveTelemetry> live_telemetry(std::string_view) const override {
    return std::unexpected(std::string("not scripted"));
  }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override { return details_result; }
  std::optional<gpu::GpuClockFacts> clock_facts(std::uint32_t) const override {
    return std::nullopt;
  }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t index) const override {
    // The hook runs on the calling thread before the lookup, so a hook that blocks holds the
    // caller inside this reading. The test for empty is needed because calling an empty
    // std::function throws. An index without an entry in links yields no link.
    if (on_pcie_link) on_pcie_link();
    auto it = links.find(index);
    if (it == links.end()) return std::nullopt;
    return it->second;
  }
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t, std::uint32_t) const override {
    return {};
  }
  gpu::GpuResult<void> lock_clocks(std::uint32_t, std::uint32_t, std::uint32_t) const override {
    return {};
  }
  gpu::GpuResult<void> reset_clocks(std::uint32_t) const override { return {}; }
  gpu::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) const override { return {}; }
};

}  // namespace tarn::test
