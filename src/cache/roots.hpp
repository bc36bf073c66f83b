// The node's model storage set, resolved afresh on every use from the host manifest, the
// worker state's local models folder and the environment: every cache disk, the one new
// downloads go to (the primary), the read-only "extra" disks, and the shared origin.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kDefaultCacheHostPath = "/var/lib/tarnwell/hf-cache";
inline constexpr std::string_view kDefaultContainerCachePath = "/root/.cache/huggingface";
inline constexpr std::string_view kModelsLocalLabel = "models-local";

struct CacheStorage {
  std::optional<double> budget_gb;
  std::string host_path;
  std::string container_path;
  std::optional<std::string> label;
  bool is_default_download = false;
  bool read_only = false;
  bool operator==(const CacheStorage&) const = default;
};

struct CacheRoots {
  // A copy of the default-download storage; never read-only.
  CacheStorage primary;
  std::optional<double> free_space_floor_gb;
  bool allow_unmanaged = false;
  // The manifest's disks in order, then the built-in default when no disk is writable.
  std::vector<CacheStorage> storages;
  // Host paths of the read-only storages that are not the primary's directory.
  std::vector<std::string> extra_paths;
  std::optional<manifest::SharedOrigin> shared;
  bool shared_origin_inventory = true;

  // The folder the worker state records as the node's local models folder: the primary's
  // host path, which the built-in default falls back to when no disk is writable.
  const std::string& local_models_path() const { return primary.host_path; }
};

// Never fails. With `create`, the built-in default directory is made when it is used.
CacheRoots resolve_cache_roots(const manifest::Manifest* manifest,
                               const std::optional<std::string>& local_models_path, bool create);
// The local models folder of the worker state (an error counts as none), then
// resolve_cache_roots with / without creating the default directory.
CacheRoots cache_roots_for_manifest(const manifest::Manifest* manifest);
CacheRoots cache_roots_for_manifest_readonly(const manifest::Manifest* manifest);
// read_manifest at that path (a failure counts as no manifest), then
// cache_roots_for_manifest.
CacheRoots current_cache_roots(const fs::path& manifest_path);
// localModelsPath of the worker state beside manifest_path(), under the worker-state lock.
std::expected<std::optional<std::string>, core::IoError> load_local_models_path();

// Canonical paths compared when both resolve, else the paths as given.
bool is_same_directory(const fs::path& a, const fs::path& b);
std::vector<std::string> extra_cache_paths(const std::vector<CacheStorage>& storages,
                                           const std::string& primary_host_path);

}  // namespace tarn::cache
