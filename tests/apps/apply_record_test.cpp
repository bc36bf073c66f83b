// An application apply cut by the worker's death, at each of its steps from setting the
// previous release aside to removing it, and finished by the next apply; the record and its
// lock. The docker client is the tests' stand-in (tests/support/fake_docker_cli.hpp): the
// kill comes from the client the apply runs, in a forked child, as a crash meets the code.
#include "apps/app_container.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/shutdown_signal.hpp"
#include "support/crash_child.hpp"
#include "support/fake_docker_cli.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CutApply : public ::testing::Test {
 protected:
  CutApply()
      : path_("PATH", (bin_ / "").string() + ":/usr/bin:/bin"),
        docker_(bin_.path(), dir_ / "docker", database_) {
    start_over();
    m_.env = {{"TARN_PGDATA", database_.string()}};
  }

  std::expected<json::Value, std::string> apply(const std::string& image) {
    manifest::Manifest m = m_;
    m.image = image;
    return apply_app_container(m, dir_ / "run", record_, ApplyMode{}, probe_);
  }
  // A database of the previous release, no container and no record.
  void start_over() {
    for (const auto& p : {database_, snapshot_, aside_}) fs::remove_all(p);
    fs::remove(record_);
    fs::create_directories(database_);
    test::write_text(database_ / "PG_VERSION", "15\n");
    for (const char* n : {"tarnwell", "tarnwell-old", "tarnwell-failed"}) {
      fs::remove(dir_ / "docker" / "containers" / n);
    }
  }
  // In a forked child that the stand-in client kills at the step `kill_at` chose.
  void apply_killed(const std::string& image) {
    test::expect_killed_in_child([&] { (void)apply(image); });
  }
  // Afresh, the previous release p0 of `image` serving, and the `nth` call that is exactly
  // `call` ended as the unit's stop ends its client: the engine does it 3 s later, or drops it.
  void serve_and_signal_client_of(const std::string& image, const std::string& call, int nth,
                                  bool dropped) {
    start_over();
    fs::remove(dir_ / "docker" / "running.log");
    docker_.put("tarnwell", "p0", image, "running");
    if (dropped) {
      docker_.term_and_drop_at(call + "$", nth);
    } else {
      docker_.term_at(call + "$", 3, nth);
    }
  }
  // The previous release p0 (of `previous`) serving, then an apply of `image` killed at that call.
  void cut_at(const std::string& pattern, const std::string& when, const std::string& image,
              const std::string& previous = "app:0") {
    docker_.put("tarnwell", "p0", previous, "running");
    docker_.kill_at(pattern, when, 1);
    apply_killed(image);
  }
  // In a forked child standing for the worker, which the stand-in client signals as the
  // unit's stop does: SIGTERM marks the process as ending, as the worker's handler does, and
  // the apply runs on to its end.
  void apply_signalled(const std::string& image) {
    const pid_t child = test::fork_worker_child([&] {
      (void)apply(image);
      return core::process_shutdown_begun() ? 0 : 4;
    });
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_FALSE(docker_.hook_pending()) << "the signal came";
  }
  // What `docker container prune` leaves: the running containers.
  void prune() {
    for (const char* n : {"tarnwell", "tarnwell-old", "tarnwell-failed"}) {
      if (docker_.exists(n) && docker_.status(n) != "running") {
        fs::remove(dir_ / "docker" / "containers" / n);
      }
    }
  }
  // No container of `image` runs.
  bool none_runs(const std::string& image) const {
    for (const char* n : {"tarnwell", "tarnwell-old", "tarnwell-failed"}) {
      if (docker_.image(n) == image && docker_.status(n) == "running") return false;
    }
    return true;
  }
  // The next apply, of an image that cannot be pulled: it finishes the cut apply first and
  // then fails before it changes anything of its own.
  void next_apply() {
    auto next = apply("app:absent");
    ASSERT_FALSE(next);
    EXPECT_TRUE(next.error().starts_with("docker pull failed: pull access denied")) << next.error();
    EXPECT_FALSE(fs::exists(record_)) << "finished";
  }

  // The running containers the stand-in listed at each call exactly `call` ("start p0").
  std::vector<std::string> running_at(const std::string& call) const {
    std::vector<std::string> out;
    std::istringstream lines(docker_.running_log());
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.find(" |");
      if (line.substr(0, bar) == call) out.push_back(line.substr(bar + 2));
    }
    return out;
  }
  // How many calls were exactly `call`.
  int calls_of(const std::string& call) const {
    std::istringstream lines(docker_.calls());
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line == call;
    return n;
  }
  // An apply of `image` over the previous release p0 (app:0) of restart policy "always", every
  // call that starts with `refused` refused by the engine.
  std::expected<json::Value, std::string> apply_refusing(const std::string& refused,
                                                         const std::string& image) {
    m_.restart_policy = "always";
    docker_.put("tarnwell", "p0", "app:0", "running", "-", "always");
    docker_.refuse_at(refused);
    auto applied = apply(image);
    docker_.refuse_none();
    return applied;
  }
  // An apply of `image` that fails, its error naming each of `said`: its error, and the docker
  // calls it made.
  struct Refused {
    std::string error;
    std::string calls;
  };
  Refused refused(const std::string& image, const std::vector<std::string>& said) {
    const std::size_t before = docker_.calls().size();
    auto applied = apply(image);
    EXPECT_FALSE(applied);
    Refused r{applied ? std::string() : applied.error(), docker_.calls().substr(before)};
    for (const std::string& s : said) {
      EXPECT_NE(r.error.find(s), std::string::npos) << s << " in: " << r.error;
    }
    return r;
  }
  // Calls that only looked at the engine, or kept a release from restarting by itself.
  static void expect_only_inspects(const std::string& calls) {
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("inspect ") || line.starts_with("update --restart no "))
          << "acted on: " << line;
    }
  }
  // The probe of every apply from now on, each call counted in `probes`.
  void count_probes(int& probes) {
    probe_ = [&probes](const manifest::Manifest& m, const std::string& n) {
      ++probes;
      return probe_app_health(m, n, ProbeTimings{std::chrono::seconds(20), 100ms});
    };
  }
  // A stop not seen done is followed for the stand-in's stop timeout (5 s) plus 2 s.
  void short_stops() {
    docker_.stop_timeout(5);
    DockerDeadlines d;
    d.stop_margin = std::chrono::seconds(2);
    d.kill_wait = std::chrono::seconds(2);
    deadlines_ = set_docker_deadlines(d);
  }
  ~CutApply() override {
    if (deadlines_) set_docker_deadlines(*deadlines_);
  }

  std::optional<DockerDeadlines> deadlines_;
  test::TempDir dir_;
  test::TempDir bin_;
  test::ScopedEnv path_;
  fs::path database_ = dir_ / "data" / "pgdata";
  fs::path snapshot_ = dir_ / "data" / "pgdata.pre-update";
  fs::path aside_ = dir_ / "data" / "pgdata.after-failed-update";
  test::FakeDockerCli docker_;
  fs::path record_ = dir_ / "etc" / "app-apply.json";
  manifest::Manifest m_ = test::fake_docker_manifest("app:1-migrates-bad", dir_ / "data");
  HealthProbe probe_ = [](const manifest::Manifest& m, const std::string& n) {
    return probe_app_health(m, n, ProbeTimings{std::chrono::seconds(20), 100ms});
  };
};

struct KillPoint {
  const char* pattern;
  const char* when;
  int nth;
};

// The calls of an apply whose new release migrates the database and fails its probe, with
// the previous container stopped for the copy, and the recovery that follows.
constexpr KillPoint kFailingApply[] = {
    {"rename tarnwell tarnwell-old", "before", 1},     // setting the release aside
    {"rename tarnwell tarnwell-old", "after", 1},      //
    {"create --name tarnwell", "before", 1},           // the new container
    {"create --name tarnwell", "after", 1},            //
    {"stop tarnwell-old", "after", 1},                 // stopped for the copy
    {"cp -a", "before", 1},                            // the copy
    {"cp -a", "after", 1},                             // copied, not yet named S
    {"start tarnwell", "before", 1},                   // S named and recorded
    {"start tarnwell", "after", 1},                    // the database migrated
    {"logs --tail 40 tarnwell", "before", 1},          // the probe failed
    {"rename tarnwell tarnwell-failed", "before", 1},  // the new one stopped
    {"rename tarnwell-old tarnwell", "after", 1},      // the previous one back, stopped
    {"stop tarnwell", "after", 2},                     // stopped for the snapshot's return
    {"start tarnwell", "before", 2},                   // the snapshot in place
};

TEST_F(CutApply, APreviousImageThatFailsOnTheMigratedDatabaseGetsTheSnapshotBack) {
  for (const KillPoint& k : kFailingApply) {
    SCOPED_TRACE(std::string(k.pattern) + " " + k.when + " " + std::to_string(k.nth));
    start_over();
    docker_.put("tarnwell", "p0", "app:0-strict", "running");
    docker_.kill_at(k.pattern, k.when, k.nth);
    apply_killed("app:1-migrates-bad");
    ASSERT_TRUE(fs::exists(record_)) << "the cut apply left its record";

    next_apply();
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running") << "the previous release serves";
    EXPECT_FALSE(docker_.exists("tarnwell-old"));
    EXPECT_TRUE(fs::exists(database_ / "PG_VERSION"));
    EXPECT_FALSE(fs::exists(database_ / "MIGRATED")) << "D is the copy from before the update";
    if (fs::exists(aside_)) {
      EXPECT_TRUE(fs::exists(aside_ / "MIGRATED")) << "the migrated database is kept aside";
    }
  }
}

TEST_F(CutApply, APreviousImageThatServesTheMigratedDatabaseKeepsItAndTheSnapshot) {
  for (const KillPoint& k :
       {KillPoint{"start tarnwell", "before", 1}, KillPoint{"start tarnwell", "after", 1},
        KillPoint{"logs --tail 40 tarnwell", "before", 1},
        KillPoint{"rename tarnwell-old tarnwell", "after", 1}}) {
    SCOPED_TRACE(std::string(k.pattern) + " " + k.when);
    start_over();
    docker_.put("tarnwell", "p0", "app:0", "running");
    docker_.kill_at(k.pattern, k.when, k.nth);
    apply_killed("app:1-migrates-bad");

    next_apply();
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
    EXPECT_TRUE(fs::exists(database_ / "PG_VERSION")) << "D stays";
    EXPECT_TRUE(fs::exists(snapshot_ / "PG_VERSION")) << "S stays";
    EXPECT_FALSE(fs::exists(aside_));
  }
}

TEST_F(CutApply, AtTheRemovalOfThePreviousReleaseThePassedOneIsKept) {
  // Cut before the removal, the previous release comes back; cut after it, the release that
  // passed its probe is the one left, and the finish leaves it alone.
  docker_.put("tarnwell", "p0", "app:0", "running");
  docker_.kill_at("rm -f tarnwell-old", "before", 2);
  apply_killed("app:1");
  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1");

  docker_.kill_at("rm -f tarnwell-old", "after", 2);
  apply_killed("app:1");
  auto marked = read_apply_record(record_);
  ASSERT_TRUE(marked && *marked);
  EXPECT_TRUE((*marked)->passed) << "marked before the removal";
  const std::string passed = docker_.id("tarnwell");
  ASSERT_FALSE(docker_.exists("tarnwell-old"));
  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), passed + " app:1 running");
}

TEST_F(CutApply, MainsRulesStayWithoutARecord) {
  // A release left aside by an apply that left no record is renamed back, as before, and
  // serves again once the new release failed.
  docker_.put("tarnwell-old", "p0", "app:0", "running");
  ASSERT_FALSE(apply("app:1-bad"));
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  // One left beside N is a leftover, as after a success whose last step failed.
  docker_.put("tarnwell-old", "p1", "app:0", "exited");
  auto applied = apply("app:1");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(docker_.image("tarnwell"), "app:1");
  EXPECT_FALSE(docker_.exists("tarnwell-old"));
}

TEST_F(CutApply, ARecordWhoseApplyStillRunsIsNotFinished) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  docker_.kill_at("start tarnwell", "after", 1);
  apply_killed("app:1-bad");
  const std::string calls = docker_.calls();
  // The lock of the record, held as a running apply holds it.
  auto held = std::make_optional(ApplyRecordLock::take(record_, [] { return false; }));
  ASSERT_TRUE(*held);
  auto next = std::async(std::launch::async, [&] { return apply("app:absent"); });
  EXPECT_EQ(next.wait_for(1500ms), std::future_status::timeout);
  EXPECT_EQ(docker_.calls(), calls) << "nothing runs while the record's apply holds its lock";
  held.reset();
  auto ended = next.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_FALSE(fs::exists(record_));
}

// After a kill mid-apply, `docker container prune` removes both stopped containers: the
// previous release and the cut apply's own. Without a snapshot the record is dropped with a
// warning and the apply goes on; a record that names a snapshot stays, and so does the
// snapshot, which the next snapshot would otherwise replace.
TEST_F(CutApply, APruneAfterAKillLetsTheNextApplyGoOnAndKeepsTheSnapshot) {
  cut_at("cp -a", "before", "app:1-bad");
  prune();
  ASSERT_FALSE(docker_.exists("tarnwell-old"));
  auto next = apply("app:1");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(docker_.image("tarnwell"), "app:1");
  EXPECT_EQ(docker_.status("tarnwell"), "running");
  EXPECT_FALSE(fs::exists(record_));

  start_over();
  cut_at("start tarnwell", "before", "app:1-bad");
  ASSERT_TRUE(fs::exists(snapshot_ / "PG_VERSION"));
  prune();
  for (int again = 0; again < 2; ++again) {
    auto refused = apply("app:1");
    ASSERT_FALSE(refused);
    for (const fs::path& named : {snapshot_, database_, record_}) {
      EXPECT_NE(refused.error().find(named.string()), std::string::npos)
          << named << " in: " << refused.error();
    }
    EXPECT_TRUE(fs::exists(snapshot_ / "PG_VERSION")) << "the snapshot survives";
    EXPECT_TRUE(fs::exists(record_));
    EXPECT_FALSE(docker_.exists("tarnwell"));
  }
}

// The unit's stop signals the worker and the apply's docker client at once; the engine
// completes the request all the same.
TEST_F(CutApply, ASigtermThatEndsTheCreateClientLeavesThePreviousReleaseInService) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  docker_.term_at("create --name tarnwell", 0);
  apply_signalled("app:1-bad");
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_TRUE(none_runs("app:1-bad")) << docker_.calls();
  EXPECT_EQ(docker_.get("tarnwell-failed").substr(docker_.id("tarnwell-failed").size()),
            " app:1-bad exited");
  EXPECT_FALSE(docker_.exists("tarnwell-old"));
  EXPECT_FALSE(fs::exists(record_));

  auto next = apply("app:1-bad");
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().starts_with("new container failed health check")) << next.error();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_TRUE(none_runs("app:1-bad"));
}

TEST_F(CutApply, ASigtermThatEndsTheStopClientWaitsForThePreviousReleaseToStop) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  // The engine takes a few seconds to stop the previous release after its client died.
  docker_.term_at("stop tarnwell-old", 3);
  apply_signalled("app:1-bad");
  const std::string log = docker_.running_log();
  std::istringstream lines(log);
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto bar = line.find(" |");
    const std::string call = line.substr(0, bar);
    if (call != "start tarnwell" && !call.starts_with("cp ")) continue;
    ++checked;
    EXPECT_EQ((line.substr(bar) + " ").find(" tarnwell-old "), std::string::npos)
        << "the previous release still ran at: " << line;
  }
  EXPECT_EQ(checked, 2) << log;
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(CutApply, AnInspectThatGetsNoAnswerDuringTheFinishRemovesNothing) {
  cut_at("start tarnwell", "after", "app:1-bad");
  ASSERT_EQ(docker_.get("tarnwell-old"), "p0 app:0 exited");
  docker_.fail_at("inspect --type container tarnwell-old");
  auto cut = apply("app:absent");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("Cannot connect to the Docker daemon"), std::string::npos)
      << cut.error();
  EXPECT_NE(cut.error().find(record_.string()), std::string::npos) << cut.error();
  EXPECT_EQ(docker_.get("tarnwell-old"), "p0 app:0 exited") << "the previous release survives";
  EXPECT_TRUE(fs::exists(record_));

  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
}

TEST_F(CutApply, AContainerMadeByHandUnderTheNameAfterTheCutIsLeftAlone) {
  cut_at("create --name tarnwell", "before", "app:1");
  ASSERT_FALSE(docker_.exists("tarnwell"));
  docker_.put("tarnwell", "h1", "app:hand", "running");
  for (int again = 0; again < 2; ++again) {
    auto next = apply("app:1");
    ASSERT_FALSE(next);
    for (const std::string& named :
         {std::string("tarnwell (h1)"), std::string("p0"), record_.string()}) {
      EXPECT_NE(next.error().find(named), std::string::npos) << named << " in: " << next.error();
    }
    EXPECT_EQ(docker_.get("tarnwell"), "h1 app:hand running");
    EXPECT_EQ(docker_.get("tarnwell-old"), "p0 app:0 running");
    EXPECT_FALSE(docker_.exists("tarnwell-failed"));
    EXPECT_TRUE(fs::exists(record_));
  }
}

// The failure path's stop of the failed release, its client ended by the unit's stop: the
// engine stops the release seconds later, or drops the stop. The previous release is started
// only once the engine shows the failed one stopped (killed, after the stop timeout and the
// margin, when the stop was dropped).
TEST_F(CutApply, ASigtermThatEndsTheFailedReleasesStopClientNeverStartsThePreviousBesideIt) {
  short_stops();
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "done 3 s later");
    serve_and_signal_client_of("app:0", "stop tarnwell", 1, dropped);
    apply_signalled("app:1-bad");
    const auto starts = running_at("start p0");
    ASSERT_EQ(starts.size(), 1u) << docker_.running_log();
    EXPECT_EQ(starts[0], "") << "ran beside the previous release's start: " << starts[0];
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
    EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
    EXPECT_EQ(docker_.status("tarnwell-failed"), "exited");
    EXPECT_TRUE(none_runs("app:1-bad"));
    EXPECT_FALSE(fs::exists(record_));
    if (dropped) {
      EXPECT_NE(docker_.calls().find("kill " + docker_.id("tarnwell-failed") + "\n"),
                std::string::npos)
          << docker_.calls();
    }
  }
}

// The recovery's stop of the previous release before the snapshot goes back, its client ended
// by the unit's stop: no database folder is moved while the previous release runs.
TEST_F(CutApply, ASigtermThatEndsTheRecoverysStopClientMovesNoFolderBesideThePreviousRelease) {
  short_stops();
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "done 3 s later");
    // The first exact "stop tarnwell" stops the failed release; the second is the recovery's.
    serve_and_signal_client_of("app:0-strict", "stop tarnwell", 2, dropped);
    apply_signalled("app:1-migrates-bad");
    // The snapshot's return is followed by the start of the previous release by its name.
    const auto starts = running_at("start tarnwell");
    ASSERT_EQ(starts.size(), 2u) << docker_.running_log();
    EXPECT_EQ(starts[1], "") << "the folders were moved beside: " << starts[1];
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running");
    EXPECT_FALSE(fs::exists(database_ / "MIGRATED")) << "the snapshot is back";
    EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
    EXPECT_FALSE(fs::exists(record_));
  }
}

// A failed release kept as N-failed never comes back by itself, whatever the manifest said.
TEST_F(CutApply, AFailedReleaseIsKeptWithRestartPolicyNo) {
  m_.restart_policy = "always";
  docker_.put("tarnwell", "p0", "app:0", "running", "-", "always");
  auto applied = apply("app:1-bad");
  ASSERT_FALSE(applied);
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.restart("tarnwell"), "always") << "the previous release keeps its policy";
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
  EXPECT_EQ(docker_.restart("tarnwell-failed"), "no");
  const std::string calls = docker_.calls();
  const auto update = calls.find("update --restart no " + docker_.id("tarnwell-failed") + "\n");
  ASSERT_NE(update, std::string::npos) << calls;
  EXPECT_LT(update, calls.find("stop tarnwell\n")) << "set before the stop";
}

// An update whose client got no answer from the engine changed nothing there: it is asked
// again, so the kept release still cannot come back by itself.
TEST_F(CutApply, AFailedReleaseWhoseFirstUpdateGotNoAnswerIsStillKeptWithRestartPolicyNo) {
  m_.restart_policy = "always";
  docker_.put("tarnwell", "p0", "app:0", "running", "-", "always");
  docker_.fail_at("update --restart");
  auto applied = apply("app:1-bad");
  ASSERT_FALSE(applied);
  EXPECT_FALSE(docker_.hook_pending()) << "the update got no answer once";
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
  EXPECT_EQ(docker_.restart("tarnwell-failed"), "no");
  EXPECT_EQ(applied.error().find("restart policy could not be set"), std::string::npos)
      << applied.error();
}

// A kill while the new release is probed (a stop past systemd's stop timeout ends so), then
// `docker container prune`: the never-probed release still runs, the previous one is gone. The
// next apply does not take it for a release that passed, and the copy from before the update
// survives it.
TEST_F(CutApply, AKillDuringTheProbeThenAPruneKeepsTheCopyFromBeforeTheUpdate) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  const HealthProbe good = probe_;
  probe_ = [](const manifest::Manifest&, const std::string&) -> ProbeResult {
    ::kill(::getpid(), SIGKILL);
    return ProbeResult{false, "unreachable"};
  };
  apply_killed("app:1-migrates");
  probe_ = good;
  ASSERT_EQ(docker_.status("tarnwell"), "running");
  ASSERT_TRUE(fs::exists(database_ / "MIGRATED"));
  prune();
  ASSERT_FALSE(docker_.exists("tarnwell-old"));
  for (int again = 0; again < 2; ++again) {
    auto next = apply("app:2");
    if (!next) {
      EXPECT_NE(next.error().find(snapshot_.string()), std::string::npos) << next.error();
      EXPECT_NE(next.error().find(record_.string()), std::string::npos) << next.error();
    }
    EXPECT_EQ(test::read_text(snapshot_ / "PG_VERSION"), "15\n");
    EXPECT_FALSE(fs::exists(snapshot_ / "MIGRATED")) << "the copy from before the update";
    EXPECT_TRUE(none_runs("app:1-migrates")) << "the never-probed release is stopped";
  }
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-migrates");
  EXPECT_EQ(docker_.restart("tarnwell-failed"), "no");
}

// The mark of the passed probe that cannot be written fails the apply as a failed probe does:
// the previous release is back and the new one kept as N-failed.
TEST_F(CutApply, AMarkThatCannotBeWrittenFailsTheApplyAsAFailedProbeDoes) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  const HealthProbe good = probe_;
  bool once = false;
  probe_ = [&](const manifest::Manifest& m, const std::string& n) {
    ProbeResult r = good(m, n);
    if (!once && r.healthy) {
      once = true;
      // A directory where the record goes: the atomic replace cannot put a file there.
      fs::remove(record_);
      fs::create_directories(record_ / "in-the-way");
    }
    return r;
  };
  auto applied = apply("app:1");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("the new container passed its health check ("))
      << applied.error();
  EXPECT_NE(applied.error().find("cannot record the apply in progress in " + record_.string()),
            std::string::npos)
      << applied.error();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1");
  EXPECT_EQ(docker_.status("tarnwell-failed"), "exited");
  EXPECT_FALSE(docker_.exists("tarnwell-old"));
  fs::remove_all(record_);
}

// The unit's stop ends one inspect of the put-back: it is asked again, and the previous
// release is back under N, running.
TEST_F(CutApply, AnInspectOfThePutBackEndedByASignalIsAskedAgain) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  // The first is step 6's look at N-old; the second, the put-back's.
  docker_.term_at("inspect --type container tarnwell-old$", 0, 2);
  apply_signalled("app:1-bad");
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
  EXPECT_FALSE(docker_.exists("tarnwell-old"));
  EXPECT_FALSE(fs::exists(record_));
}

// An engine that stops answering during the put-back: each look-up is asked a few times, all
// fail, nothing is acted on and the record stays for the next apply.
TEST_F(CutApply, AnEngineThatNeverAnswersFailsEveryAttemptOfThePutBack) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  std::size_t down_at = 0;
  probe_ = [&](const manifest::Manifest&, const std::string&) {
    down_at = docker_.calls().size();
    docker_.engine_down(true);
    return ProbeResult{false, "refused by the test"};
  };
  auto applied = apply("app:1-bad");
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().find("Cannot connect to the Docker daemon"), std::string::npos)
      << applied.error();
  EXPECT_NE(applied.error().find(record_.string()), std::string::npos) << applied.error();
  std::istringstream after(docker_.calls().substr(down_at));
  int asked = 0;
  for (std::string line; std::getline(after, line);) {
    if (line == "inspect --type container tarnwell") {
      ++asked;
    } else {
      EXPECT_TRUE(line.starts_with("logs ")) << "acted on: " << line;
    }
  }
  EXPECT_EQ(asked, kLookUpAttempts);
  EXPECT_TRUE(fs::exists(record_));
  docker_.engine_down(false);
  probe_ = [](const manifest::Manifest& m, const std::string& n) {
    return probe_app_health(m, n, ProbeTimings{std::chrono::seconds(20), 100ms});
  };
  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
}

// A recovery cut between its two renames (the migrated database set aside, the snapshot not
// yet in place), then an apply, with a previous image that creates a database folder that is
// missing: the previous release starts only once the folder holds the copy from before the
// update, never on a missing one (it would make an empty database and serve it).
TEST_F(CutApply, ARecoveryCutBetweenItsTwoRenamesIsUndoneBeforeThePreviousReleaseStarts) {
  docker_.put("tarnwell", "p0", "app:0-strict-init", "running");
  // Killed once the recovery's stop is done; the first rename is done by hand.
  docker_.kill_at("stop tarnwell$", "after", 2);
  apply_killed("app:1-migrates-bad");
  ASSERT_TRUE(fs::exists(record_));
  ASSERT_TRUE(fs::exists(database_ / "MIGRATED"));
  ASSERT_FALSE(fs::exists(aside_));
  fs::rename(database_, aside_);
  ASSERT_TRUE(fs::exists(snapshot_ / "PG_VERSION"));
  fs::remove(dir_ / "docker" / "database.log");

  next_apply();
  std::istringstream lines(docker_.database_log());
  int starts = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("start ")) continue;
    ++starts;
    EXPECT_TRUE(line.ends_with(" | kept")) << "started on another database: " << line;
  }
  EXPECT_GE(starts, 1) << docker_.database_log();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict-init running");
  EXPECT_EQ(test::read_text(database_ / "PG_VERSION"), "15\n") << "the copy from before";
  EXPECT_FALSE(fs::exists(database_ / "FRESH"));
  EXPECT_FALSE(fs::exists(database_ / "MIGRATED"));
  EXPECT_TRUE(fs::exists(aside_ / "MIGRATED")) << "the migrated database is kept aside";
}

// The lines of the stand-in's database log before the `nth` exact `call`, and from it on.
std::pair<std::vector<std::string>, std::vector<std::string>> split_at(const std::string& log,
                                                                       const std::string& call,
                                                                       int nth) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  std::istringstream lines(log);
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.substr(0, line.find(" | ")) == call) ++seen;
    (seen >= nth ? out.second : out.first).push_back(line);
  }
  return out;
}

// The recovery's stop of the previous release: its restart policy is "no" from before that stop
// until the snapshot is in place, so that an engine restart meanwhile never starts it on a
// folder half moved; then what it was, before its start.
TEST_F(CutApply, ARecoveryKeepsThePreviousReleaseFromRestartingUntilTheSnapshotIsInPlace) {
  m_.restart_policy = "always";
  docker_.put("tarnwell", "p0", "app:0-strict", "running", "-", "always");
  auto applied = apply("app:1-migrates-bad");
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().find("snapshot_restored"), std::string::npos) << applied.error();
  const std::string log = docker_.database_log();
  // The first exact "stop tarnwell" stops the failed release; the second is the recovery's.
  const auto [before_stop, from_stop] = split_at(log, "stop tarnwell", 2);
  ASSERT_FALSE(from_stop.empty()) << log;
  std::vector<std::string> policies;
  for (const std::string& line : before_stop) {
    if (line.starts_with("update --restart ") && line.find(" p0 | ") != std::string::npos) {
      policies.push_back(line);
    }
  }
  ASSERT_FALSE(policies.empty()) << log;
  EXPECT_EQ(policies.back(), "update --restart no p0 | migrated") << log;
  std::vector<std::string> after;
  for (const std::string& line : from_stop) {
    if (line.starts_with("update ") || line.starts_with("start ")) after.push_back(line);
  }
  const std::vector<std::string> expected{"update --restart always p0 | kept",
                                          "start tarnwell | kept"};
  EXPECT_EQ(after, expected) << log;
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running");
  EXPECT_EQ(docker_.restart("tarnwell"), "always");
  EXPECT_FALSE(fs::exists(record_));
}

// A kill while the new release is probed: the previous release, stopped for the copy, is kept
// with restart policy "no", so that an engine restart does not start two releases on one
// database; the record says the probe has not passed and names the policy the previous release
// had, and the next apply gives it back before it starts it.
TEST_F(CutApply, AnApplyCutDuringTheProbeKeepsThePreviousReleaseFromRestarting) {
  m_.restart_policy = "always";
  docker_.put("tarnwell", "p0", "app:0", "running", "-", "always");
  std::string during_probe;
  probe_ = [&](const manifest::Manifest&, const std::string&) -> ProbeResult {
    during_probe = test::read_text(record_);
    EXPECT_NE(during_probe.find(R"("passed":false)"), std::string::npos) << during_probe;
    EXPECT_NE(during_probe.find(R"("restart":"always")"), std::string::npos) << during_probe;
    ::kill(::getpid(), SIGKILL);
    return ProbeResult{false, "unreachable"};
  };
  apply_killed("app:1");
  probe_ = [](const manifest::Manifest& m, const std::string& n) {
    return probe_app_health(m, n, ProbeTimings{std::chrono::seconds(20), 100ms});
  };
  ASSERT_EQ(docker_.status("tarnwell"), "running");
  EXPECT_EQ(docker_.get("tarnwell-old"), "p0 app:0 exited");
  EXPECT_EQ(docker_.restart("tarnwell-old"), "no");
  EXPECT_EQ(docker_.restart("tarnwell"), "always") << "the new release has the manifest's";
  auto record = read_apply_record(record_);
  ASSERT_TRUE(record && *record && (*record)->previous);
  EXPECT_FALSE((*record)->passed);
  EXPECT_EQ((*record)->previous->restart, "always");

  fs::remove(dir_ / "docker" / "database.log");
  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.restart("tarnwell"), "always");
  const std::string log = docker_.database_log();
  const auto given_back = log.find("update --restart always p0 |");
  ASSERT_NE(given_back, std::string::npos) << log;
  EXPECT_LT(given_back, log.find("start p0 |")) << log;
}

// An engine that refuses the previous release's "no" twice: the new release is removed and the
// previous one back in service, before any snapshot or start of the new one.
TEST_F(CutApply, APolicyTheEngineRefusesTwiceEndsTheApplyBeforeAnySnapshotOrStart) {
  auto applied = apply_refusing("update --restart no p0", "app:1");
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("update refused: the previous release (p0)"))
      << applied.error();
  EXPECT_NE(applied.error().find("refused by the test"), std::string::npos) << applied.error();
  const std::string calls = docker_.calls();
  EXPECT_EQ(("\n" + calls).find("\ncp "), std::string::npos) << calls;
  EXPECT_EQ(calls_of("start tarnwell"), 0) << calls;
  EXPECT_EQ(calls_of("update --restart no p0"), 2) << calls;
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.restart("tarnwell"), "always");
  EXPECT_FALSE(docker_.exists("tarnwell-old"));
  EXPECT_FALSE(docker_.exists("tarnwell-failed")) << "the new container is removed";
  EXPECT_FALSE(fs::exists(snapshot_));
  EXPECT_FALSE(fs::exists(record_));
}

// A policy that cannot be given back, asked twice: the note gives the command that does it, and
// the previous release is started all the same.
TEST_F(CutApply, APolicyThatCannotBeGivenBackIsNamedAndThePreviousReleaseStillStarts) {
  auto applied = apply_refusing("update --restart always p0", "app:1-bad");
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().find("docker update --restart always p0"), std::string::npos)
      << applied.error();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.restart("tarnwell"), "no");
  EXPECT_EQ(calls_of("update --restart always p0"), 2) << docker_.calls();
  EXPECT_FALSE(fs::exists(record_));
}

// A record cut during the probe, then a prune: the refusal says that the release did not record
// a passed probe, that an older build may have passed it without recording it, and names both
// copies of the database with what each holds.
TEST_F(CutApply, TheRefusalOfAReleaseNotShownPassedNamesBothCopiesOfTheDatabase) {
  cut_at("start tarnwell", "before", "app:1-bad");
  prune();
  auto refused = apply("app:1");
  ASSERT_FALSE(refused);
  for (const std::string& said :
       {std::string("did not record a passed probe"),
        std::string("a build before this one may have passed it without recording it"),
        database_.string() + " holds the database as that release left it",
        snapshot_.string() + " the copy from before the update", record_.string()}) {
    EXPECT_NE(refused.error().find(said), std::string::npos) << said << " in: " << refused.error();
  }
  EXPECT_TRUE(fs::exists(record_));
}

// The update of a failed release's restart policy whose client ran out its deadline already
// waited that long for the engine: it is not asked again.
TEST_F(CutApply, AFailedReleasesUpdateThatRunsOutItsDeadlineIsAskedOnce) {
  DockerDeadlines d;
  d.change = std::chrono::seconds(5);
  deadlines_ = set_docker_deadlines(d);
  docker_.put("tarnwell", "p0", "app:0", "running");
  docker_.slow_at("update --restart no", 120);
  auto applied = apply("app:1-bad");
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().find("its restart policy could not be set to no (docker update gave "
                                 "up after 5s)"),
            std::string::npos)
      << applied.error();
  EXPECT_EQ(calls_of("update --restart no " + docker_.id("tarnwell-failed")), 1) << docker_.calls();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
}

TEST_F(CutApply, AShutdownStopsAnApplyThatHasNotSetTheReleaseAside) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    core::begin_process_shutdown();
    auto r = apply("app:1");
    ::_exit(!r && r.error() == kApplyStoppedError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running");
  EXPECT_EQ(docker_.calls().find("rename"), std::string::npos);
  EXPECT_FALSE(fs::exists(record_));
}

// Every deliberate end of the process (a renewal the controller refused, a restart after a
// self-update, a handover's old generation) goes through core::end_process: it waits for an
// apply that set the previous release aside, and the process ends only once the previous
// release serves again.
TEST_F(CutApply, AnEndOfTheProcessWaitsForAnApplyThatSetTheReleaseAside) {
  docker_.put("tarnwell", "p0", "app:0", "running");
  docker_.slow_at("start tarnwell", 2);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::thread applying([&] { (void)apply("app:1-bad"); });
    applying.detach();
    while (!fs::exists(docker_.slow_begun())) std::this_thread::sleep_for(20ms);
    core::end_process(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0 running") << "the previous release serves";
  EXPECT_EQ(docker_.image("tarnwell-failed"), "app:1-bad");
  EXPECT_FALSE(fs::exists(record_)) << "the apply ended";
}

// Every rename of a database folder by the worker: `seen` runs before each, and `busy` makes
// each rename of one folder fail with EBUSY, as a mount point does.
class DatabaseRenames {
 public:
  explicit DatabaseRenames(std::function<void()> seen = {}) : seen_(std::move(seen)) {
    set_database_rename_hook_for_testing([this](const fs::path& from, const fs::path&, int& error) {
      if (seen_) seen_();
      if (!busy_.empty() && from == busy_) error = EBUSY;
    });
  }
  DatabaseRenames(const DatabaseRenames&) = delete;
  DatabaseRenames& operator=(const DatabaseRenames&) = delete;
  ~DatabaseRenames() { set_database_rename_hook_for_testing({}); }
  void busy(fs::path p) { busy_ = std::move(p); }

 private:
  std::function<void()> seen_;
  fs::path busy_;
};

// A file that nobody may remove while it is set (FS_IMMUTABLE_FL), cleared at the latest when it
// goes.
class Immutable {
 public:
  explicit Immutable(fs::path file) : file_(std::move(file)) {}
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  ~Immutable() { clear(); }
  // False where the file system or the process cannot set it.
  bool set() const { return flag(true); }
  void clear() const { (void)flag(false); }

 private:
  bool flag(bool on) const {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }
  fs::path file_;
};

// While it lives, the database folder has no birth time when `none`, as on NFS.
class NoBirthTime {
 public:
  explicit NoBirthTime(bool none) { set_no_birth_time_for_testing(none); }
  NoBirthTime(const NoBirthTime&) = delete;
  NoBirthTime& operator=(const NoBirthTime&) = delete;
  ~NoBirthTime() { set_no_birth_time_for_testing(false); }
};

// The record of a cut apply as the build before the restart policy and the marks wrote it:
// its token, its previous release and its snapshot, nothing more. Its last write `age` ago (a
// negative age: later than now).
void write_older_record(const fs::path& record, std::chrono::seconds age) {
  auto cut = read_apply_record(record);
  ASSERT_TRUE(cut && *cut && (*cut)->previous && (*cut)->snapshot);
  const ApplyRecord& r = **cut;
  test::write_text(
      record, fmt::format(R"({{"version":1,"container":"{}","token":"{}","previous":{{"id":"{}",)"
                          R"("running":{}}},"database":{{"dir":"{}","snapshot":"{}"}}}})",
                          r.container, r.token, r.previous->id, r.previous->running,
                          r.snapshot->dir.string(), r.snapshot->snapshot.string()));
  fs::last_write_time(record, fs::file_time_type::clock::now() - age);
}

// An older build's record (no restart policy, the previous release's "always" untouched by that
// build): the finish records the policy before any folder moves, and its recovery sets "no"
// before they move and gives "always" back once the snapshot is in place.
TEST_F(CutApply, AnOlderRecordGetsThePreviousReleasesPolicyBeforeAnyFolderMoves) {
  docker_.put("tarnwell", "p0", "app:0-strict", "running", "-", "always");
  docker_.kill_at("start tarnwell", "after", 1);
  apply_killed("app:1-migrates-bad");
  docker_.put("tarnwell-old", "p0", "app:0-strict", "exited", "-", "always");
  write_older_record(record_, 0s);
  ASSERT_EQ(read_apply_record(record_).value().value().previous->restart, std::nullopt);
  std::vector<std::string> at_renames;
  DatabaseRenames renames([&] {
    const std::string text = test::read_text(record_);
    at_renames.push_back(fmt::format("{} {}",
                                     text.find(R"("restart":"always")") != std::string::npos,
                                     docker_.restart("tarnwell")));
  });
  next_apply();
  EXPECT_EQ(at_renames, (std::vector<std::string>{"true no", "true no"}))
      << "recorded, and no, at each rename";
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running");
  EXPECT_EQ(docker_.restart("tarnwell"), "always") << "given back";
  EXPECT_FALSE(fs::exists(database_ / "MIGRATED")) << "the copy from before the update";
  EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
}

// A recovery cut between its renames, then a release started by an engine restart whose image
// makes a missing database: the database folder, the migrated one set aside and the snapshot
// all stand. With this build's mark, with an older record whose database folder was born after
// its last write, and with an older record on a file system that gives no birth time, nothing is
// started, moved or probed, the record stays and the refusal names the three folders: with the
// mark, what each holds; for an older record, only the snapshot's copy, and that which of the
// others holds which copy cannot be told. Moving the new folder out of the way lets the finish go
// on.
TEST_F(CutApply, AFolderMadeAfterTheRecoverySetTheDatabaseAsideStopsEveryApply) {
  int probes = 0;
  count_probes(probes);
  struct Case {
    const char* name;
    bool older;
    std::chrono::seconds age;  // of an older record's last write
    bool birth_time;
  };
  for (const Case& c :
       {Case{"this build's mark", false, 0s, true}, Case{"older record", true, 3600s, true},
        Case{"older record, no birth time", true, -3600s, false}}) {
    SCOPED_TRACE(c.name);
    const bool older = c.older;
    start_over();
    docker_.put("tarnwell", "p0", "app:0-strict-init", "running", "-", "always");
    docker_.kill_at("stop tarnwell$", "after", 2);
    apply_killed("app:1-migrates-bad");
    ASSERT_TRUE(fs::exists(record_));
    if (older) {
      write_older_record(record_, c.age);
    } else {
      auto cut = read_apply_record(record_);
      ASSERT_TRUE(cut && *cut);
      ApplyRecord marked = **cut;
      ASSERT_EQ(marked.rollback_begun, false);
      marked.rollback_begun = true;
      ASSERT_TRUE(write_apply_record(record_, marked));
    }
    fs::rename(database_, aside_);
    test::write_text(database_ / "PG_VERSION", "fresh\n");
    test::write_text(database_ / "FRESH", "");
    docker_.put("tarnwell", "p0", "app:0-strict-init", "running", "-", "always");
    const NoBirthTime no_birth_time(!c.birth_time);
    for (int again = 0; again < 2; ++again) {
      probes = 0;
      const std::vector<std::string> told{
          database_.string() +
              " holds a database folder made after the recovery set the migrated database "
              "aside (it may be empty)",
          snapshot_.string() + " the copy from before the update",
          aside_.string() + " the migrated database, which the recovery set aside",
          record_.string()};
      const std::vector<std::string> untold{
          snapshot_.string() + " holds the copy from before the update; " + database_.string() +
              " and " + aside_.string() +
              " also stand, and which folder holds which copy cannot be told: look at each "
              "before removing any",
          record_.string()};
      const Refused r = refused("app:1", older ? untold : told);
      if (older) {
        EXPECT_EQ(r.error.find("may be empty"), std::string::npos) << r.error;
      }
      EXPECT_EQ(probes, 0);
      expect_only_inspects(r.calls);
      EXPECT_TRUE(fs::exists(record_));
      EXPECT_TRUE(fs::exists(database_ / "FRESH"));
      EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
      EXPECT_EQ(test::read_text(snapshot_ / "PG_VERSION"), "15\n");
      EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict-init running");
      EXPECT_EQ(docker_.restart("tarnwell"), "no") << "kept from restarting on the folders";
    }
    // The operator stops the release and moves the new folder out of the way: the finish puts
    // the copy from before the update back, and names the folder it sets aside again as the
    // migrated database only by the record's mark.
    docker_.put("tarnwell", "p0", "app:0-strict-init", "exited", "-", "always");
    fs::rename(database_, dir_ / "data" / "pgdata.fresh");
    {
      const test::LogCapture logs(dir_);
      next_apply();
      const std::string migrated = "the migrated database is kept at " + aside_.string();
      const std::string untold =
          "which copy it holds cannot be told: look at it before removing it";
      EXPECT_EQ(logs.contains(migrated), !older);
      EXPECT_EQ(logs.contains(untold), older);
    }
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict-init running");
    EXPECT_EQ(test::read_text(database_ / "PG_VERSION"), "15\n");
    EXPECT_FALSE(fs::exists(database_ / "MIGRATED"));
    EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
    fs::remove_all(dir_ / "data" / "pgdata.fresh");
  }
}

// An earlier recovery's migrated database beneath a later cut update (this build's record
// without the mark, or an older record written after it): the finish goes on as it does
// without it, and its recovery replaces it.
TEST_F(CutApply, AnEarlierRecoverysFolderBeneathALaterCutUpdateChangesNothing) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older record" : "this build's record");
    start_over();
    test::write_text(aside_ / "EARLIER", "");
    docker_.put("tarnwell", "p0", "app:0-strict", "running");
    docker_.kill_at("start tarnwell", "after", 1);
    apply_killed("app:1-migrates-bad");
    if (older) write_older_record(record_, -3600s);
    next_apply();
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running");
    EXPECT_FALSE(fs::exists(database_ / "MIGRATED")) << "the copy from before the update";
    EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
    EXPECT_FALSE(fs::exists(aside_ / "EARLIER"));
  }
}

// An earlier recovery's migrated database beneath an older record, whose status-change time a
// recursive chown of the data root moved after the record's last write, with the database folder
// born before that write: the finish goes on as for an earlier recovery's folder (its recovery
// replaces it), and its answer names the folder it set aside as the migrated database, never the
// database folder as one that may be empty.
TEST_F(CutApply, AnOlderRecordIsJudgedByTheDatabaseFoldersBirthNotByAChown) {
  test::write_text(aside_ / "EARLIER", "");
  docker_.put("tarnwell", "p0", "app:0-strict", "running");
  docker_.kill_at("start tarnwell", "after", 1);
  apply_killed("app:1-migrates-bad");
  ASSERT_TRUE(fs::exists(database_ / "MIGRATED"));
  // Timestamps come from a clock that may lag the one the record's time is set from by a tick.
  std::this_thread::sleep_for(100ms);
  write_older_record(record_, 0s);
  std::this_thread::sleep_for(100ms);
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data")) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 70, 70), 0) << entry.path();
  }
  struct stat record = {}, aside = {};
  ASSERT_EQ(::lstat(record_.c_str(), &record), 0);
  ASSERT_EQ(::lstat(aside_.c_str(), &aside), 0);
  ASSERT_GT(aside.st_ctim.tv_sec * 1'000'000'000L + aside.st_ctim.tv_nsec,
            record.st_mtim.tv_sec * 1'000'000'000L + record.st_mtim.tv_nsec)
      << "the chown moved the change time past the record's write";

  auto applied = apply("app:2");
  ASSERT_TRUE(applied) << applied.error();
  const std::string note(applied->as_object().at("note").as_string());
  for (const std::string& said : {std::string("database recovery (VER-22): snapshot_restored — "),
                                  "the migrated database is kept at " + aside_.string()}) {
    EXPECT_NE(note.find(said), std::string::npos) << said << " in: " << note;
  }
  EXPECT_EQ(note.find("may be empty"), std::string::npos) << note;
  EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
  EXPECT_FALSE(fs::exists(aside_ / "EARLIER"));
  EXPECT_FALSE(fs::exists(record_));
}

// A cut after the recovery's second rename (the copy from before the update back in place, the
// migrated database aside), then a prune: the refusal names the folders that stand with what
// each holds, and not the snapshot, which no longer stands.
TEST_F(CutApply, TheRefusalAfterAPruneNamesTheFoldersThatStand) {
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "older record" : "this build's record");
    start_over();
    docker_.put("tarnwell", "p0", "app:0-strict", "running");
    docker_.kill_at("start tarnwell", "before", 2);
    apply_killed("app:1-migrates-bad");
    ASSERT_FALSE(fs::exists(snapshot_));
    if (older) write_older_record(record_, 3600s);
    prune();
    ASSERT_FALSE(docker_.exists("tarnwell"));
    auto refused = apply("app:1");
    ASSERT_FALSE(refused);
    for (const std::string& said :
         {database_.string() +
              " holds the copy from before the update, which the recovery moved back",
          aside_.string() + " the migrated database, which the recovery set aside",
          record_.string()}) {
      EXPECT_NE(refused.error().find(said), std::string::npos)
          << said << " in: " << refused.error();
    }
    EXPECT_EQ(refused.error().find(snapshot_.string()), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::exists(record_));
  }
}

// A kill after the recovery's two renames, while it starts the previous release on the copy
// it moved back: the next finish starts that release on that copy, and neither sets it aside
// again nor removes the migrated database.
TEST_F(CutApply, ACutAfterTheRecoverysRenamesKeepsBothCopiesAndServesTheOneMovedBack) {
  m_.restart_policy = "always";
  docker_.put("tarnwell", "p0", "app:0-strict", "running", "-", "always");
  docker_.kill_at("start tarnwell", "before", 2);
  apply_killed("app:1-migrates-bad");
  ASSERT_TRUE(fs::exists(record_));
  ASSERT_FALSE(fs::exists(snapshot_));
  ASSERT_TRUE(fs::exists(aside_ / "MIGRATED"));
  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running");
  EXPECT_EQ(docker_.restart("tarnwell"), "always");
  EXPECT_EQ(test::read_text(database_ / "PG_VERSION"), "15\n") << "the copy from before";
  EXPECT_FALSE(fs::exists(database_ / "MIGRATED"));
  EXPECT_TRUE(fs::exists(aside_ / "MIGRATED")) << "the migrated database is kept aside";
}

// The recovery of a finish cannot move the database folder (a mount point: EBUSY): the record
// stays, the apply refuses with the recovery's message and takes no snapshot, and the next
// finish starts and probes nothing until the folders can be moved; then the copy from before the
// update goes back, and the apply's note says so.
TEST_F(CutApply, FoldersTheRecoveryCannotMoveKeepTheRecordAndStartNothing) {
  cut_at("start tarnwell", "after", "app:1-migrates-bad", "app:0-strict");
  int probes = 0;
  count_probes(probes);
  std::optional<DatabaseRenames> renames(std::in_place);
  renames->busy(database_);
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    probes = 0;
    const std::string calls =
        refused("app:2",
                {"rollback_failed", "Device or resource busy",
                 "rename of " + database_.string() + " to " + aside_.string(),
                 database_.string() + " holds the database as that release left it",
                 snapshot_.string() + " the copy from before the update", record_.string()})
            .calls;
    EXPECT_EQ(("\n" + calls).find("\ncp "), std::string::npos) << "no snapshot: " << calls;
    if (again == 1) {
      EXPECT_EQ(probes, 0);
      EXPECT_EQ(("\n" + calls).find("\nstart "), std::string::npos) << calls;
    }
    auto kept = read_apply_record(record_);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->rollback_begun, true);
    EXPECT_TRUE(fs::exists(database_ / "MIGRATED"));
    EXPECT_EQ(test::read_text(snapshot_ / "PG_VERSION"), "15\n");
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict exited");
  }
  renames.reset();
  auto applied = apply("app:2");
  ASSERT_TRUE(applied) << applied.error();
  const std::string note = json::write(applied->as_object().at("note"));
  EXPECT_NE(note.find("snapshot_restored"), std::string::npos) << note;
  EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
  EXPECT_FALSE(fs::exists(record_));
}

// A database folder that is a mount point (EBUSY), then the disk mounted over the data root, as
// the hint of the last build said: neither the database folder nor the snapshot stands in sight,
// and there is nothing to undo. The finish starts, moves and probes nothing, the record stays,
// and the refusal names what stands, until the operator puts a folder in place; then it goes on.
TEST_F(CutApply, AFinishNeverStartsThePreviousReleaseOnAMissingDatabaseFolder) {
  cut_at("start tarnwell", "after", "app:1-migrates-bad", "app:0-strict-init");
  int probes = 0;
  count_probes(probes);
  {
    DatabaseRenames renames;
    renames.busy(database_);
    auto refused = apply("app:2");
    ASSERT_FALSE(refused);
    const std::string d = database_.string();
    const std::string hint =
        "(a mount point cannot be renamed: keep the database disk mounted at " + d +
        ", or mount it there again, since an empty folder is no database";
    EXPECT_NE(refused.error().find(hint), std::string::npos) << refused.error();
  }
  const fs::path hidden = dir_ / "under-the-mount";
  fs::create_directories(hidden);
  fs::rename(database_, hidden / "pgdata");
  fs::rename(snapshot_, hidden / "pgdata.pre-update");

  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    probes = 0;
    expect_only_inspects(
        refused("app:2", {"the database folder " + database_.string() + " does not stand",
                          "nothing is started, moved or probed",
                          "none of " + database_.string() + ", " + snapshot_.string() + " and " +
                              aside_.string() + " stands",
                          record_.string()})
            .calls);
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(fs::exists(record_));
    EXPECT_FALSE(fs::exists(database_));
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict-init exited");
  }
  // The operator puts the copy from before the update in place.
  fs::rename(hidden / "pgdata.pre-update", database_);
  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict-init running");
  EXPECT_EQ(test::read_text(database_ / "PG_VERSION"), "15\n");
  EXPECT_FALSE(fs::exists(database_ / "FRESH"));
}

// A cut update (its new release migrated the database), then a database folder that is not the
// one the update found: an empty folder (the database disk not mounted after a power loss, its
// mount point left) or another folder holding a database (made by hand, or by an image that makes
// a missing database). Every next apply refuses: it starts, moves and probes nothing, keeps the
// releases from restarting by themselves, and the copy from before the update keeps its bytes.
// Once the folder the update found is back (the disk mounted again), the finish goes on and puts
// the copy from before the update back.
TEST_F(CutApply, ADatabaseFolderThatIsNotTheOneTheUpdateFoundStopsTheFinishUntilItIsBack) {
  int probes = 0;
  count_probes(probes);
  const fs::path disk = dir_ / "unmounted";
  m_.restart_policy = "always";
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty ? "an empty folder" : "another folder holding a database");
    start_over();
    fs::remove_all(disk);
    docker_.put("tarnwell", "p0", "app:0-strict", "running", "-", "always");
    docker_.kill_at("start tarnwell", "after", 1);
    apply_killed("app:1-migrates-bad");
    ASSERT_TRUE(fs::exists(database_ / "MIGRATED"));
    ASSERT_EQ(docker_.restart("tarnwell"), "always") << "the cut release has the manifest's";
    fs::create_directories(disk);
    fs::rename(database_, disk / "pgdata");
    fs::create_directories(database_);
    if (!empty) {
      test::write_text(database_ / "PG_VERSION", "fresh\n");
      test::write_text(database_ / "FRESH", "");
    }
    for (int again = 0; again < 2; ++again) {
      SCOPED_TRACE(again);
      probes = 0;
      const Refused r = refused(
          "app:2",
          {"the database folder " + database_.string() +
               (empty ? " is an empty folder (" : " is another folder ("),
           "none of the folders the apply's steps made", "nothing is started, moved or probed",
           "If the database disk mounts at " + database_.string() +
               ", mount it there again and apply again (an empty folder is no database",
           "delete " + record_.string() + ", which accepts it as it is",
           "docker update --restart always p0",
           snapshot_.string() + " holds the copy from before the update"});
      EXPECT_EQ(probes, 0);
      expect_only_inspects(r.calls);
      EXPECT_TRUE(fs::exists(record_));
      EXPECT_EQ(test::read_text(snapshot_ / "PG_VERSION"), "15\n");
      EXPECT_FALSE(fs::exists(snapshot_ / "MIGRATED"));
      EXPECT_FALSE(fs::exists(aside_));
      EXPECT_EQ(fs::is_empty(database_), empty);
      EXPECT_TRUE(fs::exists(disk / "pgdata" / "MIGRATED"));
      EXPECT_EQ(docker_.get("tarnwell-old"), "p0 app:0-strict exited");
      EXPECT_EQ(docker_.restart("tarnwell-old"), "no");
      EXPECT_EQ(docker_.restart("tarnwell"), "no") << "the cut release no longer restarts either";
    }
    // The disk is mounted again.
    fs::remove_all(database_);
    fs::rename(disk / "pgdata", database_);
    next_apply();
    EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running");
    EXPECT_EQ(docker_.restart("tarnwell"), "always") << "given back";
    EXPECT_EQ(test::read_text(database_ / "PG_VERSION"), "15\n") << "the copy from before";
    EXPECT_FALSE(fs::exists(database_ / "MIGRATED"));
    EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
  }
}

// An older build's record of a recovery cut between its renames (no database folder, the migrated
// one set aside, the snapshot not yet back), and an engine that refuses to keep the previous
// release from restarting: the undo fails, and what the folders cannot tell is not written as
// told (the record carries no "rollback_begun"). A power loss then starts the previous release by
// its policy, and its image makes the missing database folder anew: no finish serves that fresh
// folder; each refuses, probing nothing, and keeps the release from restarting by itself.
TEST_F(CutApply, AnOlderRecordsUntoldStateIsNotWrittenAsToldAndNoFreshFolderIsServed) {
  int probes = 0;
  count_probes(probes);
  docker_.put("tarnwell", "p0", "app:0-strict-init", "running", "-", "always");
  docker_.kill_at("stop tarnwell$", "after", 2);
  apply_killed("app:1-migrates-bad");
  ASSERT_TRUE(fs::exists(record_));
  write_older_record(record_, 3600s);
  fs::rename(database_, aside_);
  // As the older build left it: the previous release stopped, with the policy it always had.
  docker_.put("tarnwell", "p0", "app:0-strict-init", "exited", "-", "always");
  docker_.refuse_at("update --restart no p0");
  (void)refused("app:1", {"could not be undone", "refused by the test", record_.string()});
  docker_.refuse_none();
  const std::string kept = test::read_text(record_);
  EXPECT_EQ(kept.find("rollback_begun"), std::string::npos) << kept;
  EXPECT_NE(kept.find(R"("restart":"always")"), std::string::npos) << kept;
  ASSERT_FALSE(fs::exists(database_));
  ASSERT_EQ(docker_.restart("tarnwell"), "always");

  // The power loss: the engine starts the release, whose image makes the missing database.
  docker_.put("tarnwell", "p0", "app:0-strict-init", "running", "-", "always");
  test::write_text(database_ / "PG_VERSION", "fresh\n");
  test::write_text(database_ / "FRESH", "");
  for (int again = 0; again < 2; ++again) {
    SCOPED_TRACE(again);
    probes = 0;
    const Refused r =
        refused("app:1", {"nothing is started, moved or probed",
                          snapshot_.string() + " holds the copy from before the update",
                          "which folder holds which copy cannot be told", record_.string()});
    EXPECT_EQ(probes, 0);
    expect_only_inspects(r.calls);
    EXPECT_TRUE(fs::exists(database_ / "FRESH")) << "not served, and not moved";
    EXPECT_EQ(test::read_text(snapshot_ / "PG_VERSION"), "15\n");
    EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
    EXPECT_EQ(docker_.restart("tarnwell"), "no") << "kept from restarting on the folders";
    EXPECT_EQ(test::read_text(record_).find("rollback_begun"), std::string::npos);
  }
}

// A file of an earlier recovery's .after-failed-update that cannot be removed (immutable: EPERM),
// before the recovery marks its record: its message names that folder as the earlier one and the
// database folder as the release left it, and says that the next apply starts and probes the
// previous release again, which it does; once the folder can be removed, the copy from before the
// update goes back.
TEST_F(CutApply, ARecoveryThatCannotRemoveAnEarlierFolderSaysWhatTheNextApplyDoes) {
  test::write_text(aside_ / "EARLIER", "");
  const Immutable immutable(aside_ / "EARLIER");
  if (!immutable.set()) GTEST_SKIP() << "no immutable files here";
  int probes = 0;
  count_probes(probes);
  docker_.put("tarnwell", "p0", "app:0-strict", "running");
  auto failed = apply("app:1-migrates-bad");
  ASSERT_FALSE(failed);
  for (const std::string& said :
       {"cannot remove " + aside_.string() + ": ",
        database_.string() + " holds the database as that release left it",
        aside_.string() + " an earlier recovery's migrated database",
        std::string("The next apply starts the previous release on the migrated database again "
                    "and probes it"),
        record_.string()}) {
    EXPECT_NE(failed.error().find(said), std::string::npos) << said << " in: " << failed.error();
  }
  for (const char* never : {"may be empty", "Nothing is started"}) {
    EXPECT_EQ(failed.error().find(never), std::string::npos) << never << " in: " << failed.error();
  }
  auto kept = read_apply_record(record_);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->rollback_begun, false);

  const int starts = calls_of("start p0");
  probes = 0;
  auto again = apply("app:2");
  ASSERT_FALSE(again);
  EXPECT_EQ(calls_of("start p0"), starts + 1) << docker_.calls();
  EXPECT_EQ(probes, 1);
  EXPECT_NE(again.error().find("cannot remove " + aside_.string() + ": "), std::string::npos)
      << again.error();
  EXPECT_TRUE(fs::exists(record_));

  immutable.clear();
  next_apply();
  EXPECT_EQ(docker_.get("tarnwell"), "p0 app:0-strict running");
  EXPECT_EQ(test::read_text(database_ / "PG_VERSION"), "15\n");
  EXPECT_TRUE(fs::exists(aside_ / "MIGRATED"));
  EXPECT_FALSE(fs::exists(aside_ / "EARLIER"));
}

// An apply that finished a cut apply first says in its answer's note what the finish did, after
// the probe's detail.
TEST_F(CutApply, TheNoteOfAnApplySaysWhatTheFinishOfACutApplyDid) {
  docker_.put("tarnwell", "p0", "app:0-strict", "running");
  docker_.kill_at("start tarnwell", "after", 1);
  apply_killed("app:1-migrates-bad");
  auto applied = apply("app:2");
  ASSERT_TRUE(applied) << applied.error();
  const std::string note(applied->as_object().at("note").as_string());
  for (const std::string& said :
       {std::string("\nan application apply that was cut was finished first: its previous "
                    "release (p0) is back as tarnwell"),
        std::string("\ndatabase recovery (VER-22): snapshot_restored — "),
        "the migrated database is kept at " + aside_.string()}) {
    EXPECT_NE(note.find(said), std::string::npos) << said << " in: " << note;
  }
  EXPECT_FALSE(note.starts_with("\n")) << "the probe's detail first: " << note;

  auto again = apply("app:2");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::string(again->as_object().at("note").as_string()).find("finished first"),
            std::string::npos)
      << "nothing was finished";
}

TEST(ApplyRecordFile, ReadsBackWhatItWroteAndRefusesWhatItDidNot) {
  test::TempDir dir;
  const fs::path path = dir / "app-apply.json";
  auto none = read_apply_record(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ApplyRecord r;
  r.container = "tarnwell";
  r.token = "0123456789abcdef0123456789abcdef";
  r.previous = ApplyRecord::Previous{"abc", true};
  r.snapshot = DatabaseSnapshot{"/d/pgdata", "/d/pgdata.pre-update"};
  ASSERT_TRUE(write_apply_record(path, r));
  EXPECT_EQ(test::mode_of(path), 0600u);
  auto back = read_apply_record(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);
  EXPECT_FALSE((*back)->passed);
  EXPECT_NE(test::read_text(path).find(R"("passed":false)"), std::string::npos)
      << "written false until passed";
  // The mark of the passed probe: an optional key of version 1.
  r.passed = true;
  ASSERT_TRUE(write_apply_record(path, r));
  EXPECT_NE(test::read_text(path).find(R"("version":1)"), std::string::npos);
  back = read_apply_record(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);
  // The policy the previous release had while it is set aside: an optional key too.
  r.previous->restart = "on-failure:5";
  ASSERT_TRUE(write_apply_record(path, r));
  back = read_apply_record(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);
  // The identities of the database folder and the copy, and for an older build's record the
  // time of its last write: optional keys inside "database".
  r.snapshot->dir_id = FolderIdentity{2, FileTime{1'700'000'000, 999'999'999}};
  r.snapshot->snapshot_id = FolderIdentity{18'446'744'073'709'551'615ULL, std::nullopt};
  ASSERT_TRUE(write_apply_record(path, r));
  back = read_apply_record(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);
  r.snapshot->older_written = FileTime{-5, 0};
  ASSERT_TRUE(write_apply_record(path, r));
  back = read_apply_record(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);
  // The mark of the recovery's folder moves: an optional key too.
  EXPECT_NE(test::read_text(path).find(R"("rollback_begun":false)"), std::string::npos);
  r.rollback_begun = true;
  ASSERT_TRUE(write_apply_record(path, r));
  back = read_apply_record(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, r);
  // An older build's record, with none of these keys: not passed, no policy to give back, and
  // no mark (told from this build's false).
  test::write_text(path, R"({"version":1,"container":"n","previous":{"id":"p","running":true}})");
  back = read_apply_record(path);
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE((*back)->passed);
  ASSERT_TRUE((*back)->previous);
  EXPECT_EQ((*back)->previous->restart, std::nullopt);
  EXPECT_EQ((*back)->rollback_begun, std::nullopt);
  for (const char* text :
       {"[]", R"({"version":2,"container":"n"})", R"({"version":1})",
        R"({"version":1,"container":"n","previous":{"id":"x"}})",
        R"({"version":1,"container":"--rm"})", R"({"version":1,"container":"n","token":"--rm"})",
        R"({"version":1,"container":"n","token":7})",
        R"({"version":1,"container":"n","passed":"yes"})",
        R"({"version":1,"container":"n","rollback_begun":1})",
        R"({"version":1,"container":"n","previous":{"id":"p","running":true,"restart":"--rm"}})",
        R"({"version":1,"container":"n","previous":{"id":"p","running":true,"restart":7}})",
        R"({"version":1,"container":"n","database":{"dir":"/d/pg",)"
        R"("snapshot":"/etc"}})",
        R"({"version":1,"container":"n","database":{"dir":"pg",)"
        R"("snapshot":"pg.pre-update"}})",
        R"({"version":1,"container":"n","database":{"dir":"/d/pg","snapshot":"/d/pg.pre-update",)"
        R"("dir_identity":{"inode":-1}}})",
        R"({"version":1,"container":"n","database":{"dir":"/d/pg","snapshot":"/d/pg.pre-update",)"
        R"("snapshot_identity":{"inode":1,"born":{"sec":1,"nsec":1000000000}}}})",
        R"({"version":1,"container":"n","database":{"dir":"/d/pg","snapshot":"/d/pg.pre-update",)"
        R"("dir_identity":7}})",
        R"({"version":1,"container":"n","database":{"dir":"/d/pg","snapshot":"/d/pg.pre-update",)"
        R"("older_written":{"sec":"x","nsec":0}}})",
        "{"}) {
    SCOPED_TRACE(text);
    test::write_text(path, text);
    auto bad = read_apply_record(path);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("the record of an interrupted apply")) << bad.error();
  }
  ASSERT_TRUE(remove_apply_record(path));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace tarn::apps
