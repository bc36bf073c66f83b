// The two origin kinds' halves of seeding, for the command in seed.cpp: the path origin's
// (seed_path.cpp) and the NFS origin's (seed_nfs.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/copy_error.hpp"
#include "cache/publish.hpp"
#include "cache/seed.hpp"
#include "core/rt.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

inline constexpr std::string_view kSeedLog = "cache::seed";
// A record is one short line; anything longer read back from the origin is not a seed's.
inline constexpr std::size_t kMaxSeedRecordBytes = 4096;

// Runs the hook of set_seed_publish_hook_for_testing, if any.
void seed_tree_published();

// ---- Path origin.

// Blocking. The origin's tree of `revision` in place at `dest` without its record: a pending
// record of that revision goes into place, whichever seed wrote it. Failures leave things as
// they were.
void adopt_path_pending(const std::filesystem::path& dest, std::string_view repo_id,
                        std::string_view revision, FsOps& ops);
// Blocking. Every pending record of the repository directory `dir` removed from the hub.
std::expected<void, std::string> remove_path_pending_records(const std::filesystem::path& hub,
                                                             std::string_view dir);
// The staged copy into the hub under `host_path`, then its record (one try).
rt::Awaitable<std::expected<void, CacheCopyError>> publish_to_path(
    const std::string& host_path, const std::filesystem::path& local_repo,
    const std::string& repo_id, const std::optional<std::string>& revision,
    const SeedRecord& record, TransferRateLimiter* limiter, std::shared_ptr<FsOps> ops);

// ---- NFS origin.

// As adopt_path_pending, over a session of its own; failures are only logged.
rt::Awaitable<void> adopt_nfs_pending_record(manifest::SharedOrigin::Nfs origin,
                                             std::string repo_id, std::string revision);
rt::Awaitable<std::expected<void, std::string>> remove_nfs_pending_records(
    manifest::SharedOrigin::Nfs origin, std::string dir);
// Writes ".tarn-write-probe" into the origin's root and removes it again.
rt::Awaitable<bool> nfs_origin_writable(manifest::SharedOrigin::Nfs origin);
// Bytes the origin has free for this caller; none when it cannot be asked.
rt::Awaitable<std::optional<std::uint64_t>> nfs_origin_free_bytes(
    manifest::SharedOrigin::Nfs origin);
// Up to kSeedAttempts runs of seed_nfs_attempt, kSeedRetryPause apart; the retries-exhausted
// error after the last.
rt::Awaitable<std::expected<void, CacheCopyError>> publish_to_nfs(
    manifest::SharedOrigin::Nfs origin, std::filesystem::path local_repo, std::string repo_id,
    SeedRecord record, std::shared_ptr<TransferRateLimiter> limiter);

}  // namespace tarn::cache
