// The stage command's course: registration, the target lock raced against a cancel, the
// staging raced against a cancel with its work drained, and the clean-up every path ends with.
// Model and image staging are stand-ins that record what they were asked.
#include "staging/stage_command.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/io_context.hpp>

#include "cache/ownership.hpp"
#include "link/module.hpp"
#include "staging/inventory.hpp"
#include "support/queued_events.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

using namespace std::chrono_literals;

// Serves as both the content of refs/main and the snapshot directory's name, so finding it in the
// inventory text shows that the staged revision was listed.
constexpr std::string_view kStagedRev = "89abcdef0123456789abcdef0123456789abcdef";

// Both arguments go into the JSON as they are, without escaping. The extra text is one or more
// whole members without a leading comma: "a":1 becomes ,"a":1 before the closing brace.
std::string stage_payload(std::string_view storage = "primary", std::string_view extra = "") {
  return R"({"model":{"hfRepo":"org/m","source":"hub","downloadable":false},"targetStorage":")" +
         std::string(storage) + R"(","operationId":"op1","maxConnections":0)" +
         std::string(extra.empty() ? "" : ",") + std::string(extra) + "}";
}

std::string inventory_rows_text() {
  json::Array rows;
  for (const json::Object& row : inventory_snapshot().rows) rows.push_back(row);
  return json::write(json::Value(std::move(rows)));
}

// Takes the condition by value, so the callable lives in the coroutine's frame across the sleeps.
// There is no time limit: a condition that never comes true hangs the test.
rt::Awaitable<void> until(std::function<bool()> done) {
  while (!done()) co_await rt::sleep(5ms);
}

class StageWorld {
 public:
  StageWorld() {
    std::filesystem::create_directories(cache_dir());
    ctx_.worker_id = "node-1";
    ctx_.events = link::EventSender::make_queue(io_.get_executor(), 256);
    // The table of running operations is shared by the whole process, so an op1 left by another
    // test would make this one's stage a duplicate.
    reset_stage_operations_for_testing();
  }
  ~StageWorld() { reset_stage_operations_for_testing(); }

  std::filesystem::path cache_dir() const { return tmp_ / "cache"; }

  // What a staged org/m looks like in the cache.
  void write_staged_repo() const {
    // This is the Hugging Face hub cache layout: refs/main names a commit, and the files lie under
    // snapshots in a directory of that name.
    const auto repo = cache_dir() / "hub" / "models--org--m";
    test::write_text(repo / "refs" / "main", std::string(kStagedRev));
    test::write_text(repo / "snapshots" / std::string(kStagedRev) / "config.json", "{}");
  }

  StageCommandServices services() {
    StageCommandServices s;
    s.target = ctx_.event_target();
    s.manifest_path = tmp_ / "manifest.json";
    s.stage_model = [this](const StageResourcesPayload& p, std::shared_ptr<StageOperation> op)
        -> rt::Awaitable<std::expected<void, health::CommandError>> {
      model_calls.fetch_add(1);
      // Taken during the call, because the operation is gone from the list once the stage has
      // replied.
      listed_while_staging = json::write(list_stage_operations());
      // A test's own body replaces the default wholly: nothing is written to the cache unless that
      // body does it.
      if (model_body) co_return co_await model_body(p, std::move(op));
      write_staged_repo();
      co_return std::expected<void, health::CommandError>{};
    };
    s.stage_image = [this](std::string image, std::optional<engine::LanRegistrySource>,
                           std::optional<std::string> operation_id)
        -> rt::Awaitable<std::expected<std::string, health::CommandError>> {
      // Recorded before the error check, so a failing pull is noted too. A missing operation id
      // shows as "-".
      images.push_back(image + "@" + operation_id.value_or("-"));
      if (image_error) co_return std::unexpected(*image_error);
      co_return image;
    };
    return s;
  }

  // The worker:activity payloads queued so far, as text.
  std::vector<std::string> activities() {
    std::vector<std::string> out;
    for (const json::Value& v : test::take_queued_payloads(ctx_.events, "worker:activity"))
      out.push_back(json::write(v));
    return out;
  }

  // Atomic because the stage runs on the runtime's threads while a test may look at the count.
  std::atomic<int> model_calls{0};
  // A plain string, so read it only after block_on has returned.
  std::string listed_while_staging;
  std::function<rt::Awaitable<std::expected<void, health::CommandError>>(
      const StageResourcesPayload&, std::shared_ptr<StageOperation>)>
      model_body;
  std::vector<std::string> images;
  std::optional<health::CommandError> image_error;

 private:
  // Declared first because the two environment entries below build their paths from it. Members
  // are destroyed in reverse order, so the directory also outlasts them.
  test::TempDir tmp_;
  test::ScopedEnv cache_env_{"TARN_CACHE_HOST_PATH", (tmp_ / "cache").string()};
  test::ScopedEnv manifest_env_{"TARN_MANIFEST_PATH", (tmp_ / "manifest.json").string()};
  // Must stay above ctx_, whose event queue is made with this context's executor.
  boost::asio::io_context io_;
  link::CommandContext ctx_;
};

// The closing message of a registered stage, whether it succeeded, failed or was canceled. The
// tests compare the whole list against this one entry, so a second message or a missing one fails
// them.
constexpr std::string_view kCleared = R"({"nodeId":"node-1","operationId":"op1","activity":null})";

TEST(StageCommand, StagesModelThenImageUnderARegisteredOperation) {
  StageWorld w;
  rt::Runtime runtime(2, 4);
  auto r = runtime.block_on(stage_resources(
      stage_payload("primary", R"("engine":{"dockerImage":"img:1"})"), w.services()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::write(*r), R"({"staged":true})");
  // The payload asks for maxConnections 0, and the running operation shows 8.
  EXPECT_EQ(w.listed_while_staging,
            R"({"operations":[{"operationId":"op1","maxBytesPerSecond":null,)"
            R"("maxConnections":8,"state":"running"}]})");
  EXPECT_EQ(json::write(list_stage_operations()), R"({"operations":[]})");
  EXPECT_EQ(w.images, std::vector<std::string>{"img:1@op1"});
  EXPECT_EQ(w.activities(), std::vector<std::string>{std::string(kCleared)});
  // The inventory lists the revision by the time the reply is made.
  const std::string rows = inventory_rows_text();
  EXPECT_NE(rows.find(kStagedRev), std::string::npos) << rows;
  // The target is free again.
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);
  // The lock can be taken only if the stage let go of the target before it replied.
  EXPECT_TRUE(lock->try_lock());
}

TEST(StageCommand, RefusalsBeforeRegistrationSendNothing) {
  StageWorld w;
  // The running operation is for org/x and the new stage for org/m, so only the shared id op1 can
  // cause the refusal.
  auto other = StageOperation::make({"org/x", TargetStorage::Primary}, std::nullopt, std::nullopt);
  ASSERT_TRUE(register_stage_operation("op1", other));
  rt::Runtime runtime(2, 4);
  auto dup = runtime.block_on(stage_resources(stage_payload(), w.services()));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().to_string(), "stage operation op1 is already running");
  // A refused duplicate must not clean up an entry that it did not register.
  EXPECT_EQ(find_stage_operation("op1"), other) << "the running operation stays";
  // The id op2 is free, so this refusal is about the missing model alone.
  auto bad = runtime.block_on(stage_resources(R"({"operationId":"op2"})", w.services()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "bad payload: missing field `model`");
  EXPECT_EQ(w.model_calls.load(), 0);
  EXPECT_TRUE(w.activities().empty());
}

TEST(StageCommand, CancelWhileWaitingForTheTargetLeavesTheHolderAlone) {
  StageWorld w;
  rt::Runtime runtime(2, 4);
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);
  // Taken before the stage starts, so the stage can get no further than waiting for the target.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  // The closure needs a name: a coroutine lambda reads its captures from the closure object, which
  // must live until block_on returns.
  auto body = [&]() -> rt::Awaitable<health::CommandResult> {
    auto task = rt::spawn(stage_resources(stage_payload(), w.services()));
    // Registration comes before the wait for the target, so the operation can be found, and
    // canceled, while the lock is held elsewhere.
    co_await until([] { return find_stage_operation("op1") != nullptr; });
    EXPECT_EQ(json::write(list_stage_operations()),
              R"({"operations":[{"operationId":"op1","maxBytesPerSecond":null,)"
              R"("maxConnections":8,"state":"running"}]})");
    find_stage_operation("op1")->cancel();
    auto ended = co_await task.join();
    co_return std::move(*ended);
  };
  auto r = runtime.block_on(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Model transfer canceled by the operator");
  EXPECT_EQ(find_stage_operation("op1"), nullptr);
  EXPECT_EQ(w.model_calls.load(), 0);
  EXPECT_FALSE(lock->try_lock()) << "the other holder keeps the target";
  EXPECT_EQ(w.activities(), std::vector<std::string>{std::string(kCleared)});
}

TEST(StageCommand, CancelMidTransferRepliesAfterTheWorkDrained) {
  StageWorld w;
  rt::Runtime runtime(2, 4);
  // Shared ownership, because the piece runs as a task of its own and can outlive the body that
  // started it.
  auto piece_ended = std::make_shared<std::atomic<bool>>(false);
  auto piece_holds_work = std::make_shared<std::atomic<bool>>(false);
  auto release_piece = std::make_shared<rt::Notify>();
  w.model_body = [piece_ended, piece_holds_work, release_piece](const StageResourcesPayload&,
                                                                std::shared_ptr<StageOperation> op)
      -> rt::Awaitable<std::expected<void, health::CommandError>> {
    // The guard marks work in progress on the operation. The stage's reply after a cancel waits
    // until it is released.
    auto work = op->begin_work();
    if (!work) {
      ADD_FAILURE() << "the operation refused work before the cancel: " << work.error();
      co_return std::expected<void, health::CommandError>{};
    }
    piece_holds_work->store(true);
    // A piece that runs on its own, as a blocking copy does, until it is let go.
    auto piece = [](StageWorkGuard guard, std::shared_ptr<std::atomic<bool>> ended,
                    std::shared_ptr<rt::Notify> release) -> rt::Awaitable<void> {
      // The lambda captures nothing. Its guard, flag and notifier are parameters, so they live in
      // the coroutine's own frame after the closure has gone with the canceled body.
      auto ticket = release->enroll(co_await rt::asio::this_coro::executor);
      co_await ticket.wait();
      // Set while the guard is still held. The guard goes only when this frame ends, so a reply
      // that waited for it must find the flag true.
      ended->store(true);
      (void)guard;
    };
    // The guard moves into the piece, so ending the body by a cancel does not release it.
    rt::spawn(piece(std::move(*work), piece_ended, release_piece));
    // Keeps the transfer unfinished, so that only the cancel can end it within the test's time.
    co_await rt::sleep(std::chrono::hours(1));
    co_return std::expected<void, health::CommandError>{};
  };
  auto body = [&]() -> rt::Awaitable<health::CommandResult> {
    auto task = rt::spawn(stage_resources(stage_payload(), w.services()));
    // Cancel only once the piece holds its work: counting the call is not enough, the body may
    // not have begun yet.
    co_await until([&] { return piece_holds_work->load(); });
    find_stage_operation("op1")->cancel();
    // Gives a reply that does not wait the time to show itself. On a slow machine the check may
    // miss such a reply, but it can't fail a stage that does wait.
    co_await rt::sleep(50ms);
    EXPECT_FALSE(task.is_finished()) << "the reply waits for the running piece";
    release_piece->notify_waiters();
    auto ended = co_await task.join();
    co_return std::move(*ended);
  };
  auto r = runtime.block_on(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Model transfer canceled by the operator");
  EXPECT_TRUE(piece_ended->load());
  EXPECT_EQ(find_stage_operation("op1"), nullptr);
  EXPECT_EQ(w.activities(), std::vector<std::string>{std::string(kCleared)});
}

TEST(StageCommand, ImageFailureKeepsTheStagedModel) {
  StageWorld w;
  w.image_error = health::CommandError::message("pull failed");
  rt::Runtime runtime(2, 4);
  auto r = runtime.block_on(stage_resources(
      stage_payload("primary", R"("engine":{"dockerImage":"img:2"})"), w.services()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "pull failed");
  EXPECT_TRUE(std::filesystem::exists(w.cache_dir() / "hub" / "models--org--m" / "refs" / "main"));
  const std::string rows = inventory_rows_text();
  // The inventory has to list the new revision even though the command as a whole failed.
  EXPECT_NE(rows.find(kStagedRev), std::string::npos) << rows;
  EXPECT_EQ(w.activities(), std::vector<std::string>{std::string(kCleared)});
}

TEST(StageCommand, OnlyThePrimaryTargetChecksTheModelsCache) {
  StageWorld w;
  std::filesystem::remove_all(w.cache_dir());
  // A regular file in the directory's place can't be listed by any user, so the result does not
  // depend on the permissions the test runs with.
  test::write_text(w.cache_dir(), "not a directory");
  w.model_body = [](const StageResourcesPayload&, std::shared_ptr<StageOperation>)
      -> rt::Awaitable<std::expected<void, health::CommandError>> {
    co_return std::expected<void, health::CommandError>{};
  };
  rt::Runtime runtime(2, 4);
  auto primary = runtime.block_on(stage_resources(stage_payload("primary"), w.services()));
  ASSERT_FALSE(primary);
  EXPECT_EQ(primary.error().to_string(),
            "Models cache \"" + w.cache_dir().string() + "\" is not readable by the worker.");
  EXPECT_EQ(w.model_calls.load(), 0);
  // The payload carries op1 again, so this also shows that the refused stage left no registration
  // behind. The cache is still broken, but shared storage does not look at it.
  auto shared = runtime.block_on(stage_resources(stage_payload("shared"), w.services()));
  ASSERT_TRUE(shared) << shared.error().to_string();
  EXPECT_EQ(w.model_calls.load(), 1);
}

}  // namespace
}  // namespace tarn::staging
