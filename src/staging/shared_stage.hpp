// A staging's own steps in the shared origin, where other nodes add their revisions beside what
// stands: every check confined to the repository's folder; a link's check of the files the
// weights manifest names, in its own staging, before anything is placed; the completion's
// check, which counts a file this staging checked while its name still holds it and puts a
// checked file where the check found a wrong one; and the take-back of what this staging
// placed, where nobody else trusts it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/claim.hpp"
#include "cache/copy.hpp"
#include "cache/copy_error.hpp"
#include "cache/publish.hpp"
#include "cache/weights.hpp"
#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "staging/link_beside.hpp"
#include "staging/operation.hpp"
#include "staging/payloads.hpp"
#include "staging/repo_rollback.hpp"
#include "staging/stage_model.hpp"

namespace tarn::staging {

// A repository in the shared origin whose refs, snapshot or record could not be read: the
// staging ends there, and nothing of it is removed, replaced or fetched again.
CommandError unreadable_in_origin(std::string_view repo, const core::IoError& e);

// Whether a failed check found the bytes themselves differing from the manifest: a file
// missing, a size or a digest. Only that lets a tree in the shared origin go: a read that
// failed (a soft mount, a failing disk; also the stat for the marker, which keeps a
// mismatch's report kind), a manifest that cannot be checked or a check that died says
// nothing of a tree other nodes copy from, which may be the model's only copy; an operator
// mends such a tree by deleting it from the origin and staging the model again. The primary
// cache is the node's own: there any failure lets the copy go, and staging it again mends a
// file with a bad sector.
bool content_differs(const cache::WeightsError& e);

// In the shared origin a file counts only where its name leads inside the repository's folder;
// the primary cache confines nothing.
std::optional<std::filesystem::path> shared_confinement(TargetStorage target,
                                                        const std::filesystem::path& repo_dir);

// Blocking. The claim a staging takes on the repository's name (`record` its text): where no
// folder stands, a claim that makes it; in the shared origin (`shared`), for a link, one on a
// folder that stands there without any record, which the link's tree replaces whole
// (cache::RepoClaim::take_standing); otherwise none: the staging adds beside what stands, or
// refuses a folder that is not the worker's.
std::shared_ptr<cache::RepoClaim> claim_for_staging(const std::filesystem::path& repo_dir,
                                                    const RepoBefore& before, bool shared,
                                                    bool link, std::string_view record);

// A link's check before it places anything in the shared origin: with a weights manifest each
// file it names is hashed in the link's own staging, with the progress and the cancel of the
// completion's check, and noted as the file hashed. A copy cut short or rotten on this node's
// disk then never reaches a name other nodes read. Its failure is kept for the answer.
struct LinkPrecheck {
  std::optional<cache::WeightsManifest> manifest;
  core::EventTarget target;
  std::string repo;
  std::optional<std::string> operation_id;
  std::shared_ptr<StageOperation> operation;
  std::shared_ptr<std::optional<cache::WeightsError>> failure =
      std::make_shared<std::optional<cache::WeightsError>>();

  std::expected<std::vector<cache::CheckedFile>, cache::CacheCopyError> operator()(
      const std::filesystem::path& snapshot) const;
};

// Blocking. A link beside what stands: the referenced copy staged in this writer's sibling
// (stage_beside), the files the manifest names checked there (noted in `prechecked`), and each
// of them marked as verified by the file hashed, ready for publish_planned_files.
std::expected<BesideStaged, cache::CacheCopyError> stage_beside_checked(
    const std::filesystem::path& referenced, const std::filesystem::path& dest,
    const cache::LinkProgress& progress, const std::string& writer,
    const cache::EntryFilter& leave_out, const LinkPrecheck& precheck,
    const std::shared_ptr<std::vector<cache::CheckedFile>>& prechecked);

// A link into a new folder of the shared origin: what `leave_out` lets go is left out, and the
// files the manifest names are checked just before the tree is placed (noted in
// `prechecked`); the placer then places the tree only while each name still holds the file
// hashed (its inode, size and time), or refuses it with kStagedFileReplacedText, through the
// claim's placer. Such a link always holds a claim (`claim`, never null): on a new folder, or on
// one that stands without a record; a folder under a record is added to beside instead.
StagedDirChecks checked_link_checks(const cache::EntryFilter& leave_out,
                                    const LinkPrecheck& precheck,
                                    std::shared_ptr<std::vector<cache::CheckedFile>> prechecked);
cache::TreePlacer checked_tree_placer(
    const std::shared_ptr<cache::RepoClaim>& claim,
    std::shared_ptr<const std::vector<cache::CheckedFile>> checked);

// The completion's check of what a staging made present (always hashing, confined as
// `confine` says). A name that still holds a file this staging hashed counts as checked; what
// other writers placed is hashed. Where a revision was placed beside what stood (`placed`), an
// entry that stood and is wrong, for whose name this staging holds a checked file, is replaced
// by that file (cache::replace_with_checked), whose check stands: a checked file only puts the
// manifest's bytes where wrong ones stood. Then the check runs again.
struct CompletionCheck {
  core::EventTarget target;
  std::string repo;
  std::optional<cache::WeightsManifest> manifest;
  std::filesystem::path repo_dir;
  std::filesystem::path checked;
  std::optional<std::string> operation_id;
  std::shared_ptr<StageOperation> operation;
  std::optional<std::filesystem::path> confine;
  std::shared_ptr<std::vector<cache::CheckedFile>> prechecked;
  std::shared_ptr<cache::PlacedSnapshot> placed;
  // Filled once the check passed: each manifest file as it saw it.
  std::shared_ptr<std::vector<cache::CheckedFile>> seen;
};
rt::Awaitable<std::expected<void, cache::WeightsError>> check_completion(CompletionCheck c);

// Blocking. What a staging placed beside what stood goes, by names that still hold its files
// (a blob only while no snapshot links it), and refs/main goes back only while it still names
// this staging's revision: another writer may be placing its own revision beside it right now.
// A file it kept as it stood (`failed_file`, where the check failed) goes too, so that a wrong
// file a writer cut before its refs/main left never blocks the revision for good. Without
// `files` only refs/main goes back. Nothing goes once another node trusts the revision (its
// marker or its record names it).
void take_back_own(const std::filesystem::path& repo_dir, const RepoBefore& before,
                   std::string_view node_id, const cache::PlacedSnapshot& own, bool files,
                   const std::optional<std::string>& failed_file);

}  // namespace tarn::staging
