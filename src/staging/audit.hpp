// Audit and deletion of the node's model storage: caches on the host the node does not
// manage yet, repositories of the primary cache the worker does not own, and deletion of
// unowned repositories, owned ones, one GGUF quantization group of an owned one, or a
// repository of the shared origin. No deletion ever follows a link: a link is removed as
// itself, never entered.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/eviction.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/roots.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"

namespace tarn::staging {

inline constexpr std::size_t kMaxScannedHomes = 64;
inline constexpr std::size_t kMaxReportedCaches = 32;
inline constexpr std::string_view kPrivateRepoPrefix = "tarn/";
inline constexpr std::string_view kNoSharedOriginText =
    "No shared origin is configured on this node.";

inline constexpr std::string_view kRootCachePath = "/root/.cache/huggingface";
inline constexpr std::string_view kHomesPath = "/home";

struct CacheCandidate {
  std::string path;
  std::uint64_t repo_count = 0;
  double total_gb = 0;
  bool writable = false;
  std::optional<std::uint32_t> owner_uid;
};
json::Value to_json(const CacheCandidate& c);

// Blocking. Caches on the host with at least one complete repository that are not the
// node's own, each home once, at most kMaxReportedCaches.
// Looks in /root/.cache/huggingface, the default cache directory, the first 64 homes and the
// environment's HF_HOME and HF_HUB_CACHE.
std::vector<CacheCandidate> scan_model_caches(const cache::CacheRoots& roots);

// A private repository ("tarn/…") whose revision cannot be read or whose identity file is
// present but unusable; false for every other repository.
bool private_identity_invalid(const std::filesystem::path& repo_dir, std::string_view repo_id);

// Blocking. {models:[{hfRepo, revision, path, sizeGb, lastModifiedAt, reason}], totalGb} of
// the hub's repositories that are not owned or whose private identity is invalid.
json::Value list_unowned_models(const std::filesystem::path& hub);

// Whether a running workload names the repository directory (by name or by id).
using InUseCheck = std::function<bool(std::string_view dir_name)>;

// Blocking deletions from the primary hub, each failure a coded text ("unowned_…: …",
// "cached_…: …"). The repository id or path is the one the controller sent, untrimmed.
std::expected<cache::EvictedEntry, std::string> delete_unowned_repo(
    const std::filesystem::path& hub, const std::string& path, const InUseCheck& in_use);
std::expected<cache::EvictedEntry, std::string> delete_cached_repo(const std::filesystem::path& hub,
                                                                   const std::string& repo_id,
                                                                   const InUseCheck& in_use);
// The files of one GGUF quantization group in every snapshot; emptied directories go, and
// refs/main is left naming a snapshot that exists or removed.
std::expected<cache::EvictedEntry, std::string> delete_cached_group(
    const std::filesystem::path& hub, const std::string& repo_id, const std::string& group_key,
    const InUseCheck& in_use);

// The deletion of one primary-cache command, run on the blocking pool with the primary hub
// and the census's verdict.
using PrimaryDeletion = std::function<std::expected<cache::EvictedEntry, std::string>(
    const std::filesystem::path& hub, const InUseCheck& in_use)>;
// The workload census first (nothing is deleted without one), the deletion, then the models
// event ("removed") and the cache status; {path, freedGb}. With a repository id, the
// repository's primary target lock is held from before the census to the end. A deletion
// under way when the command is aborted runs to its end under that lock; the command then
// ends aborted, without the event or the status.
rt::Awaitable<health::CommandResult> run_primary_deletion(std::optional<std::string> locked_repo,
                                                          PrimaryDeletion deletion,
                                                          std::filesystem::path manifest_path,
                                                          core::EventTarget target);

// Called on the blocking pool with each directory a deletion or a purge is about to remove
// or remove files from, just before (tests hold a removal there). None by default.
void set_removal_hook_for_testing(std::function<void(const std::filesystem::path&)> hook);
void notify_removal(const std::filesystem::path& dir);

// refs/main names an existing snapshot afterwards, or is gone when no snapshot is left.
std::expected<void, std::string> repair_main_ref(const std::filesystem::path& repo_dir);

// {deleted, origin}: the repository and its ownership record removed from the origin's hub.
rt::Awaitable<health::CommandResult> delete_origin_repo(
    std::string repo_id, std::optional<manifest::SharedOrigin> origin,
    cache::NfsLimits limits = {});

}  // namespace tarn::staging
