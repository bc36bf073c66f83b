// Listing an open directory straight from getdents64 into one buffer: names and the types the
// file system reports, without the stat and fcntl calls and the DIR object of fdopendir. The
// cache scans walk tens of thousands of entries, so each system call per entry counts.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::cache {

class DirReader {
 public:
  struct Entry {
    const char* name;  // NUL-terminated, inside the reader's buffer until the next call
    std::string_view view;
    unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ... or DT_UNKNOWN
    ino_t ino;
  };

  // Takes ownership of the descriptor (closed with the reader).
  explicit DirReader(int fd) : fd_(fd) {}
  DirReader(const DirReader&) = delete;
  DirReader& operator=(const DirReader&) = delete;
  ~DirReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  // The errno of a failed read that ended the listing early; 0 when it ran to its end.
  int error() const { return error_; }

  // The next entry other than "." and ".."; none at the end or on a read error.
  std::optional<Entry> next() {
    for (;;) {
      if (pos_ >= end_) {
        if (fd_ < 0 || done_) return std::nullopt;
        if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kBufferBytes);
        const ssize_t n = ::getdents64(fd_, buf_.get(), kBufferBytes);
        if (n <= 0) {
          if (n < 0) error_ = errno;
          done_ = true;
          return std::nullopt;
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* rec = buf_.get() + pos_;
      unsigned short reclen = 0;
      std::memcpy(&reclen, rec + offsetof(struct dirent64, d_reclen), sizeof reclen);
      pos_ += reclen;
      const char* name = rec + offsetof(struct dirent64, d_name);
      const std::string_view view(name);
      if (view == "." || view == "..") continue;
      const auto type = static_cast<unsigned char>(rec[offsetof(struct dirent64, d_type)]);
      ino64_t ino = 0;
      std::memcpy(&ino, rec + offsetof(struct dirent64, d_ino), sizeof ino);
      return Entry{name, view, type, static_cast<ino_t>(ino)};
    }
  }

 private:
  static constexpr std::size_t kBufferBytes = 32768;
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  int error_ = 0;
};

// The names of an open directory (its descriptor stays the caller's) in byte order; the errno
// when it cannot be listed whole.
inline std::expected<std::vector<std::string>, int> sorted_names_of(int dir) {
  const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(errno);
  DirReader listing(listing_fd);
  std::vector<std::string> names;
  while (auto e = listing.next()) names.emplace_back(e->view);
  if (listing.error() != 0) return std::unexpected(listing.error());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarn::cache
