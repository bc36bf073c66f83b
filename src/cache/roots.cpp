#include "cache/roots.hpp"

#include "core/util.hpp"
#include "manifest/store.hpp"
#include "manifest/worker_state.hpp"

namespace tarn::cache {

bool is_same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  // path equality compares component by component.
  if (!ea && !eb) return ca == cb;
  return a == b;
}

std::vector<std::string> extra_cache_paths(const std::vector<CacheStorage>& storages,
                                           const std::string& primary_host_path) {
  std::vector<std::string> out;
  for (const auto& s : storages) {
    if (s.read_only && !is_same_directory(s.host_path, primary_host_path)) {
      out.push_back(s.host_path);
    }
  }
  return out;
}

CacheRoots resolve_cache_roots(const manifest::Manifest* manifest,
                               const std::optional<std::string>& local_models_path, bool create) {
  const auto cache_host = core::env_nonempty("TARN_CACHE_HOST_PATH");
  const auto hf_home = core::env_nonempty("HF_HOME");
  const auto shared_env = core::env_nonempty("TARN_MODELS_SHARED_PATH");
  const std::string container_default = hf_home.value_or(std::string(kDefaultContainerCachePath));

  CacheRoots roots;
  if (manifest) {
    for (const auto& d : manifest->cache_disks) {
      CacheStorage s;
      s.host_path = d.host_path;
      s.container_path = d.container_path && !core::trim(*d.container_path).empty()
                             ? *d.container_path
                             : container_default;
      s.label = d.label;
      s.budget_gb = d.budget_gb;
      s.read_only = d.read_only;
      roots.storages.push_back(std::move(s));
    }
  }
  bool have_primary = false;
  for (auto& s : roots.storages) {
    if (!s.read_only) {
      s.is_default_download = true;
      roots.primary = s;
      have_primary = true;
      break;
    }
  }
  if (!have_primary) {
    CacheStorage s;
    s.host_path = cache_host          ? *cache_host
                  : hf_home           ? *hf_home
                  : local_models_path ? *local_models_path
                                      : std::string(kDefaultCacheHostPath);
    if (create) {
      std::error_code ec;
      fs::create_directories(s.host_path, ec);  // best effort
    }
    s.container_path = container_default;
    s.label = std::string(kModelsLocalLabel);
    s.is_default_download = true;
    roots.storages.push_back(s);
    roots.primary = std::move(s);
  }

  if (manifest && manifest->shared_origin) {
    manifest::SharedOrigin origin = *manifest->shared_origin;
    if (auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value)) {
      if (nfs->subpath && core::trim(*nfs->subpath).empty()) nfs->subpath.reset();
    }
    roots.shared = std::move(origin);
  } else if (shared_env) {
    roots.shared = manifest::SharedOrigin{manifest::SharedOrigin::Path{*shared_env}};
  }
  if (roots.shared) {
    if (const auto* p = std::get_if<manifest::SharedOrigin::Path>(&roots.shared->value)) {
      if (is_same_directory(p->host_path, roots.primary.host_path)) roots.shared.reset();
    }
  }

  roots.extra_paths = extra_cache_paths(roots.storages, roots.primary.host_path);
  if (manifest) {
    roots.free_space_floor_gb = manifest->eviction.free_space_floor_gb;
    roots.allow_unmanaged = manifest->eviction.allow_unmanaged;
    roots.shared_origin_inventory = manifest->shared_origin_inventory;
  }
  return roots;
}

std::expected<std::optional<std::string>, core::IoError> load_local_models_path() {
  return manifest::read_local_models_path(manifest::manifest_path());
}

namespace {

std::optional<std::string> local_models_or_none() {
  auto l = load_local_models_path();
  if (!l) return std::nullopt;
  return std::move(*l);
}

}  // namespace

CacheRoots cache_roots_for_manifest(const manifest::Manifest* manifest) {
  return resolve_cache_roots(manifest, local_models_or_none(), true);
}

CacheRoots cache_roots_for_manifest_readonly(const manifest::Manifest* manifest) {
  return resolve_cache_roots(manifest, local_models_or_none(), false);
}

CacheRoots current_cache_roots(const fs::path& manifest_path) {
  auto m = manifest::read_manifest(manifest_path);
  return cache_roots_for_manifest(m ? &*m : nullptr);
}

}  // namespace tarn::cache
