#include "link/command.hpp"

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "link/outbound.hpp"

namespace tarn::link {

namespace {
constexpr std::string_view kCommandLog = "connection";
}

namespace {

template <class Response>
json::Value response_json(Response&& r) {
  json::Object o;
  o.reserve(3);
  o.emplace("requestId", r.request_id);
  o.emplace("success", r.success());
  if (r.error) {
    o.emplace("error", *r.error);
  } else if (r.data) {
    o.emplace("data", *std::forward<Response>(r).data);
  } else {
    o.emplace("data", nullptr);
  }
  return o;
}

// A module's status may ask a source that stops answering (the GPU library, a disk, the
// buses): every command asking meanwhile would hold one more thread, so the statuses of one
// module share a lane of a few. The lane is the module's own, so a stuck source holds only
// the commands of the modules that ask it. Keyed by name: a session's registry is rebuilt at
// every connection, and a lane bounds the process, not one session.
constexpr unsigned kStatusLaneLimit = 4;

const rt::DetachedLane* module_status_lane(std::string_view module) {
  static std::mutex m;
  static std::map<std::string, rt::DetachedLane, std::less<>> lanes;
  const std::lock_guard lock(m);
  auto it = lanes.find(module);
  if (it == lanes.end()) {
    it = lanes.try_emplace(std::string(module), kStatusLaneLimit).first;
  }
  return &it->second;
}

// The host status asks every module's status in turn: its lane is shared with no module, so
// host statuses stuck behind one module never hold another module's commands.
const rt::DetachedLane* host_status_lane() {
  static const rt::DetachedLane lane(kStatusLaneLimit);
  return &lane;
}

}  // namespace

json::Value to_json(const CommandResponse& r) {
  return response_json(r);
}

json::Value to_json(CommandResponse&& r) {
  return response_json(std::move(r));
}

json::Value build_host_status(const ModuleRegistry& registry, const CommandContext& ctx,
                              const HostStatusSources& sources) {
  json::Object o;
  o.emplace("available", true);
  o.emplace("version", sources.build_id ? sources.build_id() : std::string());
  json::Value build_info(nullptr);
  if (sources.build_info) {
    if (auto bi = sources.build_info()) build_info = std::move(*bi);
  }
  o.emplace("buildInfo", std::move(build_info));
  // Asked twice, as the two members are computed independently.
  const auto blocker = [&]() -> std::optional<std::optional<std::string>> {
    if (!sources.nvml_write_blocker) return std::nullopt;
    return sources.nvml_write_blocker(ctx);
  };
  const auto first = blocker();
  o.emplace("nvmlWriteSupported", first.has_value() && !first->has_value());
  const auto second = blocker();
  o.emplace("nvmlWriteBlocker", second && *second ? json::Value(**second) : json::Value(nullptr));
  json::Value manifest(nullptr);
  if (sources.manifest_summary) {
    if (auto m = sources.manifest_summary(ctx.manifest_path)) manifest = std::move(*m);
  }
  o.emplace("manifest", std::move(manifest));
  json::Array modules;
  for (const auto& m : registry) {
    ModuleStatus st = m->status(ctx);
    json::Object entry;
    entry.emplace("name", st.name);
    entry.emplace("available", st.available);
    entry.emplace("detail", st.detail);
    if (auto rep = m->report(ctx); rep && rep->is_object()) {
      for (const auto& kv : rep->get_object()) entry[kv.key()] = kv.value();
    }
    modules.emplace_back(std::move(entry));
  }
  o.emplace("modules", std::move(modules));
  return o;
}

namespace {

// run_command's steps; a thread refusal from any of them is answered by run_command.
rt::Awaitable<HandlerResult> dispatch_command(std::string_view type, RawPayload payload,
                                              SharedRegistry registry,
                                              std::shared_ptr<const CommandContext> ctx,
                                              std::shared_ptr<const LinkServices> services) {
  // The closures own what they use: an aborted command stops waiting, not the pool's work.
  // They are named before the co_await: GCC 12 destroys a capturing lambda written inline in
  // a co_await expression twice.
  if (type == kHostStatusCommand) {
    auto host_status = [registry, ctx, services]() -> HandlerResult {
      static const HostStatusSources kNone;
      return build_host_status(*registry, *ctx, services ? services->host_status : kNone);
    };
    co_return co_await rt::spawn_blocking_detached(host_status_lane(), std::move(host_status));
  }
  auto module = find_module(*registry, type);
  if (!module) {
    co_return std::unexpected(ModuleError::message(fmt::format("not implemented: {}", type)));
  }
  ModuleStatus st;
  if (module->status_blocks()) {
    auto status = [module, ctx] { return module->status(*ctx); };
    st =
        co_await rt::spawn_blocking_detached(module_status_lane(module->name()), std::move(status));
  } else {
    st = module->status(*ctx);
  }
  if (!st.available) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("capability unavailable: {} — {}", module->name(), st.detail)));
  }
  co_return co_await module->handle_raw(type, std::move(payload), *ctx);
}

}  // namespace

ModuleError thread_refusal_error(const rt::ThreadStartError& refusal) {
  return ModuleError::message(refusal.what(), health::ErrorReportKind::Unhandled);
}

rt::Awaitable<HandlerResult> run_command(std::string_view type, RawPayload payload,
                                         SharedRegistry registry,
                                         std::shared_ptr<const CommandContext> ctx,
                                         std::shared_ptr<const LinkServices> services) {
  try {
    co_return co_await dispatch_command(type, std::move(payload), std::move(registry),
                                        std::move(ctx), std::move(services));
  } catch (const rt::ThreadStartError& e) {
    // No thread for the status or for the handler's blocking work: the command fails saying
    // so, and the controller still gets its response.
    co_return std::unexpected(thread_refusal_error(e));
  }
}

rt::Awaitable<void> execute_command(std::string type, std::string request_id, RawPayload payload,
                                    SharedRegistry registry,
                                    std::shared_ptr<const CommandContext> ctx,
                                    std::shared_ptr<const LinkServices> services,
                                    std::string correlation_id) {
  log::info(kCommandLog, "executing controller command",
            {{"cmd", type}, {"request_id", request_id}, {"correlation_id", correlation_id}});
  HandlerResult result = co_await run_command(type, std::move(payload), registry, ctx, services);
  CommandResponse response =
      result ? CommandResponse::ok(std::move(request_id), std::move(*result))
             : CommandResponse::fail(std::move(request_id), result.error().to_string());
  WsMessage event = make_event(std::string(kCommandResponseType), to_json(std::move(response)));
  // Room in the queue is the usual case: the response goes in at once, without the steps of
  // a bounded wait.
  if (ctx->events.try_send_envelope(event)) co_return;
  co_await send_terminal_envelope(std::move(event), *ctx);
}

}  // namespace tarn::link
