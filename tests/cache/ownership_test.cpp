// Ownership records, model target locks and the repository change table.
#include <gtest/gtest.h>

#include <optional>

#include "cache/ownership.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compares the whole text, so a changed key order, added white space or a left-out null revision
// would fail, where a comparison of parsed JSON would not notice.
TEST(Ownership, LockRecordIsOneCompactLineInKeyOrder) {
  EXPECT_EQ(lock_record_json_at("a/b", std::nullopt, "worker-1", "import", 100),
            R"({"repo":"a/b","revision":null,"node_id":"worker-1","staged_at":100,)"
            R"("source":"import","by":"tarnwell-worker"})");
  auto now = json::parse(lock_record_json("a/b", std::string(40, 'f'), "w", "seed"));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->at("revision").as_string(), std::string(40, 'f'));
  const auto at = json::as_u64(now->at("staged_at"));
  ASSERT_TRUE(at);
  EXPECT_LE(*at, unix_time_secs());
  // Allows the stamp to be up to five seconds old. The addition is on the stamp's side because
  // subtracting from unsigned times could wrap around.
  EXPECT_GE(*at + 5, unix_time_secs());
}

TEST(Ownership, TheRecordIsASiblingOfTheRepository) {
  test::TempDir hub;
  const fs::path repo = hub / "models--a--b";
  fs::create_directories(repo);
  // The suffix is appended to the directory's full name, which puts the record next to the
  // repository and not in it.
  EXPECT_EQ(repo_lock_path(repo), hub / "models--a--b.tarn.lock");
  test::write_text(repo / ".tarn.lock", "{}");
  EXPECT_FALSE(has_repo_lock(repo)) << "a record inside the repository does not count";
  test::write_text(hub / "target", "{}");
  // A symbolic link in the record's place counts as a record, and removing it must free the
  // repository as well.
  fs::create_symlink(hub / "target", repo_lock_path(repo));
  EXPECT_TRUE(has_repo_lock(repo));
  remove_repo_lock(repo);
  EXPECT_FALSE(has_repo_lock(repo));
  remove_repo_lock(repo);  // a missing record is fine
}

TEST(Ownership, TargetLocksAreSharedPerKindAndRepositoryAndPurgedWhenUnused) {
  {
    auto a1 = model_target_lock(TargetKind::Primary, "a/b");
    auto a2 = model_target_lock(TargetKind::Primary, "a/b");
    auto s = model_target_lock(TargetKind::Shared, "a/b");
    ASSERT_TRUE(a1 && a2 && s);
    // Two handles for one kind and repository share a mutex, and this identity is what makes them
    // exclude each other. The same repository under another kind is locked independently.
    EXPECT_EQ(a1->mutex(), a2->mutex());
    EXPECT_NE(a1->mutex(), s->mutex());

    auto held = a1->try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(a2->try_lock()) << "a held lock refuses";
    held.reset();
    // The guard is a temporary, so the lock is free again at the end of the statement.
    EXPECT_TRUE(a2->try_lock());
  }
  // Both a/b entries lost their last handle with the scope above. This call drops them while
  // adding c/d, which leaves a single entry.
  auto other = model_target_lock(TargetKind::Primary, "c/d");
  {
    // The registry guard lives in its own scope, since the next model_target_lock call needs the
    // registry too.
    auto g = model_target_lock_registry().lock();
    EXPECT_EQ(g->size(), 1u) << "dead entries are purged on the next call";
  }
  auto fresh = model_target_lock(TargetKind::Primary, "a/b");
  ASSERT_TRUE(fresh);
}

// A guard that outlives the handle it came from (an operation holding it, a command whose
// job still runs) keeps the target locked for every later handle, whether taken at once or
// awaited, and releases a mutex that is still alive.
TEST(Ownership, AGuardOutlivingItsHandleKeepsTheTargetLocked) {
  // Declared outside the scope so that it survives the handle that produced it.
  std::optional<ModelTargetLock::Guard> held;
  {
    auto lock = model_target_lock(TargetKind::Primary, "g/h");
    ASSERT_TRUE(lock);
    held = lock->try_lock();
    ASSERT_TRUE(held && *held);
  }
  auto later = model_target_lock(TargetKind::Primary, "g/h");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->try_lock()) << "the target went free with the handle";
  held.reset();
  EXPECT_TRUE(later->try_lock());

  auto awaited = test::run([]() -> rt::Awaitable<bool> {
    std::optional<ModelTargetLock::Guard> guard;
    {
      auto lock = model_target_lock(TargetKind::Primary, "g/h");
      guard.emplace(co_await lock->lock());
    }
    auto again = model_target_lock(TargetKind::Primary, "g/h");
    // True when the lock is refused, that is, when the awaited guard still holds the target
    // without its handle.
    co_return !again->try_lock().has_value();
  }());
  EXPECT_TRUE(awaited);
}

TEST(Ownership, APoisonedRegistryIsUnavailable) {
  model_target_lock_registry().poison();
  auto r = model_target_lock(TargetKind::Primary, "a/b");
  // Cleared before the first assertion, because a failing ASSERT returns at once and would leave
  // the registry poisoned for later tests.
  model_target_lock_registry().clear_poison();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "model target lock registry is unavailable");
}

TEST(Ownership, OverlappingChangesKeepTheRepositoryTheWorkersForTwoSeconds) {
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + 100s);
  set_repo_change_clock_for_testing([now] { return *now; });
  const std::string name = "models--org--m";
  {
    // Kept in an optional so that this change can end while the second is still open.
    auto first = std::make_optional(begin_repo_change("org/m"));
    auto second = begin_repo_change("org/m");
    first.reset();
    {
      auto t = repo_change_table().lock();
      // One change of two has ended: the count is down to 1, and no deadline is set before the
      // last one ends.
      EXPECT_EQ(t->active.at(name), 1u);
      EXPECT_FALSE(t->quiet_until.contains(name));
    }
  }
  {
    auto t = repo_change_table().lock();
    EXPECT_FALSE(t->active.contains(name));
    // The end of the last change replaces the count with a deadline two seconds ahead, here 100 +
    // 2 = 102 seconds on the test clock.
    EXPECT_EQ(t->quiet_until.at(name), *now + 2s);
  }
  *now += 1999ms;
  // At 101.999 seconds one millisecond of the quiet time is left.
  EXPECT_TRUE(is_worker_repo_change(name));
  {
    auto again = begin_repo_change("org/m");
    EXPECT_FALSE(repo_change_table().lock()->quiet_until.contains(name))
        << "a new change removes the pending deadline";
  }
  *now += 2s;
  // The repeated change ended at 101.999 and moved the deadline to 103.999, which is exactly the
  // present time. A deadline that has been reached counts as expired.
  EXPECT_FALSE(is_worker_repo_change(name));
  EXPECT_FALSE(repo_change_table().lock()->quiet_until.contains(name)) << "expired is pruned";
  EXPECT_FALSE(is_worker_repo_change("models--other"));

  // With the table poisoned, starting and ending a change must still work, and the question is
  // answered with no.
  repo_change_table().poison();
  { auto g = begin_repo_change("org/x"); }
  EXPECT_FALSE(is_worker_repo_change("models--org--x"));
  repo_change_table().clear_poison();
  set_repo_change_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace tarn::cache
