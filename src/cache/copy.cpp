#include "cache/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<CacheCopyError> os_error(int err) {
  return std::unexpected(CacheCopyError::io(core::IoError::from_errno(err)));
}

std::unexpected<CacheCopyError> step_failed(std::string_view context, int err) {
  return std::unexpected(
      CacheCopyError::io_context(std::string(context), core::IoError::from_errno(err)));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Moves up to `len` bytes at the two offsets: copy_file_range while the kernel allows it,
// else read and write through `buf`. 0 at the end of the source; -errno on failure.
class ChunkCopier {
 public:
  ssize_t copy(int in, int out, off_t& in_off, off_t& out_off, std::size_t len) {
    if (use_range_) {
      const ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, len, 0);
      if (n >= 0) return n;
      const int err = errno;
      if (err != EXDEV && err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return -err;
      use_range_ = false;
    }
    if (buf_.empty()) buf_.resize(kCopyChunkBytes);
    const ssize_t n = ::pread(in, buf_.data(), std::min(len, buf_.size()), in_off);
    if (n <= 0) return n < 0 ? -errno : 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w =
          ::pwrite(out, buf_.data() + done, static_cast<std::size_t>(n - done), out_off);
      if (w < 0) return -errno;
      done += w;
      out_off += w;
    }
    in_off += n;
    return n;
  }

 private:
  bool use_range_ = true;
  std::vector<char> buf_;
};

// Recreates a symbolic link with exactly the source's target text.
int relink(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(source, ec);
  if (ec) return ec.value();
  ::unlink(dest.c_str());
  return ::symlink(target.c_str(), dest.c_str()) == 0 ? 0 : errno;
}

// A real directory at `dest` (anything else there, a planted link included, is removed).
int ensure_directory(const fs::path& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(dest.c_str());
  std::error_code ec;
  fs::create_directories(dest, ec);
  return ec ? ec.value() : 0;
}

std::expected<void, CacheCopyError> byte_copy_file(const fs::path& source, const fs::path& dest,
                                                   const LinkProgress& p, ChunkCopier& copier) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_error(errno);
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.fd < 0) return os_error(errno);
  off_t in_off = 0, out_off = 0;
  for (;;) {
    if (auto c = check_link_progress(p, 0); !c) return c;
    const ssize_t n = copier.copy(in.fd, out.fd, in_off, out_off, kCopyChunkBytes);
    if (n < 0) return os_error(static_cast<int>(-n));
    if (n == 0) break;
    if (auto c = check_link_progress(p, static_cast<std::uint64_t>(n)); !c) return c;
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return os_error(errno);
  return {};
}

// One copier for the whole tree: once the kernel refuses copy_file_range between the two
// filesystems, no later file asks again.
std::expected<void, CacheCopyError> link_or_copy_impl(const fs::path& source, const fs::path& dest,
                                                      const LinkProgress& progress, FsOps& ops,
                                                      ChunkCopier& copier) {
  if (auto c = check_link_progress(progress, 0); !c) return c;
  if (const int err = ops.create_directories(dest); err != 0) return os_error(err);
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return os_error(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value());
    if (auto c = check_link_progress(progress, 0); !c) return c;
    const fs::path& from = it->path();
    const fs::path to = dest / from.filename();
    // The listing's own type where the filesystem gives one (links not followed).
    const fs::file_type type = it->symlink_status(ec).type();
    if (ec) return os_error(ec.value());
    if (type == fs::file_type::directory) {
      if (auto r = link_or_copy_impl(from, to, progress, ops, copier); !r) return r;
    } else if (type == fs::file_type::symlink) {
      if (const int err = relink(from, to); err != 0) return os_error(err);
    } else if (ops.link(from, to) == 0) {
      if (progress.reporter || progress.operation) {
        struct stat st {};
        if (::lstat(to.c_str(), &st) != 0) return os_error(errno);
        if (auto c = check_link_progress(progress, static_cast<std::uint64_t>(st.st_size)); !c) {
          return c;
        }
      }
    } else if (auto r = byte_copy_file(from, to, progress, copier); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

fs::path staging_dir_for(const fs::path& dest, std::string_view revision) {
  return dest.native() + ".staging-tmp-" + std::string(revision);
}

std::expected<void, CacheCopyError> check_link_progress(const LinkProgress& p,
                                                        std::uint64_t bytes) {
  if (p.operation && p.operation->is_canceled()) return std::unexpected(CacheCopyError::canceled());
  if (p.reporter) p.reporter->advance(kLinkingLabel, bytes, p.total);
  return {};
}

std::expected<void, CacheCopyError> link_or_copy_tree(const fs::path& source, const fs::path& dest,
                                                      const LinkProgress& progress, FsOps& ops) {
  ChunkCopier copier;
  return link_or_copy_impl(source, dest, progress, ops, copier);
}

std::expected<std::uint64_t, CacheCopyError> count_staged_bytes(const fs::path& source,
                                                                const fs::path& staging,
                                                                unsigned depth) {
  if (depth > kMaxCopyDepth) return std::unexpected(CacheCopyError::failed("source tree too deep"));
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return os_error(ec.value());
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value());
    struct stat src {
    }, staged{};
    if (::lstat(it->path().c_str(), &src) != 0) continue;
    const fs::path counterpart = staging / it->path().filename();
    const bool present = ::lstat(counterpart.c_str(), &staged) == 0;
    if (S_ISDIR(src.st_mode)) {
      if (!present || !S_ISDIR(staged.st_mode)) continue;
      auto sub = count_staged_bytes(it->path(), counterpart, depth + 1);
      if (!sub) return sub;
      total = saturating_add(total, *sub);
    } else if (S_ISREG(src.st_mode) && present && S_ISREG(staged.st_mode)) {
      total = saturating_add(total, std::min<std::uint64_t>(src.st_size, staged.st_size));
    }
  }
  return total;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::uint64_t, CacheCopyError>> copy_tree_step(
    fs::path dest, fs::path source, TransferRateLimiter* limiter, const CopyProgressSink& sink,
    unsigned depth) {
  if (depth > kMaxCopyDepth)
    co_return std::unexpected(CacheCopyError::failed("source tree too deep"));
  if (const int err = ensure_directory(dest); err != 0) co_return os_error(err);
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) co_return os_error(ec.value());
  std::uint64_t total = 0;
  ChunkCopier copier;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) co_return os_error(ec.value());
    const fs::path from = it->path();
    const fs::path to = dest / from.filename();
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) co_return os_error(errno);
    if (S_ISDIR(st.st_mode)) {
      auto sub = co_await copy_tree_step(to, from, limiter, sink, depth + 1);
      if (!sub) co_return sub;
      total = saturating_add(total, *sub);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (const int err = relink(from, to); err != 0) co_return os_error(err);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t staged = 0;
    struct stat have {};
    if (::lstat(to.c_str(), &have) == 0) {
      if (!S_ISREG(have.st_mode)) {
        // Not a file the worker staged (a planted link, say): never write through it.
        std::error_code rm;
        fs::remove_all(to, rm);
      } else if (static_cast<std::uint64_t>(have.st_size) > size) {
        ::unlink(to.c_str());
        sink(CopyProgressKind::Retracted, size);
      } else {
        staged = static_cast<std::uint64_t>(have.st_size);
      }
    }
    total = saturating_add(total, size);
    if (staged == size) continue;
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) co_return os_error(errno);
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (staged == 0 ? O_TRUNC : 0);
    Fd out(::open(to.c_str(), flags, 0666));
    if (out.fd < 0) co_return os_error(errno);
    off_t in_off = static_cast<off_t>(staged), out_off = static_cast<off_t>(staged);
    for (;;) {
      // The chunk's length is known only after the read; pace on what is left of the file.
      const std::uint64_t left = size > static_cast<std::uint64_t>(in_off) ? size - in_off : 0;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, left));
      if (want == 0) {
        // The source may have grown; one more read tells.
        char probe;
        if (::pread(in.fd, &probe, 1, in_off) <= 0) break;
      }
      if (limiter) co_await limiter->acquire(want == 0 ? kCopyChunkBytes : want);
      const ssize_t n =
          copier.copy(in.fd, out.fd, in_off, out_off, want == 0 ? kCopyChunkBytes : want);
      if (n < 0) co_return os_error(static_cast<int>(-n));
      if (n == 0) break;
      sink(CopyProgressKind::Added, static_cast<std::uint64_t>(n));
    }
  }
  co_return total;
}

rt::Awaitable<std::expected<void, CacheCopyError>> copy_repo_via_staging(
    fs::path source, fs::path dest, TransferRateLimiter* limiter, CopyProgressSink sink) {
  std::error_code e1, e2;
  const fs::path cs = fs::canonical(source, e1);
  const fs::path cd = fs::canonical(dest, e2);
  if (!e1 && !e2 && cs == cd) co_return std::expected<void, CacheCopyError>{};
  const auto revision = read_repo_revision(source);
  if (!revision)
    co_return std::unexpected(CacheCopyError::failed("source repo has no valid revision"));
  const fs::path staging = staging_dir_for(dest, *revision);
  const fs::path identity = staging / kStagingIdentityFile;

  std::error_code ec;
  if (fs::exists(staging, ec)) {
    auto text = core::read_file(identity);
    if (!text || core::trim(*text) != *revision) {
      fs::remove_all(staging, ec);
      if (ec) co_return step_failed("reset stale staging dir failed", ec.value());
      sink(CopyProgressKind::Reset, 0);
    }
  }
  fs::create_directories(staging, ec);
  if (ec) co_return step_failed("create staging dir failed", ec.value());
  {
    Fd f(::open(identity.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (f.fd < 0) co_return step_failed("write staging identity failed", errno);
    if (auto w = core::write_all(f.fd, *revision); !w) {
      co_return std::unexpected(
          CacheCopyError::io_context("write staging identity failed", w.error()));
    }
  }
  auto present = count_staged_bytes(source, staging, 0);
  if (!present) co_return std::unexpected(present.error());
  sink(CopyProgressKind::AlreadyPresent, *present);
  auto copied = co_await copy_tree_step(staging, source, limiter, sink, 0);
  if (!copied) co_return std::unexpected(copied.error());
  if (::unlink(identity.c_str()) != 0)
    co_return step_failed("remove staging identity failed", errno);

  auto same_revision_published = [&] {
    return has_current_snapshot(dest) && read_repo_revision(dest) == revision;
  };
  if (fs::exists(dest, ec)) {
    if (has_current_snapshot(dest)) {
      const auto there = read_repo_revision(dest);
      if (there == revision) {
        fs::remove_all(staging, ec);
        co_return std::expected<void, CacheCopyError>{};
      }
      co_return std::unexpected(CacheCopyError::revision_conflict(there.value_or("unknown")));
    }
    // An incomplete earlier copy: the worker owns a tree only once it is complete.
    fs::remove_all(dest, ec);
    if (ec) co_return step_failed("remove incomplete destination failed", ec.value());
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    if (same_revision_published()) {
      fs::remove_all(staging, ec);
      co_return std::expected<void, CacheCopyError>{};
    }
    co_return step_failed("rename staged dir failed", err);
  }
  co_return std::expected<void, CacheCopyError>{};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
