// The session's Docker tasks: the daemon watcher (container table, GPU claims, recovery of
// an engine that was missing) and the container events watcher.
#include "core/compiler.hpp"
#include "core/gpu_claims.hpp"
#include "core/log.hpp"
#include "docker/containers.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "health/engine_metrics.hpp"
#include "health/health_endpoint.hpp"
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {
namespace {

using tarn::docker::DockerClient;

constexpr std::string_view kLogTarget = "docker";
constexpr std::string_view kAppNamePrefix = "tarn-app-";
constexpr std::string_view kContainerEventsFilter = R"({"type":["container"]})";

// Actions after which the managed containers are listed again.
bool refreshes_table(std::string_view action) {
  return action == "start" || action == "stop" || action == "die" || action == "destroy" ||
         action == "oom" || action == "create";
}

// Actions that end a container's use of its GPUs and engine bookkeeping.
bool releases_claims(std::string_view action) {
  return action == "stop" || action == "die" || action == "destroy" || action == "oom";
}

std::optional<std::string_view> event_kind(std::string_view action) {
  if (action == "start") return "started";
  if (action == "stop") return "stopped";
  if (action == "die") return "died";
  if (action == "oom") return "oom";
  return std::nullopt;
}

const json::Value* member(const json::Object& o, std::string_view key) {
  return o.if_contains(key);
}

std::string_view string_or_empty(const json::Value* v) {
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
}

// Whether an engine answers at the `connect_docker` socket within the limit.
rt::Awaitable<bool> docker_answers_within(std::chrono::milliseconds limit) {
  auto client = tarn::docker::connect_docker();
  if (!client) co_return false;
  auto pong = co_await rt::timeout(limit, client->ping());
  co_return pong&&* pong;
}

// Whether the listing answered. A failed one stores the empty list; one cut short by the
// task's abort fails too, and must not replace the table.
rt::Awaitable<bool> refresh_container_table(const DockerClient& client) {
  auto listed = co_await tarn::docker::list_managed_containers_answered(client);
  if (co_await rt::abort_requested()) co_return false;
  const bool answered = listed.has_value();
  tarn::docker::store_container_snapshot(
      std::move(listed).value_or(std::vector<tarn::docker::ContainerPair>{}));
  co_return answered;
}

// The old generation of a live handover: a session that ends now is not taken up again
// until the handover is discarded or resumed (a committed one ends the process), and the
// replacement registers for itself.
bool handover_under_way() {
  return health::HealthYieldSignal::global().armed();
}

}  // namespace

FirstProbe first_probe_after(const tarn::docker::DockerState& state) {
  return state.ping_unanswered ? FirstProbe::AfterAPeriod : FirstProbe::AtOnce;
}

RegistrationAsks registration_asks_of(const tarn::docker::DockerState& state) {
  return state.registration_cut ? RegistrationAsks::Cut : RegistrationAsks::Answered;
}

rt::Awaitable<void> watch_docker_daemon(std::optional<DockerClient> client,
                                        std::shared_ptr<const link::CommandContext> ctx,
                                        DockerWatchTimings timings, FirstProbe first_probe,
                                        RegistrationAsks asks) {
  rt::Interval ticks(timings.daemon_period);
  if (!client && first_probe == FirstProbe::AfterAPeriod) ticks.reset();
  // A registration that the bound cut left the table, the engines, the images or the image
  // store as they stood: the first listing that answers shows that Docker answers again.
  bool make_whole = client && asks == RegistrationAsks::Cut;
  for (bool first = true;; first = false) {
    co_await ticks.tick();
    if (client) {
      // The first pass only reconciles after a registration that stored a fresh table.
      if (!first || make_whole) {
        const bool answered = co_await refresh_container_table(*client);
        if (answered && make_whole && !handover_under_way()) {
          make_whole = false;
          if (tarn::docker::CutRegistrationReconnect::global().claim()) {
            log::info(kLogTarget,
                      "docker answers after the registration's bound ran out — reconnecting to "
                      "register its engines and images");
            ctx->reconnect->notify_one();
            co_return;
          }
          log::warn(kLogTarget,
                    "docker answers, but the registration after the last reconnect was cut too "
                    "— not reconnecting again; engines and images stay as they stood until the "
                    "controller reconnects");
        }
      }
      co_await tarn::docker::reconcile_container_gpu_claims(*client);
      continue;
    }
    if (co_await docker_answers_within(timings.recovery_probe_limit)) {
      log::info(kLogTarget, "docker recovered — reconnecting to refresh worker capabilities");
      ctx->reconnect->notify_one();
      co_return;
    }
  }
}

rt::Awaitable<void> handle_docker_event(const json::Value& item, const DockerClient& client,
                                        const link::CommandContext& ctx) {
  if (!item.is_object()) co_return;
  const auto& o = item.get_object();
  const auto* action_value = member(o, "Action");
  const auto* actor_value = member(o, "Actor");
  if (!action_value || !action_value->is_string() || !actor_value || !actor_value->is_object()) {
    co_return;
  }
  const std::string action(action_value->get_string());
  const auto& actor = actor_value->get_object();
  const std::string id(string_or_empty(member(actor, "ID")));
  std::string_view name_view;
  if (const auto* attrs = member(actor, "Attributes"); attrs && attrs->is_object()) {
    name_view = string_or_empty(member(attrs->get_object(), "name"));
  }
  while (name_view.starts_with('/')) name_view.remove_prefix(1);
  const std::string name(name_view);
  if (name.empty()) co_return;
  const bool managed = tarn::docker::is_managed_container_name(name);
  if (!managed && !name.starts_with(kAppNamePrefix)) co_return;

  if (managed) {
    if (releases_claims(action)) {
      engine::release_workload_claims(id);
      health::forget_engine_metrics_target(id);
      core::mark_workload_released(id);
    }
    if (refreshes_table(action)) co_await refresh_container_table(client);
  }
  const auto kind = event_kind(action);
  if (!kind || co_await rt::abort_requested()) co_return;
  engine::EngineContext sender{ctx.worker_id, ctx.runtime_dir,
                               [&ctx](std::string_view type, json::Value payload) {
                                 ctx.events.offer_event(type, std::move(payload));
                               }};
  engine::send_container_event(sender, {ctx.worker_id, std::string(*kind), id, name});
}

rt::Awaitable<void> watch_docker_events(DockerClient client,
                                        std::shared_ptr<const link::CommandContext> ctx,
                                        DockerWatchTimings timings) {
  for (;;) {
    tarn::docker::Query containers_only{{"filters", std::string(kContainerEventsFilter)}};
    auto stream = co_await client.open_json_lines(tarn::docker::Method::Get, "/events",
                                                  std::move(containers_only));
    while (stream) {
      auto item = co_await stream->next();
      if (!item) {
        if (item.error().malformed_item) continue;
        break;
      }
      if (!*item) break;
      if (tarn::docker::stream_item_error(**item)) continue;
      co_await handle_docker_event(**item, client, *ctx);
    }
    if (co_await rt::abort_requested()) co_return;
    log::warn(kLogTarget, "docker events stream ended — resubscribing in 5s");
    co_await rt::sleep(timings.resubscribe_wait);
  }
}

}  // namespace tarn::modules::docker
