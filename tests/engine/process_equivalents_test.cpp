/*
 * Launches host-process engines from a small shell script and follows them through logs, waits,
 * stops and respawns. TARN_PROCESS_ENGINE_COMMAND names the program, and launch_process_command
 * adds the request's own arguments and records the workload under the id it returns. The later
 * calls find the workload by that id, so whether a stop keeps the record decides if a respawn can
 * work. Other tests give a bad command, image or state directory and check the refusal.
 */
#include "engine/process/equivalents.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "engine/process_fixture.hpp"

namespace tarn::engine::test {
namespace {

using tarn::test::ScopedEnv;

class ProcessEquivalentsTest : public ProcessFixture {
 protected:
  // A script that prints its arguments and CUDA_VISIBLE_DEVICES, then exits with $EXIT_CODE
  // after $NAP seconds.
  std::string script() {
    const auto path = dir_ / "engine.sh";
    // The 30 seconds are the default so that an engine outlasts the checks made on it; a test that
    // wants an exit sets NAP to 0.
    tarn::test::write_text(path,
                           "#!/bin/sh\necho \"args: $* gpus: $CUDA_VISIBLE_DEVICES\"\n"
                           "sleep \"${NAP:-30}\"\nexit \"${EXIT_CODE:-0}\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  ProcessLaunchRequest request() const {
    ProcessLaunchRequest r;
    // The image has to equal the baked one of the fixture's context, or the launch is refused as a
    // mismatch.
    r.image = "sha256:baked";
    return r;
  }
};

TEST_F(ProcessEquivalentsTest, LaunchRecordsRunsStopsStartsAndRemoves) {
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script() + " first");
  auto r = request();
  // The two spaces show that the command is split into words: an empty argument between them would
  // appear as a double space in the printed line.
  r.command = "second  third";
  r.gpu_list = "0,1";
  auto id = run(launch_process_command(r, ctx_));
  ASSERT_TRUE(id) << id.error().text;
  ASSERT_TRUE(id->starts_with("process-engine-"));
  EXPECT_TRUE(run(process_workload_running(*id)));
  EXPECT_TRUE(eventually(
      [&] { return run(process_workload_logs(*id)) == "args: first second third gpus: 0,1\n"; }));
  ASSERT_EQ(read_state().workloads.size(), 1u);
  EXPECT_EQ(read_state().workloads[0].workload_id, *id);

  // With true the record stays and can be respawned under the same id; with false it goes, and its
  // logs with it.
  run(stop_process_workload(*id, true));
  EXPECT_FALSE(run(process_workload_running(*id)));
  ASSERT_TRUE(run(respawn_process_workload(*id)));
  EXPECT_TRUE(run(process_workload_running(*id)));
  run(stop_process_workload(*id, false));
  auto gone = run(respawn_process_workload(*id));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "process workload not found");
  EXPECT_EQ(run(process_workload_logs(*id)), "");
}

TEST_F(ProcessEquivalentsTest, WaitExitGivesTheCodeNullForSignalsAndTimesOut) {
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script());
  {
    auto r = request();
    r.env = {{"EXIT_CODE", "7"}, {"NAP", "0"}};
    auto id = run(launch_process_command(r, ctx_));
    ASSERT_TRUE(id);
    auto waited = run(wait_process_workload_exit(*id, 10s));
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 7);
  }
  auto id = run(launch_process_command(request(), ctx_));
  ASSERT_TRUE(id);
  auto late = run(wait_process_workload_exit(*id, 300ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "process wait timed out");
  // The id ends in the pid, so `process-engine-4321` gives 4321. The negative number in the kill
  // signals the whole process group, which takes the script's sleep along.
  const int pid = std::stoi(id->substr(id->rfind('-') + 1));
  ::kill(-pid, SIGKILL);
  auto killed = run(wait_process_workload_exit(*id, 10s));
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, std::nullopt);
  // An id that was never recorded gives an empty code at once, just as a death by signal does, and
  // not an error.
  auto never = run(wait_process_workload_exit("process-never", 10s));
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, std::nullopt);
}

TEST_F(ProcessEquivalentsTest, RefusalsNameTheirCause) {
  struct Case {
    std::optional<std::string> command;
    std::string image;
    ProcessCommandError::Kind kind;
    std::string text;
  };
  // A command of blanks counts as unset. The last case passes the checks and fails at the spawn
  // itself.
  for (const Case& c : std::initializer_list<Case>{
           {std::string(" \t "), "sha256:baked", ProcessCommandError::Kind::Unavailable,
            "TARN_PROCESS_ENGINE_COMMAND is required for process runtime"},
           {std::nullopt, "sha256:baked", ProcessCommandError::Kind::Unavailable,
            "TARN_PROCESS_ENGINE_COMMAND is required for process runtime"},
           {std::string("/bin/true"), "sha256:x", ProcessCommandError::Kind::Message,
            "engine mismatch: baked=sha256:baked, requested=sha256:x"},
           {std::string("/nonexistent/x"), "sha256:baked", ProcessCommandError::Kind::Message,
            "spawn engine process: No such file or directory (os error 2)"}}) {
    SCOPED_TRACE(c.text);
    ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", c.command);
    auto r = request();
    r.image = c.image;
    auto id = run(launch_process_command(r, ctx_));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, c.kind);
    EXPECT_EQ(id.error().text, c.text);
  }
}

TEST_F(ProcessEquivalentsTest, StateDirectoryThatCannotBeMadeLeavesNothingRunning) {
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script());
  // A plain file stands where a directory is needed, so `file/run` cannot be made.
  tarn::test::write_text(dir_ / "file", "x");
  // A copy, so that the fixture's shared context keeps its own directory.
  auto ctx = std::make_shared<EngineContext>(*ctx_);
  ctx->runtime_dir = dir_ / "file" / "run";
  auto r = request();
  r.name = "blocked";
  auto id = run(launch_process_command(r, ctx));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().text.starts_with("create process state directory: ")) << id.error().text;
  EXPECT_EQ(run(workload_count()), 0u);
}

}  // namespace
}  // namespace tarn::engine::test
