// Removal by path inside a repository folder, which the worker does not always lay out alone:
// an operator's cache may hold a `blobs` or a snapshot folder that is a link to a user's
// folder elsewhere, and a link of a referenced disk keeps such links as they stand. No removal
// reaches through a link below the repository's folder, whatever the link names.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarn::cache {

// What a removal takes at its name: any entry, a directory with its whole tree; or only an
// entry that is no directory (a file a writer placed: a directory put under its name since
// stays).
enum class RemoveScope { WithTree, NoDirectory };

// Blocking. Removes the entry at `path` inside the repository folder `repo_dir` (a link as
// itself, never what it names), each component below `repo_dir` opened without following a
// link. An entry with a link on its way stays, and that is logged: a `blobs` folder that is a
// link to a folder elsewhere stays a link, and nothing behind it goes. An entry that is not
// there counts as removed; any other failure is the system's description.
std::expected<void, std::string> remove_in_repo(const std::filesystem::path& repo_dir,
                                                const std::filesystem::path& path,
                                                RemoveScope scope = RemoveScope::WithTree);

}  // namespace tarn::cache
