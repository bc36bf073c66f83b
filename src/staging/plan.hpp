// Staging of a controller's per-file source plan: exactly the planned files of one exact
// revision, each from its assigned sources, into a per-revision staging directory, then
// published into the repository's snapshot. The result names the kind of source that
// delivered most of the bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache/claim.hpp"
#include "cache/weights.hpp"
#include "core/disk.hpp"
#include "core/event_sink.hpp"
#include "engine/recipe.hpp"
#include "health/command_error.hpp"
#include "manifest/manifest.hpp"
#include "staging/fetch.hpp"
#include "staging/grants.hpp"
#include "staging/operation.hpp"
#include "staging/plan_check.hpp"

namespace tarn::staging {

inline constexpr std::string_view kLanSourcesPhase = "transferring from LAN sources";
inline constexpr std::size_t kPlanFetchesAtOnce = 3;

struct SourcePlanStaging {
  core::EventTarget target;
  // Renewal requests of the plan's peer grants (the link's, bound to this session).
  GrantRefreshFn refresh;
  engine::ModelRef model;
  engine::ModelSourcePlan plan;
  std::optional<std::string> hf_token;
  fs::path hub;
  fs::path repo_dir;
  std::optional<manifest::SharedOrigin> origin;
  std::optional<std::string> operation_id;
  std::shared_ptr<StageOperation> operation;
  // A repository this staging claimed before its folder existed: the claim makes the folder.
  std::shared_ptr<cache::RepoClaim> claim;
  // The writer whose own per-file staging directory the files go to, where other nodes write
  // the hub too (the shared origin); none in the primary cache.
  std::optional<std::string> writer;
  // Where the revision is added beside what stands and other writers add theirs: what the
  // publication placed is noted here, for a failed check to take back only that.
  std::shared_ptr<cache::PlacedSnapshot> placed;
  // The model's weights manifest: a planned file whose digest is its SHA-256 for the path is
  // placed as checked.
  std::optional<cache::WeightsManifest> manifest;
  // Where other writers add beside: the planned files the existing-copy check already found
  // standing with the plan's bytes (not hashed again while they stand as found), and, filled by
  // the plan, every planned file it kept as it stood, for the marker and the answer's look.
  std::vector<StandingFile> stood_before;
  std::shared_ptr<std::vector<StandingFile>> stood = std::make_shared<std::vector<StandingFile>>();
};

// The per-file staging directory of a revision: the hub's ".staging-tmp", the repository's
// directory name, the revision; with `writer` (a hub that other nodes write too) that
// writer's own.
fs::path plan_staging_dir(const fs::path& hub, std::string_view hf_repo,
                          const std::string& revision, const std::optional<std::string>& writer);

// The settings of the plan's one HTTP client.
TransferClientSettings plan_client_settings();

// Consumes the reservation by the bytes written, for as long as it lives: what has landed no
// longer needs reserving.
std::function<void(std::uint64_t)> consume_into(const std::shared_ptr<core::DiskReservation>& r);

// Bytes per serving kind; the label of the largest, peer < origin < upstream on ties (a
// later kind wins), "upstream" when nothing was fetched.
struct SourceTally {
  std::uint64_t peer = 0;
  std::uint64_t origin = 0;
  std::uint64_t upstream = 0;
  void add(const FetchedFile& f);
  std::string_view label() const;
};

// Called with the per-file staging directory and the file's path once a planned file has been
// fetched and checked, before the next is handed out; tests hold a staging there. None by
// default.
void set_plan_file_fetched_hook_for_testing(
    std::function<void(const fs::path& staging_dir, const std::string& rel_path)> hook);

// The source label, or "Model "{hfRepo}" immutable source plan failed: {why}" with its
// report domain.
rt::Awaitable<std::expected<std::string, health::CommandError>> stage_source_plan(
    SourcePlanStaging in);

}  // namespace tarn::staging
