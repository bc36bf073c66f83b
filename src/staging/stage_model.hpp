// The one road by which a model revision becomes present and verified in a model cache:
// destination checks, a copy already there trusted only after verification, room made by
// the eviction pass, then a link from another cache disk of this node, a copy from the
// shared origin, or the controller's per-file source plan; the result is verified (always
// hashing), recorded as owned by the worker and announced to the inventory.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache/copy.hpp"
#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "engine/recipe.hpp"
#include "health/command_error.hpp"
#include "staging/eviction.hpp"
#include "staging/grants.hpp"
#include "staging/operation.hpp"
#include "staging/payloads.hpp"

namespace tarn::staging {

inline constexpr std::string_view kStagingModelPhase = "staging_model";
inline constexpr std::string_view kCopyingFromSharedCache = "copying from shared cache";
inline constexpr std::string_view kModelLogTarget = "staging::model";
// The source label of the record a staging writes for a tree in the shared origin that it
// found complete, verified and still recorded only by a claim.
inline constexpr std::string_view kFoundSource = "verified";

// What staging needs of the session it runs for: the node and its events, the host
// manifest, and the two questions only the controller answers (which models may be evicted,
// a fresh peer grant), each bound to the session by the caller.
struct StageContext {
  core::EventTarget target;
  std::filesystem::path manifest_path;
  EvictionAdviceFn advice;
  GrantRefreshFn refresh;
};

// Where the model now is: the destination cache root on the host, and the path under which
// engine containers see the primary cache (the primary's, whatever the target).
struct StagedModel {
  std::filesystem::path root;
  std::filesystem::path container_root;
};

// `operation` is absent for launches: then nothing is paced by operation limits and nothing
// is cancelled by the operator. Launches stage into the primary cache.
rt::Awaitable<std::expected<StagedModel, health::CommandError>> stage_model(
    StageContext context, engine::ModelRef model, std::optional<std::string> hf_token,
    std::optional<std::string> operation_id, std::optional<engine::ModelSourcePlan> source_plan,
    std::shared_ptr<StageOperation> operation, bool direct_download, TargetStorage target);

// Blocking: links (or, across filesystems, copies) the referenced repository into a fresh
// staging sibling of the destination and renames it into place. A destination that is the
// referenced directory itself is left alone. Once the staging has ended (its operation
// cancelled, or the caller of the blocking job gone) the job stops at its next file or chunk
// with Canceled and places nothing: what it linked stays in the sibling, which the next
// staging of the repository resets. With `writer` (a hub that other nodes write too) the
// sibling is that writer's own, and the referenced copy's verification markers stay behind:
// there other nodes trust a marker in place of hashing, and no link to a folder or out of the
// copy enters the tree (cache::check_links_inside): an entry of the linked revision that
// `checks.leave_out` lets go is left out, the first other one fails the link before anything
// is placed. `checks.before_place` runs on the finished staging just before it is placed, and
// its failure places nothing.
struct StagedDirChecks {
  // By the entry's path in the linked revision's snapshot.
  cache::EntryFilter leave_out;
  std::function<std::expected<void, cache::CacheCopyError>(const std::filesystem::path& staging)>
      before_place;
};
std::expected<void, cache::CacheCopyError> publish_staged_dir(
    const std::filesystem::path& referenced, const std::filesystem::path& dest,
    const cache::LinkProgress& progress, const cache::TreePlacer& place = {},
    const std::optional<std::string>& writer = std::nullopt, const StagedDirChecks& checks = {});

// Blocking, once the node's caches are this process's alone (at start-up, or in a handover
// replacement once it holds the node lock), before any staging runs: the records that killed
// stagings left for folders they never made go from the hub, each only under its
// repository's target lock with no stage operation registered for it (a held lock skips the
// repository). In the shared origin, which other nodes write, only the records of `node_id`
// go. The number removed.
std::size_t drop_unfinished_claims(const std::filesystem::path& hub,
                                   TargetStorage storage = TargetStorage::Primary,
                                   std::string_view node_id = {});

// Sets the directory's access and modification times to now in whole seconds: the eviction
// pass takes the modification time as the last use. Errors are ignored.
void touch_model_dir(const std::filesystem::path& dir);

// The failure domain of a failed link: I/O failures are the local disk's, a failed or lost
// job is a bug, anything else (a conflict, a cancellation) has none.
std::optional<health::ErrorReportKind> link_error_kind(const cache::CacheCopyError& e);

}  // namespace tarn::staging
