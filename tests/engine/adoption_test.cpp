// Session-start adoption of running engines against a real Docker engine; the published
// ports of the managed container are scripted (the test engine has no bridge network).
#include "engine/adoption.hpp"

#include <gtest/gtest.h>

#include "engine/process/equivalents.hpp"
#include "engine/process_fixture.hpp"
#include "engine/routes.hpp"
#include "health/engine_metrics.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tarn::engine {
namespace {

using tarn::test::ScopedEnv;

// Joins the process fixture, which supplies run, dir_, ctx_ and runtime_, to a Docker engine, so
// that one pass can meet both kinds of workload.
class Adoption : public test::ProcessFixture {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, so it must cope with
    // a fixture that is only partly set up.
    if (!engine_.running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(engine_.busybox_image());
    // connect_docker takes its address from DOCKER_HOST, so this must be set before a test asks
    // for a client.
    host_.emplace("DOCKER_HOST", "unix://" + engine_.socket().string());
    engine_route_table().replace_all({});
  }
  // The three tables are reached through free functions and outlive the fixture. Entries left here
  // would be seen by the next test in the same process.
  void TearDown() override {
    engine_route_table().replace_all({});
    *health::engine_metrics_targets().lock() = {};
    *health::engine_sample_table().lock() = {};
  }
  // Drops the pass's own answer; tests that need it call adopt_running_engines themselves. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void adopt(bool docker_runtime) {
    auto client = docker::connect_docker();
    ASSERT_TRUE(client) << client.error();
    run(adopt_running_engines(*client, docker_runtime));
  }
  // A running process workload of the docker module's kind.
  std::string running_process() {
    // A sleeping script stands in for the engine command, so the launch gives a live process
    // without a real engine. It ends by itself after 30 seconds, which bounds how long a test can
    // count on it.
    const auto script = dir_.path() / "adopt.sh";
    tarn::test::write_text(script, "#!/bin/sh\nexec sleep 30\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Needed only during the launch: the variable is restored on return while the process runs on.
    ScopedEnv command("TARN_PROCESS_ENGINE_COMMAND", script.string());
    ProcessLaunchRequest r;
    r.image = "sha256:baked";
    auto id = run(launch_process_command(r, ctx_));
    // EXPECT is used because ASSERT cannot return from a function that gives a value; a failed
    // launch yields an empty id.
    EXPECT_TRUE(id) << id.error().text;
    return id ? *id : std::string();
  }

  tarn::test::DockerEngine engine_;
  // Optional because the socket path is known only once the engine is up. Declared after engine_,
  // it is destroyed first, so the variable is restored before the engine goes.
  std::optional<ScopedEnv> host_;
};

TEST_F(Adoption, ContainerAndProcessRoutesBothStayAcrossAReconnect) {
  tarn::test::LogCapture log(dir_);
  const std::string cid = engine_.docker_output(std::string("run -d --network none --name "
                                                            "recipe-adopt ") +
                                                tarn::test::kBusyboxImage + " /loop");
  ASSERT_EQ(cid.size(), 64u);
  // Runs beside the managed container under an unrelated name. The single target and single sample
  // expected below must both belong to the first container.
  ASSERT_FALSE(engine_
                   .docker_output(std::string("run -d --network none --name app-other ") +
                                  tarn::test::kBusyboxImage + " /loop")
                   .empty());
  // The top-level IPAddress is empty, so the address has to come from the bridge network. Port
  // 18000 is bound to all interfaces and 18001 to loopback, which is why just one warning is
  // expected. "9/tcp" is null, a port that is exposed but not published.
  engine_.answer(
      "/containers/" + cid + "/json", 200,
      R"({"Id":")" + cid +
          R"(","Config":{"Labels":{)"
          R"("com.tarnwell.engine-metrics.engine":"vllm",)"
          R"("com.tarnwell.engine-metrics.image":"vllm/vllm-openai:v0.8.5",)"
          R"("com.tarnwell.engine-metrics.gpu-ids":"0,3",)"
          R"("com.tarnwell.engine-metrics.port":"18000"}},)"
          R"("NetworkSettings":{"IPAddress":"","Networks":{"bridge":{"IPAddress":"172.17.0.5"}},)"
          R"("Ports":{"18000/tcp":[{"HostIp":"0.0.0.0","HostPort":"18000"}],)"
          R"("18001/tcp":[{"HostIp":"127.0.0.1","HostPort":"18001"}],"9/tcp":null}}})");

  const std::string pid_route = running_process();
  // Three routes stand before the pass: one to the live process, one to a process id that is not
  // running and one to a container id that is not running. Only the first may survive.
  engine_route_table().record(19000, pid_route, "127.0.0.1");
  engine_route_table().record(19001, "process-4242", "127.0.0.1");
  engine_route_table().record(19002, "0123456789ab", "172.17.0.9");
  {
    // One sample belongs to no running engine and one to the managed container, so the pass must
    // prune by id and not clear the table. The block ends the lock before the pass needs the same
    // table.
    auto samples = health::engine_sample_table().lock();
    (*samples)["gone"] = health::EngineSample{1, "gone", {}, {}, {}, {}};
    (*samples)[cid] = health::EngineSample{1, cid, {}, {}, {}, {}};
  }

  adopt(true);
  auto& routes = engine_route_table();
  // The route holds the container's own address, not the HostIp of the binding, so both published
  // ports lead to 172.17.0.5.
  EXPECT_EQ(routes.lookup(18000), (EngineRoute{cid, "172.17.0.5"}));
  EXPECT_EQ(routes.lookup(18001), (EngineRoute{cid, "172.17.0.5"}));
  EXPECT_EQ(routes.lookup(19000), (EngineRoute{pid_route, "127.0.0.1"}))
      << "a running host-process engine keeps its route";
  EXPECT_EQ(routes.lookup(19001), std::nullopt) << "no such workload runs";
  EXPECT_EQ(routes.lookup(19002), std::nullopt) << "no such container runs";
  EXPECT_EQ(log.count("engine still bound to 0.0.0.0 — relaunch to secure (F18)"), 1u);
  // The log carries the first 12 characters of the id, while routes and targets are keyed by all
  // 64.
  EXPECT_TRUE(log.contains(R"("container_id":")" + cid.substr(0, 12) + R"(")"));
  EXPECT_TRUE(log.contains(R"("port":18000)"));

  {
    // The target is built from the labels: the text "18000" becomes a port number and "0,3" the
    // list {0, 3}. The address is the one used for the routes.
    auto targets = health::engine_metrics_targets().lock();
    ASSERT_EQ(targets->size(), 1u);
    const auto& t = targets->at(cid);
    EXPECT_EQ(t.host, "172.17.0.5");
    EXPECT_EQ(t.port, 18000);
    EXPECT_EQ(t.gpu_ids, (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(t.profile, *health::match_engine_metrics_profile("vllm", "vllm/vllm-openai:v0.8.5"));
    auto samples = health::engine_sample_table().lock();
    EXPECT_EQ(samples->size(), 1u);
    EXPECT_TRUE(samples->contains(cid));
  }

  // Under the process runtime the metrics targets are left alone.
  *health::engine_metrics_targets().lock() = {};
  // The table was emptied first because the labelled container still runs: a pass that rebuilt the
  // targets would fill it again.
  adopt(false);
  EXPECT_TRUE(health::engine_metrics_targets().lock()->empty());
  EXPECT_EQ(engine_route_table().lookup(19000), (EngineRoute{pid_route, "127.0.0.1"}));

  // A stopped host-process engine loses its route at the next rebuild.
  run(stop_process_workload(pid_route, true));
  // Recorded again after the stop, so that its absence below is the work of the pass and not of
  // the stop.
  engine_route_table().record(19000, pid_route, "127.0.0.1");
  adopt(false);
  EXPECT_EQ(engine_route_table().lookup(19000), std::nullopt);
}

TEST_F(Adoption, LabelsThatDoNotReadGiveNoTarget) {
  struct Case {
    std::string labels;
    bool target;
  };
  // An empty gpu-ids label is accepted, but a missing one is not. One bad item, as in "0,x",
  // refuses the whole target, as do a port above 65535 and an engine that has no metrics profile.
  for (const Case& c : std::initializer_list<Case>{
           {R"("com.tarnwell.engine-metrics.engine":"vllm","com.tarnwell.engine-metrics.image":)"
            R"("vllm/vllm-openai:v0.8.5","com.tarnwell.engine-metrics.gpu-ids":"",)"
            R"("com.tarnwell.engine-metrics.port":"8000")",
            true},
           {R"("com.tarnwell.engine-metrics.engine":"vllm","com.tarnwell.engine-metrics.image":)"
            R"("vllm/vllm-openai:v0.8.5","com.tarnwell.engine-metrics.gpu-ids":"0,x",)"
            R"("com.tarnwell.engine-metrics.port":"8000")",
            false},
           {R"("com.tarnwell.engine-metrics.engine":"vllm","com.tarnwell.engine-metrics.image":)"
            R"("vllm/vllm-openai:v0.8.5","com.tarnwell.engine-metrics.gpu-ids":"0",)"
            R"("com.tarnwell.engine-metrics.port":"70000")",
            false},
           {R"("com.tarnwell.engine-metrics.engine":"vllm","com.tarnwell.engine-metrics.image":)"
            R"("vllm/vllm-openai:v0.8.5","com.tarnwell.engine-metrics.port":"8000")",
            false},
           {R"("com.tarnwell.engine-metrics.engine":"unknown","com.tarnwell.engine-metrics.image":)"
            R"("x:1","com.tarnwell.engine-metrics.gpu-ids":"0","com.tarnwell.engine-metrics.port":)"
            R"("8000")",
            false}}) {
    SCOPED_TRACE(c.labels);
    engine_.clear_hooks();
    // Listing and inspection are both scripted, so no container has to run; "lab1" is the id that
    // links the two and becomes the target's key.
    engine_.answer("GET /v1.45/containers/json", 200,
                   R"([{"Id":"lab1","Names":["/infer-labels"]}])");
    engine_.answer("/containers/lab1/json", 200,
                   R"({"Id":"lab1","Config":{"Labels":{)" + c.labels + "}}}");
    adopt(true);
    // The targets are not cleared between cases. The first case leaves a target for lab1, so the
    // second also shows that an inspection whose labels do not read removes the target already
    // held.
    EXPECT_EQ(health::engine_metrics_targets().lock()->contains("lab1"), c.target);
  }

  // A listing that fails says nothing of what runs: targets and routes stay.
  engine_.clear_hooks();
  engine_route_table().record(19005, "kept", "127.0.0.1");
  *health::engine_metrics_targets().lock() = {
      {"kept", health::EngineMetricsTarget{"kept", "127.0.0.1", {0}, 19005, 0}}};
  engine_.answer("GET /v1.45/containers/json", 500, R"({"message":"down"})");
  auto client = docker::connect_docker();
  ASSERT_TRUE(client) << client.error();
  // Called directly because adopt() would drop the result: a failed listing must come back as
  // false.
  EXPECT_FALSE(run(adopt_running_engines(*client, true)));
  EXPECT_TRUE(health::engine_metrics_targets().lock()->contains("kept"));
  EXPECT_EQ(engine_route_table().lookup(19005), (EngineRoute{"kept", "127.0.0.1"}));
}

// A registration's bound can cut the adoption short, and an inspection can fail on its own
// (a container busy in a stop): the engine keeps the route, target and sample it had, and the
// pass does not count as answered. A cut listing changes nothing at all.
TEST_F(Adoption, AnEngineWhoseInspectionIsCutOrFailsKeepsWhatItHad) {
  using namespace std::chrono_literals;
  const std::string cid = engine_.docker_output(std::string("run -d --network none --name "
                                                            "recipe-cut ") +
                                                tarn::test::kBusyboxImage + " /loop");
  ASSERT_EQ(cid.size(), 64u);
  const std::string inspection = "/containers/" + cid + "/json";
  struct Case {
    const char* what;
    // The request the engine holds back unanswered; empty when nothing is held.
    std::string held;
    bool fails;  // the inspection answers 500
  };
  for (const Case& c :
       std::initializer_list<Case>{{"the listing is cut", "GET /v1.45/containers/json", false},
                                   {"the inspection is cut", inspection, false},
                                   {"the inspection fails", "", true}}) {
    SCOPED_TRACE(c.what);
    engine_.clear_hooks();
    if (c.fails) engine_.answer(inspection, 500, R"({"message":"container is busy"})");
    // Each case starts from the same route, target and sample, so a loss in one case cannot hide
    // behind the state left by another.
    engine_route_table().replace_all({});
    // The container publishes no port 19010, so a route rebuilt from an inspection could not
    // contain it. Finding it afterwards means that the old entry was kept.
    engine_route_table().record(19010, cid, "127.0.0.1");
    *health::engine_metrics_targets().lock() = {
        {cid, health::EngineMetricsTarget{cid, "127.0.0.1", {1}, 19010, 0}}};
    *health::engine_sample_table().lock() = {{cid, health::EngineSample{1, cid, {1}, {}, {}, {}}}};
    if (!c.held.empty()) engine_.hold_requests({c.held});
    auto client = docker::connect_docker();
    ASSERT_TRUE(client) << client.error();
    // A held request gets no answer, so the two-second bound ends the pass and the outer result is
    // empty. In the failing case the pass ends by itself with false. The check below has to allow
    // for both.
    const auto answered = run(rt::timeout(2s, adopt_running_engines(*client, true)));
    // Released before the checks, so that the next case does not start with a request still held.
    engine_.hold_requests({});
    EXPECT_FALSE(answered && *answered) << "the pass counted as answered";
    EXPECT_EQ(engine_route_table().lookup(19010), (EngineRoute{cid, "127.0.0.1"}));
    EXPECT_TRUE(health::engine_metrics_targets().lock()->contains(cid))
        << "the engine lost its metrics target";
    EXPECT_TRUE(health::engine_sample_table().lock()->contains(cid));
  }
  engine_.clear_hooks();
}

// What is recorded while a pass runs (a launch beside) stays, even where the pass's listing
// shows no such engine; what stood before the pass began and the listing shows gone goes.
TEST_F(Adoption, APassRemovesOnlyWhatStoodBeforeItBegan) {
  const std::string cid = engine_.docker_output(std::string("run -d --network none --name "
                                                            "recipe-beside ") +
                                                tarn::test::kBusyboxImage + " /loop");
  ASSERT_EQ(cid.size(), 64u);
  // Without networks there is no container address to use, and the route expected below falls back
  // to 127.0.0.1. Without labels the container gets no metrics target.
  engine_.answer("/containers/" + cid + "/json", 200,
                 R"({"Id":")" + cid +
                     R"(","Config":{},"NetworkSettings":{"Networks":{},"Ports":{"18020/tcp":)"
                     R"([{"HostIp":"127.0.0.1","HostPort":"18020"}]}}})");
  // Stands before the pass and belongs to nothing that runs, so its route and target must both go.
  engine_route_table().record(19020, "gone-before", "127.0.0.1");
  *health::engine_metrics_targets().lock() = {
      {"gone-before", health::EngineMetricsTarget{"gone-before", "127.0.0.1", {0}, 19020, 0}}};
  const std::string listing = "GET /v1.45/containers/json";
  // The count may already include earlier listings, so the wait below compares with this value and
  // not with zero.
  const std::size_t listed_before = engine_.arrivals(listing);
  // Holding the listing stops the pass at a known point, after it has begun and before it learns
  // what runs.
  engine_.hold_requests({listing});
  auto client = docker::connect_docker();
  ASSERT_TRUE(client) << client.error();
  // Spawned and not awaited, so the test can change the tables while the pass is under way.
  auto pass = rt::spawn(runtime_.executor(), adopt_running_engines(*client, true));
  // The arrival of the listing request proves that the pass has begun. Without this wait, the
  // launch below could be recorded before the pass starts and would rightly be removed as an old
  // entry.
  ASSERT_TRUE(tarn::test::eventually([&] { return engine_.arrivals(listing) > listed_before; }));
  // A launch records its engine while the pass waits for its listing.
  engine_route_table().record(19021, "launched-beside", "127.0.0.1");
  (*health::engine_metrics_targets().lock())["launched-beside"] =
      health::EngineMetricsTarget{"launched-beside", "127.0.0.1", {0}, 19021, 0};
  engine_.hold_requests({});
  // Two results are nested here: the outer says that the task was joined, the inner that the pass
  // was answered in full.
  auto whole = runtime_.block_on(pass.join());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole);
  // Shows that the pass did finish its work after the release, so the entries that stay below were
  // not spared by an early end.
  EXPECT_EQ(engine_route_table().lookup(18020), (EngineRoute{cid, "127.0.0.1"}));
  EXPECT_EQ(engine_route_table().lookup(19020), std::nullopt) << "a gone engine kept its route";
  EXPECT_EQ(engine_route_table().lookup(19021), (EngineRoute{"launched-beside", "127.0.0.1"}))
      << "the pass removed a route recorded after it began";
  auto targets = health::engine_metrics_targets().lock();
  EXPECT_FALSE(targets->contains("gone-before"));
  EXPECT_TRUE(targets->contains("launched-beside"))
      << "the pass removed a metrics target recorded after it began";
}

}  // namespace
}  // namespace tarn::engine
