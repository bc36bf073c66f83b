#include "cache/seed_publish.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cache/copy.hpp"
#include "cache/ownership.hpp"
#include "cache/pacing.hpp"
#include "cache/roots.hpp"
#include "core/disk.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace tarn::cache {

namespace {

// The names of the pending records of `dir`: regular files only, in name order.
std::vector<std::string> path_pending_records(const fs::path& hub, std::string_view dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(hub, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!is_seed_pending_record(name, dir)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool path_record_names(const fs::path& file, std::string_view repo_id, std::string_view revision) {
  auto text = core::read_named_file(file, kMaxSeedRecordBytes);
  return text && record_names_revision(*text, repo_id, revision);
}

// Once the tree of `revision` has its record, the other pending records of that revision
// have nothing left to wait for: a seed still running finds its own gone and that record in
// place, and ends well.
void sweep_path_pending(const fs::path& dest, std::string_view repo_id, std::string_view revision) {
  const fs::path hub = dest.parent_path();
  for (const std::string& name : path_pending_records(hub, dest.filename().native())) {
    if (path_record_names(hub / name, repo_id, revision)) ::unlink((hub / name).c_str());
  }
}

// This seed's pending record in a path origin's hub, from before its write to the seed's
// end. Put into place once the seed's tree holds the name; a seed that ends otherwise (a
// failure, a cancel) puts it into place only for a tree of its revision that took the name
// without a record, and removes it in every other case. Never touches another seed's.
class PathPendingRecord {
 public:
  PathPendingRecord(fs::path dest, const std::string& name, std::string repo_id,
                    std::optional<std::string> revision, std::string writer,
                    std::shared_ptr<FsOps> ops)
      : dest_(std::move(dest)),
        own_(dest_.parent_path() / name),
        repo_id_(std::move(repo_id)),
        revision_(std::move(revision)),
        writer_(std::move(writer)),
        ops_(std::move(ops)) {}
  PathPendingRecord(const PathPendingRecord&) = delete;
  PathPendingRecord& operator=(const PathPendingRecord&) = delete;
  ~PathPendingRecord() { settle_unpublished(); }

  std::expected<void, CacheCopyError> write(std::string_view text) {
    // Armed first: a write that fails after its rename still leaves the file.
    armed_ = true;
    text_ = std::string(text);
    // Other machines write this hub: a link planted under the record's name is replaced by
    // the renames, never written through.
    auto written = core::atomic_write(own_, text);
    if (!written) return std::unexpected(marker_error(std::move(written.error())));
    return {};
  }

  // The copy's placer, with the rules of a revision's tree: the staged tree is held open
  // before it may take the name, so that this seed can later tell the tree it placed from
  // anything else under the name (the open directory's inode cannot be handed to another).
  TreePlacer placer() {
    if (!revision_) return {};
    return [this](const fs::path& staging, const std::optional<InodeId>& built) {
      staged_.reset(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      return publish_revision_tree(staging, dest_, *revision_, *ops_, built, writer_);
    };
  }

  // The seed's tree holds the name: the record goes into place, durably. A record that went
  // already (another seed found the tree and put it into place, or swept it) counts when the
  // record of this revision is in place. A deletion of the repository that ran meanwhile
  // takes pending records with it: the tree this seed placed then gets its record written
  // afresh, while a tree that went too gets none.
  std::expected<void, CacheCopyError> put_into_place() {
    armed_ = false;
    const fs::path record = repo_lock_path(dest_);
    struct stat st {};
    if (::lstat(dest_.c_str(), &st) != 0) {
      ::unlink(own_.c_str());
      return std::unexpected(marker_error(core::IoError::from_errno(ENOENT)));
    }
    if (const int err = ops_->rename(own_, record); err != 0) {
      if (err != ENOENT) return std::unexpected(marker_error(core::IoError::from_errno(err)));
      if (auto rewritten = rewrite_for_own_tree(record); !rewritten) {
        const bool taken = revision_ && path_record_names(record, repo_id_, *revision_);
        if (!taken) return std::unexpected(std::move(rewritten.error()));
      }
    }
    if (const int err = ops_->sync(dest_.parent_path()); err != 0)
      return std::unexpected(marker_error(core::IoError::from_errno(err)));
    if (revision_) sweep_path_pending(dest_, repo_id_, *revision_);
    return {};
  }

  void settle_unpublished() {
    if (!std::exchange(armed_, false)) return;
    const fs::path record = repo_lock_path(dest_);
    struct stat st {};
    const bool unrecorded = ::lstat(record.c_str(), &st) != 0 && errno == ENOENT;
    if (unrecorded && revision_ && read_repo_revision(dest_) == revision_ &&
        ops_->rename(own_, record) == 0) {
      (void)ops_->sync(dest_.parent_path());
      return;
    }
    ::unlink(own_.c_str());
  }

 private:
  static CacheCopyError marker_error(core::IoError e) {
    return CacheCopyError::io_context("write ownership marker", std::move(e));
  }

  // Whether the name holds the very directory this seed staged and placed.
  bool holds_own_tree() const {
    struct stat held {
    }, there{};
    return staged_ && ::fstat(staged_.get(), &held) == 0 && ::lstat(dest_.c_str(), &there) == 0 &&
           S_ISDIR(there.st_mode) && there.st_dev == held.st_dev && there.st_ino == held.st_ino;
  }

  // This seed's record written where none is, for its own tree only. A record in place is
  // another writer's and stays; one written just as a deletion took the tree is taken away
  // again while it still holds this seed's text.
  std::expected<void, CacheCopyError> rewrite_for_own_tree(const fs::path& record) {
    const auto missing = [] { return marker_error(core::IoError::from_errno(ENOENT)); };
    struct stat st {};
    if (::lstat(record.c_str(), &st) == 0 || errno != ENOENT || !holds_own_tree())
      return std::unexpected(missing());
    if (auto written = core::atomic_write(record, text_); !written)
      return std::unexpected(marker_error(std::move(written.error())));
    if (holds_own_tree()) return {};
    auto text = core::read_named_file(record, kMaxSeedRecordBytes);
    if (text && *text == text_) ::unlink(record.c_str());
    return std::unexpected(missing());
  }

  fs::path dest_;
  fs::path own_;
  std::string repo_id_;
  std::optional<std::string> revision_;
  std::optional<std::string> writer_;
  std::shared_ptr<FsOps> ops_;
  std::string text_;
  core::UniqueFd staged_;
  bool armed_ = false;
};

}  // namespace

// A path origin's tree of `revision` in place without its record: a pending record of that
// revision goes into place, whichever seed wrote it. Failures leave things as they were.
void adopt_path_pending(const fs::path& dest, std::string_view repo_id, std::string_view revision,
                        FsOps& ops) {
  if (has_repo_lock(dest)) return;
  const fs::path hub = dest.parent_path();
  for (const std::string& name : path_pending_records(hub, dest.filename().native())) {
    if (!path_record_names(hub / name, repo_id, revision)) continue;
    if (ops.rename(hub / name, repo_lock_path(dest)) != 0) continue;
    (void)ops.sync(hub);
    sweep_path_pending(dest, repo_id, revision);
    return;
  }
}

std::expected<void, std::string> remove_path_pending_records(const fs::path& hub,
                                                             std::string_view dir) {
  for (const std::string& name : path_pending_records(hub, dir)) {
    if (::unlink((hub / name).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(
          fmt::format("delete shared ownership marker: {}", core::last_io_error().to_string()));
    }
  }
  return {};
}

rt::Awaitable<std::expected<void, CacheCopyError>> publish_to_path(
    const std::string& host_path, const fs::path& local_repo, const std::string& repo_id,
    const std::optional<std::string>& revision, const SeedRecord& record,
    TransferRateLimiter* limiter, std::shared_ptr<FsOps> ops) {
  using Out = std::expected<void, CacheCopyError>;
  const fs::path hub = hub_dir(host_path);
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) {
    co_return std::unexpected(
        CacheCopyError::io_context("create shared origin hub", core::IoError::from_error_code(ec)));
  }
  const fs::path dest = hub / repo_dir_name(repo_id);
  auto reservation = core::reserve_disk_space(hub, core::recursive_dir_size(local_repo));
  if (!reservation)
    co_return std::unexpected(CacheCopyError::origin(reservation.error().to_string()));
  // The record is durable before the seed reports success; whatever way the seed ends, its
  // own pending record is settled.
  PathPendingRecord own(dest, record.pending_name, repo_id, revision, record.writer, ops);
  if (auto written = own.write(record.text); !written) co_return std::unexpected(written.error());
  if (record.written) record.written();
  auto copied = co_await copy_repo_via_staging(
      local_repo, dest, limiter, [](CopyProgressKind, std::uint64_t) {}, ops, own.placer(),
      record.writer);
  if (!copied) {
    own.settle_unpublished();
    co_return std::unexpected(std::move(copied.error()));
  }
  seed_tree_published();
  auto placed = own.put_into_place();
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return Out{};
}

}  // namespace tarn::cache
