/*
 * Keeps two process-wide snapshots, one of cache status and one of the last model scan, and builds
 * command replies and events from them. Writers prepare a complete value and swap it in under a
 * short guard; readers take a copy, so replies are built with neither guard held. Model scans are
 * also serialised by an async mutex that stays held while a scan is suspended. Publishing copies
 * the snapshot before and after a scan under that mutex and offers the difference. pull_inventory
 * starts no scan, so fresh model rows need a refresh first.
 */
#include "staging/inventory.hpp"

#include <algorithm>
#include <cctype>

#include "cache/status.hpp"
#include "cache/watcher.hpp"
#include "core/compiler.hpp"
#include "core/guarded.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "docker/containers.hpp"

namespace tarn::staging {

namespace {

constexpr std::string_view kModelsEvent = "worker:models_event";
constexpr std::chrono::seconds kStorageStatusPeriod{1800};
constexpr std::string_view kKindsInvalid = "kinds must be a non-empty array";

core::Guarded<CacheStatusSnapshot>& status_store() {
  static core::Guarded<CacheStatusSnapshot> store;
  return store;
}

// The two locks have different spans: the guard inside snapshot covers one copy or assignment,
// while lock is held across co_await. Readers take only the guard, so a pull during a scan gets
// the previous rows instead of waiting.
struct InventoryStore {
  core::Guarded<InventorySnapshot> snapshot;
  // Held for exactly one scan, so scans run one after another and a publish's
  // before/scan/after is atomic against the others.
  rt::AsyncMutex lock;
};

InventoryStore& inventory_store() {
  static InventoryStore store;
  return store;
}

void store_inventory(cache::ModelInventory inv) {
  auto g = inventory_store().snapshot.lock();
  if (g.poisoned()) return;
  *g = InventorySnapshot{std::move(inv.rows), std::move(inv.digest), inv.truncated};
}

// The caller must already hold InventoryStore::lock. It is not taken here, so that
// publish_models_event can keep a single hold around the scan and both snapshot reads.
rt::Awaitable<void> rescan(cache::CacheRoots roots) {
  auto inv = co_await cache::scan_model_inventory(std::move(roots));
  store_inventory(std::move(inv));
}

// Expects a row out of an InventoryRowIndex: inventory_row_key has already required a text hfRepo
// there, so at() finds it.
json::Object removed_model(const json::Object& row) {
  json::Object o;
  o["hfRepo"] = row.at("hfRepo");
  if (const auto* r = row.if_contains("revision"); r && r->is_string()) o["revision"] = *r;
  if (const auto* d = row.if_contains("disk"); d && d->is_string()) o["disk"] = *d;
  return o;
}

InventoryRowIndex index_rows(const std::vector<json::Object>& rows) {
  InventoryRowIndex index;
  for (const json::Object& row : rows) index_inventory_row(index, row);
  return index;
}

json::Value cache_kind_value() {
  // One copy supplies all four fields, so they belong to the same record. Before the first record
  // the reply has no rows, a null cacheReady, a false cacheCritical and an empty digest.
  const CacheStatusSnapshot s = cache_status_snapshot();
  json::Array status(s.status.begin(), s.status.end());
  const bool critical = std::any_of(s.status.begin(), s.status.end(), [](const json::Value& row) {
    const auto* c = row.is_object() ? row.get_object().if_contains("critical") : nullptr;
    return c && c->is_bool() && c->get_bool();
  });
  json::Object o;
  o["cacheStatus"] = std::move(status);
  o["cacheReady"] = s.ready;
  o["cacheCritical"] = critical;
  o["digest"] = s.digest;
  return o;
}

json::Value models_kind_value() {
  InventorySnapshot s = inventory_snapshot();
  json::Object o;
  o["models"] = json::Array(s.rows.begin(), s.rows.end());
  o["digest"] = s.digest;
  o["truncated"] = s.truncated;
  return o;
}

json::Value containers_kind_value() {
  docker::ContainerSnapshot s = docker::container_snapshot();
  json::Array containers;
  for (const auto& [id, name] : s.containers) {
    json::Object c;
    c["dockerContainerId"] = id;
    c["name"] = name;
    containers.push_back(std::move(c));
  }
  json::Object o;
  o["containers"] = std::move(containers);
  o["digest"] = s.digest;
  return o;
}

}  // namespace

// Both arguments are copied into whole for hashing, because they are moved into the snapshot
// afterwards. Serialising and hashing finish before the guard is taken, which keeps readers from
// waiting on them.
void record_cache_status(std::vector<json::Value> status, json::Value ready) {
  json::Object whole;
  whole["status"] = json::Array(status.begin(), status.end());
  whole["ready"] = ready;
  std::string digest = core::fnv1a_hex(json::write(whole));
  auto g = status_store().lock();
  if (g.poisoned()) return;
  *g = CacheStatusSnapshot{std::move(status), std::move(digest), std::move(ready), true};
}

CacheStatusSnapshot cache_status_snapshot() {
  auto g = status_store().lock();
  if (g.poisoned() || !g->recorded) return {};
  return *g;
}

std::string cache_status_digest() {
  return cache_status_snapshot().digest;
}

InventorySnapshot inventory_snapshot() {
  auto g = inventory_store().snapshot.lock();
  if (g.poisoned()) return {};
  return *g;
}

rt::Awaitable<void> refresh_model_inventory(cache::CacheRoots roots) {
  auto held = co_await inventory_store().lock.lock();
  co_await rescan(std::move(roots));
}

// For hfRepo "Org/Model", revision "abc" and quants ["Q4", 7, "Q8"], the key is org/model, abc,
// primary, "Q4,Q8" and an empty last part. Separators are added even around empty parts, so a
// value cannot slide into its neighbour's place. Quants keep their order, so the same names
// reordered make another key.
std::optional<std::string> inventory_row_key(const json::Object& row) {
  const auto* repo = row.if_contains("hfRepo");
  if (!repo || !repo->is_string()) return std::nullopt;
  std::string key(repo->get_string());
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto text_of = [&](std::string_view name, std::string_view fallback) {
    const auto* v = row.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string(fallback);
  };
  key += '\0';
  key += text_of("revision", "");
  key += '\0';
  key += text_of("disk", "primary");
  key += '\0';
  if (const auto* quants = row.if_contains("quants"); quants && quants->is_array()) {
    bool first = true;
    for (const json::Value& q : quants->get_array()) {
      if (!q.is_string()) continue;
      if (!first) key += ',';
      key += q.get_string();
      first = false;
    }
  }
  key += '\0';
  if (const auto* meta = row.if_contains("privateMetadata")) key += json::write(*meta);
  return key;
}

void index_inventory_row(InventoryRowIndex& index, const json::Object& row) {
  if (auto key = inventory_row_key(row)) index.insert_or_assign(std::move(*key), row);
}

// Compares keys only: rows A and B before, B and C after, give added [C] and removed [A], while a
// change in a field outside the key goes unreported. The indexes are unordered maps, so the order
// within both arrays is unspecified.
std::optional<json::Object> models_event_payload(const InventorySnapshot& before,
                                                 const InventorySnapshot& after,
                                                 std::string_view reason,
                                                 std::string_view node_id) {
  const InventoryRowIndex old_index = index_rows(before.rows);
  const InventoryRowIndex new_index = index_rows(after.rows);
  json::Array added;
  for (const auto& [key, row] : new_index) {
    if (!old_index.contains(key)) added.push_back(row);
  }
  json::Array removed;
  for (const auto& [key, row] : old_index) {
    if (!new_index.contains(key)) removed.push_back(removed_model(row));
  }
  if (added.empty() && removed.empty() && before.truncated == after.truncated) return std::nullopt;
  json::Object event;
  event["nodeId"] = node_id;
  // Must be read before added is moved into the event, since its contents cannot be relied on
  // afterwards.
  const bool only_losses = added.empty();
  if (!added.empty()) event["added"] = std::move(added);
  if (!removed.empty()) event["removed"] = std::move(removed);
  event["reason"] = only_losses && reason == "external" ? std::string_view("removed") : reason;
  event["truncated"] = after.truncated;
  return event;
}

// One hold of the inventory lock spans both copies and the scan, so another coroutine's scan falls
// wholly before or wholly after this comparison. A plain refresh also moves the baseline: rows it
// stored are already in `before` at the next publish.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> publish_models_event(std::string reason, std::filesystem::path manifest_path,
                                         core::EventTarget target) {
  cache::CacheRoots roots = cache::current_cache_roots(manifest_path);
  InventorySnapshot before;
  InventorySnapshot after;
  {
    auto held = co_await inventory_store().lock.lock();
    before = inventory_snapshot();
    co_await rescan(std::move(roots));
    after = inventory_snapshot();
  }
  // The lock is released by now; the comparison needs only the two copies. Without an event sink
  // the new snapshot still stands and nothing is sent.
  auto event = models_event_payload(before, after, reason, target.node_id);
  if (event && target.events) target.events->offer_event(kModelsEvent, std::move(*event));
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> refresh_cache_status(std::filesystem::path manifest_path) {
  cache::reset_origin_caches();
  cache::CacheRoots roots = cache::current_cache_roots(manifest_path);
  std::vector<json::Value> status = co_await cache::cache_storage_statuses(roots);
  json::Value ready = co_await cache::cache_readiness(roots);
  // status is copied rather than moved, because the reply below is built from it. The caller thus
  // gets the rows of its own run, even if another record replaces the snapshot during the
  // inventory scan.
  record_cache_status(status, std::move(ready));
  co_await refresh_model_inventory(std::move(roots));
  co_return json::Value(json::Array(status.begin(), status.end()));
}
TARN_ASIO_FRAME_WARNING_ON

health::CommandResult pull_inventory(const json::Value& payload) {
  // Entries that are not text are skipped, so {"kinds":[7]} ends up empty and is refused just like
  // a missing list.
  std::vector<std::string> kinds;
  const auto* list = payload.is_object() ? payload.get_object().if_contains("kinds") : nullptr;
  if (list && list->is_array()) {
    for (const json::Value& k : list->get_array()) {
      if (k.is_string()) kinds.emplace_back(k.get_string());
    }
  }
  if (kinds.empty())
    return std::unexpected(health::CommandError::bad_payload(std::string(kKindsInvalid)));
  // One unknown kind discards the whole reply, including entries already built. A repeated kind is
  // built again and overwrites its own entry.
  json::Object reply;
  for (const std::string& kind : kinds) {
    if (kind == "models") {
      reply[kind] = models_kind_value();
    } else if (kind == "containers") {
      reply[kind] = containers_kind_value();
    } else if (kind == "cache") {
      reply[kind] = cache_kind_value();
    } else {
      return std::unexpected(health::CommandError::bad_payload("unknown inventory kind: " + kind));
    }
  }
  return json::Value(std::move(reply));
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> record_current_cache_status(std::filesystem::path manifest_path) {
  cache::CacheRoots roots = cache::current_cache_roots(manifest_path);
  std::vector<json::Value> status = co_await cache::cache_storage_statuses(roots);
  json::Value ready = co_await cache::cache_readiness(std::move(roots));
  record_cache_status(std::move(status), std::move(ready));
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> storage_status_task(std::filesystem::path manifest_path) {
  rt::Interval every(kStorageStatusPeriod);
  // The path is copied on each round because the next one needs it again; the roots are resolved
  // anew each time.
  for (;;) {
    co_await every.tick();
    co_await record_current_cache_status(manifest_path);
  }
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> watch_model_cache(std::filesystem::path runtime_dir,
                                      std::filesystem::path manifest_path,
                                      core::EventTarget target) {
  cache::ModelWatchHooks hooks;
  hooks.refresh_inventory = refresh_model_inventory;
  // Captures copies, since manifest_path is moved into the watcher below. The lambda is a
  // coroutine that reaches its captures through the closure, so the hook object must outlive the
  // awaitable it returned.
  hooks.publish_external = [manifest_path, target]() -> rt::Awaitable<void> {
    co_await publish_models_event("external", manifest_path, target);
  };
  co_await cache::watch_model_cache(std::move(runtime_dir), std::move(manifest_path),
                                    std::move(hooks));
}
TARN_ASIO_FRAME_WARNING_ON

void reset_snapshots_for_testing() {
  {
    // Poison is not checked, because this reset is meant to revive a poisoned store. The contents
    // are emptied before the poison is cleared, so old data does not become readable again.
    auto g = status_store().lock();
    *g = {};
  }
  status_store().clear_poison();
  {
    auto g = inventory_store().snapshot.lock();
    *g = {};
  }
  inventory_store().snapshot.clear_poison();
}

}  // namespace tarn::staging
