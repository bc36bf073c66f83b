// The docker module's container commands under the process runtime, on real child processes
// and without any Docker engine.
#include <gtest/gtest.h>
#include <signal.h>

#include "docker/state.hpp"
#include "engine/process_fixture.hpp"
#include "modules/docker/docker_module.hpp"

namespace tarn::modules::docker {
namespace {

using tarn::test::ScopedEnv;

// Runs the module's container commands against child processes. Helpers wrap a command's result as
// a value or as error text, so a test can compare either in one line.
class ProcessCommands : public engine::test::ProcessFixture {
 protected:
  ProcessCommands() {
    // Members are initialised before this body runs, so DOCKER_HOST already names a missing socket
    // when the state is prepared, and no real engine of the machine is found.
    state_ =
        std::make_shared<tarn::docker::DockerState>(run(tarn::docker::prepare_docker_state(true)));
    ctx_link_.worker_id = "node-1";
    ctx_link_.runtime_dir = dir_.path();
  }

  std::filesystem::path script_path() const { return dir_.path() / "engine.sh"; }

  // Live (not zombie) processes whose command line names `path`.
  static int processes_running(const std::filesystem::path& path) {
    int count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      // Only the entries of /proc that consist of digits are processes.
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmdline = tarn::test::read_text(e.path() / "cmdline");
      const std::string stat = tarn::test::read_text(e.path() / "stat");
      // The command name in stat stands in parentheses and may itself contain ") ", so the last
      // one is taken. In "42 (sh) Z 1" it is at index 6 and the state letter at index 8. A stat
      // without one, such as an empty read, is skipped.
      const auto close = stat.rfind(") ");
      if (close == std::string::npos || stat.size() < close + 3 || stat[close + 2] == 'Z') continue;
      // A script started through its #! line has its own path among the shell's arguments, so the
      // shell is counted and the sleep it starts is not.
      if (cmdline.find(path.string()) != std::string::npos) ++count;
    }
    return count;
  }

  // Prints its arguments and CUDA_VISIBLE_DEVICES, naps $NAP seconds, exits $EXIT_CODE.
  std::string script() {
    const auto path = script_path();
    // Without the variables the script sleeps 30 seconds and exits 0, long enough for a test to
    // find it running.
    tarn::test::write_text(path,
                           "#!/bin/sh\necho \"args: $* gpus: $CUDA_VISIBLE_DEVICES\"\n"
                           "sleep \"${NAP:-30}\"\nexit \"${EXIT_CODE:-0}\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  link::HandlerResult call(std::string_view command, json::Value payload) {
    // A new module serves each command, so what one command must know of an earlier one cannot
    // live in the module object.
    DockerModule m(state_);
    return run(m.handle_raw(command, link::RawPayload(std::move(payload)), ctx_link_));
  }
  json::Value ok(std::string_view command, json::Value payload) {
    auto r = call(command, std::move(payload));
    EXPECT_TRUE(r) << command << ": " << r.error().to_string();
    // The placeholder lets a test run on to its own comparisons after the failure has been
    // recorded.
    return r ? *r : json::Value("failed");
  }
  std::string error(std::string_view command, json::Value payload) {
    auto r = call(command, std::move(payload));
    // A success is turned into text as well, so a failed comparison shows the reply that came
    // instead of the error.
    return r ? "unexpected success " + json::write(*r) : r.error().to_string();
  }
  static json::Value id_of(const std::string& id) { return json::Object{{"containerId", id}}; }
  bool running(const std::string& id) {
    // Compares the whole reply, so it is false for a stopped and for an unknown workload alike;
    // the inspect itself must succeed in both cases, or ok() records a failure.
    return ok(kDockerInspect, id_of(id)) ==
           json::Value(json::Object{{"id", id}, {"state", json::Object{{"running", true}}}});
  }

  ScopedEnv no_docker_{"DOCKER_HOST", std::string("unix:///nonexistent/docker.sock")};
  std::shared_ptr<tarn::docker::DockerState> state_;
  link::CommandContext ctx_link_;
};

TEST_F(ProcessCommands, AvailableWithoutDockerAndLaunchesTheConfiguredCommand) {
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script() + " first");
  DockerModule m(state_);
  const auto status = m.status(ctx_link_);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "process runtime compatibility commands available");

  // The command's two spaces must not produce an empty argument, and the "x" among the GPU ids
  // must be dropped: the log line below shows "first second third" and "0,1". The number in env
  // must not make the launch fail.
  json::Object launch{{"image", "sha256:baked"},
                      {"command", "second  third"},
                      {"gpuIds", json::Array{0, 1, "x"}},
                      {"env", json::Object{{"NAP", "30"}, {"SKIPPED", 5}}}};
  const json::Value launched = ok(kDockerLaunch, launch);
  ASSERT_TRUE(launched.is_string());
  const std::string id(launched.get_string());
  const std::string pid = id.substr(std::string("process-engine-").size());
  EXPECT_TRUE(id.starts_with("process-engine-") && !pid.empty() &&
              pid.find_first_not_of("0123456789") == std::string::npos)
      << id;
  EXPECT_TRUE(running(id));
  // The child writes its line in its own time, so the log is polled.
  EXPECT_TRUE(engine::test::eventually(
      [&] { return ok(kDockerLogs, id_of(id)) == "args: first second third gpus: 0,1\n"; }));
  const auto persisted = read_state();
  ASSERT_EQ(persisted.workloads.size(), 1u);
  EXPECT_EQ(persisted.workloads[0].workload_id, id);

  // Stop ends the process but keeps its record, which is what lets the start below run it again;
  // after the remove, a start finds nothing.
  EXPECT_EQ(ok(kDockerStop, id_of(id)), json::Value(nullptr));
  EXPECT_FALSE(running(id));
  EXPECT_EQ(ok(kDockerStart, id_of(id)), json::Value(nullptr));
  EXPECT_TRUE(running(id)) << "start runs it again under the same id";
  EXPECT_EQ(ok(kDockerRestart, id_of(id)), json::Value(nullptr));
  EXPECT_TRUE(running(id));
  EXPECT_EQ(ok(kDockerRemove, id_of(id)), json::Value(nullptr));
  EXPECT_FALSE(running(id));
  EXPECT_EQ(error(kDockerStart, id_of(id)), "process workload not found");
  EXPECT_EQ(ok(kDockerLogs, id_of(id)), "");
  EXPECT_TRUE(read_state().workloads.empty());
}

TEST_F(ProcessCommands, WaitExitGivesTheCodeOrNull) {
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script() + " first");
  // No nap and exit code 7, so the wait further down gets 7 soon after the launch. The given name
  // replaces "engine" in the id.
  json::Object quick{{"image", "sha256:baked"},
                     {"name", "quick"},
                     {"env", json::Object{{"NAP", "0"}, {"EXIT_CODE", "7"}}}};
  const json::Value exits = ok(kDockerLaunch, quick);
  ASSERT_TRUE(exits.is_string());
  EXPECT_TRUE(exits.get_string().starts_with("process-quick-"));
  json::Object wait{{"containerId", exits}, {"timeoutMs", 10000}};
  EXPECT_EQ(json::write(ok(kDockerWaitExit, wait)), R"({"statusCode":7})");

  const json::Value slow = ok(kDockerLaunch, json::Object{{"image", "sha256:baked"}});
  ASSERT_TRUE(slow.is_string());
  // The digits after the id's last dash name the process group: for "process-engine-42" the kill
  // gets -42, which reaches the shell and its sleep together.
  const std::string id(slow.get_string());
  // 300 ms is far below the 30 second nap. The timeout ends only the wait; the process goes on and
  // has to be killed.
  EXPECT_EQ(error(kDockerWaitExit, json::Object{{"containerId", id}, {"timeoutMs", 300}}),
            "process wait timed out");
  ::kill(-std::stoi(id.substr(id.rfind('-') + 1)), SIGKILL);
  // A process ended by a signal has no exit code, hence null rather than a number.
  EXPECT_EQ(
      json::write(ok(kDockerWaitExit, json::Object{{"containerId", id}, {"timeoutMs", 10000}})),
      R"({"statusCode":null})");

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(json::write(ok(kDockerWaitExit, json::Object{{"containerId", "process-never-1"},
                                                         {"timeoutMs", 600000}})),
            R"({"statusCode":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s)
      << "an unknown id answers at once, not after its ten minutes";
}

TEST_F(ProcessCommands, RefusalsNameTheirCause) {
  struct Case {
    // Becomes the engine command's environment value for the case.
    std::optional<std::string> command;
    std::string_view type;
    json::Value payload;
    std::string error;
  };
  const std::string engine = script();
  // The first case shows that a command of blanks counts as missing; the wrong image is refused
  // even though its command could run.
  for (const Case& c : std::initializer_list<Case>{
           {std::string("  \t"), kDockerLaunch, json::Object{{"image", "sha256:baked"}},
            "capability unavailable: TARN_PROCESS_ENGINE_COMMAND is required for process "
            "runtime"},
           {engine, kDockerLaunch, json::Object{{"image", "sha256:other"}},
            "engine mismatch: baked=sha256:baked, requested=sha256:other"},
           {engine, kDockerLaunch, json::Object{{"image", 5}}, "bad payload: image is required"},
           {"/nonexistent/engine", kDockerLaunch, json::Object{{"image", "sha256:baked"}},
            "spawn engine process: No such file or directory (os error 2)"},
           {engine, kDockerLaunch, json::Array{"sha256:baked"}, "bad payload: image is required"},
           {engine, kDockerStop, json::Object{{"containerId", 1}},
            "bad payload: containerId is required"},
           {engine, kDockerInspect, json::Object{}, "bad payload: containerId is required"},
           {engine, kDockerStart, id_of("process-x-1"), "process workload not found"}}) {
    SCOPED_TRACE(c.error);
    // Lives for one round of the loop, so no case sees the command of the one before.
    ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", c.command);
    EXPECT_EQ(error(c.type, c.payload), c.error);
  }
  // Covers all cases at once: a refused launch, even one that failed at the spawn, leaves no
  // workload behind.
  EXPECT_EQ(run(workload_count()), 0u);

  // A blank digest is refused like a missing one, although the command is valid.
  ScopedEnv no_digest("TARN_ENGINE_IMAGE_DIGEST", std::string(" "));
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", engine);
  EXPECT_EQ(error(kDockerLaunch, json::Object{{"image", "sha256:baked"}}),
            "capability unavailable: TARN_ENGINE_IMAGE_DIGEST is required for process runtime");
}

TEST_F(ProcessCommands, AStateDirectoryBelowAFileLeavesNothingRunning) {
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script());
  tarn::test::write_text(dir_.path() / "plain", "x");
  // A directory cannot be made below a regular file, so saving the state fails whatever rights the
  // test runs with.
  ctx_link_.runtime_dir = dir_.path() / "plain" / "run";
  const std::string got = error(kDockerLaunch, json::Object{{"image", "sha256:baked"}});
  // Only the start is compared, as the rest of the message depends on the path and the system's
  // error.
  EXPECT_TRUE(got.starts_with("create process state directory: ")) << got;
  EXPECT_EQ(run(workload_count()), 0u);
  // The end of a process takes a moment to show in /proc, so the count is polled; a script left
  // alone would go on for its 30 seconds.
  EXPECT_TRUE(engine::test::eventually([&] { return processes_running(script_path()) == 0; }))
      << "the spawned engine was stopped";
}

}  // namespace
}  // namespace tarn::modules::docker
