#include "cache/origin/nfs/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "cache/copy.hpp"
#include "cache/origin/nfs/remove.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/pacing.hpp"
#include "core/fs.hpp"

// g++ 12 sees Asio's coroutine frame allocator (operator new and delete of the frame) through
// this file's recursive coroutines and reports a mismatched delete that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarn::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadName = "nfs origin upload";

using UploadResult = std::expected<void, CacheCopyError>;

std::unexpected<CacheCopyError> local(std::string_view what, const std::error_code& ec) {
  return std::unexpected(CacheCopyError::local(
      fmt::format("{}: {}", what, core::IoError::from_error_code(ec).to_string())));
}
std::unexpected<CacheCopyError> local_errno(std::string_view what) {
  return std::unexpected(
      CacheCopyError::local(fmt::format("{}: {}", what, core::last_io_error().to_string())));
}
std::unexpected<CacheCopyError> origin(const OriginError& e) {
  return std::unexpected(CacheCopyError::origin(e.text));
}

// The size of the remote file, or none when the server will not say.
rt::Awaitable<OriginResult<std::optional<std::uint64_t>>> remote_size(NfsOriginSession& s,
                                                                      const NfsFound& found) {
  if (found.attributes) co_return found.attributes->size;
  auto attrs = co_await nfs_getattr(s, found.handle);
  if (!attrs) co_return std::unexpected(attrs.error());
  if (!*attrs) co_return std::nullopt;
  co_return (*attrs)->size;
}

rt::Awaitable<UploadResult> upload_file(NfsOriginSession& s, fs::path path, NfsHandle dir,
                                        std::string name,
                                        std::shared_ptr<TransferRateLimiter> limiter) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) co_return local("stat local file", ec);
  // Opened before anything is made in the origin: a FIFO swapped in since the entry was typed
  // is left out like one typed as such.
  auto in = core::open_regular(path, O_RDONLY | O_NOFOLLOW);
  if (!in && in.error().not_regular) {
    warn_entry_skipped(kUploadName, path);
    co_return UploadResult{};
  }
  if (!in) {
    co_return std::unexpected(
        CacheCopyError::local(fmt::format("open local file: {}", in.error().to_string())));
  }
  auto found = co_await nfs_lookup(s, dir, name);
  if (!found) co_return origin(found.error());
  NfsHandle handle;
  std::uint64_t offset = 0;
  bool fresh = !found->has_value();
  if (!fresh) {
    // A size the server does not give is never trusted as 0: writing over a longer file
    // without truncating it would keep stale trailing bytes that later count as seeded.
    auto remote = co_await remote_size(s, **found);
    if (remote && *remote && **remote == size) co_return UploadResult{};
    if (remote && *remote && **remote < size) {
      handle = (*found)->handle;
      offset = **remote;
    } else {
      auto removed = co_await nfs_remove(s, dir, name);
      if (!removed) co_return origin(removed.error());
      fresh = true;
    }
  }
  if (fresh) {
    auto created = co_await nfs_create(s, dir, name);
    if (!created) co_return origin(created.error());
    handle = std::move(*created);
    offset = 0;
  }
  if (offset > 0 && ::lseek(in->fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    co_return local_errno("seek local file");
  }
  std::vector<char> buffer(s.write_size);
  for (;;) {
    ssize_t n = ::read(in->fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return local_errno("read local file");
    if (n == 0) break;
    if (limiter) co_await limiter->acquire(static_cast<std::uint64_t>(n));
    auto w = co_await nfs_write_all(
        s, handle, offset, std::span<const char>(buffer.data(), static_cast<std::size_t>(n)));
    if (!w) co_return origin(w.error());
    offset += static_cast<std::uint64_t>(n);
  }
  co_return UploadResult{};
}

// One entry of a local directory, typed without following links.
rt::Awaitable<UploadResult> upload_entry(NfsOriginSession& s, fs::path path, NfsHandle remote_dir,
                                         std::shared_ptr<TransferRateLimiter> limiter,
                                         unsigned depth) {
  std::error_code ec;
  const std::string name = lossy_utf8(path.filename().native());
  auto status = fs::symlink_status(path, ec);
  if (ec) co_return local("stat local entry", ec);
  if (fs::is_directory(status)) {
    auto sub = co_await nfs_lookup_path(s, remote_dir, name);
    if (!sub) co_return origin(sub.error());
    NfsHandle handle;
    if (*sub) {
      handle = std::move(**sub);
    } else {
      auto made = co_await nfs_mkdir(s, remote_dir, name);
      if (!made) co_return origin(made.error());
      handle = std::move(*made);
    }
    co_return co_await upload_tree_to_origin(s, path, std::move(handle), limiter, depth + 1);
  }
  if (fs::is_symlink(status)) {
    auto target = fs::read_symlink(path, ec);
    if (ec) co_return local("read local symlink", ec);
    auto removed = co_await nfs_remove_tree(s, remote_dir, name);
    if (!removed) co_return origin(removed.error());
    auto linked = co_await nfs_symlink(s, remote_dir, name, lossy_utf8(target.native()));
    if (!linked) co_return origin(linked.error());
    co_return UploadResult{};
  }
  if (fs::is_regular_file(status)) {
    co_return co_await upload_file(s, path, remote_dir, name, limiter);
  }
  // A FIFO, socket or device is never opened: reading a FIFO would block the upload.
  warn_entry_skipped(kUploadName, path);
  co_return UploadResult{};
}

}  // namespace

rt::Awaitable<UploadResult> upload_tree_to_origin(NfsOriginSession& s, fs::path local_dir,
                                                  NfsHandle remote_dir,
                                                  std::shared_ptr<TransferRateLimiter> limiter,
                                                  unsigned depth) {
  if (depth > kUploadMaxDepth) {
    co_return std::unexpected(CacheCopyError::local("nfs origin: local tree too deep"));
  }
  std::error_code ec;
  fs::directory_iterator it(local_dir, ec);
  if (ec) co_return local("read local dir", ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) co_return local("read local dir", ec);
    auto r = co_await upload_entry(s, it->path(), remote_dir, limiter, depth);
    if (!r) co_return r;
  }
  if (ec) co_return local("read local dir", ec);
  co_return UploadResult{};
}

}  // namespace tarn::cache
