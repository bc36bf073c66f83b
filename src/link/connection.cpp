/*
 * Keeps a worker connected to its controller: each round reloads the identity, picks an address,
 * runs one session and turns its result into a wait, an immediate retry or a permanent stop.
 * run_controller_link drives the rounds, while Loop carries the backoff delay, the address
 * position and a pending redirect between them. Handover state is checked before the session's
 * result, so a process that is being replaced, or is an aborted replacement, does not act on that
 * result. Builds already tried for self-healing are remembered process-wide, outside Loop.
 */
#include "link/connection.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/compiler.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "engine/runtime_kind.hpp"
#include "gateway/facts.hpp"
#include "gateway/streams.hpp"
#include "health/health_endpoint.hpp"
#include "health/health_status.hpp"
#include "identity/controller_address.hpp"
#include "identity/enrollment.hpp"
#include "identity/pem.hpp"
#include "identity/pinned_tls.hpp"
#include "selfupdate/handover/abort.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/update_marker.hpp"

#include <fmt/format.h>

namespace tarn::link {
namespace {

constexpr std::string_view kConnectionLog = "connection";
// How long a handover replacement gives its data gateway to bind before it gives up.
constexpr std::chrono::seconds kReplacementGatewayDeadline{30};
constexpr std::string_view kRemovedNodeError =
    "this node was removed or its certificate revoked — re-enroll with a fresh token (on the "
    "controller: Nodes & GPU → Add nodes; on this host: wipe the identity dir then 'sudo tarn "
    "install --mode worker --controller <url> --enroll-token <token>'). Backing off 30s.";
constexpr std::string_view kAwaitingLocalTokenWarning =
    "waiting for the controller-managed local enrollment token; backing off 30s";
constexpr std::string_view kProcessRuntimeSelfHeal =
    "self-update unavailable in immutable process runtime";

// Static, so the build tried last outlives sessions and Loop objects but not the process. It is
// read and written through record_self_heal_build and last_self_heal_build.
core::Guarded<std::optional<std::string>>& self_heal_slot() {
  static core::Guarded<std::optional<std::string>> slot;
  return slot;
}

// What follows the handling of one attempt's result.
enum class Next { Wait, AtOnce, Stop };

// State of one run_controller_link call. Member order matters: t refers to this object's own deps
// and delay is read from it, so deps must stay the first member. A copied Loop would still refer
// to the timings of its source, so keep it in place.
struct Loop {
  LinkDeps deps;
  const LinkTimings& t = deps.timings;
  // Length of the next wait. Outcomes with a known pause assign it in act and its helpers;
  // connection errors leave it alone, so it keeps growing from one failure to the next.
  Duration delay = deps.timings.ended;
  std::uint64_t attempt = 0;
  std::optional<std::string> redirect;

  const RunConfig& run() const { return deps.session->run; }
  void status(std::string_view line) const {
    if (deps.session->services && deps.session->services->notify_systemd_status) {
      deps.session->services->notify_systemd_status(line);
    }
  }

  // Without any address the placeholder URL is used: its connection always fails, so the
  // loop backs off as for any transport error.
  rt::Awaitable<std::string> choose_url(const identity::Identity& id) {
    // A redirect is used for one attempt and cleared by the exchange. If that attempt fails, the
    // next one goes back to the ordinary order: configured addresses, the address stored in the
    // identity, then discovery.
    if (redirect) co_return *std::exchange(redirect, std::nullopt);
    const auto& urls = run().controller_urls;
    // With two addresses, attempts 0, 1 and 2 pick the first, the second and the first again. The
    // counter moves only in wait(), so a retry at once stays on the same address.
    if (!urls.empty()) co_return identity::controller_ws_url(urls[attempt % urls.size()]);
    if (!id.meta.controller_url.empty()) {
      co_return identity::controller_ws_url(id.meta.controller_url);
    }
    if (run().discovery_enabled) {
      auto found = co_await deps.discover(t.discovery_window, run().cluster, run().discovery_port);
      if (found) co_return identity::format_controller_ws_url(found->host, found->mtls_port);
    }
    co_return identity::controller_ws_url("");
  }

  // Tries a local re-enrollment first; on success the main loop reloads the identity before
  // reconnecting, so nothing is handed back here. Otherwise both log branches lead to the same
  // wait, and the next refusal tries again, which lets a token that appears later be picked up.
  rt::Awaitable<Next> certificate_refused(const SessionOutcome& o, const std::string& url) {
    log::warn(kConnectionLog, "controller refused the connection", {{"reason", o.reason}});
    const bool renewed = co_await deps.reenroll(run().self_enroll_file, url, std::nullopt);
    if (renewed) {
      delay = t.ended;
      co_return Next::AtOnce;
    }
    if (!run().self_enroll_file) {
      log::error(kConnectionLog, kRemovedNodeError);
    } else {
      log::warn(kConnectionLog, kAwaitingLocalTokenWarning);
    }
    delay = t.refused;
    co_return Next::Wait;
  }

  // Maps the recovery's verdict onto the loop: Recovered reconnects at once, Failed waits
  // t.refused, and Rejected stops all further attempts. Nothing is logged here because the
  // recovery logs its own outcomes.
  rt::Awaitable<Next> ca_replaced(const identity::Identity& id, const std::string& url) {
    const CaRecovery outcome = co_await deps.ca_recovery(run(), url, id);
    if (outcome == CaRecovery::Recovered) {
      delay = t.ended;
      co_return Next::AtOnce;
    }
    if (outcome == CaRecovery::Rejected) co_return Next::Stop;
    delay = t.refused;
    co_return Next::Wait;
  }

  // The build to heal to, when one is worth trying.
  std::optional<std::string> heal_target(const std::optional<HealRelease>& heal) const {
    // Returns nothing unless the controller named both a release base and a build, and that build
    // differs from the running one. The two checks further down keep a build that did not work
    // from being tried over and over.
    if (!heal) return std::nullopt;
    if (core::trim(heal->release_base).empty()) return std::nullopt;
    std::string build(core::trim(heal->build_id));
    if (build.empty() || build == deps.build_id) return std::nullopt;
    if (last_self_heal_build() == build) return std::nullopt;
    auto marker =
        selfupdate::read_update_marker(selfupdate::update_marker_path(deps.update_state_dir));
    // The slot above is empty after a restart, so a build that was installed and rolled back is
    // recognised by its marker instead. A marker for a different build, or in another state, does
    // not block the attempt.
    if (marker && marker->state == selfupdate::kMarkerRolledBack && marker->version == build) {
      return std::nullopt;
    }
    return build;
  }

  // Once the old generation has finalised the operator's abort, the replacement stops taking
  // relayed streams, lets the ones it carries finish and ends. The intake is closed rather
  // than reopened: under steady traffic an open intake would never reach zero streams.
  rt::Awaitable<core::Status> finish_aborted_replacement() {
    // Order matters: wait for the old generation to finalise the abort, drain the streams, then
    // exit. Exiting before the drain would cut off streams that are still being carried.
    auto waited = selfupdate::wait_for_abort_finalization(deps.session->runtime_dir);
    auto finalized = co_await std::move(waited);
    if (!finalized) {
      co_return core::fail(core::WorkerError::config(fmt::format(
          "replacement cannot finish the handover abort: {}", finalized.error().to_string())));
    }
    co_await gateway::drain_gateway_streams();
    deps.exit_process(0);
    co_return core::Status{};
  }

  // Publishes the mismatch to the health status, then tries one self-update if heal_target names a
  // build. An attempt that neither ends this process nor goes through a handover falls through to
  // the long backoff at the end, as does having no target.
  rt::Awaitable<Next> protocol_mismatch(const SessionOutcome& o, const std::string& url) {
    health::HealthStatus::global().set_protocol_mismatch(
        {o.expected_revision, o.received_revision});
    std::optional<std::string> target = heal_target(o.heal);
    if (target && deps.self_heal_update) {
      const std::string& to = *target;
      log::info(kConnectionLog,
                "worker protocol mismatch — self-updating to the controller's worker build",
                {{"controller", url}, {"from", deps.build_id}, {"to", to}});
      status(self_heal_status(to));
      std::expected<json::Value, std::string> healed;
      // In the process runtime the update is not even requested: the attempt counts as failed with
      // a fixed text, and the build is recorded like any other failure.
      if (engine::engine_runtime_kind() == engine::kRuntimeProcess) {
        healed = std::unexpected(std::string(kProcessRuntimeSelfHeal));
      } else {
        const auto& services = deps.session->services;
        if (services && services->set_release_base_override) {
          services->set_release_base_override(o.heal->release_base);
        }
        // A non-empty environment value takes precedence over the base the controller sent.
        // Trailing slashes are stripped so the join adds exactly one: "base//" becomes
        // "base/tarnwell-worker".
        std::string base =
            core::env_nonempty("TARN_CONTROLLER_RELEASE_URL").value_or(o.heal->release_base);
        while (base.ends_with('/')) base.pop_back();
        json::Object request;
        request.emplace("url", fmt::format("{}/{}", base, "tarnwell-worker"));
        request.emplace("version", o.heal->build_id);
        healed = co_await deps.self_heal_update(json::Value(std::move(request)));
      }
      if (!healed) {
        log::warn(kConnectionLog, "protocol self-heal failed",
                  {{"error", healed.error()}, {"build", to}});
        // From now on heal_target rejects this build, so the next mismatch goes straight to the
        // backoff instead of repeating the failed update.
        record_self_heal_build(to);
      } else {
        const auto* handover =
            healed->is_object() ? healed->get_object().if_contains("handover") : nullptr;
        // The reply must be an object whose "handover" is the boolean true; a missing member or
        // another type is treated as an update that restarts the process.
        if (handover && handover->is_bool() && handover->get_bool()) {
          // A committed handover ends this process during the yield, so running past this line
          // means the handover was dropped. The build is then recorded and the link reconnects at
          // once, without the mismatch backoff.
          if (handover_under_way()) co_await yield_to_replacement();
          log::warn(kConnectionLog, "protocol self-heal handover was abandoned", {{"build", to}});
          record_self_heal_build(to);
          delay = t.ended;
          co_return Next::AtOnce;
        }
        // Gives the expected restart time to end this process. Getting past the sleep means it did
        // not come, so the build is recorded as tried.
        co_await deps.sleep(t.self_heal_restart_wait);
        log::warn(kConnectionLog, "protocol self-heal restart did not happen", {{"build", to}});
        record_self_heal_build(to);
      }
    }
    // Also replaces the "self-updating" status line set above when an attempt did not work out.
    status(mismatch_status(o.expected_revision, o.received_revision));
    log::warn(kConnectionLog,
              "worker protocol mismatch — rebuild or update this worker before retrying; backing "
              "off 15 minutes",
              {{"controller", url},
               {"expected_revision", o.expected_revision},
               {"received_revision", o.received_revision}});
    delay = t.mismatch;
    co_return Next::Wait;
  }

  // The old generation of a running handover: the health endpoint has given or gives its
  // port up, and so does the model-transfer listener, until the handover is discarded or
  // resumed (a committed handover ends this process meanwhile).
  static bool handover_under_way() { return health::HealthYieldSignal::global().armed(); }
  rt::Awaitable<void> yield_to_replacement() {
    // The yield is requested before anything waits on it. With a model-transfer listener, the wait
    // is passed to the listener's restart as a callable, so the listener can stay aside for the
    // same period; without one, the wait happens here directly.
    health::request_health_yield();
    if (!deps.restart_model_transfer_listener) {
      co_await health::wait_for_health_yield();
      co_return;
    }
    // Built before the await: g++ 12 destroys temporaries of a co_await expression twice.
    std::function<rt::Awaitable<void>()> yielded = [] { return health::wait_for_health_yield(); };
    auto moved_aside = deps.restart_model_transfer_listener(std::move(yielded));
    co_await std::move(moved_aside);
  }

  // Turns a session's result into the loop's next step and sets the delay where the outcome calls
  // for one. The result is taken by value, so the reference o stays valid across the awaits below;
  // id and url must outlive the call, as the caller's locals do.
  rt::Awaitable<Next> act(SessionResult r, const identity::Identity& id, const std::string& url) {
    if (!r) {
      const core::WorkerError& e = r.error();
      // Both the TLS kind and the pin text are required. Other TLS failures are handled as plain
      // connection errors and do not start a CA recovery.
      if (e.kind() == core::WorkerError::Kind::Tls &&
          e.text().find(identity::kPinNotFound) != std::string::npos) {
        log::warn(kConnectionLog,
                  "the controller does not present the pinned CA — this identity's trust anchor "
                  "is dead",
                  {{"error", e.to_string()}});
        co_return co_await ca_replaced(id, url);
      }
      log::warn(kConnectionLog, "connection error", {{"error", e.to_string()}});
      co_return Next::Wait;
    }
    const SessionOutcome& o = *r;
    switch (o.kind) {
      case SessionOutcome::Kind::Ended:
        delay = t.ended;
        co_return Next::Wait;
      case SessionOutcome::Kind::RegistrationRejected:
        log::warn(kConnectionLog, "registration rejected — backing off 30s");
        delay = t.rejected;
        co_return Next::Wait;
      case SessionOutcome::Kind::CertificateRefused:
        co_return co_await certificate_refused(o, url);
      case SessionOutcome::Kind::LeaderRedirect:
        log::info(kConnectionLog, "following leader redirect", {{"url", o.url}});
        // Stored before the pause and consumed by the next choose_url. The backoff delay is left
        // as it was, since a redirect does not pass through wait().
        redirect = o.url;
        co_await deps.sleep(t.redirect_pause);
        co_return Next::AtOnce;
      case SessionOutcome::Kind::IncompatibleProtocol:
        co_return co_await protocol_mismatch(o, url);
    }
    co_return Next::Wait;
  }

  rt::Awaitable<void> wait() {
    // Moves on to the next configured address; with fewer than two there is nothing to rotate.
    if (!redirect && run().controller_urls.size() >= 2) ++attempt;
    const Duration jitter = deps.jitter();
    co_await deps.sleep(delay);
    // Grows after the sleep, so the value set by act is the one slept first. Starting from 1 s
    // with 300 ms of jitter each time, the waits are 1 s, 2.3 s and 4.9 s, up to t.max_backoff.
    delay = std::min(2 * delay + jitter, t.max_backoff);
  }
};

}  // namespace

// Maps an outcome to its base pause without any loop state. Loop::act assigns its delays itself
// rather than calling this, so a change to one mapping has to be made in both.
Duration reconnect_delay(const SessionOutcome& outcome, const LinkTimings& t) {
  switch (outcome.kind) {
    case SessionOutcome::Kind::Ended:
    case SessionOutcome::Kind::LeaderRedirect:
      return t.ended;
    case SessionOutcome::Kind::RegistrationRejected:
      return t.rejected;
    case SessionOutcome::Kind::CertificateRefused:
      return t.refused;
    case SessionOutcome::Kind::IncompatibleProtocol:
      return t.mismatch;
  }
  return t.ended;
}

// Holds one build only: recording B after A makes A eligible again. A poisoned slot is left
// untouched, and last_self_heal_build then reports that nothing was tried.
void record_self_heal_build(std::string build_id) {
  auto g = self_heal_slot().lock();
  if (g.poisoned()) return;
  *g = std::move(build_id);
}

std::optional<std::string> last_self_heal_build() {
  auto g = self_heal_slot().lock();
  if (g.poisoned()) return std::nullopt;
  return *g;
}

std::string self_heal_status(std::string_view build) {
  return fmt::format("Protocol mismatch: self-updating to worker build {}", build);
}

// The controller's revision comes first: ("7", "6") gives "Protocol mismatch: controller 7, worker
// 6; rebuild worker".
std::string mismatch_status(std::string_view expected, std::string_view received) {
  return fmt::format("Protocol mismatch: controller {}, worker {}; rebuild worker", expected,
                     received);
}

// Fills only the dependencies left empty, so a caller's own functions are kept. deps.session must
// be set. The self-heal update, the listener restart and the process services get no default, and
// the loop checks each of them before use.
LinkDeps with_defaults(LinkDeps deps) {
  if (!deps.reenroll) {
    // The directory is captured by copy because deps is moved out to the caller, while the closure
    // lives on inside it.
    deps.reenroll = [dir = deps.identity_dir](std::optional<std::filesystem::path> file,
                                              std::string url,
                                              std::optional<std::string> dead_pin) {
      return identity::reenroll_from_local_file(std::move(file), std::move(url),
                                                std::move(dead_pin), dir);
    };
  }
  if (!deps.jitter) {
    // Takes the milliseconds within the current second, 0 to 999: a clock value of 1234567 gives
    // 567 ms.
    deps.jitter = [] { return Duration(std::chrono::milliseconds(core::now_epoch_ms() % 1000)); };
  }
  if (!deps.sleep) deps.sleep = [](Duration d) { return rt::sleep(d); };
  if (!deps.discover) {
    deps.discover = [](Duration window, std::string cluster, std::uint16_t port) {
      return discovery::broadcast_lan_discovery(window, std::move(cluster), port,
                                                discovery::kFirstAnswer);
    };
  }
  if (!deps.ca_recovery) {
    deps.ca_recovery = [dir = deps.identity_dir, gpu = deps.session->gpu,
                        display = deps.session->run.display_name](
                           const RunConfig& run, std::string url, const identity::Identity& id) {
      return ca_replacement_recovery(run, std::move(url), id,
                                     default_ca_recovery_deps(dir, gpu, display));
    };
  }
  if (!deps.run_session) deps.run_session = link::run_session;
  if (deps.update_state_dir.empty()) deps.update_state_dir = selfupdate::update_state_dir();
  if (!deps.exit_process) {
    deps.exit_process = [](int status) { core::end_process(status); };
  }
  return deps;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<core::Status> run_controller_link(LinkDeps deps) {
  Loop loop{with_defaults(std::move(deps))};
  // Start, once per call.
  auto identity = identity::load_identity(loop.deps.identity_dir);
  // Checked before the process services start, so an identity that cannot be loaded ends the call
  // without starting them.
  if (!identity) co_return core::fail(std::move(identity.error()));
  if (loop.deps.start_process_services) loop.deps.start_process_services();
  // A handover replacement is ready once its data gateway has bound.
  if (selfupdate::read_handover_env() && !selfupdate::TakeoverComplete::is_set()) {
    // The gateway must be bound before ReplacementReady is announced below; a timeout ends the
    // call with an error and leaves that state unannounced.
    if (!co_await gateway::wait_data_gateway_bound(kReplacementGatewayDeadline)) {
      co_return core::fail(core::WorkerError::config(
          "replacement data gateway did not bind before the readiness deadline"));
    }
    if (auto ready =
            selfupdate::advance_replacement_state(selfupdate::HandoverState::ReplacementReady);
        !ready) {
      co_return core::fail(core::WorkerError::config(ready.error().to_string()));
    }
  }

  for (;;) {
    // Reloaded in each round, so an identity persisted by a re-enrollment in the previous round is
    // used for the next connection. A load failure here ends the link.
    identity = identity::load_identity(loop.deps.identity_dir);
    if (!identity) co_return core::fail(std::move(identity.error()));
    const std::string url = co_await loop.choose_url(*identity);
    log::info(kConnectionLog, "connecting", {{"url", url}});
    SessionResult result =
        co_await loop.deps.run_session(loop.t.session, url, *identity, loop.deps.session);
    // Tested ahead of the handover check and of act, so an aborted replacement neither re-enrolls
    // nor self-updates on its way out.
    if (selfupdate::ReplacementAbortRequested::is_set()) {
      // The session's result is dropped: this aborted replacement only waits to leave.
      co_return co_await loop.finish_aborted_replacement();
    }
    if (loop.handover_under_way()) {
      // The session's result is dropped: the next attempt follows the hand-over at once.
      co_await loop.yield_to_replacement();
      // Clears any backoff built up earlier, so a connection error right after the handover starts
      // again from the short delay.
      loop.delay = loop.t.ended;
      continue;
    }
    Next next = co_await loop.act(std::move(result), *identity, url);
    // Skipping wait() leaves out the sleep, the address rotation and the doubling of the delay.
    if (next == Next::AtOnce) continue;
    if (next == Next::Stop) break;
    co_await loop.wait();
  }
  // A rejected LAN re-enrollment needs an operator: no further attempt, and the process
  // keeps running (health endpoint, other tasks) until it is stopped.
  for (;;) {
    co_await rt::sleep(std::chrono::hours(24));
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::link
