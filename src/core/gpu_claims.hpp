// Which GPUs the worker's own workloads use. A released workload keeps its GPUs claimed
// for 60 s so a just-freed GPU is not handed to the next user at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.hpp"

namespace tarn::core {

inline constexpr std::chrono::seconds kGpuClaimHold{60};
inline constexpr std::string_view kReintegrationPrefix = "tarn-reintegration-";

struct WorkloadGpuClaim {
  std::vector<std::uint32_t> gpus;
  // Recorded by the host-process runtime: no container stands behind it, so the Docker
  // claim reconciliation leaves it alone. Not a "launched by us" flag: every container's
  // claim, launched or engine, records false so a missed die event can be repaired.
  bool host_process = false;
  std::optional<std::chrono::steady_clock::time_point> released_at;
  // When the claim was recorded, on the claims' clock: a container's claim is recorded
  // between its create and its start, and is not yet running while that start is under way.
  std::chrono::steady_clock::time_point recorded_at{};
};

using WorkloadGpuClaims = std::map<std::string, WorkloadGpuClaim, std::less<>>;

// Splits at ",", trims, keeps the pieces that are unsigned 32-bit decimal numbers.
std::vector<std::uint32_t> parse_gpu_id_list(std::string_view text);

Guarded<WorkloadGpuClaims>& init_workload_gpu_claims();

// The claim map under its lock. Releasing it publishes the map's entry count, so asking
// whether anything is claimed needs no lock while nothing is (every transfer chunk asks).
class ClaimsGuard {
 public:
  explicit ClaimsGuard(Guarded<WorkloadGpuClaims>::Guard g) : g_(std::move(g)) {}
  ClaimsGuard(ClaimsGuard&&) = delete;
  ~ClaimsGuard();
  WorkloadGpuClaims& operator*() const { return *g_; }
  WorkloadGpuClaims* operator->() const { return &*g_; }
  bool poisoned() const { return g_.poisoned(); }

 private:
  Guarded<WorkloadGpuClaims>::Guard g_;
};
ClaimsGuard lock_workload_gpu_claims();

void record_workload_gpus(std::string_view name, bool host_process,
                          std::vector<std::uint32_t> gpus);
void claim_workload_gpus(std::string_view name, std::string_view gpu_ids);
void mark_workload_released(std::string_view name);
// The claims' clock (moved by tests).
std::chrono::steady_clock::time_point gpu_claims_now();
// Indices claimed by entries within their hold; entries past it are removed.
std::set<std::uint32_t> claimed_gpu_indices();
// Whether a workload other than a reintegration run holds the GPU (removes nothing).
bool gpu_held_by_workload(std::uint32_t index);
// Whether any entry still claims its GPUs (entries past their hold are removed first); a
// poisoned map counts as claimed.
bool workload_gpus_claimed();
// How long until the earliest release hold of the map runs out, on the claims' clock (none
// when no entry is released).
std::optional<std::chrono::steady_clock::duration> time_until_claim_hold_ends();

// Called after every change of the map (an entry recorded, released or dropped past its
// hold) and when the test clock moves, outside the map's lock. Transfers paused by the
// node's own claims wait on it.
void set_gpu_claims_change_hook(std::function<void()> hook);

// The monotonic clock the claims read; tests move it (which runs the change hook).
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;
void set_gpu_claims_clock_for_testing(MonotonicNow now);

}  // namespace tarn::core
