/*
 * Routes the staging module's commands to handlers that read the payload, gather the cache roots
 * or session services they need, and hand the work to the staging and cache code. handle and
 * handle_raw both end in dispatch, which searches the route table for the command text. Handlers
 * take the payload by value and the context by reference, so the context must outlive the awaited
 * command. Two background tasks, begun by start, watch the model cache and the storage status
 * apart from any command.
 */
#include "modules/staging/staging_module.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include <fmt/format.h>

#include "cache/roots.hpp"
#include "cache/seed.hpp"
#include "cache/status.hpp"
#include "core/compiler.hpp"
#include "core/util.hpp"
#include "link/register.hpp"
#include "modules/staging/launch_services.hpp"
#include "modules/staging/stage_context.hpp"
#include "staging/audit.hpp"
#include "staging/cancel.hpp"
#include "staging/describe.hpp"
#include "staging/inventory.hpp"
#include "staging/operation.hpp"
#include "staging/payloads.hpp"
#include "staging/phase.hpp"
#include "staging/probe.hpp"
#include "staging/sweep.hpp"

namespace tarn::modules::staging {

namespace {

namespace ts = tarn::staging;
using link::HandlerResult;
using link::ModuleError;
using link::RawPayload;

using Command =
    std::function<rt::Awaitable<HandlerResult>(RawPayload payload, const link::CommandContext&)>;

// Parses the payload's text with the given reader and turns the reader's error into a bad payload.
// T is deduced from the function pointer, so a call names just the reader: read_record(payload,
// ts::read_stage_limits) gives the limits record or the error to return.
template <class T>
std::expected<T, ModuleError> read_record(const RawPayload& payload,
                                          ts::Read<T> (*read)(std::string_view)) {
  auto record = read(payload.text);
  if (!record) return std::unexpected(ModuleError::bad_payload(std::move(record.error())));
  return std::move(*record);
}

rt::Awaitable<HandlerResult> cancel_stage_resources(RawPayload payload,
                                                    const link::CommandContext& ctx) {
  auto command = read_record(payload, ts::read_stage_control);
  if (!command) co_return std::unexpected(std::move(command.error()));
  co_return co_await ts::cancel_stage_resources(std::move(*command), ctx.manifest_path,
                                                ctx.worker_id);
}

// Not a coroutine itself: it returns the awaitable that the staging code builds. The services
// refer to ctx, so ctx must live until that awaitable has finished, not just until this function
// returns.
rt::Awaitable<HandlerResult> stage_resources(RawPayload payload, const link::CommandContext& ctx) {
  return ts::stage_resources(std::move(payload.text), stage_command_services_for(ctx));
}

// The payload goes on as the controller wrote it; the launch reads it itself.
rt::Awaitable<HandlerResult> launch_recipe(RawPayload payload, const link::CommandContext& ctx) {
  return ts::launch_recipe(std::move(payload.text), launch_services_for(ctx));
}

// Needs neither payload nor context and awaits nothing; it is a coroutine with both parameters so
// that it fits the Command signature in the route table.
rt::Awaitable<HandlerResult> list_stage_operations(RawPayload, const link::CommandContext&) {
  co_return ts::list_stage_operations();
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> update_stage_limits(RawPayload payload, const link::CommandContext&) {
  auto limits = read_record(payload, ts::read_stage_limits);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  co_return co_await ts::update_stage_limits(std::move(*limits));
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<HandlerResult> extend_stage_sources(RawPayload payload, const link::CommandContext&) {
  auto extension = read_record(payload, ts::read_extend_sources);
  if (!extension) co_return std::unexpected(std::move(extension.error()));
  co_return ts::extend_stage_sources(*extension);
}

rt::Awaitable<HandlerResult> update_inference_pressure(RawPayload payload,
                                                       const link::CommandContext&) {
  auto pressure = read_record(payload, ts::read_inference_pressure);
  if (!pressure) co_return std::unexpected(std::move(pressure.error()));
  co_return ts::update_inference_pressure(*pressure);
}

rt::Awaitable<HandlerResult> refresh_cache_status(RawPayload, const link::CommandContext& ctx) {
  co_return co_await ts::refresh_cache_status(ctx.manifest_path);
}

// Works from the parsed value, where the handlers built on read_record use the raw text.
// RawPayload carries both, so each handler can take the form its reader expects.
rt::Awaitable<HandlerResult> pull_inventory(RawPayload payload, const link::CommandContext&) {
  co_return ts::pull_inventory(payload.value);
}

// No target lock and no stage operation.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> seed_to_origin(RawPayload payload, const link::CommandContext& ctx) {
  // The reader's error is returned as it is, without the bad payload wrapping that read_record
  // adds.
  auto request = cache::read_seed_request(payload.text);
  if (!request) co_return std::unexpected(std::move(request.error()));
  cache::SeedHooks hooks;
  // The hooks let the cache code verify weights, show activity and refresh the inventory through
  // the staging code. This one ignores its optional string argument and reduces a staging error to
  // text, the error type the hook must return.
  hooks.verify_weights =
      [&ctx](std::string id, cache::WeightsManifest manifest, std::optional<std::string>,
             std::filesystem::path dir) -> rt::Awaitable<std::expected<void, std::string>> {
    auto verified = co_await ts::verify_staged_weights(ctx.event_target(), std::move(id),
                                                       std::move(manifest), std::move(dir));
    if (!verified) co_return std::unexpected(verified.error().to_string());
    co_return std::expected<void, std::string>{};
  };
  hooks.send_phase_activity = [&ctx](const std::string& id) {
    ts::send_stage_phase_activity(ctx.event_target(), "staging_model",
                                  std::string("publishing to shared cache"), id, "");
  };
  hooks.refresh_inventory = ts::refresh_model_inventory;
  co_return co_await cache::seed_model_to_origin(ctx.event_target(), ctx.manifest_path,
                                                 std::move(*request), std::move(hooks));
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<HandlerResult> describe_model_files(RawPayload payload,
                                                  const link::CommandContext& ctx) {
  auto request = read_record(payload, ts::read_describe_model_files);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto describe = ts::describe_model_files(std::move(*request), ctx.manifest_path, ctx.worker_id);
  co_return co_await std::move(describe);
}

// Never fails: every outcome is inside the reply.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> probe_origin(RawPayload payload, const link::CommandContext& ctx) {
  // Reading the request has no error branch here, so the probe goes ahead with whatever request
  // the reader makes of the payload.
  ts::ProbeRequest request = ts::read_probe_request(payload.value);
  cache::CacheRoots roots = cache::current_cache_roots(ctx.manifest_path);
  auto probe = ts::probe_origin(std::move(request), std::move(roots.shared));
  json::Value reply = co_await std::move(probe);
  co_return reply;
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> scan_model_caches(RawPayload, const link::CommandContext& ctx) {
  // The roots are found before the job is made and stored in it by value. The scan itself touches
  // the disk, so it runs on the blocking pool and does not hold up the coroutine threads.
  auto job = [roots = cache::current_cache_roots(ctx.manifest_path)] {
    json::Array caches;
    for (const ts::CacheCandidate& c : ts::scan_model_caches(roots)) caches.push_back(to_json(c));
    return caches;
  };
  json::Object reply;
  reply["caches"] = co_await rt::spawn_blocking(std::move(job));
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> list_unowned_models(RawPayload, const link::CommandContext& ctx) {
  const cache::CacheRoots roots = cache::current_cache_roots(ctx.manifest_path);
  // Looks at the "hub" folder inside the primary cache: a host path of /data/cache gives
  // /data/cache/hub. The job keeps just that path, not the whole set of roots.
  auto job = [hub = std::filesystem::path(roots.primary.host_path) / "hub"] {
    return ts::list_unowned_models(hub);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}
TARN_ASIO_FRAME_WARNING_ON

// The text member `key`, else the bad payload "{key} is required". Beyond white space, an id
// with a control character is refused too: a NUL would end the path it forms early, naming
// another repository than the one the controller meant.
std::expected<std::string, ModuleError> required_text(const RawPayload& payload,
                                                      std::string_view key) {
  // One test covers a payload that is not an object, a missing key and a value that is not a
  // string; each gives the same "is required" error.
  const json::Object* o = payload.value.if_object();
  const json::Value* v = o ? o->if_contains(key) : nullptr;
  if (!v || !v->is_string()) {
    return std::unexpected(ModuleError::bad_payload(fmt::format("{} is required", key)));
  }
  std::string text(v->get_string());
  // Blank text returns before the character check, so "  " comes back as a value and not as an
  // error. A caller that needs real content tests for it, as delete_origin_model does.
  if (core::trim(text).empty()) return text;
  if (auto bad = core::check_repo_id_characters(text, key)) {
    return std::unexpected(ModuleError::bad_payload(std::move(*bad)));
  }
  return text;
}

// Deletes in a fixed order: the repository, the pending records beside it, the origin caches, then
// the inventory refresh. The reply from the first step is kept and returned at the end, after the
// later steps have succeeded.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> delete_origin_model(RawPayload payload,
                                                 const link::CommandContext& ctx) {
  auto repo_id = required_text(payload, "repoId");
  // A blank id becomes the same error as a missing one, so the single check that follows handles
  // both.
  if (repo_id && core::trim(*repo_id).empty()) {
    repo_id = std::unexpected(ModuleError::bad_payload("repoId is required"));
  }
  if (!repo_id) co_return std::unexpected(std::move(repo_id.error()));
  cache::CacheRoots roots = cache::current_cache_roots(ctx.manifest_path);
  // A copy goes to the deletion because roots is used again afterwards, for the pending records
  // and the inventory refresh.
  std::optional<manifest::SharedOrigin> origin = roots.shared;
  auto deletion = ts::delete_origin_repo(*repo_id, std::move(origin));
  auto reply = co_await std::move(deletion);
  // An error ends the command here with the records and caches untouched. The dereference of
  // roots.shared below relies on this: the deletion must have failed if no origin is set.
  if (!reply) co_return reply;
  // The records that seeds left waiting beside the repository go with it.
  auto pending = cache::remove_origin_pending_records(*roots.shared, std::move(*repo_id));
  if (auto removed = co_await std::move(pending); !removed) {
    co_return std::unexpected(ModuleError::message(std::move(removed.error())));
  }
  // The reset comes before the refresh, so the new inventory is not taken while entries from
  // before the deletion are still held.
  cache::reset_origin_caches();
  co_await ts::refresh_model_inventory(std::move(roots));
  co_return reply;
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<HandlerResult> delete_unowned_model(RawPayload payload,
                                                  const link::CommandContext& ctx) {
  // The path goes through the same check as an id, so one with a control character is refused
  // here, before any deletion is set up.
  auto path = required_text(payload, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Only describes the deletion. run_primary_deletion calls it with the hub folder and the in-use
  // check, so the handler does not work out either of them itself.
  ts::PrimaryDeletion deletion = [path = std::move(*path)](const std::filesystem::path& hub,
                                                           const ts::InUseCheck& in_use) {
    return ts::delete_unowned_repo(hub, path, in_use);
  };
  // The first argument is empty because this command names a path and not a repository id; the two
  // cached-model deletions pass their id there.
  auto run = ts::run_primary_deletion(std::nullopt, std::move(deletion), ctx.manifest_path,
                                      ctx.event_target());
  co_return co_await std::move(run);
}

rt::Awaitable<HandlerResult> delete_cached_model(RawPayload payload,
                                                 const link::CommandContext& ctx) {
  auto repo_id = required_text(payload, "repoId");
  if (!repo_id) co_return std::unexpected(std::move(repo_id.error()));
  // The id is copied into the closure because the original is moved into run_primary_deletion
  // below. Moving it here would leave that call with an emptied string.
  ts::PrimaryDeletion deletion = [repo_id = *repo_id](const std::filesystem::path& hub,
                                                      const ts::InUseCheck& in_use) {
    return ts::delete_cached_repo(hub, repo_id, in_use);
  };
  auto run = ts::run_primary_deletion(std::move(*repo_id), std::move(deletion), ctx.manifest_path,
                                      ctx.event_target());
  co_return co_await std::move(run);
}

// Removes one group of files from a cached repository, so it needs both the id and the group key.
// They are checked in that order: if both are missing, the error names repoId.
rt::Awaitable<HandlerResult> delete_cached_model_files(RawPayload payload,
                                                       const link::CommandContext& ctx) {
  auto repo_id = required_text(payload, "repoId");
  if (!repo_id) co_return std::unexpected(std::move(repo_id.error()));
  auto group_key = required_text(payload, "groupKey");
  if (!group_key) co_return std::unexpected(std::move(group_key.error()));
  // The id is needed twice and is copied, while the group key is used by the closure alone and can
  // be moved into it.
  ts::PrimaryDeletion deletion = [repo_id = *repo_id, group_key = std::move(*group_key)](
                                     const std::filesystem::path& hub,
                                     const ts::InUseCheck& in_use) {
    return ts::delete_cached_group(hub, repo_id, group_key, in_use);
  };
  auto run = ts::run_primary_deletion(std::move(*repo_id), std::move(deletion), ctx.manifest_path,
                                      ctx.event_target());
  co_return co_await std::move(run);
}

// No target lock: the controller's advice and the census guard what runs.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> evict_stale(RawPayload payload, const link::CommandContext& ctx) {
  ts::SweepContext c;
  c.manifest_path = ctx.manifest_path;
  c.runtime_dir = ctx.runtime_dir;
  c.target = ctx.event_target();
  // Takes just the advice callback from a temporary stage context. That works because the callback
  // refers to ctx and not to the temporary, which is gone after this line.
  c.advice = stage_context_for(ctx).advice;
  c.report_images = [&ctx]() -> rt::Awaitable<void> { co_await link::report_local_images(ctx); };
  // The clock and the census are handed over as functions, not as values read now, so the sweep
  // can call them at the moment it needs an answer.
  c.now = ts::unix_now_secs;
  c.census = ts::workload_census;
  auto sweep = ts::evict_stale(ts::read_sweep_days(payload.value), std::move(c));
  co_return co_await std::move(sweep);
}
TARN_ASIO_FRAME_WARNING_ON

struct Route {
  // A view and not a string: the table is filled from string literals, which live as long as the
  // program. Text built at run time would dangle here.
  std::string_view type;
  Command run;
};

// The dispatch table in match order; commands join it as they are built.
const std::vector<Route>& routes() {
  static const std::vector<Route> table = {
      {"cmd:stage_resources", stage_resources},
      {"cmd:cancel_stage_resources", cancel_stage_resources},
      {"cmd:list_stage_operations", list_stage_operations},
      {"cmd:update_stage_limits", update_stage_limits},
      {"cmd:extend_stage_sources", extend_stage_sources},
      {"cmd:update_inference_pressure", update_inference_pressure},
      {"cmd:launch_recipe", launch_recipe},
      {"cmd:refresh_cache_status", refresh_cache_status},
      {"cmd:describe_model_files", describe_model_files},
      {"cmd:probe_origin", probe_origin},
      {"cmd:scan_model_caches", scan_model_caches},
      {"cmd:list_unowned_models", list_unowned_models},
      {"cmd:delete_unowned_model", delete_unowned_model},
      {"cmd:delete_cached_model", delete_cached_model},
      {"cmd:delete_cached_model_files", delete_cached_model_files},
      {"cmd:delete_origin_model", delete_origin_model},
      {"cmd:evict_stale", evict_stale},
      {"cmd:seed_model_to_origin", seed_to_origin},
      {"cmd:pull_inventory", pull_inventory},
  };
  return table;
}

// The module's command types in the order it lists them.
constexpr std::array<std::string_view, 19> kCommandOrder = {"cmd:stage_resources",
                                                            "cmd:cancel_stage_resources",
                                                            "cmd:list_stage_operations",
                                                            "cmd:update_stage_limits",
                                                            "cmd:extend_stage_sources",
                                                            "cmd:update_inference_pressure",
                                                            "cmd:launch_recipe",
                                                            "cmd:refresh_cache_status",
                                                            "cmd:describe_model_files",
                                                            "cmd:probe_origin",
                                                            "cmd:scan_model_caches",
                                                            "cmd:list_unowned_models",
                                                            "cmd:delete_unowned_model",
                                                            "cmd:delete_cached_model",
                                                            "cmd:delete_cached_model_files",
                                                            "cmd:delete_origin_model",
                                                            "cmd:evict_stale",
                                                            "cmd:seed_model_to_origin",
                                                            "cmd:pull_inventory"};

// Takes the command and payload by value so that they live in the coroutine frame across
// suspensions. The context is still a reference and must outlive the command.
rt::Awaitable<HandlerResult> dispatch(std::string command, RawPayload payload,
                                      const link::CommandContext& ctx) {
  // The first entry whose type matches runs, and the payload is moved into it. A second entry with
  // the same type would not be reached. A command that matches no entry falls through to the "owns
  // no command" error.
  for (const Route& route : routes()) {
    if (route.type == command) co_return co_await route.run(std::move(payload), ctx);
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

}  // namespace

// Lists the types from kCommandOrder that also have a route, built once on the first call. A new
// command therefore needs an entry in both tables and a larger array size: with a route alone it
// would run but not be listed, and with an order entry alone it would be left out of the list.
const std::vector<std::string_view>& StagingModule::commands() const {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> types;
    for (std::string_view type : kCommandOrder) {
      const bool built = std::any_of(routes().begin(), routes().end(),
                                     [&](const Route& r) { return r.type == type; });
      if (built) types.push_back(type);
    }
    return types;
  }();
  return list;
}

// Wraps the parsed value as a RawPayload so that both entry points follow one path. Handlers may
// then use the payload's text or its value whichever way the command came in.
rt::Awaitable<HandlerResult> StagingModule::handle(std::string_view command, json::Value payload,
                                                   const link::CommandContext& ctx) {
  return handle_raw(command, RawPayload(std::move(payload)), ctx);
}

rt::Awaitable<HandlerResult> StagingModule::handle_raw(std::string_view command, RawPayload payload,
                                                       const link::CommandContext& ctx) {
  // The command text is copied: the coroutine may outlive the caller's view of it.
  return dispatch(std::string(command), std::move(payload), ctx);
}

// Starts both long-running tasks at once and returns their handles to the caller. Unlike the
// self-update module, it does so without any condition.
std::vector<rt::Task<void>> StagingModule::start(std::shared_ptr<const link::CommandContext> ctx) {
  std::vector<rt::Task<void>> tasks;
  tasks.push_back(rt::spawn(
      tarn::staging::watch_model_cache(ctx->runtime_dir, ctx->manifest_path, ctx->event_target())));
  tasks.push_back(rt::spawn(tarn::staging::storage_status_task(ctx->manifest_path)));
  return tasks;
}

// The flag is true in each case; the state of the cache directory shows only in the detail text.
link::ModuleStatus StagingModule::status(const link::CommandContext& ctx) const {
  const cache::CacheRoots roots = cache::current_cache_roots(ctx.manifest_path);
  return {kName, true, primary_cache_detail(roots.primary.host_path)};
}

// Uses the error-code forms of the filesystem calls, so a bad path gives a text and not an
// exception. exists also returns false when the path cannot be examined, so that case reads as
// missing too.
std::string primary_cache_detail(const std::filesystem::path& primary) {
  std::error_code ec;
  if (!std::filesystem::exists(primary, ec)) {
    return fmt::format("primary cache dir missing: {}", primary.string());
  }
  // Opening an iterator is the readability test; its entries are not used. A path that exists but
  // is a plain file fails here as well and is reported as not readable.
  std::filesystem::directory_iterator it(primary, ec);
  if (ec) return fmt::format("primary cache dir not readable: {}", primary.string());
  return fmt::format("cache ready: {}", primary.string());
}

}  // namespace tarn::modules::staging
