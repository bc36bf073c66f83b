// The session's Docker tasks: the daemon watcher (container table, GPU claims, what the
// registration left unanswered, recovery of an engine that was missing) and the container
// events watcher.
#include <mutex>

#include "core/compiler.hpp"
#include "core/gpu_claims.hpp"
#include "core/log.hpp"
#include "docker/containers.hpp"
#include "engine/adoption.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "engine/runtime_kind.hpp"
#include "health/engine_metrics.hpp"
#include "health/health_endpoint.hpp"
#include "link/register.hpp"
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

// Whether the listing answered. A failed one stores the empty list; one cut short (the
// task's abort, a pass's bound) must not replace the table.
rt::Awaitable<bool> refresh_container_table(const DockerClient& client) {
  auto listed = co_await engine::list_managed_containers_remembering(client);
  if (co_await rt::abort_requested()) co_return false;
  const bool answered = listed.has_value();
  tarn::docker::store_container_snapshot(
      std::move(listed).value_or(std::vector<tarn::docker::ContainerPair>{}));
  co_return answered;
}

// The old generation of a live handover: a session that ends now is not taken up again
// until the handover is discarded or resumed (a committed one ends the process), and the
// replacement registers, and asks again, for itself.
bool handover_under_way() {
  return health::HealthYieldSignal::global().armed();
}

// One pass over what the registration left unanswered: the container table, the engines and
// the images, side by side, so that one stuck ask holds only itself. Each step's answer
// counts at once; `redo` keeps the steps that did not answer.
struct RedoPass {
  RedoPass(DockerClient c, std::shared_ptr<const link::CommandContext> context,
           tarn::docker::RegistrationRedo redo)
      : client(std::move(c)), ctx(std::move(context)), left(redo) {}
  DockerClient client;
  std::shared_ptr<const link::CommandContext> ctx;
  std::mutex m;
  std::size_t running = 0;
  tarn::docker::RegistrationRedo left;
  bool whole = true;
  rt::Event ended;
};

enum class RedoStep { ContainerTable, Engines, Images };

rt::Awaitable<void> redo_step(std::shared_ptr<RedoPass> pass, RedoStep step) {
  bool answered = false;
  switch (step) {
    case RedoStep::ContainerTable:
      answered = co_await refresh_container_table(pass->client);
      break;
    case RedoStep::Engines:
      answered = co_await engine::adopt_running_engines(
          pass->client, engine::engine_runtime_kind() == engine::kRuntimeDocker);
      break;
    case RedoStep::Images:
      answered = co_await link::report_local_images(*pass->ctx);
      break;
  }
  std::lock_guard l(pass->m);
  if (!answered) pass->whole = false;
  if (answered) {
    if (step == RedoStep::ContainerTable) pass->left.container_snapshot = false;
    if (step == RedoStep::Engines) pass->left.engines = false;
    if (step == RedoStep::Images) pass->left.images = false;
  }
  if (--pass->running == 0) pass->ended.set();
}

// Asks the steps `redo` names again under its bound (the container table also when the
// period's refresh is due), and takes out of it those that answered. Whether every ask of
// the pass answered.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<bool> ask_again(const DockerClient& client,
                              std::shared_ptr<const link::CommandContext> ctx,
                              tarn::docker::RegistrationRedo& redo, bool table_due) {
  auto pass = std::make_shared<RedoPass>(client, std::move(ctx), redo);
  std::vector<RedoStep> steps;
  if (redo.container_snapshot || table_due) steps.push_back(RedoStep::ContainerTable);
  if (redo.engines) steps.push_back(RedoStep::Engines);
  if (redo.images) steps.push_back(RedoStep::Images);
  if (steps.empty()) co_return true;
  pass->running = steps.size();
  bool ended_in_time = false;
  {
    rt::TaskGroup asks;
    for (RedoStep step : steps) asks.add(rt::spawn(redo_step(pass, step)));
    auto all_ended = asks.stop_after(pass->ended.wait());
    ended_in_time = co_await rt::timeout(redo.bound, std::move(all_ended));
  }
  std::lock_guard l(pass->m);
  redo = pass->left;
  co_return ended_in_time && pass->whole;
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

FirstProbe first_probe_after(const tarn::docker::DockerState& state) {
  return state.ping_unanswered ? FirstProbe::AfterAPeriod : FirstProbe::AtOnce;
}

rt::Awaitable<void> watch_docker_daemon(std::optional<DockerClient> client,
                                        std::shared_ptr<const link::CommandContext> ctx,
                                        DockerWatchTimings timings, FirstProbe first_probe,
                                        tarn::docker::RegistrationRedo redo) {
  rt::Interval ticks(timings.daemon_period);
  if (!client && first_probe == FirstProbe::AfterAPeriod) ticks.reset();
  for (bool first = true;; first = false) {
    co_await ticks.tick();
    if (client) {
      if ((redo.asks_left() || redo.image_store) && !handover_under_way()) {
        // The first pass lists only when the registration's listing did not answer, or
        // when only the image store is left: a listing then shows that Docker answers.
        const bool whole = co_await ask_again(*client, ctx, redo, !first || !redo.asks_left());
        if (whole && redo.image_store) {
          redo.image_store = false;
          if (tarn::docker::ImageStoreReconnect::global().claim()) {
            log::info(kLogTarget,
                      "docker answers after the registration's image store probe was cut — "
                      "reconnecting to report the image store");
            ctx->reconnect->notify_one();
            co_return;
          }
          log::warn(kLogTarget,
                    "docker answers, but the image store probe was cut again after the last "
                    "reconnect — not reconnecting again; the image store stays unreported until "
                    "the controller reconnects");
        } else if (whole) {
          log::info(kLogTarget, "docker answered every ask the registration had left unanswered");
        }
      } else if (!first) {
        co_await refresh_container_table(*client);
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
