// The engine censuses: host-process workloads from the workload table, containers from a
// real Docker engine (the dockerd fixture), its listing scripted where names must be odd.
#include "engine/census.hpp"

#include <gtest/gtest.h>

#include "engine/process/equivalents.hpp"
#include "engine/process_fixture.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::engine {
namespace {

using tarn::test::ScopedEnv;

// Adds nothing to the shared fixture but gives these tests a suite name of their own.
class ProcessCensus : public test::ProcessFixture {};

TEST_F(ProcessCensus, RunningWorkloadsWithTheirArgumentsAndLaunchEnvironment) {
  EXPECT_TRUE(run(census_process_workloads()).empty());
  const auto script = dir_.path() / "census.sh";
  tarn::test::write_text(script, "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The command carries arguments of its own. Those of the request are appended after them, so the
  // census line shows --model before --port.
  ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script.string() + " --model /m/org--x");
  // Set in the test's own environment, which the workload inherits; the census must report only
  // what the launch request itself gave.
  ScopedEnv inherited("HF_TOKEN_PATH", std::string("/inherited"));
  ProcessLaunchRequest r;
  r.image = "sha256:baked";
  r.command = "--port 9";
  r.env = {{"MODEL", "org/x"}, {"TARN_SECRET", "s"}};
  // Makes the launch choose devices, so the missing CUDA_VISIBLE_DEVICES below shows that the
  // census leaves that variable out.
  r.gpu_list = "0,1";
  auto id = run(launch_process_command(r, ctx_));
  ASSERT_TRUE(id) << id.error().text;
  // One workload is one string: the command line, then the NAME=value pairs, joined by spaces.
  EXPECT_EQ(run(census_process_workloads()),
            std::vector<std::string>{script.string() +
                                     " --model /m/org--x --port 9 MODEL=org/x TARN_SECRET=s"})
      << "no CUDA_VISIBLE_DEVICES, no inherited variables";

  run(stop_process_workload(*id, true));
  EXPECT_TRUE(run(census_process_workloads()).empty()) << "a stopped record is no engine";
}

// Needs only the Docker engine, so it does without the process fixture and runs the census through
// the support library's run.
class ContainerCensus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine_.running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(engine_.busybox_image());
    host_.emplace("DOCKER_HOST", "unix://" + engine_.socket().string());
  }
  // Connects anew on each call, so a test that changes DOCKER_HOST midway reaches the new address.
  std::expected<std::vector<std::string>, std::string> census() {
    auto client = docker::connect_docker();
    EXPECT_TRUE(client) << client.error();
    return tarn::test::run(census_engine_containers(*client));
  }
  // A detached run prints the new container's id, which is returned here; callers take an empty
  // string as a failed start.
  std::string run_container(const std::string& args) {
    return engine_.docker_output("run -d --network none " + args);
  }

  tarn::test::DockerEngine engine_;
  std::optional<ScopedEnv> host_;
};

TEST_F(ContainerCensus, ManagedRunningContainersWithCommandAndEnvironment) {
  const std::string image = tarn::test::kBusyboxImage;
  const std::string managed =
      run_container("--name recipe-census -e MODEL=org/x -e HF_HOME=/m " + image + " /loop");
  ASSERT_FALSE(managed.empty());
  // Near misses of the managed prefixes: wrong case, a prefix that is not at the start, and an
  // underscore or nothing in place of the hyphen.
  for (const std::string name : {"Recipe-x", "xrecipe-", "infer_x", "inferx"})
    ASSERT_FALSE(run_container("--name " + name + " " + image + " /loop").empty());
  // Created but never started, so its matching name must not be enough to bring it into the
  // census.
  ASSERT_EQ(engine_.docker("create --name infer-stopped " + image + " /loop"), 0);

  auto lines = census();
  ASSERT_TRUE(lines) << lines.error();
  ASSERT_EQ(lines->size(), 1u);
  // Checked in parts because the container's environment can hold more than the two variables set
  // here. The leading space in each search makes sure that a whole entry begins there.
  EXPECT_TRUE((*lines)[0].starts_with("/loop ")) << (*lines)[0];
  EXPECT_NE((*lines)[0].find(" MODEL=org/x"), std::string::npos) << (*lines)[0];
  EXPECT_NE((*lines)[0].find(" HF_HOME=/m"), std::string::npos) << (*lines)[0];

  // Names a real engine never gives, a container gone since the listing, and bare configs.
  engine_.answer("GET /v1.45/containers/json", 200,
                 R"([{"Id":")" + managed +
                     R"(","Names":["//recipe-census"]},)"
                     R"({"Id":"gone0","Names":["/bench-infer-gone"]},)"
                     R"({"Id":"bare1","Names":["/engine-test-bare"]},)"
                     R"({"Names":[]},{"Id":"anon"},{"Id":"other","Names":["/Recipe-y"]}])");
  // An empty Config is accepted and yields an empty line, unlike a missing one, which ends the
  // census in the next test.
  engine_.answer("/containers/bare1/json", 200, R"({"Id":"bare1","Config":{}})");
  auto odd = census();
  ASSERT_TRUE(odd) << odd.error();
  // Only the managed container and bare1 remain. The real engine does not know gone0, and that
  // container is skipped without an error. The others have no name or one in the wrong case.
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_TRUE((*odd)[0].starts_with("/loop ")) << "a name behind several slashes counts";
  EXPECT_EQ((*odd)[1], "") << "neither command nor environment";
}

TEST_F(ContainerCensus, FailuresEndTheCensus) {
  struct Case {
    std::string listing;
    std::string inspect_match, inspect;
    unsigned inspect_status;
    std::string error;
  };
  // A managed container without an id or a config, or whose inspection fails with 500, ends the
  // census with an error instead of being left out. The first case never reaches an inspection, so
  // it scripts none and its status is unused.
  for (const Case& c : std::initializer_list<Case>{
           {R"([{"Names":["/recipe-x"]}])", "", "", 0, "a running managed container has no id"},
           {R"([{"Id":"c1","Names":["/recipe-x"]}])", "/containers/c1/json", R"({"Id":"c1"})", 200,
            "running container c1 has no config"},
           {R"([{"Id":"c2","Names":["/infer-x"]}])", "/containers/c2/json", R"({"message":"boom"})",
            500,
            "cannot inspect running container c2: Docker responded with status code 500: boom"}}) {
    SCOPED_TRACE(c.error);
    engine_.clear_hooks();
    engine_.answer("GET /v1.45/containers/json", 200, c.listing);
    if (!c.inspect_match.empty()) engine_.answer(c.inspect_match, c.inspect_status, c.inspect);
    auto r = census();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  engine_.clear_hooks();

  // Overrides the address set in SetUp until the test ends.
  ScopedEnv gone("DOCKER_HOST",
                 "unix://" + (engine_.socket().parent_path() / "none.sock").string());
  // A plain file stands where the socket should be, so the path exists but nothing accepts a
  // connection. The failure then shows up as a listing error, and only its prefix is compared
  // because the rest depends on the cause reported.
  tarn::test::write_text(engine_.socket().parent_path() / "none.sock", "");
  auto unreachable = census();
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("cannot list running containers: "))
      << unreachable.error();
}

}  // namespace
}  // namespace tarn::engine
