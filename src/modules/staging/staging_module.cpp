#include "modules/staging/staging_module.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "cache/roots.hpp"
#include "staging/inventory.hpp"

namespace tarn::modules::staging {

namespace {

using Command = std::function<rt::Awaitable<link::HandlerResult>(json::Value payload,
                                                                 const link::CommandContext&)>;

rt::Awaitable<link::HandlerResult> refresh_cache_status(json::Value,
                                                        const link::CommandContext& ctx) {
  co_return co_await tarn::staging::refresh_cache_status(ctx);
}

rt::Awaitable<link::HandlerResult> pull_inventory(json::Value payload,
                                                  const link::CommandContext&) {
  co_return tarn::staging::pull_inventory(payload);
}

struct Route {
  std::string_view type;
  Command run;
};

// The dispatch table in match order; commands join it as they are built.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"cmd:refresh_cache_status", refresh_cache_status},
      {"cmd:pull_inventory", pull_inventory},
  };
  return table;
}

rt::Awaitable<link::HandlerResult> dispatch(std::string command, json::Value payload,
                                            const link::CommandContext& ctx) {
  for (const Route& route : routes()) {
    if (route.type == command) co_return co_await route.run(std::move(payload), ctx);
  }
  co_return std::unexpected(link::ModuleError::unavailable(link::owns_no_command(kName, command)));
}

}  // namespace

const std::vector<std::string_view>& StagingModule::commands() const {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> types;
    for (const Route& route : routes()) types.push_back(route.type);
    return types;
  }();
  return list;
}

rt::Awaitable<link::HandlerResult> StagingModule::handle(std::string_view command,
                                                         json::Value payload,
                                                         const link::CommandContext& ctx) {
  // The command text is copied: the coroutine may outlive the caller's view of it.
  return dispatch(std::string(command), std::move(payload), ctx);
}

std::vector<rt::Task<void>> StagingModule::start(std::shared_ptr<const link::CommandContext> ctx) {
  std::vector<rt::Task<void>> tasks;
  tasks.push_back(rt::spawn(tarn::staging::watch_model_cache(ctx)));
  tasks.push_back(rt::spawn(tarn::staging::storage_status_task(ctx)));
  return tasks;
}

link::ModuleStatus StagingModule::status(const link::CommandContext& ctx) const {
  const cache::CacheRoots roots = cache::current_cache_roots(ctx.manifest_path);
  return {kName, true, primary_cache_detail(roots.primary.host_path)};
}

std::string primary_cache_detail(const std::filesystem::path& primary) {
  std::error_code ec;
  if (!std::filesystem::exists(primary, ec)) {
    return fmt::format("primary cache dir missing: {}", primary.string());
  }
  std::filesystem::directory_iterator it(primary, ec);
  if (ec) return fmt::format("primary cache dir not readable: {}", primary.string());
  return fmt::format("cache ready: {}", primary.string());
}

}  // namespace tarn::modules::staging
