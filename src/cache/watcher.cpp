#include "cache/watcher.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <map>
#include <set>

#include "cache/ownership.hpp"
#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "engine/process/state.hpp"
#include "engine/runtime_kind.hpp"

namespace tarn::cache {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWatcherLog = "cache::watcher";
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF;
// Sibling files of a repository directory that count as changes of that repository.
constexpr std::array<std::string_view, 3> kRepoSiblingSuffixes = {".tarn.lock", ".tarn.manifest.ok",
                                                                  ".tarn.manifest.ok.tmp"};

// One notifier result: the changed paths, or an error (an overflowed queue, a directory
// that could not be watched), which counts as an external change.
struct HubChange {
  std::vector<fs::path> paths;
  bool error = false;
};

// A recursive inotify watch of one tree on the runtime (no thread of its own).
class HubWatch {
 public:
  HubWatch(rt::Executor ex, int fd) : stream_(ex, fd) {}

  // Watches dir and every directory below it (links not followed). False when dir itself
  // cannot be watched; a subdirectory that cannot be watched makes the next change an error.
  bool add_tree(const fs::path& dir, std::string* error = nullptr) {
    const int wd = ::inotify_add_watch(stream_.native_handle(), dir.c_str(), kWatchMask);
    if (wd < 0) {
      if (error) *error = core::IoError::from_errno(errno).to_string();
      return false;
    }
    dirs_[wd] = dir;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec) && !add_tree(it->path())) missed_ = true;
    }
    return true;
  }

  // Waits for the next batch of events.
  rt::Awaitable<HubChange> next() {
    HubChange change;
    change.error = std::exchange(missed_, false);
    std::size_t n = 0;
    try {
      n = co_await stream_.async_read_some(rt::asio::buffer(buffer_), rt::asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      // A read given up by the debounce timer is no notifier error.
      if (e.code() == rt::asio::error::operation_aborted) throw;
      change.error = true;
      co_return change;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer_.data() + at);
      at += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        change.error = true;
        continue;
      }
      auto dir = dirs_.find(e->wd);
      if (dir == dirs_.end()) continue;
      if (e->mask & IN_IGNORED) {
        dirs_.erase(dir);
        continue;
      }
      fs::path path = e->len > 0 ? dir->second / e->name : dir->second;
      if ((e->mask & IN_ISDIR) && (e->mask & (IN_CREATE | IN_MOVED_TO)) && !add_tree(path)) {
        change.error = true;
      }
      change.paths.push_back(std::move(path));
    }
    if (std::exchange(missed_, false)) change.error = true;
    co_return change;
  }

 private:
  rt::asio::posix::stream_descriptor stream_;
  alignas(inotify_event) std::array<char, 64 * 1024> buffer_{};
  std::map<int, fs::path> dirs_;
  bool missed_ = false;
};

bool is_external(const HubChange& change, const fs::path& hub) {
  return change.error || classify_hub_changes(change.paths, hub);
}

}  // namespace

bool classify_hub_changes(const std::vector<fs::path>& paths, const fs::path& hub) {
  std::set<std::string> names;
  for (const fs::path& path : paths) {
    const auto rel = core::relative_below(path, hub);
    if (!rel) continue;
    std::string name = rel->begin()->string();
    if (name == "." || !core::is_valid_utf8(name)) continue;
    for (std::string_view suffix : kRepoSiblingSuffixes) {
      if (name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
        break;
      }
    }
    if (name.starts_with(kRepoDirPrefix)) names.insert(std::move(name));
  }
  if (names.empty()) return true;
  for (const std::string& name : names) {
    if (!is_worker_repo_change(name)) return true;
  }
  return false;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> watch_model_cache(std::filesystem::path runtime_dir,
                                      std::filesystem::path manifest_path, ModelWatchHooks hooks) {
  if (engine::engine_runtime_kind() == engine::kRuntimeProcess) {
    auto reaped = co_await engine::reap_stale_process_workloads(runtime_dir);
    if (!reaped) {
      log::warn(kWatcherLog, "could not reap process-runtime workloads from a previous worker",
                {{"error", reaped.error().to_string()}});
    }
  }
  const CacheRoots roots = current_cache_roots(manifest_path);
  co_await hooks.refresh_inventory(roots);

  const fs::path hub = hub_dir(roots.primary.host_path);
  std::error_code ec;
  fs::create_directories(hub, ec);
  if (ec) {
    log::warn(kWatcherLog, "cannot create primary hub for model watch",
              {{"path", hub.string()}, {"error", core::IoError::from_error_code(ec).to_string()}});
    co_return;
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    log::warn(kWatcherLog, "cannot create primary model watcher",
              {{"path", hub.string()}, {"error", core::IoError::from_errno(errno).to_string()}});
    co_return;
  }
  HubWatch watch(co_await rt::asio::this_coro::executor, fd);
  std::string error;
  if (!watch.add_tree(hub, &error)) {
    log::warn(kWatcherLog, "cannot watch primary model hub",
              {{"path", hub.string()}, {"error", error}});
    co_return;
  }
  log::info(kWatcherLog, "watching primary model hub", {{"path", hub.string()}});

  for (;;) {
    bool external = is_external(co_await watch.next(), hub);
    // The burst lasts until the hub has been quiet for the debounce time.
    for (;;) {
      auto more = co_await rt::timeout(hooks.debounce, watch.next());
      if (!more) break;
      external = is_external(*more, hub) || external;
    }
    if (external) co_await hooks.publish_external();
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::cache
