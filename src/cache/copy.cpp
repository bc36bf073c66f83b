#include "cache/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cache/blocking_job.hpp"
#include "cache/chunk_copier.hpp"
#include "cache/claim.hpp"
#include "cache/dir_reader.hpp"
#include "cache/roots.hpp"
#include "cache/writer_names.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

// Repository trees are shallow; a deeper one is no tree the worker staged.
constexpr unsigned kMaxSyncDepth = 64;

struct CopyFd {
  int fd = -1;
  explicit CopyFd(int f) : fd(f) {}
  CopyFd(const CopyFd&) = delete;
  CopyFd& operator=(const CopyFd&) = delete;
  ~CopyFd() {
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

std::uint64_t copy_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Recreates the symbolic link `name` of one open directory in another, with exactly the
// source's target text. Whatever already sits there is replaced; in a fresh tree there is
// nothing, so the removal is tried only when the name is taken.
int relink_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(from_dir, from_name, target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // possibly cut short: read again with more room
  }
  if (::symlinkat(target.c_str(), to_dir, to_name) == 0) return 0;
  if (errno != EEXIST) return errno;
  ::unlinkat(to_dir, to_name, 0);
  return ::symlinkat(target.c_str(), to_dir, to_name) == 0 ? 0 : errno;
}

int relink(const fs::path& source, const fs::path& dest) {
  return relink_at(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str());
}

// A real directory at `dest` (anything else there, a planted link included, is removed).
int ensure_directory(const fs::path& dest) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(dest.c_str());
  std::error_code ec;
  fs::create_directories(dest, ec);
  return ec ? ec.value() : 0;
}

std::unexpected<CacheCopyError> open_failed(core::OpenRegularError e) {
  return std::unexpected(CacheCopyError::io(std::move(e.io)));
}

// A source entry that was a regular file when listed and no longer is one at its open (a
// FIFO swapped in) is left out like one listed as such: nothing of it is staged.
std::expected<void, CacheCopyError> byte_copy_file(int from_dir, int to_dir, const char* name,
                                                   const fs::path& source, const LinkProgress& p,
                                                   ChunkCopier& copier) {
  auto in = core::open_regular_at(from_dir, name, O_RDONLY | O_NOFOLLOW);
  if (!in && in.error().not_regular) {
    warn_entry_skipped(kTreeCopyName, source);
    return {};
  }
  if (!in) return open_failed(std::move(in.error()));
  auto out = core::open_regular_at(to_dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!out) return open_failed(std::move(out.error()));
  off_t in_off = 0, out_off = 0;
  for (;;) {
    if (auto c = check_link_progress(p, 0); !c) return c;
    const ssize_t n = copier.copy(in->fd.get(), out->fd.get(), in_off, out_off, kCopyChunkBytes);
    if (n < 0) return os_error(static_cast<int>(-n));
    if (n == 0) break;
    if (auto c = check_link_progress(p, static_cast<std::uint64_t>(n)); !c) return c;
  }
  if (::fchmod(out->fd.get(), in->st.st_mode & 07777) != 0) return os_error(errno);
  return {};
}

// The entries of an open directory in inode order. Linking updates each source inode (its
// link count) and copying reads each one; in inode order that walks the inode table block
// after block instead of at random (the listing's hash order), which makes linking a
// directory of thousands of files markedly quicker.
std::expected<std::vector<ListedEntry>, int> list_in_inode_order(int dir) {
  // The listing reads its own descriptor; `dir` stays for the *at calls.
  const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(errno);
  DirReader listing(listing_fd);
  std::vector<ListedEntry> entries;
  while (auto e = listing.next()) entries.push_back({e->ino, e->type, std::string(e->view)});
  if (listing.error() != 0) return std::unexpected(listing.error());
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) { return a.ino < b.ino; });
  return entries;
}

// Works through open directories, one entry name at a time: no path is walked again for
// every file of a large directory. One copier for the whole tree: once the kernel refuses
// a way of moving bytes between the two filesystems, no later file asks again.
// `from_dir` is the open source directory, or -errno when opening it failed (reported once
// the destination exists, where listing the source would have failed).
std::expected<void, CacheCopyError> link_or_copy_impl(int from_dir, const fs::path& source,
                                                      const fs::path& dest,
                                                      const LinkProgress& progress, FsOps& ops,
                                                      ChunkCopier& copier) {
  if (auto c = check_link_progress(progress, 0); !c) return c;
  if (const int err = ops.create_directories(dest); err != 0) return os_error(err);
  if (from_dir < 0) return os_error(-from_dir);
  CopyFd to_dir(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (to_dir.fd < 0) return os_error(errno);
  auto entries = list_in_inode_order(from_dir);
  if (!entries) return os_error(entries.error());
  for (const auto& entry : *entries) {
    const char* name = entry.name.c_str();
    if (auto c = check_link_progress(progress, 0); !c) return c;
    // The listing's own type where the filesystem gives one (links not followed).
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
      type = IFTODT(st.st_mode);
    }
    if (type == DT_DIR) {
      CopyFd sub(::openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const int sub_dir = sub.fd < 0 ? -errno : sub.fd;
      if (auto r = link_or_copy_impl(sub_dir, source / name, dest / name, progress, ops, copier);
          !r)
        return r;
    } else if (type != DT_LNK && type != DT_REG) {
      warn_entry_skipped(kTreeCopyName, source / name);
    } else if (type == DT_LNK) {
      // Linux hard-links a symbolic link itself (not its target), which gives the same link
      // as recreating it without making a new inode; recreate it where linking fails (another
      // filesystem, the name already taken).
      if (ops.link_at(from_dir, name, to_dir.fd) == 0) continue;
      if (const int err = relink_at(from_dir, name, to_dir.fd, name); err != 0) {
        return os_error(err);
      }
    } else if (ops.link_at(from_dir, name, to_dir.fd) == 0) {
      // The link is of whatever the name held by then: a FIFO swapped in since the listing
      // goes again.
      struct stat st {};
      if (::fstatat(to_dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
      if (!S_ISREG(st.st_mode)) {
        if (::unlinkat(to_dir.fd, name, 0) != 0) return os_error(errno);
        warn_entry_skipped(kTreeCopyName, source / name);
      } else if (auto c = check_link_progress(progress, static_cast<std::uint64_t>(st.st_size));
                 !c) {
        return c;
      }
    } else if (auto r = byte_copy_file(from_dir, to_dir.fd, name, source / name, progress, copier);
               !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

fs::path staging_dir_for(const fs::path& dest, std::string_view revision,
                         const std::optional<std::string>& writer) {
  return writer_staging_path(dest.native() + ".staging-tmp-" + std::string(revision), writer);
}

void warn_entry_skipped(std::string_view copy, const fs::path& path) {
  log::warn("cache",
            fmt::format("{}: skipping an entry that is not a directory, link or file", copy),
            {{"path", path.string()}});
}

namespace {

constexpr unsigned kMaxLinkWalkDepth = 64;

struct LinkWalk {
  fs::path root;       // as the caller named it
  fs::path canonical;  // as links resolve
  // The snapshot of the tree's own revision, relative to it; none when its refs/main names
  // no revision: then no entry lies outside it.
  std::optional<fs::path> revision_snapshot;
  const EntryFilter& leave_out;
  const EntryFilter& skip;
};

// Whether `rel` lies outside the snapshot of the revision the tree is linked or seeded for,
// and is no folder on the way to it (`snapshots` stands for every revision's snapshot).
bool outside_revision(const LinkWalk& w, const fs::path& rel) {
  return w.revision_snapshot && !core::relative_below(rel, *w.revision_snapshot) &&
         !core::relative_below(*w.revision_snapshot, rel);
}

std::unexpected<CacheCopyError> walk_failed(std::string_view what, const fs::path& p, int err) {
  return std::unexpected(
      CacheCopyError::io_context("check the copy's links", path_io_error(what, p, err)));
}

// Where a link of the tree leads: to a regular file inside it, to nothing (its target, or a
// folder on the way, is missing; or the links loop), or elsewhere (a folder, out of the tree,
// no regular file, or a look that failed otherwise, which proves nothing missing).
enum class LinkLeads { Inside, Nowhere, Elsewhere };

LinkLeads where_link_leads(const LinkWalk& w, const fs::path& p) {
  std::error_code ec;
  const fs::path target = fs::canonical(p, ec);
  if (ec) return is_absent_errno(ec.value()) ? LinkLeads::Nowhere : LinkLeads::Elsewhere;
  if (!core::relative_below(target, w.canonical)) return LinkLeads::Elsewhere;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0)
    return is_absent_errno(errno) ? LinkLeads::Nowhere : LinkLeads::Elsewhere;
  return S_ISREG(st.st_mode) ? LinkLeads::Inside : LinkLeads::Elsewhere;
}

std::expected<void, CacheCopyError> walk_links(const LinkWalk& w, int dir, const fs::path& rel,
                                               unsigned depth) {
  if (depth > kMaxLinkWalkDepth)
    return std::unexpected(CacheCopyError::failed("copied tree too deep"));
  auto names = sorted_names_of(dir);
  if (!names) return walk_failed("list", w.root / rel, names.error());
  for (const std::string& name : *names) {
    const fs::path entry_rel = rel / name;
    if (w.skip && w.skip(entry_rel)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return walk_failed("stat", w.root / entry_rel, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub =
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (sub < 0) return walk_failed("open", w.root / entry_rel, errno);
      CopyFd held(sub);
      if (auto below = walk_links(w, sub, entry_rel, depth + 1); !below) return below;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    const LinkLeads leads = where_link_leads(w, w.root / entry_rel);
    if (leads == LinkLeads::Inside) continue;
    // A link to nothing outside the revision's snapshot (another revision's file whose blob
    // was removed, a blob on a disk that is gone) names nothing the revision needs, and leads
    // nowhere on every node: it stays out, and the revision is linked without it.
    const bool nothing_elsewhere = leads == LinkLeads::Nowhere && outside_revision(w, entry_rel);
    if (!nothing_elsewhere && (!w.leave_out || !w.leave_out(entry_rel))) {
      return std::unexpected(CacheCopyError::message(
          fmt::format(fmt::runtime(kLeftOutEntryText), entry_rel.generic_string())));
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0)
      return walk_failed("remove", w.root / entry_rel, errno);
    if (nothing_elsewhere) {
      warn_link_to_nothing_left_out(entry_rel);
    } else {
      warn_left_out(entry_rel);
    }
  }
  return {};
}

}  // namespace

std::expected<void, CacheCopyError> check_links_inside(const fs::path& root,
                                                       const EntryFilter& leave_out,
                                                       const EntryFilter& skip) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) return walk_failed("resolve", root, ec.value());
  const int dir =
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (dir < 0) return walk_failed("open", root, errno);
  CopyFd held(dir);
  std::optional<fs::path> revision_snapshot;
  if (const auto revision = read_repo_revision(root))
    revision_snapshot = fs::path("snapshots") / *revision;
  return walk_links(LinkWalk{root, canonical, std::move(revision_snapshot), leave_out, skip}, dir,
                    {}, 0);
}

void warn_left_out(const fs::path& rel) {
  log::warn("cache",
            "left out an entry of the linked revision that is no regular file inside the copy: "
            "the weights manifest does not name it",
            {{"path", rel.generic_string()}});
}

void warn_link_to_nothing_left_out(const fs::path& rel) {
  log::warn("cache",
            "left out a link to nothing outside the snapshot of the revision being linked: no "
            "file of that revision needs it",
            {{"path", rel.generic_string()}});
}

std::expected<void, CacheCopyError> check_link_progress(const LinkProgress& p,
                                                        std::uint64_t bytes) {
  // A caller that went (a launch dropped with its session) stops the job as a cancel does: its
  // next staging of the repository waits for the job, not for the rest of the tree.
  if ((p.operation && p.operation->is_canceled()) || rt::blocking_stop_requested())
    return std::unexpected(CacheCopyError::canceled());
  if (p.reporter) p.reporter->advance(kLinkingLabel, bytes, p.total);
  return {};
}

std::expected<void, CacheCopyError> link_or_copy_tree(const fs::path& source, const fs::path& dest,
                                                      const LinkProgress& progress, FsOps& ops) {
  CopyFd from_dir(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int source_dir = from_dir.fd < 0 ? -errno : from_dir.fd;
  ChunkCopier copier(ops);
  return link_or_copy_impl(source_dir, source, dest, progress, ops, copier);
}

std::expected<std::uint64_t, CacheCopyError> count_staged_bytes(const fs::path& source,
                                                                const fs::path& staging,
                                                                unsigned depth, FsOps& ops) {
  if (depth > kMaxCopyDepth) return std::unexpected(CacheCopyError::failed("source tree too deep"));
  std::vector<ListedEntry> entries;
  if (const int err = ops.list_directory(source, entries); err != 0) return os_error(err);
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    const fs::path from = source / entry.name;
    struct stat src {
    }, staged{};
    if (::lstat(from.c_str(), &src) != 0) continue;
    const fs::path counterpart = staging / entry.name;
    const bool present = ::lstat(counterpart.c_str(), &staged) == 0;
    if (S_ISDIR(src.st_mode)) {
      if (!present || !S_ISDIR(staged.st_mode)) continue;
      auto sub = count_staged_bytes(from, counterpart, depth + 1, ops);
      if (!sub) return sub;
      total = copy_saturating_add(total, *sub);
    } else if (S_ISREG(src.st_mode) && present && S_ISREG(staged.st_mode)) {
      total = copy_saturating_add(total, std::min<std::uint64_t>(src.st_size, staged.st_size));
    }
  }
  return total;
}

namespace {

// The source entry `from` is no file to copy (a FIFO, socket or device): whatever an earlier
// attempt staged under its name goes, so no stale bytes are published for it.
void leave_out(const fs::path& from, const fs::path& to) {
  warn_entry_skipped(kTreeCopyName, from);
  ::unlink(to.c_str());
}

// A source entry that is no symbolic link, and what lstat said of it.
struct SourceEntry {
  std::string name;
  struct stat st {};
};

// The destination directory made real, the source directory listed with each entry's type,
// and its symbolic links recreated (they need no pacing and move no bytes); a FIFO, socket or
// device left out with a warning; 0 or an errno value.
int open_tree_level(const fs::path& dest, const fs::path& source, FsOps& ops,
                    std::vector<SourceEntry>& out) {
  if (const int err = ensure_directory(dest); err != 0) return err;
  std::vector<ListedEntry> entries;
  if (const int err = ops.list_directory(source, entries); err != 0) return err;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    SourceEntry e;
    e.name = std::move(entry.name);
    const fs::path from = source / e.name;
    if (::lstat(from.c_str(), &e.st) != 0) return errno;
    if (S_ISDIR(e.st.st_mode) || S_ISREG(e.st.st_mode)) {
      out.push_back(std::move(e));
    } else if (!S_ISLNK(e.st.st_mode)) {
      leave_out(from, dest / e.name);
    } else if (const int err = relink(from, dest / e.name); err != 0) {
      return err;
    }
  }
  return 0;
}

// One file of the copy, from its open to its sync.
struct FileCopy {
  fs::path from;
  fs::path to;
  std::uint64_t size = 0;
  CopyFd in{-1};
  CopyFd out{-1};
  off_t in_off = 0;
  off_t out_off = 0;
  bool retracted = false;   // a longer staged file was dropped
  bool complete = false;    // copied to the source's end and synced
  bool left_out = false;    // no regular file at its open: not copied
  std::uint64_t moved = 0;  // by the last step
  std::optional<core::IoError> open_err;
  int err = 0;  // of a byte move
  int sync_err = 0;
};

// The length of the next chunk: what is left of the file, at most a chunk; a whole chunk once
// the source has grown past the size it had.
std::size_t next_chunk_length(const FileCopy& f) {
  const auto at = static_cast<std::uint64_t>(f.in_off);
  const std::uint64_t left = f.size > at ? f.size - at : 0;
  return left == 0 ? kCopyChunkBytes
                   : static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, left));
}

// Both ends open at the staged length, or, for a file staged whole, only its sync: it may
// have been written by an attempt that never synced it.
void open_file_copy(FileCopy& f, FsOps& ops) {
  std::uint64_t staged = 0;
  // A file is staged whole only when it exists: an empty one still has to be made.
  bool present = false;
  struct stat have {};
  if (::lstat(f.to.c_str(), &have) == 0) {
    if (!S_ISREG(have.st_mode)) {
      // Not a file the worker staged (a planted link, say): never write through it.
      std::error_code rm;
      fs::remove_all(f.to, rm);
    } else if (static_cast<std::uint64_t>(have.st_size) > f.size) {
      ::unlink(f.to.c_str());
      f.retracted = true;
    } else {
      staged = static_cast<std::uint64_t>(have.st_size);
      present = true;
    }
  }
  if (present && staged == f.size) {
    f.sync_err = ops.sync(f.to);
    f.complete = true;
    return;
  }
  auto in = core::open_regular(f.from, O_RDONLY | O_NOFOLLOW);
  if (!in && in.error().not_regular) {
    leave_out(f.from, f.to);
    f.left_out = f.complete = true;
    return;
  }
  if (!in) {
    f.open_err = std::move(in.error().io);
    return;
  }
  f.in.fd = in->fd.release();
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (staged == 0 ? O_TRUNC : 0);
  auto out = core::open_regular(f.to, flags, 0666);
  if (!out) {
    f.open_err = std::move(out.error().io);
    return;
  }
  f.out.fd = out->fd.release();
  f.in_off = f.out_off = static_cast<off_t>(staged);
}

// One chunk; at the source's end (it may have grown: one more read tells) the file's sync.
void copy_file_chunk(FileCopy& f, std::size_t len, ChunkCopier& copier, FsOps& ops) {
  const ssize_t n = copier.copy(f.in.fd, f.out.fd, f.in_off, f.out_off, len);
  if (n < 0) {
    f.err = static_cast<int>(-n);
    return;
  }
  f.moved = static_cast<std::uint64_t>(n);
  if (n > 0 && static_cast<std::uint64_t>(f.in_off) < f.size) return;
  char probe;
  if (n > 0 && ::pread(f.in.fd, &probe, 1, f.in_off) > 0) return;
  f.sync_err = ops.sync(f.to);
  f.complete = true;
}

TARN_ASIO_FRAME_WARNING_OFF
// Every file is synced once complete and every directory once filled, so that the tree the
// caller renames into place holds its bytes after a power cut, not zero-filled blocks that a
// resume by length would take as copied. The file work runs on the blocking pool, where a
// slow or busy disk holds up nothing else, one step at a time (a directory's listing and
// links, each chunk with the open before it or the sync after it, each directory's sync);
// the pacing, the progress and the cancellation stay here between the steps.
rt::Awaitable<std::expected<std::uint64_t, CacheCopyError>> copy_tree_impl(
    fs::path dest, fs::path source, TransferRateLimiter* limiter, const CopyProgressSink& sink,
    unsigned depth, FsOps& ops, ChunkCopier& copier) {
  if (depth > kMaxCopyDepth)
    co_return std::unexpected(CacheCopyError::failed("source tree too deep"));
  // Each step is named before it is awaited: g++ 12 destroys a closure written inside a
  // co_await expression twice.
  std::vector<SourceEntry> entries;
  const auto list = [&] { return open_tree_level(dest, source, ops, entries); };
  if (const int err = co_await run_blocking_step(list); err != 0) co_return os_error(err);
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    const fs::path from = source / entry.name;
    const fs::path to = dest / entry.name;
    if (S_ISDIR(entry.st.st_mode)) {
      auto sub = co_await copy_tree_impl(to, from, limiter, sink, depth + 1, ops, copier);
      if (!sub) co_return sub;
      total = copy_saturating_add(total, *sub);
      continue;
    }
    FileCopy f;
    f.from = from;
    f.to = to;
    f.size = static_cast<std::uint64_t>(entry.st.st_size);
    // Unpaced, the open takes the first chunk along.
    const auto open = [&] {
      open_file_copy(f, ops);
      if (!limiter && !f.open_err && !f.complete)
        copy_file_chunk(f, next_chunk_length(f), copier, ops);
      return 0;
    };
    co_await run_blocking_step(open);
    if (f.retracted) sink(CopyProgressKind::Retracted, f.size);
    if (f.left_out) continue;
    total = copy_saturating_add(total, f.size);
    for (;;) {
      if (f.moved > 0) sink(CopyProgressKind::Added, std::exchange(f.moved, 0));
      if (f.open_err) co_return std::unexpected(CacheCopyError::io(std::move(*f.open_err)));
      if (f.err != 0) co_return os_error(f.err);
      if (f.sync_err != 0) co_return step_failed("sync staged file failed", f.sync_err);
      if (f.complete) break;
      // The chunk's length is known only after the read; pace on what is left of the file.
      const std::size_t len = next_chunk_length(f);
      if (limiter) co_await limiter->acquire(len);
      const auto chunk = [&] {
        copy_file_chunk(f, len, copier, ops);
        return 0;
      };
      co_await run_blocking_step(chunk);
    }
  }
  const auto sync_dir = [&] { return ops.sync(dest); };
  if (const int err = co_await run_blocking_step(sync_dir); err != 0)
    co_return step_failed("sync staged dir failed", err);
  co_return total;
}
TARN_ASIO_FRAME_WARNING_ON

// The staging sibling made ready for a copy of `revision`: emptied first when it holds
// another revision (`reset`), created, and named by its identity file. The bytes already
// staged; `built`, the directory this copy fills, as it is on its first open.
std::expected<std::uint64_t, CacheCopyError> prepare_staging(const fs::path& source,
                                                             const fs::path& staging,
                                                             const std::string& revision,
                                                             FsOps& ops, bool& reset,
                                                             std::optional<InodeId>& built) {
  const fs::path identity = staging / kStagingIdentityFile;
  std::error_code ec;
  if (fs::exists(staging, ec)) {
    auto text = core::read_named_file(identity, kMaxStagingIdentityBytes);
    if (!text || core::trim(*text) != revision) {
      fs::remove_all(staging, ec);
      if (ec) return step_failed("reset stale staging dir failed", ec.value());
      reset = true;
    }
  }
  fs::create_directories(staging, ec);
  if (ec) return step_failed("create staging dir failed", ec.value());
  {
    CopyFd dir(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return step_failed("create staging dir failed", errno);
    auto made = inode_id_of_fd(dir.fd);
    if (!made) return step_failed("create staging dir failed", made.error());
    built = *made;
  }
  {
    auto f = core::open_regular(identity, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!f) {
      return std::unexpected(
          CacheCopyError::io_context("write staging identity failed", std::move(f.error().io)));
    }
    if (auto w = core::write_all(f->fd.get(), revision); !w) {
      return std::unexpected(
          CacheCopyError::io_context("write staging identity failed", w.error()));
    }
  }
  return count_staged_bytes(source, staging, 0, ops);
}

// The complete staging tree published as `dest` by the placer, or by the rules of a
// revision's tree.
std::expected<void, CacheCopyError> publish_staging(const fs::path& staging, const fs::path& dest,
                                                    const std::string& revision, FsOps& ops,
                                                    const TreePlacer& place,
                                                    const std::optional<InodeId>& built) {
  if (::unlink((staging / kStagingIdentityFile).c_str()) != 0)
    return step_failed("remove staging identity failed", errno);
  // The identity's removal must not come back with the published tree after a crash.
  if (const int err = ops.sync(staging); err != 0)
    return step_failed("sync staged dir failed", err);
  if (place) return place(staging, built);
  return publish_revision_tree(staging, dest, revision, ops, built);
}

// Files first, then the directory that names them, deepest directories first.
std::expected<void, CacheCopyError> sync_tree(const fs::path& dir, unsigned depth, FsOps& ops) {
  if (depth > kMaxSyncDepth) return std::unexpected(CacheCopyError::failed("staged tree too deep"));
  std::vector<ListedEntry> entries;
  if (const int err = ops.list_directory(dir, entries); err != 0)
    return step_failed("sync staged dir failed", err);
  for (const auto& entry : entries) {
    const fs::path p = dir / entry.name;
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) return step_failed("sync staged file failed", errno);
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (auto r = sync_tree(p, depth + 1, ops); !r) return r;
    } else if (type == DT_REG) {
      if (const int err = ops.sync(p); err != 0) return step_failed("sync staged file failed", err);
    }
  }
  if (const int err = ops.sync(dir); err != 0) return step_failed("sync staged dir failed", err);
  return {};
}

}  // namespace

std::expected<void, CacheCopyError> check_staged_tree(const fs::path& staging,
                                                      const std::optional<InodeId>& built) {
  if (!built) return {};
  auto there = inode_id_at(staging);
  if (!there) return step_failed("inspect staged dir failed", there.error());
  if (*there != *built) {
    return std::unexpected(CacheCopyError::message(
        fmt::format(fmt::runtime(kStagedTreeReplacedText), staging.string())));
  }
  return {};
}

namespace {

// In a destination other nodes write, whether an incomplete folder there may go: not while
// another node's ownership record stands beside it, a claim's (that node may be placing its
// tree right now) or a final one (what it finished and answered for).
std::expected<void, CacheCopyError> other_writers_folder(const fs::path& dest,
                                                         std::string_view writer) {
  auto text = read_repo_record_checked(dest);
  if (!text) {
    return std::unexpected(
        CacheCopyError::io_context("inspect destination failed", std::move(text.error())));
  }
  if (!*text) return {};
  const auto node = record_node_id(**text);
  if (node == writer) return {};
  return std::unexpected(CacheCopyError::message(fmt::format(
      "refusing to replace {}: it stands in the shared origin under the ownership record of "
      "node {}; nothing was changed (cmd:delete_origin_model of the model clears it)",
      dest.string(), node.value_or("(none)"))));
}

}  // namespace

std::expected<void, CacheCopyError> publish_revision_tree(
    const fs::path& staging, const fs::path& dest, const std::string& revision, FsOps& ops,
    const std::optional<InodeId>& built, const std::optional<std::string>& shared_writer) {
  const bool read_errors_fail = shared_writer.has_value();
  auto same_revision_published = [&] {
    return has_current_snapshot(dest) && read_repo_revision(dest) == revision;
  };
  // A look that failed only counts as "nothing complete there" where the caller allows it.
  const auto unreadable = [](core::IoError e) {
    return std::unexpected(CacheCopyError::io_context("inspect destination failed", std::move(e)));
  };
  std::error_code ec;
  auto exists = entry_exists_checked(dest, nullptr, true);
  if (!exists && read_errors_fail) return unreadable(std::move(exists.error()));
  if (exists && *exists) {
    auto complete = has_current_snapshot_checked(dest);
    if (!complete && read_errors_fail) return unreadable(std::move(complete.error()));
    if (complete && *complete) {
      auto there = read_repo_revision_checked(dest);
      if (!there && read_errors_fail) return unreadable(std::move(there.error()));
      if (there && *there == revision) {
        fs::remove_all(staging, ec);
        return {};
      }
      return std::unexpected(
          CacheCopyError::revision_conflict(there && *there ? **there : std::string("unknown")));
    }
    // An incomplete earlier copy: the worker owns a tree only once it is complete. Nothing
    // goes for a tree this writer did not build.
    if (auto own = check_staged_tree(staging, built); !own) return own;
    if (shared_writer) {
      if (auto other = other_writers_folder(dest, *shared_writer); !other) return other;
    }
    fs::remove_all(dest, ec);
    if (ec) return step_failed("remove incomplete destination failed", ec.value());
  }
  if (auto own = check_staged_tree(staging, built); !own) return own;
  if (const int err = ops.rename(staging, dest); err != 0) {
    if (same_revision_published()) {
      fs::remove_all(staging, ec);
      return {};
    }
    return step_failed("rename staged dir failed", err);
  }
  if (const int err = ops.sync(dest.parent_path()); err != 0)
    return step_failed("sync published dir failed", err);
  return {};
}

std::expected<void, CacheCopyError> publish_tree_durably(const fs::path& staging,
                                                         const fs::path& dest, FsOps& ops,
                                                         const std::optional<InodeId>& built,
                                                         const ReplaceTerms* terms) {
  if (auto synced = sync_tree(staging, 0, ops); !synced) return synced;
  if (auto own = check_staged_tree(staging, built); !own) return own;
  if (terms) {
    if (auto taken = terms->take(); !taken) return taken;
  }
  struct stat st {};
  const bool replacing = ::lstat(dest.c_str(), &st) == 0;
  std::error_code ec;
  if (replacing && S_ISDIR(st.st_mode)) {
    // One step, so that no crash leaves the name without a tree; the old tree ends up in
    // the staging path, from which it is deleted once the new one is durable.
    const int err = ops.exchange(staging, dest);
    if (err == 0 && terms && !terms->kept()) {
      // Another writer took the name while the tree moved: what it trusted goes back. Where
      // that fails, its tree is in the staging path: nothing goes, and the note lets the next
      // staging swap it back rather than clear the path.
      if (const int back = ops.exchange(staging, dest); back != 0) {
        std::string text =
            fmt::format(fmt::runtime(kSwapBackFailedText), dest.string(), staging.string(),
                        core::IoError::from_errno(back).to_string());
        if (auto noted = note_undone_swap(staging, dest); !noted)
          text += fmt::format(" (the swap could not be noted: {})", noted.error());
        log::warn("cache", "a swap back failed: the tree another node answered on is spared",
                  {{"path", dest.string()}, {"staging", staging.string()}});
        return std::unexpected(CacheCopyError::message(std::move(text)));
      }
      (void)ops.sync(dest.parent_path());
      return std::unexpected(CacheCopyError::message(std::string(kNotOwnedText)));
    }
    if (err == 0) {
      if (const int serr = ops.sync(dest.parent_path()); serr != 0)
        return step_failed("sync published dir failed", serr);
      fs::remove_all(staging, ec);
      return {};
    }
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
      return step_failed("rename staged dir failed", err);
  }
  if (replacing) {
    // Without the one-step swap nothing can be given back once the old tree is gone.
    if (terms && !terms->kept())
      return std::unexpected(CacheCopyError::message(std::string(kNotOwnedText)));
    fs::remove_all(dest, ec);
  }
  if (auto own = check_staged_tree(staging, built); !own) return own;
  if (const int err = ops.rename(staging, dest); err != 0)
    return step_failed("rename staged dir failed", err);
  if (const int err = ops.sync(dest.parent_path()); err != 0)
    return step_failed("sync published dir failed", err);
  return {};
}

std::expected<void, CacheCopyError> publish_new_tree_durably(const fs::path& staging,
                                                             const fs::path& dest, FsOps& ops,
                                                             const std::optional<InodeId>& built) {
  if (auto synced = sync_tree(staging, 0, ops); !synced) return synced;
  if (auto own = check_staged_tree(staging, built); !own) return own;
  const auto refused = [] {
    return std::unexpected(CacheCopyError::message(std::string(kNotOwnedText)));
  };
  int err = ops.rename_noreplace(staging, dest);
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // A filesystem without the one-step form: a plain rename still refuses a folder that
    // holds anything, and the look before it leaves only an empty one made in between.
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0) return refused();
    if (auto own = check_staged_tree(staging, built); !own) return own;
    err = ops.rename(staging, dest);
  }
  if (err == EEXIST || err == ENOTEMPTY || err == ENOTDIR || err == EISDIR) return refused();
  if (err != 0) return step_failed("rename staged dir failed", err);
  if (const int serr = ops.sync(dest.parent_path()); serr != 0)
    return step_failed("sync published dir failed", serr);
  return {};
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<std::uint64_t, CacheCopyError>> copy_tree_step(
    fs::path dest, fs::path source, TransferRateLimiter* limiter, const CopyProgressSink& sink,
    unsigned depth, FsOps& ops) {
  // One copier for the whole tree: a way the kernel refused for one file is not asked again.
  ChunkCopier copier(ops);
  co_return co_await copy_tree_impl(std::move(dest), std::move(source), limiter, sink, depth, ops,
                                    copier);
}

rt::Awaitable<std::expected<void, CacheCopyError>> copy_repo_via_staging(
    fs::path source, fs::path dest, TransferRateLimiter* limiter, CopyProgressSink sink,
    std::shared_ptr<FsOps> ops, TreePlacer place, std::optional<std::string> writer) {
  // The file work before and after the copy runs on the blocking pool like the copy's own.
  bool same = false;
  std::optional<std::string> revision;
  const auto examine = [&] {
    std::error_code e1, e2;
    const fs::path cs = fs::canonical(source, e1);
    const fs::path cd = fs::canonical(dest, e2);
    same = !e1 && !e2 && cs == cd;
    if (!same) revision = read_repo_revision(source);
    return 0;
  };
  co_await run_blocking_step(examine);
  if (same) co_return std::expected<void, CacheCopyError>{};
  if (!revision)
    co_return std::unexpected(CacheCopyError::failed("source repo has no valid revision"));
  const fs::path staging = staging_dir_for(dest, *revision, writer);

  bool reset = false;
  std::optional<InodeId> built;
  const auto prepare = [&] {
    return prepare_staging(source, staging, *revision, *ops, reset, built);
  };
  auto present = co_await run_blocking_step(prepare);
  if (reset) sink(CopyProgressKind::Reset, 0);
  if (!present) co_return std::unexpected(present.error());
  sink(CopyProgressKind::AlreadyPresent, *present);
  auto copied = co_await copy_tree_step(staging, source, limiter, sink, 0, *ops);
  if (!copied) co_return std::unexpected(copied.error());
  const auto publish = [&]() -> std::expected<void, CacheCopyError> {
    // Into a cache other nodes read, the copy's links must lead to its own files.
    if (writer) {
      if (auto inside = check_links_inside(staging); !inside) return inside;
    }
    return publish_staging(staging, dest, *revision, *ops, place, built);
  };
  co_return co_await run_blocking_step(publish);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
