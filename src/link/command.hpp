// Command execution: one task per command finds the owning module, checks that it is
// available, runs its handler and queues the result as `worker:command_response`.
// `cmd:host_status` is answered here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "link/module.hpp"
#include "link/registry.hpp"
#include "link/services.hpp"

namespace tarn::link {

inline constexpr std::string_view kCommandResponseType = "worker:command_response";
inline constexpr std::string_view kHostStatusCommand = "cmd:host_status";

// {requestId, success, data | error}: data only on success, error only on failure.
struct CommandResponse {
  std::string request_id;  // empty when the command carried none
  std::optional<json::Value> data;
  std::optional<std::string> error;
  bool success() const { return !error.has_value(); }
  static CommandResponse ok(std::string request_id, json::Value data) {
    return {std::move(request_id), std::move(data), std::nullopt};
  }
  static CommandResponse fail(std::string request_id, std::string error) {
    return {std::move(request_id), std::nullopt, std::move(error)};
  }
};

json::Value to_json(const CommandResponse& r);
// The same for a response the caller gives up: its data moves into the object uncopied.
json::Value to_json(CommandResponse&& r);

// The outcome of one command without sending it: host status, "not implemented: {}",
// "capability unavailable: {} — {}", the handler's value or error text, or the text of a
// thread refusal (`rt::ThreadStartError`) that the status or the handler met. Module status
// and report calls may block (NVML, files), so they run on the blocking pool.
rt::Awaitable<HandlerResult> run_command(std::string_view type, RawPayload payload,
                                         SharedRegistry registry,
                                         std::shared_ptr<const CommandContext> ctx,
                                         std::shared_ptr<const LinkServices> services);

// The failure a thread refusal (`rt::ThreadStartError`: no thread for a handler's blocking
// work) is answered with, so that whoever waits for the handler's answer still gets one: the
// refusal's text, in the "unhandled" domain.
ModuleError thread_refusal_error(const rt::ThreadStartError& refusal);

// The reply of `cmd:host_status`.
json::Value build_host_status(const ModuleRegistry& registry, const CommandContext& ctx,
                              const HostStatusSources& sources);

// A command task (its log lines carry the command, request and correlation ids): runs the command
// and queues its response as a terminal event (2 s; on failure the reconnect signal is raised and
// the response is lost).
rt::Awaitable<void> execute_command(std::string type, std::string request_id, RawPayload payload,
                                    SharedRegistry registry,
                                    std::shared_ptr<const CommandContext> ctx,
                                    std::shared_ptr<const LinkServices> services,
                                    std::string correlation_id = "-");

}  // namespace tarn::link
