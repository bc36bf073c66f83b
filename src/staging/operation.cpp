/*
 * Carries a stage operation from registration to its end and lets commands adjust it by id
 * meanwhile. The waiting coroutines share one pattern: enroll in a Notify, test the state, then
 * await the ticket, while the writers change the state first and notify after unlocking. A dropped
 * command ends in a fixed order: cancel closes admission, the last work guard lets wait_idle
 * return, the claim is released, the registry entry goes, and settle gives up the target lock
 * before it publishes the final state.
 */
#include "staging/operation.hpp"

#include <fmt/format.h>

#include "cache/blocking_job.hpp"
#include "core/compiler.hpp"
#include "core/log.hpp"

namespace tarn::staging {

namespace {

constexpr std::string_view kTarget = "staging::operation";

// Stops at 0 instead of wrapping. set_limit may push the limit below what is in use: limit 2 with
// 5 in use gives 0 free, not a number near 2^64.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// The controller names a source once: origins are all alike, upstreams differ by url,
// peers by base URL (their grant and serving node are not compared).
bool same_source(const engine::ModelSourceRef& a, const engine::ModelSourceRef& b) {
  using Kind = engine::ModelSourceRef::Kind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Origin:
      return true;
    case Kind::Upstream:
      return a.url == b.url;
    case Kind::Peer:
      return a.base_url == b.base_url;
  }
  return false;
}

}  // namespace

cache::TargetKind target_kind(TargetStorage storage) {
  return storage == TargetStorage::Primary ? cache::TargetKind::Primary : cache::TargetKind::Shared;
}

std::optional<std::string_view> own_claims_writer(TargetStorage storage, std::string_view node_id) {
  if (storage == TargetStorage::Primary) return std::nullopt;
  // The view points into the caller's node_id, which must outlive the result.
  return node_id;
}

// ---- Connection permits ----

StagePermitGuard::~StagePermitGuard() {
  // A moved-from guard has no permits and a count of 0, so the same permits are not given back
  // twice.
  if (permits_ && count_ > 0) permits_->release(count_);
}

StageConnectionPermits::StageConnectionPermits(std::uint64_t limit) : counts_(Counts{limit, 0}) {}

std::shared_ptr<StageConnectionPermits> StageConnectionPermits::make(
    std::optional<std::uint64_t> max_connections) {
  const std::uint64_t limit =
      max_connections && *max_connections > 0 ? *max_connections : kDefaultMaxConnections;
  return std::make_shared<StageConnectionPermits>(limit);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<StagePermitGuard> StageConnectionPermits::acquire_one() {
  const auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    // Enrolled before the counts are read: a release that falls between the check and the wait
    // still reaches this ticket. Checking first could miss that wake and leave the coroutine
    // waiting beside a free permit.
    auto ticket = wake_.enroll(ex);
    {
      // The inner scope drops the lock before the coroutine suspends; held across the wait, it
      // would block the very release that should end it.
      auto g = counts_.lock();
      if (g->in_use < g->limit) {
        g->in_use += 1;
        co_return StagePermitGuard(shared_from_this(), 1);
      }
    }
    co_await ticket.wait();
  }
}
TARN_ASIO_FRAME_WARNING_ON

std::uint64_t StageConnectionPermits::free_count() {
  auto g = counts_.lock();
  if (g.poisoned()) return 0;
  return saturating_sub(g->limit, g->in_use);
}

// All or nothing: with limit 8 and 6 in use, k = 2 succeeds and k = 3 changes nothing. The guard
// must come from this same object, since its destructor returns the whole count to the permits it
// was made with.
bool StageConnectionPermits::try_take_more(StagePermitGuard& guard, std::uint64_t k) {
  auto g = counts_.lock();
  // An overflowing sum counts as more than the limit.
  if (g->in_use > UINT64_MAX - k || g->in_use + k > g->limit) return false;
  g->in_use += k;
  guard.count_ += k;
  return true;
}

void StageConnectionPermits::set_limit(std::uint64_t n) {
  {
    auto g = counts_.lock();
    if (g.poisoned()) return;
    // A limit of 0 would park every acquire_one until the next change. After lowering 8 to 2 with
    // 5 in use, a new permit is granted only once four have come back.
    g->limit = std::max<std::uint64_t>(n, 1);
  }
  // A raised limit may admit several waiters, so all are woken; each checks the counts again under
  // the lock, and those that find no room enroll anew.
  wake_.notify_waiters();
}

std::optional<std::uint64_t> StageConnectionPermits::limit() {
  auto g = counts_.lock();
  if (g.poisoned()) return std::nullopt;
  return g->limit;
}

void StageConnectionPermits::release(std::uint64_t n) {
  {
    auto g = counts_.lock();
    g->in_use = saturating_sub(g->in_use, n);
  }
  wake_.notify_waiters();
}

// ---- The operation ----

StageOperation::StageOperation(ModelTarget target,
                               std::shared_ptr<cache::TransferRateLimiter> limiter,
                               std::shared_ptr<StageConnectionPermits> permits)
    : target_(std::move(target)), limiter_(std::move(limiter)), permits_(std::move(permits)) {}

// An operation has to be owned by a shared_ptr, because begin_work makes its guards through
// shared_from_this, which throws otherwise.
std::shared_ptr<StageOperation> StageOperation::make(
    ModelTarget target, std::optional<std::uint64_t> max_bytes_per_second,
    std::optional<std::uint64_t> max_connections, std::shared_ptr<cache::PacingClock> clock) {
  return std::make_shared<StageOperation>(
      std::move(target),
      std::make_shared<cache::TransferRateLimiter>(max_bytes_per_second, std::move(clock)),
      StageConnectionPermits::make(max_connections));
}

void StageOperation::cancel() {
  {
    // Closing and flagging share the lock with begin_work, so a work piece is either counted
    // before this point or refused. From here on the active count can only fall, which makes a
    // zero seen by wait_idle final.
    auto g = work_.lock();
    g->open = false;
    cancelled_.store(true, std::memory_order_release);
  }
  cancel_wake_.notify_waiters();
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> StageOperation::cancelled() {
  const auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    auto ticket = cancel_wake_.enroll(ex);
    if (is_cancelled()) co_return;
    co_await ticket.wait();
  }
}
TARN_ASIO_FRAME_WARNING_ON

std::expected<StageWorkGuard, std::string> StageOperation::begin_work() {
  {
    auto g = work_.lock();
    if (!g->open) return std::unexpected(std::string(kCanceledByOperator));
    g->active += 1;
  }
  // The guard shares ownership, so the operation outlives its counted work even after the registry
  // and the command have let go of it.
  return StageWorkGuard(shared_from_this());
}

std::expected<std::shared_ptr<const StageWorkGuard>, std::string> shared_stage_work(
    const std::shared_ptr<StageOperation>& op) {
  // Null inside a successful result: the caller may go on and has nothing to hold. Test the
  // expected for failure, not the pointer.
  if (!op) return nullptr;
  auto admitted = op->begin_work();
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  return std::make_shared<const StageWorkGuard>(std::move(*admitted));
}

void StageOperation::end_work() {
  {
    auto g = work_.lock();
    g->active = saturating_sub(g->active, 1);
  }
  // Sent after each ended piece, not just the last; wait_idle looks at the count again and goes
  // back to waiting while it is above 0.
  idle_wake_.notify_waiters();
}

StageWorkGuard::~StageWorkGuard() {
  // Moving a guard leaves op_ null, so one begin_work is matched by one end_work.
  if (op_) op_->end_work();
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> StageOperation::wait_idle() {
  const auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    auto ticket = idle_wake_.enroll(ex);
    {
      auto g = work_.lock();
      // On an operation that is not cancelled this zero may not last, since begin_work can admit a
      // new piece right after the lock is dropped.
      if (g->active == 0) co_return;
    }
    co_await ticket.wait();
  }
}
TARN_ASIO_FRAME_WARNING_ON

std::vector<engine::ModelSourceRef> StageOperation::extra_sources() {
  auto g = extra_sources_.lock();
  if (g.poisoned()) return {};
  return *g;
}

// Each source is compared with the growing list under one lock. If the list holds an origin and an
// origin plus the same peer twice come in, only the first peer is appended and the result is 1.
std::size_t StageOperation::extend_sources(const std::vector<engine::ModelSourceRef>& incoming) {
  auto g = extra_sources_.lock();
  if (g.poisoned()) return 0;
  std::size_t added = 0;
  for (const engine::ModelSourceRef& source : incoming) {
    const bool known = std::any_of(g->begin(), g->end(), [&](const engine::ModelSourceRef& have) {
      return same_source(have, source);
    });
    if (known) continue;
    g->push_back(source);
    ++added;
  }
  return added;
}

// The guard stays in its slot until settle moves it out. An abandoned operation is settled without
// that, so it keeps the target for as long as the object lives.
void StageOperation::hold_target_lock(cache::ModelTargetLock::Guard lock) {
  auto g = held_target_lock_.lock();
  *g = std::move(lock);
}

void StageOperation::keep_claim(std::shared_ptr<cache::RepoClaim> claim) {
  auto g = claim_.lock();
  *g = std::move(claim);
}

std::shared_ptr<cache::RepoClaim> StageOperation::take_claim() {
  auto g = claim_.lock();
  // The exchange empties the slot, so of release_claim and settle only the first to ask gets the
  // claim and releases it.
  return std::exchange(*g, nullptr);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> StageOperation::release_claim() {
  const std::shared_ptr<cache::RepoClaim> claim = take_claim();
  if (!claim) co_return;
  const auto release = [&] {
    claim->release();
    return 0;
  };
  (void)co_await cache::run_blocking_step(release);
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<StageOperationState> StageOperation::wait_stopped() {
  const auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    auto ticket = finished_wake_.enroll(ex);
    const StageOperationState s = state();
    // Finished and Abandoned both end the wait. The caller has to tell them apart, because an
    // abandoned operation still holds its target lock.
    if (s != StageOperationState::Running) co_return s;
    co_await ticket.wait();
  }
}
TARN_ASIO_FRAME_WARNING_ON

void StageOperation::settle(StageOperationState state, bool release_target) {
  if (release_target) {
    // Whatever path ends the operation, its claim ends before another staging of the
    // repository may start. Both owners release it on the blocking pool first
    // (release_claim), once the work has ended: one still kept here is the last resort.
    if (const auto claim = take_claim()) claim->release();
    std::optional<cache::ModelTargetLock::Guard> held;
    {
      auto g = held_target_lock_.lock();
      held = std::exchange(*g, std::nullopt);
    }
    // `held` releases the target lock here, outside the slot's lock.
  }
  // Stored after the releases above, so whoever reads Finished knows that the claim and the target
  // lock kept here are already given up.
  state_.store(state, std::memory_order_release);
  finished_wake_.notify_waiters();
}

// ---- Registry and guard ----

StageOperationRegistry& stage_operation_registry() {
  static StageOperationRegistry registry;
  return registry;
}

std::expected<void, std::string> register_stage_operation(
    std::string_view id, const std::shared_ptr<StageOperation>& op) {
  auto g = stage_operation_registry().lock();
  if (g.poisoned()) return std::unexpected(std::string(kRegistryUnavailable));
  // Lookup and insertion happen under one lock, so two commands with the same id cannot both get
  // in. The target is not compared here; target_registered answers that separately, and its answer
  // may be outdated once its lock is dropped.
  if (g->contains(id))
    return std::unexpected(fmt::format("stage operation {} is already running", id));
  g->emplace(std::string(id), op);
  return {};
}

std::expected<bool, std::string> target_registered(const ModelTarget& target) {
  auto g = stage_operation_registry().lock();
  if (g.poisoned()) return std::unexpected(std::string(kRegistryUnavailable));
  return std::any_of(g->begin(), g->end(),
                     [&](const auto& entry) { return entry.second->target() == target; });
}

std::shared_ptr<StageOperation> find_stage_operation(std::string_view id) {
  auto g = stage_operation_registry().lock();
  if (g.poisoned()) return nullptr;
  auto it = g->find(id);
  // The caller gets its own share, so the operation stays usable even if it finishes and leaves
  // the map meanwhile.
  return it == g->end() ? nullptr : it->second;
}

void finish_stage_operation(std::string_view id, const std::shared_ptr<StageOperation>& op) {
  {
    auto g = stage_operation_registry().lock();
    if (!g.poisoned()) {
      // A newer operation may have taken the id meanwhile: only this very object leaves.
      auto it = g->find(id);
      if (it != g->end() && it->second == op) g->erase(it);
    }
  }
  // Runs outside the registry lock, and also when the entry was not removed, so waiters are woken
  // either way. For a moment the operation is unlisted but still holds its target.
  op->settle(StageOperationState::Finished, true);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> reap_stage_operation(std::string id, std::shared_ptr<StageOperation> op) {
  // Cancel must come first, or new work could start after this wait. The claim is released only
  // when no piece is left that could still write under it; id and op are taken by value because
  // the guard is gone by then.
  co_await op->wait_idle();
  co_await op->release_claim();
  finish_stage_operation(id, op);
}
TARN_ASIO_FRAME_WARNING_ON

void StageOperationGuard::complete() {
  if (completed_) return;
  finish_stage_operation(id_, op_);
  // Set last: if finishing throws, the destructor still cancels and reaps.
  completed_ = true;
}

StageOperationGuard::~StageOperationGuard() {
  if (completed_ || !op_) return;
  // A destructor cannot await, so it only closes admission here and leaves the waiting to a
  // spawned task that owns copies of the id and the operation.
  op_->cancel();
  if (rt::Runtime::exists()) {
    rt::spawn(reap_stage_operation(id_, op_));
    return;
  }
  // Nothing can wait for the operation's work to end, so its target stays held and the
  // operation stays listed; a cancel reports that the stop was not confirmed.
  op_->settle(StageOperationState::Abandoned, false);
  log::error(kTarget, "stage command dropped without a cleanup runtime; target retained",
             {{"operation_id", id_},
              {"repo_id", op_->target().repo_id},
              {"target_storage", display_name(op_->target().storage)},
              {"error", std::string_view("no asynchronous runtime is running")}});
}

// ---- Commands ----

json::Value list_stage_operations() {
  json::Array rows;
  {
    auto g = stage_operation_registry().lock();
    if (!g.poisoned()) {
      for (const auto& [id, op] : *g) {
        const std::uint64_t bps = op->rate_limiter()->limit();
        json::Object row;
        row["operationId"] = id;
        // The limiter expresses "no limit" as 0, which the reply shows as null.
        row["maxBytesPerSecond"] = bps == 0 ? json::Value(nullptr) : json::Value(bps);
        // Takes the permits lock inside the registry lock, the permitted order. A poisoned permits
        // lock is reported as 1 connection.
        row["maxConnections"] = op->permits()->limit().value_or(1);
        // Finished needs no word of its own, since finish_stage_operation takes the entry out
        // before storing that state.
        row["state"] = op->state() == StageOperationState::Abandoned ? "abandoned" : "running";
        rows.push_back(std::move(row));
      }
    }
  }
  json::Object reply;
  reply["operations"] = std::move(rows);
  return reply;
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<json::Value> update_stage_limits(StageOperationLimits limits) {
  bool updated = false;
  if (auto op = find_stage_operation(limits.operation_id)) {
    // No registry lock is held across this await, because the lookup returned a share of the
    // operation. A missing rate becomes 0, which lifts the limit.
    co_await op->rate_limiter()->set_limit(limits.max_bytes_per_second.value_or(0));
    op->permits()->set_limit(limits.max_connections);
    updated = true;
  }
  json::Object reply;
  // The limits echo the request even when no operation matched; only "updated" tells whether they
  // were applied.
  reply["operationId"] = limits.operation_id;
  reply["maxBytesPerSecond"] = json::or_null(limits.max_bytes_per_second);
  reply["maxConnections"] = limits.max_connections;
  reply["updated"] = updated;
  co_return reply;
}
TARN_ASIO_FRAME_WARNING_ON

json::Value extend_stage_sources(const ExtendStageSourcesPayload& payload) {
  // Stays 0 for an unknown id as well as when every source was already listed; the reply does not
  // tell these apart.
  std::size_t added = 0;
  if (auto op = find_stage_operation(payload.operation_id))
    added = op->extend_sources(payload.sources);
  json::Object reply;
  reply["operationId"] = payload.operation_id;
  reply["added"] = added;
  return reply;
}

json::Value update_inference_pressure(const InferencePressure& pressure) {
  // Shapes only the reply; the gate receives the values as sent. In throttled mode a floor of 1000
  // is reported as "throttled" with 1000, while a floor of 0 or none is reported as "strict" with
  // null.
  const bool throttled = pressure.throttled() && pressure.floor_bytes_per_second &&
                         *pressure.floor_bytes_per_second > 0;
  cache::set_inference_pressure(pressure.mode, pressure.active, pressure.floor_bytes_per_second);
  json::Object reply;
  reply["active"] = pressure.active;
  reply["mode"] = throttled ? "throttled" : "strict";
  reply["floorBytesPerSecond"] =
      throttled ? json::Value(*pressure.floor_bytes_per_second) : json::Value(nullptr);
  return reply;
}

void reset_stage_operations_for_testing() {
  {
    auto g = stage_operation_registry().lock();
    // Only the map's shares are dropped: the operations are not settled, so coroutines in
    // wait_stopped are not woken by this.
    g->clear();
  }
  stage_operation_registry().clear_poison();
}

}  // namespace tarn::staging
