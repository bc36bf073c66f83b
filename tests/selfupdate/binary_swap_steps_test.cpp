// What a swap leaves on stable storage, seen through its step hook: the rollback copy is
// flushed before the new executable takes the old one's place, and whatever runs just
// before that rename (the probation marker) runs after the copy is safe.
#include <errno.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "selfupdate/binary_swap.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

namespace fs = std::filesystem;

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new step without a name. The "?" is reached only by a value that matches no case.
const char* step_name(SwapStep s) {
  switch (s) {
    case SwapStep::SyncStaged:
      return "sync-staged";
    case SwapStep::CopyBackup:
      return "copy-backup";
    case SwapStep::SyncBackup:
      return "sync-backup";
    case SwapStep::RenameBackup:
      return "rename-backup";
    case SwapStep::SyncBackupDirectory:
      return "sync-backup-directory";
    case SwapStep::Rename:
      return "rename";
    case SwapStep::SyncDirectory:
      return "sync-directory";
  }
  return "?";
}

// Records every step (and the swap's own callback) and fails the first step named `fail`.
struct StepLog {
  // Shared with the test body: the first test appends its own "before-rename" line from the
  // callback, which puts the callback in sequence with the steps.
  std::vector<std::string> seen;
  // Holds for one hit only. Empty means that no step is made to fail.
  std::optional<SwapStep> fail;
  StepLog() {
    // The hook keeps a pointer to this object, so the log must not be copied and must remove the
    // hook before it goes away. The hook's return value is an errno: 0 lets the step go on,
    // anything else fails it.
    set_swap_step_hook([this](SwapStep s, const fs::path& p) {
      // Logged before the failure is decided, so a step that is made to fail still shows up. Only
      // the file name is kept because the temporary directory differs from run to run.
      seen.push_back(std::string(step_name(s)) + " " + p.filename().string());
      if (fail && *fail == s) {
        // Cleared before returning, so that a rollback which goes through the same step again can
        // succeed.
        fail.reset();
        return EIO;
      }
      return 0;
    });
  }
  ~StepLog() { set_swap_step_hook({}); }
  StepLog(const StepLog&) = delete;
  StepLog& operator=(const StepLog&) = delete;
};

TEST(BinarySwapSteps, RollbackCopyIsFlushedBeforeTheRenameAndTheCallbackRunsBetween) {
  test::TempDir dir;
  const fs::path exe = dir / "tarnwell-worker";
  test::write_text(exe, "old build");
  StepLog log;
  auto swapped = swap_worker_binary(exe, "new build", [&]() -> std::expected<void, std::string> {
    // Reading the rollback copy inside the callback proves that it already holds the old build
    // under its final name at that moment.
    log.seen.push_back("before-rename " + test::read_text(rollback_copy_path(exe)));
    return {};
  });
  ASSERT_TRUE(swapped) << swapped.error();
  // The copy is written and flushed under a temporary name and only then renamed to .bak, so .bak
  // does not name a half-written file. The whole list is compared, so an extra, missing or
  // reordered step fails the test.
  const std::vector<std::string> expected{
      "sync-staged tarnwell-worker.new",
      "copy-backup tarnwell-worker.bak.tmp",
      "sync-backup tarnwell-worker.bak.tmp",
      "rename-backup tarnwell-worker.bak",
      "sync-backup-directory " + dir.path().filename().string(),
      "before-rename old build",
      "rename tarnwell-worker",
      "sync-directory " + dir.path().filename().string(),
  };
  EXPECT_EQ(log.seen, expected);
  EXPECT_EQ(test::read_text(exe), "new build");
  EXPECT_EQ(test::read_text(rollback_copy_path(exe)), "old build");
  EXPECT_FALSE(fs::exists(dir / "tarnwell-worker.bak.tmp"));
}

TEST(BinarySwapSteps, FailuresLeaveTheExecutableAsTheyFind) {
  // The text for EIO, which is what the step hook returns.
  constexpr const char* kIo = "Input/output error (os error 5)";
  struct Case {
    const char* name;
    std::optional<SwapStep> fail;
    bool callback_fails;
    std::string error;
    // True once the swap has got as far as the callback, which includes the row where the callback
    // itself refuses.
    bool callback_ran;
    // The rollback copy afterwards: the earlier swap's until a new one was renamed in its
    // place; none once a restore consumed it.
    std::optional<std::string> backup;
  };
  // The doubled braces leave a literal {bak} in the text, because the real path is known only once
  // a row has its own temporary directory.
  const std::string backup_error = fmt::format("cannot create rollback backup {{bak}}: {}", kIo);
  // Rows follow the order of the steps. The backup column changes from "older build" to "old
  // build" as soon as RenameBackup has succeeded. In the last row the new executable was already
  // in place, so undoing the swap moves the copy back and none is left.
  for (const Case& c : std::initializer_list<Case>{
           {"backup not copied", SwapStep::CopyBackup, false, backup_error, false, "older build"},
           {"backup not flushed", SwapStep::SyncBackup, false, backup_error, false, "older build"},
           {"backup not renamed", SwapStep::RenameBackup, false, backup_error, false,
            "older build"},
           {"backup's directory not flushed", SwapStep::SyncBackupDirectory, false, backup_error,
            false, "old build"},
           {"callback refuses", std::nullopt, true, "marker refused", true, "old build"},
           {"rename fails", SwapStep::Rename, false, fmt::format("cannot swap binary: {}", kIo),
            true, "old build"},
           {"directory not flushed", SwapStep::SyncDirectory, false,
            fmt::format("cannot flush the swapped binary's directory: {}", kIo), true,
            std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path exe = dir / "tarnwell-worker";
    test::write_text(exe, "old build");
    test::write_text(rollback_copy_path(exe), "older build");  // an earlier swap's copy
    StepLog log;
    log.fail = c.fail;
    bool ran = false;
    auto swapped = swap_worker_binary(exe, "new build", [&]() -> std::expected<void, std::string> {
      ran = true;
      if (c.callback_fails) return std::unexpected(std::string("marker refused"));
      return {};
    });
    ASSERT_FALSE(swapped);
    std::string error = c.error;
    if (auto at = error.find("{bak}"); at != std::string::npos) {
      // The 5 is the length of "{bak}".
      error.replace(at, 5, rollback_copy_path(exe).string());
    }
    EXPECT_EQ(swapped.error(), error);
    EXPECT_EQ(ran, c.callback_ran);
    // Holds for each row, including the one that fails after the new build had been renamed into
    // place.
    EXPECT_EQ(test::read_text(exe), "old build");
    EXPECT_FALSE(fs::exists(staged_executable_path(exe)));
    EXPECT_FALSE(fs::exists(dir / "tarnwell-worker.bak.tmp"));
    if (c.backup) {
      EXPECT_EQ(test::read_text(rollback_copy_path(exe)), *c.backup);
    } else {
      EXPECT_FALSE(fs::exists(rollback_copy_path(exe)));
    }
  }
}

}  // namespace
}  // namespace tarn::selfupdate
