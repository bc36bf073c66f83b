// Disk reservations: bytes promised to running transfers per filesystem, so that together
// they never eat into the 100 MiB the worker always leaves free.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tarn::core {

inline constexpr std::uint64_t kDiskReserveMargin = 100ULL * 1024 * 1024;

class DiskReserveError {
 public:
  enum class Kind {
    FilesystemUnresolved,
    FreeSpaceUnreadable,
    RegistryUnavailable,
    ReserveExhausted,
    NotEnoughSpace
  };
  DiskReserveError(Kind k, std::string path, std::uint64_t bytes = 0)
      : kind_(k), path_(std::move(path)), bytes_(bytes) {}
  Kind kind() const { return kind_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string path_;
  std::uint64_t bytes_;
};

using FilesystemId = dev_t;

// A grant; dropping it gives back what has not been consumed.
class DiskReservation {
 public:
  DiskReservation(std::filesystem::path ancestor, FilesystemId fs, std::uint64_t bytes);
  DiskReservation(DiskReservation&& o) noexcept;
  DiskReservation& operator=(DiskReservation&&) = delete;
  DiskReservation(const DiskReservation&) = delete;
  ~DiskReservation();

  // Lowers the reservation as bytes land on disk (never below zero).
  void consume(std::uint64_t written);
  std::uint64_t remaining() const { return bytes_.load(); }
  FilesystemId filesystem() const { return fs_; }
  const std::filesystem::path& path() const { return ancestor_; }
  // The re-check a copy makes before each chunk: the filesystem must still hold everything
  // reserved on it plus the margin.
  std::expected<void, DiskReserveError> check_free_space() const;

 private:
  void give_back(std::uint64_t amount);
  std::filesystem::path ancestor_;
  FilesystemId fs_;
  std::atomic<std::uint64_t> bytes_;
};

std::expected<DiskReservation, DiskReserveError> reserve_disk_space(
    const std::filesystem::path& path, std::uint64_t bytes);
// Registry total for a filesystem; 0 when there is none or the registry is poisoned.
std::uint64_t reserved_bytes_on(FilesystemId fs);
// Free bytes available to unprivileged users on the filesystem holding path (or its
// nearest existing ancestor).
std::optional<std::uint64_t> free_space_bytes(const std::filesystem::path& path);
std::optional<std::filesystem::path> nearest_existing_ancestor(const std::filesystem::path& path);

// Replaces statvfs for tests: returns free bytes for a path, nullopt when unreadable.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_free_space_probe_for_testing(FreeSpaceProbe probe);

}  // namespace tarn::core
