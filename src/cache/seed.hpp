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

#include "cache/copy_error.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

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
};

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

// One publish attempt to an NFS origin over a session of its own.
rt::Awaitable<std::expected<void, CacheCopyError>> seed_nfs_attempt(
    manifest::SharedOrigin::Nfs origin, std::filesystem::path local_repo, std::string repo_id,
    std::string record, std::shared_ptr<TransferRateLimiter> limiter);

// Called once the seeded tree has its final name, before its ownership record is put into
// place; tests kill the process there. None by default.
void set_seed_publish_hook_for_testing(std::function<void()> hook);

}  // namespace tarn::cache
