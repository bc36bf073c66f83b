// The one-line phase activity of staging and the verification of a staged model against
// its weights manifest.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/activity.hpp"
#include "cache/weights.hpp"
#include "core/rt.hpp"
#include "staging/operation.hpp"

namespace tarn::staging {

// "staging_model": an activity of kind "model" named after the model; "pulling_image": one
// of kind "image" named after the image; both with the detail, no byte counts and updatedAt
// now. Any other phase sends a null activity. Offered without waiting.
void send_stage_phase_activity(const core::EventTarget& target, std::string_view phase,
                               std::optional<std::string> detail, std::string_view model_name,
                               std::string_view image_name,
                               std::optional<std::string> operation_id = std::nullopt);

// The directory a repository's files are verified in: its current snapshot when the refs
// name one that is a directory, else the directory itself.
std::filesystem::path current_snapshot_dir(const std::filesystem::path& repo_dir);

// The model's current snapshot (else the directory itself) verified against the manifest on
// the blocking pool; without a manifest a private model ("tarn/…") is refused and any other
// passes. With an operation id the operation's reporter shows the "verifying weights" phase
// and the hashing progress, else a one-line phase activity goes out. With a stage operation
// the verification is one tracked work piece (refused once it is cancelled) that stops at
// its cancel flag. Without force a matching verification marker stands in for hashing. With
// `seen`, each manifest file as the check saw it once it passed.
rt::Awaitable<std::expected<void, cache::WeightsError>> verify_staged_weights(
    core::EventTarget target, std::string repo_id, std::optional<cache::WeightsManifest> manifest,
    std::filesystem::path model_dir, std::optional<std::string> operation_id = std::nullopt,
    std::shared_ptr<StageOperation> operation = nullptr, bool force = false,
    std::vector<cache::CheckedFile> checked = {},
    std::optional<std::filesystem::path> confine = std::nullopt,
    std::shared_ptr<std::vector<cache::CheckedFile>> seen = nullptr);

}  // namespace tarn::staging
