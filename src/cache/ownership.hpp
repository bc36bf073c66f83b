// What keeps the worker from trampling on model repositories: the ownership record beside
// each repository the worker put into a cache, one asynchronous lock per target repository,
// and the table of repositories the worker is changing right now (and for two seconds
// afterwards) that tells the cache watcher the worker's own changes from external ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/guarded.hpp"
#include "core/rt.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kRepoLockSuffix = ".tarn.lock";
inline constexpr std::string_view kLockRegistryUnavailable =
    "model target lock registry is unavailable";
inline constexpr std::chrono::seconds kRepoChangeQuiet{2};

std::uint64_t unix_time_secs();
// {"repo","revision" (null when none),"node_id","staged_at","source","by":"tarnwell-worker"}.
std::string lock_record_json(std::string_view repo_id, const std::optional<std::string>& revision,
                             std::string_view node_id, std::string_view source);
// The same record made at a given second.
std::string lock_record_json_at(std::string_view repo_id,
                                const std::optional<std::string>& revision,
                                std::string_view node_id, std::string_view source,
                                std::uint64_t staged_at);
// The repository directory's path with ".tarn.lock" appended: a sibling in the hub.
fs::path repo_lock_path(const fs::path& repo_dir);
bool has_repo_lock(const fs::path& repo_dir);
void remove_repo_lock(const fs::path& repo_dir);
// Blocking. `record` written as the repository's ownership record in place of what stands
// there, through a temporary of this write's own (in a shared origin other nodes write records
// too); whether it was.
bool write_repo_record(const fs::path& repo_dir, std::string_view record);

enum class TargetKind { Primary, Shared };

// The lock of one target repository; handles of one target share the mutex.
class ModelTargetLock {
 public:
  // A held lock. It keeps its mutex alive: the registry holds the mutex only while some
  // handle or guard does, so a guard that outlives the handle it came from (held by an
  // operation, or by a command whose job still runs) would otherwise release a freed mutex
  // while the next caller got a fresh, free one for the same target.
  class Guard {
   public:
    Guard() = default;
    Guard(std::shared_ptr<rt::AsyncMutex> m, rt::AsyncMutex::Guard held)
        : m_(std::move(m)), held_(std::move(held)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      // The lock held now goes before its mutex may.
      held_ = std::move(o.held_);
      m_ = std::move(o.m_);
      return *this;
    }
    ~Guard() { held_.release(); }
    void release() { held_.release(); }
    explicit operator bool() const { return static_cast<bool>(held_); }

   private:
    std::shared_ptr<rt::AsyncMutex> m_;
    rt::AsyncMutex::Guard held_;
  };
  explicit ModelTargetLock(std::shared_ptr<rt::AsyncMutex> m) : m_(std::move(m)) {}
  rt::Awaitable<Guard> lock() const;
  std::optional<Guard> try_lock() const;
  const rt::AsyncMutex* mutex() const { return m_.get(); }

 private:
  std::shared_ptr<rt::AsyncMutex> m_;
};

using ModelTargetLockRegistry =
    core::Guarded<std::unordered_map<std::string, std::weak_ptr<rt::AsyncMutex>>>;
ModelTargetLockRegistry& model_target_lock_registry();
std::expected<ModelTargetLock, std::string> model_target_lock(TargetKind kind,
                                                              std::string_view repo_id);

struct RepoChanges {
  std::unordered_map<std::string, std::uint64_t> active;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> quiet_until;
};
using RepoChangeTable = core::Guarded<RepoChanges>;
RepoChangeTable& repo_change_table();

// Ends its change when dropped (on every path, cancellation included).
class RepoChangeGuard {
 public:
  explicit RepoChangeGuard(std::string name) : name_(std::move(name)) {}
  RepoChangeGuard(RepoChangeGuard&& o) noexcept : name_(std::exchange(o.name_, std::nullopt)) {}
  RepoChangeGuard& operator=(RepoChangeGuard&&) = delete;
  ~RepoChangeGuard();
  const std::string& name() const { return *name_; }

 private:
  std::optional<std::string> name_;
};

RepoChangeGuard begin_repo_change(std::string_view repo_id);
// Whether a change of this repository directory name is the worker's: one is running or
// ended less than two seconds ago. Expired deadlines are pruned. A poisoned table says no.
bool is_worker_repo_change(std::string_view repo_dir_name);

// The monotonic clock of the change table; tests move it.
void set_repo_change_clock_for_testing(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace tarn::cache
