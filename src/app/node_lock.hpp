// One worker per host: the exclusive advisory lock on a fixed lock file, held for the life
// of the process. A handover replacement instead proves its authorisation against the
// handover record (the claim) and takes the lock over once the old worker lets go.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/rt.hpp"
#include "selfupdate/handover_env.hpp"
#include "selfupdate/unique_fd.hpp"

namespace tarn::app {

inline constexpr const char* kNodeLockPath = "/run/lock/tarnwell-worker.lock";
// How often a replacement tries the lock while the old worker still holds it.
inline constexpr std::chrono::milliseconds kTakeoverRetry{100};

std::filesystem::path node_lock_path();

// The held lock: the descriptor carrying the exclusive flock. Closing it releases the lock.
class NodeLock {
 public:
  explicit NodeLock(selfupdate::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  selfupdate::UniqueFd fd_;
};

// A shared, mutex-guarded place for the lock, possibly empty: the held guard of an ordinary
// worker, or the slot a replacement's takeover task fills. The lock is released when the
// last owner drops it.
using NodeLockSlot = std::shared_ptr<core::Guarded<std::optional<NodeLock>>>;
NodeLockSlot make_node_lock_slot(std::optional<NodeLock> lock = std::nullopt);

// Takes the lock without waiting. NodeLockHeld(path) when another process holds it;
// NodeLockFailed(path, cause) for anything else: a symbolic link, a hard-linked or foreign
// file, a mode that cannot be repaired to 0644. On success the file holds "{pid}\n".
core::Result<NodeLock> acquire_node_lock(const std::filesystem::path& path);

// The replacement's claim of the handover record in `runtime_dir`: the build information
// first (its failure is returned as it is), then the record checks; a handover failure
// becomes NodeLockFailed(lock_path, its text).
core::Status claim_handover(const selfupdate::HandoverEnv& env,
                            const std::filesystem::path& lock_path,
                            const std::filesystem::path& runtime_dir);

enum class Takeover {
  Taken,      // the slot holds the lock
  Failed,     // a failure other than a busy lock
  Abandoned,  // the old worker gave the handover up while it held the lock
};
// The takeover: tries the lock every `retry` while it is busy, fills the slot, hands
// systemd the main PID, completes the handover record and raises TakeoverComplete. Between
// tries a replacement (with its handover environment) reads the record: once it is gone or
// names another generation the handover was abandoned, unless an operator abort of this
// replacement is under way, whose own path ends the process.
rt::Awaitable<Takeover> take_over_node_lock(std::filesystem::path path, NodeLockSlot slot,
                                            std::chrono::milliseconds retry = kTakeoverRetry);
// take_over_node_lock as the replacement's background task: a failure ends the process
// with status 70 at once; an abandoned replacement closes its gateway intake, lets the
// streams it carries finish and ends with status 0.
rt::Awaitable<void> finish_replacement_takeover(std::filesystem::path path, NodeLockSlot slot);

// The node-lock step of `run`, by the lock's outcome and the handover environment:
//   held, no handover       → the slot holding the lock;
//   held, handover          → released; NodeLockFailed("handover replacement started
//                             without a live lock holder");
//   busy, no handover       → NodeLockHeld (exit 75);
//   busy, handover          → claim_handover, then an empty slot that a spawned
//                             finish_replacement_takeover fills;
//   any other failure       → that error.
core::Result<NodeLockSlot> take_node_lock_for_run(
    const std::filesystem::path& path, const std::optional<selfupdate::HandoverEnv>& handover,
    const std::filesystem::path& runtime_dir);

}  // namespace tarn::app
