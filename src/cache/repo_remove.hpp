// Removal by path inside a repository folder, which the worker does not always lay out alone:
// an operator's cache may hold a `blobs` or a snapshot folder that is a link to a user's
// folder elsewhere, and a link of a referenced disk keeps such links as they stand. No removal
// reaches through a link below the repository's folder, whatever the link names.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"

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

// Blocking. The first component of `path` from `repo_dir` down (the repository folder itself
// first), short of the entry itself, that is a symbolic link, each looked at in turn without
// following links: the path up to it. None when
// no link is on the way: a component that is missing or is no directory ends the way (nothing
// below it exists). A look that fails otherwise is the error, never "no link".
std::expected<std::optional<std::filesystem::path>, core::IoError> link_on_the_way(
    const std::filesystem::path& repo_dir, const std::filesystem::path& path);

// A write that would pass through a link below the repository folder, by the link's path in
// the repository.
inline constexpr std::string_view kLinkOnTheWayText =
    "{} in the repository folder {} is a link, and nothing is written through a link there: "
    "remove the link, or delete the model from the shared origin";

// The same for a folder of the hub on the way: the repository folder's own name, or a staging
// folder, by its path in the hub.
inline constexpr std::string_view kLinkInTheHubText =
    "{} in the hub {} is a link, and nothing is written through a link there: remove the link";

// Blocking. The folder `dir` below `hub` and its missing parents made without following a link:
// each component from the hub down is made if missing and opened with O_NOFOLLOW relative to the
// one above it. A link on the way fails, naming it (kLinkInTheHubText); the hub itself is
// made and opened as its path leads.
std::expected<void, std::string> make_folders_below(const std::filesystem::path& hub,
                                                    const std::filesystem::path& dir);

// The looks of one writer at the folders on the way to what it writes below a repository
// folder that others write too (the shared origin), from the hub down: the repository folder's
// own name is the first (kLinkInTheHubText names a link there). A folder found to be a folder is
// not looked at again by the same looks: an origin without links pays one look per folder. A folder
// that was missing is looked at again once it is there (a writer may have put a link under its name
// meanwhile).
class WayLooks {
 public:
  explicit WayLooks(std::filesystem::path repo_dir) : repo_dir_(std::move(repo_dir)) {}
  // Blocking. Whether a write at `path` (below the repository folder) passes through no link
  // on its way; the last component is the writer's to judge. The error names the link by its
  // path in the repository (kLinkOnTheWayText), or the look that failed.
  std::expected<void, std::string> check(const std::filesystem::path& path);
  // Blocking. The same look: the first link on the way (as link_on_the_way), or the error.
  std::expected<std::optional<std::filesystem::path>, core::IoError> link_on(
      const std::filesystem::path& path);

 private:
  std::filesystem::path repo_dir_;
  std::set<std::filesystem::path> folders_;
};

}  // namespace tarn::cache
