#include "staging/eviction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "manifest/store.hpp"
#include "staging/inventory.hpp"
#include "staging/phase.hpp"

namespace tarn::staging {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > kUnlimited - a ? kUnlimited : a + b;
}

std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

bool active(const std::optional<double>& gib) {
  return gib && *gib > 0;
}

struct Candidate {
  HubEntry entry;
  std::string repo_id;
  bool owned = false;
};

std::optional<std::int64_t> mtime_secs(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

std::uint64_t gib_to_bytes(double gib) {
  if (!(gib > 0)) return 0;
  const double bytes = std::floor(gib * 1073741824.0);
  if (bytes >= 18446744073709551616.0) return kUnlimited;
  return static_cast<std::uint64_t>(bytes);
}

double bytes_to_gib(std::uint64_t bytes) {
  return static_cast<double>(bytes) / 1073741824.0;
}

std::optional<HeldPrimaryTarget> try_lock_primary_target(std::string_view repo_id) {
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, repo_id);
  if (!lock) return std::nullopt;
  auto guard = lock->try_lock();
  if (!guard) return std::nullopt;
  return HeldPrimaryTarget{std::move(*lock), std::move(*guard)};
}

std::vector<HubEntry> hub_inventory(const fs::path& hub) {
  std::vector<HubEntry> out;
  std::error_code ec;
  fs::directory_iterator it(hub, ec);
  // A listing that breaks off ends the inventory with what was read before.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(cache::kRepoDirPrefix)) continue;
    // Only directories: the ownership records and markers beside them share the prefix.
    std::error_code sec;
    if (!fs::is_directory(it->path(), sec) || sec) continue;
    auto mtime = mtime_secs(it->path());
    if (!mtime) continue;
    out.push_back({name, it->path(), core::recursive_dir_size(it->path()), *mtime});
  }
  return out;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> run_eviction_pass(EvictionPassInput in) {
  // 1. The policy; a manifest that cannot be read has none.
  const auto read = manifest::read_manifest(in.manifest_path);
  const cache::CacheRoots roots = cache::cache_roots_for_manifest(read ? &*read : nullptr);
  const bool budget_active = active(in.budget_gb);
  const bool floor_active = active(roots.free_space_floor_gb);
  if (!budget_active && !floor_active) co_return;

  // 2. What the hub holds, and the free space.
  const fs::path hub = cache::hub_dir(in.root);
  std::vector<HubEntry> inventory = hub_inventory(hub);
  std::uint64_t used = 0;
  for (const auto& e : inventory) used = add_sat(used, e.size);
  const auto free_bytes = core::free_space_bytes(in.root);

  // 3. What must go.
  const std::uint64_t budget = budget_active ? gib_to_bytes(*in.budget_gb) : 0;
  std::uint64_t over = 0;
  if (budget_active) over = sub_sat(add_sat(used, in.needed), budget);
  if (floor_active && free_bytes) {
    const std::uint64_t floor = gib_to_bytes(*roots.free_space_floor_gb);
    over = std::max(over, sub_sat(add_sat(floor, in.needed), *free_bytes));
  }
  if (over == 0) co_return;
  // 4.
  const std::uint64_t limit = budget_active ? budget : kUnlimited;

  // 5. Owned (or any, when unmanaged repositories may go) and named by no running engine,
  // oldest first.
  std::vector<Candidate> candidates;
  for (auto& e : inventory) {
    // A staging directory counts in `used` above but is a transfer in progress, not a model.
    if (is_staging_dir_name(e.name)) continue;
    auto repo_id = cache::parse_repo_dir_name(e.name);
    if (!repo_id) continue;
    const bool owned = cache::has_repo_lock(e.path);
    if (!owned && !roots.allow_unmanaged) continue;
    if (census_mentions(e.name, in.census)) continue;
    // A repository some operation works on right now is not offered.
    if (!try_lock_primary_target(*repo_id)) continue;
    candidates.push_back({std::move(e), std::move(*repo_id), owned});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.entry.mtime_secs < b.entry.mtime_secs;
  });
  // Only what the controller was shown may be deleted.
  if (candidates.size() > kMaxEvictionCandidates) candidates.resize(kMaxEvictionCandidates);

  // 6. The controller's advice.
  std::vector<cache::EvictionCandidate> offered;
  for (const auto& c : candidates) {
    offered.push_back({c.repo_id, cache::read_repo_revision(c.entry.path),
                       bytes_to_gib(c.entry.size), c.entry.mtime_secs, c.owned});
  }
  std::vector<AllowedEviction> allowed;
  if (in.advice) {
    auto asked = in.advice(in.root.string(), bytes_to_gib(over), std::move(offered),
                           cache::kEvictionAdviceWait);
    allowed = co_await std::move(asked);
  }

  // 7. Delete in the controller's order until both the limit and the shortfall are met.
  std::uint64_t freed = 0;
  bool evicted = false;
  for (const auto& a : allowed) {
    if (add_sat(used, in.needed) <= limit && freed >= over) break;
    auto match = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
      return c.repo_id == a.hf_repo &&
             (!a.revision || cache::read_repo_revision(c.entry.path) == a.revision);
    });
    if (match == candidates.end()) continue;
    const Candidate victim = std::move(*match);
    candidates.erase(match);
    // Held across the deletion, so that no staging, import or description starts on the
    // repository meanwhile; one taken since the offer keeps it.
    const auto held = try_lock_primary_target(victim.repo_id);
    if (!held) {
      log::info(kEvictionLogTarget, "eviction candidate is in use — kept",
                {{"model", victim.entry.name}});
      continue;
    }
    const fs::path snapshot = current_snapshot_dir(victim.entry.path);
    auto removed = core::remove_tree_nofollow(hub, victim.entry.path);
    if (!removed) {
      log::warn(kEvictionLogTarget, "failed to evict",
                {{"model", victim.entry.name}, {"error", removed.error()}});
      continue;
    }
    cache::remove_repo_lock(victim.entry.path);
    cache::remove_verification_marker(snapshot);
    used = sub_sat(used, victim.entry.size);
    freed = add_sat(freed, victim.entry.size);
    evicted = true;
    log::info(kEvictionLogTarget, "evicted to reclaim cache space",
              {{"model", victim.entry.name}, {"size_gb", bytes_to_gib(victim.entry.size)}});
  }

  // 8.
  if (evicted) {
    auto announce = publish_models_event("evicted", in.manifest_path, in.target);
    co_await std::move(announce);
  }
  // 9.
  if (freed < over) {
    log::warn(kEvictionLogTarget,
              "cache still over its limit after eviction — no more evictable models, proceeding "
              "anyway",
              {{"deficit_gb", bytes_to_gib(over)}, {"freed_gb", bytes_to_gib(freed)}});
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
