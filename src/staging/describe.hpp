// cmd:describe_model_files: the exact file list of one revision that sits complete in the
// primary cache, with sizes and SHA-256 digests, as a weights manifest. The hashing runs as
// one blocking task, and a verification marker that proves nothing changed since the last
// full hash answers instead of reading every byte again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cache/weights.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "staging/payloads.hpp"

namespace tarn::staging {

inline constexpr std::size_t kMaxSnapshotFiles = 100'000;
inline constexpr unsigned kMaxSnapshotDepth = 64;

// One file of a snapshot walk: its "/"-separated path below the snapshot, the canonical
// file it resolves to, and that file's size.
struct SnapshotFile {
  std::string relative;
  std::filesystem::path target;
  std::uint64_t size = 0;
};

// Walk failures are plain texts, or a context, ": " and the system error.
using SnapshotListing = std::expected<std::vector<SnapshotFile>, std::string>;

// One directory of the walk, its entries in byte order; `depth` 0 is the snapshot itself.
// Entries with a ".tarn." component are skipped; links may point anywhere inside the
// repository (its blob store) and nowhere outside it.
std::expected<void, std::string> walk_model_snapshot(const std::filesystem::path& repo_root,
                                                     const std::filesystem::path& snapshot_root,
                                                     const std::filesystem::path& dir,
                                                     unsigned depth,
                                                     std::vector<SnapshotFile>& out);
// Canonicalises both directories, checks the snapshot lies in the repository, and walks it.
SnapshotListing resolve_model_snapshot(const std::filesystem::path& repo_dir,
                                       const std::filesystem::path& snapshot_dir);

// Blocking. The snapshot's manifest, from a matching marker when the listing still agrees
// with it, else hashed file by file (each checked unchanged across its hash) and recorded in
// a fresh marker. In a job whose caller has gone it stops at the next file or block, with no
// marker written.
std::expected<cache::WeightsManifest, std::string> hash_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir,
    std::string_view node_id);

// The command after its payload was read: under the primary target lock of the repository
// until the reply is ready, or, when the command is aborted, until its hash has stopped.
rt::Awaitable<health::CommandResult> describe_model_files(DescribeModelFilesPayload payload,
                                                          std::filesystem::path manifest_path,
                                                          std::string node_id);

}  // namespace tarn::staging
