// The node's two process-wide pictures of its model storage: the cache status snapshot (whose
// digest the heartbeat carries) and the inventory snapshot with the models events computed
// from successive scans; and the two commands that serve them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/inventory.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "health/command_error.hpp"

namespace tarn::staging {

struct CacheStatusSnapshot {
  std::vector<json::Value> status;
  std::string digest;
  json::Value ready = nullptr;
  bool recorded = false;
};

struct InventorySnapshot {
  std::vector<json::Object> rows;
  std::string digest;
  bool truncated = false;
};

// Replaces the cache status snapshot; the digest is fnv1a_hex of {"status":…,"ready":…}.
void record_cache_status(std::vector<json::Value> status, json::Value ready);
// A copy; the never-recorded snapshot when none was recorded or the lock is poisoned.
CacheStatusSnapshot cache_status_snapshot();
// The digest the heartbeat reports ("" before the first record).
std::string cache_status_digest();

// A copy; empty when never written or poisoned.
InventorySnapshot inventory_snapshot();
// Takes the inventory lock for one scan of the roots and stores its result.
rt::Awaitable<void> refresh_model_inventory(cache::CacheRoots roots);
// Rescans and, when rows appeared or went or the truncated flag flipped, offers
// worker:models_event with the reason ("external" with only removals becomes "removed"),
// for the target's node; the roots are the manifest's.
rt::Awaitable<void> publish_models_event(std::string reason, std::filesystem::path manifest_path,
                                         core::EventTarget target);

// The identity of a row: lower-cased hfRepo, revision, disk ("primary" when not a text), the
// text quants joined by ",", compact privateMetadata; NUL-separated. None without a text hfRepo.
std::optional<std::string> inventory_row_key(const json::Object& row);
// Key → row; a repeated key keeps its first place and takes the later row.
using InventoryRowIndex = std::unordered_map<std::string, json::Object>;
void index_inventory_row(InventoryRowIndex& index, const json::Object& row);
// The worker:models_event payload for a change from `before` to `after`; none when nothing
// changed.
std::optional<json::Object> models_event_payload(const InventorySnapshot& before,
                                                 const InventorySnapshot& after,
                                                 std::string_view reason, std::string_view node_id);

// cmd:refresh_cache_status: fresh status rows (also recorded) and inventory; the rows.
rt::Awaitable<health::CommandResult> refresh_cache_status(std::filesystem::path manifest_path);
// cmd:pull_inventory: {kinds:[…]} → one entry per kind ("models", "containers", "cache").
health::CommandResult pull_inventory(const json::Value& payload);

// The status rows and readiness of the manifest's current roots, recorded (after a
// deletion, and by the storage status task).
rt::Awaitable<void> record_current_cache_status(std::filesystem::path manifest_path);
// Every 1800 s from its start: the status rows and readiness of the current roots, recorded.
rt::Awaitable<void> storage_status_task(std::filesystem::path manifest_path);
// The cache watcher of the primary hub with this inventory: the session's first inventory,
// then a models event ("external") after every burst of changes the worker did not make.
rt::Awaitable<void> watch_model_cache(std::filesystem::path runtime_dir,
                                      std::filesystem::path manifest_path,
                                      core::EventTarget target);

// Test hooks: forget both snapshots.
void reset_snapshots_for_testing();

}  // namespace tarn::staging
