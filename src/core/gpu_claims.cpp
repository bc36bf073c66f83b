/*
 * Keeps one process-wide map from workload name to the GPU indices it claims, behind a lock that
 * remembers failed holders. Recording and releasing edit the map; a released entry goes on
 * counting until its hold ends and is erased by the next claimed_gpu_indices or
 * workload_gpus_claimed call. The functions that change the map run the change hook after their
 * locked block has closed. Each released guard publishes the entry count, which lets
 * workload_gpus_claimed answer without the lock.
 */
#include "core/gpu_claims.hpp"

#include <atomic>
#include <charconv>
#include <mutex>

#include "core/replaceable_clock.hpp"
#include "core/util.hpp"

namespace tarn::core {
namespace {

ReplaceableClock& clock() {
  static ReplaceableClock c;
  return c;
}

std::chrono::steady_clock::time_point now() {
  return clock().now();
}

std::mutex& claims_hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& claims_hook_slot() {
  static std::function<void()> h;
  return h;
}

void claims_changed() {
  // Copied under the mutex but called outside it, so a hook that installs another hook does not
  // deadlock. A hook replaced meanwhile may still run once.
  std::function<void()> h;
  {
    std::lock_guard l(claims_hook_mutex());
    h = claims_hook_slot();
  }
  if (h) h();
}

// An unreleased claim never expires. The bound is inclusive: released at 100 s, a claim still
// holds at 160 s and ends just after.
bool within_hold(const WorkloadGpuClaim& c, std::chrono::steady_clock::time_point t) {
  return !c.released_at || t - *c.released_at <= kGpuClaimHold;
}

// Removes the entries past their hold; whether any went.
bool drop_expired(WorkloadGpuClaims& claims, std::chrono::steady_clock::time_point t) {
  return std::erase_if(claims, [t](const auto& e) { return !within_hold(e.second, t); }) > 0;
}

}  // namespace

std::chrono::steady_clock::time_point gpu_claims_now() {
  return now();
}

void set_gpu_claims_clock_for_testing(MonotonicNow n) {
  clock().replace(std::move(n));
  claims_changed();
}

void set_gpu_claims_change_hook(std::function<void()> hook) {
  std::lock_guard l(claims_hook_mutex());
  claims_hook_slot() = std::move(hook);
}

// Bad pieces are skipped without an error and duplicates are kept: "0, +1,x,,-2" gives 0 and 1.
std::vector<std::uint32_t> parse_gpu_id_list(std::string_view text) {
  std::vector<std::uint32_t> ids;
  for (;;) {
    const auto comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    // A leading "+" is part of a decimal number; a sign after it is not.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t id = 0;
    const auto* end = piece.data() + piece.size();
    if (!piece.empty() && piece.front() != '+' && piece.front() != '-') {
      auto [ptr, ec] = std::from_chars(piece.data(), end, id, 10);
      // Requiring the whole piece to be consumed drops "3a"; the error code drops 4294967296, one
      // past the range.
      if (ec == std::errc() && ptr == end) ids.push_back(id);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

Guarded<WorkloadGpuClaims>& init_workload_gpu_claims() {
  static Guarded<WorkloadGpuClaims> claims;
  return claims;
}

namespace {
// Entries of the map as of the last release of its lock.
std::atomic<std::size_t> claim_entries{0};
}  // namespace

ClaimsGuard::~ClaimsGuard() {
  // Runs before the member guard is destroyed, so the count is stored while the lock is still held
  // and a later holder's count cannot be overwritten by an older one.
  claim_entries.store(g_->size());
}

ClaimsGuard lock_workload_gpu_claims() {
  return ClaimsGuard(init_workload_gpu_claims().lock());
}

// Replaces an earlier entry of the same name, which also clears its release time. An empty GPU
// list changes nothing, so an earlier claim stays.
void record_workload_gpus(std::string_view name, bool host_process,
                          std::vector<std::uint32_t> gpus) {
  if (gpus.empty()) return;
  const auto t = now();
  {
    auto g = lock_workload_gpu_claims();
    if (g.poisoned()) return;
    (*g)[std::string(name)] = WorkloadGpuClaim{std::move(gpus), host_process, std::nullopt, t};
  }
  claims_changed();
}

void claim_workload_gpus(std::string_view name, std::string_view gpu_ids) {
  record_workload_gpus(name, true, parse_gpu_id_list(gpu_ids));
}

void mark_workload_released(std::string_view name) {
  const auto t = now();
  {
    auto g = lock_workload_gpu_claims();
    if (g.poisoned()) return;
    auto it = g->find(name);
    // A repeated release keeps the first time and so cannot lengthen the hold.
    if (it == g->end() || it->second.released_at) return;
    it->second.released_at = t;
  }
  claims_changed();
}

std::set<std::uint32_t> claimed_gpu_indices() {
  const auto t = now();
  std::set<std::uint32_t> out;
  bool dropped = false;
  {
    auto g = lock_workload_gpu_claims();
    if (g.poisoned()) return out;
    dropped = drop_expired(*g, t);
    for (const auto& [name, claim] : *g) out.insert(claim.gpus.begin(), claim.gpus.end());
  }
  if (dropped) claims_changed();
  return out;
}

bool workload_gpus_claimed() {
  // Nothing recorded: no clock read, no lock.
  if (claim_entries.load() == 0 && !init_workload_gpu_claims().is_poisoned()) return false;
  // Also reached with a count of zero when the map is poisoned, since that must answer true.
  const auto t = now();
  bool dropped = false;
  bool claimed = true;
  {
    auto g = lock_workload_gpu_claims();
    if (g.poisoned()) return true;
    dropped = drop_expired(*g, t);
    claimed = !g->empty();
  }
  if (dropped) claims_changed();
  return claimed;
}

std::optional<std::chrono::steady_clock::duration> time_until_claim_hold_ends() {
  const auto t = now();
  std::optional<std::chrono::steady_clock::time_point> earliest;
  auto g = lock_workload_gpu_claims();
  if (g.poisoned()) return std::nullopt;
  for (const auto& [name, claim] : *g) {
    if (!claim.released_at) continue;
    const auto end = *claim.released_at + kGpuClaimHold;
    if (!earliest || end < *earliest) earliest = end;
  }
  if (!earliest) return std::nullopt;
  // Expired entries are not removed here, so the result can be zero or negative: released at 100 s
  // and asked at 170 s, it is -10 s.
  return *earliest - t;
}

bool gpu_held_by_workload(std::uint32_t index) {
  const auto t = now();
  auto g = lock_workload_gpu_claims();
  if (g.poisoned()) return false;
  for (const auto& [name, claim] : *g) {
    if (name.starts_with(kReintegrationPrefix) || !within_hold(claim, t)) continue;
    for (std::uint32_t i : claim.gpus) {
      if (i == index) return true;
    }
  }
  return false;
}

}  // namespace tarn::core
