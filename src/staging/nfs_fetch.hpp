// A model's whole repository directory (every revision, ref and link it holds) fetched from
// an NFS origin over the worker's own client into "<destination>.staging-tmp", then moved
// into place. The staging directory names the origin revision it holds in its identity file,
// so a fetch that broke off is resumed from the files already staged, within one call (up to
// three attempts) and across calls; a staging directory of another revision is discarded.
// Nothing below the staging directory is reached through a symbolic link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/copy.hpp"
#include "cache/copy_error.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/pacing.hpp"
#include "core/rt.hpp"
#include "manifest/manifest.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

inline constexpr unsigned kNfsRepoFetchAttempts = 3;
inline constexpr std::size_t kNfsRepoFilesAtOnce = 3;
inline constexpr std::string_view kNfsRepoStagingSuffix = ".staging-tmp";
inline constexpr std::string_view kNfsRepoFetchInterrupted =
    "nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir";

// How a file's remaining bytes are read: parallel stripes, or one stream of reads.
enum class NfsFileReader { Striped, Sequential };

struct NfsRepoFetchSettings {
  // The pause before the second and third attempts.
  std::chrono::steady_clock::duration retry_pause = std::chrono::milliseconds(500);
  // Told, for every file with bytes left to copy, which reader copies them.
  std::function<void(const std::string& path, NfsFileReader reader)> on_reader;
  // Kept until the last copy worker and stripe reader of the fetch has ended, its staging
  // directory closed (a dropped fetch waits for its copy workers, which write, but not for the
  // stripe readers, which only read): a stage operation's work.
  std::shared_ptr<const void> hold;
  // Puts the staged tree in place instead of replacing what the destination holds.
  cache::TreePlacer place;
};

// The staging directory of a destination repository directory.
fs::path nfs_repo_staging_dir(const fs::path& dest_repo_dir);

// Fetches the repository of hf_repo from the origin into dest_repo_dir, replacing what is
// there once the whole tree is staged. Progress goes to the observer (already present bytes,
// bytes added, bytes withdrawn, a reset); the limiter, when given, paces every read. Fails
// with "nfs origin: whole-repo fetch failed after 3 attempts: {last}" or
// "rename staged dir failed: {}", both in the origin's failure domain.
rt::Awaitable<std::expected<void, cache::CacheCopyError>> fetch_nfs_repo(
    manifest::SharedOrigin::Nfs origin, std::string hf_repo, fs::path dest_repo_dir,
    cache::CopyProgressSink observer, std::shared_ptr<cache::TransferRateLimiter> limiter,
    NfsRepoFetchSettings settings = {});

// The failure of a walk holding a path that is no canonical relative path (a name with "/",
// "." or ".."): such a path would land outside the staging directory when joined to it.
std::optional<std::string> check_walked_paths(const cache::OriginRepoTree& tree);

}  // namespace tarn::staging
