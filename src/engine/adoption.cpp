#include "engine/adoption.hpp"

#include <mutex>
#include <set>

#include "core/compiler.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"
#include "engine/docker_runtime.hpp"
#include "engine/json_member.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "health/engine_metrics.hpp"

namespace tarn::engine {
namespace {

constexpr std::string_view kAdoptionLog = "connection";
constexpr std::size_t kShortIdLength = 12;

struct RunningContainer {
  std::string id;
  json::Value inspect;
};

// Every published host port of the container, warning about those open to every interface.
void collect_routes(const RunningContainer& c, std::vector<EngineRouteEntry>& routes) {
  const auto* ports = json_member(json_member(&c.inspect, "NetworkSettings"), "Ports");
  if (!ports || !ports->is_object()) return;
  const std::string host = engine_host_from_inspect(&c.inspect);
  for (const auto& [key, bindings] : ports->get_object()) {
    if (!bindings.is_array()) continue;
    for (const auto& binding : bindings.get_array()) {
      const auto* host_port = json_member(&binding, "HostPort");
      if (!host_port || !host_port->is_string()) continue;
      const auto port = parse_decimal<std::uint16_t>(host_port->get_string());
      if (!port) continue;
      const auto* host_ip = json_member(&binding, "HostIp");
      if (host_ip && host_ip->is_string() && host_ip->get_string() == "0.0.0.0") {
        log::warn(
            kAdoptionLog, kUnsecuredEngineWarning,
            {{"container_id", std::string_view(c.id).substr(0, kShortIdLength)}, {"port", *port}});
      }
      routes.push_back({*port, EngineRoute{c.id, host}});
    }
  }
}

std::optional<std::string> label(const json::Value& inspect, std::string_view key) {
  const auto* v = json_member(json_member(json_member(&inspect, "Config"), "Labels"), key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// "0,1" → {0, 1}; "" → {}; anything else is no list.
std::optional<std::vector<std::uint32_t>> parse_gpu_label(std::string_view text) {
  std::vector<std::uint32_t> ids;
  if (text.empty()) return ids;
  while (true) {
    const auto comma = text.find(',');
    auto id = parse_decimal<std::uint32_t>(text.substr(0, comma));
    if (!id) return std::nullopt;
    ids.push_back(*id);
    if (comma == std::string_view::npos) return ids;
    text.remove_prefix(comma + 1);
  }
}

std::optional<health::EngineMetricsTarget> metrics_target(const RunningContainer& c) {
  const auto engine = label(c.inspect, kEngineLabelEngine);
  const auto image = label(c.inspect, kEngineLabelImage);
  const auto port_text = label(c.inspect, kEngineLabelPort);
  const auto gpu_text = label(c.inspect, kEngineLabelGpuIds);
  if (!engine || !image || !port_text || !gpu_text) return std::nullopt;
  const auto port = parse_decimal<std::uint16_t>(*port_text);
  auto gpus = parse_gpu_label(*gpu_text);
  if (!port || !gpus) return std::nullopt;
  const auto profile = health::match_engine_metrics_profile(*engine, *image);
  if (!profile) return std::nullopt;
  return health::EngineMetricsTarget{c.id, engine_host_from_inspect(&c.inspect), std::move(*gpus),
                                     *port, *profile};
}

// What the tables held when a pass began. A pass changes an entry only while it still holds
// this: what a launch beside records meanwhile, or the scrape pass writes, stays.
struct SeenAtStart {
  EngineRoutes routes;
  health::EngineMetricsTargets targets;
  health::EngineSampleTable samples;
};

SeenAtStart seen_now() {
  SeenAtStart seen;
  seen.routes = engine_route_table().entries();
  if (auto g = health::engine_metrics_targets().lock(); !g.poisoned()) seen.targets = *g;
  if (auto g = health::engine_sample_table().lock(); !g.poisoned()) seen.samples = *g;
  return seen;
}

// Sets the key to the value (none: removes it) while it still holds what `seen` held.
template <class Map>
void set_where_unchanged(core::Guarded<Map>& table, const Map& seen, const std::string& key,
                         std::optional<typename Map::mapped_type> value) {
  auto g = table.lock();
  if (g.poisoned()) return;
  const auto was = seen.find(key);
  const auto now = g->find(key);
  const bool was_there = was != seen.end();
  const bool is_there = now != g->end();
  if (was_there != is_there || (was_there && !(was->second == now->second))) return;
  if (value) {
    g->insert_or_assign(key, std::move(*value));
  } else if (is_there) {
    g->erase(now);
  }
}

// The engine as its inspection shows it: its published ports and, under the Docker runtime,
// its metrics target; ports and a target it no longer shows go, and its sample with the
// target.
void adopt_inspected(const SeenAtStart& seen, const RunningContainer& c, bool docker_runtime) {
  std::vector<EngineRouteEntry> routes;
  collect_routes(c, routes);
  std::vector<std::pair<std::uint16_t, std::optional<EngineRoute>>> changes;
  std::set<std::uint16_t> shown;
  for (auto& e : routes) {
    shown.insert(e.port);
    changes.emplace_back(e.port, std::move(e.route));
  }
  for (const auto& [port, route] : seen.routes) {
    if (route.workload_id == c.id && !shown.contains(port))
      changes.emplace_back(port, std::nullopt);
  }
  engine_route_table().apply_where_unchanged(seen.routes, changes);
  if (!docker_runtime) return;
  auto target = metrics_target(c);
  const bool no_target = !target;
  set_where_unchanged(health::engine_metrics_targets(), seen.targets, c.id, std::move(target));
  if (no_target) set_where_unchanged(health::engine_sample_table(), seen.samples, c.id, {});
}

// What the listing shows gone: the routes of workloads that neither run as a managed
// container nor as a host-process engine, and under the Docker runtime the metrics targets
// and samples of workloads that run as no managed container.
void drop_gone(const SeenAtStart& seen, const std::set<std::string, std::less<>>& containers,
               const std::set<std::string, std::less<>>& processes, bool docker_runtime) {
  std::vector<std::pair<std::uint16_t, std::optional<EngineRoute>>> changes;
  for (const auto& [port, route] : seen.routes) {
    if (!containers.contains(route.workload_id) && !processes.contains(route.workload_id)) {
      changes.emplace_back(port, std::nullopt);
    }
  }
  engine_route_table().apply_where_unchanged(seen.routes, changes);
  if (!docker_runtime) return;
  for (const auto& [id, target] : seen.targets) {
    if (!containers.contains(id))
      set_where_unchanged(health::engine_metrics_targets(), seen.targets, id, {});
  }
  for (const auto& [key, sample] : seen.samples) {
    if (!containers.contains(sample.workload_id))
      set_where_unchanged(health::engine_sample_table(), seen.samples, key, {});
  }
}

rt::Awaitable<std::set<std::string, std::less<>>> running_process_workloads() {
  std::set<std::string, std::less<>> ids;
  auto table = co_await process_workload_table().lock();
  for (auto& [id, workload] : *table) {
    if (!workload.child || !still_running(*workload.child)) continue;
    ids.insert(id);
  }
  co_return ids;
}

// One pass's inspections, side by side: each engine is adopted as soon as its own answer
// comes, so an engine whose inspection hangs holds no other's.
struct AdoptionPass {
  AdoptionPass(docker::DockerClient c, bool runtime_is_docker)
      : client(std::move(c)), docker_runtime(runtime_is_docker), seen(seen_now()) {}
  docker::DockerClient client;
  bool docker_runtime = false;
  SeenAtStart seen;
  std::mutex m;
  std::size_t running = 0;
  std::size_t answered = 0;
  rt::Event ended;
};

rt::Awaitable<void> inspect_and_adopt(std::shared_ptr<AdoptionPass> pass, std::string id) {
  auto inspected = co_await pass->client.get_json(docker::container_path(id, "json"));
  if (inspected) {
    adopt_inspected(pass->seen, RunningContainer{id, std::move(*inspected)}, pass->docker_runtime);
  }
  std::lock_guard l(pass->m);
  if (inspected) ++pass->answered;
  if (--pass->running == 0) pass->ended.set();
}

}  // namespace

void adopt_without_listing(bool docker_runtime) {
  if (!docker_runtime) return;
  {
    auto guard = health::engine_metrics_targets().lock();
    if (!guard.poisoned()) guard->clear();
  }
  auto samples = health::engine_sample_table().lock();
  if (!samples.poisoned()) samples->clear();
}

rt::Awaitable<std::optional<std::vector<docker::ContainerPair>>>
list_managed_containers_remembering(const docker::DockerClient& client) {
  const auto asked_at = std::chrono::steady_clock::now();
  auto listing = co_await client.list_containers(true);
  if (!listing) co_return std::nullopt;
  if (co_await rt::abort_requested()) co_return std::nullopt;
  remember_engine_listing(*listing, asked_at);
  co_return docker::managed_containers_from_listing(*listing);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<bool> adopt_running_engines(const docker::DockerClient& client, bool docker_runtime) {
  auto pass = std::make_shared<AdoptionPass>(client, docker_runtime);
  auto listing = co_await client.list_containers(false);
  // A cut listing comes back as a failed one: the cut is read from the task. Either way
  // nothing is known of what runs, and nothing changes.
  if (!listing) co_return false;
  if (co_await rt::abort_requested()) co_return false;
  std::set<std::string, std::less<>> containers;
  for (const auto& [id, name] : docker::managed_containers_from_listing(*listing)) {
    if (docker::has_managed_name_prefix(name)) containers.insert(id);
  }
  // Host-process engines started by a recipe launch are no containers; their routes stay
  // while their process runs, or the controller would lose them at every reconnect.
  const auto processes = co_await running_process_workloads();
  if (co_await rt::abort_requested()) co_return false;
  drop_gone(pass->seen, containers, processes, docker_runtime);
  if (containers.empty()) co_return true;
  pass->running = containers.size();
  rt::TaskGroup inspections;
  for (const auto& id : containers) inspections.add(rt::spawn(inspect_and_adopt(pass, id)));
  auto ended = pass->ended.wait();
  co_await inspections.stop_after(std::move(ended));
  std::lock_guard l(pass->m);
  co_return pass->answered == containers.size();
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::engine
