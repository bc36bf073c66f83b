// The `model_transfer` module: the state of this node's model-transfer listener
// (`cmd:model_transfer_status`) and whether another node's listener answers from here
// (`cmd:probe_model_transfer`). It owns no state and starts no tasks.
#pragma once

#include <string_view>
#include <vector>

#include "link/module.hpp"
#include "modules/model_transfer/probe.hpp"

namespace tarn::modules::model_transfer {

inline constexpr std::string_view kName = "model_transfer";
inline constexpr std::string_view kDetail =
    "plain-LAN listener status and peer reachability diagnostics";
inline constexpr std::string_view kModelTransferStatus = "cmd:model_transfer_status";
inline constexpr std::string_view kProbeModelTransfer = "cmd:probe_model_transfer";
inline constexpr std::string_view kStatusLockUnavailable = "listener state lock is unavailable";

// The status reply, read from the listener's process-wide status and stats.
json::Value model_transfer_status_reply();

class ModelTransferModule final : public link::Module {
 public:
  // Tests give their own resolver; names never reach the machine's DNS from them.
  explicit ModelTransferModule(ProbeResolver resolver = system_probe_resolver())
      : resolver_(std::move(resolver)) {}
  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  rt::Awaitable<link::HandlerResult> handle_raw(std::string_view command, link::RawPayload payload,
                                                const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }

 private:
  ProbeResolver resolver_;
};

}  // namespace tarn::modules::model_transfer
