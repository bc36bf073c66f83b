/*
 * Serves the four commands by parsing the payload, handing the work on and turning the outcome
 * into a JSON reply or a ModuleError. Probes and deletions run as jobs on the blocking pool with
 * their own copies of the request and the manifest, while an import is a spawned task that shares
 * its operation object with the registry. Cancelling looks that operation up by id, and a
 * disconnect goes through a snapshot of the registry; both signal the operation first and then
 * wait for its result. A deletion must hold the process-wide lock before its job is built.
 */
#include "modules/model_import/model_import_module.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <set>

#include "cache/blocking_job.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/test_hook.hpp"
#include "engine/runtime_kind.hpp"
#include "import/cleanup.hpp"
#include "import/engine.hpp"
#include "import/fs_text.hpp"
#include "import/source.hpp"
#include "import/validate.hpp"
#include "import/wire.hpp"
#include "manifest/store.hpp"

namespace tarn::modules::model_import {

namespace fs = std::filesystem;
using health::ErrorReportKind;
using import::ModelImportError;
using link::HandlerResult;
using link::ModuleError;

namespace {

constexpr std::string_view kAvailableDetail = "local model-folder import available";
constexpr std::string_view kProcessRuntimeDetail =
    "local model import unavailable in process runtime";
constexpr std::string_view kCleanupChanged = "model-folder cleanup source changed since the probe";

// A manifest that cannot be read becomes nullopt and the reason is dropped. Probes and deletions
// then go on and pass a null manifest pointer to the import functions.
std::optional<manifest::Manifest> read_session_manifest(const link::CommandContext& ctx) {
  auto m = manifest::read_manifest(ctx.manifest_path);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Turns the parser's error text into a bad_payload error, so each command reports malformed input
// the same way. The value is copied out, because the result is taken by const reference.
template <class T>
std::expected<T, ModuleError> read_payload(const import::Read<T>& r) {
  if (!r) return std::unexpected(ModuleError::bad_payload(r.error()));
  return *r;
}

// Attaches a failure domain only when import_failure_class finds one: an Io error becomes a
// message with StorageDisk, a Cancelled one a message without a domain.
ModuleError import_failure(const ModelImportError& e) {
  if (auto kind = import_failure_class(e)) return ModuleError::message(e.to_string(), *kind);
  return ModuleError::message(e.to_string());
}

// A function-local static is built on first use, so the setter and the notifier share one hook
// whatever the order in which static objects are initialised.
core::TestHook<const std::string&, bool>& cleanup_hook() {
  static core::TestHook<const std::string&, bool> hook;
  return hook;
}

void notify_cleanup_work(const std::string& path, bool begun) {
  cleanup_hook()(path, begun);
}

// Reports success each time it is asked, so the analyses that take it here are not stopped through
// it.
const import::ImportCancelHook kNeverCancelled = [] { return std::expected<void, std::string>{}; };

// A raw weights folder deleted as a whole, once it is still exactly what the probe saw.
std::expected<import::ModelFolderCleanupReply, ModuleError> delete_raw_folder(
    const std::optional<manifest::Manifest>& manifest,
    const import::DeleteModelFolderUnitsPayload& p) {
  const manifest::Manifest* m = manifest ? &*manifest : nullptr;
  // A raw folder is answered for by its first unit alone. at() throws on an empty list, where
  // operator[] would be undefined behaviour.
  const std::string unit = p.expected.units.at(0).id;
  const fs::path path(p.path);
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a link, and the S_ISLNK test further down
  // could then never be true.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT shows that the folder is gone. Another error, such as EACCES, leaves that open,
    // so it ends the deletion with a failure.
    if (errno != ENOENT) {
      return std::unexpected(ModuleError::message(
          fmt::format("cannot inspect cleanup source: {}", import::os_text(errno))));
    }
    // A folder that is already gone is not a success by itself: the check has to accept the
    // expected state first, and its error becomes the reply.
    if (auto ok = import::check_absent_cleanup_source(m, p.expected); !ok) {
      return std::unexpected(ok.error());
    }
    // The id goes into the second list here and into the first after a real removal, so the caller
    // can tell a folder that was already absent from one deleted now.
    return import::ModelFolderCleanupReply{{}, {unit}};
  }
  // A link standing where the probed folder was is not that folder: neither it nor what it
  // leads to is deleted.
  if (S_ISLNK(st.st_mode))
    return std::unexpected(ModuleError::message(std::string(kCleanupChanged)));
  // The folder is analysed again right before removal, because the client's expected answer comes
  // from an earlier probe and the content may have changed since.
  auto fresh = import::analyse_import_source(m, p.path, kNeverCancelled);
  if (!fresh) return std::unexpected(fresh.error());
  // The fresh answer is compared with the expected one as a whole, not just by unit id. A
  // difference ends the deletion before anything has been removed.
  if (fresh->response != p.expected) {
    return std::unexpected(ModuleError::message(std::string(kCleanupChanged)));
  }
  std::error_code ec;
  // Only the parent is resolved; the last component is joined back as it was given. With /a/link
  // pointing to /b, the path /a/link/models becomes /b/models, and models itself is not followed,
  // as it would be if the full path were made canonical.
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) {
    return std::unexpected(ModuleError::message(
        fmt::format("cannot remove raw model source: {}", import::os_text(ec))));
  }
  if (auto removed = core::remove_tree_nofollow(parent, parent / path.filename()); !removed) {
    return std::unexpected(
        ModuleError::message(fmt::format("cannot remove raw model source: {}", removed.error())));
  }
  return import::ModelFolderCleanupReply{{unit}, {}};
}

}  // namespace

void set_cleanup_work_hook_for_testing(std::function<void(const std::string&, bool)> hook) {
  cleanup_hook().set(std::move(hook));
}

rt::AsyncMutex& model_folder_cleanup_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

// The switch has no default, so a compiler that checks enum switches can point out a newly added
// kind. Kinds that return nullopt produce a reply without a domain.
std::optional<ErrorReportKind> import_failure_class(const ModelImportError& e) {
  switch (e.kind()) {
    case ModelImportError::Kind::Io:
      return ErrorReportKind::StorageDisk;
    case ModelImportError::Kind::Mismatch:
      return ErrorReportKind::ModelTransfer;
    case ModelImportError::Kind::Task:
    case ModelImportError::Kind::Lock:
      return ErrorReportKind::Unhandled;
    // Module and Weights errors wrap another error, and the domain is taken from that one. If the
    // wrapped error is absent, the result is nullopt.
    case ModelImportError::Kind::Module:
      return e.module_error() ? e.module_error()->domain() : std::nullopt;
    case ModelImportError::Kind::Weights:
      return e.weights_error() ? e.weights_error()->io_kind() : std::nullopt;
    case ModelImportError::Kind::Message:
    case ModelImportError::Kind::Cancelled:
    case ModelImportError::Kind::Serialize:
    case ModelImportError::Kind::Other:
      return std::nullopt;
  }
  // Reached only by a value outside the listed kinds, so that each path returns something.
  return std::nullopt;
}

// The registry is shared, not owned outright, because every spawned import receives a reference to
// it and may still be using it after the command has ended.
ModelImportModule::ModelImportModule()
    : registry_(std::make_shared<import::ImportOperationRegistry>()) {}

// The list is built once and returned by reference, so it stays valid for as long as the process
// uses it.
const std::vector<std::string_view>& ModelImportModule::commands() const {
  static const std::vector<std::string_view> kCommands{kProbeModelFolder, kImportModelFolder,
                                                       kDeleteModelFolderUnits, kCancelModelImport};
  return kCommands;
}

// Availability depends solely on the engine's runtime kind: "process" reports the module as
// unavailable with its own detail text, and other kinds report it as available.
link::ModuleStatus ModelImportModule::status(const link::CommandContext&) const {
  if (engine::engine_runtime_kind() == "process") {
    return {kName, false, std::string(kProcessRuntimeDetail)};
  }
  return {kName, true, std::string(kAvailableDetail)};
}

// Wraps the parsed value so that both entry points share one dispatch. The coroutine keeps the
// command as a view and ctx as a reference, so both must outlive the returned awaitable.
rt::Awaitable<HandlerResult> ModelImportModule::handle(std::string_view command,
                                                       json::Value payload,
                                                       const link::CommandContext& ctx) {
  return handle_raw(command, link::RawPayload(std::move(payload)), ctx);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<HandlerResult> ModelImportModule::handle_raw(std::string_view command,
                                                           link::RawPayload payload,
                                                           const link::CommandContext& ctx) {
  if (command == kProbeModelFolder) {
    auto request = read_payload(import::read_probe_model_folder_payload(payload.text));
    if (!request) co_return std::unexpected(std::move(request.error()));
    // A slow folder is walked on the blocking pool, so the session keeps answering pings.
    auto probe = [manifest = read_session_manifest(ctx), path = request->path] {
      auto a =
          import::analyse_import_source(manifest ? &*manifest : nullptr, path, kNeverCancelled);
      // Both returns name HandlerResult, because a lambda without a declared return type needs the
      // same type from each of them.
      if (!a) return HandlerResult(std::unexpect, std::move(a.error()));
      return HandlerResult(import::to_json(a->response));
    };
    auto probing = cache::run_blocking_job(std::move(probe), [](std::string why) {
      return HandlerResult(std::unexpect,
                           ModuleError::message(fmt::format("probe task failed: {}", why)));
    });
    co_return co_await std::move(probing);
  }
  // The text is moved into a by-value parameter, so the called coroutine owns it across its
  // suspensions.
  if (command == kImportModelFolder) {
    auto importing = import_folder(std::move(payload.text), ctx);
    co_return co_await std::move(importing);
  }
  if (command == kDeleteModelFolderUnits) {
    auto deleting = delete_units(std::move(payload.text), ctx);
    co_return co_await std::move(deleting);
  }
  if (command == kCancelModelImport) {
    auto cancelling = cancel_import(std::move(payload.text));
    co_return co_await std::move(cancelling);
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

// Validates the request, registers it or joins a running operation, and answers with that
// operation's result. Starter and joiner wait in the same way, so both get the outcome of one
// import.
rt::Awaitable<HandlerResult> ModelImportModule::import_folder(std::string text,
                                                              const link::CommandContext& ctx) {
  auto request = read_payload(import::read_import_model_folder_payload(text));
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (auto ok = import::validate_import_request(*request); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Validation comes first, so a refused request never enters the registry.
  auto admitted = registry_->register_or_join(import::ImportPlan::from(*request));
  if (!admitted) co_return std::unexpected(import_failure(admitted.error()));
  std::shared_ptr<import::ImportOperation> op = admitted->operation;
  // Only the command that created the operation starts the task. A joiner spawning one as well
  // would run the same import twice.
  if (admitted->started) {
    // The import belongs to the session, not to this command: dropping the command leaves it
    // running until it stores its result and leaves the registry.
    import::ImportEngineContext engine_ctx{ctx.event_target(), ctx.manifest_path};
    // The task gets its own shares of the operation and the registry, which keeps both alive when
    // this command's frame is gone.
    auto task =
        import::run_model_import(op->plan().operation_id, std::move(engine_ctx), op, registry_);
    (void)rt::spawn(std::move(task));
  }
  auto waiting = op->wait_result();
  import::ImportResult result = co_await std::move(waiting);
  if (!result) co_return std::unexpected(import_failure(*result.error()));
  co_return std::move(*result);
}

// An unknown id is not an error. If the operation is in the registry, the reply comes after its
// end with stopped true; if it has already left, the reply comes at once with stopped false.
rt::Awaitable<HandlerResult> ModelImportModule::cancel_import(std::string text) {
  auto request = read_payload(import::read_cancel_model_import_payload(text));
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (auto ok = import::validate_operation_id(request->operation_id); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  import::ModelImportCancelReply reply{request->operation_id, false};
  if (auto op = registry_->find(request->operation_id)) {
    op->cancel();
    // The result itself is dropped. stopped therefore means that the operation has ended, which
    // also covers an import that completed before the cancel took effect.
    auto waiting = op->wait_result();
    (void)co_await std::move(waiting);
    reply.stopped = true;
  }
  co_return import::to_json(reply);
}

rt::Awaitable<HandlerResult> ModelImportModule::delete_units(std::string text,
                                                             const link::CommandContext& ctx) {
  auto request = read_payload(import::read_delete_model_folder_units_payload(text));
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Checked before the lock is requested, so an invalid request is answered without waiting behind
  // other deletions.
  if (auto ok = import::validate_delete_request(*request); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Held until the file work has ended, also when the command is aborted meanwhile: the wait
  // for the job outlasts the abort.
  auto locking = model_folder_cleanup_lock().lock();
  const rt::AsyncMutex::Guard held = co_await std::move(locking);
  // Built only once the lock is held, so the manifest is read after the previous deletion's file
  // work has ended, not while this one was still queued.
  auto work = [manifest = read_session_manifest(ctx), payload = std::move(*request)]()
      -> std::expected<import::ModelFolderCleanupReply, ModuleError> {
    notify_cleanup_work(payload.path, true);
    std::expected<import::ModelFolderCleanupReply, ModuleError> done;
    // Raw weights are removed as one folder, so the selected ids are not consulted on this branch.
    // For other kinds the set folds repeated ids, so {a, b, a} selects a and b.
    if (payload.expected.kind == import::ImportSourceKind::RawWeights) {
      done = delete_raw_folder(manifest, payload);
    } else {
      const std::set<std::string, std::less<>> selected(payload.selected_unit_ids.begin(),
                                                        payload.selected_unit_ids.end());
      done = import::cleanup_model_folder_units(manifest ? &*manifest : nullptr, payload, selected);
    }
    notify_cleanup_work(payload.path, false);
    return done;
  };
  using Reply = std::expected<import::ModelFolderCleanupReply, ModuleError>;
  // The failure handler returns the same type as the job, so a job that failed to run and a
  // refused deletion leave through the same error path.
  auto deleting = cache::run_blocking_job(std::move(work), [](std::string why) {
    return Reply(std::unexpect, ModuleError::message(fmt::format("cleanup task failed: {}", why)));
  });
  auto reply = co_await std::move(deleting);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return import::to_json(*reply);
}

// All operations are told to cancel before the first wait, so they wind down side by side. With
// three imports needing two seconds each, that takes about two seconds; cancelling and waiting in
// a single loop would take about six.
rt::Awaitable<void> ModelImportModule::on_disconnect() {
  // The loops go over a copy, because operations leave the registry while this coroutine is
  // suspended. Without a snapshot there is nothing to go through.
  auto running = registry_->snapshot();
  if (!running) co_return;
  for (const auto& op : *running) op->cancel();
  for (const auto& op : *running) {
    auto waiting = op->wait_result();
    (void)co_await std::move(waiting);
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::model_import
