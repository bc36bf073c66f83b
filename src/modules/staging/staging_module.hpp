// The `staging` module: the commands that make models and engine images present, steer stage
// operations, and report the node's caches. It holds no state of its own.
#pragma once

#include <string_view>
#include <vector>

#include "link/module.hpp"

namespace tarn::modules::staging {

inline constexpr std::string_view kName = "staging";

class StagingModule final : public link::Module {
 public:
  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  // Nothing runs until the returned command is awaited.
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  // Payload records are read from the text the controller sent, so repeated members are
  // refused.
  rt::Awaitable<link::HandlerResult> handle_raw(std::string_view command, link::RawPayload payload,
                                                const link::CommandContext& ctx) override;
  // The cache watcher, then the storage status task.
  std::vector<rt::Task<void>> start(std::shared_ptr<const link::CommandContext> ctx) override;
  // Always available; the detail says whether the primary cache directory can be listed.
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
};

// "primary cache dir missing: {}", "primary cache dir not readable: {}" or "cache ready: {}".
std::string primary_cache_detail(const std::filesystem::path& primary);

}  // namespace tarn::modules::staging
