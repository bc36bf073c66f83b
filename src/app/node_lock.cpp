#include "app/node_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app/build_info.hpp"
#include "cache/generations.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "gateway/streams.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover/systemd.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;
using selfupdate::UniqueFd;

core::Result<NodeLock> lock_failed(const fs::path& path, core::IoError cause) {
  return core::fail(core::WorkerError::node_lock_failed(path.string(), std::move(cause)));
}

core::Result<NodeLock> lock_failed_errno(const fs::path& path) {
  return lock_failed(path, core::last_io_error());
}

bool is_permission_error(int e) {
  return e == EACCES || e == EPERM;
}

// Writes "{pid}\n" through a duplicate of the locked descriptor. A permission error is
// ignored: the lock is held all the same.
std::expected<void, core::IoError> record_holder(int fd) {
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return std::unexpected(core::last_io_error());
  if (::ftruncate(dup.get(), 0) != 0) return std::unexpected(core::last_io_error());
  if (::lseek(dup.get(), 0, SEEK_SET) < 0) return std::unexpected(core::last_io_error());
  if (auto w = core::write_all(dup.get(), fmt::format("{}\n", ::getpid())); !w) {
    return std::unexpected(w.error());
  }
  while (::fdatasync(dup.get()) != 0) {
    if (errno != EINTR) return std::unexpected(core::last_io_error());
  }
  return {};
}

}  // namespace

fs::path node_lock_path() {
  return fs::path(kNodeLockPath);
}

NodeLockSlot make_node_lock_slot(std::optional<NodeLock> lock) {
  return std::make_shared<core::Guarded<std::optional<NodeLock>>>(std::move(lock));
}

core::Result<NodeLock> acquire_node_lock(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty())
    return lock_failed(path, core::IoError("node lock path has no parent directory"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return lock_failed(path, core::IoError::from_error_code(ec));

  // No link is followed at the last component: a symbolic link planted at the lock path
  // must not make the worker truncate whatever it points to.
  bool writable = true;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd && is_permission_error(errno)) {
    writable = false;
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return lock_failed_errno(path);

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return core::fail(core::WorkerError::node_lock_held(path.string()));
    }
    return lock_failed_errno(path);
  }

  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return lock_failed_errno(path);
  if (!S_ISREG(st.st_mode))
    return lock_failed(path, core::IoError("lock inode is not a regular file"));
  if (st.st_nlink != 1) {
    return lock_failed(path, core::IoError("lock inode must have exactly one filesystem link"));
  }
  if ((st.st_mode & 07777) != 0644) {
    if (::fchmod(fd.get(), 0644) != 0) return lock_failed_errno(path);
    if (::fstat(fd.get(), &st) != 0) return lock_failed_errno(path);
    if ((st.st_mode & 07777) != 0644) {
      return lock_failed(path, core::IoError("lock inode mode must be 0644"));
    }
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return lock_failed(path, core::IoError("lock inode must be owned by root or the current user"));
  }

  // A descriptor opened read-only cannot record the holder; the lock is held all the same.
  if (writable) {
    if (auto r = record_holder(fd.get()); !r && !is_permission_error(r.error().os_error())) {
      return lock_failed(path, r.error());
    }
  }
  return NodeLock(std::move(fd));
}

core::Status claim_handover(const selfupdate::HandoverEnv& env, const fs::path& lock_path,
                            const fs::path& runtime_dir) {
  // The build information comes first: without the own digest nothing can be checked, and
  // no handover file is touched.
  auto info = build_info();
  if (!info) return core::fail(std::move(info.error()));
  auto claimed = selfupdate::claim_handover_record(runtime_dir, env, info->artifact_sha256);
  if (!claimed) {
    return core::fail(core::WorkerError::node_lock_failed(
        lock_path.string(), core::IoError(claimed.error().to_string())));
  }
  return {};
}

namespace {

// Whether the old worker gave this replacement's handover up: its record is gone or names
// another generation. Never while an operator abort of this replacement is under way.
rt::Awaitable<bool> handover_abandoned() {
  using selfupdate::ReplacementAbortRequested;
  if (ReplacementAbortRequested::is_set()) co_return false;
  const auto env = selfupdate::read_handover_env();
  if (!env) co_return false;
  auto read =
      selfupdate::read_handover_record_async(core::runtime_dir() / selfupdate::kHandoverRecordFile);
  auto record = co_await std::move(read);
  // An abort raised meanwhile is the abort path's to end.
  if (ReplacementAbortRequested::is_set()) co_return false;
  if (record) co_return record->generation != env->generation;
  // Any other read failure may pass; only a record that is gone says the handover is over.
  const auto& e = record.error();
  const bool gone =
      e.kind() == selfupdate::HandoverError::Kind::RecordIo && e.io_error().os_error() == ENOENT;
  co_return gone;
}

}  // namespace

rt::Awaitable<Takeover> take_over_node_lock(fs::path path, NodeLockSlot slot,
                                            std::chrono::milliseconds retry) {
  constexpr std::string_view kFatal =
      "replacement could not acquire the node lock after old generation exit";
  // No upper bound: the old worker releases the lock when it exits, unless it gave the
  // handover up and goes on running.
  auto lock = acquire_node_lock(path);
  while (!lock && lock.error().kind() == core::WorkerError::Kind::NodeLockHeld) {
    const bool abandoned = co_await handover_abandoned();
    if (abandoned) co_return Takeover::Abandoned;
    co_await rt::sleep(retry);
    lock = acquire_node_lock(path);
  }
  if (!lock) {
    log::error(log::kRoot, kFatal, {{"error", lock.error().to_string()}});
    co_return Takeover::Failed;
  }
  {
    auto guard = slot->lock();
    if (guard.poisoned()) {
      log::error(log::kRoot, kFatal,
                 {{"error", core::WorkerError::node_lock_failed(
                                path.string(), core::IoError("node lock state poisoned"))
                                .to_string()}});
      co_return Takeover::Failed;
    }
    *guard = std::move(*lock);
  }
  // The old process let the lock go as it ended: the node's caches are this process's alone.
  cache::previous_generation_ended();
  if (auto n = selfupdate::notify_systemd_mainpid(::getpid()); !n) {
    log::error(log::kRoot,
               "replacement acquired the node lock but could not refresh systemd MainPID",
               {{"error", n.error().to_string()}});
  }
  if (auto c = selfupdate::advance_replacement_state(selfupdate::HandoverState::Complete); !c) {
    log::error(log::kRoot,
               "replacement owns the node lock but could not complete its handover record",
               {{"error", c.error().to_string()}});
  } else {
    selfupdate::TakeoverComplete::set();
  }
  co_return Takeover::Taken;
}

rt::Awaitable<void> finish_replacement_takeover(fs::path path, NodeLockSlot slot) {
  // Awaited outside the condition: g++ 12 mishandles co_await in a conditional expression.
  const Takeover end = co_await take_over_node_lock(std::move(path), std::move(slot));
  if (end == Takeover::Failed) core::end_process(70);
  if (end == Takeover::Abandoned) {
    // Left running, this process would keep a session under a dead generation and the
    // gateway port the next handover needs, and take the node once the old worker ends.
    log::warn(log::kRoot, "worker handover was abandoned by the old generation; replacement ends");
    co_await gateway::drain_gateway_streams();
    core::end_process(0);
  }
}

core::Result<NodeLockSlot> take_node_lock_for_run(
    const fs::path& path, const std::optional<selfupdate::HandoverEnv>& handover,
    const fs::path& runtime_dir) {
  auto lock = acquire_node_lock(path);
  if (lock) {
    if (handover) {
      // A replacement must find its predecessor holding the lock; finding it free means the
      // old worker is gone and the handover cannot be trusted.
      return core::fail(core::WorkerError::node_lock_failed(
          path.string(), core::IoError("handover replacement started without a live lock holder")));
    }
    return make_node_lock_slot(std::move(*lock));
  }
  if (lock.error().kind() != core::WorkerError::Kind::NodeLockHeld || !handover) {
    return core::fail(std::move(lock.error()));
  }
  if (auto claimed = claim_handover(*handover, path, runtime_dir); !claimed) {
    return core::fail(std::move(claimed.error()));
  }
  // Until the takeover the old generation goes on staging into the node's caches.
  cache::expect_previous_generation();
  NodeLockSlot slot = make_node_lock_slot();
  rt::spawn(finish_replacement_takeover(path, slot));
  return slot;
}

}  // namespace tarn::app
