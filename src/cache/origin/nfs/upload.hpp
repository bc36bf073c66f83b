// Bringing a local directory tree into a directory of the NFS origin, resuming what an
// earlier upload left: complete files (same size) are skipped, shorter ones continued,
// longer ones written again.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "cache/copy_error.hpp"
#include "cache/origin/nfs/session.hpp"

namespace tarn::cache {

class TransferRateLimiter;

inline constexpr unsigned kUploadMaxDepth = 16;

// Entries in listing order, links not followed: directories by lookup or MKDIR, links made
// anew with their target text, files by size. The first failure ends the upload; remote
// failures are Origin errors, local ones Local.
rt::Awaitable<std::expected<void, CacheCopyError>> upload_tree_to_origin(
    NfsOriginSession& s, std::filesystem::path local_dir, NfsHandle remote_dir,
    std::shared_ptr<TransferRateLimiter> limiter, unsigned depth);

}  // namespace tarn::cache
