#include "selfupdate/update.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/shutdown_signal.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"
#include "selfupdate/binary_swap.hpp"
#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/handover/systemd.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/signature.hpp"
#include "selfupdate/update_marker.hpp"

extern char** environ;

namespace tarn::selfupdate {

namespace {

constexpr std::string_view kUpdateLog = "selfupdate";

using health::CommandError;
using health::CommandResult;

std::unexpected<CommandError> update_refuse(std::string text) {
  return std::unexpected(CommandError::message(std::move(text)));
}

// Held from the start of a preparation to its reply; never waited for.
rt::AsyncMutex& update_lock() {
  static rt::AsyncMutex lock;
  return lock;
}

core::TestHook<>& install_hook() {
  static core::TestHook<> hook;
  return hook;
}

// Raised once a restart has been answered, never lowered: the process is about to end, and
// a later update would replace the rollback copy of the build that is running with one
// that never ran.
std::atomic<bool>& restart_pending() {
  static std::atomic<bool> pending{false};
  return pending;
}

void exit_now(int status) {
  core::end_process(status);
}

rt::Awaitable<void> exit_after_restart_delay(std::chrono::milliseconds delay,
                                             std::function<void(int)> exit_process) {
  co_await rt::sleep(delay);
  exit_process(0);
}

// The new executable and its signature text, with the digest of a staged file when it was
// read from disk, and the staged pair's paths when those files were the source.
struct Fetched {
  std::optional<ReleaseArtifact> staged;
  std::string downloaded;
  std::string signature;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> staged_paths;
  const std::string& bytes() const { return staged ? staged->bytes : downloaded; }
};

rt::Awaitable<std::expected<std::string, CommandError>> download(std::string url,
                                                                 std::uint64_t cap) {
  auto body = co_await download_capped(std::move(url), cap);
  if (!body) co_return std::unexpected(CommandError::message(std::move(body.error())));
  co_return std::move(*body);
}

rt::Awaitable<std::expected<std::string, CommandError>> download_signature(std::string url) {
  auto text = co_await download(std::move(url), kSignatureCap);
  if (text && !core::is_valid_utf8(*text)) {
    co_return update_refuse(fmt::format("signature not UTF-8: {}", "invalid UTF-8 sequence"));
  }
  co_return text;
}

rt::Awaitable<std::expected<Fetched, CommandError>> fetch_from_url(const UpdateRequest& req) {
  Fetched out;
  auto bytes = co_await download(*req.url, kExecutableCap);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  out.downloaded = std::move(*bytes);
  if (req.signature) {
    out.signature = *req.signature;
    co_return out;
  }
  auto sig = co_await download_signature(req.signature_url.value_or(*req.url + ".minisig"));
  if (!sig) co_return std::unexpected(std::move(sig.error()));
  out.signature = std::move(*sig);
  co_return out;
}

// The staged pair is read like any controller-named file: without blocking on a FIFO,
// regular files only, within the download caps.
rt::Awaitable<std::expected<Fetched, CommandError>> fetch_staged(std::filesystem::path binary,
                                                                 std::filesystem::path signature) {
  auto job = [binary, signature]() -> std::expected<Fetched, CommandError> {
    auto artifact = read_release_artifact(binary, kExecutableCap);
    if (!artifact) {
      return std::unexpected(CommandError::bad_payload(fmt::format(
          "cannot read new binary {}: {}", binary.string(), artifact.error().to_string())));
    }
    auto text = core::read_named_file(signature, kSignatureCap);
    if (!text || !core::is_valid_utf8(*text)) {
      const std::string why =
          text ? std::string("stream did not contain valid UTF-8") : text.error().to_string();
      return std::unexpected(CommandError::bad_payload(
          fmt::format("cannot read signature {}: {}", signature.string(), why)));
    }
    Fetched out;
    out.staged = std::move(*artifact);
    out.signature = std::move(*text);
    out.staged_paths.emplace(binary, signature);
    return out;
  };
  // Jobs are named before their co_await: g++ 12 may destroy lambda temporaries there twice.
  auto read = co_await rt::spawn_blocking(std::move(job));
  co_return read;
}

rt::Awaitable<std::expected<Fetched, CommandError>> fetch_sources(
    const UpdateRequest& req, const std::optional<std::string>& release_base,
    const std::filesystem::path& staged_dir) {
  if (req.url) co_return co_await fetch_from_url(req);
  const std::filesystem::path binary =
      req.binary ? std::filesystem::path(*req.binary) : staged_dir / kStagedExecutableName;
  const std::filesystem::path signature = req.signature_path
                                              ? std::filesystem::path(*req.signature_path)
                                              : staged_dir / kStagedSignatureName;
  std::error_code ec1, ec2;
  if (std::filesystem::exists(binary, ec1) && std::filesystem::exists(signature, ec2)) {
    co_return co_await fetch_staged(binary, signature);
  }
  if (!release_base) {
    co_return std::unexpected(CommandError::message(
        "no update source: no url/staged binary and no controller release endpoint"));
  }
  UpdateRequest from_release;
  from_release.url = fmt::format("{}/{}", *release_base, kReleaseName);
  co_return co_await fetch_from_url(from_release);
}

core::EnvPairs replacement_environment(const HandoverRecord& record) {
  const std::pair<const char*, std::string> handover[] = {
      {kHandoverGenerationVar, record.generation},
      {kHandoverTokenVar, record.token},
      {kHandoverGatewayPortVar, std::to_string(record.gateway_port)},
      {kHandoverOldPidVar, std::to_string(record.old_pid)},
  };
  core::EnvPairs env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    bool replaced = false;
    for (const auto& [var, value] : handover) replaced = replaced || name == var;
    if (!replaced) env.emplace_back(std::move(name), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [var, value] : handover) env.emplace_back(var, value);
  return env;
}

// Puts the marker back as it was before this update wrote it: the previous record, or no
// file when there was none.
void restore_marker(const std::filesystem::path& path, const std::optional<UpdateMarker>& before) {
  if (before) {
    if (auto w = write_update_marker(path, *before); w) return;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Undoes the install after a failed start of the handover.
void undo_install(const std::filesystem::path& exe, const std::filesystem::path& marker) {
  std::error_code ec;
  std::filesystem::remove(marker, ec);
  (void)restore_rollback_backup(exe);
}

struct Installed {
  std::filesystem::path exe;
  std::filesystem::path marker;
  std::string version;
  std::string digest;
  // The files named by the payload's "binary" and "signaturePath" when they were the source.
  std::vector<std::filesystem::path> named_staged_files;
};

rt::Awaitable<CommandResult> start_handover(const Installed& in,
                                            const std::filesystem::path& runtime_dir,
                                            UpdateServices& services) {
  auto& gateway = *services.gateway;
  std::uint16_t old_port = gateway.bound_gateway_port();
  if (old_port == 0) old_port = gateway.data_gateway_port();
  const HandoverSite site{runtime_dir, services.node_lock, gateway.data_port_from_env()};
  auto prepared = prepare_handover_record(in.digest, old_port, site);
  if (!prepared) {
    undo_install(in.exe, in.marker);
    co_return update_refuse(prepared.error().to_string());
  }
  auto child = core::spawn_child({.program = in.exe.string(),
                                  .args = {"run"},
                                  .env = replacement_environment(prepared->record),
                                  .stdin_null = false,
                                  .capture_output = false,
                                  .new_process_group = false});
  if (!child) {
    remove_aborted_handover_record(*prepared);
    undo_install(in.exe, in.marker);
    co_return update_refuse(fmt::format("cannot start replacement worker: {}", child.error()));
  }
  const pid_t pid = child->process.pid();
  if (pid <= 0) {
    (void)co_await core::wait_child_end(child->process);
    remove_aborted_handover_record(*prepared);
    undo_install(in.exe, in.marker);
    co_return update_refuse("replacement worker has no process id");
  }
  std::error_code ec;
  for (const auto& named : in.named_staged_files) std::filesystem::remove(named, ec);

  json::Object reply;
  reply.emplace("ok", true);
  reply.emplace("handover", true);
  reply.emplace("version", in.version);
  reply.emplace("generation", prepared->record.generation);
  reply.emplace("gatewayPort", prepared->record.gateway_port);
  OldGenerationHandover handover{.prepared = std::move(*prepared),
                                 .replacement_pid = pid,
                                 .exe = in.exe,
                                 .marker = in.marker,
                                 .gateway = services.gateway,
                                 .timings = services.timings,
                                 .exit_process = services.exit_process};
  rt::spawn(drive_old_generation_handover(std::move(handover), std::move(child->process)));
  co_return json::Value(std::move(reply));
}

// Stages the bytes as the new executable, writing the probation marker just before they
// take the running build's place. Reads nothing but what it owns.
std::expected<Installed, CommandError> install_new_build(const Fetched& fetched, Installed in,
                                                         const std::filesystem::path& exe,
                                                         const std::filesystem::path& state_dir) {
  install_hook()();
  in.digest = core::sha256_hex(fetched.bytes());
  if (exe.empty()) {
    auto running = current_exe_path();
    if (!running) {
      return update_refuse(fmt::format("cannot locate exe: {}", running.error().to_string()));
    }
    in.exe = std::move(*running);
  } else {
    in.exe = exe;
  }
  in.marker = update_marker_path(state_dir);
  // The marker is written before the new executable takes the old one's place, so that no
  // crash between the two leaves a new build without its crash-loop protection; a swap
  // that fails afterwards puts the previous marker back.
  const auto previous = read_update_marker(in.marker);
  bool marker_touched = false;
  auto write_marker = [&in, &marker_touched]() -> std::expected<void, std::string> {
    marker_touched = true;
    UpdateMarker marker{.state = std::string(kMarkerFresh),
                        .version = in.version,
                        .updated_at_ms = core::now_epoch_ms()};
    if (auto written = write_update_marker(in.marker, marker); !written) {
      return std::unexpected(
          fmt::format("cannot persist update probation marker: {}", written.error().to_string()));
    }
    return {};
  };
  if (auto swapped = swap_worker_binary(in.exe, fetched.bytes(), write_marker); !swapped) {
    if (marker_touched) restore_marker(in.marker, previous);
    return update_refuse(std::move(swapped.error()));
  }
  return in;
}

// The install and what must follow it once it has begun: run shielded, so that it ends in
// its restart, its handover or its rollback whatever happens to the command, holding the
// update lock until then.
rt::Awaitable<CommandResult> install_and_start(rt::AsyncMutex::Guard held,
                                               std::shared_ptr<const Fetched> fetched, Installed in,
                                               std::filesystem::path runtime_dir,
                                               UpdateServices services, bool handover) {
  const rt::AsyncMutex::Guard preparing = std::move(held);
  // The job owns the bytes: they are freed with it, once the new executable is in place.
  auto job = [fetched = std::move(fetched), in = std::move(in), exe = services.exe,
              state_dir = services.state_dir]() mutable {
    return install_new_build(*fetched, std::move(in), exe, state_dir);
  };
  auto installed = co_await rt::spawn_blocking(std::move(job));
  if (!installed) co_return std::unexpected(std::move(installed.error()));

  if (!handover) {
    // Raised under the update lock: no later preparation gets past its first check.
    restart_pending().store(true, std::memory_order_release);
    log::info(kUpdateLog, "worker self-update installed; restarting",
              {{"version", installed->version}});
    rt::spawn(exit_after_restart_delay(services.restart_delay, services.exit_process));
    json::Object reply;
    reply.emplace("ok", true);
    reply.emplace("handover", false);
    reply.emplace("restart", true);
    reply.emplace("version", installed->version);
    co_return json::Value(std::move(reply));
  }
  co_return co_await start_handover(*installed, runtime_dir, services);
}

}  // namespace

void clear_restart_pending_for_testing() {
  restart_pending().store(false, std::memory_order_release);
}

void set_install_hook_for_testing(std::function<void()> hook) {
  install_hook().set(std::move(hook));
}

UpdateRequest read_update_request(const json::Value& payload) {
  UpdateRequest r;
  if (!payload.is_object()) return r;
  const auto& o = payload.get_object();
  r.url = json_string_member(o, "url");
  if (!r.url) r.url = json_string_member(o, "binaryUrl");
  r.signature = json_string_member(o, "signature");
  r.signature_url = json_string_member(o, "signatureUrl");
  r.binary = json_string_member(o, "binary");
  r.signature_path = json_string_member(o, "signaturePath");
  r.version = json_string_member(o, "version");
  return r;
}

health::CommandError handover_error_to_module_error(const HandoverError& e) {
  switch (e.kind()) {
    case HandoverError::Kind::Storage:
    case HandoverError::Kind::RecordIo:
    case HandoverError::Kind::RecordEncoding:
      return CommandError::message(e.to_string(), health::ErrorReportKind::StorageDisk);
    default:
      return CommandError::message(e.to_string());
  }
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<CommandResult> prepare_and_start_update(std::optional<std::string> release_base,
                                                      std::filesystem::path staged_dir,
                                                      json::Value payload,
                                                      UpdateServices services) {
  auto held = update_lock().try_lock();
  if (!held || restart_pending().load(std::memory_order_acquire)) {
    co_return update_refuse("a worker self-update is already being prepared");
  }
  auto key = embedded_update_public_key();
  if (!key) {
    co_return std::unexpected(
        CommandError::unavailable("self-update is not configured (no signing key embedded)"));
  }
  auto live_check = [dir = staged_dir] { return live_handover_exists(dir); };
  const bool live = co_await rt::spawn_blocking(std::move(live_check));
  if (live) {
    co_return update_refuse("a worker self-update handover is already active");
  }
  if (!owns_node_lock(services.node_lock)) {
    co_return update_refuse(
        "self-update is refused until this worker owns the kernel singleton lock");
  }
  const bool handover = services.gateway && services.gateway->data_gateway_enabled();
  if (handover) {
    // It runs systemctl, a program whose end the worker does not control: its exit is
    // awaited without a thread, and an aborted caller stops waiting for it.
    auto probe = require_systemd_handover_readiness_async();
    auto ready = co_await std::move(probe);
    if (!ready) co_return update_refuse(ready.error().to_string());
  }
  if (!services.exit_process) services.exit_process = exit_now;

  const UpdateRequest req = read_update_request(payload);
  auto read = co_await fetch_sources(req, release_base, staged_dir);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Shared with the jobs that read the bytes, so that none of them reads this frame.
  auto fetched = std::make_shared<const Fetched>(std::move(*read));
  auto verify = [key = std::move(*key), fetched, reference = services.build_id] {
    return fetched->staged ? verify_release_signature(key, *fetched->staged, fetched->signature,
                                                      kReleaseName, reference)
                           : verify_release_signature(key, fetched->downloaded, fetched->signature,
                                                      kReleaseName, reference);
  };
  auto verified = co_await rt::spawn_blocking(std::move(verify));
  if (!verified) co_return update_refuse(std::move(verified.error()));
  if (req.version && *req.version != verified->build) {
    co_return update_refuse(fmt::format("signed worker build {} is not the requested {}",
                                        verified->build, *req.version));
  }

  Installed in;
  in.version = verified->build;
  if (fetched->staged_paths) {
    // Only the payload's own names are deleted later, never the default staged files.
    if (req.binary) in.named_staged_files.push_back(fetched->staged_paths->first);
    if (req.signature_path) in.named_staged_files.push_back(fetched->staged_paths->second);
  }
  // Once the install has begun, the command's caller going away (its session ended) no
  // longer stops it: it runs on to its restart, its handover or its rollback, with the
  // update lock, and the caller ends after it.
  auto install = install_and_start(std::move(*held), std::move(fetched), std::move(in),
                                   std::move(staged_dir), std::move(services), handover);
  co_return co_await rt::run_shielded(std::move(install));
}

rt::Awaitable<CommandResult> self_update(std::vector<std::string> controller_urls,
                                         std::filesystem::path runtime_dir, json::Value payload,
                                         UpdateServices services) {
  auto base = release_base_url(controller_urls);
  co_return co_await prepare_and_start_update(std::move(base), std::move(runtime_dir),
                                              std::move(payload), std::move(services));
}

rt::Awaitable<std::expected<json::Value, std::string>> self_heal_update(
    std::vector<std::string> controller_urls, std::filesystem::path runtime_dir,
    json::Value payload, UpdateServices services) {
  auto r = co_await self_update(std::move(controller_urls), std::move(runtime_dir),
                                std::move(payload), std::move(services));
  if (!r) co_return std::unexpected(r.error().to_string());
  co_return std::move(*r);
}
TARN_ASIO_FRAME_WARNING_ON

void send_handover_complete(const core::EventTarget& target, const std::string& generation,
                            std::uint64_t systemd_barrier_failures, std::optional<bool> aborted) {
  if (!target.events) return;
  json::Object p;
  p.emplace("nodeId", target.node_id);
  p.emplace("generation", generation);
  if (aborted) p.emplace("aborted", *aborted);
  p.emplace("systemdBarrierFailures", systemd_barrier_failures);
  target.events->offer_event("worker:handover_complete", json::Value(std::move(p)));
}

}  // namespace tarn::selfupdate
