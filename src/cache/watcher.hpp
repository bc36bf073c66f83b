// The watcher of the primary hub: operators and other tools also put models into the cache,
// so file changes there are grouped into bursts (2 s without news ends one), and a burst that
// holds anything the worker did not do itself becomes a models event with the reason
// "external". The worker's own changes are known from the repository change table.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "cache/roots.hpp"
#include "core/rt.hpp"

namespace tarn::cache {

inline constexpr std::chrono::seconds kHubWatchDebounce{2};

// What the watcher asks of the inventory, which lives above this area.
struct ModelWatchHooks {
  // Stores a fresh inventory of the roots; sends nothing.
  std::function<rt::Awaitable<void>(CacheRoots)> refresh_inventory;
  // Rescans and publishes a models event with the reason "external".
  std::function<rt::Awaitable<void>()> publish_external;
  std::chrono::steady_clock::duration debounce = kHubWatchDebounce;
};

// Runs until aborted, or ends after a set-up step failed (with its warning): under the
// process runtime, what an earlier worker left in the runtime directory is reaped first; then
// the first inventory of the manifest's roots, the hub (made when missing) and the recursive
// watch.
rt::Awaitable<void> watch_model_cache(std::filesystem::path runtime_dir,
                                      std::filesystem::path manifest_path, ModelWatchHooks hooks);

// True when the changed paths touch something in the hub that is not a repository the
// worker is changing now or changed in the last two seconds.
bool classify_hub_changes(const std::vector<std::filesystem::path>& paths,
                          const std::filesystem::path& hub);

}  // namespace tarn::cache
