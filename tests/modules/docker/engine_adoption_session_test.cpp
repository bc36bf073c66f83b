// A controller session takes over the engines that still run: a managed container of the
// real Docker engine (its published port scripted, the test engine has no bridge) and a
// host-process engine keep their routes across a reconnect.
#include <gtest/gtest.h>

#include <thread>

#include "engine/process/equivalents.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "link/session.hpp"
#include "link/session_support.hpp"
#include "support/dockerd_fixture.hpp"

namespace tarn::modules::docker {
namespace {

using namespace std::chrono_literals;

// Sets up one engine of each kind, runs a whole session in this thread and then reads the route
// table. The container's route must be found by the session, the process's route must survive it.
TEST(EngineAdoptionInSession, ContainerAndHostProcessRoutesBothStay) {
  test::DockerEngine engine;
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  test::TestController ctl;
  link::session_test::SessionWorld world;
  test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + engine.socket().string());
  // Has to equal the image of the launch request below, since a process launch for another digest
  // is refused.
  test::ScopedEnv digest("TARN_ENGINE_IMAGE_DIGEST", std::string("sha256:baked"));
  const auto script = world.dir.path() / "engine.sh";
  // The nap keeps the process alive while the session runs; with exec the sleep takes the shell's
  // place, so one process is left to stop.
  test::write_text(script, "#!/bin/sh\nexec sleep 30\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  test::ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script.string());

  const std::string cid = engine.docker_output(std::string("run -d --network none --name "
                                                           "recipe-session ") +
                                               test::kBusyboxImage + " /loop");
  // A full container id has 64 characters; the check stops the test here if the run printed
  // anything else.
  ASSERT_EQ(cid.size(), 64u);
  engine.answer("/containers/" + cid + "/json", 200,
                R"({"Id":")" + cid +
                    R"(","Config":{},"NetworkSettings":{"Networks":{},)"
                    R"("Ports":{"18100/tcp":[{"HostIp":"127.0.0.1","HostPort":"18100"}]}}})");

  rt::Runtime runtime(2, 4);
  auto ctx = std::make_shared<const engine::EngineContext>(engine::EngineContext{
      "node-1", world.dir.path() / "run", [](std::string_view, json::Value) {}});
  engine::ProcessLaunchRequest launch;
  launch.image = "sha256:baked";
  auto workload = runtime.block_on(engine::launch_process_command(launch, ctx));
  ASSERT_TRUE(workload) << workload.error().text;
  auto& routes = engine::engine_route_table();
  // Only the process engine's route is recorded by hand. A route for 18100 at the end can
  // therefore come from nothing but the session, which reads it from the scripted inspection.
  routes.replace_all({});
  routes.record(18200, *workload, "127.0.0.1");

  auto id = world.enroll(ctl);
  auto cfg = world.config();
  // The session call below blocks until the session ends, so the controller's close has to come
  // from a second thread.
  std::thread driver([&] {
    if (ctl.wait_for_sessions(1, 60s)) ctl.close_session(1000, "bye");
  });
  auto r = runtime.block_on(link::run_session({.connect_limit = 5s, .keepalive = 1s},
                                              identity::controller_ws_url(ctl.url()), id, cfg));
  driver.join();
  EXPECT_TRUE(r) << r.error().to_string();

  EXPECT_EQ(routes.lookup(18100), (engine::EngineRoute{cid, "127.0.0.1"}));
  EXPECT_EQ(routes.lookup(18200), (engine::EngineRoute{*workload, "127.0.0.1"}));
  // The process and the route table both outlive the session, so the test clears them away itself.
  runtime.block_on(engine::stop_process_workload(*workload, false));
  routes.replace_all({});
}

}  // namespace
}  // namespace tarn::modules::docker
