// Which engine listens on which host port: the data gateway relays by it and the transfer
// gate reads a non-empty table as inference running on the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::engine {

struct EngineRoute {
  std::string workload_id;
  std::string host;
  bool operator==(const EngineRoute&) const = default;
};

struct EngineRouteEntry {
  std::uint16_t port = 0;
  EngineRoute route;
};

// The table's entries by host port, as one reader saw them.
using EngineRoutes = std::map<std::uint16_t, EngineRoute>;

// A map from host port to engine behind one reader-writer lock. A holder that failed while
// holding the lock poisons it: writers then skip their change and readers see no entry.
class EngineRouteTable {
 public:
  void record(std::uint16_t port, std::string workload_id, std::string host);
  void release_workload_claims(std::string_view workload_id);
  void replace_all(std::vector<EngineRouteEntry> entries);
  // A copy of every entry (none when poisoned).
  EngineRoutes entries() const;
  // Sets each port to its value (none: removes it), but only where the port still holds
  // what `seen` held: an entry someone recorded since `seen` was taken (a launch beside) is
  // left as it stands.
  void apply_where_unchanged(
      const EngineRoutes& seen,
      const std::vector<std::pair<std::uint16_t, std::optional<EngineRoute>>>& changes);
  std::optional<EngineRoute> lookup(std::uint16_t port) const;
  bool is_empty() const;

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }
  void poison() { poisoned_.store(true, std::memory_order_relaxed); }
  void clear_poison_for_testing() { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  template <class F>
  void write(F&& change);

  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::map<std::uint16_t, EngineRoute> routes_;
};

// The process-wide table, created on first use.
EngineRouteTable& engine_route_table();

// Removes every route of the workload from the process-wide table, so the gateway stops
// relaying to it (host-process stops and deaths, Docker container ends).
void release_workload_claims(std::string_view workload_id);

}  // namespace tarn::engine
