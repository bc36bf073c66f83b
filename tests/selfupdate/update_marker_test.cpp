/*
 * Exercises a self-update on real files: the swap that puts a new executable in place and keeps
 * the previous one as a rollback copy, and the marker file that tracks the new build's probation.
 * A marker starts as "fresh" and becomes "stable" when probation ends, or "rolled_back" after too
 * many starts or a failed handover. The fixture lays out an executable, an optional copy and a
 * marker in a temporary directory, then runs the start-up check against a fixed clock. Steps share
 * state only through these files, which is why some tests can run them in forked processes, one of
 * them killed halfway.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/json.hpp"
#include "selfupdate/binary_swap.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

namespace fs = std::filesystem;

// The check takes the current time as an argument, in milliseconds, so the edges of its 120 s
// window can be tested exactly.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kSecond = 1000;

class UpdateMarkerTest : public ::testing::Test {
 protected:
  fs::path marker() const { return update_marker_path(dir_ / "state"); }
  fs::path exe() const { return dir_ / "bin" / "tarnwell-worker"; }
  // Passing no backup does not delete a copy that is already there. Tests that call this in a loop
  // remove the old copy themselves.
  void install(const std::string& current, const std::optional<std::string>& backup) {
    test::write_text(exe(), current);
    if (backup) test::write_text(rollback_copy_path(exe()), *backup);
  }
  UpdateMarker fresh(std::vector<std::uint64_t> boots, std::string version = "v2") {
    UpdateMarker m;
    m.state = "fresh";
    m.version = std::move(version);
    // The update lies 200 s back, outside the 120 s window, yet these markers can still roll back:
    // the window is applied to the boot times and not to the time of the update.
    m.updated_at_ms = kNow - 200 * kSecond;
    m.boots = std::move(boots);
    return m;
  }
  // The executable's path is supplied through a callable, so the check works on the fixture's file
  // and not on the running test binary.
  CrashLoopOutcome check() {
    return check_update_crash_loop_at(
        marker(), [this] { return std::expected<fs::path, core::IoError>(exe()); }, kNow);
  }
  test::TempDir dir_;
};

TEST_F(UpdateMarkerTest, WrittenPrettyInKeyOrderAndReadBack) {
  UpdateMarker m = fresh({kNow - 5});
  ASSERT_TRUE(write_update_marker(marker(), m));
  // The expected numbers follow from the fixed clock: 1700000000000 less 200 s is 1699999800000,
  // and less 5 ms is 1699999999995. An absent reason is written as null, not left out.
  EXPECT_EQ(
      test::read_text(marker()),
      "{\n  \"state\": \"fresh\",\n  \"version\": \"v2\",\n  \"updated_at_ms\": 1699999800000,\n"
      "  \"boots\": [\n    1699999999995\n  ],\n  \"rolled_back\": false,\n"
      "  \"rollback_reason\": null\n}");
  auto back = read_update_marker(marker());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->boots, m.boots);
  EXPECT_FALSE(back->rollback_reason.has_value());
}

TEST_F(UpdateMarkerTest, ReadingIsLenientOnlyWhereItMayBe) {
  // The boots and the rollback members may be missing and then take their defaults, but
  // updated_at_ms may not: the bad list below has a marker that lacks only that.
  test::write_text(marker(), R"({"state":"stable","version":"v1","updated_at_ms":5})");
  auto minimal = read_update_marker(marker());
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->boots.empty());
  EXPECT_FALSE(minimal->rolled_back);
  // A complete marker whose integer member is written as a number with a fraction is the
  // wrong type: no marker, while the same marker with an integer reads.
  test::write_text(marker(), R"({"state":"fresh","version":"v1","updated_at_ms":5})");
  auto whole = read_update_marker(marker());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->updated_at_ms, 5u);
  // 5.0 and 5e0 equal 5 in value but are not written as integers, and -1 has no unsigned value. A
  // member of the wrong type makes the whole marker unreadable, even one that could have been left
  // out.
  for (const char* bad : {"not json", R"({"state":"fresh","version":"v1"})",
                          R"({"state":"fresh","version":"v1","updated_at_ms":5.0})",
                          R"({"state":"fresh","version":"v1","updated_at_ms":5e0})",
                          R"({"state":"fresh","version":"v1","updated_at_ms":-1})",
                          R"({"state":"fresh","version":"v1","updated_at_ms":1,"boots":"x"})"}) {
    SCOPED_TRACE(bad);
    test::write_text(marker(), bad);
    EXPECT_FALSE(read_update_marker(marker()).has_value());
  }
  EXPECT_FALSE(write_update_marker("marker.json", fresh({})).has_value());  // no parent
}

// The start being checked adds its own boot at kNow before counting, and three boots within the
// window roll back. Two boots at 110 s and 60 s thus make three, while with boots at 121 s and 10
// s the older is dropped and two remain.
TEST_F(UpdateMarkerTest, CrashLoopTable) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> boots;
    std::string version;
    bool rolls_back;
    std::size_t boots_after;  // when it does not roll back
  };
  for (const Case& c : std::initializer_list<Case>{
           {"two recent boots", {kNow - 110 * kSecond, kNow - 60 * kSecond}, "v2", true, 0},
           {"one boot aged out", {kNow - 121 * kSecond, kNow - 10 * kSecond}, "v2", false, 2},
           {"exactly 120 s still counts", {kNow - 120 * kSecond, kNow - 1}, "v2", true, 0},
           {"a boot in the future stays", {kNow + 5 * kSecond}, "v2", false, 2},
           {"empty version", {kNow - 2, kNow - 1}, "", true, 0},
       }) {
    SCOPED_TRACE(c.name);
    // Set up anew in each round, because a rollback replaces the executable and uses up the copy.
    install("new build", std::string("previous build"));
    ASSERT_TRUE(write_update_marker(marker(), fresh(c.boots, c.version)));
    const CrashLoopOutcome out = check();
    auto after = read_update_marker(marker());
    ASSERT_TRUE(after.has_value());
    if (c.rolls_back) {
      EXPECT_FALSE(out.go_on);
      EXPECT_EQ(test::read_text(exe()), "previous build");
      EXPECT_FALSE(fs::exists(rollback_copy_path(exe())));  // the restore consumes it
      EXPECT_EQ(after->state, "rolled_back");
      EXPECT_TRUE(after->rolled_back);
      EXPECT_EQ(after->rollback_reason, "3 restarts within 120s of update to " +
                                            (c.version.empty() ? "(unknown)" : c.version));
    } else {
      EXPECT_TRUE(out.go_on);
      EXPECT_EQ(test::read_text(exe()), "new build");
      EXPECT_EQ(after->state, "fresh");
      EXPECT_EQ(after->boots.size(), c.boots_after);
      EXPECT_EQ(after->boots.back(), kNow);
      // The outcome carries the update's own timestamp, the same value mark_update_stable takes to
      // recognise which update it may promote.
      EXPECT_EQ(out.probation_for, after->updated_at_ms);
    }
  }
}

// With nothing to restore, refusing to start would leave no worker at all, so the start goes on.
// The marker still leaves "fresh", and the second check therefore adds no boot: the count stays at
// the two written here plus the first check's one.
TEST_F(UpdateMarkerTest, CrashLoopWithoutBackupStartsAndStopsCounting) {
  install("new build", std::nullopt);
  ASSERT_TRUE(write_update_marker(marker(), fresh({kNow - 20, kNow - 10})));
  EXPECT_TRUE(check().go_on);
  auto m = read_update_marker(marker());
  EXPECT_EQ(m->state, "rolled_back");
  EXPECT_EQ(test::read_text(exe()), "new build");
  EXPECT_FALSE(check().probation_for.has_value());  // later starts no longer count boots
  EXPECT_EQ(read_update_marker(marker())->boots.size(), 3u);
}

// An unusable copy must never replace a build that at least starts. In each case the executable
// stays as it was, the start goes on, and the log gives the cause.
TEST_F(UpdateMarkerTest, CrashLoopRestoresOnlyAWholeRollbackCopy) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bak)> make;  // none: no rollback copy
    std::string log;
    std::string reason;  // "{bak}" stands for the copy's path
  };
  const std::string cannot = "crash-loop rollback: cannot restore .bak";
  for (const Case& c : std::initializer_list<Case>{
           {"missing", {}, "crash-loop detected but no .bak to restore", ""},
           {"empty", [](const fs::path& bak) { test::write_text(bak, ""); }, cannot,
            "rollback backup {bak} is empty"},
           {"a directory", [](const fs::path& bak) { fs::create_directories(bak); }, cannot,
            "rollback backup {bak} is not a regular file"},
           {"a link to a build",
            [this](const fs::path& bak) {
              // The link's target is a complete build, so this case fails only because the copy's
              // path is examined without following links.
              test::write_text(dir_ / "elsewhere", "previous build");
              fs::create_symlink(dir_ / "elsewhere", bak);
            },
            cannot, "rollback backup {bak} is not a regular file"},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir logs;
    test::LogCapture captured(logs);
    install("new build", std::nullopt);
    const fs::path bak = rollback_copy_path(exe());
    // The previous case may have left a file, a directory or a link here. remove_all handles each
    // of them, and for a link it removes the link and not its target.
    fs::remove_all(bak);
    if (c.make) c.make(bak);
    ASSERT_TRUE(write_update_marker(marker(), fresh({kNow - 20, kNow - 10})));
    EXPECT_TRUE(check().go_on);
    EXPECT_EQ(test::read_text(exe()), "new build");
    EXPECT_EQ(read_update_marker(marker())->state, "rolled_back");
    EXPECT_TRUE(captured.contains(c.log));
    std::string reason = c.reason;
    if (auto at = reason.find("{bak}"); at != std::string::npos) {
      reason.replace(at, 5, bak.string());
    }
    if (!reason.empty()) {
      EXPECT_TRUE(captured.contains(reason)) << reason;
    }
    EXPECT_FALSE(captured.contains("rolled back a crash-looping self-update"));
  }
}

// Runs `body` in a forked child: its exit status, or minus the signal that ended it.
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  // _exit skips static destructors and exit handlers, so the child neither flushes output buffered
  // by the parent nor tears down the test framework's state.
  if (child == 0) ::_exit(body());
  int status = 0;
  // -1000 lies outside both the exit statuses and the negated signal numbers, so a failed wait
  // cannot pass for either.
  if (::waitpid(child, &status, 0) != child) return -1000;
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

TEST_F(UpdateMarkerTest, ASecondUpdateKilledWhileItsRollbackCopyIsWrittenLeavesWholeBuilds) {
  // Large enough that a copy is many pages: a copy cut short would show.
  auto build = [](char tag) { return std::string("build ") + tag + std::string(300000, tag); };
  const std::string first = build('1');
  const std::string second = build('2');
  const std::string third = build('3');
  // The probation marker is written just before the new build takes E's place, as the
  // update's preparation does.
  auto writes_marker = [this](std::uint64_t at) {
    // The swap calls this itself at the right moment. The timestamp tells the two updates apart,
    // and an error returned from here reaches the swap as text.
    return [this, at]() -> std::expected<void, std::string> {
      UpdateMarker m = fresh({});
      m.updated_at_ms = at;
      if (auto w = write_update_marker(marker(), m); !w)
        return std::unexpected(w.error().to_string());
      return {};
    };
  };
  struct Case {
    const char* name;
    SwapStep killed_at;
    const std::string* rolled_back_to;  // the whole copy the third start restores
  };
  // Each kill comes before its step is done. Up to the rename the copy's path still holds the
  // first build from the earlier swap; after it, the path holds the second build, which was the
  // executable being copied. Either one is a whole build.
  for (const Case& c : std::initializer_list<Case>{
           {"as the copy starts", SwapStep::CopyBackup, &first},
           {"before the copy is flushed", SwapStep::SyncBackup, &first},
           {"before the copy is renamed", SwapStep::RenameBackup, &first},
           {"before the directory is flushed", SwapStep::SyncBackupDirectory, &second}}) {
    SCOPED_TRACE(c.name);
    install(first, std::nullopt);
    // install leaves an existing copy alone, so the one from the previous case is removed here.
    fs::remove(rollback_copy_path(exe()));
    ASSERT_TRUE(swap_worker_binary(exe(), second, writes_marker(kNow - 30 * kSecond)));
    ASSERT_EQ(test::read_text(rollback_copy_path(exe())), first);

    // The second update, within the first one's probation, dies while it copies E.
    const int killed = in_child([&] {
      // The hook is set in the child's own memory, so the parent's later swaps are not affected.
      // Returning 0 lets the other steps proceed.
      set_swap_step_hook([&](SwapStep s, const fs::path&) {
        if (s == c.killed_at) ::raise(SIGKILL);
        return 0;
      });
      (void)swap_worker_binary(exe(), third, writes_marker(kNow));
      // Reached only if the chosen step never ran, and then the check for SIGKILL below fails.
      return 3;
    });
    ASSERT_EQ(killed, -SIGKILL);

    // Three starts in fresh processes: the third rolls back (exit status 70).
    for (std::uint64_t start = 1; start <= 3; ++start) {
      SCOPED_TRACE(start);
      const int status = in_child([&] {
        return check_update_crash_loop_at(
                   marker(), [this] { return std::expected<fs::path, core::IoError>(exe()); },
                   kNow - 30 * kSecond + start * kSecond)
                       .go_on
                   ? 0
                   : 70;
      });
      const std::string now = test::read_text(exe());
      if (start < 3) {
        EXPECT_EQ(status, 0);
        // Compared as a boolean so that a failure prints the size and not two strings of 300,000
        // characters.
        EXPECT_TRUE(now == second)
            << "a start leaves the running build, " << now.size() << " bytes";
      } else {
        EXPECT_EQ(status, 70);
        EXPECT_TRUE(now == *c.rolled_back_to)
            << "the whole copy comes back, " << now.size() << " bytes";
      }
    }
  }
}

TEST_F(UpdateMarkerTest, StableMarkerGoesOnAndIsRewrittenWithoutUnknownKeys) {
  install("new build", std::string("previous build"));
  test::write_text(
      marker(), R"({"state":"stable","version":"v2","updated_at_ms":1,"boots":[],"extra":true})");
  // No probation is handed back for a stable marker, so the caller has nothing to promote later.
  const CrashLoopOutcome out = check();
  EXPECT_TRUE(out.go_on);
  EXPECT_FALSE(out.probation_for.has_value());
  EXPECT_EQ(test::read_text(exe()), "new build");
  EXPECT_EQ(test::read_text(marker()).find("extra"), std::string::npos);

  fs::remove(marker());
  EXPECT_TRUE(check().go_on);  // no marker: nothing to do, nothing created
  EXPECT_FALSE(fs::exists(marker()));
}

// Promotion waits for the given delay, then reads the marker and changes it only if the timestamp
// matches. A wait begun for an older update, here one off by 1 ms, must not end the probation of a
// newer one.
TEST_F(UpdateMarkerTest, ProbationPromotesOnlyItsOwnUpdate) {
  UpdateMarker m = fresh({kNow});
  ASSERT_TRUE(write_update_marker(marker(), m));
  test::run(mark_update_stable(marker(), m.updated_at_ms, std::chrono::milliseconds(10)));
  auto stable = read_update_marker(marker());
  EXPECT_EQ(stable->state, "stable");
  EXPECT_TRUE(stable->boots.empty());

  UpdateMarker newer = fresh({kNow});
  ASSERT_TRUE(write_update_marker(marker(), newer));
  test::run(mark_update_stable(marker(), newer.updated_at_ms - 1, std::chrono::milliseconds(10)));
  EXPECT_EQ(read_update_marker(marker())->state, "fresh");
}

TEST_F(UpdateMarkerTest, RolledBackByAHandoverKeepsTheOtherKeys) {
  // Without a marker there is no update to record, so the call leaves the directory as it is.
  mark_update_rolled_back(marker(), "handover failed");
  EXPECT_FALSE(fs::exists(marker()));  // no marker is created
  ASSERT_TRUE(write_update_marker(marker(), fresh({kNow})));
  mark_update_rolled_back(marker(), "handover failed");
  auto m = read_update_marker(marker());
  EXPECT_EQ(m->state, "rolled_back");
  EXPECT_EQ(m->rollback_reason, "handover failed");
  EXPECT_EQ(m->version, "v2");
  EXPECT_EQ(m->boots.size(), 1u);
}

TEST(UpdateStateDir, SettableForTests) {
  ::setenv(kStateDirVar, "/tmp/somewhere", 1);
  EXPECT_EQ(update_state_dir(), fs::path("/tmp/somewhere"));
  ::unsetenv(kStateDirVar);
  EXPECT_EQ(update_state_dir(), fs::path("/var/lib/tarnwell"));
  EXPECT_EQ(update_marker_path("/var/lib/tarnwell"),
            fs::path("/var/lib/tarnwell/workerd-update.json"));
}

// ---- executable swap ----------------------------------------------------------------

TEST(BinarySwap, SiblingNames) {
  // Both names lie in the executable's own directory, since a rename replaces a file atomically
  // only within one file system. The rollback name replaces an existing extension: worker.bin
  // gives worker.bak, not worker.bin.bak.
  EXPECT_EQ(staged_executable_path("/usr/bin/tarnwell-worker"),
            fs::path("/usr/bin/tarnwell-worker.new"));
  EXPECT_EQ(rollback_copy_path("/usr/bin/tarnwell-worker"),
            fs::path("/usr/bin/tarnwell-worker.bak"));
  EXPECT_EQ(rollback_copy_path("/opt/worker.bin"), fs::path("/opt/worker.bak"));
  EXPECT_EQ(staged_executable_path("worker"), fs::path("worker.new"));
}

TEST(BinarySwap, DeletedSuffixIsStripped) {
  // Linux adds " (deleted)" to the /proc/self/exe link once the running file has been unlinked or
  // replaced, as a swap does. Only the complete suffix is removed, so "/a (deleted" stays
  // unchanged.
  EXPECT_EQ(strip_deleted_suffix("/usr/bin/tarnwell-worker (deleted)"), "/usr/bin/tarnwell-worker");
  EXPECT_EQ(strip_deleted_suffix(" (deleted)"), "");  // exactly 10 bytes
  EXPECT_EQ(strip_deleted_suffix("/a (deleted"), "/a (deleted");
  auto exe = current_exe_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(fs::exists(*exe));
}

TEST(BinarySwap, SwapKeepsThePreviousExecutableAsRollbackCopy) {
  test::TempDir dir;
  const fs::path exe = dir / "tarnwell-worker";
  test::write_text(exe, "old build");
  ::chmod(exe.c_str(), 0750);
  ASSERT_TRUE(swap_worker_binary(exe, "new build"));
  EXPECT_EQ(test::read_text(exe), "new build");
  struct stat st {};
  ::stat(exe.c_str(), &st);
  // The new executable gets 0755 whatever the old bits were. The old file was set to 0750 so that
  // the two modes can be told apart, and the mask removes the file type from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(test::read_text(rollback_copy_path(exe)), "old build");
  ::stat(rollback_copy_path(exe).c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // the previous executable's bits
  EXPECT_FALSE(fs::exists(staged_executable_path(exe)));

  ASSERT_TRUE(restore_rollback_backup(exe));
  EXPECT_EQ(test::read_text(exe), "old build");
  // The first restore moved the copy into place, so a second finds none and reports it by path.
  auto missing = restore_rollback_backup(exe);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "rollback backup " + rollback_copy_path(exe).string() + " is missing");
}

// The rollback copy must exist before the executable is replaced. When it cannot be made the swap
// stops there, with the old path untouched and no staged file left beside it.
TEST(BinarySwap, FailedBackupLeavesTheExecutableAndNoStagedFile) {
  test::TempDir dir;
  const fs::path exe = dir / "tarnwell-worker";
  fs::create_directory(exe);  // not a regular file: the rollback copy cannot be made
  auto r = swap_worker_binary(exe, "new build");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("cannot create rollback backup " +
                                    rollback_copy_path(exe).string() + ": "));
  EXPECT_TRUE(fs::is_directory(exe));
  EXPECT_FALSE(fs::exists(staged_executable_path(exe)));
}

}  // namespace
}  // namespace tarn::selfupdate
