// The `host` module: browse the node's directory tree and create a directory there, both
// filtered by the node path policy.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "link/module.hpp"

namespace tarn::modules::host {

inline constexpr std::string_view kName = "host";
inline constexpr std::string_view kBrowseScopeRoot = "/";
inline constexpr std::string_view kBrowseScopeReason =
    "Sensitive system trees are excluded by the fixed node policy.";

class HostModule final : public link::Module {
 public:
  // In the process engine runtime the host-changing commands are refused; the runtime is
  // asked on every status (engine_runtime_kind, or runtime_kind when given).
  HostModule();
  explicit HostModule(std::function<std::string()> runtime_kind);

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }

 private:
  std::function<std::string()> runtime_kind_;
};

// The two commands as plain functions over a payload.
json::Value host_browse(const json::Value& payload);
link::HandlerResult host_mkdir(const json::Value& payload);

}  // namespace tarn::modules::host
