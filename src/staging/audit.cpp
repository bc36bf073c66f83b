/*
 * Finds model caches outside the managed ones, lists primary-hub models that lack a lock or a
 * valid private identity, and deletes models or GGUF groups from the primary hub or the shared
 * origin. A primary deletion checks path, kind, ownership and use first, then holds a change guard
 * while it calls the removal hook and removes entries below a canonical root without following
 * links. run_primary_deletion supplies the surroundings of such a deletion: the target lock, a
 * census for the in-use test, a blocking thread, and afterwards the event and the cache status.
 * Origin deletion has its own path, for a mounted directory or an NFS session.
 */
#include "staging/audit.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cache/claim.hpp"
#include "cache/copy_error.hpp"
#include "cache/inventory.hpp"
#include "cache/origin/nfs/remove.hpp"
#include "cache/ownership.hpp"
#include "cache/private_model.hpp"
#include "cache/status.hpp"
#include "cache/weights.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/saturating.hpp"
#include "core/test_hook.hpp"
#include "core/util.hpp"
#include "hostfs/path_policy.hpp"
#include "staging/census.hpp"
#include "staging/inventory.hpp"

namespace tarn::staging {

namespace fs = std::filesystem;

namespace {

// A function-local static is built on first use, so the setter and `notify_removal` share one hook
// whatever the order of initialisation.
core::TestHook<const fs::path&>& removal_hook() {
  static core::TestHook<const fs::path&> hook;
  return hook;
}

std::string system_error(const std::error_code& ec) {
  return core::IoError::from_error_code(ec).to_string();
}

// A path that cannot be resolved, for instance because it does not exist, stands for itself, so
// the set comparisons still have a value to work with.
fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool is_allowed(const fs::path& p) {
  return hostfs::check_browse_policy(p.string()).verdict == hostfs::Verdict::Selectable;
}

// Whether the directory holds an entry whose name begins with "models--".
bool holds_repo_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unreadable directory or a failed step sets `ec` and ends the loop, so such a directory
  // counts as holding no model.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with(cache::kRepoDirPrefix)) return true;
  }
  return false;
}

// The first kMaxScannedHomes entries of the homes directory, each joined with
// ".cache/huggingface", sorted by path.
std::vector<fs::path> home_caches() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(kHomesPath), ec);
  // The limit counts directory entries, whether or not they have a cache, and applies before the
  // sort; the sort orders only those that were taken.
  for (; !ec && it != fs::directory_iterator() && out.size() < kMaxScannedHomes; it.increment(ec)) {
    out.push_back(it->path() / ".cache" / "huggingface");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Follows links and gives 0 when the path cannot be examined. A time of 5 s and 250000000 ns
// becomes 5250.
std::int64_t modified_time_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Looks at the entry itself, so a link to a directory is not a directory here. `ec` separates an
// entry that could not be examined, a missing one included, from one of another kind; callers must
// test it before the result.
bool own_kind_is(const fs::path& p, mode_t kind, std::error_code& ec) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  ec.clear();
  return (st.st_mode & S_IFMT) == kind;
}

// The checks every cached-model deletion shares, on the repository's own metadata; an error
// text, or none when the directory is gone (nothing to delete).
std::expected<bool, std::string> check_cached_repo(const fs::path& repo, const InUseCheck& in_use) {
  std::error_code ec;
  const bool is_dir = own_kind_is(repo, S_IFDIR, ec);
  if (ec) return false;
  if (!is_dir)
    return std::unexpected(std::string("cached_path_not_directory: not a model directory"));
  if (!cache::has_repo_lock(repo)) {
    return std::unexpected(std::string(
        "cached_model_unowned: model has no .tarn.lock marker; use the unowned-model audit"));
  }
  // The check takes the directory name with its "models--" prefix, not the repo id.
  if (in_use(repo.filename().string())) {
    return std::unexpected(
        std::string("cached_model_in_use: model is referenced by a running workload"));
  }
  return true;
}

// The snapshot directories of a repository (links followed), in listing order.
std::vector<fs::path> snapshot_dirs(const fs::path& repo) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(repo / "snapshots", ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Has its own error code because the loop stops on `ec`: one dangling link must not hide the
    // snapshots listed after it.
    std::error_code kind;
    if (fs::is_directory(it->path(), kind)) out.push_back(it->path());
  }
  return out;
}

// Whether every directory between the snapshot and the file is a real directory.
bool reached_without_links(const fs::path& snapshot, const std::string& relative) {
  fs::path dir = snapshot;
  const fs::path rel(relative);
  // Stops before the last component: for "q4/a.gguf" only "q4" is examined. The file itself may be
  // a link, as is usual in a Hugging Face snapshot.
  for (auto part = rel.begin(); part != rel.end() && std::next(part) != rel.end(); ++part) {
    dir /= *part;
    std::error_code ec;
    if (!own_kind_is(dir, S_IFDIR, ec)) return false;
  }
  return true;
}

// The group's files below one snapshot (canonical, inside the canonical repository `root`);
// the bytes freed.
std::expected<std::uint64_t, std::string> delete_group_in_snapshot(const fs::path& root,
                                                                   const fs::path& snapshot,
                                                                   const std::string& key) {
  // The list is complete before the first removal, so deleting does not disturb the directory
  // walk.
  std::vector<std::string> files;
  cache::list_gguf_files(snapshot, "", files);
  std::uint64_t freed = 0;
  for (const std::string& rel : files) {
    if (cache::gguf_shard_base_name(rel) != key) continue;
    // A file that a directory link leads to lies elsewhere: it is not this snapshot's.
    if (!reached_without_links(snapshot, rel)) continue;
    const fs::path file = snapshot / rel;
    struct stat st {};
    // This is the size of the entry itself: a link counts with its own short length, because its
    // target is not removed here. An entry that cannot be examined counts as 0.
    const std::uint64_t size =
        ::lstat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (auto removed = core::remove_entry_nofollow(root, file, false); !removed) {
      return std::unexpected(
          fmt::format("cached_files_delete_failed: {}", removed.error().to_string()));
    }
    freed = core::saturating_add(freed, size);
    // Climbs from the file towards the snapshot and removes directories that have become empty.
    // For "a/b/x.gguf" it tries "a/b", then "a", and stops at the first that cannot go. The
    // snapshot itself is left to the caller.
    for (fs::path dir = file.parent_path(); dir != snapshot; dir = dir.parent_path()) {
      if (!core::remove_entry_nofollow(root, dir, true)) break;
    }
  }
  return freed;
}

// The snapshot with the greatest modification time; on equal times the later one listed.
std::optional<fs::path> newest_snapshot_dir(const fs::path& repo) {
  std::optional<fs::path> best;
  std::int64_t best_ms = 0;
  for (const fs::path& dir : snapshot_dirs(repo)) {
    // An unreadable time is 0, so such a directory loses to one with an ordinary date but can
    // still be chosen when it is alone.
    const std::int64_t ms = modified_time_ms(dir);
    if (!best || ms >= best_ms) {
      best = dir;
      best_ms = ms;
    }
  }
  return best;
}

cache::EvictedEntry evicted(const fs::path& path, std::uint64_t bytes) {
  return {path.string(), cache::bytes_to_gb(bytes)};
}

}  // namespace

void set_removal_hook_for_testing(std::function<void(const fs::path&)> hook) {
  removal_hook().set(std::move(hook));
}

void notify_removal(const fs::path& dir) {
  removal_hook()(dir);
}

json::Value to_json(const CacheCandidate& c) {
  json::Object o;
  o["path"] = c.path;
  o["repoCount"] = c.repo_count;
  o["totalGb"] = c.total_gb;
  o["writable"] = c.writable;
  o["ownerUid"] = c.owner_uid ? json::Value(*c.owner_uid) : json::Value(nullptr);
  return o;
}

// Candidates are tried in a fixed order: the root cache, the default cache, the home caches, then
// the two environment variables. When the report limit is reached, the earlier ones win.
std::vector<CacheCandidate> scan_model_caches(const cache::CacheRoots& roots) {
  std::set<fs::path> managed;
  managed.insert(canonical_or_self(roots.primary.host_path));
  if (roots.shared) {
    // Only an origin given as a host path can coincide with a scanned directory; another kind adds
    // nothing to the exclusions.
    if (const auto* p = std::get_if<manifest::SharedOrigin::Path>(&roots.shared->value)) {
      managed.insert(canonical_or_self(p->host_path));
    }
  }
  for (const cache::CacheStorage& s : roots.storages)
    managed.insert(canonical_or_self(s.host_path));

  std::vector<fs::path> candidates = {fs::path(kRootCachePath),
                                      fs::path(cache::kDefaultCacheHostPath)};
  for (fs::path& p : home_caches()) candidates.push_back(std::move(p));
  for (const char* name : {"HF_HOME", "HF_HUB_CACHE"}) {
    if (auto v = cache::env_var_nonempty(name)) candidates.emplace_back(*v);
  }

  std::vector<CacheCandidate> out;
  std::set<fs::path> seen;
  for (const fs::path& candidate : candidates) {
    if (out.size() >= kMaxReportedCaches) break;
    const fs::path c = canonical_or_self(candidate);
    std::error_code ec;
    if (!is_allowed(c) || !fs::is_directory(c, ec)) continue;
    fs::path home;
    // A candidate may be a cache home or the hub inside it. "/data/hf" with models under "hub"
    // gives "/data/hf", and so does "/data/hf/hub"; `seen` then drops the second.
    if (holds_repo_entry(c / "hub")) {
      home = c;
    } else if (holds_repo_entry(c)) {
      home = c.parent_path();
    } else {
      continue;
    }
    // The home can differ from the candidate, being its parent, so the browse policy is applied
    // again. Managed and seen paths are compared in canonical form, which makes two spellings of
    // one directory equal.
    const fs::path h = canonical_or_self(home);
    if (!is_allowed(h) || managed.contains(h) || !seen.insert(h).second) continue;
    const fs::path hub = h / "hub";
    std::uint64_t repos = 0;
    for (const std::string& name : cache::list_hub_repo_dirs(hub)) {
      if (cache::has_current_snapshot(hub / name)) ++repos;
    }
    // Comes before the size is taken, so a hub without a usable snapshot does not cost a walk
    // through its whole tree.
    if (repos == 0) continue;
    CacheCandidate found;
    // The path goes into a JSON reply, which needs valid UTF-8, while a file name may hold other
    // bytes.
    found.path = core::utf8_lossy(h.native());
    found.repo_count = repos;
    found.total_gb = cache::bytes_to_gb(cache::dir_size_bytes(hub));
    found.writable = cache::probe_dir_writable(h);
    struct stat st {};
    if (::stat(h.c_str(), &st) == 0) found.owner_uid = st.st_uid;
    out.push_back(std::move(found));
  }
  return out;
}

// Concerns only ids with the private prefix. Such a repository is invalid without a revision, or
// when its identity file is present but does not read back for this id and revision; an absent
// identity file is not held against it.
bool private_identity_invalid(const fs::path& repo_dir, std::string_view repo_id) {
  if (!repo_id.starts_with(kPrivateRepoPrefix)) return false;
  const std::optional<std::string> revision = cache::read_repo_revision(repo_dir);
  if (!revision) return true;
  // The reader gives none for an absent file and an unusable one alike: presence first.
  struct stat st {};
  if (::lstat((repo_dir / cache::kPrivateModelFile).c_str(), &st) != 0) return false;
  return !cache::read_private_model(repo_dir, repo_id, *revision).has_value();
}

json::Value list_unowned_models(const fs::path& hub) {
  std::vector<std::string> names = cache::list_hub_repo_dirs(hub);
  std::sort(names.begin(), names.end());
  json::Array models;
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    const fs::path path = hub / name;
    std::error_code ec;
    // Links and plain files are passed over, in line with `delete_unowned_repo`, which refuses
    // them.
    if (!own_kind_is(path, S_IFDIR, ec)) continue;
    const std::optional<std::string> id = cache::parse_repo_dir_name(name);
    if (!id) continue;
    const bool invalid = private_identity_invalid(path, *id);
    // Must stay in step with the ownership test in `delete_unowned_repo`, otherwise the audit
    // would offer models that the deletion then refuses. A locked model is listed only when its
    // private identity is invalid.
    if (cache::has_repo_lock(path) && !invalid) continue;
    const std::uint64_t size = cache::dir_size_bytes(path);
    total = core::saturating_add(total, size);
    const std::optional<std::string> revision = cache::read_repo_revision(path);
    json::Object m;
    m["hfRepo"] = *id;
    m["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
    m["path"] = path.string();
    m["sizeGb"] = cache::bytes_to_gb(size);
    m["lastModifiedAt"] = modified_time_ms(path);
    m["reason"] = invalid ? "private_identity_invalid" : "unowned";
    models.push_back(std::move(m));
  }
  json::Object reply;
  reply["models"] = std::move(models);
  reply["totalGb"] = cache::bytes_to_gb(total);
  return reply;
}

// The path comes from the caller as text, so it has to prove itself a direct child of the hub, a
// well-named model, unowned and unused before anything changes. A failed check returns a text that
// starts with a distinct code.
std::expected<cache::EvictedEntry, std::string> delete_unowned_repo(const fs::path& hub,
                                                                    const std::string& path,
                                                                    const InUseCheck& in_use) {
  if (core::trim(path).empty()) {
    return std::unexpected(std::string("unowned_path_required: path is required"));
  }
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec) return std::unexpected(fmt::format("unowned_primary_unavailable: {}", system_error(ec)));
  // Tested on the path as given, because canonicalising first would replace a link by its target
  // and hide that it was one.
  const bool is_dir = own_kind_is(path, S_IFDIR, ec);
  if (ec) return std::unexpected(fmt::format("unowned_path_unavailable: {}", system_error(ec)));
  if (!is_dir) {
    return std::unexpected(
        std::string("unowned_path_not_directory: selected path is not a model directory"));
  }
  const fs::path repo = fs::canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("unowned_path_unavailable: {}", system_error(ec)));
  // Both sides are canonical, so ".." and links in the parents are already resolved. Below
  // "/c/hub", "/c/hub/models--a" passes, while "/c/hub/models--a/snapshots" fails because its
  // parent is the model.
  if (repo.parent_path() != canonical_hub) {
    return std::unexpected(
        std::string("unowned_path_outside_primary: selected path is not in the primary hub"));
  }
  const std::string name = repo.filename().string();
  // The bare prefix "models--" has 8 characters and is refused by the length test, since no id
  // would follow it.
  if (!core::is_valid_utf8(name) || !name.starts_with(cache::kRepoDirPrefix) ||
      name.size() <= cache::kRepoDirPrefix.size()) {
    return std::unexpected(
        std::string("unowned_path_not_model: selected directory is not a models--* entry"));
  }
  const std::optional<std::string> id = cache::parse_repo_dir_name(name);
  if (!id)
    return std::unexpected(std::string("unowned_path_not_model: invalid model directory name"));
  if (cache::has_repo_lock(repo) && !private_identity_invalid(repo, *id)) {
    return std::unexpected(std::string("unowned_model_owned: model has a .tarn.lock marker"));
  }
  if (in_use(name)) {
    return std::unexpected(
        std::string("unowned_model_in_use: model is referenced by a running workload"));
  }
  // Lives until the function returns, so the measuring, the removal and the dropping of the record
  // all fall under one change.
  const cache::RepoChangeGuard change = cache::begin_repo_change(*id);
  const std::uint64_t size = cache::dir_size_bytes(repo);
  notify_removal(repo);
  if (auto removed = core::remove_tree_nofollow(canonical_hub, repo); !removed) {
    return std::unexpected(fmt::format("unowned_delete_failed: {}", removed.error()));
  }
  // Dropped only after the tree is gone: when the removal fails, the early return leaves the
  // record in place.
  cache::remove_repo_lock(repo);
  return evicted(repo, size);
}

// Builds the path from the id, so no containment check is needed as for a path given by the
// caller. A repository that is already gone counts as success with 0 bytes freed.
std::expected<cache::EvictedEntry, std::string> delete_cached_repo(const fs::path& hub,
                                                                   const std::string& repo_id,
                                                                   const InUseCheck& in_use) {
  if (core::trim(repo_id).empty()) {
    return std::unexpected(std::string("cached_repo_required: a repo id is required"));
  }
  const fs::path repo = hub / cache::repo_dir_name(repo_id);
  auto present = check_cached_repo(repo, in_use);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) {
    // Gone already: a record left behind would still claim it. During a handover a claim's
    // record may be the other generation's staging in progress, which holds no lock of this
    // process: it stays.
    if (!cache::other_generation_claim(repo)) cache::remove_repo_lock(repo);
    return evicted(repo, 0);
  }
  const cache::RepoChangeGuard change = cache::begin_repo_change(repo_id);
  const std::uint64_t size = cache::dir_size_bytes(repo);
  std::error_code ec;
  const fs::path canonical_hub = fs::canonical(hub, ec);
  if (ec) return std::unexpected(fmt::format("cached_delete_failed: {}", system_error(ec)));
  notify_removal(repo);
  // Only the hub part is canonical; the last component is joined unresolved, so the removal acts
  // on the entry in the hub and not on something it might point to.
  if (auto removed = core::remove_tree_nofollow(canonical_hub, canonical_hub / repo.filename());
      !removed) {
    return std::unexpected(fmt::format("cached_delete_failed: {}", removed.error()));
  }
  cache::remove_repo_lock(repo);
  return evicted(repo, size);
}

// Removes one quantisation from the repository's snapshots and leaves the rest of the model.
// Unlike a whole deletion it keeps the lock record, as the repository still exists and stays
// owned.
std::expected<cache::EvictedEntry, std::string> delete_cached_group(const fs::path& hub,
                                                                    const std::string& repo_id,
                                                                    const std::string& group_key,
                                                                    const InUseCheck& in_use) {
  if (core::trim(repo_id).empty()) {
    return std::unexpected(std::string("cached_repo_required: a repo id is required"));
  }
  if (core::trim(group_key).empty()) {
    return std::unexpected(std::string("group_key_required: a GGUF quant group key is required"));
  }
  const fs::path repo = hub / cache::repo_dir_name(repo_id);
  auto present = check_cached_repo(repo, in_use);
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return evicted(repo, 0);
  const cache::RepoChangeGuard change = cache::begin_repo_change(repo_id);
  // Group key and file names pass through the same reduction before they are compared, so the
  // shards of one split file fall into one group.
  const std::string key = cache::gguf_shard_base_name(group_key);
  const fs::path root = canonical_or_self(repo);
  std::uint64_t freed = 0;
  for (const fs::path& listed : snapshot_dirs(repo)) {
    // Only snapshots that lie in the repository: a link to a directory elsewhere is no
    // snapshot of this repository to delete from.
    const fs::path snapshot = canonical_or_self(listed);
    // Equality is refused separately: a link from "snapshots" back to the repository lies within
    // the root, yet would open the whole repository to the group search.
    if (!hostfs::check_path_prefix(snapshot, root) || snapshot == root) continue;
    // Its marker would name files that are about to go and keep the directory from emptying.
    cache::remove_verification_marker(snapshot);
    notify_removal(snapshot);
    auto removed = delete_group_in_snapshot(root, snapshot, key);
    if (!removed) return std::unexpected(std::move(removed.error()));
    freed = core::saturating_add(freed, *removed);
    ::rmdir(snapshot.c_str());
  }
  // An emptied snapshot is gone by now, while one with other files survived its rmdir. Since the
  // main reference may name a removed one, it is checked once, after the last snapshot.
  if (auto repaired = repair_main_ref(repo); !repaired) {
    return std::unexpected(std::move(repaired.error()));
  }
  return evicted(repo, freed);
}

// Leaves the reference alone while it names an existing snapshot. Otherwise it points it at the
// newest one: if "aaa" is gone and "bbb" is older than "ccc", the file then holds "ccc".
std::expected<void, std::string> repair_main_ref(const fs::path& repo_dir) {
  std::error_code ec;
  if (auto held = cache::read_repo_revision(repo_dir);
      held && fs::is_directory(repo_dir / "snapshots" / *held, ec)) {
    return {};
  }
  const fs::path main_ref = repo_dir / "refs" / "main";
  if (auto newest = newest_snapshot_dir(repo_dir)) {
    fs::create_directories(main_ref.parent_path(), ec);
    if (auto wrote = core::atomic_write(main_ref, newest->filename().string()); !wrote) {
      return std::unexpected(
          fmt::format("cached_files_refs_repair_failed: {}", wrote.error().to_string()));
    }
    return {};
  }
  ::unlink(main_ref.c_str());
  // With no snapshot left the reference would name nothing, so it is unlinked; the result is
  // ignored because it may be absent already.
  return {};
}

// Runs one deletion against the primary hub and holds the target lock, if one was asked for, in
// the coroutine frame until the event and the status are done. Errors before the job starts leave
// the disk untouched.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> run_primary_deletion(std::optional<std::string> locked_repo,
                                                          PrimaryDeletion deletion,
                                                          fs::path manifest_path,
                                                          core::EventTarget target) {
  using health::CommandError;
  std::optional<cache::ModelTargetLock::Guard> held;
  if (locked_repo) {
    auto lock = cache::model_target_lock(cache::TargetKind::Primary, *locked_repo);
    if (!lock) co_return std::unexpected(CommandError::message(std::move(lock.error())));
    held.emplace(co_await lock->lock());
  }
  // Taken after the lock, since the wait for it can be long and an older census could miss a
  // workload started meanwhile.
  auto census = co_await workload_census();
  if (!census) co_return std::unexpected(census_command_error(census.error()));
  const cache::CacheRoots roots = cache::current_cache_roots(manifest_path);
  // The job runs on another thread and therefore owns its hub, census and deletion. `in_use`
  // refers to the job's own census and is valid only during the call.
  auto job = [hub = cache::hub_dir(roots.primary.host_path), census = std::move(*census),
              deletion = std::move(deletion)] {
    const InUseCheck in_use = [&census](std::string_view dir_name) {
      return census_mentions(dir_name, census);
    };
    return deletion(hub, in_use);
  };
  // Once begun, the deletion runs to its end even when the command is aborted meanwhile: half
  // a repository left under its record would still pass for present with a launch. Deletions
  // are short, and the wait keeps the target lock until the deletion has ended.
  auto deleted = co_await rt::spawn_blocking(std::move(job));
  if (!deleted) co_return std::unexpected(CommandError::message(std::move(deleted.error())));
  auto announce = publish_models_event("removed", manifest_path, target);
  co_await std::move(announce);
  co_await record_current_cache_status(manifest_path);
  co_return cache::evicted_entry_to_json(*deleted);
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<health::CommandResult> delete_origin_repo(
    std::string repo_id, std::optional<manifest::SharedOrigin> origin, cache::NfsLimits limits) {
  using health::CommandError;
  // The reply's `deleted` tells whether the repository was found; an absent one is a success with
  // false, not an error.
  if (!origin) co_return std::unexpected(CommandError::message(std::string(kNoSharedOriginText)));
  const std::string dir_name = cache::repo_dir_name(repo_id);
  bool deleted = false;
  if (const auto* path = std::get_if<manifest::SharedOrigin::Path>(&origin->value)) {
    const fs::path hub = fs::path(path->host_path) / "hub";
    const fs::path repo = hub / dir_name;
    std::error_code ec;
    const bool is_dir = own_kind_is(repo, S_IFDIR, ec);
    // The lstat error alone decides this, so a link or a plain file in the repository's place
    // counts as present and is removed too.
    deleted = !ec;
    if (deleted) {
      // A link in the repository's place goes as itself; a directory is emptied without
      // entering any link below it.
      std::expected<void, std::string> removed;
      if (is_dir) {
        removed =
            core::remove_tree_nofollow(canonical_or_self(hub), canonical_or_self(hub) / dir_name);
      } else if (::unlink(repo.c_str()) != 0) {
        removed = std::unexpected(core::last_io_error().to_string());
      }
      if (!removed) {
        co_return std::unexpected(
            CommandError::message(fmt::format("delete shared repo: {}", removed.error())));
      }
    }
    // Runs even when the repository was already gone, which clears a record left behind. The lstat
    // keeps a missing record from being reported as a failed unlink.
    const fs::path record = cache::repo_lock_path(repo);
    struct stat st {};
    if (::lstat(record.c_str(), &st) == 0 && ::unlink(record.c_str()) != 0) {
      co_return std::unexpected(CommandError::message(
          fmt::format("delete shared ownership marker: {}", core::last_io_error().to_string())));
    }
  } else {
    auto s = co_await cache::open_nfs_origin(std::get<manifest::SharedOrigin::Nfs>(origin->value),
                                             limits);
    if (!s) co_return std::unexpected(CommandError::message(s.error().text));
    // Errors are collected instead of returned at once, so that the session is closed on each path
    // after a successful open; a destructor could not await the close.
    std::optional<std::string> failure;
    auto hub = co_await cache::nfs_lookup_path(*s, s->root, "hub");
    if (!hub) {
      failure = hub.error().text;
    } else if (*hub) {
      // Reached only when the origin has a "hub" directory; without one, `deleted` stays false and
      // no failure is set.
      auto found = co_await cache::nfs_lookup(*s, **hub, dir_name);
      if (!found) {
        failure = found.error().text;
      } else {
        // The lookup only sets the reply's flag. The removal is called even when the directory was
        // not found.
        deleted = found->has_value();
        auto removed = co_await cache::remove_origin_model(*s, **hub, repo_id);
        if (!removed) failure = removed.error().to_string();
      }
    }
    co_await cache::close_nfs_origin(*s);
    if (failure) co_return std::unexpected(CommandError::message(std::move(*failure)));
  }
  json::Object reply;
  reply["deleted"] = deleted;
  reply["origin"] = origin->display_url();
  co_return json::Value(std::move(reply));
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::staging
