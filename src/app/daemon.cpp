#include "app/daemon.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <optional>
#include <string>

#include "app/build_info.hpp"
#include "app/handover_gateway.hpp"
#include "app/node_id.hpp"
#include "app/registry.hpp"
#include "bench/session.hpp"
#include "cache/generations.hpp"
#include "cache/pacing.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "docker/containerd/image_store.hpp"
#include "gateway/gateway.hpp"
#include "gateway/transfer_listener.hpp"
#include "gpu/async.hpp"
#include "gpu/backend.hpp"
#include "health/error_reports.hpp"
#include "health/health_endpoint.hpp"
#include "health/health_status.hpp"
#include "health/xid_journal.hpp"
#include "identity/controller_address.hpp"
#include "identity/discovery_enrollment.hpp"
#include "identity/enrollment.hpp"
#include "identity/identity.hpp"
#include "identity/renewal.hpp"
#include "led/startup.hpp"
#include "link/ca_recovery.hpp"
#include "link/connection.hpp"
#include "manifest/store.hpp"
#include "modules/hwctl/write_capability.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/update.hpp"
#include "staging/inventory.hpp"
#include "staging/stage_model.hpp"

namespace tarn::app {
namespace {

using namespace rt::asio::experimental::awaitable_operators;

void log_worker_starting(const BuildInfo& info) {
  log::info(log::kRoot, "worker starting",
            {{"version", info.build_id},
             {"build_profile", profile_debug_text(info.build_profile)},
             {"built_at", info.built_at},
             {"commit", info.commit},
             {"dirty", info.dirty},
             {"artifact_sha256", info.artifact_sha256},
             {"protocol_revision", info.protocol_revision}});
}

// Loading the library and initialising NVML may block: both run on the blocking pool.
rt::Awaitable<std::shared_ptr<const gpu::GpuBackend>> build_gpu_backend(const RunConfig& config) {
  std::shared_ptr<const gpu::GpuBackend> backend = co_await rt::spawn_blocking_detached(
      gpu::driver_lane(), [] { return gpu::make_nvml_backend(); });
  auto count =
      co_await gpu::blocking(backend, [](const gpu::GpuBackend& g) { return g.device_count(); });
  std::optional<std::string> error;
  if (!count) error = count.error();
  log::info(
      log::kRoot, "gpu probe",
      {{"node_id", config.node_id}, {"gpu_count", count ? *count : 0u}, {"gpu_error", error}});
  co_return backend;
}

health::HealthEndpointOptions health_endpoint_options(const RunConfig& config) {
  health::HealthEndpointOptions o;
  o.host = config.health_bind;
  o.port = config.health_port;
  // A handover replacement waits for the old worker to give the port up.
  o.retry_mode = selfupdate::read_handover_env().has_value();
  // The old worker of a handover gives the port up while the link raises the signal.
  o.yield = health::HealthYieldSignal::global().as_yield();
  return o;
}

// The outcome of enrolling at start-up: go on to the controller link, or stop (a shutdown
// signal arrived while waiting for an enrollment that cannot happen without an operator).
enum class Enrolled { Continue, Stop };

rt::Awaitable<core::Result<Enrolled>> enroll_at_startup(
    const RunConfig& config, std::shared_ptr<const gpu::GpuBackend> gpu) {
  auto& health = health::HealthStatus::global();
  health.set_awaiting_enrollment(true);
  health.set_controller_count(0);
  if (config.self_enroll_file) {
    auto enrolled =
        co_await identity::run_self_enroll_loop(*config.self_enroll_file, config.controller_urls);
    if (!enrolled) co_return core::fail(std::move(enrolled.error()));
    co_return Enrolled::Continue;
  }
  if (config.controller_urls.empty() && !config.discovery_enabled) {
    co_return core::fail(
        core::WorkerError::config("worker is not enrolled and LAN discovery is disabled"));
  }
  identity::DiscoveryEnrollSettings settings;
  settings.controller_urls = config.controller_urls;
  settings.discovery_enabled = config.discovery_enabled;
  settings.cluster = config.cluster;
  settings.discovery_port = config.discovery_port;
  auto collect = link::build_enrollment_metadata(std::move(gpu), config.display_name);
  identity::DiscoveryMetadata metadata = co_await std::move(collect);
  auto loop = identity::run_discovery_enroll_loop(std::move(settings), std::move(metadata),
                                                  link::discovery_probes());
  auto end = co_await std::move(loop);
  if (!end) co_return core::fail(std::move(end.error()));
  if (*end == identity::DiscoveryEnrollEnd::Enrolled) co_return Enrolled::Continue;
  // Tokenless enrollment was refused: only an operator can go on from here.
  co_await core::wait_for_shutdown_signal();
  co_return Enrolled::Stop;
}

// The controller connection loop with this process's services: the build facts, the
// manifest summary source, the identity directory and the systemd status line.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<core::Status> run_controller_link(const RunConfig& config,
                                                std::shared_ptr<const gpu::GpuBackend> gpu) {
  auto services = std::make_shared<link::LinkServices>(app_link_services());
  auto session = std::make_shared<link::SessionConfig>();
  session->run = config;
  // The backend's operations are all const; the command context shares the same object.
  session->gpu = std::const_pointer_cast<gpu::GpuBackend>(std::move(gpu));
  session->services = services;
  session->build_registry = build_module_registry;
  session->probe_containerd_image_store = []() -> rt::Awaitable<bool> {
    auto store = co_await docker::containerd::check_containerd_image_store();
    co_return store.has_value();
  };
  session->manifest_path = manifest::manifest_path();
  session->runtime_dir = core::runtime_dir();
  session->clear_inference_pressure_managed = cache::end_pressure_management;
  session->take_inventory_baseline = take_model_inventory_baseline;

  link::LinkDeps deps;
  deps.session = std::move(session);
  deps.identity_dir = services->identity_dir;
  deps.build_id = build_id();
  // The process's long-lived network services, started once by the loop after it has
  // loaded the identity. The model-transfer listener's task is kept: the health-port
  // hand-over moves it aside and starts it again.
  auto transfer_listener = std::make_shared<gateway::ModelTransferListenerTask>(
      gateway::model_transfer_config(deps.identity_dir, manifest::manifest_path()));
  deps.start_process_services = [dir = deps.identity_dir, manifest = manifest::manifest_path(),
                                 transfer_listener] {
    rt::spawn(identity::run_cert_renewal(dir));
    std::optional<std::uint16_t> handover_port;
    if (auto env = selfupdate::read_handover_env()) handover_port = env->gateway_port;
    rt::spawn(
        gateway::run_data_gateway(gateway::data_gateway_config(dir, handover_port, manifest)));
    transfer_listener->spawn();
  };
  deps.restart_model_transfer_listener =
      [transfer_listener](std::function<rt::Awaitable<void>()> between) {
        return gateway::restart_model_transfer_listener(transfer_listener, std::move(between));
      };
  deps.self_heal_update = [urls = config.controller_urls](json::Value request) {
    return selfupdate::self_heal_update(urls, core::runtime_dir(), std::move(request),
                                        update_services());
  };
  co_return co_await link::run_controller_link(std::move(deps));
}
TARN_ASIO_FRAME_WARNING_ON

// Blocking: the id this node's stagings write into their records, once it is enrolled. A node
// not enrolled yet has staged nothing; an unreadable store ends start-up at the identity step.
std::optional<std::string> enrolled_writer_id() {
  auto identity = identity::load_identity(identity::identity_dir());
  if (!identity) return std::nullopt;
  return identity::node_writer_id(*identity);
}

// Blocking: the records that stagings killed before they made their folder left in the
// primary cache, and this node's in a path-kind shared origin, go; the count is logged.
void drop_records_of_unfinished_stagings() {
  const cache::CacheRoots roots = cache::current_cache_roots(manifest::manifest_path());
  std::size_t dropped = staging::drop_unfinished_claims(cache::hub_dir(roots.primary.host_path));
  // The shared origin is written by other nodes too: only the records this node's stagings
  // wrote go, found by the very id they wrote.
  const auto* shared =
      roots.shared ? std::get_if<manifest::SharedOrigin::Path>(&roots.shared->value) : nullptr;
  const auto writer = shared ? enrolled_writer_id() : std::nullopt;
  if (writer && !writer->empty()) {
    dropped += staging::drop_unfinished_claims(cache::hub_dir(shared->host_path),
                                               staging::TargetStorage::Shared, *writer);
  }
  if (dropped) {
    log::info(log::kRoot, "dropped ownership records of unfinished stagings", {{"count", dropped}});
  }
}

// The same once the node's caches are this process's alone: at once in a worker that is no
// handover replacement, else once the replacement holds the node lock.
rt::Awaitable<void> drop_records_of_unfinished_stagings_when_alone() {
  co_await cache::previous_generation_gone();
  // Named before the co_await: g++ 12 destroys a closure inside a co_await expression twice.
  auto drop = [] { drop_records_of_unfinished_stagings(); };
  co_await rt::spawn_blocking(std::move(drop));
}

// The shutdown signal, said at once. The controller link it then drops tears its session
// down first, which takes as long as the session's commands need to stop: a command whose
// blocking step does not reach its next check holds that teardown. The benchmark sessions'
// end, with their engines' stops, starts here instead, beside that teardown, so what holds
// GPUs never waits behind such a command. A lost session keeps its order: its commands
// first, then its disconnect hooks.
rt::Awaitable<void> announced_shutdown_signal() {
  co_await core::wait_for_shutdown_signal();
  log::info(log::kRoot, "shutting down");
  bench::begin_stopping_sessions();
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> take_model_inventory_baseline(std::filesystem::path manifest_path) {
  co_await staging::refresh_model_inventory(cache::current_cache_roots(manifest_path));
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<std::vector<gpu::GpuInventoryEntry>> run_local_state_startup(
    std::shared_ptr<const gpu::GpuBackend> gpu) {
  return rt::spawn_blocking([gpu = std::move(gpu)]() -> std::vector<gpu::GpuInventoryEntry> {
    const auto manifest_file = manifest::manifest_path();
    // A manifest that cannot be loaded counts as none. A missing one is the normal first
    // start; any other failure is said once, or built-in defaults would pass for its settings.
    auto manifest = manifest::load_manifest(manifest_file);
    if (!manifest && manifest.error().os_error() != ENOENT) {
      log::warn(log::kRoot, "cannot read the host manifest; starting on built-in defaults",
                {{"path", manifest_file.string()}, {"error", manifest.error().to_string()}});
    }
    const cache::CacheRoots roots =
        cache::cache_roots_for_manifest(manifest ? &*manifest : nullptr);
    if (auto saved = manifest::save_local_models_path(manifest_file, roots.local_models_path());
        !saved) {
      log::warn(log::kRoot,
                "could not save local models folder; continuing with resolved configuration",
                {{"error", saved.error().to_string()}});
    }
    auto inventory = gpu->inventory();
    if (!inventory) {
      log::warn(log::kRoot, "could not inventory GPUs for durable LED replay",
                {{"error", inventory.error()}});
      return {};
    }
    return std::move(*inventory);
  });
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<core::Status> run_daemon() {
  // 1-2. The build, with the digest of the running executable.
  auto info = build_info();
  if (!info) co_return core::fail(std::move(info.error()));
  log_worker_starting(*info);

  // 3. Every panic from here on becomes an error report.
  health::install_panic_hook();

  // 4-5. Configuration; a controller URL the worker could never use ends start-up.
  const RunConfig config = read_run_config();
  for (const std::string& url : config.controller_urls) {
    if (auto ok = identity::validate_controller_url(url); !ok) {
      co_return core::fail(std::move(ok.error()));
    }
  }

  // 6-7. GPU backend and the root check.
  std::shared_ptr<const gpu::GpuBackend> gpu = co_await build_gpu_backend(config);
  if (!modules::hwctl::is_effective_root()) log::warn(log::kRoot, kNotRootWarning);

  // 8-9. Local state, then the durable LED replay with its GPU list, one after the other.
  std::vector<gpu::GpuInventoryEntry> gpus;
  try {
    gpus = co_await run_local_state_startup(gpu);
  } catch (const std::exception& e) {
    log::warn(log::kRoot, "worker local-state startup task failed; continuing without LED replay",
              {{"error", std::string_view(e.what())}});
  }
  // Records of stagings killed before they made their folder would claim whatever folder
  // appears under the name: they go before the staging module takes commands. A handover
  // replacement shares the caches with the old generation, whose stagings in progress look
  // killed from here, until it holds the node lock: it drops them once it does.
  auto drop_claims = drop_records_of_unfinished_stagings_when_alone();
  if (cache::other_generation() == cache::OtherGeneration::Previous) {
    rt::spawn(std::move(drop_claims));
  } else {
    co_await std::move(drop_claims);
  }
  // The replay is awaited; the default preset it starts runs beside the rest of start-up.
  // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
  auto led_replay = led::led_startup(led::led_shared_state(), std::move(gpus),
                                     led::LedStartupDeps{manifest::manifest_path(), {}});
  co_await std::move(led_replay);

  // 10. This boot's Xid journal beside the manifest, then its "xid-journal" listener thread;
  // the worker runs on without it.
  const auto xid_journal = health::xid_journal_path(manifest::manifest_path());
  health::load_xid_journal(xid_journal);
  if (auto started = health::start_xid_listener(xid_journal); !started) {
    log::warn("xid_journal", "could not start the Xid journal listener",
              {{"error", started.error()}});
  }

  // 11. The health endpoint lives for the process; it is not awaited.
  rt::spawn(health::run_health_endpoint(health_endpoint_options(config)));

  // 12. Identity, or enrollment first.
  auto identity = identity::load_identity(identity::identity_dir());
  if (!identity) {
    if (identity.error().kind() != core::WorkerError::Kind::NotEnrolled) {
      co_return core::fail(std::move(identity.error()));
    }
    auto enrolled = co_await enroll_at_startup(config, gpu);
    if (!enrolled) co_return core::fail(std::move(enrolled.error()));
    if (*enrolled == Enrolled::Stop) {
      log::info(log::kRoot, "shutting down");
      co_return core::Status{};
    }
  }

  // 13. The controller link until it ends by itself or the process is asked to stop; the
  // loser of the race is dropped (cancelled). A dropped link tears its session down as a
  // session's end does (its commands aborted and waited for, its imports and benchmark
  // sessions cancelled through the disconnect hooks) before the race returns, so blocking
  // work they started has stopped at its next step before the runtime ends. The benchmark
  // sessions were already told to end, and their engines to stop, when the signal came.
  auto outcome = co_await (run_controller_link(config, gpu) || announced_shutdown_signal());
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // The engines' stops begun at the signal, and those of engines whose launch answered
  // since, are waited for here (up to their limit), or an engine would keep its GPUs after
  // the worker is gone. Only on this path: a restart or a handover leaves through the loop.
  co_await bench::stop_session_engines();
  co_return core::Status{};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::app
