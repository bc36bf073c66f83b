/*
 * Keeps one process-wide total of promised bytes per filesystem device id, and grants a request
 * only when free space covers that total, the margin and the request together. Each grant carries
 * its own remaining count; consuming or destroying it lowers that count first and then the shared
 * total. The registry's lock guards the totals and a separate mutex guards the replaceable probe;
 * the two are not held at the same time.
 */
#include "core/disk.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/guarded.hpp"

namespace tarn::core {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps instead of wrapping, since a wrapped sum would look small and let a huge request pass the
// free-space test.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

Guarded<std::map<FilesystemId, std::uint64_t>>& registry() {
  static Guarded<std::map<FilesystemId, std::uint64_t>> r;
  return r;
}

std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
FreeSpaceProbe& probe_slot() {
  static FreeSpaceProbe p;
  return p;
}

std::optional<std::uint64_t> statvfs_free(const std::filesystem::path& p) {
  struct statvfs sv;
  if (::statvfs(p.c_str(), &sv) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that field is zero.
  const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  const std::uint64_t blocks = sv.f_bavail;
  // Dividing first detects an overflow that the multiplication below would hide.
  if (unit != 0 && blocks > kMax / unit) return kMax;
  return blocks * unit;
}

void subtract(FilesystemId fs, std::uint64_t amount) {
  auto g = registry().lock();
  if (g.poisoned()) return;
  auto it = g->find(fs);
  if (it == g->end()) return;
  it->second = it->second > amount ? it->second - amount : 0;
  // Erasing at zero keeps an entry only for filesystems with bytes still promised.
  if (it->second == 0) g->erase(it);
}

}  // namespace

std::string DiskReserveError::to_string() const {
  switch (kind_) {
    case Kind::FilesystemUnresolved:
      return fmt::format("cannot resolve filesystem for {}", path_);
    case Kind::FreeSpaceUnreadable:
      return fmt::format("cannot read free space for {}", path_);
    case Kind::RegistryUnavailable:
      return "disk reservation registry is unavailable";
    case Kind::ReserveExhausted:
      return fmt::format("disk reserve exhausted on {}: Tarnwell must leave 100 MiB free", path_);
    case Kind::NotEnoughSpace:
      return fmt::format(
          "not enough usable disk space on {}: the transfer needs {} bytes and Tarnwell must "
          "leave 100 MiB free",
          path_, bytes_);
  }
  return {};
}

std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  while (!p.empty()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
    std::filesystem::path parent = p.parent_path();
    // The root is its own parent, so without this test a failing stat there would loop forever. A
    // relative path ends differently: "a/b" becomes "a", then empty.
    if (parent == p) break;
    p = std::move(parent);
  }
  // A relative path whose every component is missing lives under the working directory.
  struct stat st;
  if (path.is_relative() && ::stat(".", &st) == 0) return std::filesystem::path(".");
  return std::nullopt;
}

std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& path) {
  auto anc = nearest_existing_ancestor(path);
  if (!anc) return std::nullopt;
  FreeSpaceProbe probe;
  {
    // The probe is copied under the mutex and called after its release, so a slow probe, or one
    // that replaces itself, does not block or deadlock.
    std::lock_guard l(probe_mutex());
    probe = probe_slot();
  }
  return probe ? probe(*anc) : statvfs_free(*anc);
}

void set_free_space_probe_for_testing(FreeSpaceProbe probe) {
  std::lock_guard l(probe_mutex());
  probe_slot() = std::move(probe);
}

std::uint64_t reserved_bytes_on(FilesystemId fs) {
  auto g = registry().lock();
  if (g.poisoned()) return 0;
  auto it = g->find(fs);
  return it == g->end() ? 0 : it->second;
}

std::expected<DiskReservation, DiskReserveError> reserve_disk_space(
    const std::filesystem::path& path, std::uint64_t bytes) {
  using K = DiskReserveError::Kind;
  auto anc = nearest_existing_ancestor(path);
  struct stat st;
  if (!anc || ::stat(anc->c_str(), &st) != 0) {
    return std::unexpected(DiskReserveError(K::FilesystemUnresolved, path.string()));
  }
  auto free = free_space_bytes(*anc);
  if (!free) return std::unexpected(DiskReserveError(K::FreeSpaceUnreadable, anc->string()));
  // Held from reading the total to storing the new one, so two concurrent requests cannot both be
  // judged against the same total.
  auto g = registry().lock();
  if (g.poisoned()) return std::unexpected(DiskReserveError(K::RegistryUnavailable, {}));
  const FilesystemId fs = st.st_dev;
  auto it = g->find(fs);
  const std::uint64_t already = it == g->end() ? 0 : it->second;
  // With 50 MiB already promised, a request for 200 MiB needs 350 MiB free; exactly that much is
  // enough.
  const std::uint64_t needed = sat_add(sat_add(already, kDiskReserveMargin), bytes);
  if (*free < needed) {
    return std::unexpected(DiskReserveError(K::NotEnoughSpace, anc->string(), bytes));
  }
  // A zero-byte grant leaves the registry as it was.
  if (bytes > 0) (*g)[fs] = sat_add(already, bytes);
  return DiskReservation(*anc, fs, bytes);
}

DiskReservation::DiskReservation(std::filesystem::path ancestor, FilesystemId fs,
                                 std::uint64_t bytes)
    : ancestor_(std::move(ancestor)), fs_(fs), bytes_(bytes) {}

// Taking the count by exchange leaves the source at zero, so its destructor gives nothing back and
// the bytes are returned once.
DiskReservation::DiskReservation(DiskReservation&& o) noexcept
    : ancestor_(std::move(o.ancestor_)), fs_(o.fs_), bytes_(o.bytes_.exchange(0)) {}

DiskReservation::~DiskReservation() {
  const std::uint64_t left = bytes_.exchange(0);
  if (left > 0) subtract(fs_, left);
}

void DiskReservation::consume(std::uint64_t written) {
  std::uint64_t cur = bytes_.load();
  std::uint64_t take;
  do {
    take = written < cur ? written : cur;
  } while (!bytes_.compare_exchange_weak(cur, cur - take));
  if (take > 0) subtract(fs_, take);
}

std::expected<void, DiskReserveError> DiskReservation::check_free_space() const {
  using K = DiskReserveError::Kind;
  auto free = free_space_bytes(ancestor_);
  if (!free) return std::unexpected(DiskReserveError(K::FreeSpaceUnreadable, ancestor_.string()));
  // The total includes this grant's own unconsumed bytes, so they must still fit as well.
  if (*free < sat_add(reserved_bytes_on(fs_), kDiskReserveMargin)) {
    return std::unexpected(DiskReserveError(K::ReserveExhausted, ancestor_.string()));
  }
  return {};
}

}  // namespace tarn::core
