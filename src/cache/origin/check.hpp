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
// How a path origin's listing takes refs or a snapshot that cannot be read: as no usable
// snapshot, or as the failure ("storage.disk"), for a caller that would otherwise write over
// or remove what stands there (a seed). An NFS origin's failed calls are always failures.
enum class OriginLook { ReadErrorsAreAbsent, ReadErrorsFail };
// The repository's current snapshot, none when the origin holds no usable one, or the
// failure's text.
rt::Awaitable<OriginResult<std::optional<OriginSnapshot>>> list_origin_snapshot(
    manifest::SharedOrigin origin, std::string repo_id, NfsLimits limits = {},
    OriginLook look = OriginLook::ReadErrorsAreAbsent);
// Links in a host-directory origin are followed only inside their repository, as over NFS:
// an absolute target or one climbing above the repository ends the walk, and so does a chain
// of more than eight links.
inline constexpr std::string_view kPathSymlinkEscapes = "symlink escapes the repository";
inline constexpr std::string_view kPathSymlinkTooDeep = "symlink chain too deep";
inline constexpr unsigned kMaxPathSymlinkHops = 8;

// Blocking. Where `rel` ("/"-separated, relative to the repository directory) leads once
// every link on the way is followed inside the repository: a path below `repo_dir` without
// links up to its first missing component, or one of the two texts above.
std::expected<std::filesystem::path, std::string> resolve_in_repo(
    const std::filesystem::path& repo_dir, std::string_view rel);

// Blocking. Appends (path relative to dir, size) for every regular file below `dir` (a
// directory inside `repo_dir`) and every link there that resolves to one inside the
// repository; real directories are walked, links to anything else are skipped. A link that
// escapes the repository or a chain too deep fails the walk with its text; a directory that
// cannot be listed with the error's text.
std::expected<void, std::string> list_files_recursive(
    const std::filesystem::path& repo_dir, const std::filesystem::path& dir,
    std::vector<std::pair<std::string, std::uint64_t>>& out);

}  // namespace tarn::cache
