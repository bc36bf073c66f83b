/*
 * Turns a process-wide LAN registry flag on or off and pulls engine images through Docker.
 * Commands enter through handle, which picks a handler by the command text; the handler replies
 * with JSON or returns a ModuleError. registry_config stores the flag with release order and
 * status loads it with acquire order, so the two may run on different threads. Enabling the
 * registry and pulling an image both send a local image report before they reply.
 */
#include "modules/registry/registry_module.hpp"

#include <fmt/format.h>

#include "core/util.hpp"
#include "docker/client.hpp"
#include "docker/containerd/image_store.hpp"
#include "docker/images.hpp"
#include "docker/lan_registry.hpp"
#include "link/register.hpp"

namespace tarn::modules::registry {
namespace {

using link::HandlerResult;
using link::ModuleError;
using tarn::docker::LAN_REGISTRY_ENABLED;

// "ready" can repeat the enabled value because registry_config replies with true only after the
// image store check has passed.
json::Value config_reply(bool enabled, std::string_view detail) {
  json::Object o;
  o["enabled"] = enabled;
  o["ready"] = enabled;
  o["detail"] = detail;
  return o;
}

// Returns null both for a payload that is not an object and for a missing key, so callers need one
// test. The pointer refers into the payload and is valid only as long as the payload is.
const json::Value* member(const json::Value& payload, std::string_view key) {
  return payload.is_object() ? payload.as_object().if_contains(key) : nullptr;
}

rt::Awaitable<HandlerResult> registry_config(const json::Value& payload,
                                             const link::CommandContext& ctx) {
  const json::Value* enabled = member(payload, "enabled");
  if (!enabled || !enabled->is_bool()) {
    co_return std::unexpected(ModuleError::bad_payload("enabled is required"));
  }
  if (!enabled->get_bool()) {
    LAN_REGISTRY_ENABLED.store(false, std::memory_order_release);
    co_return config_reply(false, kDisabledDetail);
  }
  // The check comes before the store: if it fails, the command returns the error and the flag
  // keeps its earlier value. On success the checked value becomes the reply's detail.
  auto checked = co_await tarn::docker::containerd::check_containerd_image_store();
  if (!checked) co_return std::unexpected(ModuleError::message(std::move(checked.error())));
  LAN_REGISTRY_ENABLED.store(true, std::memory_order_release);
  co_await link::report_local_images(ctx);
  co_return config_reply(true, *checked);
}

rt::Awaitable<HandlerResult> stage_engine_image(const json::Value& payload,
                                                const link::CommandContext& ctx) {
  const json::Value* image = member(payload, "image");
  // Trimming only decides whether the text is blank; the pull receives the string as it was sent.
  if (!image || !image->is_string() || core::trim(image->as_string()).empty()) {
    co_return std::unexpected(ModuleError::bad_payload("image is required"));
  }
  const std::string text(image->as_string());
  auto client = tarn::docker::connect_docker();
  if (!client) {
    co_return std::unexpected(ModuleError::unavailable(fmt::format("docker: {}", client.error())));
  }
  auto pulled = co_await tarn::docker::pull_image(*client, text);
  if (!pulled) {
    co_return std::unexpected(
        ModuleError::message(fmt::format("pull {}: {}", text, pulled.error())));
  }
  co_await link::report_local_images(ctx);
  json::Object reply;
  reply["ok"] = true;
  co_return json::Value(std::move(reply));
}

}  // namespace

const std::vector<std::string_view>& RegistryModule::commands() const {
  static const std::vector<std::string_view> kCommands{kRegistryConfig, kStageEngineImage};
  return kCommands;
}

link::ModuleStatus RegistryModule::status(const link::CommandContext&) const {
  const bool on = LAN_REGISTRY_ENABLED.load(std::memory_order_acquire);
  return {kName, true, std::string(on ? kEnabledDetail : kDisabledDetail)};
}

rt::Awaitable<HandlerResult> RegistryModule::handle(std::string_view command, json::Value payload,
                                                    const link::CommandContext& ctx) {
  if (command == kRegistryConfig) co_return co_await registry_config(payload, ctx);
  if (command == kStageEngineImage) co_return co_await stage_engine_image(payload, ctx);
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

}  // namespace tarn::modules::registry
