/*
 * Probes local cache directories and the shared origin, and turns what it finds into JSON status
 * rows, a readiness verdict and a refusal text for an unusable primary cache. Directories are
 * tested by doing: they are listed, and a small file is created and removed. Local rows and a
 * host-path origin use plain system calls, while an NFS origin is reached through a session opened
 * for that one probe. The readiness verdict alone goes through a kept origin check, shared by the
 * whole process behind a lock; status rows probe the origin afresh.
 */
#include "cache/status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <mutex>

#include "cache/inventory.hpp"
#include "cache/origin/check.hpp"
#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/write.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/guarded.hpp"
#include "core/replaceable_clock.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

using Clock = std::chrono::steady_clock;

// An empty problem means the check passed, so successes are kept as well as failures.
struct OriginCheck {
  std::string key;
  std::optional<std::string> problem;
  Clock::time_point at{};
};

// Holds a single slot: checking an origin with another key replaces the kept one.
core::Guarded<std::optional<OriginCheck>>& origin_check_cache() {
  static core::Guarded<std::optional<OriginCheck>> cache;
  return cache;
}

core::ReplaceableClock& status_clock() {
  static core::ReplaceableClock c;
  return c;
}

Clock::time_point status_now() {
  return status_clock().now();
}

// Opening the directory is the whole test; no entry is read. A regular file fails here too.
bool can_list(const fs::path& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  ::closedir(d);
  return true;
}

// A dangling link counts as missing, and so does a path that stat cannot reach for lack of
// permission.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Null keeps an unknown size apart from a measured 0.
json::Value gb_or_null(std::optional<double> gb) {
  return gb ? json::Value(*gb) : json::Value(nullptr);
}

// The row with the keys in their order; sizes null unless given.
struct StatusRow {
  std::size_t id = 0;
  std::string path;
  json::Value label = nullptr;
  bool shared = false;
  bool read_only = false;
  bool is_default_download = false;
  json::Value budget_gb = nullptr;
  std::uint32_t access = 0;
  std::optional<double> total_gb;
  std::optional<double> free_gb;
  std::optional<double> available_gb;
  std::optional<double> used_by_models_gb;
  bool critical = false;

  json::Value to_json() const {
    json::Object o;
    o["id"] = id;
    o["path"] = path;
    o["label"] = label;
    o["shared"] = shared;
    o["read_only"] = read_only;
    o["is_default_download"] = is_default_download;
    o["enabled"] = true;
    o["budget_gb"] = budget_gb;
    o["exists"] = (access & kDirExists) != 0;
    o["readable"] = (access & kDirReadable) != 0;
    o["writable"] = (access & kDirWritable) != 0;
    o["total_gb"] = gb_or_null(total_gb);
    o["free_gb"] = gb_or_null(free_gb);
    o["available_gb"] = gb_or_null(available_gb);
    o["used_by_models_gb"] = gb_or_null(used_by_models_gb);
    o["critical"] = critical;
    return o;
  }
};

json::Value local_row(std::size_t id, const CacheStorage& s) {
  StatusRow row;
  row.id = id;
  row.path = s.host_path;
  row.label = json::or_null(s.label);
  row.read_only = s.read_only;
  row.is_default_download = s.is_default_download;
  row.budget_gb = json::or_null(s.budget_gb);
  row.access = probe_dir_access(s.host_path);
  // Without this guard a missing directory would get sizes from its nearest existing ancestor,
  // since usable_cache_bytes climbs to one.
  if (row.access & kDirExists) {
    if (auto space = disk_space_gb(s.host_path)) {
      row.total_gb = space->first;
      row.free_gb = space->second;
    }
    if (auto usable = usable_cache_bytes(s.host_path)) row.available_gb = bytes_to_gb(*usable);
    // Walks the whole hub for every row built, so the cost grows with the number of files.
    row.used_by_models_gb = bytes_to_gb(core::recursive_dir_size(hub_dir(s.host_path)));
    row.critical = is_disk_critical(s.host_path);
  }
  return row.to_json();
}

StatusRow origin_row_base(const manifest::SharedOrigin& origin, std::size_t id) {
  StatusRow row;
  row.id = id;
  row.path = origin.display_url();
  row.label = kSharedStorageLabel;
  row.shared = true;
  row.read_only = !std::holds_alternative<manifest::SharedOrigin::Path>(origin.value);
  return row;
}

// The row belongs to the caller and must outlive this coroutine, which holds when the caller
// awaits it directly. If the session cannot be opened, the row keeps no access flag and null
// sizes.
rt::Awaitable<void> probe_nfs_origin(manifest::SharedOrigin::Nfs origin, StatusRow& row) {
  auto s = co_await open_nfs_origin(std::move(origin));
  if (!s) co_return;
  row.access |= kDirExists;
  // One page from the start is enough to prove the root can be listed; its entries are not used.
  auto page = co_await nfs_readdirplus(*s, s->root, 0, {});
  if (page) row.access |= kDirReadable;
  if (co_await nfs_probe_root_writable(*s)) row.access |= kDirWritable;
  auto stat = co_await nfs_fsstat(*s, s->root, "fsstat");
  if (stat && *stat) {
    row.total_gb = bytes_to_gb((*stat)->tbytes);
    // abytes is what the caller may use, the counterpart of f_bavail in disk_space_gb.
    row.free_gb = bytes_to_gb((*stat)->abytes);
  }
  // A probe that reports failure does not return early, so the session is still closed here.
  co_await close_nfs_origin(*s);
}

// The origin check's problem, from the kept check when it is at most 10 s old.
rt::Awaitable<std::optional<std::string>> origin_problem(manifest::SharedOrigin origin) {
  // Taken before origin is moved into the check below.
  const std::string key = origin.label();
  {
    // The lock lives only in this block and is not held across the co_await. Two callers that both
    // miss may therefore both check, and the later one to finish fills the slot.
    const Clock::time_point at = status_now();
    auto g = origin_check_cache().lock();
    // A poisoned lock counts as a miss. A check exactly 10 s old is still used; one of 10.5 s is
    // made again.
    if (!g.poisoned() && g->has_value() && (*g)->key == key &&
        at - (*g)->at <= kOriginCheckMaxAge) {
      co_return (*g)->problem;
    }
  }
  auto checked = co_await check_origin_readable(std::move(origin));
  std::optional<std::string> problem;
  if (!checked) problem = checked.error().text;
  // Stamped after the check ends, so a slow check does not use up its own lifetime.
  const Clock::time_point at = status_now();
  auto g = origin_check_cache().lock();
  if (!g.poisoned()) *g = OriginCheck{key, problem, at};
  co_return problem;
}

}  // namespace

// The flags are independent once the path exists: a directory that can be listed but not written
// gives bits 0 and 8, which is 257.
std::uint32_t probe_dir_access(const fs::path& path) {
  if (!exists_followed(path)) return 0;
  std::uint32_t flags = kDirExists;
  if (can_list(path)) flags |= kDirReadable;
  if (probe_dir_writable(path)) flags |= kDirWritable;
  return flags;
}

bool probe_dir_writable(const fs::path& dir) {
  const fs::path probe = dir / kWriteProbeFile;
  struct stat st {};
  // Anyone who can write the directory (a shared origin: any machine) could have put a link
  // here; truncating through it would truncate whatever it names.
  if (::lstat(probe.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(probe.c_str());
  // O_NOFOLLOW makes the open fail if a link appears after the lstat, and O_NONBLOCK keeps it from
  // hanging on a FIFO without a reader. No byte is written, so success proves that the file can be
  // opened for writing, not that space is left.
  const int fd = ::open(probe.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

rt::Awaitable<bool> nfs_probe_root_writable(NfsOriginSession& s) {
  constexpr std::string_view kProbe = "probe";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto written =
        co_await nfs_write_file(s, s.root, kWriteProbeFile, std::span<const char>(kProbe));
    if (written) {
      // The write already settled the answer, so the result of the removal is not looked at.
      co_await nfs_remove(s, s.root, kWriteProbeFile);
      co_return true;
    }
    // Another prober removed the file between our CREATE and WRITE.
    if (!written.error().text.ends_with("NFS3ERR_STALE")) break;
  }
  co_return false;
}

std::optional<std::pair<double, double>> disk_space_gb(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Block counts are in units of f_frsize; f_bsize stands in when a file system reports 0.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return std::pair{bytes_to_gb(static_cast<std::uint64_t>(st.f_blocks) * unit),
                   bytes_to_gb(static_cast<std::uint64_t>(st.f_bavail) * unit)};
}

// The path need not exist yet: its nearest existing ancestor supplies the device whose
// reservations count. With 10 GiB free and 2 GiB reserved, 10240 - 100 - 2048 leaves 8092 MiB.
std::optional<std::uint64_t> usable_cache_bytes(const fs::path& path) {
  const auto ancestor = core::nearest_existing_ancestor(path);
  struct stat st {};
  if (!ancestor || ::stat(ancestor->c_str(), &st) != 0) return std::nullopt;
  const auto free = core::free_space_bytes(path);
  if (!free) return std::nullopt;
  // The values are unsigned, so each subtraction is guarded: 60 MiB free gives 0 instead of
  // wrapping to a huge number.
  std::uint64_t usable = *free > core::kDiskReserveMargin ? *free - core::kDiskReserveMargin : 0;
  const std::uint64_t reserved = core::reserved_bytes_on(st.st_dev);
  return usable > reserved ? usable - reserved : 0;
}

// Reservations do not count here, unlike in usable_cache_bytes: 500 MiB free with 400 MiB reserved
// leaves nothing usable, yet is not critical. Unknown free space is not critical either.
bool is_disk_critical(const fs::path& path) {
  const auto free = core::free_space_bytes(path);
  return free && *free < core::kDiskReserveMargin;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::vector<json::Value>> cache_storage_statuses(CacheRoots roots) {
  std::vector<json::Value> rows;
  for (std::size_t i = 0; i < roots.storages.size(); ++i) {
    rows.push_back(local_row(i, roots.storages[i]));
  }
  // Storage ids are their positions, so with three storages they are 0 to 2 and the origin gets 3.
  if (auto origin = co_await shared_origin_status(roots.shared, roots.storages.size())) {
    rows.push_back(std::move(*origin));
  }
  co_return rows;
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::optional<json::Value>> shared_origin_status(
    std::optional<manifest::SharedOrigin> origin, std::size_t id) {
  if (!origin) co_return std::nullopt;
  StatusRow row = origin_row_base(*origin, id);
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin->value)) {
    if (exists_followed(path->host_path)) {
      row.access = kDirExists;
      if (can_list(path->host_path)) row.access |= kDirReadable;
      if (probe_dir_writable(path->host_path)) row.access |= kDirWritable;
      // Only total and free are filled for an origin; available and used stay null and critical
      // stays false.
      if (auto space = disk_space_gb(path->host_path)) {
        row.total_gb = space->first;
        row.free_gb = space->second;
      }
    }
  } else {
    // Whatever is not a host path is taken to be NFS; std::get would throw for a further
    // alternative.
    co_await probe_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin->value), row);
  }
  co_return row.to_json();
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<json::Value> cache_readiness(CacheRoots roots) {
  // Refers into roots, which the coroutine frame owns, so it stays valid across the co_await.
  const std::string& primary = roots.primary.host_path;
  const std::uint32_t access = probe_dir_access(primary);
  json::Value local_reason = nullptr;
  // Only the first failing test is reported: missing, then not writable, then not readable.
  if (!(access & kDirExists)) {
    local_reason = fmt::format("local cache dir missing: {}", primary);
  } else if (!(access & kDirWritable)) {
    local_reason = fmt::format("local cache dir not writable: {}", primary);
  } else if (!(access & kDirReadable)) {
    local_reason = fmt::format("local cache dir not readable: {}", primary);
  }
  json::Object o;
  // Listing is not part of this verdict: a directory that is writable but cannot be listed gives
  // true together with a reason.
  o["local_ok"] = (access & kDirExists) && (access & kDirWritable);
  o["local_reason"] = std::move(local_reason);
  o["shared_required"] = roots.shared.has_value();
  std::optional<std::string> problem;
  // Without an origin the problem stays empty, so shared_ok is true while shared_required is
  // false.
  if (roots.shared) problem = co_await origin_problem(*roots.shared);
  o["shared_ok"] = !problem.has_value();
  o["shared_reason"] = json::or_null(problem);
  co_return json::Value(std::move(o));
}
TARN_ASIO_FRAME_WARNING_ON

void invalidate_origin_caches() {
  {
    // The block releases this lock before the inventory cache is cleared.
    auto g = origin_check_cache().lock();
    if (!g.poisoned()) g->reset();
  }
  clear_origin_inventory_cache();
}

std::expected<void, std::string> check_models_cache(const fs::path& manifest_path) {
  const CacheRoots roots = current_cache_roots(manifest_path);
  const std::string& primary = roots.primary.host_path;
  if (!exists_followed(primary)) {
    return std::unexpected(fmt::format(
        "Models cache \"{}\" does not exist. Configure a cache folder on the controller.",
        primary));
  }
  if (!can_list(primary)) {
    return std::unexpected(
        fmt::format("Models cache \"{}\" is not readable by the worker.", primary));
  }
  const auto usable = usable_cache_bytes(primary);
  // Space that cannot be determined is refused just like none at all.
  if (!usable || *usable == 0) {
    return std::unexpected(fmt::format(
        "Models cache \"{}\" has no usable space. Tarnwell keeps 100 MiB free for the OS.",
        primary));
  }
  return {};
}

// The clock serves both the stamp and the age test, so a test can pass the 10 s without waiting. A
// check kept earlier stays in its slot.
void set_origin_check_clock_for_testing(std::function<Clock::time_point()> now) {
  status_clock().replace(std::move(now));
}

}  // namespace tarn::cache
