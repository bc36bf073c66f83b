/*
 * Gets a worker enrolled again after its controller replaced the CA that the worker has pinned.
 * ca_replacement_recovery first tries the local enrollment file, then asks the known controller
 * address over the LAN, and lets enroll_with_announce decide what the answer permits. The outcome
 * is Recovered, Failed (the existing identity stays) or Rejected (an explicit token is needed).
 * The outside steps are reached through CaRecoveryDeps, which default_ca_recovery_deps binds to
 * the real functions; the metadata builder and the discovery probes at the end supply such
 * functions.
 */
#include "link/ca_recovery.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "gpu/async.hpp"
#include "gpu/backend.hpp"
#include "health/error_reports.hpp"
#include "identity/enrollment.hpp"
#include "identity/pem.hpp"
#include "link/register.hpp"

namespace tarn::link {
namespace {

constexpr std::string_view kCaRecoveryLog = "connection";
constexpr std::string_view kCaReplacedError =
    "the controller replaced its worker CA, but LAN automatic/approval recovery is unavailable "
    "— generate a fresh token (Nodes & GPU → Add nodes) and run 'sudo tarn install --mode "
    "worker --controller <url> --enroll-token <token>'";
constexpr std::string_view kRejectedError =
    "LAN re-enrollment was rejected — a fresh explicit enrollment token is required";

// What the probe's announce allows.
rt::Awaitable<CaRecovery> enroll_with_announce(const RunConfig& run,
                                               const discovery::DiscoveredController& found,
                                               const std::string& dead_pin, CaRecoveryDeps& deps) {
  const std::string_view mode = discovery::to_string(found.enrollment_mode);
  // An announce that still carries the old pin offers no new CA to enroll with, so this is checked
  // before the mode.
  if (found.spki_pin == dead_pin) {
    log::info(kCaRecoveryLog,
              "the discovery response still names the dead CA pin; keeping the existing identity",
              {{"host", found.host}});
    co_return CaRecovery::Failed;
  }
  if (found.enrollment_mode == discovery::EnrollmentMode::Disabled) {
    log::info(kCaRecoveryLog, "controller found, but LAN re-enrollment is disabled",
              {{"host", found.host}});
    co_return CaRecovery::Failed;
  }
  // Automatic mode is refused rather than followed: a different CA is not adopted on the strength
  // of the announce alone. The existing identity stays, and the refusal goes to both the log and
  // the error reports.
  if (found.enrollment_mode == discovery::EnrollmentMode::Automatic) {
    log::warn(kCaRecoveryLog, kAutomaticCaReplacementRefused,
              {{"host", found.host}, {"mode", mode}, {"announced_pin", found.spki_pin}});
    // Both pins go into the report, so an operator can compare the announced CA with the pinned
    // one.
    json::Object context;
    context["host"] = found.host;
    context["mtls_port"] = found.mtls_port;
    context["announced_pin"] = found.spki_pin;
    context["pinned_pin"] = dead_pin;
    health::ErrorReportStore::global().record(
        health::ErrorReportKind::WorkerLink, "controller CA replacement refused",
        kAutomaticCaReplacementRefused, {}, json::Value(std::move(context)));
    co_return CaRecovery::Failed;
  }
  // Reached only when the mode is neither Disabled nor Automatic, so the GPU backend is not
  // queried for an attempt that is refused anyway.
  auto collect = deps.metadata();
  auto metadata = co_await std::move(collect);
  log::info(kCaRecoveryLog, "trying LAN re-enrollment after controller CA replacement",
            {{"host", found.host}, {"mode", mode}});
  auto enroll = deps.enroll(found, run.cluster, std::move(metadata));
  auto enrolled = co_await std::move(enroll);
  if (enrolled) {
    // Takes back the flag that ca_replacement_recovery set before the probe; the Failed exits
    // leave it set.
    identity::set_awaiting_enrollment(false);
    log::info(kCaRecoveryLog, "LAN re-enrollment persisted; reconnecting with the replacement CA");
    co_return CaRecovery::Recovered;
  }
  // Only this error kind becomes Rejected and marks an explicit token as required. Any other
  // error, such as an enrollment that is not ready, counts as Failed.
  if (enrolled.error().kind() == core::WorkerError::Kind::TokenlessEnrollmentRefused) {
    identity::set_explicit_token_required();
    log::warn(kCaRecoveryLog, "LAN re-enrollment requires an explicit token",
              {{"reason", enrolled.error().to_string()}});
    co_return CaRecovery::Rejected;
  }
  log::warn(kCaRecoveryLog, "LAN re-enrollment is not ready; keeping the existing identity",
            {{"error", enrolled.error().to_string()}});
  co_return CaRecovery::Failed;
}

}  // namespace

// The coroutine keeps run by reference across its suspensions, so the caller must keep it alive
// until the result is there; url and deps are its own.
rt::Awaitable<CaRecovery> ca_replacement_recovery(const RunConfig& run, std::string url,
                                                  const identity::Identity& id,
                                                  CaRecoveryDeps deps) {
  // The pin is computed from the stored CA certificate; the one in the identity's metadata serves
  // only when the certificate yields none.
  std::string dead_pin =
      identity::spki_pin_of_first_certificate(id.ca_pem).value_or(id.meta.spki_pin);
  auto reenroll = deps.reenroll(run.self_enroll_file, url, dead_pin);
  const bool renewed = co_await std::move(reenroll);
  // A renewal from the local file ends the recovery here, before the awaiting flag is set and
  // before any LAN traffic.
  if (renewed) co_return CaRecovery::Recovered;
  identity::set_awaiting_enrollment(true);

  // Only the address of the known controller is asked, so another controller on the LAN is not
  // sought.
  std::vector<std::string> urls{url};
  auto probe = deps.probe(deps.window, run.cluster, std::move(urls), run.discovery_port);
  auto found = co_await std::move(probe);
  CaRecovery outcome = CaRecovery::Failed;
  if (!found) {
    log::info(kCaRecoveryLog,
              "no directed LAN discovery response from the controller; keeping the existing "
              "identity");
  } else {
    // found, dead_pin and deps are passed by reference and live in this coroutine's frame, which
    // stays suspended until the attempt ends.
    auto attempt = enroll_with_announce(run, *found, dead_pin, deps);
    outcome = co_await std::move(attempt);
  }
  // With a self-enroll file configured, a Failed outcome ends without this error and its manual
  // instructions. Rejected is logged in either case.
  if (outcome == CaRecovery::Failed && !run.self_enroll_file)
    log::error(kCaRecoveryLog, kCaReplacedError);
  if (outcome == CaRecovery::Rejected) log::error(kCaRecoveryLog, kRejectedError);
  co_return outcome;
}

// Each callable captures its own copy of what it needs, so the returned record does not depend on
// this call's arguments staying alive.
CaRecoveryDeps default_ca_recovery_deps(std::filesystem::path identity_dir,
                                        std::shared_ptr<const gpu::GpuBackend> gpu,
                                        std::string display_name) {
  CaRecoveryDeps d;
  d.reenroll = [identity_dir](std::optional<std::filesystem::path> file, std::string url,
                              std::optional<std::string> dead_pin) {
    return identity::reenroll_from_local_file(std::move(file), std::move(url), std::move(dead_pin),
                                              identity_dir);
  };
  d.probe = [](std::chrono::steady_clock::duration window, std::string cluster,
               std::vector<std::string> urls, std::uint16_t port) {
    return discovery::probe_lan_discovery(window, std::move(cluster), std::move(urls), port);
  };
  d.enroll = [identity_dir](discovery::DiscoveredController found, std::string cluster,
                            identity::DiscoveryMetadata metadata) {
    return identity::enroll_via_discovery(std::move(found), std::move(cluster), std::move(metadata),
                                          {}, identity_dir);
  };
  // The captures are copied on each call, not moved out, so metadata can be collected again for a
  // later attempt.
  d.metadata = [gpu = std::move(gpu), display_name = std::move(display_name)] {
    return build_enrollment_metadata(gpu, display_name);
  };
  return d;
}

rt::Awaitable<identity::DiscoveryMetadata> build_enrollment_metadata(
    std::shared_ptr<const gpu::GpuBackend> gpu, std::string display_name) {
  // The backend and /proc are read on the blocking pool.
  auto collect = [gpu = std::move(gpu), display_name = std::move(display_name)] {
    // The count stays 0 without a backend or when device_count fails, and the vendor is then left
    // unset. The driver version is asked for whenever there is a backend, even with 0 devices.
    std::uint32_t count = 0;
    std::optional<std::string> vendor, driver;
    if (gpu) {
      if (auto n = gpu->device_count()) count = *n;
      if (count >= 1) vendor = std::string(gpu->vendor_name());
      driver = gpu->driver_version();
    }
    ServerInfo info = collect_server_info(std::move(vendor), std::move(driver));
    return identity::make_discovery_metadata(std::move(info.hostname), display_name, count);
  };
  // Runs on the GPU driver lane, so a slow driver call does not block the thread that runs the
  // coroutine.
  auto blocking = rt::spawn_blocking_detached(gpu::driver_lane(), std::move(collect));
  co_return co_await std::move(blocking);
}

// The directed probe asks given addresses and is the same call the CA recovery uses; the broadcast
// probe needs no address, just the cluster and port.
identity::DiscoveryProbes discovery_probes() {
  identity::DiscoveryProbes p;
  p.directed = [](std::chrono::steady_clock::duration window, std::string cluster,
                  std::vector<std::string> urls, std::uint16_t port) {
    return discovery::probe_lan_discovery(window, std::move(cluster), std::move(urls), port);
  };
  p.broadcast = [](std::chrono::steady_clock::duration window, std::string cluster,
                   std::uint16_t port) {
    return discovery::broadcast_lan_discovery(window, std::move(cluster), port,
                                              discovery::kCollecting);
  };
  return p;
}

}  // namespace tarn::link
