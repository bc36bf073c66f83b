// The `apps` module: companion application containers (preflight, image pull, launch,
// network removal, data purge). It holds no state; the work is in apps/companion.hpp.
#pragma once

#include <string_view>
#include <vector>

#include "apps/companion.hpp"
#include "link/module.hpp"

namespace tarn::modules::apps {

inline constexpr std::string_view kName = "apps";
inline constexpr std::string_view kDetail = "companion application containers";
inline constexpr std::string_view kAppPreflight = "cmd:app_preflight";
inline constexpr std::string_view kAppPull = "cmd:app_pull";
inline constexpr std::string_view kAppLaunch = "cmd:app_launch";
inline constexpr std::string_view kAppNetworkRemove = "cmd:app_network_remove";
inline constexpr std::string_view kAppPurgeData = "cmd:app_purge_data";

class AppsModule final : public link::Module {
 public:
  // Tests point the preflight at their own procfs files.
  explicit AppsModule(tarn::apps::PreflightSources sources = {}) : sources_(std::move(sources)) {}
  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  rt::Awaitable<link::HandlerResult> handle_raw(std::string_view command, link::RawPayload payload,
                                                const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }

 private:
  tarn::apps::PreflightSources sources_;
};

}  // namespace tarn::modules::apps
