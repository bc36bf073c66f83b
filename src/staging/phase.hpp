// The one-line phase activity of staging and the verification of a staged model against
// its weights manifest, for callers without a running stage operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cache/activity.hpp"
#include "cache/weights.hpp"
#include "core/rt.hpp"

namespace tarn::staging {

// "staging_model": an activity of kind "model" named after the model; "pulling_image": one
// of kind "image" named after the image; both with the detail, no byte counts and updatedAt
// now. Any other phase sends a null activity. Offered without waiting.
void send_stage_phase_activity(const core::EventTarget& target, std::string_view phase,
                               std::optional<std::string> detail, std::string_view model_name,
                               std::string_view image_name,
                               std::optional<std::string> operation_id = std::nullopt);

// The model's current snapshot (else the directory itself) verified against the manifest on
// the blocking pool after a "verifying weights" phase activity; without a manifest a private
// model ("tarn/…") is refused and any other passes.
rt::Awaitable<std::expected<void, cache::WeightsError>> verify_staged_weights(
    core::EventTarget target, std::string repo_id, std::optional<cache::WeightsManifest> manifest,
    std::filesystem::path model_dir);

}  // namespace tarn::staging
