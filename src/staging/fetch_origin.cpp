/*
 * Copies one planned file from the shared origin, a host directory or an NFS export, into the
 * partial file in staging. Both ways first find the file inside its repository and compare its
 * size with the plan, and only then look at the partial to learn where to continue. The rest is
 * copied in order through a ChunkReader or, for a long remainder on NFS, in parallel stripes.
 * Content is not hashed here; the caller does that after the copy.
 */
#include "staging/fetch_origin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ranges>

#include "cache/origin/check.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/origin/nfs/striped.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace tarn::staging {

namespace {

// Used for host directories; an NFS copy takes the session's read size instead.
constexpr std::size_t kOriginChunk = 1 << 20;
constexpr std::string_view kOriginEndedEarly = "origin file ended before the planned size";
constexpr std::string_view kOriginSizeDiffers = "origin file size differs from the plan";

using CopyResult = std::expected<void, ModelFetchError>;

// Faults on the origin's side. local_error marks those of the staging disk; both become
// OriginCopy, and the wrapped copy error supplies the reporting domain.
ModelFetchError origin_error(std::string text) {
  return ModelFetchError::origin_copy(cache::CacheCopyError::origin(std::move(text)));
}
// Takes the error number as an argument, so it is read at the failing call, before the formatting
// here could change errno.
ModelFetchError local_error(std::string_view step, int err) {
  return ModelFetchError::origin_copy(cache::CacheCopyError::local(
      fmt::format("{}: {}", step, core::IoError::from_errno(err).to_string())));
}

// The next piece of the origin file at `offset`, at most `max` bytes; empty at its end.
using ChunkReader = std::function<rt::Awaitable<std::expected<std::string, ModelFetchError>>(
    std::uint64_t, std::uint64_t)>;

// Where the copy starts: the partial's length, 0 after an oversized partial was removed.
std::expected<std::uint64_t, ModelFetchError> partial_start(
    const ModelFetchContext& ctx, const fs::path& dest, const engine::ModelSourcePlanFile& file) {
  struct stat st {};
  // Whatever makes lstat fail counts as no partial. It does not follow a link, so a link's own
  // length is what would be seen.
  if (::lstat(dest.c_str(), &st) != 0) return 0;
  const auto have = static_cast<std::uint64_t>(st.st_size);
  // With 1000 bytes planned, a partial of 400 gives 400 and one of 1000 gives 1000, which callers
  // take as nothing left to copy. One of 1200 cannot be a prefix of the file, so it is removed and
  // the copy starts at 0.
  if (have <= file.size_bytes) return have;
  if (::unlink(dest.c_str()) != 0)
    return std::unexpected(local_error("reset oversized partial", errno));
  if (ctx.progress) {
    // Takes back the planned size, not the larger length found on disk.
    record_source_progress(*ctx.progress, file.rel_path, kSharedSource, SourceProgressKind::Retract,
                           file.size_bytes);
  }
  return 0;
}

TARN_ASIO_FRAME_WARNING_OFF
// Copies [start, planned size) chunk by chunk, paced, into the partial, counted under "shared".
rt::Awaitable<CopyResult> copy_sequential(const ModelFetchContext& ctx, const fs::path& dest,
                                          const engine::ModelSourcePlanFile& file,
                                          std::uint64_t start, std::uint64_t chunk,
                                          ChunkReader read) {
  // The staging directory is in a tree others write (a cache, a shared origin): a FIFO planted
  // at the partial's name is refused instead of waited on.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (start != 0 ? O_APPEND : O_TRUNC);
  auto opened = core::open_regular(dest, flags, 0666);
  if (!opened) {
    co_return std::unexpected(ModelFetchError::origin_copy(cache::CacheCopyError::local(
        fmt::format("open partial file: {}", opened.error().to_string()))));
  }
  const core::UniqueFd out = std::move(opened->fd);
  // Null without an operation, and the copy then runs unpaced.
  auto limiter = ctx.operation ? ctx.operation->rate_limiter() : nullptr;
  // Moves on by what was received, not by what was asked, so a short piece just leads to another
  // read. From 1 MiB of a 2.5 MiB file in 1 MiB chunks, the pieces are 1 MiB and 0.5 MiB.
  for (std::uint64_t at = start; at < file.size_bytes;) {
    auto piece = co_await read(at, std::min<std::uint64_t>(chunk, file.size_bytes - at));
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // An empty piece before the planned size means that the origin file got shorter after its size
    // was checked. Without this exit the loop would never advance.
    if (piece->empty()) co_return std::unexpected(origin_error(std::string(kOriginEndedEarly)));
    // Waits for the bytes actually read, before they are written, so the pace also holds back the
    // next read.
    if (limiter) co_await limiter->acquire(piece->size());
    if (auto w = core::write_all(out.get(), *piece); !w) {
      co_return std::unexpected(ModelFetchError::origin_copy(cache::CacheCopyError::local(
          fmt::format("write partial file: {}", w.error().to_string()))));
    }
    at += piece->size();
    // Counted only after the write succeeded, so progress does not run ahead of the partial.
    if (ctx.progress) {
      record_source_progress(*ctx.progress, file.rel_path, kSharedSource, SourceProgressKind::Add,
                             piece->size());
    }
  }
  // A write error that the system reports late shows up here, before the copy is called done.
  if (::fsync(out.get()) != 0) co_return std::unexpected(local_error("flush partial file", errno));
  co_return CopyResult{};
}

rt::Awaitable<CopyResult> fetch_from_host_dir(const ModelFetchContext& ctx, const fs::path& root,
                                              const fs::path& dest,
                                              const engine::ModelSourcePlanFile& file) {
  // Links are followed only inside the repository: one to a host file is no model file.
  auto resolved = cache::resolve_in_repo(root / "hub" / cache::repo_dir_name(ctx.hf_repo),
                                         "snapshots/" + ctx.revision + "/" + file.rel_path);
  if (!resolved) {
    co_return std::unexpected(origin_error(fmt::format("read origin file: {}", resolved.error())));
  }
  const fs::path source = std::move(*resolved);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    co_return std::unexpected(origin_error(
        fmt::format("read origin file: {}", core::IoError::from_errno(errno).to_string())));
  }
  // Checked before partial_start, so an origin file that does not fit the plan leaves an existing
  // partial untouched for the next source.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size_bytes)
    co_return std::unexpected(origin_error(std::string(kOriginSizeDiffers)));
  auto start = partial_start(ctx, dest, file);
  if (!start) co_return std::unexpected(std::move(start.error()));
  // A complete partial needs no copy; the caller still checks its digest.
  if (*start == file.size_bytes) co_return CopyResult{};
  // A FIFO swapped in since the look above is refused at its open, as no plan's file.
  auto opened = core::open_regular(source, O_RDONLY | O_NOFOLLOW);
  if (!opened && opened.error().not_regular)
    co_return std::unexpected(origin_error(std::string(kOriginSizeDiffers)));
  if (!opened) {
    co_return std::unexpected(
        origin_error(fmt::format("open origin file: {}", opened.error().to_string())));
  }
  // Shared with each read on the blocking pool, so the descriptor stays open for a read that
  // outlasts the coroutine waiting for it.
  auto in = std::make_shared<core::UniqueFd>(std::move(opened->fd));
  // Positions the descriptor once. The reader below ignores its offset argument and reads on from
  // there, which works only because copy_sequential asks for the pieces in order.
  if (::lseek(in->get(), static_cast<off_t>(*start), SEEK_SET) < 0) {
    co_return std::unexpected(origin_error(
        fmt::format("seek origin file: {}", core::IoError::from_errno(errno).to_string())));
  }
  ChunkReader read =
      [in](std::uint64_t,
           std::uint64_t max) -> rt::Awaitable<std::expected<std::string, ModelFetchError>> {
    // Copies the descriptor's owner and the limit into the job, so the job does not depend on the
    // reader's own captures.
    auto step = [in, max]() -> std::expected<std::string, ModelFetchError> {
      std::string buf(max, '\0');
      ssize_t n;
      do {
        n = ::read(in->get(), buf.data(), buf.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        return std::unexpected(origin_error(
            fmt::format("read origin file: {}", core::IoError::from_errno(errno).to_string())));
      }
      // Cuts the buffer to what was read. At the end of the file that is 0 bytes, the empty piece
      // that copy_sequential takes as the end.
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    };
    // A read of a host directory can block, so it runs off the coroutine's own thread.
    co_return co_await rt::spawn_blocking(std::move(step));
  };
  co_return co_await copy_sequential(ctx, dest, file, *start, kOriginChunk, std::move(read));
}

CopyResult origin_failure(std::string text) {
  return CopyResult(std::unexpect, origin_error(std::move(text)));
}

// The rest of the file in parallel stripes, counted under "shared" as each stripe lands.
rt::Awaitable<CopyResult> copy_striped(const ModelFetchContext& ctx,
                                       const manifest::SharedOrigin::Nfs& origin,
                                       cache::NfsHandle handle, const fs::path& dest,
                                       const engine::ModelSourcePlanFile& file,
                                       std::uint64_t start) {
  std::shared_ptr<cache::TransferRateLimiter> limiter;
  if (ctx.operation) limiter = ctx.operation->rate_limiter();
  cache::StripeProgress sink;
  if (ctx.progress) {
    // Holds the progress object and the path by value, so the callback does not refer back to this
    // coroutine's arguments.
    sink = [progress = ctx.progress, path = file.rel_path](std::uint64_t n) {
      record_source_progress(*progress, path, kSharedSource, SourceProgressKind::Add, n);
    };
  } else {
    // Does nothing, so that read_striped gets something it can call even without progress.
    sink = [](std::uint64_t) {};
  }
  cache::StripedReadSettings settings;
  // Passes on the operation's work piece, so that stripes still running after this fetch is
  // dropped keep the operation from counting as idle.
  settings.hold = ctx.work;
  auto striped =
      co_await cache::read_striped(origin, std::move(handle), file.rel_path, start, file.size_bytes,
                                   dest, std::move(limiter), std::move(sink), std::move(settings));
  if (!striped) co_return origin_failure(striped.error().text);
  co_return CopyResult{};
}

// The planned file on an open session: found inside the repository, then copied.
rt::Awaitable<CopyResult> copy_from_nfs(const ModelFetchContext& ctx,
                                        const manifest::SharedOrigin::Nfs& origin,
                                        cache::NfsOriginSession& s, const fs::path& dest,
                                        const engine::ModelSourcePlanFile& file) {
  // Each lookup has two ways to fail: the outer result is an error of the request, while an empty
  // inner value means that the name is not there. Both end the copy as an origin failure.
  auto hub = co_await cache::nfs_lookup_path(s, s.root, "hub");
  if (!hub) co_return origin_failure(hub.error().text);
  if (!*hub) co_return origin_failure("nfs origin: hub dir vanished");
  auto repo = co_await cache::nfs_lookup_path(s, **hub, cache::repo_dir_name(ctx.hf_repo));
  if (!repo) co_return origin_failure(repo.error().text);
  if (!*repo) co_return origin_failure(fmt::format("nfs origin: repo {} vanished", ctx.hf_repo));
  // The path is split because the lookup goes name by name: "a/b.bin" becomes "snapshots", the
  // revision, "a" and "b.bin".
  std::vector<std::string> components{"snapshots", ctx.revision};
  for (auto part : std::views::split(std::string_view(file.rel_path), '/'))
    components.emplace_back(part.begin(), part.end());
  // The walk starts with the repository as the only directory on the stack, not the hub or the
  // export's root.
  std::vector<cache::NfsHandle> stack{**repo};
  auto found = co_await cache::resolve_origin_symlink(s, std::move(stack), **repo, components, 0);
  if (!found) co_return origin_failure(found.error().text);
  if (!*found)
    co_return origin_failure(fmt::format("nfs origin: file {} not found", file.rel_path));
  // Looks at what the links led to, so the size compared is that of the file itself and not of a
  // link.
  if ((*found)->attributes.kind != cache::kNfsRegular ||
      (*found)->attributes.size != file.size_bytes)
    co_return origin_failure(std::string(kOriginSizeDiffers));
  auto start = partial_start(ctx, dest, file);
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (*start == file.size_bytes) co_return CopyResult{};
  const cache::NfsHandle handle = (*found)->handle;
  // The bytes still missing decide, not the file's size: a large file with only a short tail left
  // is copied in order.
  if (file.size_bytes - *start >= kStripedReadThreshold) {
    co_return co_await copy_striped(ctx, origin, handle, dest, file, *start);
  }
  // Refers to the session, which is open for as long as this coroutine awaits the copy. Unlike the
  // host reader it uses the offset it is given, as each NFS read names its own position.
  ChunkReader read =
      [&s, handle](std::uint64_t at,
                   std::uint64_t n) -> rt::Awaitable<std::expected<std::string, ModelFetchError>> {
    auto got = co_await cache::nfs_read_exact(s, handle, at, n);
    if (!got) co_return std::unexpected(origin_error(got.error().text));
    co_return std::string(got->begin(), got->end());
  };
  co_return co_await copy_sequential(ctx, dest, file, *start, s.read_size, std::move(read));
}

rt::Awaitable<CopyResult> fetch_from_nfs(const ModelFetchContext& ctx,
                                         const manifest::SharedOrigin::Nfs& origin,
                                         const fs::path& dest,
                                         const engine::ModelSourcePlanFile& file) {
  auto opened = co_await cache::open_nfs_origin(origin);
  if (!opened) co_return origin_failure(opened.error().text);
  cache::NfsOriginSession s = std::move(*opened);
  // The result is kept instead of returned at once, so that the session is also closed after a
  // copy that reported a failure.
  CopyResult result = co_await copy_from_nfs(ctx, origin, s, dest, file);
  co_await cache::close_nfs_origin(s);
  co_return result;
}

}  // namespace

rt::Awaitable<std::expected<void, ModelFetchError>> fetch_from_origin(
    const ModelFetchContext& ctx, const fs::path& dest, const engine::ModelSourcePlanFile& file) {
  // No shared origin is configured for this fetch; the caller records that as this source's
  // failure and goes on to the next.
  if (!ctx.origin) co_return std::unexpected(ModelFetchError::origin_unavailable());
  if (const auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&ctx.origin->value))
    co_return co_await fetch_from_nfs(ctx, *nfs, dest, file);
  // Reached only when the value is not the NFS alternative; std::get would throw if it were not a
  // path either.
  const auto& dir = std::get<manifest::SharedOrigin::Path>(ctx.origin->value);
  co_return co_await fetch_from_host_dir(ctx, dir.host_path, dest, file);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
