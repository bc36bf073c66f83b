/*
 * Answers what a GPU run asks of its node by passing the questions to the GPU backend, the Xid
 * report, the workload claims and the CUDA session opener. Callers name a GPU by UUID while health
 * samples and claims go by index, so those calls first pass through one lookup that remembers what
 * it finds. An index that cannot be found becomes an empty or false answer, whereas the process
 * list, telemetry and session calls hand their errors on. Time comes from an injected pair of
 * clock functions.
 */
#include "modules/gpu_reintegration/host.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "core/gpu_claims.hpp"
#include "core/util.hpp"
#include "health/crash_diagnostic.hpp"

namespace tarn::modules::gpu_reintegration {

namespace {

// Folds only A to Z, whatever the locale. The sizes are compared first, which keeps the
// three-iterator std::equal from reading past the end of b.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

class NodeReintegrationHost final : public ReintegrationHost {
 public:
  NodeReintegrationHost(std::shared_ptr<const gpu::GpuBackend> backend, HostClock clock)
      : backend_(std::move(backend)), clock_(std::move(clock)) {}

  gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view uuid) override {
    return backend_->compute_processes(uuid);
  }

  gpu::GpuResult<gpu::GpuLiveTelemetry> live_telemetry(std::string_view uuid) override {
    return backend_->live_telemetry(uuid);
  }

  EccState ecc_state(std::string_view uuid) override {
    auto index = gpu_index_of(uuid);
    // With no index or no samples the state stays without values, which to_json writes as nulls,
    // so an unknown count remains distinct from a count of 0.
    if (!index) return {};
    auto samples = backend_->health_samples({*index});
    if (!samples || samples->empty()) return {};
    const gpu::GpuHealthSample* s = &samples->front();
    for (const auto& candidate : *samples) {
      if (candidate.gpuIndex == *index) {
        s = &candidate;
        break;
      }
    }
    return {s->eccCorrectedAggregate, s->eccUncorrectedAggregate, s->retiredPagesPending};
  }

  std::optional<std::string> driver_version() override {
    auto v = backend_->driver_version();
    if (v && v->empty()) return std::nullopt;
    return v;
  }

  std::optional<std::string> boot_id() override { return health::build_xid_report({}, 0).boot_id; }

  std::vector<std::uint64_t> xid_codes(std::string_view uuid, std::int64_t since,
                                       std::int64_t until) override {
    std::vector<std::uint64_t> codes;
    // The report is given only the lower bound, so the upper one is applied below. With since 100
    // and until 200, an event at 200 is kept and one at 201 is dropped.
    auto report = health::build_xid_report({std::string(uuid)}, since);
    for (const auto& g : report.gpus) {
      if (g.uuid != uuid) continue;
      for (const auto& e : g.events) {
        if (e.at >= since && e.at <= until) codes.push_back(e.code);
      }
    }
    return codes;
  }

  bool gpu_held_by_workload(std::string_view uuid) override {
    auto index = gpu_index_of(uuid);
    return index && core::gpu_held_by_workload(*index);
  }

  void claim_gpu(std::string_view uuid, std::string_view run_id, bool hold) override {
    // Release goes by the run id alone, so it needs no index and does not depend on the inventory
    // being readable.
    if (!hold) {
      core::mark_workload_released(run_id);
      return;
    }
    if (auto index = gpu_index_of(uuid)) core::record_workload_gpus(run_id, true, {*index});
  }

  TestSessionResult open_test_session(std::string_view uuid, bool burn_in) override {
    // The session gets the same clock that monotonic_now reads, so a scaled test clock governs
    // both.
    auto opened = gpu::cuda::open_test_session(uuid, burn_in, clock_.now);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::unique_ptr<gpu::cuda::GpuTestSession>(std::move(*opened));
  }

  std::uint32_t process_id() override { return static_cast<std::uint32_t>(::getpid()); }
  std::uint64_t now_epoch_ms() override { return core::now_epoch_ms(); }
  HostDuration monotonic_now() override { return HostDuration::from_chrono(clock_.now()); }
  void sleep_for(HostDuration d) override { clock_.sleep(d.to_chrono()); }

 private:
  // Indices of a running node do not change, so a found index is kept for good.
  std::optional<std::uint32_t> gpu_index_of(std::string_view uuid) {
    {
      // The lock covers the map but not the inventory call below, so a slow backend does not hold
      // up lookups of known GPUs. Two threads may both miss and both ask; emplace then keeps the
      // first entry.
      std::lock_guard l(index_mutex_);
      if (auto it = index_cache_.find(uuid); it != index_cache_.end()) return it->second;
    }
    auto inventory = backend_->inventory();
    if (!inventory) return std::nullopt;
    for (const auto& e : *inventory) {
      if (e.gpu_uuid_kind == "mig" || !e.gpu_uuid) continue;
      if (!equal_ignoring_ascii_case(*e.gpu_uuid, uuid)) continue;
      std::lock_guard l(index_mutex_);
      // The key is the caller's spelling: GPU-AB and gpu-ab get an entry each, with the same
      // index. Misses are not stored, so an unknown UUID is looked up afresh next time.
      index_cache_.emplace(std::string(uuid), e.index);
      return e.index;
    }
    return std::nullopt;
  }

  std::shared_ptr<const gpu::GpuBackend> backend_;
  HostClock clock_;
  std::mutex index_mutex_;
  std::map<std::string, std::uint32_t, std::less<>> index_cache_;
};

}  // namespace

HostDuration HostDuration::from_chrono(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  // Splits off whole seconds and leaves a rest below one second, which fits 32 bits: 1,500,000,000
  // ns becomes 1 s and 500,000,000 ns.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>((d - secs).count())};
}

json::Value to_json(const EccState& e) {
  json::Object o;
  o["corrected"] = json::or_null(e.corrected);
  o["uncorrected"] = json::or_null(e.uncorrected);
  o["retiredPending"] = json::or_null(e.retired_pending);
  return o;
}

HostClock steady_host_clock() {
  // One instant for the whole process, fixed by the first reading.
  static const auto origin = std::chrono::steady_clock::now();
  return {[] { return std::chrono::steady_clock::now() - origin; },
          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

std::shared_ptr<ReintegrationHost> make_reintegration_host(
    std::shared_ptr<const gpu::GpuBackend> backend, HostClock clock) {
  return std::make_shared<NodeReintegrationHost>(std::move(backend), std::move(clock));
}

std::shared_ptr<ReintegrationHost> shared_reintegration_host(
    std::shared_ptr<const gpu::GpuBackend> backend) {
  static std::mutex m;
  static std::shared_ptr<ReintegrationHost> host;
  // Simultaneous first calls end up with one host, and so with one index cache. Later calls leave
  // their backend argument unused.
  std::lock_guard l(m);
  if (!host) host = make_reintegration_host(std::move(backend));
  return host;
}

}  // namespace tarn::modules::gpu_reintegration
