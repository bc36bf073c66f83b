/*
 * Sends cancel commands to the staging module as JSON and checks the reply text together with what
 * is left on disk. The fixture points the cache, shared origin and manifest variables at a temp
 * directory; cancel() runs the handler to its end and text_of() turns a reply or an error into one
 * string to compare. Purge tests lay out leftovers below the hub first, and the blocking tests
 * hold a target lock or register an operation. Registered operations would outlive a test, so the
 * registry is reset around each fixture test. Where an operation is stopped, the test itself plays
 * the stage command that finishes it.
 */
#include "staging/cancel.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "modules/staging/staging_module.hpp"
#include "staging/operation.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace cancel_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRev = "0123456789abcdef0123456789abcdef01234567";

// A primary cache and a path origin under a temp dir, with no manifest.
class StageCancelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_stage_operations_for_testing();
    fs::create_directories(hub());
    fs::create_directories(shared_root());
    ctx.manifest_path = tmp / "manifest.json";
  }
  void TearDown() override { reset_stage_operations_for_testing(); }

  fs::path primary_root() const { return tmp / "cache"; }
  fs::path shared_root() const { return tmp / "shared"; }
  fs::path hub() const { return primary_root() / "hub"; }

  // A repository with refs/main and its snapshot directory.
  void complete_repo(const fs::path& dir) {
    test::write_text(dir / "refs/main", std::string(kRev));
    fs::create_directories(dir / "snapshots" / std::string(kRev));
  }

  // On a fresh runtime, or on `runtime` when the test needs it to outlive the call.
  link::HandlerResult cancel(std::string_view payload, rt::Runtime* runtime = nullptr) {
    modules::staging::StagingModule module;
    // The parse result is dereferenced unchecked, so callers must pass valid JSON. The handler
    // gets both the parsed value and the raw text.
    link::RawPayload raw(*json::parse(payload), std::string(payload));
    auto handled = module.handle_raw("cmd:cancel_stage_resources", std::move(raw), ctx);
    if (runtime) return runtime->block_on(std::move(handled));
    return test::run(std::move(handled));
  }

  static std::string text_of(const link::HandlerResult& r) {
    return r ? json::write(*r) : "error: " + r.error().to_string();
  }

  test::TempDir tmp;
  // Members are built in order and destroyed in reverse: the variables need tmp's path, and their
  // guards end before the directory's does.
  test::ScopedEnv manifest_env{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  test::ScopedEnv cache_env{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv shared_env{"TARN_MODELS_SHARED_PATH", (tmp / "shared").string()};
  link::CommandContext ctx;
};

std::string stop_status(bool found, std::string_view cleanup) {
  // Doubled braces are fmt escapes for single ones: stop_status(false, "absent") gives
  // {"acknowledged":true,"stopped":true,"found":false,"cleanup":"absent"}.
  return fmt::format(R"({{"acknowledged":true,"stopped":true,"found":{},"cleanup":"{}"}})", found,
                     cleanup);
}

// A cancel for an id that is not registered still reports stopped, with found false, so repeating
// a cancel is no error. The storage field is required even when no purge is asked for.
TEST_F(StageCancelTest, AnUnknownIdIsStoppedAlready) {
  EXPECT_EQ(text_of(cancel(R"({"operationId":"op9","targetStorage":"primary"})")),
            stop_status(false, "not_requested"));
  EXPECT_EQ(text_of(cancel(R"({"operationId":"op9"})")),
            "error: bad payload: missing field `targetStorage`");
}

TEST_F(StageCancelTest, PurgeRemovesLeftoversAndKeepsACompleteRepository) {
  const fs::path repo = hub() / "models--org--m";
  complete_repo(repo);
  test::write_text(hub() / ".staging-tmp/models--org--m/part", "x");
  test::write_text(hub() / "models--org--m.staging-tmp/a", "x");
  test::write_text(hub() / "models--org--m.staging-tmp-origin/b", "x");
  // The hex escape ends at the slash, leaving the single byte 0xff, which no UTF-8 text contains;
  // the leftover must be found all the same.
  test::write_text(hub() / "models--org--m.staging-tmp\xff/c", "x");
  test::write_text(fs::path(hub() / "models--org--m.staging-tmp").string() + ".tarn.lock", "{}");
  fs::create_directories(hub() / "models--org--other.staging-tmp");
  EXPECT_EQ(
      text_of(cancel(
          R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m"})")),
      stop_status(false, "purged"));
  EXPECT_TRUE(fs::exists(repo / "refs/main")) << "a complete repository stays";
  EXPECT_FALSE(fs::exists(hub() / ".staging-tmp/models--org--m"));
  // The parent is shared with the stagings of other repositories, so only this one's entry below
  // it goes.
  EXPECT_TRUE(fs::exists(hub() / ".staging-tmp"));
  EXPECT_FALSE(fs::exists(hub() / "models--org--m.staging-tmp"));
  EXPECT_FALSE(fs::exists(hub() / "models--org--m.staging-tmp-origin"));
  EXPECT_FALSE(fs::exists(hub() / "models--org--m.staging-tmp\xff")) << "a name not in UTF-8";
  EXPECT_FALSE(fs::exists(hub() / "models--org--m.staging-tmp.tarn.lock"))
      << "the leftover's ownership record goes with it";
  EXPECT_TRUE(fs::exists(hub() / "models--org--other.staging-tmp")) << "another repository's";
}

TEST_F(StageCancelTest, PurgeRemovesAnIncompleteRepositoryWithItsRecord) {
  const fs::path repo = hub() / "models--org--m";
  test::write_text(repo / "blobs/b", "x");
  // With no refs/main the repository is incomplete. The record beside it marks it as the worker's;
  // an incomplete folder without one is left alone as another tool's.
  test::write_text(hub() / "models--org--m.tarn.lock", "{}");
  EXPECT_EQ(
      text_of(cancel(
          R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m"})")),
      stop_status(false, "purged"));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(hub() / "models--org--m.tarn.lock"));
}

TEST_F(StageCancelTest, NothingToPurgeIsAbsentAndLinksAreNeverFollowed) {
  EXPECT_EQ(
      text_of(cancel(
          R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m"})")),
      stop_status(false, "absent"));
  // Leftover-shaped links to directories elsewhere: neither the links nor their targets go.
  const fs::path outside = tmp / "outside";
  test::write_text(outside / "keep", "x");
  // The links cover three places that can hold something to purge: the leftover beside the
  // repository, the repository itself, and the parent of staged trees.
  fs::create_directory_symlink(outside, hub() / "models--org--m.staging-tmp");
  fs::create_directory_symlink(outside, hub() / "models--org--m");
  fs::create_directory_symlink(outside, hub() / ".staging-tmp");
  EXPECT_EQ(
      text_of(cancel(
          R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m"})")),
      stop_status(false, "absent"));
  EXPECT_TRUE(fs::is_symlink(hub() / "models--org--m.staging-tmp"));
  EXPECT_TRUE(fs::is_symlink(hub() / "models--org--m"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(StageCancelTest, AHeldOrRegisteredTargetBlocksThePurge) {
  fs::create_directories(hub() / "models--org--m.staging-tmp");
  const std::string purge =
      R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m"})";
  {
    // The scope ends the hold before the second case, so the later "blocked" comes from the
    // registered operation alone.
    auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
    ASSERT_TRUE(lock);
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(text_of(cancel(purge)), stop_status(false, "blocked"));
  }
  auto waiting = StageOperation::make(ModelTarget{"org/m", TargetStorage::Primary}, {}, {});
  // The id op2 differs from the cancelled op1; what blocks the purge is the same repository and
  // storage, not the id.
  ASSERT_TRUE(register_stage_operation("op2", waiting));
  EXPECT_EQ(text_of(cancel(purge)), stop_status(false, "blocked"));
  EXPECT_TRUE(fs::exists(hub() / "models--org--m.staging-tmp")) << "nothing removed";
  // Once that operation finished, the purge runs.
  finish_stage_operation("op2", waiting);
  EXPECT_EQ(text_of(cancel(purge)), stop_status(false, "purged"));
}

// A NUL ends the path where the lock's key goes on: "org/m\0x" would purge org/m's directory
// while org/m's own lock is held by its stage. Every control character is refused before any
// lock or path is formed.
TEST_F(StageCancelTest, ARepositoryIdWithAControlCharacterIsRefusedBeforeAnyLockOrPath) {
  test::write_text(hub() / "models--org--m/blobs/b", "x");
  test::write_text(hub() / "models--org--m.staging-tmp/a", "x");
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  // Raw strings keep the backslash, so the JSON parser makes the control character, not the C++
  // compiler. The cases take in NUL at the end and in the middle, 0x1f as the last one below the
  // space, DEL and a newline.
  for (std::string_view repo : {R"(org/m\u0000x)", R"(org/m\u0000)", R"(org/m\u001f)",
                                R"(org/m\u007f)", R"(org/m\n)", R"(org\u0000/m)"}) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(text_of(cancel(fmt::format(
                  R"({{"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"{}"}})",
                  repo))),
              "error: bad payload: repoId must not hold control characters");
  }
  EXPECT_TRUE(fs::exists(hub() / "models--org--m/blobs/b"));
  EXPECT_TRUE(fs::exists(hub() / "models--org--m.staging-tmp/a"));
  // The same id without the character purges once the lock is free.
  held.reset();
  EXPECT_EQ(
      text_of(cancel(
          R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m"})")),
      stop_status(false, "purged"));
}

TEST_F(StageCancelTest, PurgeOfTheSharedCacheUsesAPathOrigin) {
  ctx.worker_id = "node-1";
  // The leftover's name ends in the worker id set above, which marks it as this node's own tree in
  // a cache that other nodes write to as well.
  test::write_text(shared_root() / "hub/models--org--m.staging-tmp.writer-node-1/a", "x");
  EXPECT_EQ(text_of(cancel(
                R"({"operationId":"op1","targetStorage":"shared","purge":true,"repoId":"org/m"})")),
            stop_status(false, "purged"));
  EXPECT_FALSE(fs::exists(shared_root() / "hub/models--org--m.staging-tmp.writer-node-1"));

  // Overrides the fixture's value with an unset variable; with no manifest either, no path origin
  // is left to purge.
  test::ScopedEnv no_origin("TARN_MODELS_SHARED_PATH", std::nullopt);
  EXPECT_EQ(text_of(cancel(
                R"({"operationId":"op1","targetStorage":"shared","purge":true,"repoId":"org/m"})")),
            "error: shared purge requires a writable mounted-path origin on this node");
}

TEST_F(StageCancelTest, APurgeWithoutARepositoryStopsTheOperationFirst) {
  struct Case {
    std::string_view payload;
    std::string_view error;
  };
  // A missing id, a blank one and one with a NUL are each refused with their own error, yet the
  // operation must have finished by the time that error is returned.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"operationId":"op1","targetStorage":"primary","purge":true})",
           "error: bad payload: repoId is required when purge is true"},
          {R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"  "})",
           "error: purge_repo_required: a repo id is required"},
          {R"({"operationId":"op1","targetStorage":"primary","purge":true,"repoId":"org/m\u0000x"})",
           "error: bad payload: repoId must not hold control characters"}}) {
    SCOPED_TRACE(c.payload);
    // The completing thread may still be waking the cancel's waiter after the cancel saw the
    // operation finish; that waiter belongs to this runtime, which must outlive the thread.
    rt::Runtime runtime(2, 4);
    auto op = StageOperation::make(ModelTarget{"org/m", TargetStorage::Primary}, {}, {});
    ASSERT_TRUE(register_stage_operation("op1", op));
    auto guard = std::make_shared<StageOperationGuard>("op1", op);
    // The stage command's end: it completes once it sees the cancel.
    std::thread command([guard, op] {
      // The limit lets the thread complete the operation even when no cancel arrives, so the join
      // below cannot hang.
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!op->is_cancelled() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
      guard->complete();
    });
    EXPECT_EQ(text_of(cancel(c.payload, &runtime)), c.error);
    command.join();
    EXPECT_EQ(op->state(), StageOperationState::Finished);
    EXPECT_EQ(find_stage_operation("op1"), nullptr);
  }
}

// The references must outlive the spawned task; the result slot is shared, so the task can still
// write it if the caller has given up waiting.
rt::Awaitable<void> cancel_into(modules::staging::StagingModule& module,
                                const link::CommandContext& ctx,
                                std::shared_ptr<link::HandlerResult> out) {
  json::Value payload = *json::parse(R"({"operationId":"op1","targetStorage":"primary"})");
  *out = co_await module.handle("cmd:cancel_stage_resources", std::move(payload), ctx);
}

TEST_F(StageCancelTest, CancelReturnsOnlyAfterTheOperationsWorkEnded) {
  auto op = StageOperation::make(ModelTarget{"org/m", TargetStorage::Primary}, {}, {});
  ASSERT_TRUE(register_stage_operation("op1", op));
  modules::staging::StagingModule module;
  auto result = std::make_shared<link::HandlerResult>();
  // The closure is a temporary that lives until run() returns, so the captures stay valid across
  // the coroutine's suspensions.
  test::run([&]() -> rt::Awaitable<void> {
    auto guard = std::make_unique<StageOperationGuard>("op1", op);
    auto begun = op->begin_work();
    // EXPECT, because a failed ASSERT does a plain return, which a coroutine may not contain; the
    // `if` below covers the failure.
    EXPECT_TRUE(begun.has_value());
    std::optional<StageWorkGuard> work;
    if (begun) work.emplace(std::move(*begun));
    auto cancelling = rt::spawn(cancel_into(module, ctx, result));
    // Waits until the cancel has reached the operation, so the guard is dropped with the cancel
    // already under way.
    co_await op->cancelled();
    guard.reset();  // the stage command dropped: its reaper waits for the work
    // Gives a reply sent too early the time to show up; the held work piece must keep the cancel
    // waiting.
    co_await rt::sleep(50ms);
    EXPECT_FALSE(cancelling.is_finished()) << "the work piece is still in flight";
    work.reset();
    auto joined = co_await test::timeout(test::kHangLimit, cancelling.join());
    EXPECT_TRUE(joined.has_value());
  }());
  EXPECT_EQ(text_of(*result), stop_status(true, "not_requested"));
  EXPECT_EQ(op->state(), StageOperationState::Finished);
  EXPECT_EQ(find_stage_operation("op1"), nullptr) << "the id is free again";
}

TEST(StagePurge, RemovalOnlyTakesRealDirectories) {
  test::TempDir tmp;
  EXPECT_EQ(remove_purged_repo_dir(tmp / "missing"), false);
  test::write_text(tmp / "file", "x");
  EXPECT_EQ(remove_purged_repo_dir(tmp / "file"), false);
  EXPECT_TRUE(fs::exists(tmp / "file"));
  test::write_text(tmp / "dir/inner/f", "x");
  fs::create_directory_symlink(tmp / "dir", tmp / "link");
  // The link is tried while its target still exists, so the next check can show that the target
  // was not emptied through it.
  EXPECT_EQ(remove_purged_repo_dir(tmp / "link"), false);
  EXPECT_TRUE(fs::exists(tmp / "dir/inner/f"));
  EXPECT_EQ(remove_purged_repo_dir(tmp / "dir"), true);
  EXPECT_FALSE(fs::exists(tmp / "dir"));
  // A space and a tab count as no id, which is an error, unlike the plain false for a path that is
  // not a real directory.
  auto blank = purge_staged_repo(tmp.path(), " \t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().to_string(), "purge_repo_required: a repo id is required");
}

}  // namespace cancel_tests
}  // namespace tarn::staging
