// cmd:stage_resources: one model revision, and optionally one engine image, made present
// under a stage operation the controller can watch, re-limit, extend and cancel.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/event_sink.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "staging/launch.hpp"
#include "staging/operation.hpp"
#include "staging/payloads.hpp"

namespace tarn::staging {

// Model staging of a stage command: the payload's model, token, plan, target and direct
// download, paced, limited and cancelled through the operation.
using OperationModelStager = std::function<rt::Awaitable<std::expected<void, health::CommandError>>(
    const StageResourcesPayload&, std::shared_ptr<StageOperation>)>;

struct StageCommandServices {
  core::EventTarget target;
  std::filesystem::path manifest_path;
  OperationModelStager stage_model;
  ImageStager stage_image;
};

// {"staged":true}, or the payload, registry, cancellation or staging failure. The operation
// is registered from before the target lock is waited for until the reply; a command dropped
// meanwhile leaves it to its guard, which cancels and reaps it.
rt::Awaitable<health::CommandResult> stage_resources(std::string payload_text,
                                                     StageCommandServices services);

}  // namespace tarn::staging
