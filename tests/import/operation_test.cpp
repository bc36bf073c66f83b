/*
 * Exercises the life of one import operation and the registry that admits it. Waiters are spawned
 * on a one-thread runtime and parked before the test cancels or finishes the operation, then
 * joined under a time limit so that a lost wake-up fails instead of hanging. The registry test
 * checks that an equal plan joins the running operation and any other is refused. The last test
 * fixes the texts and details the error variants carry.
 */
#include "import/operation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::import {
namespace {

using namespace std::chrono_literals;

// Two plans made with the same id compare equal. The two unit ids are there so that a test can
// swap them.
ImportPlan plan_named(std::string id) {
  ImportPlan p;
  p.operation_id = std::move(id);
  p.path = "/srv/hub";
  p.selected_unit_ids = {"a", "b"};
  return p;
}

// Lets every task queued on a one-thread runtime run until it waits: the order comes from
// the runtime's queue, not from a clock.
rt::Awaitable<void> let_others_run() {
  // Each post puts this coroutine behind the handlers already queued. Several rounds are needed
  // because a spawned task may take more than one step before it waits.
  for (int i = 0; i < 8; ++i) {
    co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::asio::use_awaitable);
  }
}

// Takes the pointer by value, so the coroutine's frame keeps the operation alive while it waits.
rt::Awaitable<ImportResult> result_of(std::shared_ptr<ImportOperation> op) {
  co_return co_await op->wait_result();
}

rt::Awaitable<void> cancellation_of(std::shared_ptr<ImportOperation> op) {
  co_await op->cancelled();
}

// The task's result, or none when it did not end within the limit or ended without one.
template <class T>
rt::Awaitable<std::optional<T>> outcome_of(const rt::Task<T>& task) {
  // Two layers can be empty: the outer one when the time limit passed, the inner one when the task
  // ended without a value.
  auto joined = co_await test::timeout(test::kHangLimit, task.join());
  if (!joined || !joined->has_value()) co_return std::nullopt;
  co_return std::move(**joined);
}

rt::Awaitable<bool> ended(const rt::Task<void>& task) {
  auto joined = co_await test::timeout(test::kHangLimit, task.join());
  co_return joined && joined->has_value();
}

// A cancel must reach all waiters parked at that moment, and also one that starts to wait
// afterwards.
TEST(ImportOperation, CancelWakesWaitersFromBeforeAndAfterIt) {
  auto op = std::make_shared<ImportOperation>(plan_named("op"));
  test::run(
      [](std::shared_ptr<ImportOperation> op) -> rt::Awaitable<void> {
        auto early = rt::spawn(cancellation_of(op));
        auto early_too = rt::spawn(cancellation_of(op));
        co_await let_others_run();
        // Without this check the test could pass with waiters that had not yet begun to wait, and
        // the wake-up would go untested.
        EXPECT_FALSE(early.is_finished()) << "the waiter must be parked before the cancel";
        EXPECT_FALSE(op->is_cancelled());
        op->cancel();
        op->cancel();  // a second cancel changes nothing
        EXPECT_TRUE(co_await ended(early));
        EXPECT_TRUE(co_await ended(early_too));
        EXPECT_TRUE(co_await test::timeout(test::kHangLimit, op->cancelled()))
            << "a late waiter returns at once";
        EXPECT_TRUE(op->is_cancelled());
        EXPECT_EQ(check_import_cancelled(*op).error().to_string(), kImportCanceledText);
      }(op),
      1);
}

// One finish() serves two parked waiters and a late one, so the result must stay in the operation
// and not be moved out to the first reader.
TEST(ImportOperation, WaitersBeforeAndAfterTheResultGetEqualCopiesOfIt) {
  auto op = std::make_shared<ImportOperation>(plan_named("op"));
  test::run(
      [](std::shared_ptr<ImportOperation> op) -> rt::Awaitable<void> {
        auto first = rt::spawn(result_of(op));
        auto second = rt::spawn(result_of(op));
        co_await let_others_run();
        EXPECT_FALSE(first.is_finished());
        op->finish(json::Value(json::Object{{"published", 2}}));
        auto a = co_await outcome_of(first);
        auto b = co_await outcome_of(second);
        if (!a || !b || !a->has_value() || !b->has_value()) {
          ADD_FAILURE() << "both waiters must get the result";
          co_return;
        }
        // The first star opens the optional from the join, the second the expected inside it, so
        // the JSON values themselves are compared.
        EXPECT_EQ(**a, **b);
        EXPECT_EQ(json::write(**a), R"({"published":2})");
        auto late = co_await test::timeout(test::kHangLimit, op->wait_result());
        EXPECT_TRUE(late && *late == *a) << "after the result a waiter returns at once";
      }(op),
      1);
}

// Whatever finish() is given first is final: neither a later success nor a cancel may replace it.
TEST(ImportOperation, AFailureIsSharedAndALateCancelLeavesTheResult) {
  auto op = std::make_shared<ImportOperation>(plan_named("op"));
  test::run(
      [](std::shared_ptr<ImportOperation> op) -> rt::Awaitable<void> {
        auto first = rt::spawn(result_of(op));
        auto second = rt::spawn(result_of(op));
        co_await let_others_run();
        op->finish(std::unexpected(
            std::make_shared<const ModelImportError>(ModelImportError::mismatch("size changed"))));
        op->finish(json::Value(json::Object{}));  // the first result stays
        op->cancel();
        auto a = co_await outcome_of(first);
        auto b = co_await outcome_of(second);
        if (!a || !b || a->has_value() || b->has_value()) {
          ADD_FAILURE() << "both waiters must get the failure";
          co_return;
        }
        // Compares addresses, not texts: the failure is held by shared_ptr and both waiters get
        // the same object.
        EXPECT_EQ(a->error().get(), b->error().get()) << "one failure, shared";
        EXPECT_EQ(a->error()->kind(), ModelImportError::Kind::Mismatch);
        auto late = co_await op->wait_result();
        // A success here would give "a result", so the comparison fails with a readable text
        // instead of reading an error that is not there.
        EXPECT_EQ(late ? std::string("a result") : late.error()->to_string(), "size changed");
      }(op),
      1);
}

// Follows one registry from empty through one running operation to the next. At most one operation
// is admitted at a time, whatever its id.
TEST(ImportOperationRegistry, JoinsAnEqualPlanAndRefusesEveryOtherWhileOneRuns) {
  ImportOperationRegistry registry;
  auto first = registry.register_or_join(plan_named("op-1"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->started);
  auto again = registry.register_or_join(plan_named("op-1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->started);
  // The same object, so the second caller waits for the same result.
  EXPECT_EQ(again->operation, first->operation);

  // The same units in another order count as a different plan, because the comparison respects
  // order.
  ImportPlan reordered = plan_named("op-1");
  std::swap(reordered.selected_unit_ids[0], reordered.selected_unit_ids[1]);
  EXPECT_EQ(registry.register_or_join(reordered).error().to_string(),
            "model import operation op-1 is already running with a different plan");
  // A new id does not help while op-1 runs; the message names the operation in the way.
  EXPECT_EQ(registry.register_or_join(plan_named("op-2")).error().to_string(),
            "model import operation op-1 is already active on this node");

  EXPECT_EQ(registry.find("op-1"), first->operation);
  EXPECT_EQ(registry.find("op-2"), nullptr);
  EXPECT_EQ(registry.snapshot()->size(), 1u);

  // Has the same id and an equal plan but is another object. Removal goes by address, so a late
  // cleanup for an old operation cannot drop a newer one with the same id.
  auto stale = std::make_shared<ImportOperation>(plan_named("op-1"));
  registry.remove("op-1", stale.get());
  EXPECT_NE(registry.find("op-1"), nullptr) << "only the entry's own operation removes it";
  registry.remove("op-1", first->operation.get());
  EXPECT_EQ(registry.find("op-1"), nullptr);
  // The id refused above is accepted now, so removal also frees the single place.
  auto next = registry.register_or_join(plan_named("op-2"));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->started);
}

// Covers both the rendered text and the cause kept inside, which callers can inspect without
// parsing the text.
TEST(ModelImportError, VariantsRenderTheirTexts) {
  EXPECT_EQ(ModelImportError::task_panicked("hash repository", "boom").to_string(),
            "hash repository: panicked: boom");
  EXPECT_EQ(ModelImportError::task_cancelled("hash repository").to_string(),
            "hash repository: cancelled");
  EXPECT_EQ(ModelImportError::serialize("bad").to_string(),
            "cannot serialize model import result: bad");
  EXPECT_EQ(ModelImportError::cancelled().kind(), ModelImportError::Kind::Cancelled);
  const auto module =
      ModelImportError::module(health::CommandError::bad_payload("path is required"));
  EXPECT_EQ(module.to_string(), "bad payload: path is required");
  EXPECT_EQ(module.module_error()->kind(), health::CommandError::Kind::BadPayload);
  const auto io = ModelImportError::io("cannot read /x: gone", core::IoError::from_errno(ENOENT));
  // The text is the message exactly as given; the errno is not appended and is read through
  // io_error().
  EXPECT_EQ(io.to_string(), "cannot read /x: gone");
  EXPECT_EQ(io.io_error()->os_error(), ENOENT);
  // A weights error passes through with its own text and no prefix.
  EXPECT_EQ(ModelImportError::weights(cache::WeightsError::mismatch("differs")).to_string(),
            cache::WeightsError::mismatch("differs").to_string());
}

}  // namespace
}  // namespace tarn::import
