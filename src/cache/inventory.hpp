// The node's model listing and storage reports: the inventory rows of the caches, the
// per-storage status rows and the readiness verdict the controller reads.
#pragma once

#include <string>
#include <vector>

#include "cache/roots.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::cache {

// Rows after which the local listing stops and is marked truncated.
inline constexpr std::size_t kMaxInventoryRows = 512;

struct ModelInventory {
  std::vector<json::Object> rows;
  std::string digest;
  bool truncated = false;
};

// "models--{owner}--{name}" → "{owner}/{name}"; empty for another name.
std::string repo_id_from_dir_name(std::string_view name);
// GiB with two decimals (halves away from zero).
double bytes_to_gb(std::uint64_t bytes);

// The repositories with a current revision of the primary hub, then of the extra disks:
// {hfRepo, revision, sizeGb, sizeBytes, disk}, at most kMaxInventoryRows.
rt::Awaitable<ModelInventory> scan_model_inventory(CacheRoots roots);
// One status row per storage in order.
rt::Awaitable<std::vector<json::Value>> cache_storage_statuses(CacheRoots roots);
// {local_ok, local_reason, shared_required, shared_ok, shared_reason}.
rt::Awaitable<json::Value> cache_readiness(CacheRoots roots);
// Forgets what the origin checks and listings keep between calls, so the next status,
// readiness and inventory are computed afresh.
void reset_origin_caches();

}  // namespace tarn::cache
