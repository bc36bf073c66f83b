// The `appcontainer` module: the controller's handle on the node's hosted application
// container (apply, update, release image prefetch, manifest patch). Every job runs on the
// blocking pool; the module holds no state.
#pragma once

#include <functional>

#include <string_view>
#include <vector>

#include "apps/app_container.hpp"
#include "link/module.hpp"
#include "selfupdate/update.hpp"

namespace tarn::modules::appcontainer {

inline constexpr std::string_view kName = "appcontainer";
inline constexpr std::string_view kHostApply = "cmd:host_apply";
inline constexpr std::string_view kHostUpdate = "cmd:host_update";
inline constexpr std::string_view kHostPrefetch = "cmd:host_prefetch";
inline constexpr std::string_view kHostManifest = "cmd:host_manifest";
inline constexpr std::string_view kNoAppContainerError =
    "no app container in manifest (this node runs GPU workloads only)";

// What tests shorten: the probe and the docker time limits; and this process's update
// facts for the self-update a node without an application gets instead.
struct AppContainerOptions {
  tarn::apps::HealthProbe probe = [](const manifest::Manifest& m, const std::string& n) {
    return tarn::apps::probe_app_health(m, n);
  };
  tarn::apps::ApplyLimits limits;
  std::function<tarn::selfupdate::UpdateServices()> update_services;
};

class AppContainerModule final : public link::Module {
 public:
  explicit AppContainerModule(AppContainerOptions options = {}) : options_(std::move(options)) {}
  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;

 private:
  AppContainerOptions options_;
};

// {ok, image, pulled}: the image when it is absent, marked used once pulled.
std::expected<json::Value, std::string> prefetch_release_image(
    const std::string& image, const std::filesystem::path& runtime_dir,
    tarn::apps::PullLimits limits = {});

}  // namespace tarn::modules::appcontainer
