// The database snapshot around a release change: the decision, the copy with the real cp
// (a failing cp is a stand-in first on PATH), and the recovery on real containers whose
// health follows a marker file in their data directory.
#include "apps/db_snapshot.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tuple>

#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Flattens a decision into one string, so a table row can check the alternative and its payload in
// one comparison. The last line uses std::get, which throws if the variant holds something else,
// so an alternative added later fails the test instead of passing under a wrong label.
std::string decision_text(const SnapshotDecision& d) {
  if (std::holds_alternative<SnapshotDecision::None>(d.value)) return "none";
  if (const auto* s = std::get_if<SnapshotDecision::Skip>(&d.value)) return "skip: " + s->note;
  return "database: " + std::get<SnapshotDecision::Database>(d.value).dir.string();
}

// Several rows satisfy more than one rule on purpose: "external url" also names a valid
// TARN_PGDATA, yet the answer is the skip for the external database, which fixes that rule ahead
// of the folder rules.
TEST(SnapshotDecision, RulesInOrder) {
  test::TempDir dir;
  const std::string root = (dir / "data").string();
  // PG_VERSION is what makes a folder count as a database here: data/pgdata has it, while
  // data/empty exists without it and yields "no database yet".
  test::write_text(dir / "data/pgdata/PG_VERSION", "16\n");
  fs::create_directories(dir / "data/empty");
  // Each row is judged against this existing container on app:1, so a row with image app:2 is a
  // release change and one with app:1 is not.
  ContainerState previous;
  previous.exists = true;
  previous.image = "app:1";
  const ApplyMode apply{};
  // With both flags set, an unchanged image still leads to a snapshot decision; with the default
  // mode above, the same input gives "none".
  const ApplyMode update{true, true};

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> secrets;
    ApplyMode mode;
    std::string image;
    std::string want;
  };
  const std::string pgdata = root + "/pgdata";
  const std::string outside_note = "the host cannot copy it";
  // The less obvious rows: a blank DATABASE_URL counts as unset, and without TARN_PGDATA the
  // folder becomes TARN_DATA_ROOT plus /pgdata. A DATABASE_URL among the secrets counts although
  // its path does not exist. root + "/../x" begins with the root as text but is still refused.
  // With no variable set, the default /var/lib/tarnwell/pgdata lies outside this root. The spaces
  // around root + "/empty" are gone from the note.
  for (const Case& c : std::vector<Case>{
           {"same image", {{"TARN_PGDATA", pgdata}}, {}, apply, "app:1", "none"},
           {"other image", {{"TARN_PGDATA", pgdata}}, {}, apply, "app:2", "database: " + pgdata},
           {"update, same image",
            {{"TARN_PGDATA", pgdata}},
            {},
            update,
            "app:1",
            "database: " + pgdata},
           {"blank url",
            {{"DATABASE_URL", "  "}, {"TARN_DATA_ROOT", root}},
            {},
            update,
            "app:1",
            "database: " + pgdata},
           {"external url",
            {{"DATABASE_URL", "postgres://db"}, {"TARN_PGDATA", pgdata}},
            {},
            update,
            "app:1",
            "skip: an external database is configured (DATABASE_URL): its backups are its "
            "operator's"},
           {"secret url",
            {{"TARN_PGDATA", pgdata}},
            {{"DATABASE_URL", "/nowhere"}},
            update,
            "app:1",
            "skip: an external database is configured (DATABASE_URL): its backups are its "
            "operator's"},
           {"relative",
            {{"TARN_PGDATA", "pgdata"}},
            {},
            update,
            "app:1",
            "skip: the embedded database pgdata is not under the bind-mounted data root " + root +
                ": " + outside_note},
           {"dotdot",
            {{"TARN_PGDATA", root + "/../x"}},
            {},
            update,
            "app:1",
            "skip: the embedded database " + root +
                "/../x is not under the bind-mounted data root " + root + ": " + outside_note},
           {"outside",
            {},
            {},
            update,
            "app:1",
            "skip: the embedded database /var/lib/tarnwell/pgdata is not under the bind-mounted "
            "data root " +
                root + ": " + outside_note},
           {"no PG_VERSION",
            {{"TARN_PGDATA", " " + root + "/empty "}},
            {},
            update,
            "app:1",
            "skip: no database yet in " + root + "/empty"}}) {
    SCOPED_TRACE(c.name);
    manifest::Manifest m;
    m.image = c.image;
    m.data_root = root;
    m.env = c.env;
    m.secrets_ref = c.secrets;
    EXPECT_EQ(decision_text(decide_snapshot(m, previous, c.mode)), c.want);
  }
  // On a first install there is no previous container, so the answer is "none" even in update
  // mode, before any rule about the folder matters.
  manifest::Manifest first;
  first.data_root = root;
  EXPECT_EQ(decision_text(decide_snapshot(first, ContainerState{}, update)), "none");
}

// A refusal names only the folders that stand, each with what it holds by the apply's steps; where
// nobody can tell who set the folder aside, it says of neither that folder nor the database
// folder which copy it holds.
TEST(DatabaseFolders, NamesOnlyWhatStandsWithWhatItHolds) {
  test::TempDir dir;
  const DatabaseSnapshot s{dir / "pgdata", dir / "pgdata.pre-update"};
  const std::string d = s.dir.string();
  const std::string snap = s.snapshot.string();
  // DatabaseSnapshot carries only two paths. The third is derived from the database folder's name
  // by look_at_database_folders, so this suffix has to match the one used there.
  const std::string aside = (dir / "pgdata.after-failed-update").string();
  struct Case {
    bool dir, snapshot, aside;
    // Who set the third folder aside cannot be read from the folders in this setup, so each row
    // supplies it by hand.
    AsideBy by;
    std::string want;
  };
  using enum AsideBy;
  // Shared by the "earlier" rows and by the "untold" row with no folder set aside: without that
  // folder it makes no difference who might have moved it, and the text is the same.
  const std::string as_left =
      " holds the database as that release left it (migrated by it if it "
      "started)";
  // The "ours" rows show how the wording follows from what stands. If the snapshot is gone, the
  // recovery moved it back, so the database folder is the old copy. If the snapshot still stands,
  // it was not moved back, so the database folder must have been made afterwards.
  for (const Case& c : std::vector<Case>{
           {true, true, false, earlier,
            d + as_left + ", and " + snap + " the copy from before the update"},
           {true, false, true, ours,
            d + " holds the copy from before the update, which the recovery moved back, and " +
                aside + " the migrated database, which the recovery set aside"},
           {true, true, true, ours,
            d +
                " holds a database folder made after the recovery set the migrated database "
                "aside (it may be empty), " +
                snap + " the copy from before the update, and " + aside +
                " the migrated database, which the recovery set aside"},
           {true, true, true, earlier,
            d + as_left + ", " + snap + " the copy from before the update, and " + aside +
                " an earlier recovery's migrated database"},
           {true, true, true, untold,
            snap + " holds the copy from before the update; " + d + " and " + aside +
                " also stand, and which folder holds which copy cannot be told: look at each "
                "before removing any"},
           {false, true, true, untold,
            snap + " holds the copy from before the update; " + aside +
                " also stands, and which copy it holds cannot be told: look at it before "
                "removing it"},
           {true, true, false, untold,
            d + as_left + ", and " + snap + " the copy from before the update"},
           {false, true, false, earlier, snap + " holds the copy from before the update"},
           {false, false, false, earlier,
            "none of " + d + ", " + snap + " and " + aside + " stands"}}) {
    SCOPED_TRACE(c.want);
    // Each row rebuilds all three folders from nothing, because one left from the row before would
    // be reported as standing. remove_all accepts a path that does not exist.
    for (const auto& [stands, path] : {std::pair{c.dir, s.dir}, std::pair{c.snapshot, s.snapshot},
                                       std::pair{c.aside, dir / "pgdata.after-failed-update"}}) {
      fs::remove_all(path);
      if (stands) fs::create_directories(path);
    }
    auto f = look_at_database_folders(s);
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(std::tuple(f->dir, f->snapshot, f->aside), std::tuple(c.dir, c.snapshot, c.aside));
    // Overrides the look's own answer, so the comparison below tests the wording for each case and
    // not how the owner was found.
    f->aside_by = c.by;
    EXPECT_EQ(database_folders_text(s, *f), c.want);
  }
  // A folder that cannot be looked at is named, never taken for absent.
  const DatabaseSnapshot unreadable{dir / std::string(300, 'x'),
                                    dir / (std::string(300, 'x') + ".pre-update")};
  // A name of 300 characters is over the usual 255-byte limit, so the lookup fails with an error
  // other than "not found". Unlike permission bits, this also works when the test runs as root.
  auto f = look_at_database_folders(unreadable);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().starts_with("cannot look at " + unreadable.dir.string() + ": "))
      << f.error();
}

// Walks one folder through a real copy, then through the identity rules, then through the steps
// that take no copy. The later parts reuse the folder and the identities from the first.
TEST(DatabaseSnapshot, CopiesOverLeftoversAndReportsSkips) {
  test::TempDir dir;
  test::LogCapture logs(dir);
  const fs::path d = dir / "data/pgdata";
  test::write_text(d / "PG_VERSION", "16\n");
  test::write_text(d / "base/1", "rows");
  // Leftovers of a finished and of an unfinished earlier copy. Both hold a file the database
  // lacks, so a copy merged into either of them would show "stale" in the new snapshot.
  test::write_text(dir / "data/pgdata.pre-update/stale", "old");
  test::write_text(dir / "data/pgdata.pre-update.partial/stale", "old");
  auto taken = take_database_snapshot(d);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->snapshot, dir / "data/pgdata.pre-update");
  EXPECT_EQ(test::read_text(taken->snapshot / "base/1"), "rows");
  EXPECT_FALSE(fs::exists(taken->snapshot / "stale"));
  EXPECT_FALSE(fs::exists(dir / "data/pgdata.pre-update.partial"));
  EXPECT_TRUE(logs.contains("database snapshot taken before the update (VER-22)"));
  // The identities a finish judges the folders by: D as the update found it, and the copy.
  struct stat d_st = {}, s_st = {};
  ASSERT_EQ(::lstat(d.c_str(), &d_st), 0);
  ASSERT_EQ(::lstat(taken->snapshot.c_str(), &s_st), 0);
  // Both are optional and are dereferenced from here on, so the test has to stop if one is
  // missing.
  ASSERT_TRUE(taken->dir_id && taken->snapshot_id);
  EXPECT_EQ(taken->dir_id->inode, d_st.st_ino);
  EXPECT_EQ(taken->snapshot_id->inode, s_st.st_ino);
  // The result has two layers: the outer one fails when the folder cannot be looked at, the inner
  // one is empty when no folder is there, as the data/none check below shows.
  EXPECT_EQ(folder_identity(d).value(), taken->dir_id);
  EXPECT_TRUE(same_folder(*taken->dir_id, *folder_identity(d).value()));
  EXPECT_FALSE(same_folder(*taken->dir_id, *taken->snapshot_id));
  // A rename keeps it; a folder made anew under the name is another.
  fs::rename(d, dir / "data/moved");
  EXPECT_TRUE(same_folder(*taken->dir_id, *folder_identity(dir / "data/moved").value()));
  // The original folder still exists as data/moved, so its inode cannot be handed to the new
  // folder. The two differ whether or not the file system records birth times.
  fs::create_directories(d);
  EXPECT_FALSE(same_folder(*taken->dir_id, *folder_identity(d).value()));
  EXPECT_EQ(folder_identity(dir / "data/none").value(), std::nullopt);
  // fs::remove deletes only an empty directory, which the new one is; the original then returns to
  // its name for the steps below.
  fs::remove(d);
  fs::rename(dir / "data/moved", d);
  // Without a birth time on either side, the inode alone tells.
  FolderIdentity unborn = *taken->dir_id;
  unborn.born.reset();
  EXPECT_TRUE(same_folder(unborn, *taken->dir_id));
  EXPECT_TRUE(same_folder(*taken->dir_id, unborn));
  // Not every file system reports a birth time, so this check runs only where one was read.
  if (taken->dir_id->born) {
    FolderIdentity other_root = *taken->dir_id;
    // Adds one nanosecond and wraps, so 999'999'999 becomes 0: the value stays in range and still
    // differs. Inodes are reused after a delete, so an equal number with another birth time must
    // count as another folder.
    other_root.born->nsec = (other_root.born->nsec + 1) % 1'000'000'000;
    EXPECT_FALSE(same_folder(*taken->dir_id, other_root)) << "same inode, born at another time";
  }

  // A skip is a success: the step returns a report carrying the note and logs it, and the update
  // may go on.
  auto step = run_database_step({SnapshotDecision::Skip{"no database yet in /x"}}, {true, true},
                                "app", false, false);
  ASSERT_TRUE(step);
  EXPECT_EQ(json::write(step->report), R"({"snapshot":"skipped","note":"no database yet in /x"})");
  EXPECT_TRUE(logs.contains("no database snapshot before this update (VER-22)"));
  // The decision names a database, but with the second flag off no copy is made: the report says
  // "skipped" and the step carries no snapshot.
  auto no_migration =
      run_database_step({SnapshotDecision::Database{d}}, {true, false}, "app", false, false);
  ASSERT_TRUE(no_migration);
  EXPECT_EQ(json::write(no_migration->report),
            R"({"snapshot":"skipped","note":"the release adds no migration to this database"})");
  EXPECT_FALSE(no_migration->snapshot);
  // With nothing decided the report is JSON null, which keeps "no snapshot was due" distinct from
  // "skipped".
  EXPECT_EQ(json::write(run_database_step({}, {}, "app", false, false)->report), "null");
}

// Each probe here ends by docker's healthcheck verdict; the deadline only bounds a hang.
constexpr ProbeTimings kRecoveryProbe{std::chrono::seconds(60), std::chrono::milliseconds(200)};

// Runs a private docker engine inside its own network namespace. The test process reruns itself
// there, so each test is entered twice: the outer process only sets parent_, the inner one starts
// the engine and does the work. Every test body must therefore begin with the parent_ check, as
// engine_ and cli_ are empty in the outer process.
class RecoveryEngineInNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
    if (test::rerun_in_private_netns()) {
      parent_ = true;
      return;
    }
    // Built here and not as a plain member, so that an engine starts only after the checks above
    // and only in the inner process.
    engine_.emplace(test::EngineOptions{"10.213.13.1/24"});
    if (!engine_->running() || !engine_->app_image()) GTEST_SKIP() << "dockerd cannot run here";
    cli_.emplace(*engine_);
    manifest_.image = test::kAppImage;
    manifest_.network_mode = "bridge";
    manifest_.data_root = dir_.path().string();
  }
  // The previous container, set aside as app-old: healthy while its data holds "healthy".
  void previous(const fs::path& data, bool running) {
    // With one retry and a one-second interval, a single failed check already turns the container
    // unhealthy, so a probe ends in seconds. The mount names a host path: once the folders are
    // swapped, a restarted container sees the other data. "create" leaves the container never
    // started.
    ASSERT_EQ(engine_->docker(std::string(running ? "run -d" : "create") +
                              " --name app-old --health-cmd 'test -f /data/healthy' "
                              "--health-interval 1s --health-retries 1 -v " +
                              data.string() + ":/data " + test::kAppImage),
              0);
  }
  // The flag must match how previous() made the container, since the recovery takes it as the
  // state to return to. The probe is passed in so that the fixture's short timings apply.
  RecoveryOutcome recover(const DatabaseSnapshot& s, bool running) {
    HealthProbe probe = [](const manifest::Manifest& m, const std::string& n) {
      return probe_app_health(m, n, kRecoveryProbe);
    };
    return recover_after_failed_update(manifest_, "app", "app-old", true, running, s, probe);
  }
  bool parent_ = false;
  test::TempDir dir_;
  // Members are destroyed in reverse order, so the client setup goes before the engine it was
  // built from, and the engine before the directory its containers mount.
  std::optional<test::DockerEngine> engine_;
  std::optional<test::DockerCli> cli_;
  manifest::Manifest manifest_;
};

// Two marker files steer the outcome: one in the migrated database, one in the snapshot.
// PG_VERSION holds "migrated" or "old" instead of a real version, so reading it tells which copy
// ended up under which name.
TEST_F(RecoveryEngineInNetns, FourOutcomes) {
  if (parent_) return;
  const fs::path d = dir_ / "pgdata";
  const DatabaseSnapshot s{d, dir_ / "pgdata.pre-update"};
  const fs::path aside = dir_ / "pgdata.after-failed-update";
  auto reset = [&](bool migrated_healthy, bool snapshot_healthy) {
    // Containers go first, as they hold the names and mount the folders removed next. The exit
    // code is ignored because on the first call neither container exists.
    engine_->docker("rm -f app app-old");
    fs::remove_all(d);
    fs::remove_all(s.snapshot);
    fs::remove_all(aside);
    test::write_text(d / "PG_VERSION", "migrated");
    test::write_text(s.snapshot / "PG_VERSION", "old");
    if (migrated_healthy) test::write_text(d / "healthy", "");
    if (snapshot_healthy) test::write_text(s.snapshot / "healthy", "");
  };

  // The migrated data would fail the health check, but a container that was stopped is only
  // renamed back. Nothing is started, so nothing is probed and the snapshot is left alone.
  reset(false, true);
  previous(d, false);
  auto stopped = recover(s, false);
  EXPECT_EQ(stopped.outcome, "previous_container_stopped");
  EXPECT_EQ(stopped.message,
            "the previous container is back, stopped as it was; the snapshot "
            "stays at " +
                s.snapshot.string());
  // "created" and not "exited": the recovery never started it.
  EXPECT_EQ(inspect_container_state("app").status, "created");
  EXPECT_EQ(recovery_note(stopped),
            "\ndatabase recovery (VER-22): previous_container_stopped — " + stopped.message);

  // Both copies would pass, which shows the order: the previous image is tried on the migrated
  // database first, and the snapshot is used only if that fails.
  reset(true, true);
  previous(d, true);
  auto serves = recover(s, true);
  EXPECT_EQ(serves.outcome, "previous_image_on_migrated_database") << serves.message;
  EXPECT_TRUE(
      serves.message.ends_with("; the snapshot stays at " + s.snapshot.string() + ", unused"))
      << serves.message;
  EXPECT_EQ(test::read_text(d / "PG_VERSION"), "migrated");

  // The first probe fails for lack of the marker, then the folders are swapped and the second
  // probe passes. The snapshot is moved and not copied, so its own name is gone afterwards while
  // the migrated data remains under the third name.
  reset(false, true);
  previous(d, true);
  auto restored = recover(s, true);
  EXPECT_EQ(restored.outcome, "snapshot_restored") << restored.message;
  EXPECT_TRUE(restored.message.starts_with(
      "the previous image failed on the migrated database (docker healthcheck reports "
      "unhealthy); the snapshot was restored and it serves ("))
      << restored.message;
  EXPECT_EQ(test::read_text(d / "PG_VERSION"), "old");
  EXPECT_EQ(test::read_text(aside / "PG_VERSION"), "migrated");
  EXPECT_FALSE(fs::exists(s.snapshot));
  EXPECT_TRUE(inspect_container_state("app").running);

  // Neither copy has the marker, so both probes fail. The message carries both reasons and says
  // where the migrated database is kept.
  reset(false, false);
  previous(d, true);
  auto failed = recover(s, true);
  EXPECT_EQ(failed.outcome, "rollback_failed") << failed.message;
  EXPECT_EQ(failed.message,
            "the previous image fails on the migrated database (docker healthcheck reports "
            "unhealthy) and on the restored snapshot (docker healthcheck reports unhealthy); the "
            "migrated database is kept at " +
                aside.string());

  // With no previous container and no snapshot there is nothing to recover: the outcome is empty,
  // and the probe can be left empty too.
  EXPECT_EQ(
      recover_after_failed_update(manifest_, "none", "none-old", false, false, std::nullopt, {})
          .outcome,
      "");
}

TEST_F(RecoveryEngineInNetns, FailedCopyPutsThePreviousContainerBack) {
  if (parent_) return;
  const fs::path d = dir_ / "pgdata";
  test::write_text(d / "PG_VERSION", "16");
  // The one failure real cp cannot be made to show: a stand-in that writes half a copy.
  test::TempDir bin;
  // "$4" is the destination, so the script depends on the copy passing it as cp's fourth argument.
  // It leaves a partial folder to be cleaned up and writes "boom" to stderr, which must come back
  // in the refusal.
  test::write_text(bin / "cp",
                   "#!/bin/sh\nmkdir -p \"$4\"; echo partial > \"$4/x\"; echo boom >&2; exit 1\n");
  fs::permissions(bin / "cp", fs::perms(0755));
  fs::create_symlink("/usr/bin/docker", bin / "docker");
  // The directory comes first on PATH, so this cp is found before the real one, while other tools
  // still resolve from /usr/bin and /bin.
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  previous(d, true);
  // Taken before the step, to show later that the same container came back under its old name and
  // not a new one made from the same image.
  const std::string previous_id = engine_->docker_output("inspect -f '{{.Id}}' app-old");
  // The new release's container already holds the name "app", so the step has to clear it away
  // before the previous one can be renamed back.
  ASSERT_EQ(engine_->docker(std::string("create --name app ") + test::kAppImage), 0);
  test::LogCapture logs(dir_);
  auto step = run_database_step({SnapshotDecision::Database{d}}, {true, true}, "app", true, true);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(),
            "update refused: the database could not be snapshotted before the new release "
            "(VER-22): copy of " +
                d.string() + " failed: boom; the previous container is back");
  // Half a copy must not stay behind, even under its partial name.
  EXPECT_FALSE(fs::exists(dir_ / "pgdata.pre-update.partial"));
  EXPECT_EQ(engine_->docker_output("inspect -f '{{.Id}}' app"), previous_id);
  EXPECT_TRUE(inspect_container_state("app").running);
  EXPECT_FALSE(inspect_container_state("app-old").exists);
  EXPECT_TRUE(logs.contains("database snapshot failed; update refused (VER-22)"));
}

}  // namespace
}  // namespace tarn::apps
