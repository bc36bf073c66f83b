// Two questions about the shared origin, for both kinds of origin: can this node read it at
// all, and which files, of what sizes, make up the current snapshot of a repository there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cache/origin/nfs/session.hpp"
#include "core/rt.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

// The current snapshot of one repository in the origin.
struct OriginSnapshot {
  std::string revision;
  std::vector<std::pair<std::string, std::uint64_t>> files;  // "/"-separated relative paths
  std::uint64_t total_bytes = 0;
  bool operator==(const OriginSnapshot&) const = default;
};

// A path origin: it exists and its listing opens. An NFS origin: a session opens and one
// listing page of its root arrives (a failed page drops the connection without UMNT).
rt::Awaitable<OriginResult<void>> check_origin_readable(manifest::SharedOrigin origin,
                                                        NfsLimits limits = {});
// The repository's current snapshot, none when the origin holds no usable one, or the
// failure's text.
rt::Awaitable<OriginResult<std::optional<OriginSnapshot>>> list_origin_snapshot(
    manifest::SharedOrigin origin, std::string repo_id, NfsLimits limits = {});
// Appends (path relative to base, size) for every non-directory below dir, links followed.
// A directory already on the current path (a link cycle) is not entered again; there is no
// depth limit otherwise.
std::expected<void, std::error_code> list_files_recursive(
    const std::filesystem::path& base, const std::filesystem::path& dir,
    std::vector<std::pair<std::string, std::uint64_t>>& out);

}  // namespace tarn::cache
