/*
 * Keeps the live map from host port to engine behind one shared mutex. All changes to the map run
 * as a callback inside write(), which holds the lock exclusively and skips a poisoned table; the
 * readers take the lock shared and return copies, so no result points into the map once the lock
 * is gone.
 */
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
    // The lock is still held here, since it was taken outside the try, so no other thread can
    // enter between the half-made change and the poison flag.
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
    // When two entries name the same port, the later one wins.
    for (auto& e : entries) routes.insert_or_assign(e.port, std::move(e.route));
  });
}

EngineRoutes EngineRouteTable::entries() const {
  std::shared_lock lock(mutex_);
  if (is_poisoned()) return {};
  return routes_;
}

void EngineRouteTable::apply_where_unchanged(
    const EngineRoutes& seen,
    const std::vector<std::pair<std::uint16_t, std::optional<EngineRoute>>>& changes) {
  write([&](auto& routes) {
    for (const auto& [port, value] : changes) {
      const auto was = seen.find(port);
      const auto now = routes.find(port);
      const bool was_there = was != seen.end();
      const bool is_there = now != routes.end();
      // Presence is compared before the routes, as was->second is valid only when the port was
      // seen. If `seen` had workload a on 8000 and the table now has b there, 8000 is skipped and
      // the remaining changes still apply.
      if (was_there != is_there || (was_there && was->second != now->second)) continue;
      if (value) {
        routes.insert_or_assign(port, *value);
      } else if (is_there) {
        routes.erase(now);
      }
    }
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
