// A GPU backend whose answers a test sets (and may change while tasks read it).
#pragma once

#include <mutex>

#include "gpu/backend.hpp"

namespace tarn::test {

// The queries backed by Answers work on a copy taken under the mutex, so an edit shows from the
// next call on, and two calls in a row may see different sets. Queries with no field in Answers
// give fixed replies.
class SettableGpu final : public gpu::GpuBackend {
 public:
  struct Answers {
    // The defaults describe a host that answers without error but has no GPUs. The fields are
    // independent: count is not derived from snapshot, so a test that needs both to agree must set
    // both.
    gpu::GpuResult<std::uint32_t> count = 0u;
    std::optional<std::string> driver;
    gpu::GpuResult<std::vector<gpu::GpuDevice>> snapshot = std::vector<gpu::GpuDevice>{};
    gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory =
        std::vector<gpu::GpuInventoryEntry>{};
    gpu::GpuResult<std::vector<gpu::GpuThrottleState>> throttle =
        std::vector<gpu::GpuThrottleState>{};
    gpu::GpuResult<std::vector<gpu::GpuHealthSample>> health = std::vector<gpu::GpuHealthSample>{};
  };

  void set(Answers a) {
    std::lock_guard l(m_);
    a_ = std::move(a);
  }
  // Runs f with the mutex held, so several field changes appear to readers as one. f must not call
  // back into this object, because std::mutex is not recursive.
  template <class F>
  void edit(F f) {
    std::lock_guard l(m_);
    f(a_);
  }
  // The indices of the last health query.
  std::vector<std::uint32_t> last_health_query() const {
    std::lock_guard l(m_);
    return health_query_;
  }

  std::string_view vendor_name() const override { return "nvidia"; }
  gpu::GpuResult<std::uint32_t> device_count() const override { return get().count; }
  std::optional<std::string> driver_version() const override { return get().driver; }
  gpu::GpuResult<std::vector<gpu::GpuDevice>> snapshot() const override { return get().snapshot; }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override {
    return get().inventory;
  }
  gpu::GpuResult<std::vector<gpu::GpuThrottleState>> throttle_state(
      const std::vector<std::uint32_t>& indices) const override {
    auto all = get().throttle;
    if (!all) return all;
    std::vector<gpu::GpuThrottleState> out;
    // The outer loop walks the scripted states, so the result keeps their order: states 0, 1 asked
    // for as {1, 0} come back as 0, 1. Unknown indices add nothing.
    for (auto& s : *all)
      for (auto i : indices)
        if (s.index == i) out.push_back(s);
    return out;
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>& indices) const override {
    {
      // This lock must end before get() takes the same mutex, or the call would deadlock. The
      // indices are recorded even when the scripted answer is an error.
      std::lock_guard l(m_);
      health_query_ = indices;
    }
    auto all = get().health;
    if (!all) return all;
    std::vector<gpu::GpuHealthSample> out;
    // Here the requested order wins: samples 0, 1 asked for as {1, 0} come back as 1, 0.
    for (auto i : indices)
      for (auto& s : *all)
        if (s.gpuIndex == i) out.push_back(s);
    return out;
  }
  gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view) const override {
    return {};
  }
  gpu::GpuResult<gpu::GpuLiveTelemetry> live_telemetry(std::string_view) const override {
    return std::unexpected(std::string("not scripted"));
  }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override { return {}; }
  std::optional<gpu::GpuClockFacts> clock_facts(std::uint32_t) const override { return {}; }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t) const override { return {}; }
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t, std::uint32_t) const override {
    return {};
  }
  gpu::GpuResult<void> lock_clocks(std::uint32_t, std::uint32_t, std::uint32_t) const override {
    return {};
  }
  gpu::GpuResult<void> reset_clocks(std::uint32_t) const override { return {}; }
  gpu::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) const override { return {}; }

 private:
  Answers get() const {
    std::lock_guard l(m_);
    return a_;
  }
  mutable std::mutex m_;
  Answers a_;
  mutable std::vector<std::uint32_t> health_query_;
};

inline gpu::GpuDevice device(std::uint32_t index, double temperature = 40) {
  gpu::GpuDevice d;
  d.index = index;
  d.name = "GPU " + std::to_string(index);
  d.vram_total = 81920;
  d.temperature = temperature;
  return d;
}

}  // namespace tarn::test
