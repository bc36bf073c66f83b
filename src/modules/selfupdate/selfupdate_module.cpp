/*
 * Accepts the worker update command and the commands that steer a handover to a replacement
 * process, and builds their JSON replies. handle reads the payload, then either awaits the update
 * directly or packs the handover work into a job that owns its data and runs on the blocking pool.
 * The status command and the metrics task both read the handover record in the runtime directory.
 * start spawns that task when a handover generation is pending, and the task ends by itself once
 * the takeover is complete.
 */
#include "modules/selfupdate/selfupdate_module.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "engine/runtime_kind.hpp"
#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover/systemd.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/signature.hpp"
#include "selfupdate/update_marker.hpp"

namespace tarn::modules::selfupdate {

namespace su = tarn::selfupdate;
using link::HandlerResult;
using link::ModuleError;

namespace {

// A payload that is not an object gives the same empty result as one without the member, so handle
// reports both as a missing field.
std::optional<std::string> payload_text(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  return su::json_string_member(payload.get_object(), key);
}

// Keeps the key in the reply with a null value, so a reader can tell "no replacement yet" from a
// process id without testing for the key.
json::Value optional_u32(const std::optional<std::uint32_t>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

json::Value record_summary(const su::HandoverRecord& r) {
  json::Object o;
  o.emplace("generation", r.generation);
  o.emplace("state", su::handover_state_text(r.state));
  o.emplace("oldPid", r.old_pid);
  o.emplace("replacementPid", optional_u32(r.replacement_pid));
  o.emplace("oldGatewayPort", r.old_gateway_port);
  o.emplace("gatewayPort", r.gateway_port);
  o.emplace("activeStreams", r.active_streams);
  o.emplace("systemdBarrierFailures", r.systemd_barrier_failures);
  o.emplace("createdAtMs", r.created_at_ms);
  return json::Value(std::move(o));
}

// Runs in the replacement, not in the old worker: the handover environment must be present and
// must carry the generation the controller named. Only then is the state moved to DrainAuthorized.
// It is called from a blocking job in handle.
HandlerResult drain(const std::string& generation, const std::filesystem::path& runtime_dir) {
  auto env = su::read_handover_env();
  if (!env)
    return std::unexpected(ModuleError::message("this worker is not a handover replacement"));
  // A drain meant for another handover stops here, before any state changes. For example, a
  // command for generation "b" is refused by a replacement started for generation "a".
  if (env->generation != generation) {
    return std::unexpected(ModuleError::message("handover generation mismatch"));
  }
  if (auto ok = su::replacement_transition(runtime_dir, *env, su::HandoverState::DrainAuthorized);
      !ok) {
    return std::unexpected(su::handover_error_to_module_error(ok.error()));
  }
  json::Object reply;
  reply.emplace("ok", true);
  reply.emplace("generation", generation);
  return json::Value(std::move(reply));
}

void send_metric(const core::EventTarget& target, const std::string& generation,
                 std::uint64_t failures) {
  // A target without an event sink drops the metric quietly, so the polling task needs no check of
  // its own.
  if (!target.events) return;
  json::Object p;
  p.emplace("nodeId", target.node_id);
  p.emplace("generation", generation);
  p.emplace("systemdBarrierFailures", failures);
  target.events->offer_event("worker:handover_metric", json::Value(std::move(p)));
}

}  // namespace

// Fills in the default runtime_kind once, so status and handle can call it without a test.
// services gets no default here, which is why each use checks it and falls back to an empty
// UpdateServices; calling an empty std::function would throw.
SelfUpdateModule::SelfUpdateModule(SelfUpdateDeps deps) : deps_(std::move(deps)) {
  if (!deps_.runtime_kind) {
    deps_.runtime_kind = [] { return std::string(engine::engine_runtime_kind()); };
  }
}

const std::vector<std::string_view>& SelfUpdateModule::commands() const {
  static const std::vector<std::string_view> kCommands{
      kWorkerSelfUpdate, kHandoverDrain, kHandoverStatus, kHandoverAbort, kHandoverAbortFinalize};
  return kCommands;
}

link::ModuleStatus SelfUpdateModule::status(const link::CommandContext&) const {
  // The process runtime is answered first, before the services are asked for or the marker file is
  // read. handle refuses the update command with the same text.
  if (deps_.runtime_kind() == "process") return {kName, false, std::string(kProcessRuntimeText)};
  const bool key = su::embedded_update_public_key().has_value();
  constexpr std::string_view kNoKey = "not configured (no TARN_UPDATE_PUBKEY embedded)";
  const auto services = deps_.services ? deps_.services() : su::UpdateServices{};
  const auto marker = su::read_update_marker(su::update_marker_path(services.state_dir));
  std::string detail;
  // The order of the cases matters: without a signing key the detail says so even if a marker
  // exists. With a key, a rolled-back marker gives its reason, a fresh one says the update awaits
  // confirmation, and a missing marker or one in another state gives the plain text.
  if (!key) {
    detail = kNoKey;
  } else if (marker && marker->state == su::kMarkerRolledBack) {
    detail = fmt::format("rolled back after crash loop: {}", marker->rollback_reason.value_or(""));
  } else if (marker && marker->state == su::kMarkerFresh) {
    detail = "signing key present; update pending confirmation";
  } else {
    detail = "signing key present";
  }
  return {kName, key, std::move(detail)};
}

// Reads the record from disk, so handle calls it inside a blocking job. The readiness is passed in
// because finding it is awaited separately, before that job starts.
json::Value handover_status_reply(const std::filesystem::path& runtime_dir,
                                  const su::UpdateServices& services,
                                  const su::SystemdHandoverReadiness& ready) {
  json::Object o;
  auto record = su::read_handover_record(runtime_dir / su::kHandoverRecordFile);
  o.emplace("handover", record ? record_summary(*record) : json::Value(nullptr));
  json::Object systemd;
  systemd.emplace("required", ready.required);
  systemd.emplace("ready", ready.ready);
  systemd.emplace("detail", ready.detail);
  o.emplace("systemdHandover", std::move(systemd));
  // Without a gateway the stream count is reported as 0, so the key is present in every reply.
  const std::int64_t streams = services.gateway ? services.gateway->active_gateway_streams() : 0;
  o.emplace("localActiveStreams", static_cast<std::uint64_t>(streams));
  o.emplace("ownsKernelLock", su::owns_node_lock(services.node_lock));
  return json::Value(std::move(o));
}

// Tests the command text in turn and ends with an "owns no command" error for anything it does not
// know. The services are asked for anew on each call, so a command sees the current values and not
// those from construction time.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> SelfUpdateModule::handle(std::string_view command, json::Value payload,
                                                      const link::CommandContext& ctx) {
  const auto services = deps_.services ? deps_.services() : su::UpdateServices{};
  if (command == kWorkerSelfUpdate) {
    if (deps_.runtime_kind() == "process") {
      co_return std::unexpected(ModuleError::unavailable(std::string(kProcessRuntimeText)));
    }
    auto version = payload_text(payload, "version");
    if (!version || version->empty()) {
      co_return std::unexpected(
          ModuleError::bad_payload("cmd:worker_self_update requires version"));
    }
    // Asking for the build that already runs is a success and starts no update. With build id
    // "b7", a request for version "b7" replies alreadyCurrent, and any other text goes on to
    // self_update.
    if (*version == services.build_id) {
      json::Object reply;
      reply.emplace("ok", true);
      reply.emplace("alreadyCurrent", true);
      reply.emplace("version", *version);
      co_return json::Value(std::move(reply));
    }
    // The whole payload is moved on, not just the version. That is possible because payload_text
    // returned its own copy of the string.
    co_return co_await su::self_update(ctx.controller_urls, ctx.runtime_dir, std::move(payload),
                                       services);
  }
  if (command == kHandoverStatus) {
    // The blocking jobs are named first: g++ 12 mishandles a lambda temporary inside a
    // co_await operand.
    // systemctl's exit is awaited without a thread; the files are read on the pool.
    auto checking = su::systemd_handover_readiness_async();
    auto ready = co_await std::move(checking);
    // The job holds copies of the directory and services and takes over the readiness, so the pool
    // thread uses nothing from this coroutine's frame.
    auto job = [dir = ctx.runtime_dir, services, ready = std::move(ready)] {
      return handover_status_reply(dir, services, ready);
    };
    json::Value reply = co_await rt::spawn_blocking(std::move(job));
    co_return reply;
  }
  if (command == kHandoverDrain || command == kHandoverAbort || command == kHandoverAbortFinalize) {
    auto generation = payload_text(payload, "generation");
    if (!generation) {
      co_return std::unexpected(ModuleError::bad_payload("handover command requires generation"));
    }
    // The three lambdas have different types; std::function lets them share one variable and one
    // spawn below. Each captures its directory and generation by value, because it runs on another
    // thread.
    std::function<HandlerResult()> job;
    if (command == kHandoverDrain) {
      job = [dir = ctx.runtime_dir, g = *generation] { return drain(g, dir); };
    } else if (command == kHandoverAbort) {
      job = [dir = ctx.runtime_dir, g = *generation] { return su::request_handover_abort(dir, g); };
    } else {
      // Finalizing an abort also needs somewhere to send events and the configured timings, so
      // both are copied into the job.
      job = [dir = ctx.runtime_dir, g = *generation, target = ctx.event_target(),
             timings = deps_.abort_timings] {
        return su::accept_handover_abort_finalize(dir, g, target, timings);
      };
    }
    HandlerResult result = co_await rt::spawn_blocking(std::move(job));
    co_return result;
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

// The parameters are taken by value because the spawned task goes on after start has returned, and
// a reference to a caller's local would then dangle.
rt::Awaitable<void> report_handover_metrics(core::EventTarget target,
                                            std::filesystem::path runtime_dir,
                                            std::string generation,
                                            std::chrono::milliseconds poll) {
  const auto path = runtime_dir / su::kHandoverRecordFile;
  // Starting at 0 means a record without failures sends nothing. Only a rise over the last value
  // sent counts, and it sends the new total: polls that read 0, 2, 2, 3 send 2 and then 3.
  // Failures between two polls are merged into one event.
  std::uint64_t last = 0;
  for (;;) {
    auto record = co_await su::read_handover_record_async(path);
    if (record && record->systemd_barrier_failures > last) {
      last = record->systemd_barrier_failures;
      send_metric(target, generation, last);
    }
    // The record is read again after the flag is seen, because the count may have grown since the
    // read at the top of the loop. If the record is gone by then, the completion event carries 0.
    if (su::TakeoverComplete::is_set()) {
      auto final_record = co_await su::read_handover_record_async(path);
      su::send_handover_complete(target, generation,
                                 final_record ? final_record->systemd_barrier_failures : 0,
                                 std::nullopt);
      co_return;
    }
    co_await rt::sleep(poll);
  }
}
TARN_ASIO_FRAME_WARNING_ON

std::vector<rt::Task<void>> SelfUpdateModule::start(
    std::shared_ptr<const link::CommandContext> ctx) {
  // A worker with no pending handover generation returns an empty list and so runs no background
  // task for this module.
  std::vector<rt::Task<void>> tasks;
  auto generation = su::pending_handover_generation();
  if (!generation) return tasks;
  tasks.push_back(rt::spawn(report_handover_metrics(ctx->event_target(), ctx->runtime_dir,
                                                    std::move(*generation), deps_.metrics_poll)));
  return tasks;
}

}  // namespace tarn::modules::selfupdate
