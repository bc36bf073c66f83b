// The `registry` module: the LAN image registry switch (`cmd:registry_config`) and engine
// image pulls onto the node (`cmd:stage_engine_image`). It holds no state; the switch is the
// process-wide LAN_REGISTRY_ENABLED.
#pragma once

#include <string_view>
#include <vector>

#include "link/module.hpp"

namespace tarn::modules::registry {

inline constexpr std::string_view kName = "registry";
inline constexpr std::string_view kRegistryConfig = "cmd:registry_config";
inline constexpr std::string_view kStageEngineImage = "cmd:stage_engine_image";
inline constexpr std::string_view kEnabledDetail = "LAN image registry enabled";
inline constexpr std::string_view kDisabledDetail = "LAN image registry disabled";

class RegistryModule final : public link::Module {
 public:
  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }
};

}  // namespace tarn::modules::registry
