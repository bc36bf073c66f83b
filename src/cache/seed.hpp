// Publishing a complete local copy of a model into the shared origin, so that other nodes
// read it from there. A path origin gets a staged copy; an NFS origin gets an upload into a
// staging directory beside the final place (named by the revision, with an identity file),
// resumed by later attempts and moved into place by one rename, tried up to three times.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/copy_error.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

class FsOps;
class TransferRateLimiter;

inline constexpr unsigned kSeedAttempts = 3;
inline constexpr std::chrono::milliseconds kSeedRetryPause{500};
inline constexpr std::string_view kStagingRevisionFile = ".tarn-staging-revision";

// What seeding asks of staging, which lives above this area.
struct SeedHooks {
  // The local copy verified against the manifest (source label "local"); the error's text.
  std::function<rt::Awaitable<std::expected<void, std::string>>(
      std::string repo_id, WeightsManifest manifest, std::optional<std::string> revision,
      std::filesystem::path repo_dir)>
      verify_weights;
  // The one "staging_model" activity: "publishing to shared cache" for this model.
  std::function<void(const std::string& repo_id)> send_phase_activity;
  // A fresh inventory of the roots, stored; nothing sent.
  std::function<rt::Awaitable<void>(CacheRoots)> refresh_inventory;
  // For tests, none by default: called once this seed's pending record is written (a test
  // holds the seed there), and the file operations of a path origin's copy.
  std::function<void()> pending_written;
  std::shared_ptr<FsOps> path_ops;
};

// The ownership record a seed writes, and the name in the hub it waits under until the
// seed's tree has taken the repository's name (then it is renamed into place). Every seed
// has a name of its own: the origin is written by many nodes, and one seed must never
// replace or remove the record another one is about to put into place.
struct SeedRecord {
  std::string text;
  std::string pending_name;
  std::function<void()> written;  // see SeedHooks::pending_written
  // The node's id: the seed's staging directory in the origin is this writer's own.
  std::string writer;
};

// "<dir>.tarn.lock.pending.<node>.<random>": the node part is the node id when it is 1 to 64
// of A-Z, a-z, 0-9, "_" and "-", otherwise "n" and the id's FNV-1a hex; the random part is
// 16 lower-case hex digits.
std::string seed_pending_record_name(std::string_view dir, std::string_view node_id,
                                     std::string_view random_hex);
// The same with a fresh random part.
std::string new_seed_pending_record_name(std::string_view dir, std::string_view node_id);
// Whether a hub entry's name is a pending record of the repository directory `dir`: one of
// the form above, or the single "<dir>.tarn.lock.pending" that every seed used before.
bool is_seed_pending_record(std::string_view name, std::string_view dir);
// Whether a record's text (read back from the origin: anything) names this repository and
// revision.
bool record_names_revision(std::string_view text, std::string_view repo_id,
                           std::string_view revision);

// Removes every pending record of the repository from the origin's hub (the repository's
// deletion): the text of the first failure.
rt::Awaitable<std::expected<void, std::string>> remove_origin_pending_records(
    manifest::SharedOrigin origin, std::string repo_id);

// What to publish: the repository (trimmed, never empty), the revision asked for and the
// controller's weights manifest.
struct SeedRequest {
  std::string repo_id;
  std::optional<std::string> revision;
  std::optional<WeightsManifest> manifest;
};

// The payload text of cmd:seed_model_to_origin: {hfRepo, revision?, manifest?} (or the three
// as an array); a repeated member, a bad manifest or an empty hfRepo is a bad payload.
std::expected<SeedRequest, health::CommandError> read_seed_request(std::string_view text);

// {seeded: true, hfRepo, revision, originPath}, or {seeded: false, reason, hfRepo} when the
// origin already holds a complete snapshot; every other end is a command failure. The roots
// and the pace come from the manifest at `manifest_path`; the node's activity is cleared
// through `target` at every end after the phase activity went out.
rt::Awaitable<health::CommandResult> seed_model_to_origin(core::EventTarget target,
                                                          std::filesystem::path manifest_path,
                                                          SeedRequest request, SeedHooks hooks);

// The upload pace in bytes per second: the manifest's peerServe aggregateMiBps (at least 1)
// in MiB/s; 1 MiB/s when the manifest cannot be read.
std::uint64_t seed_upload_rate(const std::filesystem::path& manifest_path);

// The tree a seed moved under the repository's name in an NFS origin, kept across its
// attempts: the handle of the staging directory its rename put there, none before.
struct SeedPlacedTree {
  std::optional<std::vector<std::uint8_t>> handle;
};

// One publish attempt to an NFS origin over a session of its own; `placed` is shared by the
// attempts of one seed (a fresh one when none is given).
rt::Awaitable<std::expected<void, CacheCopyError>> seed_nfs_attempt(
    manifest::SharedOrigin::Nfs origin, std::filesystem::path local_repo, std::string repo_id,
    SeedRecord record, std::shared_ptr<TransferRateLimiter> limiter,
    std::shared_ptr<SeedPlacedTree> placed = nullptr);

// Called once the seeded tree has its final name, before its ownership record is put into
// place; tests kill the process there. None by default.
void set_seed_publish_hook_for_testing(std::function<void()> hook);

}  // namespace tarn::cache
