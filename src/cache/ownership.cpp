/*
 * Marks repositories as owned or being changed, both on disk and inside the process. On disk, a
 * JSON record is written to a lock file beside the repository directory. In memory, one registry
 * hands out a shared async mutex per target kind and repository, and one table counts running
 * changes and remembers a quiet period after the last of them ends. Both tables sit behind locks
 * that can be poisoned, and each user then takes a fallback path instead of touching the data.
 */
#include "cache/ownership.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/replaceable_clock.hpp"
#include "core/util.hpp"

namespace tarn::cache {

using Clock = std::chrono::steady_clock;

namespace {

core::ReplaceableClock& change_clock() {
  static core::ReplaceableClock c;
  return c;
}
Clock::time_point change_now() {
  return change_clock().now();
}

}  // namespace

// Whole seconds, rounded down: 1999 ms gives 1.
std::uint64_t unix_time_secs() {
  return core::now_epoch_ms() / 1000;
}

std::string lock_record_json(std::string_view repo_id, const std::optional<std::string>& revision,
                             std::string_view node_id, std::string_view source) {
  return lock_record_json_at(repo_id, revision, node_id, source, unix_time_secs());
}

std::string lock_record_json_at(std::string_view repo_id,
                                const std::optional<std::string>& revision,
                                std::string_view node_id, std::string_view source,
                                std::uint64_t staged_at) {
  json::Object o;
  o["repo"] = repo_id;
  // The key is present even without a revision, as an explicit null.
  o["revision"] = revision ? json::Value(*revision) : json::Value(nullptr);
  o["node_id"] = node_id;
  o["staged_at"] = staged_at;
  o["source"] = source;
  o["by"] = "tarnwell-worker";
  return json::write(o);
}

fs::path repo_lock_path(const fs::path& repo_dir) {
  fs::path p = repo_dir;
  // A trailing slash leaves the path without a filename: "/m/repo/" becomes "/m/repo" first, so
  // that the suffix names a sibling of the directory and not a file inside it.
  if (!p.has_filename()) p = p.parent_path();
  return p.native() + std::string(kRepoLockSuffix);
}

bool write_repo_record(const fs::path& repo_dir, std::string_view record) {
  return core::write_shared_file(repo_lock_path(repo_dir), record).has_value();
}

bool has_repo_lock(const fs::path& repo_dir) {
  struct stat st {};
  return ::stat(repo_lock_path(repo_dir).c_str(), &st) == 0;
}

void remove_repo_lock(const fs::path& repo_dir) {
  ::unlink(repo_lock_path(repo_dir).c_str());
}

ModelTargetLockRegistry& model_target_lock_registry() {
  static ModelTargetLockRegistry r;
  return r;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<ModelTargetLock::Guard> ModelTargetLock::lock() const {
  // The local copy keeps the mutex alive while this coroutine waits, even if the ModelTargetLock
  // it was called on is gone by then. The guard takes it over along with the held lock.
  std::shared_ptr<rt::AsyncMutex> m = m_;
  rt::AsyncMutex::Guard held = co_await m->lock();
  co_return Guard(std::move(m), std::move(held));
}
TARN_ASIO_FRAME_WARNING_ON

std::optional<ModelTargetLock::Guard> ModelTargetLock::try_lock() const {
  auto held = m_->try_lock();
  if (!held) return std::nullopt;
  return Guard(m_, std::move(*held));
}

std::expected<ModelTargetLock, std::string> model_target_lock(TargetKind kind,
                                                              std::string_view repo_id) {
  // Held to the end of the function, so two callers with the same key cannot both miss the lookup
  // and create separate mutexes.
  auto g = model_target_lock_registry().lock();
  if (g.poisoned()) return std::unexpected(std::string(kLockRegistryUnavailable));
  // The entries are weak, so the registry keeps no mutex alive; sweeping here stops it from
  // growing with every repository ever locked.
  std::erase_if(*g, [](const auto& e) { return e.second.expired(); });
  std::string key = kind == TargetKind::Shared ? "shared" : "primary";
  // The NUL separates kind from id: Shared with "a/b" gives "shared", NUL, "a/b".
  key += '\0';
  key += repo_id;
  if (auto it = g->find(key); it != g->end()) {
    // The last owner may let go between the sweep and this line, so the promotion can still fail;
    // a new mutex then replaces the entry.
    if (auto live = it->second.lock()) return ModelTargetLock(std::move(live));
  }
  auto m = std::make_shared<rt::AsyncMutex>();
  (*g)[key] = m;
  return ModelTargetLock(std::move(m));
}

RepoChangeTable& repo_change_table() {
  static RepoChangeTable t;
  return t;
}

RepoChangeGuard begin_repo_change(std::string_view repo_id) {
  std::string name = repo_dir_name(repo_id);
  auto t = repo_change_table().lock();
  if (!t.poisoned()) {
    ++t->active[name];
    // The running count now covers the name, so an older quiet deadline is dropped; the last guard
    // sets a new one.
    t->quiet_until.erase(name);
  }
  return RepoChangeGuard(std::move(name));
}

RepoChangeGuard::~RepoChangeGuard() {
  if (!name_) return;
  const auto now = change_now();
  auto t = repo_change_table().lock();
  if (t.poisoned()) return;
  auto it = t->active.find(*name_);
  if (it == t->active.end()) return;
  // Changes to one repository may overlap: with two guards, the first to end takes the count from
  // 2 to 1 and the name stays active, and only the second starts the quiet period.
  if (--it->second == 0) {
    t->active.erase(it);
    t->quiet_until[*name_] = now + kRepoChangeQuiet;
  }
}

bool is_worker_repo_change(std::string_view repo_dir_name) {
  const auto now = change_now();
  auto t = repo_change_table().lock();
  if (t.poisoned()) return false;
  // A deadline equal to now has already expired. Pruning before the lookup means that mere
  // presence in quiet_until is enough below.
  std::erase_if(t->quiet_until, [now](const auto& e) { return e.second <= now; });
  const std::string name(repo_dir_name);
  return t->active.contains(name) || t->quiet_until.contains(name);
}

void set_repo_change_clock_for_testing(std::function<Clock::time_point()> now) {
  change_clock().replace(std::move(now));
}

}  // namespace tarn::cache
