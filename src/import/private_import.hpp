// A raw weights folder imported as a private model tarn/<slug>: a repository of the primary
// hub whose revision is the SHA-256 content root of its files. The folder is hashed first
// (every file read once and checked unchanged around its read); the repository is then built
// in an import staging directory (its metadata file ".tarn-private.json", refs/main, the
// model files in the snapshot by move, hard link or verified resumable copy, and the
// verification marker) and published by one rename.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "cache/activity.hpp"
#include "cache/private_model.hpp"
#include "cache/publish.hpp"
#include "core/disk.hpp"
#include "import/operation.hpp"
#include "import/walk.hpp"

namespace tarn::import {

inline constexpr std::string_view kHashingPrivateLabel = "hashing private model files";

// What a file was when it was hashed: a file placed by link or move must still be it.
struct HashedFileState {
  FileIdentity identity;
  std::uint64_t size = 0;
  struct timespec mtime {};
};

struct PrivateModelDigest {
  std::filesystem::path source;
  // By relative path.
  std::vector<PrivateModelFile> files;
  // In the order of `files`.
  std::vector<HashedFileState> hashed;
  std::uint64_t total_size = 0;
  bool absolute_symlink = false;
  // Handle tarn/<slug>, the architecture and the manifest (its files in the order of `files`).
  cache::PrivateModelRecord record;
  const std::string& root() const { return record.manifest.manifest.root_sha256; }
};

// Blocking. The slug comes from the operation's plan.
std::expected<PrivateModelDigest, ModelImportError> hash_private_model(
    const std::filesystem::path& source, const ImportOperation& op,
    cache::ActivityReporter reporter);

// "snapshots/<revision>" inside the repository directory.
std::filesystem::path private_snapshot_dir(const std::filesystem::path& repo_dir,
                                           std::string_view revision);

// ".tarn-private.json" and refs/main in the repository directory R (made with its parents).
std::expected<void, ModelImportError> write_private_metadata(const std::filesystem::path& repo_dir,
                                                             const PrivateModelDigest& digest);

// The digest's files placed in the snapshot directory by copy (needs the reservation) or link.
std::expected<void, ModelImportError> materialise_private_files(
    const PrivateModelDigest& digest, const std::filesystem::path& snapshot, ImportMode mode,
    const ImportOperation& op, const cache::ActivityReporter& reporter, std::uint64_t total,
    core::DiskReservation* reservation);

// Blocking: builds the repository in `staging` and publishes it as `dest`.
std::expected<void, ModelImportError> materialise_private_model(
    const PrivateModelDigest& digest, ImportMode mode, const ImportOperation& op,
    cache::ActivityReporter reporter, const std::filesystem::path& dest, std::string_view hf_repo,
    std::string_view root, std::string_view node_id, const std::filesystem::path& staging,
    cache::FsOps& ops = *cache::FsOps::real());

// Blocking. A move cut short after the folder was renamed into `staging`: none when S holds
// no snapshot. Otherwise the folder there is hashed again and, when its root is the proof
// `root`, published as `dest` (its total size is the answer); else, or when publication
// fails, it is put back at `source` and the failure returned.
std::expected<std::optional<std::uint64_t>, ModelImportError> finish_interrupted_private_move(
    const ImportOperation& op, cache::ActivityReporter reporter, const std::filesystem::path& dest,
    std::string_view hf_repo, std::string_view root, std::string_view node_id,
    const std::filesystem::path& staging, const std::filesystem::path& source,
    cache::FsOps& ops = *cache::FsOps::real());

// Blocking. Without a proof: the one staging directory of `dest` that holds a folder
// recorded as moved from `source` is put back at `source`; nothing is touched when there are
// several or `source` is taken. The answer says whether it is back.
std::expected<bool, ModelImportError> restore_stranded_private_move(
    const std::filesystem::path& dest, const std::filesystem::path& source,
    cache::FsOps& ops = *cache::FsOps::real());

// Called after each hashed chunk with the file and the bytes hashed so far; tests change the
// file there. None by default.
void set_private_hash_chunk_hook_for_testing(
    std::function<void(const std::filesystem::path&, std::uint64_t)> hook);

}  // namespace tarn::import
