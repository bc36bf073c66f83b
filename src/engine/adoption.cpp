#include "engine/adoption.hpp"

#include <set>

#include "core/compiler.hpp"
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

// The running managed containers with their inspections; nothing when the listing fails.
// A container that cannot be inspected is left out.
rt::Awaitable<std::optional<std::vector<RunningContainer>>> running_managed_containers(
    const docker::DockerClient& client) {
  auto listing = co_await client.list_containers(false);
  if (!listing) co_return std::nullopt;
  std::vector<RunningContainer> out;
  for (const auto& [id, name] : docker::managed_containers_from_listing(*listing)) {
    if (!docker::has_managed_name_prefix(name)) continue;
    auto inspected = co_await client.get_json(docker::container_path(id, "json"));
    if (!inspected) continue;
    out.push_back({id, std::move(*inspected)});
  }
  co_return out;
}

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

void replace_metrics_targets(const std::vector<RunningContainer>& containers) {
  health::EngineMetricsTargets targets;
  for (const auto& c : containers) {
    if (auto t = metrics_target(c)) targets.insert_or_assign(c.id, std::move(*t));
  }
  std::set<std::string> kept;
  for (const auto& [id, t] : targets) kept.insert(id);
  {
    auto guard = health::engine_metrics_targets().lock();
    if (!guard.poisoned()) *guard = std::move(targets);
  }
  auto samples = health::engine_sample_table().lock();
  if (!samples.poisoned())
    std::erase_if(*samples, [&](const auto& kv) { return !kept.contains(kv.second.workload_id); });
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

}  // namespace

void adopt_without_listing(bool docker_runtime) {
  if (docker_runtime) replace_metrics_targets({});
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> adopt_running_engines(const docker::DockerClient& client, bool docker_runtime) {
  auto containers = co_await running_managed_containers(client);
  // A cut listing or inspection comes back as a failed one: the cut is read from the task,
  // and leaves routes, metrics targets and samples exactly as they stood.
  if (co_await rt::abort_requested()) co_return;
  if (!containers) {
    adopt_without_listing(docker_runtime);
    co_return;
  }
  std::vector<EngineRouteEntry> routes;
  for (const auto& c : *containers) collect_routes(c, routes);
  // Host-process engines started by a recipe launch are no containers; their routes stay
  // while their process runs, or the controller would lose them at every reconnect.
  const auto keep = co_await running_process_workloads();
  engine_route_table().replace_all_keeping(std::move(routes), keep);
  if (docker_runtime) replace_metrics_targets(*containers);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::engine
