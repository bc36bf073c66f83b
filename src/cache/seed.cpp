#include "cache/seed.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "cache/status.hpp"
#include "core/compiler.hpp"
#include "core/disk.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/guarded.hpp"
#include "core/json_record.hpp"
#include "core/log.hpp"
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

// The record a seed writes under this name beside the repository before its tree takes the
// repository's name, and renames into place after: a crash between the two leaves the
// pending record, which the next seed puts into place. A tree with neither may be an
// operator's and is left alone.
constexpr std::string_view kPendingRecordSuffix = ".pending";
constexpr std::size_t kMaxRecordBytes = 4096;

core::Guarded<std::function<void()>>& seed_publish_hook() {
  static core::Guarded<std::function<void()>> hook;
  return hook;
}
// Taken out of the lock before it runs: it may end the process.
void tree_published() {
  const std::function<void()> hook = *seed_publish_hook().lock();
  if (hook) hook();
}

std::string pending_record_name(const std::string& dir) {
  return fmt::format("{}{}{}", dir, kRepoLockSuffix, kPendingRecordSuffix);
}

// Whether a pending record was written for a seed of this revision.
bool record_of_revision(std::string_view text, const std::string& revision) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  const auto* named = parsed->as_object().if_contains("revision");
  return named && named->is_string() && named->as_string() == revision;
}

// A path origin's tree of `revision` in place without its record: the pending record of that
// revision goes into place. Blocking; failures leave things as they were.
void adopt_pending_record_at(const fs::path& dest, const std::string& revision) {
  if (has_repo_lock(dest)) return;
  const fs::path pending = dest.parent_path() / pending_record_name(dest.filename().native());
  auto text = core::read_named_file(pending, kMaxRecordBytes);
  if (!text || !record_of_revision(*text, revision)) return;
  FsOps& ops = *FsOps::real();
  if (ops.rename(pending, repo_lock_path(dest)) == 0) (void)ops.sync(dest.parent_path());
}

// The same on an NFS origin.
rt::Awaitable<std::expected<void, CacheCopyError>> nfs_adopt_pending_record(
    NfsOriginSession& s, const NfsHandle& hub, const std::string& dir,
    const std::string& revision) {
  using Out = std::expected<void, CacheCopyError>;
  const std::string lock_name = dir + std::string(kRepoLockSuffix);
  const std::string pending_name = pending_record_name(dir);
  auto record = co_await nfs_lookup(s, hub, lock_name);
  if (!record) co_return std::unexpected(origin_error(record.error()));
  if (*record) co_return Out{};
  auto pending = co_await nfs_lookup(s, hub, pending_name);
  if (!pending) co_return std::unexpected(origin_error(pending.error()));
  if (!*pending) co_return Out{};
  auto text = co_await nfs_read_head(s, (*pending)->handle, kMaxRecordBytes);
  if (!text || !record_of_revision(std::string_view(text->data(), text->size()), revision)) {
    co_return Out{};
  }
  auto renamed = co_await nfs_rename(s, hub, pending_name, hub, lock_name);
  if (!renamed) co_return std::unexpected(origin_error(renamed.error()));
  co_return Out{};
}

// The origin's tree of `revision` found in place by a later seed: its pending record, when
// a seed died before putting it into place. Failures are only logged: the tree is there.
rt::Awaitable<void> adopt_pending_origin_record(const manifest::SharedOrigin& origin,
                                                const std::string& repo_id,
                                                const std::string& revision) {
  const std::string dir = repo_dir_name(repo_id);
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin.value)) {
    const fs::path dest = hub_dir(path->host_path) / dir;
    const auto adopt = [&] {
      adopt_pending_record_at(dest, revision);
      return 0;
    };
    (void)co_await run_blocking_step(adopt);
    co_return;
  }
  auto s = co_await open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin.value));
  if (!s) co_return;
  std::expected<void, CacheCopyError> adopted;
  auto hub = co_await nfs_lookup_path(*s, s->root, "hub");
  if (hub && *hub) adopted = co_await nfs_adopt_pending_record(*s, **hub, dir, revision);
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
    const std::string& record, std::shared_ptr<TransferRateLimiter> limiter) {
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
  auto in_place = co_await nfs_repo_revision_at(s, hub_handle, dir);
  if (!in_place) co_return std::unexpected(origin_error(in_place.error()));
  if (*in_place && **in_place == *revision) {
    co_return co_await nfs_adopt_pending_record(s, hub_handle, dir, *revision);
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
  const std::string pending_name = pending_record_name(dir);
  // CREATE opens an existing file without truncating it: a longer leftover goes first.
  auto cleared = co_await nfs_remove(s, hub_handle, pending_name);
  if (!cleared) co_return std::unexpected(origin_error(cleared.error()));
  auto pending =
      co_await nfs_write_file(s, hub_handle, pending_name, std::span<const char>(record));
  if (!pending) co_return std::unexpected(origin_error(pending.error()));
  auto unmarked = co_await nfs_remove(s, *staging, kStagingRevisionFile);
  if (!unmarked) co_return std::unexpected(origin_error(unmarked.error()));
  auto renamed = co_await nfs_rename(s, hub_handle, staging_name, hub_handle, dir);
  if (!renamed) {
    auto now_there = co_await nfs_repo_revision_at(s, hub_handle, dir);
    if (!now_there) co_return std::unexpected(origin_error(now_there.error()));
    if (!*now_there) co_return std::unexpected(origin_error(renamed.error()));
    if (**now_there != *revision) {
      co_return std::unexpected(CacheCopyError::conflict(fmt::format(
          "nfs origin: publish conflict \u2014 {} now holds revision {}", dir, **now_there)));
    }
    // Another publisher put the same revision in place first.
    co_await nfs_remove_tree(s, hub_handle, staging_name);
  }
  tree_published();
  // RENAME replaces a record already there in one step.
  auto recorded = co_await nfs_rename(s, hub_handle, pending_name, hub_handle, lock_name);
  if (!recorded) co_return std::unexpected(origin_error(recorded.error()));
  co_return Out{};
}

rt::Awaitable<std::expected<void, CacheCopyError>> publish_to_path(const std::string& host_path,
                                                                   const fs::path& local_repo,
                                                                   const std::string& repo_id,
                                                                   const std::string& record,
                                                                   TransferRateLimiter* limiter) {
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
  // Other machines write this hub: a link planted under the record's name is replaced by the
  // renames, never written through; the record is durable before the seed reports success.
  const fs::path pending = hub / pending_record_name(dest.filename().native());
  if (auto written = core::atomic_write(pending, record); !written) {
    co_return std::unexpected(
        CacheCopyError::io_context("write ownership marker", std::move(written.error())));
  }
  auto copied = co_await copy_repo_via_staging(local_repo, dest, limiter,
                                               [](CopyProgressKind, std::uint64_t) {});
  if (!copied) {
    // Kept only for a tree of its revision that took the name before the failure.
    if (read_repo_revision(dest) != read_repo_revision(local_repo)) ::unlink(pending.c_str());
    co_return std::unexpected(std::move(copied.error()));
  }
  tree_published();
  FsOps& ops = *FsOps::real();
  if (const int err = ops.rename(pending, repo_lock_path(dest)); err != 0) {
    co_return std::unexpected(
        CacheCopyError::io_context("write ownership marker", core::IoError::from_errno(err)));
  }
  if (const int err = ops.sync(hub); err != 0) {
    co_return std::unexpected(
        CacheCopyError::io_context("write ownership marker", core::IoError::from_errno(err)));
  }
  co_return Out{};
}

}  // namespace

void set_seed_publish_hook_for_testing(std::function<void()> hook) {
  *seed_publish_hook().lock() = std::move(hook);
}

std::uint64_t seed_upload_rate(const fs::path& manifest_path) {
  auto m = manifest::read_manifest(manifest_path);
  if (!m) return kMiBps;
  return std::max<std::uint64_t>(m->peer_serve.aggregate_mibps, 1) * kMiBps;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, CacheCopyError>> seed_nfs_attempt(
    manifest::SharedOrigin::Nfs origin, fs::path local_repo, std::string repo_id,
    std::string record, std::shared_ptr<TransferRateLimiter> limiter) {
  auto s = co_await open_nfs_origin(std::move(origin));
  if (!s) co_return std::unexpected(origin_error(s.error()));
  auto out = co_await seed_nfs_run(*s, local_repo, repo_id, record, std::move(limiter));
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
  const std::string record = lock_record_json(repo_id, revision, node_id, "seed");

  // 14. Publish.
  std::expected<void, CacheCopyError> published;
  if (nfs) {
    for (unsigned attempt = 1; attempt <= kSeedAttempts; ++attempt) {
      if (attempt > 1) {
        log::warn(kSeedLog, "nfs origin: seed interrupted; resuming from the remote staging dir",
                  {{"attempt", attempt}, {"error", published.error().to_string()}});
        co_await rt::sleep(kSeedRetryPause);
      }
      published = co_await seed_nfs_attempt(*nfs, local, repo_id, record, limiter);
      if (published) break;
    }
    if (!published) {
      published =
          std::unexpected(CacheCopyError::retries_exhausted(kSeedAttempts, published.error()));
    }
  } else {
    published =
        co_await publish_to_path(std::get<manifest::SharedOrigin::Path>(origin.value).host_path,
                                 local, repo_id, record, limiter.get());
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
