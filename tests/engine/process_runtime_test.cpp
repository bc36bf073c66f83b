#include "engine/process/process_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <sstream>

#include "core/gpu_claims.hpp"
#include "engine/port_reservations.hpp"
#include "engine/probe.hpp"
#include "engine/process_fixture.hpp"
#include "engine/routes.hpp"
#include "support/loopback_http.hpp"
#include "support/scripted_http.hpp"

namespace tarn::engine::test {
namespace {

using tarn::test::free_port;
using tarn::test::read_text;
using tarn::test::ScopedEnv;

// Joins the parts with single spaces into one command line, so {"a", "b"} gives "a b". A part that
// holds white space would not come back as one word.
std::string words(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

int read_pid(const std::filesystem::path& file) {
  int pid = 0;
  // The engine writes the file some time after it is spawned, so this waits for content, not just
  // for the file. If the wait runs out, pid stays 0.
  eventually([&] { return std::filesystem::exists(file) && !read_text(file).empty(); });
  std::istringstream(read_text(file)) >> pid;
  return pid;
}

class ProcessRuntimeTest : public ProcessFixture {};

TEST_F(ProcessRuntimeTest, StartAnswersWithTheProcessIdOnceHealthIsReady) {
  const auto port = free_port();
  const auto pid_file = dir_ / "pid";
  ProcessRuntime runtime(words({fake_engine(), "--port", std::to_string(port)}));
  auto s = spec(port);
  s.gpu_ids = {0, 2};
  // These arguments come from the spec, the port from the runtime's own command; the pid file and
  // the answer on the port show that both reach the engine.
  s.args = {"--pid-file", pid_file.string()};
  auto started = run(runtime.start(s, ctx_));
  ASSERT_TRUE(started) << started.error().text();
  const int pid = read_pid(pid_file);
  // The id is built from the engine's pid: pid 4321 gives "process-4321".
  EXPECT_EQ(*started, (StartedEngine{"process-" + std::to_string(pid), "127.0.0.1"}));
  EXPECT_NE(tarn::test::curl(port, "/v1/models").find("fake-model"), std::string::npos);

  const auto state = read_state();
  EXPECT_EQ(state.supervisor_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(state.supervisor_instance_token, current_supervisor_instance_token());
  ASSERT_EQ(state.workloads.size(), 1u);
  // The engine leads its own process group, so its pid is also the recorded group id. The start
  // ticks let a later reader tell this process from another one that got the same pid.
  EXPECT_EQ(state.workloads[0], (PersistedProcess{started->workload_id,
                                                  pid,
                                                  "127.0.0.1",
                                                  port,
                                                  "vllm",
                                                  "vllm/vllm-openai:v0.8.5",
                                                  {0, 2},
                                                  core::process_start_ticks(pid)}));
  EXPECT_TRUE(core::claimed_gpu_indices().contains(2));

  // With false the stop drops the record as well as ending the engine; with true the record stays
  // and can be respawned.
  run(stop_process_workload(started->workload_id, false));
  EXPECT_TRUE(read_state().workloads.empty());
  EXPECT_TRUE(eventually([&] { return live_group_members(pid) == 0; }));
  EXPECT_FALSE(run(find_process_workload(started->workload_id)));
}

TEST_F(ProcessRuntimeTest, EngineExitingBeforeReadinessFailsWithItsStatusAndHoldsItsGpus) {
  // The claims read this value instead of the real clock. It stands still until the test advances
  // it, so a slow machine cannot use up the hold by itself.
  auto clock = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  core::set_gpu_claims_clock_for_testing([clock] {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(clock->load()));
  });
  const auto advance = [&](std::chrono::seconds d) {
    clock->fetch_add(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count());
  };
  ProcessRuntime runtime(words({fake_engine(), "--exit-after", "400", "--exit-code", "1"}));
  auto s = spec(free_port());
  s.gpu_ids = {6};
  s.args = {"--print", "loading weights\n"};
  auto started = run(runtime.start(s, ctx_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), EngineStartError::Kind::Message);
  EXPECT_EQ(started.error().text(),
            "engine process exited (exit status: 1); logs (tail): loading weights\n");
  EXPECT_TRUE(read_state().workloads.empty());

  // A failed start does not free its GPUs at once. The claim is still there 59 seconds on and gone
  // at 59 + 2 = 61, so the hold ends between those two points.
  EXPECT_TRUE(core::claimed_gpu_indices().contains(6));
  advance(std::chrono::seconds(59));
  EXPECT_TRUE(core::claimed_gpu_indices().contains(6));
  advance(std::chrono::seconds(2));
  EXPECT_FALSE(core::claimed_gpu_indices().contains(6));
  core::set_gpu_claims_clock_for_testing(nullptr);
}

// Another listener answering on the engine's port does not make the engine ready: an engine
// that could not bind the port and ended fails its start with its status and its output.
TEST_F(ProcessRuntimeTest, AnAnswerFromAnotherListenerDoesNotMakeADeadEngineReady) {
  const auto pid_file = dir_ / "pid";
  // Answers only once the engine has ended (not reaped yet), so the answer cannot come first.
  tarn::test::ScriptedHttpServer other([&](const tarn::test::ScriptedRequest&) {
    // Runs when a readiness probe arrives. It holds back the 200 until the engine has no live
    // group member; a zombie does not count as live, so the engine may still be waiting to be
    // reaped.
    const int pid = read_pid(pid_file);
    eventually([&] { return pid > 0 && live_group_members(pid) == 0; }, 20s);
    return tarn::test::ScriptedHttpServer::response(200, "ok");
  });
  ProcessRuntime runtime(words(
      {fake_engine(), "--port", std::to_string(other.port()), "--pid-file", pid_file.string()}));
  auto s = spec(other.port());
  s.gpu_ids = {8};
  auto started = run(runtime.start(s, ctx_));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), EngineStartError::Kind::Message);
  // The 200 from the other listener loses against the engine's own exit: the error carries the
  // exit status and the bind message the engine printed.
  EXPECT_EQ(started.error().text(),
            "engine process exited (exit status: 98); logs (tail): fake engine: bind: Address "
            "already in use\n");
  EXPECT_EQ(run(workload_count()), 0u);
  EXPECT_TRUE(read_state().workloads.empty());
  auto claims = core::lock_workload_gpu_claims();
  const std::string id = "process-" + std::to_string(read_pid(pid_file));
  // The record is gone but the claim remains, marked as released, so the GPU is in its hold period
  // and not free at once.
  ASSERT_TRUE(claims->contains(id));
  EXPECT_TRUE(claims->at(id).released_at);
}

TEST_F(ProcessRuntimeTest, EngineThatNeverBecomesReadyTimesOutAndLeavesNoGroup) {
  const auto port = free_port();
  const auto pid_file = dir_ / "pid";
  ProcessRuntime runtime(words({fake_engine(), "--never-ready", "--sleeper", "--port",
                                std::to_string(port), "--pid-file", pid_file.string()}));
  auto s = spec(port);
  // Long enough for the engine to have started and printed on a loaded machine: the time-out's
  // text carries what it printed.
  s.ready_timeout = 5s;
  s.args = {"--print", "still loading"};
  auto started = run(runtime.start(s, ctx_));
  ASSERT_FALSE(started);
  // The tail is added as printed: this output has no final newline, so the error text has none
  // either.
  EXPECT_EQ(started.error().text(), "engine health check timed out; logs (tail): still loading");
  const int pid = read_pid(pid_file);
  // Checks the whole group and not just the leader, so a helper process left behind by the engine
  // would fail the test.
  EXPECT_TRUE(eventually([&] { return live_group_members(pid) == 0; }));
  EXPECT_FALSE(run(find_process_workload("process-" + std::to_string(pid))));
  EXPECT_TRUE(read_state().workloads.empty());
}

TEST_F(ProcessRuntimeTest, TailKeepsExactlyTheLast256KiB) {
  ProcessSpawnRequest request;
  request.program = fake_engine();
  request.args = {"--print-bytes", "300000", "--exit-after", "0"};
  // Spawned directly, without ProcessRuntime, so no workload record exists and the test has to
  // wait for the child itself.
  auto spawned = spawn_engine_process(request);
  ASSERT_TRUE(spawned) << spawned.error();
  std::string expected;
  // The expected output repeats a to z by byte position. With a capacity of 262144 the first 37856
  // bytes are dropped; that is 1456 full alphabets, so the kept part starts at 'a' again and ends
  // at position 299999, an 'l'.
  for (std::size_t i = 300000 - kLogTailCapacity; i < 300000; ++i)
    expected.push_back(static_cast<char>('a' + i % 26));
  // The output is collected while the engine runs, so the tail is polled until it matches and not
  // read once.
  EXPECT_TRUE(eventually([&] { return spawned->log_tail->bytes() == expected; }));
  EXPECT_EQ(spawned->log_tail->bytes().size(), 262144u);
  auto ended = run(core::wait_child_exit(spawned->child, 10s));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->to_string(), "exit status: 0");
}

TEST(LogTail, DropsTheOldestBytesAcrossChunkSizes) {
  // Capacity 8: "abc" and "defgh" fill it exactly, and "ij" then pushes out "ab".
  LogTail tail(8);
  tail.append("abc");
  tail.append("defgh");
  EXPECT_EQ(tail.bytes(), "abcdefgh");
  tail.append("ij");
  EXPECT_EQ(tail.bytes(), "cdefghij");
  // A chunk longer than the capacity replaces everything, and just its own last 8 of 10 bytes
  // stay.
  tail.append("0123456789");
  EXPECT_EQ(tail.bytes(), "23456789");
  // The byte 0xFF is not valid UTF-8. bytes() would give it back as it is, while text() turns it
  // into U+FFFD, three bytes, so the text may be longer than the capacity.
  tail.append("\xff");
  EXPECT_EQ(tail.text(), "3456789\xEF\xBF\xBD");
}

TEST_F(ProcessRuntimeTest, EnvironmentIsClearedThenBuiltFromTheAllowedSources) {
  // The worker's own environment. HF_HOME, NCCL_DEBUG and HOME must reach the engine; TARN_SECRET
  // must not. PATHX checks that a name which merely begins with PATH is not let through, and the 7
  // here must give way to the spec's GPUs.
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", std::string("7"));
  ScopedEnv pathx("PATHX", std::string("1"));
  ScopedEnv hf("HF_HOME", std::string("/worker/hf"));
  ScopedEnv ld("LD_LIBRARY_PATH", std::string("/worker/lib"));
  ScopedEnv nccl("NCCL_DEBUG", std::string("INFO"));
  ScopedEnv secret("TARN_SECRET", std::string("s"));
  ScopedEnv home("HOME", std::string("/worker/home"));
  const auto port = free_port();
  const auto dump = dir_ / "env";
  ProcessRuntime runtime(
      words({fake_engine(), "--port", std::to_string(port), "--dump-env", dump.string()}));
  auto s = spec(port);
  s.gpu_ids = {0, 1};
  // The recipe's entries. Names end at the first '=', so "A=B=C" sets A to "B=C"; an entry without
  // '=' is dropped. TARN_X is refused while tarn_x passes, so the prefix check minds case. PATH
  // and LD_LIBRARY_PATH win over the worker's values.
  s.env = {"A=B=C",
           "NOEQUALS",
           "TARN_X=1",
           "tarn_x=1",
           "PATH=/recipe/bin:/usr/bin:/bin",
           "LD_LIBRARY_PATH=/recipe/lib",
           "HF_HUB_OFFLINE=1"};
  auto started = run(runtime.start(s, ctx_));
  ASSERT_TRUE(started) << started.error().text();
  std::map<std::string, std::string> env;
  std::istringstream lines(read_text(dump));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=' as well, so that values which contain one survive the comparison.
    const auto eq = line.find('=');
    env[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  struct Case {
    const char* name;
    // nullopt means the variable must be absent, which is not the same as set but empty.
    std::optional<std::string> value;
  };
  for (const Case& c : std::initializer_list<Case>{{"A", "B=C"},
                                                   {"NOEQUALS", std::nullopt},
                                                   {"TARN_X", std::nullopt},
                                                   {"tarn_x", "1"},
                                                   {"CUDA_VISIBLE_DEVICES", "0,1"},
                                                   {"PATHX", std::nullopt},
                                                   {"HF_HOME", "/worker/hf"},
                                                   {"HF_HUB_OFFLINE", "1"},
                                                   {"NCCL_DEBUG", "INFO"},
                                                   {"HOME", "/worker/home"},
                                                   {"TARN_SECRET", std::nullopt},
                                                   {"PATH", "/recipe/bin:/usr/bin:/bin"},
                                                   {"LD_LIBRARY_PATH", "/recipe/lib"}}) {
    SCOPED_TRACE(c.name);
    auto it = env.find(c.name);
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional<std::string>(it->second), c.value);
  }
}

TEST_F(ProcessRuntimeTest, EmptyGpuListSetsAnEmptyDeviceListAndClaimsNothing) {
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", std::string("3"));
  ProcessSpawnRequest request;
  request.program = "/bin/sh";
  // "${VAR-unset}", without a colon, falls back just when the variable is unset. An empty value
  // therefore prints "[]", a missing one "[unset]", and the worker's own value would print "[3]".
  request.args = {"-c", "printf '[%s]' \"${CUDA_VISIBLE_DEVICES-unset}\""};
  auto env = engine_process_environment(request);
  ASSERT_FALSE(env.empty());
  // An empty list is passed on explicitly, as the last entry. Leaving the variable out would let
  // CUDA programs see every GPU.
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>{"CUDA_VISIBLE_DEVICES", ""}));
  auto spawned = spawn_engine_process(request);
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(eventually([&] { return spawned->log_tail->bytes() == "[]"; }));
  run(core::wait_child_exit(spawned->child, 10s));
}

TEST_F(ProcessRuntimeTest, StopGraceThenKillRespawnKeepsIdAndOnlyADeathSendsDied) {
  const auto port = free_port();
  ProcessRuntime runtime(
      words({fake_engine(), "--ignore-sigterm", "--port", std::to_string(port)}));
  auto started = run(runtime.start(spec(port), ctx_));
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = started->workload_id;
  // The runtime's start does not record a route, so the test adds one for the stop to remove.
  engine_route_table().record(port, id, "127.0.0.1");

  const auto t0 = std::chrono::steady_clock::now();
  // true keeps the record, which the respawn below needs for its id and spawn request.
  run(stop_process_workload(id, true));
  const auto spent = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(spent, 600ms);  // the scaled grace, then SIGKILL
  EXPECT_LT(spent, 20s);
  auto stopped = run(find_process_workload(id));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_TRUE(stopped->died);
  // Signal 9 shows that the engine ignored SIGTERM and was ended by the kill after the grace.
  EXPECT_EQ(stopped->exit_status->to_string(), "signal: 9");
  // A stopped engine has no route and no entry in the state file, although its record stays in the
  // table.
  EXPECT_EQ(engine_route_table().lookup(port), std::nullopt);
  EXPECT_TRUE(read_state().workloads.empty());

  ASSERT_TRUE(run(respawn_process_workload(id)));
  auto again = run(find_process_workload(id));
  ASSERT_TRUE(again && again->pgid);
  EXPECT_TRUE(again->running);
  ASSERT_EQ(read_state().workloads.size(), 1u);
  // The id keeps the first engine's pid while the group id is the new engine's. After a respawn
  // the pid must therefore come from the record's pgid, not from the id.
  EXPECT_EQ(read_state().workloads[0].workload_id, id);
  EXPECT_EQ(read_state().workloads[0].pgid, *again->pgid);
  // A respawn of a running workload changes nothing.
  ASSERT_TRUE(run(respawn_process_workload(id)));
  EXPECT_EQ(run(find_process_workload(id))->pgid, again->pgid);
  // Four watch intervals of 50 ms: time enough for a wrong event about the requested stop to show
  // up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(events().empty());

  ::kill(-*again->pgid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  // Waits on after the first event, so that a second report of the same death would be counted.
  std::this_thread::sleep_for(200ms);
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, "worker:container_event");
  EXPECT_EQ(json::write(sent[0].payload), R"({"nodeId":"node-1","event":"died","containerId":")" +
                                              id + R"(","containerName":"recipe-test"})");
  auto dead = run(find_process_workload(id));
  ASSERT_TRUE(dead);
  EXPECT_TRUE(dead->died);
  // The group id is cleared with the death: the system may give that number to another process,
  // which a later stop must not signal.
  EXPECT_FALSE(dead->pgid);
  EXPECT_TRUE(read_state().workloads.empty());

  // Stopping an unknown id does nothing. Stopping a dead workload with false removes its record,
  // after which a respawn finds nothing.
  run(stop_process_workload("process-unknown", true));
  run(stop_process_workload(id, false));
  EXPECT_FALSE(run(find_process_workload(id)));
  auto gone = run(respawn_process_workload(id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "process workload not found");
}

// A stopped engine keeps its port: the launch's search passes it over while the record
// stays, a restart holds it as a launch would (and fails when another start holds it), and
// the route its stop took away comes back with the engine.
TEST_F(ProcessRuntimeTest, ARestartHoldsTheRecordedPortAndRoutesItAgain) {
  const auto port = free_port();
  ProcessRuntime runtime(words({fake_engine(), "--port", std::to_string(port)}));
  auto started = run(runtime.start(spec(port), ctx_));
  ASSERT_TRUE(started) << started.error().text();
  const std::string id = started->workload_id;
  engine_route_table().record(port, id, "127.0.0.1");  // as the launch does
  run(stop_process_workload(id, true));
  EXPECT_EQ(engine_route_table().lookup(port), std::nullopt);
  {
    // The search begins at the stopped engine's port and has to move on from it. The port it
    // reserves instead is given back when this block ends.
    EnginePortSearch search;
    auto searched = run(reserve_free_engine_port(port, search));
    ASSERT_TRUE(searched);
    EXPECT_NE(searched->port(), port) << "a stopped engine's port is not free for a launch";
  }
  {
    // Stands for another start that holds the port. The refused respawn must leave the workload
    // stopped and unrouted, and the end of the block frees the port for the next try.
    auto other = reserve_host_port(port, "process-other");
    ASSERT_TRUE(other);
    auto refused = run(respawn_process_workload(id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "host port conflict");
    EXPECT_FALSE(run(find_process_workload(id))->running);
    EXPECT_EQ(engine_route_table().lookup(port), std::nullopt);
  }
  ASSERT_TRUE(run(respawn_process_workload(id)));
  EXPECT_TRUE(run(find_process_workload(id))->running);
  EXPECT_EQ(engine_route_table().lookup(port), (EngineRoute{id, std::string("127.0.0.1")}));
  // The reservation made here is a temporary and ends with the statement. It would fail if the
  // respawn had kept its own after returning.
  EXPECT_TRUE(reserve_host_port(port, "process-other")) << "held only while the start runs";
  // The respawned engine may not listen yet when the respawn returns, so the request is repeated
  // until it answers.
  EXPECT_TRUE(eventually([&] {
    return tarn::test::curl(port, "/v1/models").find("fake-model") != std::string::npos;
  }));
  run(stop_process_workload(id, false));
}

// Two starts of one stopped workload at once (two docker_start, or a start and a restart):
// each spawns, and the one that records second must end its own engine, not drop it
// untracked and unwaited.
TEST_F(ProcessRuntimeTest, ConcurrentStartsOfOneWorkloadLeaveExactlyOneTrackedEngine) {
  // A stopped record whose engine listens nowhere, so that two of them cannot fight over a
  // port and end on their own.
  const std::string id = "process-concurrent";
  // Builds a stopped record by hand with what a respawn needs: the program, the state file and the
  // context. The id holds no pid, so nothing here may derive one from it.
  ProcessWorkload stopped;
  stopped.spawn_request.program = fake_engine();
  stopped.name = "recipe-test";
  stopped.state_path = state_file();
  stopped.context = ctx_;
  stopped.died = true;
  run(insert_process_workload(id, std::move(stopped)));
  // The race depends on timing, so it is run ten times. Round 0 starts from the record inserted
  // above, later rounds from a stop that keeps it.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) run(stop_process_workload(id, true));
    // Zombies count here too, so a round begins after the earlier engines have been reaped as well
    // as ended.
    ASSERT_TRUE(eventually([] { return fake_engine_children().empty(); }));
    // Spawns both respawns before joining either, so they can overlap on the runtime's threads.
    auto both = [&]() -> rt::Awaitable<bool> {
      auto a = rt::spawn(respawn_process_workload(id));
      auto b = rt::spawn(respawn_process_workload(id));
      auto ra = co_await a.join();
      auto rb = co_await b.join();
      // Checks two layers for both tasks: that the join succeeded, and that the respawn inside it
      // did. The start that records second must answer with success too.
      co_return ra&&* ra&& rb&&* rb;
    };
    ASSERT_TRUE(run(both()));
    auto tracked = run(find_process_workload(id));
    ASSERT_TRUE(tracked && tracked->running && tracked->pgid);
    // One group with one process, and it is the recorded one. An engine the losing start left
    // running, or ended without waiting for it, would appear as a second group.
    EXPECT_EQ(fake_engine_children(), (std::map<int, int>{{*tracked->pgid, 1}}));
    ASSERT_EQ(read_state().workloads.size(), 1u);
    EXPECT_EQ(read_state().workloads[0].pgid, *tracked->pgid);
  }
  run(stop_process_workload(id, false));
  EXPECT_TRUE(eventually([] { return fake_engine_children().empty(); }))
      << "an engine (or its zombie) no record names outlived the stop";
}

// A start aborted while it waits for readiness leaves its engine recorded and running: the
// exit watcher takes it over, so its end is reported and its GPUs released.
TEST_F(ProcessRuntimeTest, AStartDroppedDuringItsReadinessWaitIsStillWatched) {
  const auto port = free_port();
  const auto pid_file = dir_ / "pid";
  ProcessRuntime runtime(words({fake_engine(), "--never-ready", "--port", std::to_string(port),
                                "--pid-file", pid_file.string()}));
  auto s = spec(port);
  s.gpu_ids = {7};
  auto dropped = [&]() -> rt::Awaitable<void> {
    // The loop after this waits for the workload's record, so the abort falls after the spawn and
    // not before it. Aborting earlier would leave nothing to watch.
    auto start = rt::spawn(runtime.start(s, ctx_));
    while (co_await workload_count() == 0) co_await rt::sleep(10ms);
    co_await rt::sleep(150ms);  // into the readiness wait
    co_await start.abort_and_join();
  };
  run(dropped());
  const int pid = read_pid(pid_file);
  const std::string id = "process-" + std::to_string(pid);
  // Dropping the start is not a death: no event is sent, and the kill below still finds the group.
  EXPECT_TRUE(events().empty());
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !events().empty(); }));
  // The event carries the id and name of the dropped start, so the watcher works from the record
  // and not from the start's own state.
  EXPECT_EQ(json::write(events()[0].payload),
            R"({"nodeId":"node-1","event":"died","containerId":")" + id +
                R"(","containerName":"recipe-test"})");
  auto ended = run(find_process_workload(id));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->died);
  EXPECT_FALSE(ended->pgid);
  // The claim outlives the engine, with a release time, as it does after a failed start.
  auto claims = core::lock_workload_gpu_claims();
  ASSERT_TRUE(claims->contains(id));
  EXPECT_TRUE(claims->at(id).released_at) << "the dead engine's GPUs only wait out the hold";
}

// A group whose leader the worker no longer knows is signalled only if the leader is gone or
// still the one started: an exit status collected elsewhere leaves the pgid recorded.
TEST(ProcessGroups, OnlyTheRecordedLeaderOrItsOrphanedGroupIsSignalled) {
  std::vector<std::pair<std::int32_t, int>> sent;
  // Records the signals instead of sending them; the test's own group is among the targets. The
  // lambda refers to the local vector, so it has to be removed before the test returns.
  set_group_signal_sender_for_testing([&](std::int32_t pgid, int sig) {
    sent.push_back({pgid, sig});
  });
  const auto own_ticks = core::process_start_ticks(::getpid());
  ASSERT_TRUE(own_ticks);
  // Same pid with other start ticks stands for a pid that was given to a new process, so the
  // signal is refused.
  EXPECT_FALSE(kill_process_group(::getpid(), *own_ticks + 1, SIGTERM));  // a stranger now
  EXPECT_TRUE(kill_process_group(::getpid(), *own_ticks, SIGTERM));       // still the leader
  EXPECT_TRUE(kill_process_group(::getpid(), std::nullopt, SIGKILL));     // older records
  EXPECT_TRUE(kill_process_group(4194301, 12345, SIGKILL));  // a leader gone, members may remain
  // A group is signalled by negating its id. With 1 that gives kill(-1), which reaches every
  // process the caller may signal; 0 means the caller's own group, and a negative id would turn
  // into a single pid.
  for (std::int32_t never : {1, 0, -1, -4711}) {
    EXPECT_FALSE(kill_process_group(never, std::nullopt, SIGKILL)) << never;
  }
  set_group_signal_sender_for_testing(nullptr);
  // The refused calls above must not reach the sender at all, so exactly three signals are
  // recorded, in call order.
  EXPECT_EQ(sent, (std::vector<std::pair<std::int32_t, int>>{
                      {::getpid(), SIGTERM}, {::getpid(), SIGKILL}, {4194301, SIGKILL}}));
}

TEST_F(ProcessRuntimeTest, StartWithoutAProbeClientStopsTheEngineFirst) {
  // Makes probe clients impossible to build, so the start fails after the engine has been spawned
  // and its GPU claimed.
  set_probe_client_factory_for_testing(
      [](auto) -> std::expected<std::unique_ptr<ProbeClient>, std::string> {
        return std::unexpected(std::string("no client for you"));
      });
  const auto port = free_port();
  ProcessRuntime runtime(words({fake_engine(), "--port", std::to_string(port)}));
  auto s = spec(port);
  s.gpu_ids = {42};
  auto started = run(runtime.start(s, ctx_));
  // Put back before the first assertion that can leave the test, so that later tests get the real
  // factory.
  set_probe_client_factory_for_testing(nullptr);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), EngineStartError::Kind::Failure);
  EXPECT_EQ(started.error().report_kind(), health::ErrorReportKind::EngineLaunch);
  EXPECT_EQ(started.error().text(), "http client: no client for you");
  // The failed start returns no id, so the pid is found through the claim on GPU 42, a number no
  // other test here uses.
  const int pid = pid_claiming(42);
  ASSERT_GT(pid, 0);
  // Checked once, without polling: the engine's group has to be gone by the time the start returns
  // its error.
  EXPECT_EQ(live_group_members(pid), 0);
  EXPECT_FALSE(run(find_process_workload("process-" + std::to_string(pid))));
  EXPECT_TRUE(read_state().workloads.empty());
}

TEST_F(ProcessRuntimeTest, RefusedStartsRecordNothing) {
  struct Case {
    std::string command;
    std::optional<std::string> digest;
    std::string image;
    std::string text;
    health::ErrorReportKind kind;
  };
  // Covers a program that does not exist, a command of white space, and the digest check. The
  // digest is trimmed first, so " sha256:baked " appears without spaces in the mismatch text, and
  // a blank one counts as missing, like an unset one.
  const std::vector<Case> cases{
      {"/nonexistent/engine --x", "sha256:baked", "sha256:baked",
       "spawn engine process: No such file or directory (os error 2)",
       health::ErrorReportKind::EngineLaunch},
      {" \t ", "sha256:baked", "sha256:baked", "process engine command is empty",
       health::ErrorReportKind::EngineLaunch},
      {fake_engine(), " sha256:baked ", "sha256:other",
       "engine mismatch: baked=sha256:baked, requested=sha256:other",
       health::ErrorReportKind::EngineLaunch},
      {fake_engine(), "  ", "sha256:baked",
       "TARN_ENGINE_IMAGE_DIGEST is required for process runtime",
       health::ErrorReportKind::EngineLaunch},
      {fake_engine(), std::nullopt, "sha256:baked",
       "TARN_ENGINE_IMAGE_DIGEST is required for process runtime",
       health::ErrorReportKind::EngineLaunch}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Overrides the fixture's digest for one case and restores it at the end of the round; nullopt
    // unsets the variable.
    ScopedEnv digest("TARN_ENGINE_IMAGE_DIGEST", c.digest);
    ProcessRuntime runtime(c.command);
    auto s = spec(free_port());
    s.image = c.image;
    auto started = run(runtime.start(s, ctx_));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), EngineStartError::Kind::Failure);
    EXPECT_EQ(started.error().report_kind(), c.kind);
    EXPECT_EQ(started.error().text(), c.text);
  }
  EXPECT_EQ(run(workload_count()), 0u);
}

TEST_F(ProcessRuntimeTest, StateDirectoryThatCannotBeMadeStopsTheEngine) {
  // A plain file where the runtime directory's parent should be: no directory can be created below
  // it, whatever rights the test runs with.
  tarn::test::write_text(dir_ / "file", "x");
  // Changes a copy, so the fixture's own context keeps its working directory.
  auto ctx = std::make_shared<EngineContext>(*ctx_);
  ctx->runtime_dir = dir_ / "file" / "run";
  ProcessRuntime runtime(fake_engine());
  auto s = spec(free_port());
  s.gpu_ids = {43};
  auto started = run(runtime.start(s, ctx));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().report_kind(), health::ErrorReportKind::StorageDisk);
  EXPECT_TRUE(started.error().text().starts_with("create process state directory: "))
      << started.error().text();
  const int pid = pid_claiming(43);
  ASSERT_GT(pid, 0);
  // The directory error comes after the spawn, as the claim on GPU 43 shows, so the start has to
  // end the engine before it returns.
  EXPECT_EQ(live_group_members(pid), 0);
}

TEST(SplitCommandWords, SplitsAtRunsOfUnicodeWhiteSpace) {
  // A run of mixed white space is one separator and the ends give no empty words. The no-break
  // space U+00A0 and the ideographic space U+3000 separate like ASCII blanks.
  EXPECT_EQ(split_command_words("  vllm\tserve \u00a0--x\u3000y\n"),
            (std::vector<std::string>{"vllm", "serve", "--x", "y"}));
  EXPECT_TRUE(split_command_words(" \u2003 ").empty());
  // A multi-byte letter that is not white space stays whole within its word.
  EXPECT_EQ(split_command_words("caf\u00e9"), (std::vector<std::string>{"caf\u00e9"}));
}

TEST(SplitCommandWords, MalformedAndOverlongBytesStayInTheirWord) {
  struct Case {
    std::string command;
    std::vector<std::string> words;
  };
  // White space counts just in its proper UTF-8 form. A careless decoder would read C0 A0 as 0x20,
  // E0 82 A0 as U+00A0 and F0 82 80 80 as U+2000, and split there. In the last case the real blank
  // after the cut sequence still splits.
  for (const Case& c : std::initializer_list<Case>{
           {"p\x85q \xa0", {"p\x85q", "\xa0"}},             // lone NEL and no-break bytes
           {"p\xc2", {"p\xc2"}},                            // a cut no-break space
           {"p\xc0\xa0q", {"p\xc0\xa0q"}},                  // overlong " "
           {"p\xe0\x82\xa0q", {"p\xe0\x82\xa0q"}},          // overlong no-break space
           {"p\xf0\x82\x80\x80q", {"p\xf0\x82\x80\x80q"}},  // overlong en quad
           {"p\xe2\x80 q", {"p\xe2\x80", "q"}},             // a cut en quad
       }) {
    // Prints the bytes in escaped form, since the commands are not valid UTF-8.
    SCOPED_TRACE(testing::PrintToString(c.command));
    EXPECT_EQ(split_command_words(c.command), c.words);
  }
}

// Written by a signal handler, hence the type the language allows for that. It is global because a
// handler without captures cannot reach locals.
volatile sig_atomic_t g_terminated = 0;

TEST(ProcessGroups, GroupIdZeroIsNeverSignalled) {
  // kill(0, …) would hit the caller's own group: run it in a child that leads its own.
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    ::signal(SIGTERM, [](int) { g_terminated = 1; });
    // If this did signal group 0, the handler would run and the child would exit with 1. The
    // child's own group keeps such a signal away from the test program.
    kill_process_group(0, std::nullopt, SIGTERM);
    ::usleep(100'000);
    ::_exit(g_terminated ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Also fails if the child was ended by a signal, in which case its exit status would mean
  // nothing.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tarn::engine::test
