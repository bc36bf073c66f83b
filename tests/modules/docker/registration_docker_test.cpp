// What a controller session's registration asks of Docker, and what it keeps: the ports its
// listing of all containers names stay taken for the process's launches, a Docker that did
// not answer the ping is asked nothing more before the register frame leaves, and a Docker
// that answers the ping and hangs on the rest holds the registration for one bound only.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "docker/containers.hpp"
#include "engine/docker_runtime.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "health/engine_metrics.hpp"
#include "link/connection.hpp"
#include "link/session.hpp"
#include "link/session_support.hpp"
#include "modules/docker/docker_module.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/silent_docker.hpp"

namespace tarn::modules::docker {
namespace {

using namespace std::chrono_literals;
using link::session_test::first_of_type;

constexpr std::string_view kRegistrationEmptyDigest = "cbf29ce484222325";

// As if Docker had never listed the engine containers to this process, for the test and
// after it.
struct NoEngineListingAtRegistration {
  NoEngineListingAtRegistration() { engine::engine_listing_memory().forget(); }
  ~NoEngineListingAtRegistration() { engine::engine_listing_memory().forget(); }
};

// The registry of a session: the docker module alone, its daemon watcher's period long
// enough that only a first probe at once could fall within the test.
link::SharedRegistry docker_module_registry(const link::RegistryInputs& inputs) {
  auto registry = std::make_shared<link::ModuleRegistry>();
  DockerModuleOptions options;
  options.watch.daemon_period = std::chrono::minutes(10);
  registry->push_back(std::make_shared<DockerModule>(inputs.docker, options));
  return registry;
}

// A session run on a runtime of its own until the test closes it.
struct RegisteringSession {
  rt::Runtime runtime{2, 4};
  rt::Task<link::SessionResult> task;

  RegisteringSession(link::SessionTimings timings, test::TestController& ctl,
                     const identity::Identity& id, std::shared_ptr<link::SessionConfig> cfg)
      : task(rt::spawn(runtime.executor(),
                       link::run_session(timings, identity::controller_ws_url(ctl.url()), id,
                                         std::move(cfg)))) {}
  // Whether the register frame (and the GPU inventory after it) came; a session that never
  // sends it is aborted, so that the test ends.
  bool registered(test::TestController& ctl, std::chrono::milliseconds limit) {
    const bool came = ctl.wait_for_sessions(1, 60s) && ctl.wait_for_frames(2, limit);
    if (!came) runtime.block_on(task.abort_and_join());
    return came;
  }
  link::SessionResult close(test::TestController& ctl) {
    ctl.close_session(1000, "bye");
    auto ended = runtime.block_on(task.join());
    if (!ended) return std::unexpected(core::WorkerError::io(core::IoError("aborted")));
    return std::move(*ended);
  }
};

// A fresh process whose only answered listing is the registration's: a launch whose own
// listing gets no answer still passes over the port of an engine container that Docker
// named then, one that is created and not yet running (the adoption's listing of running
// containers, asked later, must not replace what the registration's listing said).
TEST(RegistrationWithDocker, ThePortsTheRegistrationListingNamedStayTakenForALaunch) {
  NoEngineListingAtRegistration none;
  test::DockerEngine engine;
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  test::TestController ctl;
  link::session_test::SessionWorld world;
  const test::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
  const std::uint16_t port = test::free_port();
  const std::string name = engine.name("recipe-registered-port");
  ASSERT_EQ(engine.docker(fmt::format("create --name {} --label {}={} {} true", name,
                                      engine::kEngineLabelPort, port, test::kBusyboxImage)),
            0);

  auto id = world.enroll(ctl);
  {
    RegisteringSession session({.connect_limit = 5s, .keepalive = 1s}, ctl, id, world.config());
    ASSERT_TRUE(session.registered(ctl, 120s));
    auto ended = session.close(ctl);
    ASSERT_TRUE(ended) << ended.error().to_string();
  }

  engine.stall("GET /v1.45/containers/json");
  engine::EnginePortSearch search;
  auto held = test::run(engine::reserve_free_engine_port(port, search));
  engine.clear_hooks();
  engine.docker("rm -f " + name);
  ASSERT_TRUE(held);
  EXPECT_NE(held->port(), port) << "the port of a container Docker named at registration was "
                                   "handed out";
  EXPECT_TRUE(search.docker_silent);
}

// With the module registry built, the daemon watcher of a session whose ping got no answer
// does not probe that Docker at once: the ping stays the only ask, before the register frame
// leaves and after.
TEST(RegistrationWithDocker, ADockerWhosePingGotNoAnswerIsAskedNothingMoreByTheSession) {
  test::TestController ctl;
  link::session_test::SessionWorld world;
  const auto socket = world.dir.path() / "silent-docker.sock";
  test::SilentDocker docker(socket);
  const test::ScopedEnv host("DOCKER_HOST", "unix://" + socket.string());
  auto cfg = world.config();
  cfg->build_registry = docker_module_registry;
  auto id = world.enroll(ctl);

  RegisteringSession session({.connect_limit = 5s, .keepalive = 1s, .docker_ping_limit = 2s}, ctl,
                             id, cfg);
  ASSERT_TRUE(session.registered(ctl, 120s));
  EXPECT_TRUE(test::eventually([&] { return docker.asked() >= 1; }));
  auto ended = session.close(ctl);
  ASSERT_TRUE(ended) << ended.error().to_string();
  // A probe made at once would have connected before the writer started; a few seconds
  // only leave the socket's accept loop time to count it.
  EXPECT_FALSE(test::eventually([&] { return docker.asked() > 1; }, 3s))
      << "the silent Docker was asked again before a watcher period passed";
  auto reg = first_of_type(ctl.frames(0), "worker:register");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->at("payload").at("capabilities").at("docker"), false);
}

// A Docker that answers the ping and then hangs holds the registration for the one bound its
// later asks share (shortened here; nothing is timed tighter than the bound): the register
// frame leaves, Docker still counts as there, the session stays up, the routes stay, the
// table is emptied, the port search's memory is not fed, and no images event goes out. What
// answered in time still counts.
TEST(RegistrationWithDocker, ADockerThatAnswersOnlyThePingHoldsTheRegistrationForOneBound) {
  NoEngineListingAtRegistration none;
  test::DockerEngine engine;
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  struct Case {
    const char* what;
    std::vector<std::string> hung;
    bool image_store;  // what the probe's answer says, when it came
  };
  const std::vector<Case> cases{
      {"nothing but the ping answers",
       {"GET /v1.45/info", "GET /v1.45/containers/json", "GET /v1.45/images/json"},
       false},
      {"the probe answers, the lists hang",
       {"GET /v1.45/containers/json", "GET /v1.45/images/json"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine.clear_hooks();
    for (const auto& ask : c.hung) engine.stall(ask);
    test::TestController ctl;
    link::session_test::SessionWorld world;
    const test::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
    auto cfg = world.config();
    // Asks what the daemon's probe asks first.
    cfg->probe_containerd_image_store = []() -> rt::Awaitable<bool> {
      auto client = tarn::docker::connect_docker();
      if (!client) co_return false;
      co_return (co_await client->get_json("/info")).has_value();
    };
    auto& routes = engine::engine_route_table();
    routes.replace_all({});
    routes.record(18300, "recipe-kept", "127.0.0.1");
    tarn::docker::store_container_snapshot({{"a1", "recipe-before"}});

    auto id = world.enroll(ctl);
    link::SessionTimings timings{.connect_limit = 5s, .keepalive = 1s};
    timings.docker_ask_bound = 3s;
    RegisteringSession session(timings, ctl, id, cfg);
    // Each ask would otherwise wait out the client's 120 s.
    ASSERT_TRUE(session.registered(ctl, 240s)) << "the registration still waits for Docker";
    ctl.send_message("cmd:host_status", "{}", "req-1");
    EXPECT_TRUE(test::eventually([&] {
      return first_of_type(ctl.frames(0), "worker:command_response").has_value();
    })) << "the session does not answer after the bound";
    EXPECT_FALSE(session.task.is_finished());
    EXPECT_EQ(routes.lookup(18300), (engine::EngineRoute{"recipe-kept", "127.0.0.1"}));
    EXPECT_EQ(tarn::docker::container_snapshot().digest, kRegistrationEmptyDigest);
    EXPECT_FALSE(engine::engine_listing_memory().last());
    auto ended = session.close(ctl);
    routes.replace_all({});
    ASSERT_TRUE(ended) << ended.error().to_string();
    EXPECT_EQ(ended->kind, link::SessionOutcome::Kind::Ended);

    auto frames = ctl.frames(0);
    auto reg = first_of_type(frames, "worker:register");
    ASSERT_TRUE(reg);
    const auto& capabilities = reg->at("payload").at("capabilities").as_object();
    EXPECT_EQ(capabilities.at("docker"), true);
    EXPECT_EQ(capabilities.contains("containerdImageStore"), c.image_store);
    EXPECT_FALSE(first_of_type(frames, "worker:images_event"));
  }
  engine.clear_hooks();
}

// A worker's controller link, run on a runtime of its own until the test ends it.
struct RunningLink {
  rt::Runtime runtime{2, 4};
  rt::Task<core::Status> task;

  explicit RunningLink(link::LinkDeps deps)
      : task(rt::spawn(runtime.executor(), link::run_controller_link(std::move(deps)))) {}
  ~RunningLink() { runtime.block_on(task.abort_and_join()); }
};

// The inspection of a running engine container as an engine on a bridge would answer it:
// its port published on 127.0.0.1, and the labels of a scraped engine.
std::string engine_inspection(const std::string& id, std::uint16_t port) {
  return fmt::format(
      R"({{"Id":"{0}","Config":{{"Labels":{{"com.tarnwell.engine-metrics.engine":"vllm",)"
      R"("com.tarnwell.engine-metrics.image":"vllm/vllm-openai:v0.8.5",)"
      R"("com.tarnwell.engine-metrics.gpu-ids":"0","com.tarnwell.engine-metrics.port":"{1}"}}}},)"
      R"("NetworkSettings":{{"Networks":{{}},)"
      R"("Ports":{{"{1}/tcp":[{{"HostIp":"127.0.0.1","HostPort":"{1}"}}]}}}}}})",
      id, port);
}

constexpr std::string_view kWholeAgain =
    "docker answered every ask the registration had left unanswered";

// A fresh worker beside a Docker that answers every ask at once but one engine's
// inspection: it holds that inspection past two bounds (the registration's and the daemon
// watcher's first pass, both shortened here), or answers it 500 for a while, as for a
// container busy in a stop. The other engine gets its route and metrics target at once;
// the watcher asks again each period, and once Docker answers, both engines have theirs and
// the images event has gone out, all in the first session: no reconnect. No wait is timed
// tighter than a hang.
TEST(RegistrationWithDocker, WhatDockerLeftUnansweredIsAskedAgainUntilItAnswersWithoutAReconnect) {
  NoEngineListingAtRegistration none;
  test::DockerEngine engine;
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  const std::vector<std::uint16_t> ports{18411, 18412};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string id = engine.docker_output(
        fmt::format("run -d --network none --name {} {} /loop",
                    engine.name(fmt::format("recipe-whole-{}", i)), test::kBusyboxImage));
    ASSERT_EQ(id.size(), 64u);
    ids.push_back(id);
  }
  const std::string stuck = "GET /v1.45/containers/" + ids[0] + "/json";
  enum class Fault { Held, Fails };
  struct Case {
    const char* what;
    Fault fault;
  };
  const std::vector<Case> cases{
      {"one inspection held past two bounds", Fault::Held},
      {"one inspection answered 500 for a while", Fault::Fails},
  };
  const auto daemon_period = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto& routes = engine::engine_route_table();
    routes.replace_all({});
    *health::engine_metrics_targets().lock() = {};
    engine.clear_hooks();
    // The first hook that matches answers: the fault before the scripted inspections.
    if (c.fault == Fault::Fails) engine.answer(stuck, 500, R"({"message":"container is busy"})");
    if (c.fault == Fault::Held) engine.hold_requests({stuck});
    for (std::size_t i = 0; i < ports.size(); ++i) {
      engine.answer("/containers/" + ids[i] + "/json", 200, engine_inspection(ids[i], ports[i]));
    }
    const std::size_t asked_before = engine.arrivals(stuck);

    test::TestController ctl;
    link::session_test::SessionWorld world;
    test::LogCapture log(world.dir);
    const test::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());
    auto cfg = world.config();
    cfg->run.controller_urls = {ctl.url()};
    cfg->build_registry = [daemon_period](const link::RegistryInputs& inputs) {
      auto registry = std::make_shared<link::ModuleRegistry>();
      DockerModuleOptions options;
      options.watch.daemon_period = daemon_period;
      registry->push_back(std::make_shared<DockerModule>(inputs.docker, options));
      return link::SharedRegistry(std::move(registry));
    };
    world.enroll(ctl);
    link::LinkDeps deps;
    deps.session = cfg;
    deps.identity_dir = world.identity_dir;
    deps.timings.session = {.connect_limit = 5s, .keepalive = 1s, .docker_ask_bound = 3s};
    deps.build_id = "20260101000000-" + std::string(40, 'c');
    deps.update_state_dir = world.dir.path() / "state";
    RunningLink running(std::move(deps));

    ASSERT_TRUE(ctl.wait_for_sessions(1, 60s) && ctl.wait_for_frames(2, 240s, 0))
        << "the registration still waits for Docker";
    // Only the stuck engine waits.
    EXPECT_TRUE(test::eventually([&] {
      return routes.lookup(ports[1]) && health::engine_metrics_targets().lock()->contains(ids[1]);
    })) << "the engine whose inspection answered has no route or target";
    EXPECT_FALSE(routes.lookup(ports[0]));
    // The registration asked once, the watcher's first pass once: the third ask is the
    // second pass's.
    ASSERT_TRUE(test::eventually([&] { return engine.arrivals(stuck) >= asked_before + 3; }))
        << "the stuck inspection was not asked again";
    EXPECT_FALSE(routes.lookup(ports[0]));
    EXPECT_EQ(log.count(kWholeAgain), 0u);
    if (c.fault == Fault::Held) engine.hold_requests({});
    if (c.fault == Fault::Fails) {
      engine.clear_hooks();
      for (std::size_t i = 0; i < ports.size(); ++i) {
        engine.answer("/containers/" + ids[i] + "/json", 200, engine_inspection(ids[i], ports[i]));
      }
    }

    EXPECT_TRUE(test::eventually([&] {
      return routes.lookup(ports[0]) && routes.lookup(ports[1]) &&
             health::engine_metrics_targets().lock()->size() == 2;
    })) << "the engines did not get their routes and targets once Docker answered";
    for (std::size_t i = 0; i < ports.size(); ++i) {
      EXPECT_EQ(routes.lookup(ports[i]), (engine::EngineRoute{ids[i], "127.0.0.1"}));
      EXPECT_TRUE(health::engine_metrics_targets().lock()->contains(ids[i]));
    }
    EXPECT_TRUE(test::eventually([&] { return log.count(kWholeAgain) == 1; }));
    EXPECT_EQ(link::session_test::payloads_of_type(ctl.frames(0), "worker:images_event").size(),
              1u);
    EXPECT_FALSE(ctl.wait_for_sessions(2, 3 * daemon_period)) << "the worker reconnected";
    EXPECT_FALSE(ctl.session_ended(0));
    EXPECT_EQ(log.count(kWholeAgain), 1u) << "the watcher went on asking after a whole pass";
    engine.hold_requests({});
  }
  engine.clear_hooks();
  engine::engine_route_table().replace_all({});
  *health::engine_metrics_targets().lock() = {};
}

}  // namespace
}  // namespace tarn::modules::docker
