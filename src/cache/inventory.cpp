#include "cache/inventory.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "core/compiler.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

constexpr std::string_view kRepoPrefix = "models--";

std::optional<std::string> read_revision(const fs::path& repo) {
  std::ifstream in(repo / "refs" / "main");
  std::string rev;
  if (!in || !std::getline(in, rev)) return std::nullopt;
  while (!rev.empty() && (rev.back() == '\r' || rev.back() == ' ')) rev.pop_back();
  if (rev.empty()) return std::nullopt;
  return rev;
}

// Adds the rows of one hub; false when the row limit stopped the listing.
bool list_hub(const fs::path& cache_dir, std::string_view disk, std::vector<json::Object>& rows) {
  std::error_code ec;
  std::vector<fs::path> repos;
  for (fs::directory_iterator it(cache_dir / "hub", ec), end; !ec && it != end; it.increment(ec)) {
    repos.push_back(it->path());
  }
  std::sort(repos.begin(), repos.end());
  for (const fs::path& repo : repos) {
    const std::string id = repo_id_from_dir_name(repo.filename().string());
    if (id.empty() || !fs::is_directory(repo, ec)) continue;
    auto revision = read_revision(repo);
    if (!revision) continue;
    if (rows.size() >= kMaxInventoryRows) return false;
    const std::uint64_t bytes = core::recursive_dir_size(repo);
    json::Object row;
    row["hfRepo"] = id;
    row["revision"] = *revision;
    row["sizeGb"] = bytes_to_gb(bytes);
    row["sizeBytes"] = bytes;
    row["disk"] = disk;
    rows.push_back(std::move(row));
  }
  return true;
}

ModelInventory scan(const CacheRoots& roots) {
  ModelInventory inv;
  bool complete = list_hub(roots.primary.host_path, "primary", inv.rows);
  for (const std::string& extra : roots.extra_paths) {
    if (!complete) break;
    complete = list_hub(extra, "extra", inv.rows);
  }
  inv.truncated = !complete;
  json::Array all;
  for (const json::Object& row : inv.rows) all.push_back(row);
  inv.digest = core::fnv1a_hex(json::write(all));
  return inv;
}

json::Value optional_gb(std::optional<std::uint64_t> bytes) {
  return bytes ? json::Value(bytes_to_gb(*bytes)) : json::Value(nullptr);
}

json::Value storage_row(std::size_t id, const CacheStorage& s) {
  const fs::path path(s.host_path);
  std::error_code ec;
  const bool exists = fs::is_directory(path, ec);
  const bool readable = exists && ::access(path.c_str(), R_OK | X_OK) == 0;
  const bool writable = exists && ::access(path.c_str(), W_OK | X_OK) == 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> free;
  struct statvfs st {};
  if (exists && ::statvfs(path.c_str(), &st) == 0) {
    total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  std::optional<std::uint64_t> used;
  if (exists) used = core::recursive_dir_size(path / "hub");
  json::Object row;
  row["id"] = id;
  row["path"] = s.host_path;
  row["label"] = json::or_null(s.label);
  row["shared"] = false;
  row["read_only"] = s.read_only;
  row["is_default_download"] = s.is_default_download;
  row["enabled"] = true;
  row["budget_gb"] = json::or_null(s.budget_gb);
  row["exists"] = exists;
  row["readable"] = readable;
  row["writable"] = writable;
  row["total_gb"] = optional_gb(total);
  row["free_gb"] = optional_gb(free);
  row["available_gb"] = nullptr;
  row["used_by_models_gb"] = optional_gb(used);
  row["critical"] = false;
  return row;
}

json::Value readiness(const CacheRoots& roots) {
  const fs::path primary(roots.primary.host_path);
  std::error_code ec;
  json::Value reason = nullptr;
  if (!fs::is_directory(primary, ec)) {
    reason = "primary cache dir missing: " + primary.string();
  } else if (::access(primary.c_str(), W_OK | X_OK) != 0) {
    reason = "primary cache dir not writable: " + primary.string();
  }
  json::Object o;
  o["local_ok"] = reason.is_null();
  o["local_reason"] = reason;
  o["shared_required"] = roots.shared.has_value();
  o["shared_ok"] = true;
  o["shared_reason"] = nullptr;
  return o;
}

}  // namespace

std::string repo_id_from_dir_name(std::string_view name) {
  if (!name.starts_with(kRepoPrefix)) return {};
  const std::string_view rest = name.substr(kRepoPrefix.size());
  const auto sep = rest.find("--");
  if (sep == std::string_view::npos || sep == 0 || sep + 2 >= rest.size()) return {};
  return std::string(rest.substr(0, sep)) + "/" + std::string(rest.substr(sep + 2));
}

double bytes_to_gb(std::uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / static_cast<double>(1ULL << 30) * 100.0) / 100.0;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<ModelInventory> scan_model_inventory(CacheRoots roots) {
  auto job = [roots = std::move(roots)] { return scan(roots); };
  co_return co_await rt::spawn_blocking(std::move(job));
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::vector<json::Value>> cache_storage_statuses(CacheRoots roots) {
  auto job = [roots = std::move(roots)] {
    std::vector<json::Value> rows;
    for (std::size_t i = 0; i < roots.storages.size(); ++i) {
      rows.push_back(storage_row(i, roots.storages[i]));
    }
    return rows;
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<json::Value> cache_readiness(CacheRoots roots) {
  auto job = [roots = std::move(roots)] { return readiness(roots); };
  co_return co_await rt::spawn_blocking(std::move(job));
}
TARN_ASIO_FRAME_WARNING_ON

void reset_origin_caches() {
  // Nothing about the origin is kept between calls yet.
}

}  // namespace tarn::cache
