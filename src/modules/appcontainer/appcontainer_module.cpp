/*
 * Turns four controller commands into work on the node's application container. handle refuses
 * everything in the process runtime, reads the manifest once, checks what the command needs and
 * packs the work into a job that owns its inputs; run_job moves that job to the blocking pool and
 * turns its outcome into a handler result. Two commands go further: an update on a node without an
 * application becomes a self-update of the worker, and a successful manifest patch is followed by
 * an inventory refresh. Nothing is shared between commands except the options fixed at
 * construction.
 */
#include "modules/appcontainer/appcontainer_module.hpp"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "docker/images.hpp"
#include "engine/runtime_kind.hpp"
#include "manifest/install.hpp"
#include "manifest/store.hpp"
#include "staging/inventory.hpp"

namespace tarn::modules::appcontainer {
namespace {

namespace fs = std::filesystem;
using link::HandlerResult;
using link::ModuleError;
using JobResult = std::expected<json::Value, std::string>;

constexpr std::string_view kLogTarget = "appcontainer";

bool is_process_runtime() {
  return engine::engine_runtime_kind() == "process";
}

// An unreadable manifest and one with a blank image get the same answer; the text of the read
// error is dropped. On success the caller receives its own copy of the manifest.
std::expected<manifest::Manifest, ModuleError> require_app_container(
    const std::expected<manifest::Manifest, std::string>& read) {
  if (!read || !tarn::apps::is_non_blank(read->image)) {
    return std::unexpected(ModuleError::message(std::string(kNoAppContainerError)));
  }
  return *read;
}

// Jobs and their awaitables are named before each co_await: g++ 12 mishandles lambda
// temporaries inside the expression.
// Runs a blocking job; an error result is a plain message, an escaping exception
// "apply task panicked: {}". Each job owns what it reads and takes the application's apply
// lock inside itself, so a command aborted with its session lets it finish alone: minutes of
// docker work (a pull, a health wait) must not hold up the session's teardown.
TARN_ASIO_FRAME_WARNING_OFF
template <class F>
rt::Awaitable<HandlerResult> run_job(F job) {
  // The captured job is const inside this lambda, so a job must be callable as const: one written
  // as a mutable lambda would not compile here.
  auto guarded = [job = std::move(job)]() -> JobResult {
    try {
      return job();
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("apply task panicked: {}", e.what()));
    } catch (...) {
      return std::unexpected(std::string("apply task panicked: unknown failure"));
    }
  };
  auto blocking = rt::spawn_blocking_detached(std::move(guarded));
  // The pool's result is awaited here, so the coroutine yields its thread while the job runs.
  JobResult r = co_await std::move(blocking);
  if (!r) co_return std::unexpected(ModuleError::message(std::move(r.error())));
  co_return std::move(*r);
}
TARN_ASIO_FRAME_WARNING_ON

const json::Value* member(const json::Value& payload, std::string_view key) {
  // Gives null when the payload is no object or lacks the key. A key whose value is JSON null
  // still gives a pointer, which callers must test for. The pointer refers into the payload and
  // dies with it.
  return payload.is_object() ? payload.as_object().if_contains(key) : nullptr;
}

// Handed to run_manifest_patch as its callback: it takes a manifest and the recorded folder, if
// any, and resolves them to the local models path.
std::string local_models_folder(const manifest::Manifest& m,
                                const std::optional<std::string>& recorded) {
  return cache::resolve_cache_roots(&m, recorded, false).local_models_path();
}

}  // namespace

// Blocks for as long as the pull takes, so handle calls it through run_job. The reply is built up
// front and gets its "pulled" member on the path taken; a failed pull discards it and returns text
// naming the image.
std::expected<json::Value, std::string> prefetch_release_image(const std::string& image,
                                                               const fs::path& runtime_dir,
                                                               tarn::apps::PullLimits limits) {
  json::Object reply;
  reply["ok"] = true;
  reply["image"] = image;
  // An image already on the node ends the work here, before the pull and before mark_image_used.
  if (tarn::apps::image_present(image)) {
    log::info(kLogTarget, "release image already present (VER-28)", {{"image", image}});
    reply["pulled"] = false;
    return json::Value(std::move(reply));
  }
  // A steady clock keeps the logged time right when the wall clock is changed during a long pull.
  // The cast to seconds cuts off fractions, so 90.9 s is logged as 90.
  const auto start = std::chrono::steady_clock::now();
  if (auto pulled = tarn::apps::pull_image_capped(image, limits); !pulled) {
    return std::unexpected(fmt::format("prefetch of {} failed: {}", image, pulled.error()));
  }
  docker::mark_image_used(runtime_dir, image);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  log::info(kLogTarget, "release image prefetched (VER-28)",
            {{"image", image}, {"secs", static_cast<std::uint64_t>(secs.count())}});
  reply["pulled"] = true;
  return json::Value(std::move(reply));
}

const std::vector<std::string_view>& AppContainerModule::commands() const {
  // Built once and returned by reference. A command added here also needs a branch in handle, or
  // it ends in the "owns no command" error.
  static const std::vector<std::string_view> kCommands{kHostApply, kHostUpdate, kHostPrefetch,
                                                       kHostManifest};
  return kCommands;
}

link::ModuleStatus AppContainerModule::status(const link::CommandContext& ctx) const {
  if (is_process_runtime()) {
    return {kName, false, "host application controls unavailable in process runtime"};
  }
  // The manifest is read again on each call, so a patch shows in the next status. A node without
  // an application still reports true, because update and manifest patch work there too.
  auto m = manifest::read_manifest(ctx.manifest_path);
  const bool configured = m && tarn::apps::is_non_blank(m->image);
  return {kName, true,
          configured ? "app container configured" : "inert (no app container in manifest)"};
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> AppContainerModule::handle(std::string_view command,
                                                        json::Value payload,
                                                        const link::CommandContext& ctx) {
  // Comes before the command is looked at, so in the process runtime even an unknown command gets
  // this error.
  if (is_process_runtime()) {
    co_return std::unexpected(ModuleError::unavailable(
        "host application and self-update unavailable in process runtime"));
  }
  // A failed read is not an error yet, since the commands differ: apply and prefetch refuse it,
  // update turns to the self-update, and the manifest patch never looks at this value.
  const auto read = manifest::read_manifest(ctx.manifest_path);
  // These copies are what the jobs capture. A job can outlive an aborted command, and with it ctx
  // and this frame, so it must not hold references to either.
  const fs::path runtime_dir = ctx.runtime_dir;
  const fs::path record = tarn::apps::apply_record_path(ctx.manifest_path);
  const auto options = options_;
  if (command == kHostApply) {
    auto m = require_app_container(read);
    if (!m) co_return std::unexpected(m.error());
    auto job = [m = std::move(*m), runtime_dir, record, options] {
      return tarn::apps::apply_app_container(m, runtime_dir, record, tarn::apps::ApplyMode{},
                                             options.probe, options.limits);
    };
    auto pending = run_job(std::move(job));
    co_return co_await std::move(pending);
  }
  if (command == kHostUpdate) {
    if (!read || !tarn::apps::is_non_blank(read->image)) {
      // The node runs no application: the worker updates itself.
      auto services =
          options.update_services ? options.update_services() : tarn::selfupdate::UpdateServices{};
      // Moving the payload is fine here because this branch returns; the snapshot option below is
      // read only on the other path.
      co_return co_await tarn::selfupdate::self_update(ctx.controller_urls, runtime_dir,
                                                       std::move(payload), std::move(services));
    }
    // Left out or null, the snapshot is taken; only a literal false turns it off. A string such as
    // "false" is rejected rather than guessed at, so a mistyped payload cannot skip the snapshot.
    bool snapshot = true;
    if (const auto* v = member(payload, "snapshotDatabase"); v && !v->is_null()) {
      if (!v->is_bool()) {
        co_return std::unexpected(ModuleError::bad_payload(fmt::format(
            "cmd:host_update snapshotDatabase must be a boolean, not {}", json::write(*v))));
      }
      snapshot = v->as_bool();
    }
    auto job = [m = *read, runtime_dir, record, snapshot, options] {
      return tarn::apps::update_app_container(m, runtime_dir, record, snapshot, options.probe,
                                              options.limits);
    };
    auto pending = run_job(std::move(job));
    co_return co_await std::move(pending);
  }
  if (command == kHostPrefetch) {
    // The manifest serves only as a gate: the image to fetch comes from the payload and may differ
    // from the one the manifest names.
    if (auto m = require_app_container(read); !m) co_return std::unexpected(m.error());
    const auto* image = member(payload, "image");
    if (!image || !image->is_string() || image->as_string().empty()) {
      co_return std::unexpected(ModuleError::bad_payload("cmd:host_prefetch requires an image"));
    }
    auto job = [image = std::string(image->as_string()), runtime_dir, options] {
      return prefetch_release_image(image, runtime_dir, options.limits.pull);
    };
    auto pending = run_job(std::move(job));
    co_return co_await std::move(pending);
  }
  if (command == kHostManifest) {
    // Only the presence of the member is tested; its value goes to run_manifest_patch as it
    // stands.
    const auto* patch = member(payload, "patch");
    if (!patch) {
      co_return std::unexpected(
          ModuleError::message("cmd:host_manifest requires a 'patch' object"));
    }
    const fs::path manifest_path = ctx.manifest_path;
    // The patch is copied out of the payload because the pointer from member() would not survive
    // an aborted command.
    auto job = [patch = *patch, manifest_path]() -> JobResult {
      auto r = manifest::run_manifest_patch(manifest_path, patch, local_models_folder);
      if (!r) return std::unexpected(std::move(r.error()));
      return json::Value(std::move(*r));
    };
    auto pending = run_job(std::move(job));
    auto patched = co_await std::move(pending);
    // A refused patch returns its error at once, without an inventory refresh.
    if (!patched) co_return patched;
    // Changed cache disks show in the inventory at once.
    auto roots = cache::current_cache_roots(manifest_path);
    auto refresh = staging::refresh_model_inventory(std::move(roots));
    co_await std::move(refresh);
    co_return patched;
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::appcontainer
