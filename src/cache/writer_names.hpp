// The names a node gives the staging directories it writes in the shared origin, which the
// other nodes of the cluster write too: each carries the writer's own id, so that no node
// resumes, resets or publishes another's partial files. The id is the enrolled worker id that
// the node's records carry; it becomes one plain path component, so a "/" or ".." in it never
// leads out of the hub. The names keep their known prefixes, so a purge still finds every
// writer's. In the primary cache, which one node writes, the names stay as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::cache {

inline constexpr std::string_view kWriterNameSeparator = ".writer-";

// The writer id as one plain path component: the id itself when it is 1 to 64 of A-Z, a-z,
// 0-9, "_" and "-"; otherwise "h." and the first 32 hexadecimal digits of its SHA-256, which
// no id taken as it is can equal.
std::string writer_name_part(std::string_view writer_id);

// `path` with ".writer-" and the writer's part appended to its last component; `path` itself
// without a writer.
std::filesystem::path writer_staging_path(const std::filesystem::path& path,
                                          const std::optional<std::string>& writer);

}  // namespace tarn::cache
