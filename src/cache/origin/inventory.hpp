// The models held in the shared origin, as the node's inventory lists them: a path origin
// read from the host directory, an NFS origin over a session of its own. An NFS listing
// costs many remote calls, so one listing is kept for a minute; and the inventory digest,
// the short fingerprint of a whole inventory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/origin/nfs/session.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

struct OriginModelRow {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<json::Value> private_metadata;
  std::uint64_t size_bytes = 0;
  bool operator==(const OriginModelRow&) const = default;
};

inline constexpr std::chrono::seconds kOriginInventoryMaxAge{60};

// The origin's models in name order, at most `limit`. A path origin never fails.
rt::Awaitable<OriginResult<std::vector<OriginModelRow>>> scan_origin_models(
    manifest::SharedOrigin origin, std::size_t limit);
std::vector<OriginModelRow> scan_local_origin_models(const std::filesystem::path& host_path,
                                                     std::size_t limit);
// Opens and closes its own session; any failed remote call fails the whole listing.
rt::Awaitable<OriginResult<std::vector<OriginModelRow>>> scan_nfs_origin_models(
    manifest::SharedOrigin::Nfs origin, std::size_t limit, NfsLimits limits = {});
// The revision "refs/main" names (else the first ref by name), read with one READ of at
// most 4096 bytes; none when there is no such ref or its text is no valid revision.
rt::Awaitable<OriginResult<std::optional<std::string>>> nfs_read_repo_revision(
    NfsOriginSession& s, const NfsHandle& repo_dir);
// The entry named ".tarn-private.json", if any.
const NfsDirEntry* find_private_metadata_file(const std::vector<NfsDirEntry>& entries);

// The one kept NFS listing: a hit when the key matches, the listing is at most max_age old
// (exactly max_age still hits) and it was taken with at least this limit or was complete.
// The rows come back cut to the limit. A poisoned or empty cache misses.
std::optional<std::vector<OriginModelRow>> cached_origin_inventory(
    std::string_view key, std::size_t limit, std::chrono::steady_clock::duration max_age);
void store_origin_inventory(std::string key, std::vector<OriginModelRow> rows, std::size_t limit);
// Forgets the kept listing.
void clear_origin_inventory_cache();

// The digest of inventory rows: "{hfRepo}@{revision}@{disk}@{quants}@{privateMetadata}" per
// row, sorted by bytes, joined by "\n", FNV-1a.
std::string inventory_row_keys(const std::vector<json::Object>& rows);

// Test hooks: the cache's clock, its lock poisoned, and how many NFS listings have begun.
void set_origin_inventory_clock_for_testing(
    std::function<std::chrono::steady_clock::time_point()> now);
void poison_origin_inventory_cache_for_testing(bool poisoned);
std::uint64_t nfs_origin_listings_started();

}  // namespace tarn::cache
