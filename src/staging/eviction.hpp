// Making room in the primary cache before a model is staged into it. The worker offers the
// least recently used repositories that it may delete and that no running engine names; the
// controller answers with the ones that may go, and only those are deleted, in its order,
// until the cache is back under its budget and above its free-space floor. Best effort:
// whatever it achieves, staging goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/eviction.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "staging/census.hpp"

namespace tarn::staging {

inline constexpr std::size_t kMaxEvictionCandidates = 512;
inline constexpr std::string_view kEvictionLogTarget = "staging::eviction";

// A model the controller allows to evict; without a revision any revision matches.
struct AllowedEviction {
  std::string hf_repo;
  std::optional<std::string> revision;
};

// Sends the advice request (disk id, needed GiB, candidates) and waits at most `wait` for
// the controller's answer; empty when none came. The link supplies it.
using EvictionAdviceFn = std::function<rt::Awaitable<std::vector<AllowedEviction>>(
    std::string disk_id, double needed_gb, std::vector<cache::EvictionCandidate> candidates,
    std::chrono::steady_clock::duration wait)>;

struct EvictionPassInput {
  // The primary storage's budget in GiB; active only above 0.
  std::optional<double> budget_gb;
  // Where the free-space floor and the unmanaged switch are read.
  std::filesystem::path manifest_path;
  core::EventTarget target;
  // The cache root being staged into (its "hub" holds the repositories).
  std::filesystem::path root;
  WorkloadCensus census;
  // Bytes the model about to be staged will need.
  std::uint64_t needed = 0;
  EvictionAdviceFn advice;
};

// floor(g × 2^30), 0 for anything not above 0, saturating at the largest count.
std::uint64_t gib_to_bytes(double gib);
double bytes_to_gib(std::uint64_t bytes);

// One repository directory of the hub as the pass sees it.
struct HubEntry {
  std::string name;
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::int64_t mtime_secs = 0;
};

// A staging sibling of a repository ("models--x.staging-tmp", "...staging-tmp-{revision}"):
// a transfer in progress, counted in the cache's use but never a model to delete.
using cache::is_staging_dir_name;

// A primary repository's target lock while held. The lock's mutex lives as long as the guard:
// a registry entry nobody holds goes, and a staging would then lock a new mutex beside it.
struct HeldPrimaryTarget {
  cache::ModelTargetLock lock;
  cache::ModelTargetLock::Guard guard;  // released first
};

// Held when some operation (a staging, an import, a description) works on the primary
// repository: nothing may delete it meanwhile. Never waits; nullopt when held.
std::optional<HeldPrimaryTarget> try_lock_primary_target(std::string_view repo_id);

// The hub's "models--" entries that are directories (links followed), in listing order.
std::vector<HubEntry> hub_inventory(const std::filesystem::path& hub);

// Never fails; its effects are the deleted repositories and, when any went, a models event
// with the reason "evicted".
rt::Awaitable<void> run_eviction_pass(EvictionPassInput in);

}  // namespace tarn::staging
