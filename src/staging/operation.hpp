// Stage operations: the live record of one running stage command, which its transfers pace
// by (rate limiter, connection permits), watch for cancellation and report their work to;
// the process-wide registry that lets the controller list, steer and cancel them by id; and
// the guard that finishes (or, when the command is dropped, cancels and reaps) an operation.
//
// Locks: the registry lock is held only for map work and is taken before any lock of an
// operation; an operation's work, permits, extra-sources and held-lock locks never nest.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "cache/pacing.hpp"
#include "cache/weights.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "engine/recipe.hpp"
#include "staging/payloads.hpp"

namespace tarn::staging {

inline constexpr std::string_view kRegistryUnavailable = "stage operation registry is unavailable";
inline constexpr std::string_view kCanceledByOperator = "Model transfer canceled by the operator";

// The repository and cache an operation owns; the key of its model target lock.
struct ModelTarget {
  std::string repo_id;
  TargetStorage storage = TargetStorage::Primary;
  bool operator==(const ModelTarget&) const = default;
};

cache::TargetKind target_kind(TargetStorage storage);

// Whose claim records under `storage` are this node's own: every one in the primary cache,
// in the shared origin, which other nodes write too, only those `node_id` wrote (this node's
// writer id, as its stagings put it there).
std::optional<std::string_view> own_claims_writer(TargetStorage storage, std::string_view node_id);

enum class StageOperationState : std::uint8_t { Running = 0, Finished = 1, Abandoned = 2 };

class StageConnectionPermits;

// Permits taken from one StageConnectionPermits; dropping it gives all of them back.
class StagePermitGuard {
 public:
  StagePermitGuard(std::shared_ptr<StageConnectionPermits> permits, std::uint64_t count)
      : permits_(std::move(permits)), count_(count) {}
  StagePermitGuard(StagePermitGuard&& o) noexcept
      : permits_(std::move(o.permits_)), count_(std::exchange(o.count_, 0)) {}
  StagePermitGuard& operator=(StagePermitGuard&&) = delete;
  ~StagePermitGuard();
  std::uint64_t count() const { return count_; }

 private:
  friend class StageConnectionPermits;
  std::shared_ptr<StageConnectionPermits> permits_;
  std::uint64_t count_;
};

// The operation's connection limiter. A lower limit takes nothing from holders; it only
// makes later acquisitions wait.
class StageConnectionPermits : public std::enable_shared_from_this<StageConnectionPermits> {
 public:
  struct Counts {
    std::uint64_t limit = kDefaultMaxConnections;
    std::uint64_t in_use = 0;
  };

  // Not given or 0: kDefaultMaxConnections.
  static std::shared_ptr<StageConnectionPermits> make(std::optional<std::uint64_t> max_connections);

  // Waits until one permit is free and takes it.
  rt::Awaitable<StagePermitGuard> acquire_one();
  // limit − inUse, 0 when none is free or the lock is poisoned.
  std::uint64_t free_count();
  // Takes k more into `guard` only when all k fit under the limit; nothing otherwise.
  bool try_take_more(StagePermitGuard& guard, std::uint64_t k);
  // max(n, 1), and wakes every waiter; skipped on a poisoned lock.
  void set_limit(std::uint64_t n);
  // None when the lock is poisoned.
  std::optional<std::uint64_t> limit();

  // Tests poison the lock through it.
  core::Guarded<Counts>& counts_for_testing() { return counts_; }

  explicit StageConnectionPermits(std::uint64_t limit);

 private:
  friend class StagePermitGuard;
  void release(std::uint64_t n);

  core::Guarded<Counts> counts_;
  rt::Notify wake_;
};

class StageOperation;

// One tracked piece of work of an operation; its end wakes wait_idle.
class StageWorkGuard {
 public:
  explicit StageWorkGuard(std::shared_ptr<StageOperation> op) : op_(std::move(op)) {}
  StageWorkGuard(StageWorkGuard&&) noexcept = default;
  StageWorkGuard& operator=(StageWorkGuard&&) = delete;
  ~StageWorkGuard();

 private:
  std::shared_ptr<StageOperation> op_;
};

// Verification and tree links watch the operation's cancel flag through its control face.
class StageOperation : public std::enable_shared_from_this<StageOperation>,
                       public cache::StageOperationControl {
 public:
  static std::shared_ptr<StageOperation> make(
      ModelTarget target, std::optional<std::uint64_t> max_bytes_per_second,
      std::optional<std::uint64_t> max_connections,
      std::shared_ptr<cache::PacingClock> clock = cache::PacingClock::system());

  const ModelTarget& target() const { return target_; }
  const std::shared_ptr<cache::TransferRateLimiter>& rate_limiter() const { return limiter_; }
  const std::shared_ptr<StageConnectionPermits>& permits() const { return permits_; }

  // Closes the work to newcomers and sets the cancel flag; repeating it changes nothing.
  void cancel();
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool is_canceled() const override { return is_cancelled(); }
  // Completes once cancel was called (at once when it already was).
  rt::Awaitable<void> cancelled();

  // One tracked work piece, or kCanceledByOperator once the operation is cancelled.
  std::expected<StageWorkGuard, std::string> begin_work();
  // Returns when no tracked work piece is in flight.
  rt::Awaitable<void> wait_idle();

  // A copy of the sources the controller added (empty on a poisoned lock).
  std::vector<engine::ModelSourceRef> extra_sources();
  // Appends the sources not yet in the list (the ones appended before in the same call
  // count); the number appended, 0 on a poisoned lock.
  std::size_t extend_sources(const std::vector<engine::ModelSourceRef>& incoming);

  // The model target lock the operation owns until it finishes.
  void hold_target_lock(cache::ModelTargetLock::Guard lock);
  // The claim on the repository folder its staging makes: released once the operation's
  // work has ended and before its target lock goes, on every way the operation ends.
  void keep_claim(std::shared_ptr<cache::RepoClaim> claim);
  // Releases the kept claim on the blocking pool (nothing when none is kept). Call once the
  // operation is idle.
  rt::Awaitable<void> release_claim();
  StageOperationState state() const { return state_.load(std::memory_order_acquire); }
  // Waits until the operation finished or was abandoned, and says which.
  rt::Awaitable<StageOperationState> wait_stopped();

  // Work, extra sources: tests poison them through these.
  core::Guarded<std::vector<engine::ModelSourceRef>>& extra_sources_for_testing() {
    return extra_sources_;
  }

  StageOperation(ModelTarget target, std::shared_ptr<cache::TransferRateLimiter> limiter,
                 std::shared_ptr<StageConnectionPermits> permits);

 private:
  friend class StageWorkGuard;
  friend void finish_stage_operation(std::string_view id, const std::shared_ptr<StageOperation>&);
  friend class StageOperationGuard;

  struct Work {
    std::uint64_t active = 0;
    bool open = true;
  };

  void end_work();
  // The kept claim, taken out of its slot.
  std::shared_ptr<cache::RepoClaim> take_claim();
  // Releases the held target lock, stores `state` and wakes the finish waiters.
  void settle(StageOperationState state, bool release_target);

  ModelTarget target_;
  std::shared_ptr<cache::TransferRateLimiter> limiter_;
  std::shared_ptr<StageConnectionPermits> permits_;
  core::Guarded<std::vector<engine::ModelSourceRef>> extra_sources_;
  core::Guarded<std::optional<cache::ModelTargetLock::Guard>> held_target_lock_;
  core::Guarded<std::shared_ptr<cache::RepoClaim>> claim_;
  rt::Notify cancel_wake_;
  core::Guarded<Work> work_;
  rt::Notify idle_wake_;
  rt::Notify finished_wake_;
  std::atomic<bool> cancelled_{false};
  std::atomic<StageOperationState> state_{StageOperationState::Running};
};

// The operation's tracked work piece as one shared hold, for a transfer that hands it to
// everything it leaves running when dropped (tasks, blocking jobs, its HTTP client): the
// operation is idle once the last holder lets go. None without an operation;
// kCanceledByOperator once it is cancelled.
std::expected<std::shared_ptr<const StageWorkGuard>, std::string> shared_stage_work(
    const std::shared_ptr<StageOperation>& op);

// operationId → operation; std::map keeps the ids in byte order.
using StageOperationMap = std::map<std::string, std::shared_ptr<StageOperation>, std::less<>>;
using StageOperationRegistry = core::Guarded<StageOperationMap>;
StageOperationRegistry& stage_operation_registry();

// kRegistryUnavailable, or "stage operation {} is already running".
std::expected<void, std::string> register_stage_operation(
    std::string_view id, const std::shared_ptr<StageOperation>& op);
// None when not registered or the registry is unusable.
std::shared_ptr<StageOperation> find_stage_operation(std::string_view id);
// Whether a registered operation works on this target; kRegistryUnavailable.
std::expected<bool, std::string> target_registered(const ModelTarget& target);
// Removes the entry only when it is this very operation, then releases the held target lock,
// marks the operation finished and wakes the finish waiters.
void finish_stage_operation(std::string_view id, const std::shared_ptr<StageOperation>& op);
// Waits until the operation has no work in flight, then finishes it.
rt::Awaitable<void> reap_stage_operation(std::string id, std::shared_ptr<StageOperation> op);

// Owned by the stage command. Dropped before complete(): the operation is cancelled and
// reaped in a task of its own, or, without a runtime to run that task, abandoned (it stays
// registered and keeps its target).
class StageOperationGuard {
 public:
  StageOperationGuard(std::string id, std::shared_ptr<StageOperation> op)
      : id_(std::move(id)), op_(std::move(op)) {}
  StageOperationGuard(StageOperationGuard&& o) noexcept
      : id_(std::move(o.id_)),
        op_(std::move(o.op_)),
        completed_(std::exchange(o.completed_, true)) {}
  StageOperationGuard& operator=(StageOperationGuard&&) = delete;
  ~StageOperationGuard();
  void complete();

 private:
  std::string id_;
  std::shared_ptr<StageOperation> op_;
  bool completed_ = false;
};

// The reply rows of cmd:list_stage_operations, by id in byte order.
json::Value list_stage_operations();
// cmd:update_stage_limits for a checked payload: {operationId, maxBytesPerSecond, maxConnections,
// updated}.
rt::Awaitable<json::Value> update_stage_limits(StageOperationLimits limits);
// cmd:extend_stage_sources: {operationId, added}.
json::Value extend_stage_sources(const ExtendStageSourcesPayload& payload);
// cmd:update_inference_pressure: writes the traffic gate; {active, mode, floorBytesPerSecond}.
json::Value update_inference_pressure(const InferencePressure& pressure);

// Test hook: forget every registered operation and clear the registry's poison.
void reset_stage_operations_for_testing();

}  // namespace tarn::staging
