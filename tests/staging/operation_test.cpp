/*
 * Tests the life of a stage operation, from registration under an id through limit changes, added
 * sources and cancellation to its end as finished or abandoned. Operations are reached both
 * directly and through the staging module's commands, which look them up by id in a process-wide
 * registry. An operation carries its connection permits, rate limiter, extra sources and count of
 * active work, and a guard settles it when a staging ends. The last tests cover the traffic gate,
 * which is separate process-wide state that pauses transfers under inference pressure.
 */
#include "staging/operation.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "modules/staging/staging_module.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::staging {
namespace operation_tests {

using namespace std::chrono_literals;

// The defaults leave both limits unset; the listing then shows no rate limit and 8 connections.
std::shared_ptr<StageOperation> make_op(std::string repo = "org/m",
                                        std::optional<std::uint64_t> bps = std::nullopt,
                                        std::optional<std::uint64_t> conns = std::nullopt) {
  return StageOperation::make(ModelTarget{std::move(repo), TargetStorage::Primary}, bps, conns);
}

// Runs one command to its end from a plain test body; tests already inside a coroutine await
// module.handle instead. The payload must be valid JSON, since the parse result is dereferenced
// unchecked. The handler gets the text as well as the parsed value.
link::HandlerResult command(std::string_view type, std::string_view payload) {
  modules::staging::StagingModule module;
  link::CommandContext ctx;
  link::RawPayload raw(*json::parse(payload), std::string(payload));
  return test::run(module.handle_raw(type, std::move(raw), ctx));
}

// A member of the first listed operation, as JSON text.
std::string first_listed(std::string_view member) {
  const json::Value list = list_stage_operations();
  return json::write(list.as_object().at("operations").as_array().at(0).as_object().at(member));
}

// Folds reply and error into one string, so a single comparison covers either outcome.
std::string text_of(const link::HandlerResult& r) {
  return r ? json::write(*r) : "error: " + r.error().to_string();
}

// Poisons the lock by letting an exception unwind past a live guard. The catch sits outside the
// guard's scope, so the guard is destroyed during unwinding, which is what marks the value. The
// function returns void because ASSERT_TRUE needs that, and a failure there leaves this helper but
// not the calling test.
template <class T>
void poison(core::Guarded<T>& guarded) {
  try {
    auto g = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(guarded.is_poisoned());
}

// The registry outlives a test, so it is cleared on both sides; an entry left behind would make
// the next use of "op1" fail as already running.
class StageOperationTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_stage_operations_for_testing(); }
  void TearDown() override { reset_stage_operations_for_testing(); }
};

TEST_F(StageOperationTest, AnIdRunsOnceAndIsFreeAgainAfterFinish) {
  auto first = make_op();
  ASSERT_TRUE(register_stage_operation("op1", first));
  auto again = register_stage_operation("op1", make_op());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "stage operation op1 is already running");
  finish_stage_operation("op1", first);
  EXPECT_EQ(first->state(), StageOperationState::Finished);
  EXPECT_EQ(find_stage_operation("op1"), nullptr);
  EXPECT_TRUE(register_stage_operation("op1", make_op()));
}

// Finish compares the object as well as the id. A late finish from an earlier run must not remove
// the entry of a newer run under the same id, yet the stale object itself still becomes Finished.
TEST_F(StageOperationTest, FinishingAStaleObjectKeepsTheNewerEntry) {
  auto stale = make_op();
  auto newer = make_op();
  ASSERT_TRUE(register_stage_operation("op1", newer));
  finish_stage_operation("op1", stale);
  EXPECT_EQ(find_stage_operation("op1"), newer);
  EXPECT_EQ(stale->state(), StageOperationState::Finished);
}

TEST_F(StageOperationTest, FinishReleasesTheHeldTargetLock) {
  auto op = make_op();
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  // Ownership of the lock moves into the operation, so the attempt below fails until completing
  // the guard finishes the operation and lets go.
  op->hold_target_lock(std::move(*held));
  EXPECT_FALSE(lock->try_lock());
  ASSERT_TRUE(register_stage_operation("op1", op));
  StageOperationGuard guard("op1", op);
  guard.complete();
  EXPECT_TRUE(lock->try_lock());
}

// Registered as b, ab, a and listed as a, ab, b. A limit of 0 given to make reads like an unset
// one: null for the rate and 8 connections.
TEST_F(StageOperationTest, ListsOperationsInByteOrderWithTheirLimits) {
  ASSERT_TRUE(register_stage_operation("b", make_op("org/b", 0, 0)));
  ASSERT_TRUE(register_stage_operation("ab", make_op("org/ab", 1000, 3)));
  ASSERT_TRUE(register_stage_operation("a", make_op("org/a")));
  EXPECT_EQ(
      json::write(list_stage_operations()),
      R"({"operations":[)"
      R"({"operationId":"a","maxBytesPerSecond":null,"maxConnections":8,"state":"running"},)"
      R"({"operationId":"ab","maxBytesPerSecond":1000,"maxConnections":3,"state":"running"},)"
      R"({"operationId":"b","maxBytesPerSecond":null,"maxConnections":8,"state":"running"}]})");
}

TEST_F(StageOperationTest, PoisonedLocksTakeTheirFallbacks) {
  auto op = make_op();
  ASSERT_TRUE(register_stage_operation("op1", op));
  poison(op->permits()->counts_for_testing());
  // With the counts unreadable the listing falls back to 1 connection, not to the default of 8,
  // and no permit is reported free.
  EXPECT_EQ(first_listed("maxConnections"), "1");
  EXPECT_EQ(op->permits()->free_count(), 0u);
  op->permits()->set_limit(5);  // skipped
  EXPECT_FALSE(op->permits()->limit().has_value());

  poison(op->extra_sources_for_testing());
  engine::ModelSourceRef origin;
  EXPECT_EQ(op->extend_sources({origin}), 0u);
  EXPECT_TRUE(op->extra_sources().empty());

  // The registry is poisoned last because first_listed above still needs a readable one. From here
  // a registration returns an error, while listing and lookup come back empty.
  poison(stage_operation_registry());
  EXPECT_EQ(register_stage_operation("op2", make_op()).error(),
            "stage operation registry is unavailable");
  EXPECT_EQ(json::write(list_stage_operations()), R"({"operations":[]})");
  EXPECT_EQ(find_stage_operation("op1"), nullptr);
  // Finish leaves the entry but still settles the operation.
  finish_stage_operation("op1", op);
  EXPECT_EQ(op->state(), StageOperationState::Finished);
}

TEST_F(StageOperationTest, WorkIsRefusedOnceCancelledAndItsEndNeverUnderflows) {
  auto op = make_op();
  {
    // Work begun before the cancel stays valid and holds the active count above 0 until this block
    // ends. Cancelling twice has the same effect as once; only new work is refused.
    auto work = op->begin_work();
    ASSERT_TRUE(work);
    op->cancel();
    op->cancel();
    EXPECT_TRUE(op->is_cancelled());
    auto refused = op->begin_work();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Model transfer canceled by the operator");
  }
  test::run(op->wait_idle());  // active is back at 0
  // This guard is built without begin_work, so its end has no matching start. The count must stay
  // at 0: an unsigned count that wrapped would leave wait_idle waiting.
  auto other = make_op();
  { StageWorkGuard extra(other); }  // ended while none was active
  test::run(other->wait_idle());
  SUCCEED();
}

// Both pointers are taken by value so that the spawned coroutine owns them while it is suspended.
// The permit lands in the shared optional, where the test can see it, and stays taken as long as
// that optional lives.
rt::Awaitable<void> acquire_into(std::shared_ptr<StageConnectionPermits> permits,
                                 std::shared_ptr<std::optional<StagePermitGuard>> out) {
  out->emplace(co_await permits->acquire_one());
}

TEST_F(StageOperationTest, RaisingTheConnectionLimitWakesAWaitingAcquire) {
  auto op = make_op("org/m", std::nullopt, 2);
  ASSERT_TRUE(register_stage_operation("op1", op));
  // The closure is a temporary, but it lives until the end of the full expression, and so through
  // the whole run that uses its captures.
  test::run([&]() -> rt::Awaitable<void> {
    auto first = co_await op->permits()->acquire_one();
    auto second = co_await op->permits()->acquire_one();
    EXPECT_EQ(op->permits()->free_count(), 0u);
    auto third = std::make_shared<std::optional<StagePermitGuard>>();
    auto waiting = rt::spawn(acquire_into(op->permits(), third));
    co_await rt::sleep(50ms);
    EXPECT_FALSE(waiting.is_finished()) << "a third acquisition waits at limit 2";
    modules::staging::StagingModule module;
    link::CommandContext ctx;
    // The rate is left out here, which the command treats as null, as the reply shows.
    json::Value raise = *json::parse(R"({"operationId":"op1","maxConnections":3})");
    auto reply = co_await module.handle("cmd:update_stage_limits", std::move(raise), ctx);
    EXPECT_EQ(
        text_of(reply),
        R"({"operationId":"op1","maxBytesPerSecond":null,"maxConnections":3,"updated":true})");
    // The timeout turns a lost wakeup into a failed expectation instead of a hang.
    auto joined = co_await test::timeout(test::kHangLimit, waiting.join());
    EXPECT_TRUE(joined.has_value()) << "the update woke the waiter";
    EXPECT_TRUE(third->has_value());
  }());
  // The limit was raised from 2 to 3 while permits were out, so the returned permits must add up
  // to the new limit.
  EXPECT_EQ(op->permits()->free_count(), 3u) << "every guard gave its permit back";
}

TEST_F(StageOperationTest, TakingMorePermitsIsAllOrNothing) {
  auto permits = StageConnectionPermits::make(3);
  test::run([&]() -> rt::Awaitable<void> {
    auto guard = co_await permits->acquire_one();
    EXPECT_FALSE(permits->try_take_more(guard, 3));
    EXPECT_EQ(guard.count(), 1u);
    // One permit is already held, so adding this count would wrap around to 0; a check on the
    // plain sum would let it through. The guard must keep its count of 1 after both refusals,
    // leaving 2 free for the next call.
    EXPECT_FALSE(permits->try_take_more(guard, UINT64_MAX));
    EXPECT_TRUE(permits->try_take_more(guard, 2));
    EXPECT_EQ(guard.count(), 3u);
    EXPECT_EQ(permits->free_count(), 0u);
  }());
  EXPECT_EQ(permits->free_count(), 3u);
  // A limit of 0 is raised to 1, as no acquisition could go ahead at 0.
  permits->set_limit(0);
  EXPECT_EQ(permits->limit(), 1u);
}

// An unknown id is an ordinary answer that echoes the requested limits with updated false. Zero is
// refused in a command, although make accepts it as unset, and a repeated field is an error
// instead of the last value winning.
TEST_F(StageOperationTest, LimitCommandsAnswerForUnknownIdsAndRefuseZero) {
  EXPECT_EQ(text_of(command("cmd:update_stage_limits",
                            R"({"operationId":"nope","maxBytesPerSecond":5,"maxConnections":4})")),
            R"({"operationId":"nope","maxBytesPerSecond":5,"maxConnections":4,"updated":false})");
  EXPECT_EQ(text_of(command("cmd:update_stage_limits",
                            R"({"operationId":"x","maxBytesPerSecond":0,"maxConnections":4})")),
            "error: bad payload: maxBytesPerSecond must be a positive integer or null, and "
            "maxConnections must be positive");
  EXPECT_EQ(text_of(command("cmd:update_stage_limits",
                            R"({"operationId":"x","maxConnections":1,"maxConnections":2})")),
            "error: bad payload: duplicate field `maxConnections`");
}

TEST_F(StageOperationTest, UpdatingLimitsSetsTheRateLimiter) {
  auto op = make_op("org/m", 100, 2);
  ASSERT_TRUE(register_stage_operation("op1", op));
  EXPECT_EQ(
      text_of(command("cmd:update_stage_limits",
                      R"({"operationId":"op1","maxBytesPerSecond":null,"maxConnections":9})")),
      R"({"operationId":"op1","maxBytesPerSecond":null,"maxConnections":9,"updated":true})");
  // The limiter stores "no limit" as 0, while replies and listings show it as null.
  EXPECT_EQ(op->rate_limiter()->limit(), 0u);
  EXPECT_EQ(op->permits()->limit(), 9u);
  EXPECT_EQ(text_of(command("cmd:list_stage_operations", "null")),
            R"({"operations":[{"operationId":"op1","maxBytesPerSecond":null,)"
            R"("maxConnections":9,"state":"running"}]})");
}

TEST_F(StageOperationTest, ExtendingSourcesSkipsOnesAlreadyKnown) {
  auto op = make_op();
  ASSERT_TRUE(register_stage_operation("op1", op));
  // The same upstream twice in one request: duplicates are dropped within the request as well as
  // against sources already held, so the first send adds 1 and the second 0.
  const std::string two_upstreams =
      R"({"operationId":"op1","sources":[{"kind":"upstream","url":"https://u/a"},)"
      R"({"kind":"upstream","url":"https://u/a"}]})";
  EXPECT_EQ(text_of(command("cmd:extend_stage_sources", two_upstreams)),
            R"({"operationId":"op1","added":1})");
  EXPECT_EQ(text_of(command("cmd:extend_stage_sources", two_upstreams)),
            R"({"operationId":"op1","added":0})");
  // The repeated origin counts once, and so do the two peers, because they share a base URL and
  // the differing grant does not make a new source. That adds 2, for 3 in all with the upstream.
  EXPECT_EQ(
      text_of(command("cmd:extend_stage_sources",
                      R"({"operationId":"op1","sources":[{"kind":"origin"},{"kind":"origin"},)"
                      R"({"kind":"peer","baseUrl":"http://p","grant":"g1"},)"
                      R"({"kind":"peer","baseUrl":"http://p","grant":"g2"}]})")),
      R"({"operationId":"op1","added":2})");
  EXPECT_EQ(op->extra_sources().size(), 3u);
  EXPECT_EQ(text_of(command("cmd:extend_stage_sources", R"({"operationId":"none","sources":[]})")),
            R"({"operationId":"none","added":0})");
}

// With no runtime there is nothing to wait on the operation's work, so the dropped guard cancels
// it and marks it abandoned. The entry stays listed, and a later cancel command reports that the
// stop is not confirmed instead of giving up the target.
TEST_F(StageOperationTest, ADroppedGuardWithoutARuntimeAbandonsTheOperation) {
  auto op = make_op();
  ASSERT_TRUE(register_stage_operation("op1", op));
  { StageOperationGuard dropped("op1", op); }
  EXPECT_TRUE(op->is_cancelled());
  EXPECT_EQ(op->state(), StageOperationState::Abandoned);
  EXPECT_EQ(first_listed("state"), R"("abandoned")");
  EXPECT_EQ(text_of(command("cmd:cancel_stage_resources",
                            R"({"operationId":"op1","targetStorage":"primary"})")),
            "error: Staging stop not confirmed for op1; the target remains retained");
}

// Waiting here keeps the runtime going until the cleanup started by the dropped guard has settled
// the operation; test::run would otherwise return as soon as the guard was gone.
rt::Awaitable<void> drop_guard_on_runtime(std::shared_ptr<StageOperation> op) {
  { StageOperationGuard dropped("op1", op); }
  co_await op->wait_stopped();
}

TEST_F(StageOperationTest, ADroppedGuardOnARuntimeIsReapedOnceIdle) {
  auto op = make_op();
  ASSERT_TRUE(register_stage_operation("op1", op));
  test::run(drop_guard_on_runtime(op));
  EXPECT_EQ(op->state(), StageOperationState::Finished);
  EXPECT_EQ(find_stage_operation("op1"), nullptr);
}

// One command payload with the exact reply and the gate state expected after it.
struct PressureCase {
  std::string_view payload;
  std::string_view reply;
  std::uint64_t gate_floor;
  bool gate_pressure;
};

// While pressure is active, throttled mode needs a positive floor; a floor of 0 or none turns it
// strict, and so does the unrecognised spelling "Throttled", whose floor of 7 is dropped. Inactive
// pressure keeps the mode and floor as sent, so 9 reaches the gate.
TEST_F(StageOperationTest, InferencePressureSetsTheGateByTheEffectiveMode) {
  for (const PressureCase& c : std::initializer_list<PressureCase>{
           {R"({"active":true,"mode":"throttled","floorBytesPerSecond":0})",
            R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0, true},
           {R"({"active":true,"mode":"throttled"})",
            R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0, true},
           {R"({"active":true,"mode":"Throttled","floorBytesPerSecond":7})",
            R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", 0, true},
           {R"({"active":false,"mode":"throttled","floorBytesPerSecond":9})",
            R"({"active":false,"mode":"throttled","floorBytesPerSecond":9})", 9, false},
           {R"({"active":true})", R"({"active":true,"mode":"strict","floorBytesPerSecond":null})",
            0, true},
           {R"({"mode":"strict"})", "error: bad payload: missing field `active`", 0, false}}) {
    SCOPED_TRACE(c.payload);
    // The gate keeps its state between commands. Without this reset the last case, whose payload
    // is refused, would see the pressure set by the case before it.
    cache::reset_traffic_gate_for_testing();
    EXPECT_EQ(text_of(command("cmd:update_inference_pressure", c.payload)), c.reply);
    const auto gate = cache::traffic_gate_fields();
    EXPECT_EQ(gate.floor, c.gate_floor);
    EXPECT_EQ(gate.controller_pressure, c.gate_pressure);
  }
  cache::reset_traffic_gate_for_testing();
}

TEST_F(StageOperationTest, PressureReleasedResumesAWaitingTransfer) {
  // The fixture resets only operations, so the gate is reset here and again at the end; pressure
  // left on would pause transfers in later tests.
  cache::reset_traffic_gate_for_testing();
  test::run([]() -> rt::Awaitable<void> {
    modules::staging::StagingModule module;
    link::CommandContext ctx;
    json::Value active = *json::parse(R"({"active":true})");
    auto on = co_await module.handle("cmd:update_inference_pressure", std::move(active), ctx);
    EXPECT_TRUE(on.has_value());
    // Spawned, not awaited: this coroutine has to stay free to send the release that lets the wait
    // end.
    auto waiting = rt::spawn(cache::wait_for_transfer_clearance());
    co_await rt::sleep(50ms);
    EXPECT_FALSE(waiting.is_finished()) << "paused while the controller reports pressure";
    json::Value inactive = *json::parse(R"({"active":false})");
    auto off = co_await module.handle("cmd:update_inference_pressure", std::move(inactive), ctx);
    EXPECT_TRUE(off.has_value());
    auto joined = co_await test::timeout(test::kHangLimit, waiting.join());
    EXPECT_TRUE(joined.has_value()) << "active:false woke the transfer";
  }());
  cache::reset_traffic_gate_for_testing();
}

}  // namespace operation_tests
}  // namespace tarn::staging
