#include "import/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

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
  std::string buf(kImportCopyChunkBytes, '\0');
  std::optional<core::Sha256> digest;
  if (planned_sha256) {
    digest.emplace();
    if (start > 0) {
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
  std::uint64_t offset = start;
  while (offset < planned_size) {
    if (auto live = report_copy_progress(op, reporter, label, 0, total); !live) return live;
    if (auto room = check_reserve(reservation); !room) return room;
    auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(planned_size - offset, buf.size()));
    ssize_t n = read_some(in.get(), buf.data(), want);
    if (n < 0) return std::unexpected(file_copy_io_at("read copy source", source, errno));
    if (n == 0) {
      return std::unexpected(ModelImportError::mismatch(
          fmt::format("copy source {} ended before its planned size", shown(source))));
    }
    if (auto live = check_import_cancelled(op); !live) return live;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    if (auto written = core::write_all(out.get(), chunk); !written) {
      return std::unexpected(ModelImportError::io(
          fmt::format("write copy destination: {}", written.error().to_string()), written.error()));
    }
    if (digest) digest->update(chunk);
    reservation.consume(chunk.size());
    if (auto live = report_copy_progress(op, reporter, label, chunk.size(), total); !live) {
      return live;
    }
    offset += chunk.size();
  }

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
