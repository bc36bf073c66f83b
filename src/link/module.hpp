// The interface of the command-handling modules and the context every handler receives.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"
#include "link/events.hpp"

namespace tarn::gpu {
class GpuBackend;
}

namespace tarn::link {

// The command error and result records live below the link so that the areas carrying out
// commands can build them without depending on the link.
using ModuleError = health::CommandError;
using HandlerResult = health::CommandResult;

// A command's payload: the parsed value, and its text as the controller wrote it. The parse
// keeps one of each repeated member, so readers that must refuse repeats read the text.
struct RawPayload {
  // From a value alone (tests, in-process callers): the text is its compact form.
  RawPayload(json::Value v) : value(std::move(v)), text(json::write(value)) {}  // NOLINT
  RawPayload(json::Value v, std::string t) : value(std::move(v)), text(std::move(t)) {}
  json::Value value;
  std::string text;
};

struct ModuleStatus {
  std::string_view name;
  bool available = true;
  std::string detail;
};

// One per session, immutable once built, shared by every handler and start hook.
struct CommandContext {
  std::string worker_id;
  std::vector<std::string> controller_urls;
  std::string cluster;
  std::string display_name;
  std::string health_bind;
  std::optional<std::filesystem::path> self_enroll_file;
  std::map<std::string, std::string> labels;
  std::uint16_t discovery_port = 48700;
  std::uint16_t health_port = 8001;
  bool discovery_enabled = false;
  std::filesystem::path manifest_path;
  std::filesystem::path runtime_dir;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::shared_ptr<gpu::GpuBackend> gpu;
  EventSender events;
  std::shared_ptr<rt::Notify> reconnect = std::make_shared<rt::Notify>();

  // The node and the events, as the areas that report for this session take them.
  core::EventTarget event_target() const { return {worker_id, events.sink(reconnect)}; }
};

class Module {
 public:
  virtual ~Module() = default;
  virtual std::string_view name() const = 0;
  virtual const std::vector<std::string_view>& commands() const = 0;
  virtual rt::Awaitable<HandlerResult> handle(std::string_view command, json::Value payload,
                                              const CommandContext& ctx) = 0;
  // What the link calls: modules whose payload readers refuse repeated members override it;
  // the others get the parsed value through `handle`.
  virtual rt::Awaitable<HandlerResult> handle_raw(std::string_view command, RawPayload payload,
                                                  const CommandContext& ctx) {
    return handle(command, std::move(payload.value), ctx);
  }
  // Spawns the module's per-session tasks; the session aborts them when it ends.
  virtual std::vector<rt::Task<void>> start(std::shared_ptr<const CommandContext>) { return {}; }
  virtual ModuleStatus status(const CommandContext& ctx) const = 0;
  // Whether status() may wait on something (a file, a device, a library call): the link then
  // asks it on the blocking pool before every command. A module whose status reads only its
  // own memory or the environment says no, and is asked in line, without the hop.
  virtual bool status_blocks() const { return true; }
  virtual rt::Awaitable<void> on_disconnect() { co_return; }
  virtual std::optional<json::Value> report(const CommandContext&) const { return std::nullopt; }
};

// "{module} owns no command {command}", the refusal of a command a module does not own.
std::string owns_no_command(std::string_view module, std::string_view command);

}  // namespace tarn::link
