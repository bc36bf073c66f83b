/*
 * Exercises the on-disk record of process-launched engine workloads: its JSON form, the token that
 * identifies the supervisor that wrote it, and the reap that ends groups left by a predecessor.
 * The fixture tests plant a state file or write one from the workload table, run the reap, and
 * then check which groups were signalled, which GPU indices are claimed and what the file holds
 * afterwards. Sleepers are real child processes, so a test must collect or kill the ones it
 * starts.
 */
#include "engine/process/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "core/gpu_claims.hpp"
#include "engine/process_fixture.hpp"

namespace tarn::engine::test {
namespace {

using tarn::test::read_text;
using tarn::test::write_text;

TEST(PersistedProcessState, WritesCompactJsonInKeyOrder) {
  PersistedProcessState s{4711,
                          "4711:99",
                          {{"process-5", 5, "127.0.0.1", 8000, "vllm", "img", {0, 3}, 1234},
                           {"process-6", 6, "127.0.0.1", 8001, "", "", {}, std::nullopt}}};
  // The second workload shows the rule for absent values: no start_ticks means no key at all,
  // while empty strings and an empty gpu_ids list are still written.
  EXPECT_EQ(json::write(to_json(s)),
            R"({"supervisor_pid":4711,"supervisor_instance_token":"4711:99","workloads":[)"
            R"({"workload_id":"process-5","pgid":5,"host":"127.0.0.1","port":8000,"engine":"vllm",)"
            R"("engine_image":"img","gpu_ids":[0,3],"start_ticks":1234},)"
            R"({"workload_id":"process-6","pgid":6,"host":"127.0.0.1","port":8001,"engine":"",)"
            R"("engine_image":"","gpu_ids":[]}]})");
  // An absent token is left out rather than written as null, and the reader turns the missing key
  // back into an absent token, so the round trip compares equal.
  s.supervisor_instance_token.reset();
  EXPECT_EQ(json::write(to_json(s)).find("supervisor_instance_token"), std::string::npos);
  EXPECT_EQ(parse_process_state(json::write(to_json(s))), s);
}

TEST(PersistedProcessState, ReaderIsStrictAboutWhatItNeeds) {
  // Holds the members the cases have in common and leaves out pgid, so that a case can supply,
  // repeat or omit it.
  const std::string w =
      R"("workload_id":"process-5","host":"127.0.0.1","port":8000,"engine":"e","engine_image":"i")";
  struct Case {
    std::string text;
    std::optional<std::string> error;  // nothing: parses
  };
  // Unknown keys are accepted at both levels, and even a repeated key inside an unknown value
  // passes, while a repeated pgid or supervisor_pid is refused. 2147483648 is one more than the
  // largest signed 32-bit number.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"supervisor_pid":1,"workloads":[{"pgid":5,)" + w + "}]}", std::nullopt},
          {R"({"supervisor_pid":1,"supervisor_instance_token":null,"extra":{"a":1,"a":2},"workloads":[]})",
           std::nullopt},
          {R"({"supervisor_pid":1,"workloads":[{"pgid":5,"later":true,)" + w + "}]}", std::nullopt},
          {R"({"supervisor_pid":1,"workloads":[{)" + w + "}]}", "pgid is required"},
          {R"({"supervisor_pid":1,"workloads":[{"pgid":5,"pgid":6,)" + w + "}]}",
           "duplicate key pgid"},
          {R"({"supervisor_pid":1,"supervisor_pid":2,"workloads":[]})",
           "duplicate key supervisor_pid"},
          {R"({"workloads":[]})", "supervisor_pid is required"},
          {R"({"supervisor_pid":1})", "workloads is required"},
          {R"({"supervisor_pid":1,"workloads":[{"pgid":5,"gpu_ids":[-1],)" + w + "}]}",
           "gpu_ids must hold unsigned 32-bit numbers"},
          {R"({"supervisor_pid":1,"workloads":[{"pgid":2147483648,)" + w + "}]}",
           "pgid is out of range"}}) {
    // An ASSERT leaves the test at the first failing case, so the trace carries the JSON that
    // caused it.
    SCOPED_TRACE(c.text);
    auto parsed = parse_process_state(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
    }
  }
  // Missing gpu_ids and start_ticks are no error: they read as an empty list and as no value.
  auto first = parse_process_state(R"({"supervisor_pid":1,"workloads":[{"pgid":5,)" + w + "}]}");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->workloads[0].gpu_ids.empty());
  EXPECT_FALSE(first->workloads[0].start_ticks);
}

TEST(InstanceToken, IsPidAndStartTicksOrTheClockInstead) {
  // The command name holds a space, so fields can only be counted from the closing parenthesis: S
  // is field 3, the numbers 1 to 18 are fields 4 to 21, and 987 is field 22, the start time in a
  // Linux stat line.
  EXPECT_EQ(make_instance_token(
                42, "42 (tarn worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987 20"),
            "42:987");
  const auto fallback = make_instance_token(42, std::nullopt);
  ASSERT_TRUE(fallback.starts_with("42:"));
  // The prefix takes 3 characters, so at least 13 must follow it; a clock count in seconds has
  // only 10 digits and would fail.
  EXPECT_GT(fallback.size(), 15u);  // nanoseconds since the epoch
  const auto& own = current_supervisor_instance_token();
  EXPECT_TRUE(own.starts_with(std::to_string(::getpid()) + ":"));
  // Comparing addresses checks that both calls return one stored object. A token built afresh from
  // the clock would differ from call to call, and a file would no longer match its own writer.
  EXPECT_EQ(&own, &current_supervisor_instance_token());
}

// Adds what is needed to stage a predecessor: real processes to be signalled, records that name
// their groups, and a state file under a chosen token.
class ProcessStateTest : public ProcessFixture {
 protected:
  // A sleeper leading its own group, recorded in the table under `id`.
  core::ChildProcess sleeper() {
    core::SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"60"};
    // As leader of a new group the child has a pgid equal to its pid, which is why the tests pass
    // child.pid() wherever a group id is wanted.
    o.new_process_group = true;
    o.capture_output = false;
    auto c = core::spawn_child(o);
    EXPECT_TRUE(c) << c.error();
    return std::move(c->process);
  }

  // The default token stands for another supervisor, so the reap acts on the file; nullopt writes
  // a file without any token.
  void predecessor_file(const std::vector<PersistedProcess>& workloads,
                        std::optional<std::string> token = "1:1") {
    write_text(state_file(), json::write(to_json(PersistedProcessState{1, token, workloads})));
  }

  static PersistedProcess record(std::string id, int pgid, std::vector<std::uint32_t> gpus = {},
                                 std::optional<std::uint64_t> ticks = std::nullopt) {
    return {std::move(id), pgid, "127.0.0.1", 8000, "vllm", "img", std::move(gpus), ticks};
  }

  // Gives true only for a death by exactly this signal within five seconds; a wait error, an empty
  // result or a normal exit gives false. Success also collects the child, so no kill_and_reap has
  // to follow.
  static bool ended_by(core::ChildProcess& c, int sig) {
    auto r = c.wait_until(std::chrono::steady_clock::now() + 5s);
    return r && *r && !(*r)->exited && (*r)->signal == sig;
  }
};

TEST_F(ProcessStateTest, NoFileIsNothingToReap) {
  ASSERT_TRUE(run(reap_stale_process_workloads(dir_.path())));
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(ProcessStateTest, OwnFileIsLeftAlone) {
  auto child = sleeper();
  // The record names a live group, but the token is this process's own, so the reap may neither
  // signal the group nor change the file.
  predecessor_file({record("process-x", child.pid())}, current_supervisor_instance_token());
  const auto before = read_text(state_file());
  ASSERT_TRUE(run(reap_stale_process_workloads(dir_.path())));
  EXPECT_EQ(read_text(state_file()), before);
  // An empty wait result means the child is still running, so the test has to end it itself.
  EXPECT_FALSE(child.try_wait().value());
  child.kill_and_reap();
}

TEST_F(ProcessStateTest, PredecessorGroupsAreKilledAndTheirGpusHeld) {
  auto a = sleeper();
  auto b = sleeper();
  // The ticks of process-a match its running leader, and process-b has none to contradict it, so
  // both groups are killed. The missing token does not protect the file from the reap.
  predecessor_file({record("process-a", a.pid(), {11}, core::process_start_ticks(a.pid())),
                    record("process-b", b.pid()), record("process-zero", 0, {12})},
                   std::nullopt);
  ASSERT_TRUE(run(reap_stale_process_workloads(dir_.path())));
  EXPECT_TRUE(ended_by(a, SIGTERM));
  EXPECT_TRUE(ended_by(b, SIGTERM));
  const auto claimed = core::claimed_gpu_indices();
  EXPECT_TRUE(claimed.contains(11));
  EXPECT_TRUE(claimed.contains(12));  // pgid 0: never signalled, GPUs still held
  // The file is taken over rather than deleted: it now carries this process's pid and token and no
  // workloads.
  EXPECT_EQ(read_state(),
            (PersistedProcessState{
                static_cast<std::uint32_t>(::getpid()), current_supervisor_instance_token(), {}}));
}

// pgid 1 would make the reap signal kill(-1, …): every process on the host, as root. Such an
// entry (corrupt, hand-edited, or of the older format without start ticks) is skipped; the
// signals go through a recorder, so that a fault here cannot reach the test host.
TEST_F(ProcessStateTest, GroupIdsOfOneOrLessAreNeverSignalledByTheReap) {
  std::vector<std::pair<std::int32_t, int>> sent;
  std::mutex m;
  // Signals may be sent from a runtime thread, hence the lock around the vector.
  set_group_signal_sender_for_testing([&](std::int32_t pgid, int sig) {
    std::lock_guard l(m);
    sent.push_back({pgid, sig});
  });
  // 4194302 leads no process here: an older entry whose engine is gone, still signalled.
  predecessor_file({record("process-one", 1, {14}), record("process-zero", 0, {15}),
                    record("process-negative", -1), record("process-one-ticks", 1, {}, 42),
                    record("process-gone", 4194302)});
  ASSERT_TRUE(run(reap_stale_process_workloads(dir_.path())));
  // The recorder refers to sent and m by reference, so it must not stay installed once they are
  // gone.
  set_group_signal_sender_for_testing(nullptr);
  // Neither the pgid 1 entries, with or without ticks, nor those with 0 and -1 appear here. The
  // remaining group gets SIGTERM first and SIGKILL after it.
  EXPECT_EQ(sent,
            (std::vector<std::pair<std::int32_t, int>>{{4194302, SIGTERM}, {4194302, SIGKILL}}));
  const auto claimed = core::claimed_gpu_indices();
  EXPECT_TRUE(claimed.contains(14));
  EXPECT_TRUE(claimed.contains(15));
  // Skipped entries leave the file as well, although their GPUs stay claimed.
  EXPECT_TRUE(read_state().workloads.empty());
}

TEST_F(ProcessStateTest, ALeaderWithOtherStartTicksIsAStrangerAndIsSpared) {
  auto child = sleeper();
  const auto ticks = core::process_start_ticks(child.pid());
  ASSERT_TRUE(ticks);
  // One tick more than the real start time plays the case of a pid that was reused after the
  // recorded leader had gone.
  predecessor_file({record("process-reused", child.pid(), {13}, *ticks + 1)});
  ASSERT_TRUE(run(reap_stale_process_workloads(dir_.path())));
  EXPECT_FALSE(child.try_wait().value());
  // Sparing the process does not free its GPU: 13 is claimed although nothing was signalled.
  EXPECT_TRUE(core::claimed_gpu_indices().contains(13));
  EXPECT_TRUE(read_state().workloads.empty());
  child.kill_and_reap();
}

TEST_F(ProcessStateTest, OnlyKnownGroupsAtThisPathAreWritten) {
  auto live = sleeper();
  auto elsewhere = sleeper();
  ProcessWorkload w;
  w.state_path = state_file();
  w.pgid = live.pid();
  // The gpu_ids expected below come from this text: the blank before 2 is tolerated and x is
  // dropped, which gives {1, 2}.
  w.spawn_request.cuda_visible_devices = "1, 2,x";
  w.port = 9000;
  run(insert_process_workload("process-live", std::move(w)));
  // No pgid is assigned here, so this is the entry without a known group, and the write must pass
  // over it.
  ProcessWorkload stopped;
  stopped.state_path = state_file();
  stopped.died = true;
  run(insert_process_workload("process-stopped", std::move(stopped)));
  ProcessWorkload other;
  // This entry sits in the same table with a live group, but its state_path is another file, so a
  // write to state_file() must not pick it up.
  other.state_path = dir_ / "other" / "process-workloads.json";
  other.pgid = elsewhere.pid();
  run(insert_process_workload("process-other", std::move(other)));

  ASSERT_TRUE(run(write_process_state(state_file())));
  const auto state = read_state();
  ASSERT_EQ(state.workloads.size(), 1u);
  EXPECT_EQ(state.workloads[0],
            (PersistedProcess{
                "process-live", live.pid(), "127.0.0.1", 9000, "", "", {1, 2}, std::nullopt}));
  // The temporary name carries the writer's pid; nothing by that name may remain once the write
  // has returned.
  EXPECT_FALSE(
      std::filesystem::exists(dir_ / ("process-workloads.tmp-" + std::to_string(::getpid()))));
  run(forget_all());
  live.kill_and_reap();
  elsewhere.kill_and_reap();
}

TEST_F(ProcessStateTest, AWriteRacingAReapIsKept) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto old = sleeper();
    auto mine = sleeper();
    // Each round needs a fresh directory, since a reaped file carries this process's token and a
    // later reap would leave it alone.
    const auto path = dir_ / std::to_string(round) / "process-workloads.json";
    std::filesystem::create_directories(path.parent_path());
    write_text(
        path,
        json::write(to_json(PersistedProcessState{1, "1:1", {record("process-old", old.pid())}})));
    ProcessWorkload w;
    w.state_path = path;
    w.pgid = mine.pid();
    run(insert_process_workload("process-mine", std::move(w)));
    // Both tasks start before either is joined, so they can run in either order. The reap may drop
    // only the predecessor's entry, and a write that gets in first must not hide process-old from
    // the reap.
    auto reap = rt::spawn(runtime_.executor(), reap_stale_process_workloads(path.parent_path()));
    auto write = rt::spawn(runtime_.executor(), write_process_state(path));
    ASSERT_TRUE(run(reap.join())->has_value());
    ASSERT_TRUE(run(write.join())->has_value());
    auto state = parse_process_state(read_text(path));
    ASSERT_TRUE(state);
    ASSERT_EQ(state->workloads.size(), 1u);
    EXPECT_EQ(state->workloads[0].workload_id, "process-mine");
    EXPECT_TRUE(ended_by(old, SIGTERM));
    EXPECT_FALSE(mine.try_wait().value());
    run(forget_all());
    mine.kill_and_reap();
  }
}

// Hands the directory to the re-executed binary and also serves as the switch: without it the
// child test skips itself.
constexpr const char* kReapChildDir = "TARN_TEST_REAP_CHILD_DIR";

// The body of the second worker: a process of its own, so a token of its own.
TEST(ProcessStateSecondWorker, Reaps) {
  const char* dir = std::getenv(kReapChildDir);
  if (!dir) GTEST_SKIP() << "runs only as the re-executed second worker";
  rt::Runtime runtime(2, 2);
  auto r = runtime.block_on(reap_stale_process_workloads(dir));
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(ProcessStateTest, ASecondWorkerReapsTheFirstWorkersGroups) {
  std::vector<core::ChildProcess> sleepers;
  for (int i = 0; i < 2; ++i) {
    sleepers.push_back(sleeper());
    ProcessWorkload w;
    w.state_path = state_file();
    w.pgid = sleepers.back().pid();
    // Real ticks let the second worker recognise these leaders as the recorded ones.
    w.start_ticks = core::process_start_ticks(sleepers.back().pid());
    run(insert_process_workload("process-" + std::to_string(i), std::move(w)));
  }
  ASSERT_TRUE(run(write_process_state(state_file())));
  ASSERT_EQ(read_state().workloads.size(), 2u);

  core::SpawnOptions o;
  // Runs this same test binary again, with the filter limiting it to the single child test.
  o.program = "/proc/self/exe";
  o.args = {"--gtest_filter=ProcessStateSecondWorker.Reaps"};
  core::EnvPairs env;
  // Copies the environment without the GTEST_ variables and XML_OUTPUT_FILE, which could alter the
  // child's run or make it write over the parent's report. An entry without an equals sign cannot
  // be split into a pair and is left out.
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos || kv.starts_with("GTEST_") ||
        kv.starts_with("XML_OUTPUT_FILE="))
      continue;
    env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  env.emplace_back(kReapChildDir, dir_.path().string());
  o.env = std::move(env);
  auto child = core::spawn_child(o);
  ASSERT_TRUE(child) << child.error();
  const pid_t second = child->process.pid();
  auto done = core::collect_child_output(*child, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(done && done->status);
  EXPECT_EQ(done->status->to_string(), "exit status: 0") << done->out;
  // A skipped test also exits with status 0, so the OK line is needed to prove that the reap ran.
  EXPECT_NE(done->out.find("[       OK ] ProcessStateSecondWorker.Reaps"), std::string::npos)
      << done->out;

  // The second worker sent the signals, but the sleepers are children of this process, so their
  // status can only be collected here.
  for (auto& s : sleepers) EXPECT_TRUE(ended_by(s, SIGTERM));
  const auto state = read_state();
  EXPECT_EQ(state.supervisor_pid, static_cast<std::uint32_t>(second));
  ASSERT_TRUE(state.supervisor_instance_token);
  EXPECT_TRUE(state.supervisor_instance_token->starts_with(std::to_string(second) + ":"));
  EXPECT_NE(state.supervisor_instance_token, current_supervisor_instance_token());
  EXPECT_TRUE(state.workloads.empty());
  run(forget_all());
}

}  // namespace
}  // namespace tarn::engine::test
