// The state of every storage the node keeps models on, as the controller shows it (one row
// per cache disk, then the shared origin), the readiness verdict for the primary cache and
// the origin, and the check that refuses a models cache that cannot hold anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/origin/nfs/session.hpp"
#include "cache/roots.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

inline constexpr std::string_view kWriteProbeFile = ".tarn-write-probe";
inline constexpr std::string_view kSharedStorageLabel = "models-shared";
inline constexpr std::chrono::seconds kOriginCheckMaxAge{10};

// Flags of probe_dir_access.
inline constexpr std::uint32_t kDirExists = 1u << 0;
inline constexpr std::uint32_t kDirReadable = 1u << 8;
inline constexpr std::uint32_t kDirWritable = 1u << 16;

// exists (links followed), readable (it can be listed), writable (probe_dir_writable); no
// flag at all when the path does not exist.
std::uint32_t probe_dir_access(const fs::path& path);
// Creates (or truncates) ".tarn-write-probe" in dir and removes it again. A link standing in
// its place is removed first and never followed.
bool probe_dir_writable(const fs::path& dir);
// The same probe in an NFS origin's root: "probe" written to ".tarn-write-probe", which is
// then removed. Every node (and the status task beside a seed) probes with this one name, so
// a write that finds the file removed under it (NFS3ERR_STALE) is tried once more.
rt::Awaitable<bool> nfs_probe_root_writable(NfsOriginSession& s);
// (total GiB, free GiB) of the path's file system.
std::optional<std::pair<double, double>> disk_space_gb(const fs::path& path);
// Free bytes less the 100 MiB margin and what running transfers reserved there, at least 0.
std::optional<std::uint64_t> usable_cache_bytes(const fs::path& path);
// Known free space below 100 MiB.
bool is_disk_critical(const fs::path& path);

// One row per storage in order, then the shared origin's row.
rt::Awaitable<std::vector<json::Value>> cache_storage_statuses(CacheRoots roots);
// The origin's row with this id; none without an origin.
rt::Awaitable<std::optional<json::Value>> shared_origin_status(
    std::optional<manifest::SharedOrigin> origin, std::size_t id);
// {local_ok, local_reason, shared_required, shared_ok, shared_reason}; the origin check is
// kept 10 s per origin.
rt::Awaitable<json::Value> cache_readiness(CacheRoots roots);
// Forgets the kept origin check and origin listing, so the next status, readiness and
// inventory are computed afresh.
void invalidate_origin_caches();
inline void reset_origin_caches() {
  invalidate_origin_caches();
}

// The primary cache of the manifest's roots exists, can be listed and has usable space;
// otherwise the text that says which.
std::expected<void, std::string> check_models_cache(const fs::path& manifest_path);

// Test hook: the clock of the kept origin check.
void set_origin_check_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace tarn::cache
