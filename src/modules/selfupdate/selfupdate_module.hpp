// The `selfupdate` module: the controller's self-update, the handover drain, status and
// abort commands, and in a replacement the task reporting the takeover's progress. It only
// reads payloads and dispatches; the update and the handover live in selfupdate/.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/module.hpp"
#include "selfupdate/handover/abort.hpp"
#include "selfupdate/handover/systemd.hpp"
#include "selfupdate/update.hpp"

namespace tarn::modules::selfupdate {

inline constexpr std::string_view kName = "selfupdate";
inline constexpr std::string_view kWorkerSelfUpdate = "cmd:worker_self_update";
inline constexpr std::string_view kHandoverDrain = "cmd:handover_drain";
inline constexpr std::string_view kHandoverStatus = "cmd:handover_status";
inline constexpr std::string_view kHandoverAbort = "cmd:handover_abort";
inline constexpr std::string_view kHandoverAbortFinalize = "cmd:handover_abort_finalize";
inline constexpr std::string_view kProcessRuntimeText =
    "self-update unavailable in immutable process runtime";

struct SelfUpdateDeps {
  // This process's update facts and gateway, asked for on each update.
  std::function<tarn::selfupdate::UpdateServices()> services;
  std::function<std::string()> runtime_kind;  // default: engine_runtime_kind
  tarn::selfupdate::AbortFinalizeTimings abort_timings;
  std::chrono::milliseconds metrics_poll{100};
};

class SelfUpdateModule final : public link::Module {
 public:
  explicit SelfUpdateModule(SelfUpdateDeps deps);

  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  std::vector<rt::Task<void>> start(std::shared_ptr<const link::CommandContext> ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;

 private:
  SelfUpdateDeps deps_;
};

// "cmd:handover_status": the record (null without one), the systemd readiness found, the
// gateway's stream count and node-lock ownership.
json::Value handover_status_reply(const std::filesystem::path& runtime_dir,
                                  const tarn::selfupdate::UpdateServices& services,
                                  const tarn::selfupdate::SystemdHandoverReadiness& ready);

// The replacement's start-hook task: one "worker:handover_metric" per increase of the
// barrier-failure count, one "worker:handover_complete" once the takeover completes.
rt::Awaitable<void> report_handover_metrics(core::EventTarget target,
                                            std::filesystem::path runtime_dir,
                                            std::string generation, std::chrono::milliseconds poll);

}  // namespace tarn::modules::selfupdate
