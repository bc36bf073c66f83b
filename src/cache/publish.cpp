#include "cache/publish.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>

#include "cache/blocking_job.hpp"
#include "cache/claim.hpp"
#include "cache/dir_reader.hpp"
#include "cache/ownership.hpp"
#include "cache/repo_remove.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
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

// The staged file of `f` is the one its writer checked: a regular file of its size, the inode
// checked and, where its check noted them, the size and time it had then.
std::expected<FileStamp, std::string> staged_source(const fs::path& staging_dir,
                                                    const PlannedPublishFile& f) {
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
  const FileStamp now = file_stamp_of(src);
  if (f.checked && now.id != *f.checked) return std::unexpected(replaced_file(f.path));
  if (f.stamp && now != *f.stamp) return std::unexpected(replaced_file(f.path));
  return now;
}

// What stands under a name of a snapshot, as a writer that adds beside what stands sees it.
enum class Standing { Nothing, File, Directory, LeadsNowhere };

// Links are followed, but never out of the repository's folder (`root`, canonical): a link
// that leads out of it, to nothing, or to anything but a regular file leads nowhere, and so
// does any other entry but a directory (a FIFO, a socket). A look that fails other than with
// a name leading nowhere is the error: it never passes for nothing there.
std::expected<Standing, int> standing_at(const fs::path& root, const fs::path& dest,
                                         struct stat& st) {
  const int err = lstat_of(dest, st);
  if (err == ENOENT || err == ENOTDIR) return Standing::Nothing;
  if (err != 0) return std::unexpected(err);
  if (S_ISREG(st.st_mode)) return Standing::File;
  if (S_ISDIR(st.st_mode)) return Standing::Directory;
  if (!S_ISLNK(st.st_mode)) return Standing::LeadsNowhere;
  std::error_code ec;
  const fs::path target = fs::canonical(dest, ec);
  if (ec) {
    if (is_absent_errno(ec.value()) || ec.value() == ELOOP) return Standing::LeadsNowhere;
    return std::unexpected(ec.value());
  }
  if (!core::relative_below(target, root)) return Standing::LeadsNowhere;
  struct stat to {};
  if (::stat(target.c_str(), &to) != 0) {
    if (is_absent_errno(errno) || errno == ELOOP) return Standing::LeadsNowhere;
    return std::unexpected(errno);
  }
  return S_ISREG(to.st_mode) ? Standing::File : Standing::LeadsNowhere;
}

std::string inspect_failed(const fs::path& dest, int err) {
  return fmt::format("inspect destination file {} before publication: {}", dest.string(),
                     os_text(err));
}

// What stands for the file `f` at `dest`: a regular file of another size than a plan's, where
// no manifest judges it, is as good as nothing there, and is replaced.
std::expected<Standing, int> standing_for(const fs::path& root, const fs::path& dest,
                                          std::uint64_t size, bool replaces_other_size,
                                          struct stat& st,
                                          const std::optional<InodeId>& wrong = std::nullopt) {
  auto standing = standing_at(root, dest, st);
  if (!standing || *standing != Standing::File) return standing;
  if (wrong && inode_id_of(st) == *wrong) return Standing::LeadsNowhere;
  if (!replaces_other_size) return standing;
  struct stat led {};
  if (::stat(dest.c_str(), &led) != 0) return std::unexpected(errno);
  if (static_cast<std::uint64_t>(led.st_size) != size) return Standing::LeadsNowhere;
  return standing;
}

std::expected<Standing, int> standing_for(const fs::path& root, const fs::path& dest,
                                          const PlannedPublishFile& f, struct stat& st) {
  return standing_for(root, dest, f.size, f.replaces_other_size, st, f.wrong_entry);
}

// The repository's folder as links resolve: what a link in it may lead to.
fs::path canonical_root(const fs::path& repo_dir) {
  std::error_code ec;
  fs::path root = fs::canonical(repo_dir, ec);
  return ec ? repo_dir : root;
}

}  // namespace

std::expected<bool, core::IoError> planned_file_stands(const fs::path& repo_dir,
                                                       const fs::path& dest, std::uint64_t size) {
  struct stat st {};
  auto standing = standing_for(canonical_root(repo_dir), dest, size, true, st);
  if (!standing) return std::unexpected(path_io_error("look at", dest, standing.error()));
  return *standing == Standing::File;
}

namespace {

// The check before anything moves: each path, and the staged file of each name where nothing
// `stands` for the file (whose look may fail); then the snapshot's folder, made by the claim
// where there is one.
using StandsFn =
    std::function<std::expected<bool, std::string>(const PlannedPublishFile&, const fs::path&)>;
std::expected<void, std::string> check_then_make_folder(
    const std::string& revision, const fs::path& staging_dir,
    const std::vector<PlannedPublishFile>& files, FsOps& ops, RepoClaim* claim,
    const fs::path& snapshot, const StandsFn& stands) {
  for (const auto& f : files) {
    if (auto bad = core::check_canonical_relative_path(f.path, "published model file path")) {
      return std::unexpected(*bad);
    }
    auto there = stands(f, snapshot / f.path);
    if (!there) return std::unexpected(std::move(there.error()));
    if (*there) continue;
    if (auto source = staged_source(staging_dir, f); !source)
      return std::unexpected(std::move(source.error()));
  }
  if (claim) {
    auto made = claim->make_folder(fs::path("snapshots") / revision, ops);
    if (!made) return std::unexpected(std::move(made.error()));
    return {};
  }
  if (const int err = ops.create_directories(snapshot); err != 0)
    return std::unexpected(fmt::format("create destination snapshot: {}", os_text(err)));
  return {};
}

std::string subdirectory_failed(int err) {
  return fmt::format("create snapshot subdirectory: {}", os_text(err));
}

// A directory that stands at a file's name, removed without following a link.
std::expected<void, std::string> remove_directory_in_the_way(const fs::path& repo_dir,
                                                             const fs::path& dest) {
  if (auto removed = remove_in_repo(repo_dir, dest); !removed)
    return std::unexpected(
        fmt::format("remove {} before publication: {}", dest.string(), removed.error()));
  return {};
}

// An entry left as it stood, noted for the completion's check: its take-back where the check
// finds it wrong and nobody trusts the revision, or its replacement by this writer's checked
// file.
void note_kept(PlacedSnapshot& placed, const std::string& path, const fs::path& source,
               const fs::path& dest, const struct stat& st, bool verified,
               const std::optional<FileStamp>& stamp) {
  // Only where this writer's digest for the name is the manifest's does the check's failure
  // say the bytes are no revision's: a plan whose digest differs may have checked them right.
  if (!verified) return;
  placed.kept.emplace_back(dest, inode_id_of(st));
  if (stamp) placed.replacements.push_back({path, source, *stamp});
}

// The rule of every writer that adds beside what stands in a repository other writers add to
// (see publish_planned_files): every staged file is checked, what stands under each name is
// looked at, and only what goes is made ready.
std::expected<Checked, std::string> prepare_beside(const fs::path& repo_dir,
                                                   const std::string& revision,
                                                   const fs::path& staging_dir,
                                                   const std::vector<PlannedPublishFile>& files,
                                                   FsOps& ops, RepoClaim* claim,
                                                   PlacedSnapshot& placed, WayLooks& way) {
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  const fs::path root = canonical_root(repo_dir);
  // No write of the publication passes through a link on its way, nor does the completion's
  // marker: a link there (a user's, or one an older writer carried in) would take the writes
  // outside the repository. Refused before anything moves.
  for (const fs::path& written : {verification_marker_path(snapshot), repo_dir / "refs" / "main"}) {
    if (auto clear = way.check(written); !clear) return std::unexpected(std::move(clear.error()));
  }
  // Every file that is to go, and its staged name, checked before anything moves.
  const auto stands = [&](const PlannedPublishFile& f,
                          const fs::path& dest) -> std::expected<bool, std::string> {
    if (auto clear = way.check(dest); !clear) return std::unexpected(std::move(clear.error()));
    struct stat st {};
    auto standing = standing_for(root, dest, f, st);
    if (!standing) return std::unexpected(inspect_failed(dest, standing.error()));
    return *standing == Standing::File;
  };
  if (auto made =
          check_then_make_folder(revision, staging_dir, files, ops, claim, snapshot, stands);
      !made)
    return std::unexpected(std::move(made.error()));
  Checked out;
  for (const auto& f : files) {
    const fs::path dest = snapshot / f.path;
    const fs::path source = staging_dir / f.path;
    struct stat st {};
    auto standing = standing_for(root, dest, f, st);
    if (!standing) return std::unexpected(inspect_failed(dest, standing.error()));
    auto staged = staged_source(staging_dir, f);
    if (*standing == Standing::File) {
      // A staged file that is not the one checked replaces nothing.
      note_kept(placed, f.path, source, dest, st, f.verified && staged.has_value(),
                staged ? std::optional(*staged) : std::nullopt);
      continue;
    }
    if (!staged) return std::unexpected(std::move(staged.error()));
    // A directory at a file's name goes first, links not followed; then the name is filled.
    if (*standing == Standing::Directory) {
      if (auto removed = remove_directory_in_the_way(repo_dir, dest); !removed)
        return std::unexpected(std::move(removed.error()));
    }
    if (auto clear = way.check(dest); !clear) return std::unexpected(std::move(clear.error()));
    if (const int err = ops.create_directories(dest.parent_path()); err != 0)
      return std::unexpected(subdirectory_failed(err));
    const Placement how =
        *standing == Standing::LeadsNowhere ? Placement::Replace : Placement::Fill;
    out.entries.push_back({f.path, source, dest, f.checked, how, f.verified, *staged, f.size,
                           f.replaces_other_size, f.wrong_entry});
  }
  return out;
}

std::expected<Checked, std::string> check_and_prepare(const fs::path& repo_dir,
                                                      const std::string& revision,
                                                      const fs::path& staging_dir,
                                                      const std::vector<PlannedPublishFile>& files,
                                                      FsOps& ops, RepoClaim* claim,
                                                      PlacedSnapshot* placed, WayLooks& way) {
  // The revision names the snapshot directory: "..", or one holding "/", would put the
  // published files anywhere.
  if (!is_plain_name(revision)) return std::unexpected(std::string(kBadRevisionText));
  std::error_code ec;
  if (claim) {
    // Beside what stands the claim's making of the folder decides: another node's claim may
    // have made it already, and the publication then adds beside (RepoClaim::make_folder).
    if (auto may = placed ? claim->check_not_ended() : claim->check_name(); !may)
      return std::unexpected(std::move(may.error()));
  } else if (fs::exists(repo_dir, ec) && !has_repo_lock(repo_dir)) {
    return std::unexpected(std::string(kNotOwnedText));
  }
  if (placed)
    return prepare_beside(repo_dir, revision, staging_dir, files, ops, claim, *placed, way);
  const fs::path snapshot = repo_dir / "snapshots" / revision;
  // A regular file of its size stands for the file; anything else under the name (a link to a
  // blob that is gone, a file of another size, a directory) is replaced.
  const auto stands = [](const PlannedPublishFile& f,
                         const fs::path& dest) -> std::expected<bool, std::string> {
    struct stat st {};
    const int err = lstat_of(dest, st);
    if (err != 0 && err != ENOENT && err != ENOTDIR)
      return std::unexpected(inspect_failed(dest, err));
    return err == 0 && regular_of_size(st, f.size);
  };
  if (auto made =
          check_then_make_folder(revision, staging_dir, files, ops, claim, snapshot, stands);
      !made)
    return std::unexpected(std::move(made.error()));
  Checked out;
  for (const auto& f : files) {
    const fs::path dest = snapshot / f.path;
    struct stat st {};
    const bool there = lstat_of(dest, st) == 0;
    if (there && regular_of_size(st, f.size)) continue;
    // A rename replaces any entry but a directory: one in the way goes first, links not
    // followed.
    if (there && S_ISDIR(st.st_mode)) {
      if (auto removed = remove_directory_in_the_way(repo_dir, dest); !removed)
        return std::unexpected(std::move(removed.error()));
    }
    if (const int err = ops.create_directories(dest.parent_path()); err != 0)
      return std::unexpected(subdirectory_failed(err));
    out.entries.push_back(
        {f.path, staging_dir / f.path, dest, f.checked, Placement::Rename, f.verified, f.stamp});
  }
  return out;
}

}  // namespace

InodeId inode_id_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

FileStamp file_stamp_of(const struct stat& st) {
  std::uint64_t mtime_ns = 0;
  if (st.st_mtim.tv_sec >= 0) {
    const auto secs = static_cast<unsigned __int128>(st.st_mtim.tv_sec);
    const unsigned __int128 ns =
        secs * 1'000'000'000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    const unsigned __int128 cap = std::numeric_limits<std::int64_t>::max();
    mtime_ns = static_cast<std::uint64_t>(std::min(ns, cap));
  }
  return {inode_id_of(st), static_cast<std::uint64_t>(st.st_size), mtime_ns};
}

std::expected<FileStamp, int> file_stamp_at(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(errno);
  return file_stamp_of(st);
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

int FsOps::link(const fs::path& from, const fs::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int FsOps::create_directories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  return ec ? ec.value() : 0;
}

int FsOps::make_directory(const fs::path& p) {
  return ::mkdir(p.c_str(), 0777) == 0 ? 0 : errno;
}

std::expected<void, core::IoError> FsOps::remove_entry(const fs::path& root,
                                                       const fs::path& target) {
  return core::remove_entry_nofollow(root, target, false);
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
                                                  const std::string& revision, FsOps& ops,
                                                  WayLooks* way, std::optional<PutFile>* put) {
  const fs::path refs = repo_dir / "refs";
  if (way) {
    if (auto clear = way->check(refs / "main"); !clear)
      return std::unexpected(std::move(clear.error()));
  }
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
  // Which file the rename below puts at refs/main, whether or not its answer says it acted.
  if (put) {
    if (auto id = inode_id_of_fd(fd))
      *put = PutFile{*id, std::make_shared<const core::UniqueFd>(::dup(fd))};
  }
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
                                                const std::string& revision, FsOps& ops,
                                                WayLooks* way) {
  if (!is_plain_name(revision)) return std::unexpected(std::string(kBadRevisionText));
  const fs::path refs = repo_dir / "refs";
  if (way) {
    if (auto clear = way->check(refs / "main"); !clear)
      return std::unexpected(std::move(clear.error()));
  }
  if (const int err = ops.create_directories(refs); err != 0) {
    return std::unexpected(failure("create refs directory", refs, err));
  }
  if (const int err = ops.sync(repo_dir); err != 0) {
    return std::unexpected(failure("flush directory", repo_dir, err));
  }
  return publish_ref_main(repo_dir, revision, ops, way);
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

namespace {

// How one entry ended: placed under its name, or left out because an entry that leads to a
// regular file stands there (its status in `kept`).
enum class Outcome { Placed, Kept };

// One entry that adds beside what stands: where nothing stands, a hard link from the staged
// name to the final name (atomic on NFS too, where a rename cannot refuse to replace), then the
// staged name goes; an EEXIST keeps what stands, and one whose name holds the staged file
// already (a request sent again) counts as placed. A link that leads nowhere is renamed over.
// Where the filesystem refuses hard links the file is renamed after a look just before.
std::expected<Outcome, std::string> place_beside(const fs::path& root, const PublishEntry& e,
                                                 const InodeId& staged, FsOps& ops,
                                                 bool& fallback_logged, struct stat& kept) {
  Placement how = e.how;
  // Each round ends placed, kept or failed unless another writer changed the name in between.
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    int err = 0;
    // The first round's judgement was made when the publication was prepared, maybe long
    // before: a name another writer has filled since is looked at again just before a rename
    // could replace it.
    if (how == Placement::Replace && round == 0) {
      auto standing =
          standing_for(root, e.destination, e.size, e.replaces_other_size, kept, e.wrong_entry);
      if (!standing) return std::unexpected(inspect_failed(e.destination, standing.error()));
      if (*standing == Standing::File) return Outcome::Kept;
      if (*standing != Standing::LeadsNowhere) how = Placement::Fill;
    }
    if (how == Placement::Replace) {
      err = ops.rename(e.source, e.destination);
      if (err != 0) return std::unexpected(failure("publish staged file", e.destination, err));
      return Outcome::Placed;
    }
    err = ops.link(e.source, e.destination);
    if (err == 0) {
      // The staged name is this writer's own; one left by a failed unlink only holds a second
      // name of the placed file until the staging goes.
      (void)::unlink(e.source.c_str());
      return Outcome::Placed;
    }
    const bool no_links = err == EPERM || err == ENOTSUP || err == EOPNOTSUPP;
    if (!no_links && err != EEXIST)
      return std::unexpected(failure("publish staged file", e.destination, err));
    if (no_links && !fallback_logged) {
      fallback_logged = true;
      log::warn("cache",
                "the filesystem refuses hard links: staged files are renamed into place after a "
                "look at their names",
                {{"path", e.destination.string()}});
    }
    if (err == EEXIST && inode_id_at(e.destination) == staged) {
      (void)::unlink(e.source.c_str());
      return Outcome::Placed;
    }
    auto standing =
        standing_for(root, e.destination, e.size, e.replaces_other_size, kept, e.wrong_entry);
    if (!standing) return std::unexpected(inspect_failed(e.destination, standing.error()));
    switch (*standing) {
      case Standing::File:
        return Outcome::Kept;
      case Standing::Directory:
        return std::unexpected(fmt::format("publish staged file {}: a directory took its name",
                                           e.destination.string()));
      case Standing::LeadsNowhere:
        how = Placement::Replace;
        break;
      case Standing::Nothing:
        if (no_links) how = Placement::Replace;
        break;
    }
  }
  return std::unexpected(
      fmt::format("publish staged file {}: its name kept changing", e.destination.string()));
}

}  // namespace

std::expected<void, std::string> publish_staged_snapshot(const fs::path& repo_dir,
                                                         const std::string& revision,
                                                         const std::vector<PublishEntry>& entries,
                                                         FsOps& ops, PlacedSnapshot* placed,
                                                         WayLooks* way) {
  // What this publication placed, noted as it goes: a failure after the first rename takes it
  // back, and so does the caller's failed check. A file checked against the manifest holds its
  // bytes and is never taken back; beside what stands (`placed`) neither is one checked against
  // the plan's digest: another node may already have answered on it.
  PlacedSnapshot own;
  PlacedSnapshot& noted = placed ? *placed : own;
  noted.revision = revision;
  const auto failed = [&](std::string text) {
    take_back_placed(repo_dir, noted);
    return std::unexpected(std::move(text));
  };
  const fs::path root = canonical_root(repo_dir);
  bool fallback_logged = false;
  std::set<fs::path> dirs;
  for (const auto& e : entries) {
    if (const int err = ops.sync(e.source); err != 0) {
      return failed(failure("flush staged file", e.source, err));
    }
    // Just before the rename: another writer may have put its own file under the staged
    // name since the check, and a rename moves whatever the name holds. The file is noted
    // as it is here: read after the rename, the name may already hold another writer's.
    struct stat src {};
    if (const int err = lstat_of(e.source, src); err != 0)
      return failed(failure("inspect staged file", e.source, err));
    if (way) {
      if (auto clear = way->check(e.destination); !clear) return failed(std::move(clear.error()));
    }
    const FileStamp there = file_stamp_of(src);
    if (e.checked && there.id != *e.checked) return failed(replaced_file(e.path));
    if (e.stamp && there != *e.stamp) return failed(replaced_file(e.path));
    if (e.how == Placement::Rename) {
      if (const int err = ops.rename(e.source, e.destination); err != 0)
        return failed(failure("publish staged file", e.destination, err));
    } else {
      struct stat kept {};
      auto outcome = place_beside(root, e, there.id, ops, fallback_logged, kept);
      if (!outcome) return failed(std::move(outcome.error()));
      if (*outcome == Outcome::Kept) {
        note_kept(noted, e.path, e.source, e.destination, kept, e.verified, there);
        continue;
      }
    }
    if (e.verified || (placed && e.checked)) {
      noted.verified.push_back({e.path, there});
    } else {
      noted.files.emplace_back(e.destination, there.id);
    }
    for (fs::path d = e.destination.parent_path();; d = d.parent_path()) {
      dirs.insert(d);
      if (d == repo_dir || !d.has_relative_path() || d == d.parent_path()) break;
    }
  }
  const fs::path refs = repo_dir / "refs";
  if (way) {
    if (auto clear = way->check(refs / "main"); !clear) return failed(std::move(clear.error()));
  }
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
  }
  if (auto published =
          publish_ref_main(repo_dir, revision, ops, way, placed ? &placed->ref_placed : nullptr);
      !published) {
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

std::optional<CheckedFile> replace_with_checked(const fs::path& repo_dir, PlacedSnapshot& placed,
                                                const std::string& path) {
  for (auto it = placed.replacements.begin(); it != placed.replacements.end(); ++it) {
    if (it->path != path) continue;
    const PlacedSnapshot::Replacement r = *it;
    // Once: a replacement that the check then finds wrong again is not tried twice.
    placed.replacements.erase(it);
    struct stat st {};
    if (lstat_of(r.source, st) != 0 || file_stamp_of(st) != r.stamp) return std::nullopt;
    const fs::path dest = repo_dir / "snapshots" / placed.revision / path;
    // Looked at again, long after the publication's looks: a link put on the way since is
    // never renamed through.
    WayLooks way(repo_dir);
    if (!way.check(dest)) return std::nullopt;
    if (const int err = FsOps::real()->rename(r.source, dest); err != 0) {
      log::warn("cache", "a checked file could not replace a wrong one",
                {{"path", dest.string()}, {"error", os_text(err)}});
      return std::nullopt;
    }
    (void)FsOps::real()->sync(dest.parent_path());
    placed.verified.push_back({path, r.stamp});
    return placed.verified.back();
  }
  return std::nullopt;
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
    // Only where other writers add beside (the shared origin) is the way looked at: the
    // primary cache is the node's own, and a `blobs` there may be a link to another disk.
    WayLooks way(repo_dir);
    auto checked = check_and_prepare(repo_dir, revision, staging_dir, files, *ops, claim.get(),
                                     placed.get(), way);
    if (!checked) return std::unexpected(checked.error());
    return publish_staged_snapshot(repo_dir, revision, checked->entries, *ops, placed.get(),
                                   placed ? &way : nullptr);
  };
  co_return co_await run_blocking_job(std::move(job), [](std::string why) {
    return std::expected<void, std::string>(std::unexpect,
                                            fmt::format("publish task failed: {}", why));
  });
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
