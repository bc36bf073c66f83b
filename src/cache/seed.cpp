#include "cache/seed.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "cache/activity.hpp"
#include "cache/blocking_job.hpp"
#include "cache/copy.hpp"
#include "cache/origin/check.hpp"
#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/remove.hpp"
#include "cache/origin/nfs/upload.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/ownership.hpp"
#include "cache/pacing.hpp"
#include "cache/publish.hpp"
#include "cache/status.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/test_hook.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "manifest/store.hpp"

namespace tarn::cache {

namespace {

namespace fs = std::filesystem;
namespace jd = json::jd;
using ModuleError = health::CommandError;

constexpr std::string_view kSeedLog = "cache::seed";
constexpr std::uint64_t kMiBps = 1048576;
constexpr std::string_view kAlreadyPresent = "already present in the shared origin";

struct SeedPayload {
  std::string hf_repo;
  std::optional<std::string> revision;
  std::optional<json::Value> manifest;
};

// Clears the node's activity once, at whichever end the command reaches.
class ActivityClear {
 public:
  explicit ActivityClear(core::EventTarget target) : target_(std::move(target)) {}
  ActivityClear(const ActivityClear&) = delete;
  ActivityClear& operator=(const ActivityClear&) = delete;
  ~ActivityClear() { clear(); }
  void clear() {
    if (std::exchange(pending_, false)) clear_node_activity(target_);
  }

 private:
  core::EventTarget target_;
  bool pending_ = true;
};

CacheCopyError origin_error(const OriginError& e) {
  return CacheCopyError::origin(e.text);
}

// A seed writes its record under a pending name of its own beside the repository before its
// tree takes the repository's name, and renames it into place after: a crash between the two
// leaves the pending record, which a later seed finding that tree puts into place. A tree with
// neither may be an operator's and is left alone.
constexpr std::string_view kPendingRecordSuffix = ".pending";
constexpr std::size_t kMaxRecordBytes = 4096;
constexpr std::size_t kMaxNodePart = 64;
constexpr std::size_t kRandomPartBytes = 8;

core::TestHook<>& seed_publish_hook() {
  static core::TestHook<> hook;
  return hook;
}
void tree_published() {
  seed_publish_hook()();
}

bool is_node_part(std::string_view s) {
  const auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  return !s.empty() && s.size() <= kMaxNodePart && std::all_of(s.begin(), s.end(), allowed);
}

bool is_random_part(std::string_view s) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return s.size() == 2 * kRandomPartBytes && std::all_of(s.begin(), s.end(), hex);
}

std::string pending_prefix(std::string_view dir) {
  return fmt::format("{}{}{}", dir, kRepoLockSuffix, kPendingRecordSuffix);
}

// ---- A path origin's hub (blocking).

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
  auto text = core::read_named_file(file, kMaxRecordBytes);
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

// This seed's pending record in a path origin's hub, from before its write to the seed's
// end. Put into place once the seed's tree holds the name; a seed that ends otherwise (a
// failure, a cancel) puts it into place only for a tree of its revision that took the name
// without a record, and removes it in every other case. Never touches another seed's.
class PathPendingRecord {
 public:
  PathPendingRecord(fs::path dest, const std::string& name, std::string repo_id,
                    std::optional<std::string> revision, std::shared_ptr<FsOps> ops)
      : dest_(std::move(dest)),
        own_(dest_.parent_path() / name),
        repo_id_(std::move(repo_id)),
        revision_(std::move(revision)),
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
    return [this](const fs::path& staging) {
      staged_.reset(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      return publish_revision_tree(staging, dest_, *revision_, *ops_);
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
    auto text = core::read_named_file(record, kMaxRecordBytes);
    if (text && *text == text_) ::unlink(record.c_str());
    return std::unexpected(missing());
  }

  fs::path dest_;
  fs::path own_;
  std::string repo_id_;
  std::optional<std::string> revision_;
  std::shared_ptr<FsOps> ops_;
  std::string text_;
  core::UniqueFd staged_;
  bool armed_ = false;
};

// ---- An NFS origin's hub.

// The pending records of `dir`, by a listing of the hub: regular files (an entry without
// attributes counts as one), in name order.
rt::Awaitable<OriginResult<std::vector<std::string>>> nfs_pending_records(NfsOriginSession& s,
                                                                          const NfsHandle& hub,
                                                                          std::string_view dir) {
  auto entries = co_await nfs_list_dir(s, hub);
  if (!entries) co_return std::unexpected(entries.error());
  std::vector<std::string> out;
  for (NfsDirEntry& e : *entries) {
    if (e.kind == kNfsRegular && is_seed_pending_record(e.name, dir))
      out.push_back(std::move(e.name));
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

// Whether hub/name is a record of this repository and revision; an unreadable one is not.
rt::Awaitable<OriginResult<bool>> nfs_record_names(NfsOriginSession& s, const NfsHandle& hub,
                                                   const std::string& name,
                                                   const std::string& repo_id,
                                                   const std::string& revision) {
  auto found = co_await nfs_lookup(s, hub, name);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return false;
  const auto& attrs = (*found)->attributes;
  if (attrs && attrs->kind != kNfsRegular) co_return false;
  auto text = co_await nfs_read_head(s, (*found)->handle, kMaxRecordBytes);
  if (!text) co_return false;
  co_return record_names_revision(std::string_view(text->data(), text->size()), repo_id, revision);
}

// As sweep_path_pending.
rt::Awaitable<OriginResult<void>> nfs_sweep_pending(NfsOriginSession& s, const NfsHandle& hub,
                                                    const std::string& dir,
                                                    const std::string& repo_id,
                                                    const std::string& revision) {
  auto pending = co_await nfs_pending_records(s, hub, dir);
  if (!pending) co_return std::unexpected(pending.error());
  for (const std::string& name : *pending) {
    auto names = co_await nfs_record_names(s, hub, name, repo_id, revision);
    if (!names) co_return std::unexpected(names.error());
    if (!*names) continue;
    auto removed = co_await nfs_remove(s, hub, name);
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return OriginResult<void>{};
}

// Whether hub/dir is the directory `tree`. A handle names one object for the object's life;
// a server that hands out another handle for the same object makes the answer no, never a
// wrong yes.
rt::Awaitable<OriginResult<bool>> nfs_holds_tree(NfsOriginSession& s, const NfsHandle& hub,
                                                 const std::string& dir, const NfsHandle& tree) {
  auto found = co_await nfs_lookup(s, hub, dir);
  if (!found) co_return std::unexpected(found.error());
  co_return *found && (*found)->handle == tree;
}

// A deletion of the repository that ran meanwhile took this seed's pending record (and any
// record) away, but not the tree the seed moved under the name: its record is written again
// under its pending name and renamed into place, for that tree only. A record in place is
// another writer's and stays; a record written just as the deletion took the tree goes
// again while it is still this one. True when the record is in place.
rt::Awaitable<OriginResult<bool>> nfs_record_placed_tree(NfsOriginSession& s, const NfsHandle& hub,
                                                         const std::string& dir,
                                                         const SeedRecord& record,
                                                         const SeedPlacedTree& placed) {
  if (!placed.handle) co_return false;
  const std::string lock_name = dir + std::string(kRepoLockSuffix);
  auto there = co_await nfs_lookup(s, hub, lock_name);
  if (!there) co_return std::unexpected(there.error());
  if (*there) co_return false;
  auto ours = co_await nfs_holds_tree(s, hub, dir, *placed.handle);
  if (!ours || !*ours) co_return ours;
  const std::string& own = record.pending_name;
  auto written = co_await nfs_write_file(s, hub, own, std::span<const char>(record.text));
  if (!written) co_return std::unexpected(written.error());
  auto mine = co_await nfs_lookup(s, hub, own);
  if (!mine || !*mine) {
    (void)co_await nfs_remove(s, hub, own);
    if (!mine) co_return std::unexpected(mine.error());
    co_return false;
  }
  auto renamed = co_await nfs_rename(s, hub, own, hub, lock_name);
  if (!renamed) {
    (void)co_await nfs_remove(s, hub, own);
    co_return std::unexpected(renamed.error());
  }
  auto still = co_await nfs_holds_tree(s, hub, dir, *placed.handle);
  if (still && *still) co_return true;
  auto now = co_await nfs_lookup(s, hub, lock_name);
  if (now && *now && (*now)->handle == (*mine)->handle)
    (void)co_await nfs_remove(s, hub, lock_name);
  if (!still) co_return std::unexpected(still.error());
  co_return false;
}

// The origin's tree of `revision` holds the name. Without its record a pending record of
// that revision goes into place, whichever seed wrote it, and the others of that revision
// go; with it, this seed's own pending record goes. Without any, the seed (none for a seed
// that only found the tree) writes its record for the tree an earlier run of it placed.
rt::Awaitable<std::expected<void, CacheCopyError>> nfs_adopt_pending_record(
    NfsOriginSession& s, const NfsHandle& hub, const std::string& dir, const std::string& repo_id,
    const std::string& revision, const SeedRecord* seed, const SeedPlacedTree& placed) {
  const std::string own = seed ? seed->pending_name : std::string();
  using Out = std::expected<void, CacheCopyError>;
  const std::string lock_name = dir + std::string(kRepoLockSuffix);
  auto record = co_await nfs_lookup(s, hub, lock_name);
  if (!record) co_return std::unexpected(origin_error(record.error()));
  if (*record) {
    if (own.empty()) co_return Out{};
    auto removed = co_await nfs_remove(s, hub, own);
    if (!removed) co_return std::unexpected(origin_error(removed.error()));
    co_return Out{};
  }
  auto pending = co_await nfs_pending_records(s, hub, dir);
  if (!pending) co_return std::unexpected(origin_error(pending.error()));
  for (const std::string& name : *pending) {
    auto names = co_await nfs_record_names(s, hub, name, repo_id, revision);
    if (!names) co_return std::unexpected(origin_error(names.error()));
    if (!*names) continue;
    // Another seed may take the same one first: then the next is tried.
    auto renamed = co_await nfs_rename(s, hub, name, hub, lock_name);
    if (!renamed) continue;
    auto swept = co_await nfs_sweep_pending(s, hub, dir, repo_id, revision);
    if (!swept) co_return std::unexpected(origin_error(swept.error()));
    co_return Out{};
  }
  if (seed) {
    auto rewritten = co_await nfs_record_placed_tree(s, hub, dir, *seed, placed);
    if (!rewritten) co_return std::unexpected(origin_error(rewritten.error()));
  }
  co_return Out{};
}

// The origin's tree of `revision` found in place by a later seed: a pending record of its
// revision, when the seed that put the tree there died before putting its record into place.
// Failures are only logged: the tree is there.
rt::Awaitable<void> adopt_pending_origin_record(const manifest::SharedOrigin& origin,
                                                const std::string& repo_id,
                                                const std::string& revision) {
  const std::string dir = repo_dir_name(repo_id);
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    const fs::path dest = hub_dir(path->host_path) / dir;
    const auto adopt = [&] {
      adopt_path_pending(dest, repo_id, revision, *FsOps::real());
      return 0;
    };
    (void)co_await run_blocking_step(adopt);
    co_return;
  }
  auto s = co_await open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value));
  if (!s) co_return;
  std::expected<void, CacheCopyError> adopted;
  auto hub = co_await nfs_lookup_path(*s, s->root, "hub");
  if (hub && *hub) {
    adopted = co_await nfs_adopt_pending_record(*s, **hub, dir, repo_id, revision, nullptr, {});
  }
  co_await close_nfs_origin(*s);
  if (!adopted) {
    log::warn(kSeedLog, "nfs origin: the pending ownership record could not be put into place",
              {{"error", adopted.error().to_string()}});
  }
}

// Writes ".tarn-write-probe" into the NFS origin's root and removes it again.
rt::Awaitable<bool> nfs_origin_writable(manifest::SharedOrigin::Nfs origin) {
  auto s = co_await open_nfs_origin(std::move(origin));
  if (!s) co_return false;
  const bool writable = co_await nfs_probe_root_writable(*s);
  co_await close_nfs_origin(*s);
  co_return writable;
}

// Bytes the NFS origin has free for this caller; none when it cannot be asked.
rt::Awaitable<std::optional<std::uint64_t>> nfs_origin_free_bytes(
    manifest::SharedOrigin::Nfs origin) {
  auto s = co_await open_nfs_origin(std::move(origin));
  if (!s) co_return std::nullopt;
  auto stat = co_await nfs_fsstat(*s, s->root, "fsstat");
  co_await close_nfs_origin(*s);
  if (!stat || !*stat) co_return std::nullopt;
  co_return (*stat)->abytes;
}

// The staging directory of this revision: resumed when its identity file names the
// revision, otherwise removed and made afresh.
rt::Awaitable<std::expected<NfsHandle, CacheCopyError>> staging_dir(NfsOriginSession& s,
                                                                    const NfsHandle& hub,
                                                                    const std::string& name,
                                                                    const std::string& revision) {
  auto existing = co_await nfs_lookup_path(s, hub, name);
  if (!existing) co_return std::unexpected(origin_error(existing.error()));
  if (*existing) {
    auto identity = co_await nfs_lookup(s, **existing, kStagingRevisionFile);
    if (!identity) co_return std::unexpected(origin_error(identity.error()));
    if (*identity) {
      auto text = co_await nfs_read_head(s, (*identity)->handle, 128);
      if (text &&
          core::trim(lossy_utf8(std::string_view(text->data(), text->size()))) == revision) {
        co_return **existing;
      }
    }
    auto removed = co_await nfs_remove_tree(s, hub, name);
    if (!removed) co_return std::unexpected(origin_error(removed.error()));
  }
  auto made = co_await nfs_mkdir(s, hub, name);
  if (!made) co_return std::unexpected(origin_error(made.error()));
  auto identity =
      co_await nfs_write_file(s, *made, kStagingRevisionFile, std::span<const char>(revision));
  if (!identity) co_return std::unexpected(origin_error(identity.error()));
  co_return *made;
}

rt::Awaitable<std::expected<void, CacheCopyError>> seed_nfs_run(
    NfsOriginSession& s, const fs::path& local_repo, const std::string& repo_id,
    const SeedRecord& record, std::shared_ptr<TransferRateLimiter> limiter,
    SeedPlacedTree& placed) {
  using Out = std::expected<void, CacheCopyError>;
  auto hub = co_await nfs_lookup_path(s, s.root, "hub");
  if (!hub) co_return std::unexpected(origin_error(hub.error()));
  NfsHandle hub_handle;
  if (*hub) {
    hub_handle = **hub;
  } else {
    auto made = co_await nfs_mkdir(s, s.root, "hub");
    if (!made) co_return std::unexpected(origin_error(made.error()));
    hub_handle = *made;
  }
  const auto revision = read_repo_revision(local_repo);
  if (!revision) {
    co_return std::unexpected(
        CacheCopyError::local("nfs origin: local repo has no valid revision"));
  }
  const std::string dir = repo_dir_name(repo_id);
  const std::string& own = record.pending_name;
  auto in_place = co_await nfs_repo_revision_at(s, hub_handle, dir);
  if (!in_place) co_return std::unexpected(origin_error(in_place.error()));
  if (*in_place && **in_place == *revision) {
    co_return co_await nfs_adopt_pending_record(s, hub_handle, dir, repo_id, *revision, &record,
                                                placed);
  }
  if (*in_place) {
    co_return std::unexpected(CacheCopyError::conflict(fmt::format(
        "nfs origin: publish conflict \u2014 {} already holds revision {}", dir, **in_place)));
  }
  const std::string staging_name = fmt::format("{}.staging-tmp-{}", dir, *revision);
  auto staging = co_await staging_dir(s, hub_handle, staging_name, *revision);
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  auto uploaded = co_await upload_tree_to_origin(s, local_repo, *staging, std::move(limiter), 0);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  const std::string lock_name = dir + std::string(kRepoLockSuffix);
  // The name is this seed's alone, so the text is the same whenever a run finds it there.
  auto pending = co_await nfs_write_file(s, hub_handle, own, std::span<const char>(record.text));
  if (!pending) co_return std::unexpected(origin_error(pending.error()));
  if (record.written) record.written();
  // Until the tree holds the name a failure takes this seed's record away again; a failed
  // connection leaves it to a later run, or to the seed that finds a tree of its revision.
  auto unmarked = co_await nfs_remove(s, *staging, kStagingRevisionFile);
  if (!unmarked) {
    (void)co_await nfs_remove(s, hub_handle, own);
    co_return std::unexpected(origin_error(unmarked.error()));
  }
  auto renamed = co_await nfs_rename(s, hub_handle, staging_name, hub_handle, dir);
  if (!renamed) {
    auto now_there = co_await nfs_repo_revision_at(s, hub_handle, dir);
    if (!now_there) co_return std::unexpected(origin_error(now_there.error()));
    if (!*now_there) {
      (void)co_await nfs_remove(s, hub_handle, own);
      co_return std::unexpected(origin_error(renamed.error()));
    }
    if (**now_there != *revision) {
      (void)co_await nfs_remove(s, hub_handle, own);
      co_return std::unexpected(CacheCopyError::conflict(fmt::format(
          "nfs origin: publish conflict \u2014 {} now holds revision {}", dir, **now_there)));
    }
    // Another publisher put the same revision in place first.
    co_await nfs_remove_tree(s, hub_handle, staging_name);
  } else {
    placed.handle = *staging;
  }
  tree_published();
  // RENAME replaces a record already there in one step.
  auto recorded = co_await nfs_rename(s, hub_handle, own, hub_handle, lock_name);
  if (!recorded) {
    // Another seed that found the tree may have put this one's record into place or swept
    // it: the record of this revision in place is as good.
    auto mine = co_await nfs_lookup(s, hub_handle, own);
    if (!mine || *mine) co_return std::unexpected(origin_error(recorded.error()));
    auto rewritten = co_await nfs_record_placed_tree(s, hub_handle, dir, record, placed);
    if (!rewritten) co_return std::unexpected(origin_error(rewritten.error()));
    if (!*rewritten) {
      auto taken = co_await nfs_record_names(s, hub_handle, lock_name, repo_id, *revision);
      if (!taken || !*taken) co_return std::unexpected(origin_error(recorded.error()));
    }
  }
  auto swept = co_await nfs_sweep_pending(s, hub_handle, dir, repo_id, *revision);
  if (!swept) {
    log::warn(kSeedLog, "nfs origin: other pending ownership records could not be removed",
              {{"error", swept.error().text}});
  }
  co_return Out{};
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
  PathPendingRecord own(dest, record.pending_name, repo_id, revision, ops);
  if (auto written = own.write(record.text); !written) co_return std::unexpected(written.error());
  if (record.written) record.written();
  auto copied = co_await copy_repo_via_staging(
      local_repo, dest, limiter, [](CopyProgressKind, std::uint64_t) {}, ops, own.placer());
  if (!copied) {
    own.settle_unpublished();
    co_return std::unexpected(std::move(copied.error()));
  }
  tree_published();
  auto placed = own.put_into_place();
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return Out{};
}

}  // namespace

void set_seed_publish_hook_for_testing(std::function<void()> hook) {
  seed_publish_hook().set(std::move(hook));
}

std::string seed_pending_record_name(std::string_view dir, std::string_view node_id,
                                     std::string_view random_hex) {
  // The node id names a file here: one that could not be a plain file name goes hashed.
  const std::string node =
      is_node_part(node_id) ? std::string(node_id) : "n" + core::fnv1a_hex(node_id);
  return fmt::format("{}.{}.{}", pending_prefix(dir), node, random_hex);
}

std::string new_seed_pending_record_name(std::string_view dir, std::string_view node_id) {
  std::array<unsigned char, kRandomPartBytes> bytes{};
  if (!core::random_bytes(bytes)) {
    // Without the system's source the clock, the process and a count still tell seeds apart.
    static std::atomic<std::uint64_t> count{0};
    const std::uint64_t mixed = core::fnv1a64(
        fmt::format("{}-{}-{}", std::chrono::steady_clock::now().time_since_epoch().count(),
                    ::getpid(), count.fetch_add(1, std::memory_order_relaxed)));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
  }
  return seed_pending_record_name(dir, node_id, core::to_hex(bytes));
}

bool is_seed_pending_record(std::string_view name, std::string_view dir) {
  const std::string prefix = pending_prefix(dir);
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  if (rest.empty()) return true;
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return false;
  return is_node_part(rest.substr(0, dot)) && is_random_part(rest.substr(dot + 1));
}

bool record_names_revision(std::string_view text, std::string_view repo_id,
                           std::string_view revision) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto named = [&](std::string_view key, std::string_view value) {
    const auto* v = parsed->as_object().if_contains(key);
    return v && v->is_string() && v->as_string() == value;
  };
  return named("repo", repo_id) && named("revision", revision);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, std::string>> remove_origin_pending_records(
    manifest::SharedOrigin origin, std::string repo_id) {
  using Out = std::expected<void, std::string>;
  const std::string dir = repo_dir_name(repo_id);
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    const auto remove = [hub = hub_dir(path->host_path), &dir]() -> Out {
      for (const std::string& name : path_pending_records(hub, dir)) {
        if (::unlink((hub / name).c_str()) != 0 && errno != ENOENT) {
          return std::unexpected(
              fmt::format("delete shared ownership marker: {}", core::last_io_error().to_string()));
        }
      }
      return {};
    };
    co_return co_await run_blocking_step(remove);
  }
  auto s = co_await open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value));
  if (!s) co_return std::unexpected(s.error().text);
  std::optional<std::string> failure;
  auto hub = co_await nfs_lookup_path(*s, s->root, "hub");
  if (!hub) {
    failure = hub.error().text;
  } else if (*hub) {
    auto pending = co_await nfs_pending_records(*s, **hub, dir);
    if (!pending) failure = pending.error().text;
    for (std::size_t i = 0; pending && !failure && i < pending->size(); ++i) {
      auto removed = co_await nfs_remove(*s, **hub, (*pending)[i]);
      if (!removed) failure = removed.error().text;
    }
  }
  co_await close_nfs_origin(*s);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Out{};
}
TARN_ASIO_FRAME_WARNING_ON

std::uint64_t seed_upload_rate(const fs::path& manifest_path) {
  auto m = manifest::read_manifest(manifest_path);
  if (!m) return kMiBps;
  return std::max<std::uint64_t>(m->peer_serve.aggregate_mibps, 1) * kMiBps;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, CacheCopyError>> seed_nfs_attempt(
    manifest::SharedOrigin::Nfs origin, fs::path local_repo, std::string repo_id, SeedRecord record,
    std::shared_ptr<TransferRateLimiter> limiter, std::shared_ptr<SeedPlacedTree> placed) {
  if (!placed) placed = std::make_shared<SeedPlacedTree>();
  auto s = co_await open_nfs_origin(std::move(origin));
  if (!s) co_return std::unexpected(origin_error(s.error()));
  auto out = co_await seed_nfs_run(*s, local_repo, repo_id, record, std::move(limiter), *placed);
  co_await close_nfs_origin(*s);
  co_return out;
}
TARN_ASIO_FRAME_WARNING_ON

std::expected<SeedRequest, health::CommandError> read_seed_request(std::string_view text) {
  SeedPayload p;
  auto read = json::jd::read_text_record(text, "struct SeedModelPayload",
                                         {jd::required("hfRepo", p.hf_repo, jd::string_value()),
                                          jd::optional("revision", p.revision, jd::string_value()),
                                          jd::optional("manifest", p.manifest, jd::json_value())});
  if (!read) return std::unexpected(ModuleError::bad_payload(std::move(read.error())));
  SeedRequest request;
  if (p.manifest) {
    auto m = weights_manifest_from_json(*p.manifest);
    if (!m) return std::unexpected(ModuleError::bad_payload(m.error()));
    request.manifest = std::move(*m);
  }
  // White space around the id is trimmed first; a control character inside is refused.
  request.repo_id = std::string(core::trim_unicode(p.hf_repo));
  if (request.repo_id.empty())
    return std::unexpected(ModuleError::bad_payload("hfRepo is required"));
  if (auto refused = core::check_repo_id_characters(request.repo_id, "hfRepo"))
    return std::unexpected(ModuleError::bad_payload(std::move(*refused)));
  request.revision = std::move(p.revision);
  return request;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> seed_model_to_origin(core::EventTarget target,
                                                          std::filesystem::path manifest_path,
                                                          SeedRequest request, SeedHooks hooks) {
  // 1. The request, read by the caller.
  const std::string repo_id = std::move(request.repo_id);
  const std::optional<WeightsManifest> weights = std::move(request.manifest);
  const std::optional<std::string> wanted_revision = std::move(request.revision);
  const std::string node_id = target.node_id;

  // 2-4. The change guard, the roots, the origin.
  RepoChangeGuard change = begin_repo_change(repo_id);
  const CacheRoots roots = current_cache_roots(manifest_path);
  if (!roots.shared) {
    co_return std::unexpected(ModuleError::message(fmt::format(
        "This node has no shared cache origin distinct from its own cache, so \"{}\" has nowhere "
        "to be published. Configure a shared model cache (Settings \u2192 Cache folders) first.",
        repo_id)));
  }
  const manifest::SharedOrigin origin = *roots.shared;
  const std::string label = origin.display_url();
  const auto* nfs = std::get_if<manifest::SharedOrigin::Nfs>(&origin.value);

  // 5. Writability.
  bool writable = false;
  if (nfs) {
    writable = co_await nfs_origin_writable(*nfs);
  } else {
    writable = probe_dir_writable(std::get<manifest::SharedOrigin::Path>(origin.value).host_path);
  }
  if (!writable) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("The shared cache origin \"{}\" is not writable by this node.", label)));
  }

  // 6. Already there?
  auto present = co_await list_origin_snapshot(origin, repo_id);
  if (!present) co_return std::unexpected(ModuleError::message(present.error().text));
  if (*present) {
    auto adopting = adopt_pending_origin_record(origin, repo_id, (*present)->revision);
    co_await std::move(adopting);
    json::Object reply;
    reply["seeded"] = false;
    reply["reason"] = kAlreadyPresent;
    reply["hfRepo"] = repo_id;
    co_return json::Value(std::move(reply));
  }

  // 7-8. The local copy, its revision and content.
  const fs::path local = hub_dir(roots.primary.host_path) / repo_dir_name(repo_id);
  if (!has_current_snapshot(local)) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("This node does not hold a complete copy of \"{}\".", repo_id)));
  }
  const std::optional<std::string> revision = read_repo_revision(local);
  if (weights) {
    auto verified = co_await hooks.verify_weights(repo_id, *weights, wanted_revision, local);
    if (!verified) {
      co_return std::unexpected(ModuleError::message(fmt::format(
          "Refusing to publish \"{}\": the local copy failed manifest verification ({}).", repo_id,
          verified.error())));
    }
  } else if (wanted_revision && (!revision || *revision != *wanted_revision)) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("Refusing to publish \"{}\": this node holds revision {} but {} was requested.",
                    repo_id, revision.value_or("none"), *wanted_revision)));
  }

  // 9. From here every end clears the activity once.
  hooks.send_phase_activity(repo_id);
  ActivityClear activity(std::move(target));

  // 10-13. Pace, size, space, record.
  auto limiter = std::make_shared<TransferRateLimiter>(seed_upload_rate(manifest_path));
  const std::uint64_t needed = core::recursive_dir_size(local);
  if (nfs) {
    auto free = co_await nfs_origin_free_bytes(*nfs);
    if (free && *free < needed) {
      co_return std::unexpected(ModuleError::message(
          fmt::format("The shared origin \"{}\" has {} bytes free but \"{}\" needs {}.", label,
                      *free, repo_id, needed)));
    }
  }
  SeedRecord record{lock_record_json(repo_id, revision, node_id, "seed"),
                    new_seed_pending_record_name(repo_dir_name(repo_id), node_id),
                    std::move(hooks.pending_written)};

  // 14. Publish.
  std::expected<void, CacheCopyError> published;
  if (nfs) {
    const auto placed = std::make_shared<SeedPlacedTree>();
    for (unsigned attempt = 1; attempt <= kSeedAttempts; ++attempt) {
      if (attempt > 1) {
        log::warn(kSeedLog, "nfs origin: seed interrupted; resuming from the remote staging dir",
                  {{"attempt", attempt}, {"error", published.error().to_string()}});
        co_await rt::sleep(kSeedRetryPause);
      }
      published = co_await seed_nfs_attempt(*nfs, local, repo_id, record, limiter, placed);
      if (published) break;
    }
    if (!published) {
      published =
          std::unexpected(CacheCopyError::retries_exhausted(kSeedAttempts, published.error()));
    }
  } else {
    published = co_await publish_to_path(
        std::get<manifest::SharedOrigin::Path>(origin.value).host_path, local, repo_id, revision,
        record, limiter.get(), hooks.path_ops ? hooks.path_ops : FsOps::real());
  }
  if (!published) co_return std::unexpected(published.error().into_io_error());

  // 15. The published tree must be complete.
  auto check = co_await list_origin_snapshot(origin, repo_id);
  if (!check) co_return std::unexpected(ModuleError::message(check.error().text));
  if (!*check) {
    co_return std::unexpected(ModuleError::message(
        fmt::format("Publishing \"{}\" left an incomplete copy in the shared origin.", repo_id)));
  }

  // 16-17.
  activity.clear();
  invalidate_origin_caches();
  co_await hooks.refresh_inventory(roots);
  json::Object reply;
  reply["seeded"] = true;
  reply["hfRepo"] = repo_id;
  reply["revision"] = json::or_null(revision);
  reply["originPath"] = label;
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
