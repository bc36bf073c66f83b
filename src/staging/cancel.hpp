// cmd:cancel_stage_resources: stops a running stage operation and waits until it has really
// stopped, then, on request, purges what an interrupted staging left behind for one
// repository in one cache. The purge only runs while it holds the repository's target lock
// (taken without waiting), and never removes a complete repository or follows a link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "staging/payloads.hpp"

namespace tarn::staging {

enum class StageCleanup { NotRequested, Absent, Purged, Blocked };
std::string_view cleanup_text(StageCleanup c);

struct PurgeOutcome {
  bool repo_dir_removed = false;
  bool leftovers_removed = false;
  // Another generation of the worker may be staging the repository (a handover is under way
  // and a claim's record stands): nothing was touched.
  bool held_by_other_generation = false;
  bool any() const { return repo_dir_removed || leftovers_removed; }
};

// {"acknowledged":true,"stopped":true,"found":…,"cleanup":…}.
json::Value stop_status_json(bool found, StageCleanup cleanup);

// Removes `path` with its contents when it is itself a directory (a link, also one to a
// directory, is left alone), then its ownership record; whether it removed it, or
// "purge_delete_failed: {}".
std::expected<bool, std::string> remove_purged_repo_dir(const std::filesystem::path& path);

// Blocking. Under the repository's change guard: the per-file staging directory of the
// repository, every "{dir}.staging-tmp*" entry of the hub, and the worker's own repository
// directory when it has no current snapshot; in the primary cache also the record a killed
// staging left without a folder (in the shared origin such a record may be another node's
// staging in progress). While another generation of the worker may be staging, a claim's
// record under the name holds the repository and nothing goes: in the shared origin only one
// `node_id` (this node's writer id) wrote, as the staging's own check counts them. In the
// shared origin the repository directory goes only when its record (a claim's or a final one)
// is `node_id`'s, and refs or a record that cannot be read fail the purge ("storage.disk")
// before it is touched. The first removal error ends it.
std::expected<PurgeOutcome, health::CommandError> purge_staged_repo(
    const std::filesystem::path& root, std::string_view repo_id,
    TargetStorage storage = TargetStorage::Primary, std::string_view node_id = {});

// The purge reads the cache roots from the manifest at `manifest_path`; `node_id` is this
// node's writer id, the one its stagings put in their records.
rt::Awaitable<health::CommandResult> cancel_stage_resources(StageControlCommand command,
                                                            std::filesystem::path manifest_path,
                                                            std::string node_id);

}  // namespace tarn::staging
