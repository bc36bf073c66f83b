#include "link/session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "core/log.hpp"
#include "docker/containers.hpp"
#include "docker/state.hpp"
#include "engine/adoption.hpp"
#include "engine/docker_runtime.hpp"
#include "engine/runtime_kind.hpp"
#include "identity/controller_address.hpp"
#include "identity/identity.hpp"
#include "identity/pem.hpp"
#include "identity/pinned_tls.hpp"
#include "link/outbound.hpp"
#include "wsconn/controller_socket.hpp"

namespace tarn::link {
namespace {

using namespace rt::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kSessionLog = "connection";
constexpr std::string_view kNoControllerAddress = "no controller address is known";

// The writer's view of the controller socket's write half.
class ControllerWriter : public WsWriteHalf {
 public:
  explicit ControllerWriter(std::shared_ptr<wsconn::ControllerWriteHalf> w) : w_(std::move(w)) {}
  rt::Awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    co_return co_await w_->write_text(std::move(text));
  }
  rt::Awaitable<std::expected<void, std::string>> send_ping() override {
    co_return co_await w_->ping();
  }

 private:
  std::shared_ptr<wsconn::ControllerWriteHalf> w_;
};

SessionOutcome from_dispatch(FrameOutcome f) {
  SessionOutcome o;
  if (std::holds_alternative<RegistrationRejected>(f)) {
    o.kind = SessionOutcome::Kind::RegistrationRejected;
  } else if (auto* r = std::get_if<LeaderRedirect>(&f)) {
    o.kind = SessionOutcome::Kind::LeaderRedirect;
    o.url = std::move(r->url);
  } else if (auto* m = std::get_if<ProtocolMismatchRejection>(&f)) {
    o.kind = SessionOutcome::Kind::IncompatibleProtocol;
    o.expected_revision = std::move(m->expected_revision);
    o.received_revision = std::move(m->received_revision);
    o.heal = std::move(m->heal);
  }
  return o;
}

// A close frame's outcome: 4401 and 4412 have their own, every other close ends.
SessionOutcome close_outcome(const wsconn::WsFrame& f, const LinkServices& services) {
  SessionOutcome o;
  if (f.close_code == kCloseCertificateRefused) {
    o.kind = SessionOutcome::Kind::CertificateRefused;
    o.reason = f.data.empty() ? std::string(kDefaultRefusalReason) : f.data;
  } else if (f.close_code == kCloseProtocolMismatch) {
    o.kind = SessionOutcome::Kind::IncompatibleProtocol;
    o.expected_revision = "unknown";
    o.received_revision = services.protocol_revision;
  }
  return o;
}

struct Session {
  std::shared_ptr<const SessionConfig> config;
  SharedRegistry registry;
  std::shared_ptr<const CommandContext> ctx;
  std::shared_ptr<CommandTaskList> tasks = std::make_shared<CommandTaskList>();
  std::vector<rt::Task<void>> hooks;
  rt::Task<void> writer;
  std::unique_ptr<wsconn::ControllerReadHalf> reader;

  Session() = default;
  Session(const Session&) = delete;
  // A session whose frame goes without its teardown (the runtime ended while it waited)
  // still stops what it started, so no task outlives it holding the connection.
  ~Session() {
    writer.abort();
    if (auto g = tasks->lock(); !g.poisoned()) {
      for (const auto& t : *g) t.abort();
    }
    for (const auto& h : hooks) h.abort();
  }

  // Keep reading (nullopt), or the outcome. While draining, a frame that would only keep
  // the session going ends it instead.
  rt::Awaitable<std::optional<SessionOutcome>> handle_frame(wsconn::WsResult<wsconn::WsFrame> r,
                                                            bool draining) {
    if (!r) co_return SessionOutcome::ended();
    wsconn::WsFrame& f = *r;
    switch (f.kind) {
      case wsconn::WsFrame::Kind::Close:
        co_return close_outcome(f, *config->services);
      case wsconn::WsFrame::Kind::Text: {
        FrameOutcome d =
            co_await dispatch_controller_message(f.data, registry, ctx, *tasks, config->services);
        if (std::holds_alternative<ContinueReading>(d)) {
          if (draining) co_return SessionOutcome::ended();
          co_return std::nullopt;
        }
        co_return from_dispatch(std::move(d));
      }
      default:
        if (draining) co_return SessionOutcome::ended();
        co_return std::nullopt;
    }
  }

  // The branches of the receive loop's races keep what they took in the caller's frame: a
  // read or a wait that completes in the same instant as the branch that wins the race has
  // already taken its frame or its wake-up, which the race would otherwise drop. A frame
  // dropped that way could be the controller's refusal.
  // A read that was cancelled before it took anything reports that as an error; only what
  // it took is kept.
  rt::Awaitable<void> read_into(std::optional<wsconn::WsResult<wsconn::WsFrame>>& into) {
    wsconn::WsResult<wsconn::WsFrame> r = co_await reader->read_frame();
    const auto state = co_await rt::asio::this_coro::cancellation_state;
    if (!r && state.cancelled() != rt::asio::cancellation_type::none) co_return;
    into = std::move(r);
  }
  rt::Awaitable<void> reconnect_into(bool& signalled) {
    co_await ctx->reconnect->wait();
    signalled = true;
  }

  rt::Awaitable<SessionOutcome> receive_loop(Clock::duration keepalive) {
    for (;;) {
      std::optional<wsconn::WsResult<wsconn::WsFrame>> got;
      bool signalled = false;
      auto signal = reconnect_into(signalled);
      auto frame = read_into(got);
      auto silence = rt::sleep(keepalive * 3);
      auto writer_end = writer.join();
      auto which = co_await (std::move(signal) || std::move(frame) || std::move(silence) ||
                             std::move(writer_end));
      // A frame that was read counts, whichever branch ended the race.
      if (got) {
        std::optional<SessionOutcome> out = co_await handle_frame(std::move(*got), false);
        if (out) co_return std::move(*out);
      }
      if (signalled) co_return SessionOutcome::ended();
      if (which.index() == 3) break;
      if (which.index() == 2 && !got) {
        log::warn(kSessionLog, kSilenceWarning);
        co_return SessionOutcome::ended();
      }
    }
    // The writer ended (a write failed or timed out): one more frame, briefly.
    std::optional<wsconn::WsResult<wsconn::WsFrame>> last;
    auto frame = read_into(last);
    auto limit = rt::sleep(keepalive);
    co_await (std::move(frame) || std::move(limit));
    if (!last) co_return SessionOutcome::ended();
    std::optional<SessionOutcome> out = co_await handle_frame(std::move(*last), true);
    if (out) co_return std::move(*out);
    co_return SessionOutcome::ended();
  }

  rt::Awaitable<void> teardown() {
    co_await writer.abort_and_join();
    reader.reset();
    std::vector<rt::Task<void>> running;
    {
      auto g = tasks->lock();
      running = std::exchange(*g, {});
    }
    for (const auto& t : running) t.abort();
    for (const auto& t : running) co_await t.abort_and_join();
    if (registry) {
      for (const auto& m : *registry) co_await m->on_disconnect();
    }
    for (const auto& h : hooks) h.abort();
    if (config->clear_inference_pressure_managed) config->clear_inference_pressure_managed();
  }

  // For a session dropped by its caller, which is the process ending: the runtime stops
  // right after, before the aborts it still has queued would reach anything, so the start
  // hooks are waited for too, and a blocking job of theirs stops at its next step instead of
  // running whole.
  rt::Awaitable<void> join_start_hooks() {
    for (const auto& h : hooks) co_await h.abort_and_join();
    hooks.clear();
  }
};

std::shared_ptr<CommandContext> make_context(const SessionConfig& cfg, const identity::Identity& id,
                                             EventSender events) {
  auto ctx = std::make_shared<CommandContext>();
  const RunConfig& run = cfg.run;
  // Its stagings write it into their records: the start-up pass finds them by the same id.
  ctx->worker_id = identity::node_writer_id(id);
  ctx->controller_urls = run.controller_urls;
  ctx->cluster = run.cluster;
  ctx->display_name = run.display_name;
  ctx->health_bind = run.health_bind;
  ctx->self_enroll_file = run.self_enroll_file;
  ctx->labels = run.node_labels;
  ctx->discovery_port = run.discovery_port;
  ctx->health_port = run.health_port;
  ctx->discovery_enabled = run.discovery_enabled;
  ctx->manifest_path = cfg.manifest_path;
  ctx->runtime_dir = cfg.runtime_dir;
  ctx->started_at = Clock::now();
  ctx->gpu = cfg.gpu;
  ctx->events = std::move(events);
  ctx->reconnect = std::make_shared<rt::Notify>();
  return ctx;
}

// The one bound that the registration's asks of Docker share once its ping has answered:
// each ask gets what the earlier ones left, and an ask that finds nothing left is not made.
// An engine that answers the ping and hangs on the rest then holds the register frame for
// the bound, not for the client's limit once per ask.
class DockerAskBound {
 public:
  explicit DockerAskBound(Clock::duration bound) : left_(bound) {}

  // The ask's answer (for an ask without one, whether it ended), or nothing when it was cut
  // or not made.
  template <class T, class Answer = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>>
  rt::Awaitable<Answer> ask(rt::Awaitable<T> aw) {
    if (left_ <= Clock::duration::zero()) co_return Answer{};
    const auto began = Clock::now();
    auto answered = co_await rt::timeout(left_, std::move(aw));
    left_ -= Clock::now() - began;
    co_return answered;
  }

 private:
  Clock::duration left_;
};

// Step 1: the pinned mutual-TLS configuration from the stored identity.
core::Result<identity::PinnedTlsConfigPtr> tls_from_identity(const identity::Identity& id) {
  auto pin = identity::spki_pin_of_first_certificate(id.ca_pem);
  if (!pin) return core::fail(core::WorkerError::identity_store("persisted CA has no SPKI"));
  identity::ClientCertificate client;
  client.chain_der = identity::read_pem_certificates(id.cert_pem);
  auto key = identity::read_pem_pkcs8_key(id.key_pem);
  if (!key) return core::fail(core::WorkerError::identity_store("persisted key not PKCS#8"));
  client.pkcs8_der = std::move(*key);
  return identity::pinned_tls_client_config(std::move(*pin), std::move(client));
}

}  // namespace

rt::Awaitable<SessionResult> run_session(SessionTimings timings, std::string url,
                                         identity::Identity identity,
                                         std::shared_ptr<const SessionConfig> config) {
  // 1. Address and TLS.
  auto address = identity::parse_controller_authority(url);
  if (!address) co_return std::unexpected(std::move(address.error()));
  // The placeholder of "no known address" fails here, without asking a resolver about it.
  if (url == identity::kPlaceholderControllerUrl || address->port == 0) {
    co_return std::unexpected(
        core::WorkerError::io(core::IoError(std::string(kNoControllerAddress))));
  }
  auto tls = tls_from_identity(identity);
  if (!tls) co_return std::unexpected(std::move(tls.error()));

  // 2. Connect, bounded by the connect limit.
  auto connected = co_await rt::timeout(
      timings.connect_limit, wsconn::connect_controller_websocket(url, *address, std::move(*tls)));
  if (!connected) {
    co_return std::unexpected(
        core::WorkerError::io(core::IoError(std::string(wsconn::kConnectTimedOut))));
  }
  if (!*connected) co_return std::unexpected(std::move(connected->error()));

  // 3. Connected: halves, queue and context.
  log::info(kSessionLog, "connected (mTLS)", {{"worker_id", identity.meta.worker_id}});
  auto [reader, write_half] = std::move(**connected).split();
  auto ex = co_await rt::asio::this_coro::executor;
  EventSender events = EventSender::make_queue(ex);
  std::shared_ptr<const CommandContext> ctx = make_context(*config, identity, events);

  // 4. What Docker offers this session. A Docker that did not answer the ping is asked
  // nothing more by this registration: each later ask would wait out its own bound before
  // the controller hears of the node, and the session keeps no Docker client anyway.
  const bool process_runtime = engine::engine_runtime_kind() == engine::kRuntimeProcess;
  auto docker_state = std::make_shared<docker::DockerState>(
      co_await docker::prepare_docker_state(process_runtime, timings.docker_ping_limit));
  const bool docker_answered = docker_state->client.has_value();
  // Steps 5, 6, 7 and 10 share it. What misses it, or fails on its own, is left as it
  // stood, and the daemon watcher asks it again; the client stays and the registration still
  // says Docker answers: the engine answered the ping, and one hung ask says nothing of the
  // session's later ones.
  DockerAskBound docker_bound(timings.docker_ask_bound);
  docker::RegistrationRedo redo;
  redo.bound = timings.docker_ask_bound;

  // 5. containerd image store; an unanswered probe leaves the member out.
  bool containerd_store = false;
  if (docker_answered && config->probe_containerd_image_store) {
    auto probed = co_await docker_bound.ask(config->probe_containerd_image_store());
    containerd_store = probed && *probed;
    redo.image_store = !probed;
  }

  // 6. The managed containers, or an empty snapshot without Docker or without an answer.
  std::vector<docker::ContainerPair> managed;
  if (docker_answered) {
    auto listed = co_await docker_bound.ask(
        engine::list_managed_containers_remembering(*docker_state->client));
    redo.container_snapshot = !listed || !*listed;
    if (!redo.container_snapshot) managed = std::move(**listed);
  }
  docker::store_container_snapshot(std::move(managed));

  // 7. Engines that are still running: routes, and under the Docker runtime the metrics
  // targets, from what runs now. This listing holds running containers only: it does not
  // feed the port search's memory. An engine whose inspection is cut or fails keeps the
  // routes and target it last showed.
  const bool docker_runtime = engine::engine_runtime_kind() == engine::kRuntimeDocker;
  if (!docker_answered) {
    engine::adopt_without_listing(docker_runtime);
  } else {
    auto adopting = docker::connect_docker();
    std::optional<bool> whole;
    if (adopting)
      whole = co_await docker_bound.ask(engine::adopt_running_engines(*adopting, docker_runtime));
    redo.engines = !whole || !*whole;
  }
  // 8. The model inventory baseline.
  if (config->take_inventory_baseline)
    co_await config->take_inventory_baseline(config->manifest_path);

  // 9. Registration.
  RegistrationInputs reg;
  reg.worker_id = identity.meta.worker_id;
  reg.controller_url = url;
  reg.display_name = config->run.display_name;
  reg.labels = config->run.node_labels;
  reg.gpu = config->gpu;
  reg.services = config->services;
  reg.identity_dir = config->services->identity_dir;
  reg.runtime_dir = config->runtime_dir;
  reg.docker = docker_answered;
  reg.containerd_image_store = containerd_store;
  reg.host = config->host;
  core::Status queued = co_await queue_registration(std::move(reg), events);
  if (!queued) co_return std::unexpected(std::move(queued.error()));

  // 10. Images; unanswered within the bound, no event.
  if (docker_answered) {
    auto images = co_await docker_bound.ask(report_local_images(*ctx));
    redo.images = !images || !*images;
    docker_state->redo = redo;
    // A registration whose probe answered lets a later cut one ask for a reconnect too.
    if (!redo.image_store) docker::ImageStoreReconnect::global().clear();
  }

  // 11-12. Registry and start hooks, in registry order.
  Session s;
  s.config = config;
  s.ctx = ctx;
  RegistryInputs inputs;
  inputs.docker = docker_state;
  inputs.services = config->services;
  s.registry = config->build_registry ? config->build_registry(inputs)
                                      : std::make_shared<const ModuleRegistry>();
  for (const auto& m : *s.registry) {
    for (auto& t : m->start(ctx)) s.hooks.push_back(std::move(t));
  }

  // 13. The writer last: nothing is read before it runs.
  s.reader = std::move(reader);
  s.writer = rt::spawn(ex, run_ws_writer(std::make_shared<ControllerWriter>(std::move(write_half)),
                                         events.queue(), timings.keepalive));
  events = EventSender();

  SessionOutcome outcome;
  std::exception_ptr ended;
  try {
    outcome = co_await s.receive_loop(timings.keepalive);
  } catch (...) {
    ended = std::current_exception();
  }
  // The teardown runs whole on every way out, also when the session is dropped (the daemon
  // drops the controller link on SIGTERM): its commands are aborted and waited for, so their
  // blocking jobs stop at their next step, and the disconnect hooks cancel imports and
  // benchmark sessions, all before the runtime ends. Awaited uncancelled: while a
  // cancellation unwinds the session every await would throw at once; it goes on after.
  const bool throws = co_await rt::asio::this_coro::throw_if_cancelled();
  co_await rt::asio::this_coro::throw_if_cancelled(false);
  auto tearing_down = rt::run_shielded(s.teardown());
  co_await std::move(tearing_down);
  if (co_await rt::abort_requested()) {
    auto joining = rt::run_shielded(s.join_start_hooks());
    co_await std::move(joining);
  }
  co_await rt::asio::this_coro::throw_if_cancelled(throws);
  if (ended) std::rethrow_exception(ended);
  co_return outcome;
}

}  // namespace tarn::link
