#include "cache/seed_publish.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cache/origin/nfs/remove.hpp"
#include "cache/origin/nfs/upload.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/ownership.hpp"
#include "cache/pacing.hpp"
#include "cache/roots.hpp"
#include "cache/status.hpp"
#include "cache/writer_names.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::cache {

namespace {

CacheCopyError origin_error(const OriginError& e) {
  return CacheCopyError::origin(e.text);
}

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
  auto text = co_await nfs_read_head(s, (*found)->handle, kMaxSeedRecordBytes);
  if (!text) co_return false;
  co_return record_names_revision(std::string_view(text->data(), text->size()), repo_id, revision);
}

// Once the tree of `revision` has its record, the other pending records of that revision
// have nothing left to wait for (as sweep_path_pending in a path origin).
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
  const std::string staging_name =
      writer_staging_path(fmt::format("{}.staging-tmp-{}", dir, *revision), record.writer).string();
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
  // The rename moves whatever the name holds: only the directory this seed filled may go.
  auto still_own = co_await nfs_holds_tree(s, hub_handle, staging_name, *staging);
  if (!still_own || !*still_own) {
    (void)co_await nfs_remove(s, hub_handle, own);
    if (!still_own) co_return std::unexpected(origin_error(still_own.error()));
    co_return std::unexpected(CacheCopyError::origin(fmt::format(
        "nfs origin: {}", fmt::format(fmt::runtime(kStagedTreeReplacedText), staging_name))));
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
  seed_tree_published();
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

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> adopt_nfs_pending_record(manifest::SharedOrigin::Nfs origin,
                                             std::string repo_id, std::string revision) {
  auto s = co_await open_nfs_origin(std::move(origin));
  if (!s) co_return;
  std::expected<void, CacheCopyError> adopted;
  auto hub = co_await nfs_lookup_path(*s, s->root, "hub");
  if (hub && *hub) {
    adopted = co_await nfs_adopt_pending_record(*s, **hub, repo_dir_name(repo_id), repo_id,
                                                revision, nullptr, {});
  }
  co_await close_nfs_origin(*s);
  if (!adopted) {
    log::warn(kSeedLog, "nfs origin: the pending ownership record could not be put into place",
              {{"error", adopted.error().to_string()}});
  }
}

rt::Awaitable<std::expected<void, std::string>> remove_nfs_pending_records(
    manifest::SharedOrigin::Nfs origin, std::string dir) {
  auto s = co_await open_nfs_origin(std::move(origin));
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
  co_return std::expected<void, std::string>{};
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

rt::Awaitable<std::expected<void, CacheCopyError>> publish_to_nfs(
    manifest::SharedOrigin::Nfs origin, fs::path local_repo, std::string repo_id, SeedRecord record,
    std::shared_ptr<TransferRateLimiter> limiter) {
  std::expected<void, CacheCopyError> published;
  const auto placed = std::make_shared<SeedPlacedTree>();
  for (unsigned attempt = 1; attempt <= kSeedAttempts; ++attempt) {
    if (attempt > 1) {
      log::warn(kSeedLog, "nfs origin: seed interrupted; resuming from the remote staging dir",
                {{"attempt", attempt}, {"error", published.error().to_string()}});
      co_await rt::sleep(kSeedRetryPause);
    }
    published = co_await seed_nfs_attempt(origin, local_repo, repo_id, record, limiter, placed);
    if (published) co_return published;
  }
  co_return std::unexpected(CacheCopyError::retries_exhausted(kSeedAttempts, published.error()));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
