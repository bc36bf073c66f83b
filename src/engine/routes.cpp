#include "engine/routes.hpp"

#include <exception>
#include <mutex>

namespace tarn::engine {

template <class F>
void EngineRouteTable::write(F&& change) {
  std::unique_lock lock(mutex_);
  if (is_poisoned()) return;
  // A change that throws halfway leaves the map in doubt: later writers skip, readers see
  // nothing.
  try {
    change(routes_);
  } catch (...) {
    poison();
    throw;
  }
}

void EngineRouteTable::record(std::uint16_t port, std::string workload_id, std::string host) {
  write([&](auto& routes) {
    routes.insert_or_assign(port, EngineRoute{std::move(workload_id), std::move(host)});
  });
}

void EngineRouteTable::release_workload_claims(std::string_view workload_id) {
  write([&](auto& routes) {
    std::erase_if(routes, [&](const auto& kv) { return kv.second.workload_id == workload_id; });
  });
}

void EngineRouteTable::replace_all(std::vector<EngineRouteEntry> entries) {
  write([&](auto& routes) {
    routes.clear();
    for (auto& e : entries) routes.insert_or_assign(e.port, std::move(e.route));
  });
}

void EngineRouteTable::replace_all_keeping(
    std::vector<EngineRouteEntry> entries,
    const std::set<std::string, std::less<>>& keep_workloads) {
  write([&](auto& routes) {
    std::erase_if(routes,
                  [&](const auto& kv) { return !keep_workloads.contains(kv.second.workload_id); });
    for (auto& e : entries) routes.insert_or_assign(e.port, std::move(e.route));
  });
}

std::optional<EngineRoute> EngineRouteTable::lookup(std::uint16_t port) const {
  std::shared_lock lock(mutex_);
  if (is_poisoned()) return std::nullopt;
  auto it = routes_.find(port);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

bool EngineRouteTable::is_empty() const {
  std::shared_lock lock(mutex_);
  return is_poisoned() || routes_.empty();
}

EngineRouteTable& engine_route_table() {
  static EngineRouteTable table;
  return table;
}

void release_workload_claims(std::string_view workload_id) {
  engine_route_table().release_workload_claims(workload_id);
}

}  // namespace tarn::engine
