// A GPU backend double for the hwctl tests: fixed details, scripted write failures, and a
// record of every call with whether it ran on a runtime scheduler thread.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gpu/backend.hpp"

namespace tarn::test {

// Backend double that answers from its public fields and logs calls under a mutex. The interface's
// methods are const, so the recorded state is mutable. The public fields are read without the
// lock, so set them before commands can run on other threads.
class RecordingBackend final : public gpu::GpuBackend {
 public:
  std::vector<gpu::GpuDetails> gpus;
  std::optional<std::string> details_error;
  std::optional<std::string> count_error;
  // The key is the bare operation name without arguments, so an entry for "set_power_limit" fails
  // that write on every card.
  std::map<std::string, std::string> fail;  // operation name → error text

  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Filters a copy taken through calls(), which does its own locking; holding mu_ here as well
  // would deadlock. Attempts that were scripted to fail are included.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (!c.starts_with("details") && !c.starts_with("device_count")) out.push_back(c);
    return out;
  }
  int runtime_thread_calls() const {
    std::lock_guard l(mu_);
    return on_runtime_;
  }

  std::string_view vendor_name() const override { return "nvidia"; }
  gpu::GpuResult<std::uint32_t> device_count() const override {
    note("device_count");
    if (count_error) return std::unexpected(*count_error);
    return static_cast<std::uint32_t>(gpus.size());
  }
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  // This and the other queries that return an empty value do not go through note(), so they appear
  // neither in calls() nor in the thread count.
  gpu::GpuResult<std::vector<gpu::GpuDevice>> snapshot() const override { return {}; }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override { return {}; }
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
    return {};
  }
  // The call is noted before the scripted error is looked at, so a failed query is still on
  // record.
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override {
    note("details");
    if (details_error) return std::unexpected(*details_error);
    return gpus;
  }
  std::optional<gpu::GpuClockFacts> clock_facts(std::uint32_t) const override {
    return std::nullopt;
  }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t i, std::uint32_t mode) const override {
    return write("set_persistence_mode", fmt::format("set_persistence_mode {} {}", i, mode));
  }
  gpu::GpuResult<void> lock_clocks(std::uint32_t i, std::uint32_t lo,
                                   std::uint32_t hi) const override {
    return write("lock_clocks", fmt::format("lock_clocks {} {} {}", i, lo, hi));
  }
  gpu::GpuResult<void> reset_clocks(std::uint32_t i) const override {
    return write("reset_clocks", fmt::format("reset_clocks {}", i));
  }
  gpu::GpuResult<void> set_power_limit(std::uint32_t i, std::uint32_t w) const override {
    return write("set_power_limit", fmt::format("set_power_limit {} {}", i, w));
  }

 private:
  // The thread check and the append share one lock, so the count and the list stay in step when
  // calls arrive from several threads. The check must run here, on the caller's own thread.
  void note(std::string call) const {
    std::lock_guard l(mu_);
    if (gpu::on_runtime_thread()) ++on_runtime_;
    calls_.push_back(std::move(call));
  }
  // Records first, then looks up the failure. With fail["lock_clocks"] set to "busy",
  // lock_clocks(0, 1200, 1200) leaves "lock_clocks 0 1200 1200" in the log and returns "busy".
  gpu::GpuResult<void> write(const std::string& op, std::string call) const {
    note(std::move(call));
    if (auto it = fail.find(op); it != fail.end()) return std::unexpected(it->second);
    return {};
  }

  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable int on_runtime_ = 0;
};

// Sets only the fields listed here and leaves the rest of GpuDetails as default-constructed; a
// test that needs more fills them in on the returned value. The limits are in watts.
inline gpu::GpuDetails details_of(std::uint32_t index, std::string name, double min_w,
                                  double max_w) {
  gpu::GpuDetails d;
  d.index = index;
  d.name = std::move(name);
  d.power_min_limit = min_w;
  d.power_max_limit = max_w;
  return d;
}

}  // namespace tarn::test
