// The docker module's commands against a real Docker engine (the dockerd fixture).
#include <gtest/gtest.h>

#include "core/gpu_claims.hpp"
#include "docker/state.hpp"
#include "link/command.hpp"
#include "link/registry.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/docker/docker_session_support.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::docker {
namespace {

using namespace std::chrono_literals;

// Sends commands through a DockerModule to the shared engine and returns the outcome as a result,
// an error text or a plain value. Container names go through engine_.name, and tests that need a
// container in a special state create it with the docker command line instead of a launch.
class DockerEngineCommands : public session_test::EngineSession {
 protected:
  DockerEngineCommands() : EngineSession(test::shared_engine()) {}
  // A new module is built for each command, so nothing kept inside a module carries over between
  // calls; only state_ is shared. The module and the context are locals that live until test::run
  // has finished the command.
  link::HandlerResult run(std::string_view command, const json::Value& payload,
                          DockerModuleOptions options = {}) {
    DockerModule m(state_, std::move(options));
    link::CommandContext ctx;
    return test::run(m.handle_raw(command, link::RawPayload(payload), ctx));
  }
  std::string error_of(std::string_view command, const json::Value& payload,
                       DockerModuleOptions options = {}) {
    auto r = run(command, payload, std::move(options));
    // An unexpected success becomes text that contains the reply, so the caller's comparison fails
    // and shows what came back.
    return r ? "unexpected success " + json::write(*r) : r.error().to_string();
  }
  json::Value ok(std::string_view command, const json::Value& payload) {
    auto r = run(command, payload);
    // A failure is recorded without leaving the function, which has to return a value. The null
    // returned then equals the normal answer of stop, start and remove, so for those it is this
    // check that reports the failure.
    EXPECT_TRUE(r) << command << ": " << r.error().to_string();
    return r ? *r : json::Value(nullptr);
  }
  // The value may be an id or a name; the engine resolves both, and later tests pass names.
  static json::Value ref(const std::string& id) { return json::Object{{"containerId", id}}; }
};

TEST_F(DockerEngineCommands, LaunchInspectStopStartRestartRemove) {
  const auto port = test::free_port();
  json::Object launch{{"image", test::kBusyboxImage},
                      {"name", engine_.name("recipe-life")},
                      {"ports", json::Object{{"8000/tcp", port}}},
                      {"command", "/loop"}};
  // The launch answers with the new container's id as a bare JSON string, and the remaining
  // commands use it.
  json::Value id = ok(kDockerLaunch, launch);
  ASSERT_TRUE(id.is_string());
  const std::string cid(id.as_string());

  auto inspected = ok(kDockerInspect, ref(cid));
  // Compared as a whole, so a container without a health check must not show a healthStatus
  // member.
  EXPECT_EQ(json::write(inspected),
            R"({"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running"}})");
  EXPECT_EQ(engine_.docker_output("inspect -f '{{json .HostConfig.PortBindings}}' " + cid),
            R"({"8000/tcp":[{"HostIp":"127.0.0.1","HostPort":")" + std::to_string(port) + "\"}]}");

  EXPECT_EQ(ok(kDockerStop, ref(cid)), json::Value(nullptr));
  EXPECT_EQ(ok(kDockerInspect, ref(cid)).at("state").at("status"), "exited");
  EXPECT_EQ(ok(kDockerStart, ref(cid)), json::Value(nullptr));
  EXPECT_EQ(ok(kDockerStart, ref(cid)), json::Value(nullptr)) << "304 counts as success";
  EXPECT_EQ(ok(kDockerRestart, ref(cid)), json::Value(nullptr));
  EXPECT_EQ(ok(kDockerInspect, ref(cid)).at("state").at("running"), true);
  // The container runs again after the restart, and the engine refuses to remove a running
  // container without force.
  json::Object remove{{"containerId", cid}, {"force", true}};
  EXPECT_EQ(ok(kDockerRemove, remove), json::Value(nullptr));
  EXPECT_EQ(ok(kDockerRemove, remove), json::Value(nullptr)) << "a missing container is gone";
  EXPECT_TRUE(error_of(kDockerInspect, ref(cid))
                  .starts_with("inspect_container: Docker responded with status code 404: "));
}

TEST_F(DockerEngineCommands, HealthStatusOnlyForAContainerWithAHealthCheck) {
  const std::string name = engine_.name("recipe-health");
  ASSERT_EQ(
      engine_.docker("run -d --network none --name " + name +
                     " --health-cmd true --health-interval 1s " + test::kBusyboxImage + " /loop"),
      0);
  const auto state = ok(kDockerInspect, ref(name)).at("state");
  ASSERT_TRUE(state.as_object().contains("healthStatus")) << json::write(state);
  // Which of the two is seen depends on whether the first one-second health probe has already
  // finished.
  EXPECT_TRUE(state.at("healthStatus") == "starting" || state.at("healthStatus") == "healthy");
}

TEST_F(DockerEngineCommands, WaitExitAndLogs) {
  const std::string exited = engine_.name("exit3");
  // A docker run in the foreground returns the container's own exit code, so 3 here also means
  // that the container has already exited when the wait is sent.
  ASSERT_EQ(engine_.docker("run --network none --name " + exited + " " + test::kBusyboxImage +
                           " sh -c 'echo one; echo two; echo three; exit 3'"),
            3);
  EXPECT_EQ(
      json::write(ok(kDockerWaitExit, json::Object{{"containerId", exited}, {"timeoutMs", 5000}})),
      R"({"exitCode":3})");
  EXPECT_EQ(ok(kDockerLogs, json::Object{{"containerId", exited}, {"tail", 10}}),
            "one\ntwo\nthree\n");
  EXPECT_EQ(ok(kDockerLogs, json::Object{{"containerId", exited}, {"tail", 1}}), "three\n");

  const std::string running = engine_.name("running");
  ASSERT_EQ(engine_.docker("run -d --network none --name " + running + " " + test::kBusyboxImage +
                           " /loop"),
            0);
  // The container loops on, so a limit of 0ms has to end in the timeout error and not in an exit
  // code.
  EXPECT_EQ(error_of(kDockerWaitExit, json::Object{{"containerId", running}, {"timeoutMs", 0}}),
            "container " + running + " did not exit within 0ms");
  EXPECT_TRUE(error_of(kDockerLogs, json::Object{{"containerId", "nope"}, {"tail", 1}})
                  .starts_with("logs: Docker responded with status code 404: "));
}

TEST_F(DockerEngineCommands, LogsAreCappedAtTwoMebibytes) {
  // The two sizes sit on either side of the limit: exactly the cap comes back whole, and one byte
  // more triggers the cut.
  for (std::size_t size : {kLogsCap, kLogsCap + 1}) {
    SCOPED_TRACE(size);
    const std::string name = engine_.name("gen-" + std::to_string(size));
    ASSERT_EQ(engine_.docker("run --network none --name " + name + " " + test::kBusyboxImage +
                             " /gen " + std::to_string(size)),
              0);
    // The generated text has no line breaks, so it is a single line and the tail of 10000 cannot
    // shorten it; only the byte cap can.
    auto text = ok(kDockerLogs, json::Object{{"containerId", name}, {"tail", 10000}});
    ASSERT_TRUE(text.is_string());
    const std::string_view s = text.as_string();
    if (size == kLogsCap) {
      EXPECT_EQ(s.size(), kLogsCap);
      EXPECT_EQ(s.find_first_not_of('a'), std::string_view::npos);
    } else {
      // The marker comes on top of the cap: a cut text holds the full cap of log bytes followed by
      // the marker, so the whole is longer than the cap.
      ASSERT_EQ(s.size(), kLogsCap + kLogsTruncatedMarker.size());
      EXPECT_EQ(s.substr(0, kLogsCap).find_first_not_of('a'), std::string_view::npos);
      EXPECT_EQ(s.substr(kLogsCap), kLogsTruncatedMarker);
    }
  }
}

TEST_F(DockerEngineCommands, GpuLaunchRecordsTheDeviceRequestAndKeepsTheClaimWhenStartFails) {
  // Recording has to begin before the launch, since the create request is inspected afterwards.
  engine_.record("POST /v1.45/containers/create");
  json::Object launch{{"image", test::kBusyboxImage},
                      {"name", engine_.name("recipe-gpu")},
                      {"gpuIds", json::Array{0, 2}},
                      {"env", json::Object{{"SECRET", "s3cret"}}},
                      {"command", "/loop"}};
  // The create request succeeds and the start fails, because this engine has no driver for the
  // requested GPUs. That leaves a container to remove and a claim to keep.
  const std::string err = error_of(kDockerLaunch, launch);
  EXPECT_TRUE(err.starts_with(
      "start_container: Docker responded with status code 500: could not select device driver"))
      << err;
  // The launch environment holds this value, and it must not leak into the error text.
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  auto bodies = engine_.recorded_bodies("containers/create");
  ASSERT_EQ(bodies.size(), 1u);
  auto body = json::parse(bodies[0]);
  ASSERT_TRUE(body);
  // The GPU numbers 0 and 2 become the strings "0" and "2". Count stays 0 because the request
  // names its devices by id.
  EXPECT_EQ(
      json::write(body->at("HostConfig").at("DeviceRequests")),
      R"([{"Driver":"","Count":0,"DeviceIDs":["0","2"],"Capabilities":[["gpu"]],"Options":{}}])");
  EXPECT_EQ(engine_.docker_output("ps -aq --filter name=" + engine_.name("recipe-gpu")), "")
      << "removed after start";
  // The claim is keyed by the new id, which only the create answer knew: find it by GPUs.
  auto claims = core::lock_workload_gpu_claims();
  bool found = false;
  for (const auto& [id, claim] : *claims) {
    // Matches a claim on exactly these GPUs in this order, held by a container and not released,
    // so a claim given back after the failed start would not count.
    if (claim.gpus == std::vector<std::uint32_t>{0, 2} && !claim.host_process &&
        !claim.released_at) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(DockerEngineCommands, HostModeAndBackendNetworkBodies) {
  engine_.record("POST /v1.45/containers/create");
  // Asks for ports and a GPU in host mode. The recorded body shows that neither reaches the
  // engine: its HostConfig holds the network mode alone, yet GPU 5 is still claimed under the
  // container's id.
  json::Object host{{"image", test::kBusyboxImage}, {"name", engine_.name("recipe-host")},
                    {"networkMode", "host"},        {"ports", json::Object{{"8000/tcp", 18000}}},
                    {"gpuIds", json::Array{5}},     {"command", "/loop"}};
  auto id = ok(kDockerLaunch, host);
  ASSERT_TRUE(id.is_string());
  {
    // The block ends the hold on the claims before the second launch begins.
    auto claims = core::lock_workload_gpu_claims();
    ASSERT_TRUE(claims->contains(std::string(id.as_string())));
    EXPECT_EQ(claims->at(std::string(id.as_string())).gpus, std::vector<std::uint32_t>{5});
  }
  // Set only after the host launch. The second payload names no network mode, so its network comes
  // from this variable; "none" is a network that Docker provides itself.
  test::ScopedEnv net("BACKEND_DOCKER_NETWORK", "none");
  json::Object plain{
      {"image", test::kBusyboxImage}, {"name", engine_.name("recipe-none")}, {"command", "/loop"}};
  ASSERT_TRUE(ok(kDockerLaunch, plain).is_string());
  auto bodies = engine_.recorded_bodies("containers/create");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::write(json::parse(bodies[0])->at("HostConfig")), R"({"NetworkMode":"host"})");
  EXPECT_FALSE(json::parse(bodies[0])->as_object().contains("ExposedPorts"));
  EXPECT_EQ(json::write(json::parse(bodies[1])->at("HostConfig")), R"({"NetworkMode":"none"})");
}

TEST_F(DockerEngineCommands, AStalledStartEndsAtTheCommandDeadline) {
  const std::string name = engine_.name("stalled");
  ASSERT_EQ(
      engine_.docker("create --network none --name " + name + " " + test::kBusyboxImage + " /loop"),
      0);
  // The container is created but not started, so the start command has real work to ask for and
  // its request is the one held back.
  engine_.stall("/start");
  DockerModuleOptions options;
  // Replaces the deadline for whatever command is asked about, so the test waits 400ms and the
  // error can name that figure.
  options.deadline = [](std::string_view) { return std::chrono::milliseconds(400); };
  EXPECT_EQ(error_of(kDockerStart, ref(name), options),
            "cmd:docker_start exceeded worker timeout of 400ms");
}

TEST(DockerModuleLink, AMissingSocketIsRefusedByTheLinkWithTheDetail) {
  test::TempDir dir;
  // The variable has to be set before the state is prepared, because the socket path is taken from
  // it. The temporary directory is empty, so the path does not exist.
  test::ScopedEnv env("DOCKER_HOST", "unix://" + (dir / "missing.sock").string());
  auto state = std::make_shared<tarn::docker::DockerState>(
      test::run(tarn::docker::prepare_docker_state(false)));
  auto registry = std::make_shared<const link::ModuleRegistry>(
      link::ModuleRegistry{std::make_shared<DockerModule>(state)});
  auto ctx = std::make_shared<link::CommandContext>();
  // Goes through the link's registry rather than the module's handler, so the refusal is the
  // link's own and carries the reason recorded in the Docker state.
  auto r = test::run(link::run_command("cmd:docker_inspect",
                                       json::Value(json::Object{{"containerId", "x"}}), registry,
                                       ctx, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "capability unavailable: docker — docker socket unavailable: socket not found at " +
                (dir / "missing.sock").string());
}

}  // namespace
}  // namespace tarn::modules::docker
