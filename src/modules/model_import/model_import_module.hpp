// The `model_import` module: describes a folder on the node ("cmd:probe_model_folder"),
// imports chosen units of it into the primary model cache ("cmd:import_model_folder"),
// deletes chosen units from it ("cmd:delete_model_folder_units") and stops a running import
// ("cmd:cancel_model_import"). It is built for every controller session with its own
// registry of running imports (an import outlives the command that started it, and the
// same command sent again joins it); deletions take turns on one lock of the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/error_reports.hpp"
#include "import/operation.hpp"
#include "link/module.hpp"

namespace tarn::modules::model_import {

inline constexpr std::string_view kName = "model_import";
inline constexpr std::string_view kProbeModelFolder = "cmd:probe_model_folder";
inline constexpr std::string_view kImportModelFolder = "cmd:import_model_folder";
inline constexpr std::string_view kDeleteModelFolderUnits = "cmd:delete_model_folder_units";
inline constexpr std::string_view kCancelModelImport = "cmd:cancel_model_import";

// Called with the payload's path when a deletion's file work begins (true) and when it ends
// (false); tests watch deletions take turns there. None by default.
void set_cleanup_work_hook_for_testing(std::function<void(const std::string&, bool)> hook);

// The lock that runs the node's folder deletions one at a time, in the order they asked for
// it. One for the process, not one per session: a deletion whose session has ended holds it
// until its file work has ended, so a deletion sent again after a reconnect waits for it.
rt::AsyncMutex& model_folder_cleanup_lock();

// The failure domain the reply of a failed import carries, by the failure's kind.
std::optional<health::ErrorReportKind> import_failure_class(const import::ModelImportError& e);

class ModelImportModule final : public link::Module {
 public:
  ModelImportModule();
  std::string_view name() const override { return kName; }
  const std::vector<std::string_view>& commands() const override;
  rt::Awaitable<link::HandlerResult> handle(std::string_view command, json::Value payload,
                                            const link::CommandContext& ctx) override;
  rt::Awaitable<link::HandlerResult> handle_raw(std::string_view command, link::RawPayload payload,
                                                const link::CommandContext& ctx) override;
  link::ModuleStatus status(const link::CommandContext& ctx) const override;
  bool status_blocks() const override { return false; }
  // Cancels every running import of the session and returns once each has ended.
  rt::Awaitable<void> on_disconnect() override;

  const std::shared_ptr<import::ImportOperationRegistry>& registry() const { return registry_; }

 private:
  rt::Awaitable<link::HandlerResult> import_folder(std::string text,
                                                   const link::CommandContext& ctx);
  rt::Awaitable<link::HandlerResult> cancel_import(std::string text);
  rt::Awaitable<link::HandlerResult> delete_units(std::string text,
                                                  const link::CommandContext& ctx);

  std::shared_ptr<import::ImportOperationRegistry> registry_;
};

}  // namespace tarn::modules::model_import
