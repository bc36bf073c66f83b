#include "cache/publish.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <set>

#include "cache/blocking_job.hpp"
#include "cache/claim.hpp"
#include "cache/dir_reader.hpp"
#include "cache/ownership.hpp"
#include "cache/repo_remove.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

std::string os_text(int err) {
  return core::IoError::from_errno(err).to_string();
}

std::string failure(std::string_view what, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", what, p.string(), os_text(err));
}

// The entry itself (links not followed): 0 and its status, or the errno.
int lstat_of(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
}

std::string replaced_file(std::string_view path) {
  return fmt::format(fmt::runtime(kStagedFileReplacedText), path);
}

bool regular_of_size(const struct stat& st, std::uint64_t size) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

struct Checked {
  std::vector<PublishEntry> entries;
};

std::expected<Checked, std::string> check_and_prepare(const fs::path& repo_dir,
                                                      const std::string& revision,
                                                      const fs::path& staging_dir,
                                                      const std::vector<PlannedPublishFile>& files,
                                                      FsOps& ops, RepoClaim* claim,
                                                      PlacedSnapshot* placed) {
  // The revision names the snapshot directory: "..", or one holding "/", would put the
  // published files anywhere.
  if (!is_plain_name(revision)) return std::unexpected(std::string(kBadRevisionText));
  std::error_code ec;
  if (claim) {
    if (auto may = claim->check_name(); !may) return std::unexpected(std::move(may.error()));
  } else if (fs::exists(repo_dir, ec) && !has_repo_lock(repo_dir)) {
    return std::unexpected(std::string(kNotOwnedText));
  }
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  for (const auto& f : files) {
    if (auto bad = core::check_canonical_relative_path(f.path, "published model file path")) {
      return std::unexpected(*bad);
    }
    struct stat st {};
    const fs::path dest = snapshot / f.path;
    const int err = lstat_of(dest, st);
    if (err != 0 && err != ENOENT && err != ENOTDIR) {
      return std::unexpected(fmt::format("inspect destination file {} before publication: {}",
                                         dest.string(), os_text(err)));
    }
    // One rule for every writer that adds beside what stands: a regular file of its size
    // stands for the file (another writer may have placed and checked it; the check after the
    // publication judges it); anything else under the name (a link to a blob that is gone, as
    // a replacement cut short leaves, a file of another size, a directory) is replaced.
    if (err == 0 && regular_of_size(st, f.size)) continue;
    struct stat src {};
    const fs::path source = staging_dir / f.path;
    if (const int serr = lstat_of(source, src); serr != 0) {
      return std::unexpected(fmt::format("inspect publish source {} before publication: {}",
                                         source.string(), os_text(serr)));
    }
    if (!regular_of_size(src, f.size)) {
      return std::unexpected(
          fmt::format("publish source {} is not an exact regular file", source.string()));
    }
    if (f.checked && inode_id_of(src) != *f.checked) return std::unexpected(replaced_file(f.path));
  }
  if (claim) {
    if (auto made = claim->make_folder(fs::path("snapshots") / revision, ops); !made)
      return std::unexpected(std::move(made.error()));
  } else if (const int err = ops.create_directories(snapshot); err != 0) {
    return std::unexpected(fmt::format("create destination snapshot: {}", os_text(err)));
  }
  Checked out;
  for (const auto& f : files) {
    const fs::path dest = snapshot / f.path;
    struct stat st {};
    const bool there = lstat_of(dest, st) == 0;
    if (there && regular_of_size(st, f.size)) {
      if (placed) placed->kept.emplace_back(dest, inode_id_of(st));
      continue;
    }
    // A rename replaces any entry but a directory: one in the way goes first, links not
    // followed.
    if (there && S_ISDIR(st.st_mode)) {
      if (auto removed = remove_in_repo(repo_dir, dest); !removed)
        return std::unexpected(
            fmt::format("remove {} before publication: {}", dest.string(), removed.error()));
    }
    if (const int err = ops.create_directories(dest.parent_path()); err != 0) {
      return std::unexpected(fmt::format("create snapshot subdirectory: {}", os_text(err)));
    }
    out.entries.push_back({f.path, staging_dir / f.path, dest, f.checked});
  }
  return out;
}

}  // namespace

InodeId inode_id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

std::expected<InodeId, int> inode_id_at(const fs::path& p) {
  struct stat st {};
  if (const int err = lstat_of(p, st); err != 0) return std::unexpected(err);
  return inode_id_of(st);
}

std::expected<InodeId, int> inode_id_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return inode_id_of(st);
}

int FsOps::sync(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  const int r = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return r;
}

int FsOps::list_directory(const fs::path& dir, std::vector<ListedEntry>& entries) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DirReader listing(fd);
  while (auto e = listing.next()) entries.push_back({e->ino, e->type, std::string(e->view)});
  return listing.error();
}

int FsOps::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FsOps::rename_noreplace(const fs::path& from, const fs::path& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0
                                                                                          : errno;
}

int FsOps::exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int FsOps::link_at(int from_dir, const char* name, int to_dir) {
  return ::linkat(from_dir, name, to_dir, name, 0) == 0 ? 0 : errno;
}

int FsOps::create_directories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return ec ? ec.value() : 0;
}

ssize_t FsOps::copy_file_range(int in, off_t* in_off, int out, off_t* out_off, std::size_t len) {
  const ssize_t n = ::copy_file_range(in, in_off, out, out_off, len, 0);
  return n < 0 ? -errno : n;
}

ssize_t FsOps::sendfile(int out, int in, off_t* in_off, std::size_t len) {
  const ssize_t n = ::sendfile(out, in, in_off, len);
  return n < 0 ? -errno : n;
}

namespace {

std::shared_ptr<FsOps>& installed_fs_ops() {
  static auto ops = std::make_shared<FsOps>();
  return ops;
}

}  // namespace

const std::shared_ptr<FsOps>& FsOps::real() {
  return installed_fs_ops();
}

void FsOps::install_for_testing(std::shared_ptr<FsOps> ops) {
  installed_fs_ops() = ops ? std::move(ops) : std::make_shared<FsOps>();
}

std::expected<void, std::string> publish_ref_main(const fs::path& repo_dir,
                                                  const std::string& revision, FsOps& ops) {
  const fs::path refs = repo_dir / "refs";
  // A name of this publication's own: writers of a shared origin publish refs/main at the same
  // time, and one name for all would let one writer's rename carry another's text.
  std::array<unsigned char, 8> salt{};
  if (!core::random_bytes(salt)) {
    return std::unexpected(failure("name next refs/main", refs / kNextRefName, errno));
  }
  const fs::path next = refs / fmt::format("{}.{}", kNextRefName, core::to_hex(salt));
  // Never waits on a FIFO, nor writes through a link, planted at the name; made afresh.
  const int fd =
      ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(failure("write next refs/main", next, errno));
  // Until the rename, the name is this publication's alone: it goes on every failure.
  auto fail = [&](std::string text) {
    ::unlink(next.c_str());
    return std::unexpected(std::move(text));
  };
  auto wrote = core::write_all(fd, revision);
  ::close(fd);
  if (!wrote) {
    return fail(
        fmt::format("write next refs/main {}: {}", next.string(), wrote.error().to_string()));
  }
  if (const int err = ops.sync(next); err != 0) {
    return fail(failure("flush next refs/main", next, err));
  }
  if (const int err = ops.rename(next, refs / "main"); err != 0) {
    return fail(failure("publish refs/main", refs / "main", err));
  }
  if (const int err = ops.sync(refs); err != 0) {
    return std::unexpected(failure("flush refs directory", refs, err));
  }
  return {};
}

std::expected<void, std::string> point_ref_main(const fs::path& repo_dir,
                                                const std::string& revision, FsOps& ops) {
  if (!is_plain_name(revision)) return std::unexpected(std::string(kBadRevisionText));
  const fs::path refs = repo_dir / "refs";
  if (const int err = ops.create_directories(refs); err != 0) {
    return std::unexpected(failure("create refs directory", refs, err));
  }
  if (const int err = ops.sync(repo_dir); err != 0) {
    return std::unexpected(failure("flush directory", repo_dir, err));
  }
  return publish_ref_main(repo_dir, revision, ops);
}

std::expected<std::optional<std::string>, core::IoError> read_ref_main_text(
    const fs::path& repo_dir) {
  using Out = std::optional<std::string>;
  const fs::path ref = repo_dir / "refs" / "main";
  int err = repo_read_fault(RepoRead::Ref, ref);
  if (err == 0) {
    auto text = core::read_named_file(ref, kMaxRefFileBytes);
    if (text) return Out(std::move(*text));
    err = text.error().os_error();
  }
  if (err == 0 || is_absent_errno(err)) return Out{};
  return std::unexpected(path_io_error("read", ref, err));
}

std::expected<void, std::string> publish_staged_snapshot(const fs::path& repo_dir,
                                                         const std::string& revision,
                                                         const std::vector<PublishEntry>& entries,
                                                         FsOps& ops, PlacedSnapshot* placed) {
  // What this publication placed, noted as it goes: a failure after the first rename takes it
  // back, and so does the caller's failed check.
  PlacedSnapshot own;
  PlacedSnapshot& noted = placed ? *placed : own;
  noted.revision = revision;
  const auto failed = [&](std::string text) {
    take_back_placed(repo_dir, noted);
    return std::unexpected(std::move(text));
  };
  std::set<fs::path> dirs;
  for (const auto& e : entries) {
    if (const int err = ops.sync(e.source); err != 0) {
      return failed(failure("flush staged file", e.source, err));
    }
    // Just before the rename: another writer may have put its own file under the staged
    // name since the check, and a rename moves whatever the name holds. The file is noted
    // as it is here: read after the rename, the name may already hold another writer's.
    auto there = inode_id_at(e.source);
    if (!there) return failed(failure("inspect staged file", e.source, there.error()));
    if (e.checked && *there != *e.checked) return failed(replaced_file(e.path));
    if (const int err = ops.rename(e.source, e.destination); err != 0) {
      return failed(failure("publish staged file", e.destination, err));
    }
    noted.files.emplace_back(e.destination, *there);
    for (fs::path d = e.destination.parent_path();; d = d.parent_path()) {
      dirs.insert(d);
      if (d == repo_dir || !d.has_relative_path() || d == d.parent_path()) break;
    }
  }
  const fs::path refs = repo_dir / "refs";
  if (const int err = ops.create_directories(refs); err != 0) {
    return failed(failure("create refs directory", refs, err));
  }
  dirs.insert(refs);
  dirs.insert(repo_dir.parent_path());
  for (const auto& d : dirs) {
    if (const int err = ops.sync(d); err != 0) {
      return failed(failure("flush directory", d, err));
    }
  }
  if (placed) {
    // What refs/main held just before this write is what a failed check puts back: a ref
    // that cannot be read is never written over.
    auto text = read_ref_main_text(repo_dir);
    if (!text) return failed(text.error().to_string());
    placed->ref_before = std::move(*text);
    placed->ref_written = true;
  }
  if (auto published = publish_ref_main(repo_dir, revision, ops); !published) {
    // Without a note of what refs/main held before, a ref that already names the revision
    // (only its directory's sync failed) keeps the files it names.
    if (!placed) {
      const auto now = read_ref_main_text(repo_dir);
      if (now && *now && core::trim(**now) == revision)
        return std::unexpected(std::move(published.error()));
    }
    return failed(std::move(published.error()));
  }
  return {};
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, std::string>> publish_planned_files(
    fs::path repo_dir, std::string revision, fs::path staging_dir,
    std::vector<PlannedPublishFile> files, std::shared_ptr<FsOps> ops,
    std::shared_ptr<RepoClaim> claim, std::shared_ptr<const void> hold,
    std::shared_ptr<PlacedSnapshot> placed) {
  auto job = [repo_dir = std::move(repo_dir), revision = std::move(revision),
              staging_dir = std::move(staging_dir), files = std::move(files), ops = std::move(ops),
              claim = std::move(claim), hold = std::move(hold),
              placed = std::move(placed)]() -> std::expected<void, std::string> {
    auto checked =
        check_and_prepare(repo_dir, revision, staging_dir, files, *ops, claim.get(), placed.get());
    if (!checked) return std::unexpected(checked.error());
    return publish_staged_snapshot(repo_dir, revision, checked->entries, *ops, placed.get());
  };
  co_return co_await run_blocking_job(std::move(job), [](std::string why) {
    return std::expected<void, std::string>(std::unexpect,
                                            fmt::format("publish task failed: {}", why));
  });
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
