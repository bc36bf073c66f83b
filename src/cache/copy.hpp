// Copies of whole repository trees into a cache. `link_or_copy_tree` (blocking) hard-links
// every file and byte-copies only where linking fails; `copy_repo_via_staging` (async) is a
// resumable, paced copy through a staging sibling that names the revision it holds, synced
// whole and then published with rules that make a lost race between two writers of one
// revision harmless. A listing that fails part-way fails the copy: nothing partial is
// published.
// Both keep symbolic links verbatim (the first hard-links them where it can) and never follow
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache/activity.hpp"
#include "cache/copy_error.hpp"
#include "cache/pacing.hpp"
#include "cache/publish.hpp"
#include "cache/weights.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingIdentityFile = ".tarn-staging-revision";
// The identity holds one revision; anything longer is not one of ours.
inline constexpr std::size_t kMaxStagingIdentityBytes = 256;
inline constexpr unsigned kMaxCopyDepth = 16;
inline constexpr std::size_t kCopyChunkBytes = 1 << 20;

// What a tree copy and the origin upload leave out, with this warning: an entry that is no
// directory, symbolic link or regular file (a FIFO, socket or device), whose open or read may
// wait for ever. `copy` names the copy ("tree copy", "nfs origin upload").
inline constexpr std::string_view kTreeCopyName = "tree copy";
void warn_entry_skipped(std::string_view copy, const fs::path& path);

// An entry of a copied tree that cannot enter a cache other nodes read (a link to a folder or
// out of the copy; in the linked revision's snapshot also a link to nothing, a FIFO, socket or
// device), named relative to the repository.
inline constexpr std::string_view kLeftOutEntryText =
    "linked entry {} of the referenced copy is no regular file inside the copy";

// Which entries of a copied tree, by their path relative to it, a walk treats apart.
using EntryFilter = std::function<bool(const fs::path& rel)>;

// Blocking. Every symbolic link of the copied tree `root` leads to a regular file inside it:
// no link to a folder, to nothing or out of the copy enters a cache that other nodes read,
// where it would lead elsewhere on every other node and a removal by path would reach through
// it. A link to nothing outside the snapshot of the tree's own revision (the one its refs/main
// names) is removed from the copy with a warning: no file of the revision needs it, and a
// cache whose older revision lost a blob is common. The first other one fails the walk
// (kLeftOutEntryText) before anything is placed, unless `leave_out` lets it go: it is then
// removed from the copy, with a warning. Subtrees that `skip` names are not walked. No walk
// follows a link to a directory.
std::expected<void, CacheCopyError> check_links_inside(const fs::path& root,
                                                       const EntryFilter& leave_out = {},
                                                       const EntryFilter& skip = {});
// The warning for an entry of a linked snapshot left out because the weights manifest does not
// name it.
void warn_left_out(const fs::path& rel);
// The warning for a link to nothing left out of a copy outside its revision's snapshot.
void warn_link_to_nothing_left_out(const fs::path& rel);

enum class CopyProgressKind { AlreadyPresent, Added, Retracted, Reset };
using CopyProgressSink = std::function<void(CopyProgressKind, std::uint64_t)>;

struct LinkProgress {
  std::shared_ptr<const StageOperationControl> operation;
  std::optional<ActivityReporter> reporter;
  std::uint64_t total = 0;
};

// Canceled when the operation was cancelled or the caller of the blocking job running it has
// gone (`rt::blocking_stop_requested`); else the reporter advances.
std::expected<void, CacheCopyError> check_link_progress(const LinkProgress& p, std::uint64_t bytes);
std::expected<void, CacheCopyError> link_or_copy_tree(const fs::path& source, const fs::path& dest,
                                                      const LinkProgress& progress,
                                                      FsOps& ops = *FsOps::real());

// Bytes of source already present as regular files in staging (at most each source size).
std::expected<std::uint64_t, CacheCopyError> count_staged_bytes(const fs::path& source,
                                                                const fs::path& staging,
                                                                unsigned depth = 0,
                                                                FsOps& ops = *FsOps::real());
rt::Awaitable<std::expected<std::uint64_t, CacheCopyError>> copy_tree_step(
    fs::path dest, fs::path source, TransferRateLimiter* limiter, const CopyProgressSink& sink,
    unsigned depth, FsOps& ops = *FsOps::real());
// Blocking: puts a complete staged tree under the destination's name in place of the
// publication's own rules (a staging's claim on a name that holds nothing yet, which removes
// the tree when something else holds the name). `built` is the staging directory its writer
// made (none: the name is trusted), handed on to the publication that renames it.
using TreePlacer = std::function<std::expected<void, CacheCopyError>(
    const fs::path& staging, const std::optional<InodeId>& built)>;

// Blocking. Whether `staging` still names the directory its writer built: a tree another
// writer renamed in under the name, or made there, fails with kStagedTreeReplacedText. No
// `built`: nothing to compare. Asked just before the tree takes its name, since a rename
// moves whatever the name holds then.
std::expected<void, CacheCopyError> check_staged_tree(const fs::path& staging,
                                                      const std::optional<InodeId>& built);

// With `place`, the finished tree goes through it, and what the destination holds meanwhile
// is the placer's to judge. With `writer` (a destination that other nodes write too) the
// staging sibling is that writer's own.
rt::Awaitable<std::expected<void, CacheCopyError>> copy_repo_via_staging(
    fs::path source, fs::path dest, TransferRateLimiter* limiter, CopyProgressSink sink,
    std::shared_ptr<FsOps> ops = FsOps::real(), TreePlacer place = {},
    std::optional<std::string> writer = std::nullopt);

// Blocking. The complete staged tree of `revision` put in place as `dest` when no placer is
// given: a complete tree of that revision already there (or put there meanwhile by another
// writer) counts as this one and the staging goes; an incomplete one is replaced; one of
// another revision refuses. With `built`, only that directory is renamed (check_staged_tree).
// With `shared_writer` (the id of the node publishing into a destination other nodes write),
// a look at `dest` that fails other than with a name leading nowhere fails the publication and
// nothing there is removed; nor is an incomplete folder that stands under another node's
// ownership record (its claim's, or a final one): the publication fails naming the folder,
// that node and the origin delete that clears it.
std::expected<void, CacheCopyError> publish_revision_tree(
    const fs::path& staging, const fs::path& dest, const std::string& revision, FsOps& ops,
    const std::optional<InodeId>& built = std::nullopt,
    const std::optional<std::string>& shared_writer = std::nullopt);

// Blocking. Every file and directory of the complete tree `staging` synced (links are not
// followed), then the tree put in place of `dest` (swapped with the tree there, which is
// deleted afterwards) and the parent directory synced: after a power cut `dest` is either
// the old tree or the whole new one, never a tree whose blocks never reached the disk.
// With `built`, only that directory takes the name (check_staged_tree).
// With `terms`, where several writers may replace one folder: see ReplaceTerms.
struct ReplaceTerms;
std::expected<void, CacheCopyError> publish_tree_durably(
    const fs::path& staging, const fs::path& dest, FsOps& ops = *FsOps::real(),
    const std::optional<InodeId>& built = std::nullopt, const ReplaceTerms* terms = nullptr);
// What a publication that replaces a folder others may write asks of its caller: `take` makes
// the name the caller's once the tree is durable, just before it moves (its refusal ends the
// publication with nothing moved), and `kept` says, once the tree took the name, whether it is
// still the caller's. Where it is not, the swapped-out tree is swapped back in, and the
// publication refuses with kNotOwnedText. Where the filesystem cannot swap in one step, `kept`
// is asked just before the old tree is removed instead, and refuses with nothing changed.
struct ReplaceTerms {
  std::function<std::expected<void, CacheCopyError>()> take;
  std::function<bool()> kept;
};

// A swap-back that failed: the tree of `dest` that another node answered on stays in the
// staging path, noted beside it (undone_swap_note), and nothing is deleted.
inline constexpr std::string_view kSwapBackFailedText =
    "another node's ownership record took {} while this tree moved in, and the tree that node "
    "answered on could not be swapped back from {}: {}; nothing was deleted, and the next "
    "staging of the model on this node swaps it back";
// The same tree, still in the staging path at the next staging because its swap back failed
// again: that staging spares it and tries again at the one after.
inline constexpr std::string_view kSwapStillUndoneText =
    "the tree of {} that another node answered on stands in {} since a swap back failed, and it "
    "could not be swapped back yet: {}; nothing was deleted, and the next staging tries again";

// Where a swap-back left undone is noted: `staging` with ".swapped-out" appended, holding the
// state of the tree that kept the destination's name (its device and inode, and the modification
// times of its folders), then the identity of the tree spared in `staging`, one line each.
fs::path undone_swap_note(const fs::path& staging);
// Blocking. The note of a swap-back that failed just now, both trees as they stand; the error
// when they cannot be looked at or the note cannot be written.
std::expected<void, std::string> note_undone_swap(const fs::path& staging, const fs::path& dest);
// Blocking. Asked before anything removes or reuses `staging`: a swap-back left undone there is
// settled. While both noted trees stand as noted (this writer's under `dest`, unwritten since,
// the spared one in `staging`) they are swapped back, and this writer's tree then goes with
// `staging`. While only the spared one stands so, `dest` is gone, holds another tree, or its
// tree was written since (somebody adds to it or checked it): the spared tree is out of sight,
// and goes. Without a note, or once the spared tree is gone, only the note goes. The error
// (kSwapStillUndoneText, or a note that cannot be read) while the spared tree must stay in
// `staging`: the caller then leaves `staging` as it stands.
std::expected<void, std::string> settle_undone_swap(const fs::path& staging, const fs::path& dest,
                                                    FsOps& ops = *FsOps::real());

// Blocking. The same for a destination that must hold nothing: the tree takes the name only
// where no entry has it, and an entry there (a folder somebody made meanwhile) stays and
// refuses the publication with kNotOwnedText. With `built`, as publish_tree_durably.
std::expected<void, CacheCopyError> publish_new_tree_durably(
    const fs::path& staging, const fs::path& dest, FsOps& ops,
    const std::optional<InodeId>& built = std::nullopt);

// The staging sibling of a destination for a revision, the writer's own when one is named.
fs::path staging_dir_for(const fs::path& dest, std::string_view revision,
                         const std::optional<std::string>& writer = std::nullopt);

}  // namespace tarn::cache
