/*
 * Picks the managed containers out of the Docker engine's JSON answers, keeps a process-wide
 * snapshot of them, and matches the workload GPU claims to what is running. A listing becomes (id,
 * name) pairs; these can be stored with a digest under one lock and are copied out to readers. The
 * reconcile pass decides under the claims' lock and acts after letting go of it, since acting
 * means further requests to the engine. JSON of an unexpected shape is passed over, not reported
 * as an error.
 */
#include "docker/containers.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/gpu_claims.hpp"
#include "core/guarded.hpp"
#include "core/util.hpp"

namespace tarn::docker {
namespace {

bool starts_with_managed_prefix(std::string_view rest) {
  for (std::string_view p : kManagedNamePrefixes) {
    if (rest.starts_with(p)) return true;
  }
  return false;
}

// The function-local static is built on first use, and that first use may come from several
// threads at once. The contents are reached only through `lock()`.
core::Guarded<ContainerSnapshot>& table() {
  static core::Guarded<ContainerSnapshot> t;
  return t;
}

constexpr std::string_view kRunningFilter = R"({"status":["running"]})";

// An unsigned 32-bit decimal with at most one leading "+".
std::optional<std::uint32_t> gpu_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Only one sign is stripped, so "++1" and "+-1" end here, as do "" and a lone "+".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t v = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, 10);
  // Both tests are needed: "3x" parses as 3 but stops before the end, while 4294967296 uses up the
  // text and reports out of range.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// Ids of the running managed containers of a listing (first name, leading "/" removed,
// non-empty and managed; Id present).
std::set<std::string, std::less<>> running_managed_ids(const json::Value& listing) {
  std::set<std::string, std::less<>> ids;
  for (auto& [id, name] : managed_containers_from_listing(listing)) {
    if (!name.empty()) ids.insert(std::move(id));
  }
  return ids;
}

// A missing or mistyped field counts as not running, so the reconcile pass records no claim on an
// answer it cannot read.
bool inspect_says_running(const json::Value& inspect) {
  const auto* state = inspect.is_object() ? inspect.get_object().if_contains("State") : nullptr;
  if (!state || !state->is_object()) return false;
  const auto* running = state->get_object().if_contains("Running");
  return running && running->is_bool() && running->get_bool();
}

}  // namespace

bool is_managed_container_name(std::string_view name) {
  // One slash only: "/infer-a" passes and "//infer-a" does not. The listing code strips every
  // slash before it asks.
  if (name.starts_with('/')) name.remove_prefix(1);
  return starts_with_managed_prefix(name);
}

bool has_managed_name_prefix(std::string_view name) {
  // "node/infer-a" is judged as "infer-a"; a name that ends in "/" leaves nothing to match and is
  // not managed.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return starts_with_managed_prefix(name);
}

std::vector<ContainerPair> managed_containers_from_listing(const json::Value& listing) {
  std::vector<ContainerPair> out;
  if (!listing.is_array()) return out;
  for (const auto& item : listing.get_array()) {
    if (!item.is_object()) continue;
    const auto& c = item.get_object();
    const auto* names = c.if_contains("Names");
    const auto* id = c.if_contains("Id");
    // The emptiness test must come before `front()` below, which is undefined on an empty array.
    if (!names || !names->is_array() || names->get_array().empty()) continue;
    if (!id || !id->is_string()) continue;
    const auto& first = names->get_array().front();
    if (!first.is_string()) continue;
    std::string_view name = first.get_string();
    while (name.starts_with('/')) name.remove_prefix(1);
    if (!is_managed_container_name(name)) continue;
    out.emplace_back(std::string(id->get_string()), std::string(name));
  }
  return out;
}

rt::Awaitable<std::vector<ContainerPair>> list_managed_containers(const DockerClient& client) {
  auto listing = co_await client.list_containers(true);
  // A failed listing and a host without managed containers look the same to the caller.
  if (!listing) co_return std::vector<ContainerPair>{};
  co_return managed_containers_from_listing(*listing);
}

rt::Awaitable<void> force_remove_container(const DockerClient& client, const std::string& id) {
  Query query{{"v", "false"}, {"force", "true"}, {"link", "false"}};
  co_await client.send(Method::Delete, container_path(id), std::move(query));
}

bool is_port_conflict(std::string_view engine_error) {
  return engine_error.find("address already in use") != std::string_view::npos ||
         engine_error.find("port is already allocated") != std::string_view::npos;
}

void store_container_snapshot(std::vector<ContainerPair> pairs) {
  // Sorting first makes the digest independent of the order in which the engine lists the
  // containers.
  std::stable_sort(pairs.begin(), pairs.end(), [](const ContainerPair& a, const ContainerPair& b) {
    return a.first < b.first;
  });
  std::string text;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The separator goes between entries only: ("b","infer-2"), ("a","infer-1") gives "a/infer-1",
    // a newline, "b/infer-2".
    if (i) text += '\n';
    text += pairs[i].first;
    text += '/';
    text += pairs[i].second;
  }
  std::string digest = core::fnv1a_hex(text);
  auto g = table().lock();
  if (g.poisoned()) return;
  // List and digest change under one lock, so a reader cannot get the list of one store with the
  // digest of another.
  g->containers = std::move(pairs);
  g->digest = std::move(digest);
}

ContainerSnapshot container_snapshot() {
  auto g = table().lock();
  if (g.poisoned()) return {};
  return *g;
}

std::string created_container_id(const json::Value& answer) {
  if (!answer.is_object()) return {};
  const auto* id = answer.get_object().if_contains("Id");
  return id && id->is_string() ? std::string(id->get_string()) : std::string();
}

std::vector<std::uint32_t> device_request_gpu_indices(const json::Value& inspect) {
  std::vector<std::uint32_t> out;
  const auto* host = inspect.is_object() ? inspect.get_object().if_contains("HostConfig") : nullptr;
  if (!host || !host->is_object()) return out;
  const auto* requests = host->get_object().if_contains("DeviceRequests");
  if (!requests || !requests->is_array()) return out;
  for (const auto& r : requests->get_array()) {
    if (!r.is_object()) continue;
    const auto* ids = r.get_object().if_contains("DeviceIDs");
    if (!ids || !ids->is_array()) continue;
    for (const auto& id : ids->get_array()) {
      if (!id.is_string()) continue;
      // Repeats are kept: "0", "+1", "GPU-x", "0" gives 0, 1, 0.
      if (auto index = gpu_index(id.get_string())) out.push_back(*index);
    }
  }
  return out;
}

rt::Awaitable<void> reconcile_container_gpu_claims(const DockerClient& client) {
  Query running_only{{"all", "false"}, {"filters", std::string(kRunningFilter)}};
  auto listing = co_await client.get_json("/containers/json", std::move(running_only));
  // Going on with an empty set here would make every claim past its grace look like that of a
  // container that has ended.
  if (!listing) co_return;
  const auto running = running_managed_ids(*listing);
  std::vector<std::string> unclaimed;
  std::vector<std::string> gone;
  {
    // This block only collects ids; its end drops the lock, which must not be held across the
    // `co_await` below.
    const auto now = core::gpu_claims_now();
    auto claims = core::lock_workload_gpu_claims();
    if (claims.poisoned()) co_return;
    // A running container whose claim was stamped released (a stop event of a container
    // that was started again, a listing older than its start) holds its GPUs again.
    for (const auto& id : running) {
      const auto it = claims->find(id);
      if (it == claims->end() || it->second.released_at) unclaimed.push_back(id);
    }
    // A claim is recorded after the create and before the start: until the start's own
    // request limit has passed, a container not yet running may still be about to.
    for (const auto& [id, claim] : *claims) {
      if (claim.host_process || claim.released_at || running.contains(id)) continue;
      // A claim exactly as old as the grace is already released.
      if (now - claim.recorded_at < kClaimStartGrace) continue;
      gone.push_back(id);
    }
  }
  // Stamped through the claims' own operation, which tells the claims' waiters.
  for (const auto& id : gone) core::mark_workload_released(id);
  for (const auto& id : unclaimed) {
    auto inspect = co_await client.get_json(container_path(id, "json"));
    // The listing may be older than the container's end: only one still running claims.
    if (!inspect || !inspect_says_running(*inspect)) continue;
    core::record_workload_gpus(id, false, device_request_gpu_indices(*inspect));
  }
}

}  // namespace tarn::docker
