#include "import/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cache/chunk_copier.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "import/fs_text.hpp"
#include "import/staging.hpp"

namespace tarn::import {

namespace fs = std::filesystem;

namespace {

ModelImportError file_copy_io_at(std::string_view what, const fs::path& p, int err) {
  return ModelImportError::io(fmt::format("{} {}: {}", what, shown(p), os_text(err)),
                              core::IoError::from_errno(err));
}

// One read, EINTR retried; -1 with errno on failure.
ssize_t read_some(int fd, char* buf, std::size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Feeds the first `length` bytes already staged at dest into the digest.
std::expected<void, ModelImportError> rebuild_prefix_digest(
    const fs::path& dest, std::uint64_t length, core::Sha256& digest, const ImportOperation& op,
    const cache::ActivityReporter& reporter, std::string_view label, std::uint64_t total,
    std::string& buf) {
  core::UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(file_copy_io_at("open resumed copy", dest, errno));
  std::uint64_t done = 0;
  while (done < length) {
    if (auto live = report_copy_progress(op, reporter, label, 0, total); !live) return live;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buf.size()));
    ssize_t n = read_some(fd.get(), buf.data(), want);
    if (n < 0) return std::unexpected(file_copy_io_at("read resumed copy", dest, errno));
    if (n == 0) {
      return std::unexpected(ModelImportError::mismatch(
          fmt::format("resumed copy {} ended before its recorded size", shown(dest))));
    }
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Feeds chunks to a digest on a thread of its own, so that the copy reads and writes the
// next chunks while earlier ones are hashed: a digest copy then takes about as long as the
// slower of the two, not their sum. The chunks live in a ring of buffers owned here; the
// copier fills the next free one and hands it over. It waits only when the ring is full,
// and then until half of it is free, so on a busy machine the two threads wake each other
// a few times per ring rather than once per chunk.
class BackgroundDigest {
 public:
  explicit BackgroundDigest(core::Sha256& digest) : digest_(digest), worker_([this] { run(); }) {}
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;
  ~BackgroundDigest() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  // The buffer (kImportCopyChunkBytes long) to fill next.
  char* next_buffer() {
    std::unique_lock lock(mutex_);
    if (fed_ - hashed_ == kSlots) {
      writer_waiting_ = true;
      wake_.wait(lock, [this] { return fed_ - hashed_ <= kSlots / 2; });
      writer_waiting_ = false;
    }
    return slots_[fed_ % kSlots].data();
  }

  // The first `length` bytes of the buffer next_buffer gave go to the digest.
  void feed(std::size_t length) {
    std::lock_guard lock(mutex_);
    lengths_[fed_ % kSlots] = length;
    ++fed_;
    if (hasher_waiting_) wake_.notify_all();
  }

  // Waits until everything handed over is in the digest.
  void drain() {
    std::unique_lock lock(mutex_);
    writer_waiting_ = true;
    wake_.wait(lock, [this] { return hashed_ == fed_; });
    writer_waiting_ = false;
  }

 private:
  static constexpr std::size_t kSlots = 8;

  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (hashed_ == fed_) {
        hasher_waiting_ = true;
        wake_.wait(lock, [this] { return hashed_ != fed_ || stop_; });
        hasher_waiting_ = false;
        continue;
      }
      const std::size_t slot = hashed_ % kSlots;
      const std::string_view piece(slots_[slot].data(), lengths_[slot]);
      lock.unlock();
      digest_.update(piece);
      lock.lock();
      ++hashed_;
      if (writer_waiting_ && (fed_ - hashed_ <= kSlots / 2)) wake_.notify_all();
    }
  }

  core::Sha256& digest_;
  std::array<std::string, kSlots> slots_ = filled_slots();
  std::array<std::size_t, kSlots> lengths_{};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t fed_ = 0;
  std::uint64_t hashed_ = 0;
  bool writer_waiting_ = false;
  bool hasher_waiting_ = false;
  bool stop_ = false;
  std::thread worker_;  // last: started once everything it reads exists

  static std::array<std::string, kSlots> filled_slots() {
    std::array<std::string, kSlots> out;
    for (auto& s : out) s.resize(kImportCopyChunkBytes);
    return out;
  }
};

// A failed in-kernel move cannot say which end failed; a full or read-only destination is
// the writer's fault, anything else is blamed on the source.
ModelImportError chunk_move_failed(const fs::path& source, int err) {
  if (err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS) {
    return ModelImportError::io(fmt::format("write copy destination: {}", os_text(err)),
                                core::IoError::from_errno(err));
  }
  return file_copy_io_at("read copy source", source, err);
}

ModelImportError source_ended_early(const fs::path& source) {
  return ModelImportError::mismatch(
      fmt::format("copy source {} ended before its planned size", shown(source)));
}

std::expected<void, ModelImportError> check_reserve(const core::DiskReservation& reservation) {
  if (auto ok = reservation.check_free_space(); !ok) {
    std::string text = ok.error().to_string();
    return std::unexpected(ModelImportError::io(text, core::IoError(text)));
  }
  return {};
}

}  // namespace

std::expected<void, ModelImportError> report_copy_progress(const ImportOperation& op,
                                                           const cache::ActivityReporter& reporter,
                                                           std::string_view label,
                                                           std::uint64_t bytes,
                                                           std::uint64_t total) {
  reporter.advance(label, bytes, total);
  return check_import_cancelled(op);
}

std::expected<void, ModelImportError> verify_copied_digest(
    const fs::path& dest, core::Sha256* running, std::optional<std::string_view> planned_sha256) {
  if (!planned_sha256 || running == nullptr) return {};
  if (running->hex_digest() == *planned_sha256) return {};
  std::error_code ignored;
  fs::remove(dest, ignored);
  return std::unexpected(ModelImportError::mismatch(
      fmt::format("copied file {} does not match its planned sha256", shown(dest))));
}

namespace {

// The chunk loop of one copy: before every chunk a cancellation check and the free-space
// check, after it the reservation lowered and the progress counted (which checks
// cancellation again).
struct CopyChunks {
  const fs::path& source;
  std::uint64_t planned_size;
  const ImportOperation& op;
  const cache::ActivityReporter& reporter;
  std::string_view label;
  std::uint64_t total;
  core::DiskReservation& reservation;

  std::expected<void, ModelImportError> before_chunk() const {
    if (auto live = report_copy_progress(op, reporter, label, 0, total); !live) return live;
    return check_reserve(reservation);
  }

  std::expected<void, ModelImportError> after_chunk(std::size_t written) const {
    reservation.consume(written);
    return report_copy_progress(op, reporter, label, written, total);
  }

  std::size_t next_chunk(std::uint64_t offset) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(planned_size - offset, kImportCopyChunkBytes));
  }

  // Without a digest the bytes never need to pass through this process: the kernel moves
  // them (shared extents, an in-kernel copy, else one memory copy).
  std::expected<void, ModelImportError> in_kernel(int in, int out, std::uint64_t start) const {
    cache::ChunkCopier copier(*cache::FsOps::real());
    auto in_off = static_cast<off_t>(start);
    auto out_off = static_cast<off_t>(start);
    while (static_cast<std::uint64_t>(out_off) < planned_size) {
      if (auto ready = before_chunk(); !ready) return ready;
      const ssize_t n =
          copier.copy(in, out, in_off, out_off, next_chunk(static_cast<std::uint64_t>(out_off)));
      if (n < 0) return std::unexpected(chunk_move_failed(source, static_cast<int>(-n)));
      if (n == 0) return std::unexpected(source_ended_early(source));
      if (auto live = after_chunk(static_cast<std::size_t>(n)); !live) return live;
    }
    return {};
  }

  // With a digest every chunk is read and written here, and hashed on a second thread while
  // the next ones are read and written.
  std::expected<void, ModelImportError> through_digest(int in, int out, std::uint64_t start,
                                                       core::Sha256& digest) const {
    BackgroundDigest hasher(digest);
    for (std::uint64_t offset = start; offset < planned_size;) {
      if (auto ready = before_chunk(); !ready) return ready;
      char* buf = hasher.next_buffer();
      ssize_t n = read_some(in, buf, next_chunk(offset));
      if (n < 0) return std::unexpected(file_copy_io_at("read copy source", source, errno));
      if (n == 0) return std::unexpected(source_ended_early(source));
      if (auto live = check_import_cancelled(op); !live) return live;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      if (auto written = core::write_all(out, chunk); !written) {
        return std::unexpected(ModelImportError::io(
            fmt::format("write copy destination: {}", written.error().to_string()),
            written.error()));
      }
      hasher.feed(chunk.size());
      if (auto live = after_chunk(chunk.size()); !live) return live;
      offset += chunk.size();
    }
    hasher.drain();
    return {};
  }
};

}  // namespace

std::expected<void, ModelImportError> copy_file_resumable(
    const fs::path& source, const fs::path& dest, std::uint64_t planned_size,
    const ImportOperation& op, const cache::ActivityReporter& reporter, std::string_view label,
    std::uint64_t total, core::DiskReservation& reservation,
    std::optional<std::string_view> planned_sha256) {
  // 1. The staged length is the resume point; anything longer or not a file starts over.
  std::uint64_t start = 0;
  bool exists = false;
  struct stat dst {};
  if (::lstat(dest.c_str(), &dst) != 0) {
    if (errno != ENOENT) {
      return std::unexpected(
          ModelImportError::io(fmt::format("inspect copy destination: {}", os_text(errno)),
                               core::IoError::from_errno(errno)));
    }
  } else if (S_ISREG(dst.st_mode) && static_cast<std::uint64_t>(dst.st_size) <= planned_size) {
    start = static_cast<std::uint64_t>(dst.st_size);
    exists = true;
  } else if (auto removed = remove_stale_entry(dest); !removed) {
    return removed;
  }

  // 2. A resumed copy proves its prefix too.
  std::optional<core::Sha256> digest;
  if (planned_sha256) {
    digest.emplace();
    if (start > 0) {
      std::string buf(kImportCopyChunkBytes, '\0');
      if (auto rebuilt =
              rebuild_prefix_digest(dest, start, *digest, op, reporter, label, total, buf);
          !rebuilt) {
        return rebuilt;
      }
    }
  }
  core::Sha256* running = digest ? &*digest : nullptr;

  // 3. Complete already: only the proof is left.
  if (exists && start == planned_size) return verify_copied_digest(dest, running, planned_sha256);

  // 4. Neither end is reached through a link; a FIFO or device swapped in for the source
  // after it was planned is never read.
  core::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return std::unexpected(file_copy_io_at("open copy source", source, errno));
  struct stat sst {};
  if (::fstat(in.get(), &sst) != 0)
    return std::unexpected(file_copy_io_at("open copy source", source, errno));
  if (!S_ISREG(sst.st_mode))
    return std::unexpected(file_copy_io_at("open copy source", source, EINVAL));
  if (::lseek(in.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(file_copy_io_at("seek copy source", source, errno));
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (start == 0 ? O_TRUNC : 0);
  core::UniqueFd out(::open(dest.c_str(), flags, 0666));
  if (!out) return std::unexpected(file_copy_io_at("open copy destination", dest, errno));
  if (::lseek(out.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(file_copy_io_at("seek copy destination", dest, errno));
  }

  // 5. Chunk by chunk, each one checked against cancellation and the disk reserve.
  const CopyChunks chunks{source, planned_size, op, reporter, label, total, reservation};
  auto copied = digest ? chunks.through_digest(in.get(), out.get(), start, *digest)
                       : chunks.in_kernel(in.get(), out.get(), start);
  if (!copied) return copied;

  // 6, 7.
  if (auto live = check_import_cancelled(op); !live) return live;
  return verify_copied_digest(dest, running, planned_sha256);
}

std::optional<std::uint64_t> staged_bytes_present(const fs::path& root, const fs::path& relative) {
  std::error_code ec;
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path joined = canonical_root / relative;
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec || canonical == canonical_root) return std::nullopt;
  auto [r, c] = std::mismatch(canonical_root.begin(), canonical_root.end(), canonical.begin(),
                              canonical.end());
  if (r != canonical_root.end()) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tarn::import
