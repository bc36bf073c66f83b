#include "import/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

ModelImportError file_copy_open_failed(std::string_view what, const fs::path& p,
                                       const core::OpenRegularError& e) {
  return ModelImportError::io(fmt::format("{} {}: {}", what, shown(p), e.to_string()), e.io);
}

// One read, EINTR retried; -1 with errno on failure.
ssize_t read_some(int fd, char* buf, std::size_t len) {
  ssize_t n;
  do {
    n = ::read(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Up to `len` bytes at `offset`, fewer only at the end of the file; -1 with errno on failure.
ssize_t pread_full(int fd, char* buf, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Feeds the first `length` bytes already staged at dest into the digest.
std::expected<void, ModelImportError> rebuild_prefix_digest(
    const fs::path& dest, std::uint64_t length, core::Sha256& digest, const ImportOperation& op,
    const cache::ActivityReporter& reporter, std::string_view label, std::uint64_t total,
    std::string& buf) {
  auto opened = core::open_regular(dest, O_RDONLY | O_NOFOLLOW);
  if (!opened) {
    return std::unexpected(file_copy_open_failed("open resumed copy", dest, opened.error()));
  }
  const core::UniqueFd fd = std::move(opened->fd);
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

// Proves what the copy staged: a thread of its own reads back from the destination every
// byte the kernel has written there and feeds it to the digest, so the digest covers the
// staged file itself (not the source as it was read) and the bytes still pass through this
// process only once. The copy runs ahead while the digest follows; it waits only when the
// digest trails by more than kLead bytes, so what is read back is still in the page cache, and
// then until the gap is half that. The read-back uses pread into a buffer rather than a
// mapping: a staged file truncated by someone else then reads short instead of raising
// SIGBUS in the worker.
class StagedDigest {
 public:
  StagedDigest(int fd, std::uint64_t start, core::Sha256& digest)
      : fd_(fd), digest_(digest), copied_(start), hashed_(start), worker_([this] { run(); }) {}
  StagedDigest(const StagedDigest&) = delete;
  StagedDigest& operator=(const StagedDigest&) = delete;
  ~StagedDigest() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  // The destination holds the copied bytes up to `end`.
  void copied_to(std::uint64_t end) {
    std::unique_lock lock(mutex_);
    copied_ = end;
    if (reader_waiting_) wake_.notify_all();
    if (copied_ - hashed_ > kLead && !ended_) {
      copier_waiting_ = true;
      wake_.wait(lock, [this] { return copied_ - hashed_ <= kLead / 2 || ended_; });
      copier_waiting_ = false;
    }
  }

  // Waits until everything copied is in the digest: nothing, or the errno of a failed
  // read-back (0 when the staged file ended before what was copied into it).
  std::expected<void, int> finish() {
    std::unique_lock lock(mutex_);
    copier_waiting_ = true;
    wake_.wait(lock, [this] { return hashed_ == copied_ || ended_; });
    copier_waiting_ = false;
    if (ended_) return std::unexpected(error_);
    return {};
  }

 private:
  static constexpr std::uint64_t kLead = 64 * kImportCopyChunkBytes;

  void run() {
    std::string buf(kImportCopyChunkBytes, '\0');
    std::unique_lock lock(mutex_);
    while (!stop_ && !ended_) {
      if (hashed_ == copied_) {
        reader_waiting_ = true;
        wake_.wait(lock, [this] { return hashed_ != copied_ || stop_; });
        reader_waiting_ = false;
        continue;
      }
      const std::uint64_t at = hashed_;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(copied_ - at, buf.size()));
      lock.unlock();
      ssize_t n;
      do {
        n = ::pread(fd_, buf.data(), want, static_cast<off_t>(at));
      } while (n < 0 && errno == EINTR);
      const int err = n < 0 ? errno : 0;
      if (n > 0) digest_.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      lock.lock();
      if (n <= 0) {
        ended_ = true;
        error_ = err;
      } else {
        hashed_ += static_cast<std::uint64_t>(n);
      }
      if (copier_waiting_ && (ended_ || hashed_ == copied_ || copied_ - hashed_ <= kLead / 2)) {
        wake_.notify_all();
      }
    }
  }

  int fd_;
  core::Sha256& digest_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t copied_;
  std::uint64_t hashed_;
  bool copier_waiting_ = false;
  bool reader_waiting_ = false;
  bool ended_ = false;
  int error_ = 0;
  bool stop_ = false;
  std::thread worker_;  // last: started once everything it reads exists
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

namespace {

// A staged file that cannot be proven is not kept for a later resume.
ModelImportError discard_unproven(const fs::path& dest) {
  std::error_code ignored;
  fs::remove(dest, ignored);
  return ModelImportError::mismatch(
      fmt::format("copied file {} does not match its planned sha256", shown(dest)));
}

}  // namespace

std::expected<void, ModelImportError> verify_copied_digest(
    const fs::path& dest, core::Sha256* running, std::optional<std::string_view> planned_sha256) {
  if (!planned_sha256 || running == nullptr) return {};
  if (running->hex_digest() == *planned_sha256) return {};
  return std::unexpected(discard_unproven(dest));
}

namespace {

// Hands a copy's landed bytes to the writeback every kWritebackStepBytes, through a
// descriptor of its own that outlives the copy's until the writeback is done with it.
// Without a writeback (or when the descriptor cannot be duplicated) it does nothing.
class WritebackFeed {
 public:
  WritebackFeed(StagedWriteback* writeback, int fd, std::uint64_t start)
      : writeback_(writeback), from_(start) {
    if (writeback_ == nullptr) return;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) file_ = std::make_shared<const core::UniqueFd>(copy);
  }

  void landed(std::uint64_t end) {
    if (!file_ || end - from_ < kWritebackStepBytes) return;
    writeback_->start_range(file_, from_, end - from_);
    from_ = end;
  }

 private:
  StagedWriteback* writeback_;
  std::shared_ptr<const core::UniqueFd> file_;
  std::uint64_t from_;
};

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

  // The kernel moves the bytes (shared extents, an in-kernel copy, else one memory copy), so
  // they never need to pass through this process; with a digest planned, `follower` reads
  // each chunk back from the destination once it has landed, and `feed` hands what landed
  // to the writeback.
  std::expected<void, ModelImportError> move(int in, int out, std::uint64_t start,
                                             StagedDigest* follower, WritebackFeed& feed) const {
    cache::ChunkCopier copier(*cache::FsOps::real());
    auto in_off = static_cast<off_t>(start);
    auto out_off = static_cast<off_t>(start);
    while (static_cast<std::uint64_t>(out_off) < planned_size) {
      if (auto ready = before_chunk(); !ready) return ready;
      const ssize_t n =
          copier.copy(in, out, in_off, out_off, next_chunk(static_cast<std::uint64_t>(out_off)));
      if (n < 0) return std::unexpected(chunk_move_failed(source, static_cast<int>(-n)));
      if (n == 0) return std::unexpected(source_ended_early(source));
      if (follower != nullptr) follower->copied_to(static_cast<std::uint64_t>(out_off));
      feed.landed(static_cast<std::uint64_t>(out_off));
      if (auto live = after_chunk(static_cast<std::size_t>(n)); !live) return live;
    }
    return {};
  }
};

// Where a copy without a digest may resume. The staged length alone is not proof: after a
// power cut a file's length can cover blocks whose data never reached the disk, which read
// back as zeros. The last kResumeCheckBytes before the resume point (the whole prefix when
// shorter) are compared with the same range of the source; from the first difference on
// nothing is kept, and the staged file is cut back to the 1 MiB boundary below it. The
// destination stays the only state.
std::expected<std::uint64_t, ModelImportError> checked_resume_point(
    int in, int out, const fs::path& source, const fs::path& dest, std::uint64_t start,
    const ImportOperation& op, const cache::ActivityReporter& reporter, std::string_view label,
    std::uint64_t total) {
  std::string staged(kImportCopyChunkBytes, '\0');
  std::string original(kImportCopyChunkBytes, '\0');
  std::uint64_t at = start > kResumeCheckBytes ? start - kResumeCheckBytes : 0;
  std::optional<std::uint64_t> differs;
  while (at < start && !differs) {
    if (auto live = report_copy_progress(op, reporter, label, 0, total); !live) {
      return std::unexpected(live.error());
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(start - at, staged.size()));
    const ssize_t got = pread_full(out, staged.data(), want, at);
    if (got < 0) return std::unexpected(file_copy_io_at("read resumed copy", dest, errno));
    const ssize_t read = pread_full(in, original.data(), want, at);
    if (read < 0) return std::unexpected(file_copy_io_at("read copy source", source, errno));
    const auto same = static_cast<std::size_t>(std::min(got, read));
    const auto first = std::mismatch(
        staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(same), original.begin());
    const auto matching = static_cast<std::size_t>(first.first - staged.begin());
    if (matching < want) differs = at + matching;
    at += want;
  }
  if (!differs) return start;
  const std::uint64_t keep = *differs - *differs % kImportCopyChunkBytes;
  if (::ftruncate(out, static_cast<off_t>(keep)) != 0) {
    return std::unexpected(file_copy_io_at("truncate resumed copy", dest, errno));
  }
  return keep;
}

}  // namespace

std::expected<void, ModelImportError> copy_file_resumable(
    const SourceFile& source, const fs::path& dest, std::uint64_t planned_size,
    const ImportOperation& op, const cache::ActivityReporter& reporter, std::string_view label,
    std::uint64_t total, core::DiskReservation& reservation,
    std::optional<std::string_view> planned_sha256, StagedWriteback* writeback) {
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

  // 3. Complete already: only the proof is left. Without a digest the staged tail is
  // compared with the source first.
  if (exists && start == planned_size && running != nullptr) {
    return verify_copied_digest(dest, running, planned_sha256);
  }

  // 4. Neither end is reached through a link; a FIFO or device swapped in for the source
  // after it was planned is never read, nor any file but the one the walk listed.
  auto in = source.root.open_file(source.path, source.identity, O_RDONLY);
  if (!in)
    return std::unexpected(source_open_error("open copy source {}: {}", source.path, in.error()));
  // Readable as well: a digest is taken from what landed in the destination, and a resumed
  // copy without one compares its staged tail.
  // The staging directory is in the cache, which others can write: a FIFO planted at the name
  // is refused at once, not written into until its buffer fills.
  int flags = O_RDWR | O_CREAT | O_NOFOLLOW | (start == 0 ? O_TRUNC : 0);
  auto opened = core::open_regular(dest, flags, 0666);
  if (!opened) {
    return std::unexpected(file_copy_open_failed("open copy destination", dest, opened.error()));
  }
  core::UniqueFd out = std::move(opened->fd);
  if (running == nullptr && start > 0) {
    auto checked = checked_resume_point(in->get(), out.get(), source.path, dest, start, op,
                                        reporter, label, total);
    if (!checked) return std::unexpected(checked.error());
    if (*checked == planned_size) return {};
    start = *checked;
  }
  if (::lseek(in->get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(file_copy_io_at("seek copy source", source.path, errno));
  }
  if (::lseek(out.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(file_copy_io_at("seek copy destination", dest, errno));
  }

  // 5. Chunk by chunk, each one checked against cancellation and the disk reserve.
  const CopyChunks chunks{source.path, planned_size, op, reporter, label, total, reservation};
  WritebackFeed feed(writeback, out.get(), start);
  if (digest) {
    StagedDigest follower(out.get(), start, *digest);
    if (auto copied = chunks.move(in->get(), out.get(), start, &follower, feed); !copied) {
      return copied;
    }
    if (auto read_back = follower.finish(); !read_back) {
      // Shorter than what was copied into it: someone else changed the staged file.
      if (read_back.error() == 0) return std::unexpected(discard_unproven(dest));
      return std::unexpected(file_copy_io_at("read copy destination", dest, read_back.error()));
    }
  } else if (auto copied = chunks.move(in->get(), out.get(), start, nullptr, feed); !copied) {
    return copied;
  }

  // 6, 7.
  if (auto live = check_import_cancelled(op); !live) return live;
  return verify_copied_digest(dest, running, planned_sha256);
}

namespace {

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

}  // namespace

StagedWriteback::StagedWriteback() : StagedWriteback(start_writeback) {}

StagedWriteback::StagedWriteback(Starter starter)
    : starter_(std::move(starter)), worker_([this] { run(); }) {}

StagedWriteback::~StagedWriteback() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void StagedWriteback::start(fs::path staged) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({.path = std::move(staged)});
  }
  wake_.notify_all();
}

void StagedWriteback::start_range(std::shared_ptr<const core::UniqueFd> file, std::uint64_t offset,
                                  std::uint64_t length) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && queue_.back().file == file &&
        queue_.back().offset + queue_.back().length == offset) {
      queue_.back().length += length;
      return;
    }
    queue_.push_back({.file = std::move(file), .offset = offset, .length = length});
  }
  wake_.notify_all();
}

void StagedWriteback::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const Request request = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (request.file) {
      starter_(request.file->get(), request.offset, request.length);
    } else {
      const core::UniqueFd fd(
          ::open(request.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd) starter_(fd.get(), 0, 0);
    }
    lock.lock();
  }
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
