// The recipe launch end to end: the host-process runtime with the stand-in engine, the Docker
// runtime on the test engine, and a runtime stand-in for endless port conflicts. Launches
// search host ports from 8001, so those tests run in a network namespace of their own.
#include "staging/launch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "cache/ownership.hpp"
#include "core/unique_fd.hpp"
#include "docker/client.hpp"
#include "engine/docker_runtime.hpp"
#include "engine/process/workloads.hpp"
#include "engine/routes.hpp"
#include "gateway/facts.hpp"
#include "gateway/gateway.hpp"
#include "gateway/streams.hpp"
#include "health/engine_metrics.hpp"
#include "identity/identity.hpp"
#include "link/module.hpp"
#include "support/controller/test_pki.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/loopback_http.hpp"
#include "support/queued_events.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_docker.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

using namespace std::chrono_literals;
using health::ErrorReportKind;
using tarn::test::ScopedEnv;

// Launches engines from JSON recipes and checks the reply, the route table, the queued activity
// events, and the text and domain of errors. LaunchWorld supplies the cache and recording staging
// steps, ProcessEnv or DockerEnv selects the runtime through environment variables, and
// GatewayInFront shows that a route works by fetching through it. The route table, the process
// timings and the environment belong to the whole process, so their changes have to be undone or
// set anew between tests. Tests that count on ports from 8001 upwards first move into a private
// network namespace, and fixtures must outlive the launches that use them.
std::string fake_engine_path() {
  return TARN_BINARY_DIR "/tests/fakes/engine/tarn_fake_engine";
}

// A listener on 0.0.0.0:port for as long as it lives.
core::UniqueFd hold_port(std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // A failed bind is recorded without ending the test, and the descriptor is returned all the
  // same; the printed port tells which one was already in use.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << port;
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

// {"port": --port from the runtime port}, the stand-in engine's one argument.
constexpr std::string_view kPortArgsMap = R"({"port":{"flag":"--port","source":"runtime.port"}})";

// Joins the payload from pieces of JSON text. The extra arguments are raw members without a
// leading comma, such as "fixedArgs":"--models-status 500"; they go into the engine object, the
// top level and the model object, in that order of parameters.
std::string recipe(std::string_view args_map, std::string_view extra_engine = "",
                   std::string_view extra = "", std::string_view model_extra = "") {
  json::Object engine;
  engine["name"] = "vllm";
  engine["dockerImage"] = "sha256:baked";
  // The map travels as a JSON string that itself contains JSON, not as a nested object, so the
  // writer escapes its quotes. An empty args_map leaves the key out, which differs from passing a
  // map of the wrong shape such as "[1]".
  if (!args_map.empty()) engine["argsMap"] = json::Value(args_map);
  std::string engine_text = json::write(json::Value(std::move(engine)));
  if (!extra_engine.empty())
    engine_text.insert(engine_text.size() - 1, "," + std::string(extra_engine));
  std::string model = R"({"hfRepo":"org/m","source":"hub","downloadable":false)" +
                      std::string(model_extra.empty() ? "" : ",") + std::string(model_extra) + "}";
  return R"({"name":"llm","gpuIds":[],"engine":)" + engine_text + R"(,"model":)" + model +
         std::string(extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// A primary cache under a temporary directory, a session's event queue and stand-ins for the
// two staging steps (they only record what they were asked).
class LaunchWorld {
 public:
  LaunchWorld() {
    std::filesystem::create_directories(cache_dir());
    std::filesystem::create_directories(tmp_ / "run");
    ctx_.worker_id = "node-1";
    // The queue only needs an executor to be built on; nothing in this class runs io_.
    ctx_.events = link::EventSender::make_queue(io_.get_executor(), 256);
    // Shorter intervals keep probes, stops and the watch for dead engines quick. The setting is
    // global, so two worlds alive at once would share it.
    engine::ProcessTimings fast;
    fast.probe_interval = 100ms;
    fast.probe_timeout = 1s;
    fast.stop_grace = 600ms;
    fast.watch_interval = 50ms;
    fast.reap_pause = 100ms;
    engine::set_process_timings_for_testing(fast);
  }
  ~LaunchWorld() {
    // Comes before the timings are reset, so the engines are still stopped under the short grace
    // period of 600 ms.
    tarn::test::run(stop_engines());
    engine::set_process_timings_for_testing({});
  }

  std::filesystem::path cache_dir() const { return tmp_ / "cache"; }

  // The staging steps capture this, so the world has to outlive each launch that was given these
  // services. The result fields are read when a step runs, not here, so a test may also set them
  // after this call.
  LaunchServices services() {
    LaunchServices s;
    s.target = ctx_.event_target();
    s.manifest_path = tmp_ / "manifest.json";
    s.engine = std::make_shared<engine::EngineContext>(
        engine::EngineContext{"node-1", tmp_ / "run", [](std::string_view, json::Value) {}});
    s.stage_model = [this](const engine::LaunchRecipePayload& p)
        -> rt::Awaitable<std::expected<StagedModel, health::CommandError>> {
      ++model_stagings;
      // The launch holds the repository's primary target lock while the model is staged.
      auto lock = cache::model_target_lock(cache::TargetKind::Primary, p.model.hf_repo);
      // A try_lock that fails shows that someone else, here the launch, holds the target. The
      // value stays false when there is no lock object to ask.
      lock_held_while_staging = lock && !lock->try_lock();
      if (model_error) co_return std::unexpected(*model_error);
      // The first path is where the worker finds the cache on the host, the second where a
      // container sees it. Keeping them different lets a test tell which of the two an engine was
      // given.
      co_return StagedModel{cache_dir(), engine_models_dir};
    };
    s.stage_image = [this](std::string image, std::optional<engine::LanRegistrySource>,
                           std::optional<std::string>)
        -> rt::Awaitable<std::expected<std::string, health::CommandError>> {
      // Recorded ahead of the error check, so a staging that is refused still counts as asked for.
      images_staged.push_back(image);
      if (image_error) co_return std::unexpected(*image_error);
      // With image_to_run empty the requested reference comes back unchanged. The Docker tests set
      // it, which lets them see that the container was made from the staged reference and not from
      // the recipe's.
      co_return image_to_run.empty() ? image : image_to_run;
    };
    return s;
  }

  health::CommandResult launch(std::string payload, LaunchServices s) {
    return tarn::test::run(launch_recipe(std::move(payload), std::move(s)));
  }
  health::CommandResult launch(std::string payload) {
    return launch(std::move(payload), services());
  }

  // The worker:activity payloads queued so far.
  std::vector<json::Value> activities() {
    return tarn::test::take_queued_payloads(ctx_.events, "worker:activity");
  }

  static rt::Awaitable<void> stop_engines() {
    std::vector<std::string> ids;
    {
      // The ids are copied under the table's lock and the engines are stopped after the guard has
      // gone. Stopping inside the loop would hold the lock across each stop and walk a table that
      // may change underneath.
      auto table = co_await engine::process_workload_table().lock();
      for (const auto& [id, w] : *table) ids.push_back(id);
    }
    // Passing false does not keep the engine's record; the restart test passes true to keep it.
    for (auto& id : ids) co_await engine::stop_process_workload(id, false);
  }

  // Atomic because launches spawned side by side on an rt::Runtime can reach the staging step at
  // the same moment.
  std::atomic<int> model_stagings = 0;
  std::atomic<bool> lock_held_while_staging = false;
  std::optional<health::CommandError> model_error;
  std::optional<health::CommandError> image_error;
  std::vector<std::string> images_staged;
  std::string image_to_run;
  std::filesystem::path engine_models_dir = "/models";

 private:
  // Declared ahead of the two environment entries that are built from its path, and therefore
  // destroyed after them.
  tarn::test::TempDir tmp_;
  ScopedEnv cache_env_{"TARN_CACHE_HOST_PATH", (tmp_ / "cache").string()};
  ScopedEnv manifest_env_{"TARN_MANIFEST_PATH", (tmp_ / "manifest.json").string()};
  // Precedes ctx_, so the event queue in ctx_ is destroyed before the context whose executor it
  // was made with.
  boost::asio::io_context io_;
  link::CommandContext ctx_;
};

bool is_null_activity(const json::Value& event) {
  // Both halves count: the activity has to be null, and the operationId key has to be absent
  // rather than null.
  return event.at("activity").is_null() && !event.as_object().contains("operationId");
}

// The data gateway with credentials of a test CA, relaying to whatever the route table names.
class GatewayInFront {
 public:
  GatewayInFront() {
    const auto id = dir_ / "identity";
    // The identity directory is filled completely before the gateway task is spawned at the end,
    // so the gateway does not begin with half of its credentials.
    std::filesystem::create_directories(id);
    identity::IdentityMeta meta{"node-1",  "org",
                                "worker",  "2030-01-01T00:00:00Z",
                                ca_.pin(), "wss://127.0.0.1:1/ws/worker"};
    const tarn::test::IssuedCert own = ca_.issue_client("node-1");
    const tarn::test::IssuedCert leaf = ca_.issue_server();
    tarn::test::write_text(id / "identity.json", identity::write_identity_meta(meta));
    tarn::test::write_text(id / "cert.pem", own.cert_pem);
    tarn::test::write_text(id / "key.pem", own.key_pem);
    tarn::test::write_text(id / "ca.pem", ca_.cert_pem());
    tarn::test::write_text(id / "data_gateway_key.pem", leaf.key_pem);
    tarn::test::write_text(id / "data_gateway_cert.pem", leaf.cert_pem);
    // The stored token ends in a newline while get() sends it without one, so a request only
    // succeeds if the line end does not count as part of the token.
    tarn::test::write_text(id / "data_token", "data-token-1\n");
    tarn::test::write_text(id / "metrics_scrape_token", "metrics-token-1");
    tarn::test::write_text(dir_ / "ca.pem", ca_.cert_pem());
    // The bound port is a process-wide value and may still hold the number of an earlier gateway.
    // Without this reset listening() could return true before the new gateway has bound anything.
    gateway::gateway_bound_port().store(0);
    gateway::gateway_streams().reset_for_testing();
    gateway::DataGatewayConfig c;
    c.identity_dir = id;
    c.port = port_;
    c.credential_poll = 20ms;
    c.restart_delay = 100ms;
    task_ = rt::spawn(runtime_.executor(), gateway::run_data_gateway(c));
  }
  // Waits until the gateway task has really ended, because the task runs on runtime_ and reads
  // files in dir_, both of which are destroyed right after this body.
  ~GatewayInFront() { runtime_.block_on(task_.abort_and_join()); }

  bool listening() const {
    // Up to 3000 rounds of 20 ms, about a minute, before giving up; the loop ends as soon as a
    // port is published.
    for (int i = 0; i < 3000 && gateway::gateway_bound_port().load() == 0; ++i)
      std::this_thread::sleep_for(20ms);
    return gateway::gateway_bound_port().load() != 0;
  }
  // curl's answer to a GET of the engine path with the data token.
  std::string get(const std::string& path) const {
    // Error output is merged into the answer, so when curl fails the comparison in the test prints
    // curl's reason instead of an empty string. The server certificate is verified against the
    // test CA.
    return tarn::test::capture("curl -sS --max-time 20 --cacert " + (dir_ / "ca.pem").string() +
                               " -H 'Authorization: Bearer data-token-1' 'https://127.0.0.1:" +
                               std::to_string(port_) + path + "' 2>&1");
  }

 private:
  tarn::test::TempDir dir_;
  tarn::test::TestCa ca_;
  std::uint16_t port_ = tarn::test::free_port();
  rt::Runtime runtime_{2, 4};
  rt::Task<void> task_;
};

// The test engine as the node's engine runtime. It has no bridge network: engines share the
// namespace's.
struct DockerEnv {
  explicit DockerEnv(const tarn::test::DockerEngine& docker)
      : host("DOCKER_HOST", "unix://" + docker.socket().string()) {}
  ScopedEnv host;
  ScopedEnv network{"BACKEND_DOCKER_NETWORK", std::string("host")};
  ScopedEnv runtime{"TARN_ENGINE_RUNTIME", std::string("docker")};
};

struct ProcessEnv {
  ScopedEnv runtime{"TARN_ENGINE_RUNTIME", std::string("process")};
  ScopedEnv command{"TARN_PROCESS_ENGINE_COMMAND", fake_engine_path()};
  // Equal to the dockerImage that recipe() writes. With another value the launch ends in an engine
  // mismatch, which the failure test brings about by overwriting this variable.
  ScopedEnv digest{"TARN_ENGINE_IMAGE_DIGEST", std::string("sha256:baked")};
};

TEST(RecipeLaunchInNetns, ProcessEngineGetsTheFirstFreePortAndAnswersWhereItServes) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  // True means the test has been run again in a namespace of its own, so this copy has nothing
  // left to do. Opening ports before this line would take them in the shared namespace instead.
  if (tarn::test::rerun_in_private_netns()) return;
  LaunchWorld w;
  ProcessEnv env;
  std::vector<core::UniqueFd> held;
  // Ports 8001 to 8005 are taken, so the search that starts at 8001 has to arrive at 8006.
  for (std::uint16_t p = 8001; p <= 8005; ++p) held.push_back(hold_port(p));

  auto r = w.launch(recipe(kPortArgsMap));
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string id(r->at("workloadId").as_string());
  EXPECT_TRUE(id.starts_with("process-")) << id;
  // The reply is compared as text, which also fixes the order of its fields. A process engine has
  // no container, and its workload id fills dockerContainerId as well.
  EXPECT_EQ(json::write(*r), R"({"workloadId":")" + id + R"(","dockerContainerId":")" + id +
                                 R"(","apiPort":8006,"servedModelName":"fake-model",)"
                                 R"("engineHost":"127.0.0.1"})");
  EXPECT_EQ(engine::engine_route_table().lookup(8006),
            (engine::EngineRoute{id, std::string("127.0.0.1")}));
  // The controller reaches the engine through the data gateway by its host port.
  GatewayInFront gateway;
  ASSERT_TRUE(gateway.listening());
  EXPECT_EQ(gateway.get("/engine/8006/v1/models"),
            R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})");
  EXPECT_EQ(w.model_stagings, 1);
  EXPECT_TRUE(w.lock_held_while_staging);
  EXPECT_TRUE(w.images_staged.empty()) << "host-process engines pull no image";
  auto events = w.activities();
  ASSERT_FALSE(events.empty());
  // Earlier events may report progress; only the last one has to be the null that clears the
  // activity.
  EXPECT_TRUE(is_null_activity(events.back())) << json::write(events.back());

  // An engine whose model list fails still launches, on the next free port, without a name.
  auto second = w.launch(recipe(kPortArgsMap, "", R"("fixedArgs":"--models-status 500")"));
  ASSERT_TRUE(second) << second.error().to_string();
  // 8001 to 8005 are still held and the first engine sits on 8006, which leaves 8007.
  EXPECT_EQ(second->at("apiPort"), json::Value(8007));
  EXPECT_TRUE(second->at("servedModelName").is_null());
  // Claims are kept in a table that outlives w, so they are given back here instead of being left
  // to whatever looks up these ports later.
  engine::engine_route_table().release_workload_claims(id);
  engine::engine_route_table().release_workload_claims(
      std::string(second->at("workloadId").as_string()));
}

// Engines bind their port only once they have loaded. Three launches side by side still get
// a port each, three live engines and three routes; an engine's end takes only its own route.
TEST(RecipeLaunchInNetns, ConcurrentProcessLaunchesGetAPortAndARouteEach) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  LaunchWorld w;
  ProcessEnv env;
  rt::Runtime runtime(3, 4);
  // With the bind delayed, a look at listening sockets alone would find 8001 free for each of the
  // three launches. Only a port that is set aside while its engine starts keeps them apart.
  const std::string payload = recipe(kPortArgsMap, "", R"("fixedArgs":"--bind-after 1500")");
  auto services = w.services();
  auto all = [&]() -> rt::Awaitable<std::vector<health::CommandResult>> {
    std::vector<rt::Task<health::CommandResult>> tasks;
    // The three launches are all spawned before the first join. Joining inside this loop would run
    // them one after another and the test would no longer show a race for ports.
    for (int i = 0; i < 3; ++i) tasks.push_back(rt::spawn(launch_recipe(payload, services)));
    std::vector<health::CommandResult> out;
    for (auto& t : tasks) out.push_back(std::move(*co_await t.join()));
    co_return out;
  };
  const auto results = runtime.block_on(all());
  GatewayInFront gateway;
  ASSERT_TRUE(gateway.listening());
  std::set<std::uint16_t> ports;
  std::vector<std::string> ids;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    const auto port = r->at("apiPort").to_number<std::uint16_t>();
    const std::string id(r->at("workloadId").as_string());
    ports.insert(port);
    ids.push_back(id);
    auto engine = tarn::test::run(engine::find_process_workload(id));
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->running) << id;
    EXPECT_EQ(engine::engine_route_table().lookup(port),
              (engine::EngineRoute{id, std::string("127.0.0.1")}));
    EXPECT_EQ(gateway.get("/engine/" + std::to_string(port) + "/v1/models"),
              R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})");
  }
  // Compared as a set because timing decides which launch gets which port; only the three numbers
  // together are fixed.
  EXPECT_EQ(ports, (std::set<std::uint16_t>{8001, 8002, 8003}));

  // The first engine dies: its route goes, the others stay.
  auto first = tarn::test::run(engine::find_process_workload(ids[0]));
  ASSERT_TRUE(first && first->pgid);
  // The minus sign addresses the engine's whole process group, so child processes die with it and
  // none is left holding the port.
  ASSERT_EQ(::kill(-*first->pgid, SIGKILL), 0);
  const auto first_port = results[0]->at("apiPort").to_number<std::uint16_t>();
  // The route disappears only once the death has been noticed, so the lookup is repeated for up to
  // 500 rounds of 20 ms, ten seconds in total.
  for (int i = 0; i < 500 && engine::engine_route_table().lookup(first_port); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(engine::engine_route_table().lookup(first_port));
  // ids was filled in the order of results, so index 0 is the killed engine in both and the loop
  // starts behind it.
  for (std::size_t i = 1; i < results.size(); ++i) {
    const auto port = results[i]->at("apiPort").to_number<std::uint16_t>();
    EXPECT_EQ(engine::engine_route_table().lookup(port),
              (engine::EngineRoute{ids[i], std::string("127.0.0.1")}));
  }
}

// An engine stopped with its record kept comes back on its own port: a launch in between
// takes the next one, and both engines end up running and routed, each on its port.
TEST(RecipeLaunchInNetns, ALaunchPassesOverTheStoppedEnginesPortAndItsRestartGetsItBack) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  LaunchWorld w;
  ProcessEnv env;
  auto first = w.launch(recipe(kPortArgsMap));
  ASSERT_TRUE(first) << first.error().to_string();
  const std::string first_id(first->at("workloadId").as_string());
  ASSERT_EQ(first->at("apiPort"), json::Value(8001));
  // Passing true keeps the record. It is what holds 8001 for this engine while nothing listens
  // there, and what the respawn below finds by id.
  tarn::test::run(engine::stop_process_workload(first_id, true));

  auto second = w.launch(recipe(kPortArgsMap));
  ASSERT_TRUE(second) << second.error().to_string();
  const std::string second_id(second->at("workloadId").as_string());
  EXPECT_EQ(second->at("apiPort"), json::Value(8002)) << "8001 stays the stopped engine's";

  auto restarted = tarn::test::run(engine::respawn_process_workload(first_id));
  ASSERT_TRUE(restarted) << restarted.error().text();
  for (const auto& [id, port] :
       std::vector<std::pair<std::string, std::uint16_t>>{{first_id, 8001}, {second_id, 8002}}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(tarn::test::run(engine::find_process_workload(id))->running);
    EXPECT_EQ(engine::engine_route_table().lookup(port),
              (engine::EngineRoute{id, std::string("127.0.0.1")}));
  }
  GatewayInFront gateway;
  ASSERT_TRUE(gateway.listening());
  for (const std::string port : {"8001", "8002"}) {
    std::string answer;
    // A running process need not have bound its port yet, so the first answers may be gateway
    // errors. The loop asks again until the model name appears; the full comparison below then
    // judges the last answer.
    for (int i = 0; i < 500; ++i) {
      answer = gateway.get("/engine/" + port + "/v1/models");
      if (answer.find("fake-model") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answer, R"({"object":"list","data":[{"id":"fake-model","object":"model"}]})") << port;
  }
  EXPECT_TRUE(tarn::test::run(engine::find_process_workload(first_id))->running)
      << "the restarted engine bound its port";
  engine::engine_route_table().release_workload_claims(first_id);
  engine::engine_route_table().release_workload_claims(second_id);
}

// A host-process engine runs on the host: its HF_HOME is the cache disk's host path, not the
// path the disk has inside containers.
TEST(RecipeLaunchInNetns, ProcessEngineFindsTheModelsAtTheHostPath) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  LaunchWorld w;
  ProcessEnv env;
  // A path that only makes sense inside a container. It must not reach the environment of an
  // engine that runs directly on the host.
  w.engine_models_dir = "/root/.cache/huggingface";
  tarn::test::TempDir out;
  const auto dump = out / "env";
  auto r =
      w.launch(recipe(kPortArgsMap, "", R"("fixedArgs":"--dump-env )" + dump.string() + R"(")"));
  ASSERT_TRUE(r) << r.error().to_string();
  const std::string seen = tarn::test::read_text(dump);
  // The newlines on both sides are part of the search: the value has to match to its end, and a
  // variable whose name merely ends in HF_HOME does not pass.
  EXPECT_NE(seen.find("\nHF_HOME=" + w.cache_dir().string() + "\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("/root/.cache/huggingface"), std::string::npos) << seen;
  engine::engine_route_table().release_workload_claims(
      std::string(r->at("workloadId").as_string()));
}

struct FailureCase {
  std::string name;
  std::string payload;
  // Runs after ProcessEnv has set its variables and before the launch, so it can overwrite them or
  // damage the cache. Null when the payload alone causes the failure.
  std::function<void(LaunchWorld&)> arrange;
  // Left empty for the unreadable cache, whose message contains the temporary path and can only be
  // put together once the world exists.
  std::string error;
  // Compared exactly: nullopt requires an error without a domain, it does not mean that the domain
  // is ignored.
  std::optional<ErrorReportKind> domain;
  // Failures before the models-cache check send nothing.
  bool clears_activity = true;
};

TEST(RecipeLaunch, FailuresCarryTheirTextAndDomain) {
  // Asks for the path of a local model file. The cache of a new LaunchWorld is an empty directory,
  // so the launch ends at the missing revision ref.
  const std::string local_file_map = R"({"model":{"flag":"--model","source":"model.localFile"}})";
  const std::string too_many_patterns = [] {
    std::string s = R"("failurePatterns":[)";
    // 33 entries with ids p0 to p32, one more than the limit of 32. The ids differ, so repeated
    // ones cannot be what is refused. The doubled braces are fmt's way to write single ones.
    for (int i = 0; i < 33; ++i)
      s += (i ? "," : "") + fmt::format(R"({{"id":"p{}","failure_class":"oom","pattern":"x"}})", i);
    return s + "]";
  }();
  const std::vector<FailureCase> cases = {
      {"no engine",
       R"({"name":"llm","gpuIds":[],"model":{"hfRepo":"a/b","source":"s","downloadable":true}})",
       nullptr, "bad payload: missing field `engine`", std::nullopt, false},
      {"33 patterns", recipe(kPortArgsMap, too_many_patterns), nullptr,
       "bad payload: failurePatterns exceeds 32 entries", std::nullopt, false},
      {"no cache", recipe(kPortArgsMap),
       [](LaunchWorld& w) {
         // A plain file takes the directory's place. Removing read permission would not do, since
         // a test that runs as root could read the directory anyway.
         std::filesystem::remove_all(w.cache_dir());
         tarn::test::write_text(w.cache_dir(), "not a directory");
       },
       "", ErrorReportKind::StorageDisk},
      {"no args map", recipe(""), nullptr, R"(Engine "vllm" is missing args_map configuration.)",
       std::nullopt},
      {"args map not an object", recipe("[1]"), nullptr,
       R"(Engine "vllm" is missing args_map configuration.)", std::nullopt},
      {"model staging", recipe(kPortArgsMap),
       [](LaunchWorld& w) {
         w.model_error = health::CommandError::message(
             "Model \"org/m\" requires an immutable "
             "controller source plan");
       },
       R"(Model "org/m" requires an immutable controller source plan)",
       ErrorReportKind::ModelTransfer},
      {"engine build", recipe(kPortArgsMap),
       [](LaunchWorld&) { ::setenv("TARN_ENGINE_IMAGE_DIGEST", "sha256:other", 1); },
       "engine mismatch: baked=sha256:other, requested=sha256:baked",
       ErrorReportKind::EngineLaunch},
      {"no process command", recipe(kPortArgsMap),
       [](LaunchWorld&) { ::setenv("TARN_PROCESS_ENGINE_COMMAND", "  \t ", 1); },
       "capability unavailable: TARN_PROCESS_ENGINE_COMMAND is required for process runtime",
       ErrorReportKind::EngineLaunch},
      {"local file unstaged", recipe(local_file_map), nullptr,
       "model org/m is not staged (no revision ref)", std::nullopt},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchWorld w;
    // Built anew for each case and ahead of arrange. Two cases overwrite its variables with
    // setenv, and the next round has to set them to their proper values again.
    ProcessEnv fresh;
    if (c.arrange) c.arrange(w);
    auto r = w.launch(c.payload);
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      EXPECT_EQ(r.error().to_string(),
                "Models cache \"" + w.cache_dir().string() + "\" is not readable by the worker.");
    } else {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
    EXPECT_EQ(r.error().domain(), c.domain);
    auto events = w.activities();
    if (c.clears_activity) {
      ASSERT_FALSE(events.empty());
      EXPECT_TRUE(is_null_activity(events.back()));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

// A stage command of the same repository holds its primary target: the launch stages
// nothing until it is released.
TEST(RecipeLaunch, ModelStagingWaitsForTheRepositoryTarget) {
  LaunchWorld w;
  ProcessEnv env;
  // Ends the launch directly after the staging step, so the test needs no engine and no free port.
  w.model_error = health::CommandError::message("staged elsewhere");
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);
  // Taken by the test before the launch is spawned, in the role of the other stage command.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  rt::Runtime runtime(2, 4);
  auto services = w.services();
  auto body = [&]() -> rt::Awaitable<health::CommandResult> {
    auto task = rt::spawn(launch_recipe(recipe(kPortArgsMap), std::move(services)));
    // Gives the launch time to arrive at the lock. A launch that did not wait for the target would
    // have counted a staging by now.
    co_await rt::sleep(100ms);
    EXPECT_EQ(w.model_stagings, 0) << "staged while another holds the target";
    // Has to happen before the join: the launch waits for this lock, and the join waits for the
    // launch.
    held.reset();
    auto ended = co_await task.join();
    co_return std::move(*ended);
  };
  auto r = runtime.block_on(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "staged elsewhere");
  EXPECT_EQ(w.model_stagings, 1);
  EXPECT_TRUE(lock->try_lock()) << "the launch let the target go";
}

// Starts nothing: every start is a port conflict.
class ConflictingRuntime final : public engine::EngineRuntime {
 public:
  // The launch owns the runtime it gets from the factory, so the test cannot look into it
  // afterwards. The list of ports is shared to outlive it.
  explicit ConflictingRuntime(std::shared_ptr<std::vector<std::uint16_t>> ports)
      : ports_(std::move(ports)) {}
  std::string_view name() const override { return "process"; }
  rt::Awaitable<engine::EngineStartResult> start(engine::EngineLaunchSpec spec,
                                                 engine::EngineContextPtr) override {
    // Records the port ahead of the refusal, so the list shows each attempt in order.
    ports_->push_back(spec.port);
    co_return std::unexpected(engine::EngineStartError::port_conflict());
  }

 private:
  std::shared_ptr<std::vector<std::uint16_t>> ports_;
};

TEST(RecipeLaunchInNetns, EndlessPortConflictsEndAfterTwentyOneStarts) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  LaunchWorld w;
  ProcessEnv env;
  auto ports = std::make_shared<std::vector<std::uint16_t>>();
  auto s = w.services();
  s.runtime =
      [ports]() -> std::expected<std::unique_ptr<engine::EngineRuntime>, health::CommandError> {
    return std::make_unique<ConflictingRuntime>(ports);
  };
  auto r = w.launch(recipe(kPortArgsMap), std::move(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "host port conflict");
  EXPECT_EQ(r.error().domain(), ErrorReportKind::EngineLaunch);
  std::vector<std::uint16_t> expected;
  // One start and twenty retries: 8001 to 8021 are 21 ports. Each attempt goes one port up,
  // although nothing listens on the refused ones, so a port that conflicted is not offered again
  // within the launch.
  for (std::uint16_t p = 8001; p <= 8021; ++p) expected.push_back(p);
  EXPECT_EQ(*ports, expected);
  // A launch that never got an engine going must not leave a route for its first port.
  EXPECT_FALSE(engine::engine_route_table().lookup(8001));
}

// The host-process runtime, after one port conflict on the first port it is handed.
class ConflictOnceRuntime final : public engine::EngineRuntime {
 public:
  ConflictOnceRuntime(std::unique_ptr<engine::EngineRuntime> inner,
                      std::shared_ptr<std::vector<std::uint16_t>> ports)
      : inner_(std::move(inner)), ports_(std::move(ports)) {}
  std::string_view name() const override { return inner_->name(); }
  rt::Awaitable<engine::EngineStartResult> start(engine::EngineLaunchSpec spec,
                                                 engine::EngineContextPtr ctx) override {
    ports_->push_back(spec.port);
    // The list doubles as a counter: at size 1 this is the first start, refused without reaching
    // the inner runtime. From the second start on the inner runtime does the work.
    if (ports_->size() == 1) co_return std::unexpected(engine::EngineStartError::port_conflict());
    co_return co_await inner_->start(std::move(spec), std::move(ctx));
  }

 private:
  std::unique_ptr<engine::EngineRuntime> inner_;
  std::shared_ptr<std::vector<std::uint16_t>> ports_;
};

// A Docker engine that accepts and never answers holds a process launch for one short ask:
// the launch chooses its port without those ports, and its next attempt asks no more.
TEST(RecipeLaunchInNetns, AHungDockerIsAskedOnceAndTheLaunchGoesOnWithoutIt) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  LaunchWorld w;
  ProcessEnv env;
  tarn::test::TempDir tmp;
  tarn::test::SilentDocker docker(tmp / "docker.sock");
  // Set although the engine runs as a process, because the search for a port also asks Docker
  // which ports its containers have.
  const ScopedEnv host("DOCKER_HOST", "unix://" + (tmp / "docker.sock").string());
  auto ports = std::make_shared<std::vector<std::uint16_t>>();
  auto services = w.services();
  services.runtime =
      [ports]() -> std::expected<std::unique_ptr<engine::EngineRuntime>, health::CommandError> {
    // Under ProcessEnv this selects the real host-process runtime, so the attempt after the
    // conflict starts an actual engine. A failed selection is passed on unchanged.
    auto process = select_engine_runtime();
    if (!process) return std::unexpected(process.error());
    return std::make_unique<ConflictOnceRuntime>(std::move(*process), ports);
  };
  rt::Runtime runtime(2, 4);
  auto launch = rt::spawn(runtime.executor(), launch_recipe(recipe(kPortArgsMap), services));
  // The bound only keeps a hang from holding the test.
  const bool ended = tarn::test::eventually([&] { return launch.is_finished(); });
  // A launch that hangs is ended before the assertion leaves the test, because its staging steps
  // still point into w.
  if (!ended) runtime.block_on(launch.abort_and_join());
  ASSERT_TRUE(ended) << "the launch still waits for Docker";
  auto launched = runtime.block_on(launch.join());
  ASSERT_TRUE(launched.has_value());
  const health::CommandResult& r = *launched;
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("apiPort"), json::Value(8002));
  EXPECT_EQ(*ports, (std::vector<std::uint16_t>{8001, 8002}));
  // Two starts, on 8001 and 8002, but a single request: the unanswered one is not repeated for the
  // second attempt.
  EXPECT_EQ(docker.asked(), 1);
  engine::engine_route_table().release_workload_claims(
      std::string(r->at("workloadId").as_string()));
}

TEST(RecipeLaunchInNetns, PortSearchSkipsHeldPortsAndEndsAtItsSpan) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  std::vector<core::UniqueFd> held;
  for (std::uint16_t p = 8001; p <= 8003; ++p) held.push_back(hold_port(p));
  // The search begins at the given port itself: from 8001 it passes the three held ports, from
  // 8004 it has nothing to pass.
  EXPECT_EQ(find_free_host_port(8001), 8004);
  EXPECT_EQ(find_free_host_port(8004), 8004);
  {
    // A port handed to a start is skipped, though nothing listens on it yet.
    auto first = reserve_free_host_port(8001);
    auto second = reserve_free_host_port(8001);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->port(), 8004);
    EXPECT_EQ(second->port(), 8005);
    // 8004 and 8005 are reserved without a listener, so the next free port is 8006.
    EXPECT_EQ(find_free_host_port(8004), 8006);
    // From here on moved owns 8004. Resetting the emptied first must release nothing, and the port
    // comes free when moved goes at the end of the block.
    auto moved = std::move(*first);
    first.reset();
    EXPECT_EQ(find_free_host_port(8004), 8006) << "moving a reservation keeps it";
  }
  EXPECT_EQ(find_free_host_port(8001), 8004) << "free again once its start has ended";
  // 65534 is the last port the search tries. With it held the result is nullopt; the search
  // neither goes on to 65535 nor wraps round to low numbers.
  held.push_back(hold_port(65534));
  EXPECT_EQ(find_free_host_port(65534), std::nullopt) << "65535 itself is never tried";
}

TEST(RecipeLaunchInNetns, DockerEngineStartsFromTheStagedImage) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  tarn::test::DockerEngine docker;
  if (!docker.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(docker.app_image());
  // Comes after the checks that dockerd runs and has the image, because it takes the address of
  // that engine's socket.
  const DockerEnv env(docker);
  LaunchWorld w;
  // The cache directory is what the container sees as /models, and the args map below makes
  // /models the application's data directory, so the application finds this file there.
  tarn::test::write_text(w.cache_dir() / "healthy", "ok");
  w.image_to_run = tarn::test::kAppImage;
  // The env: flags hand the values over as environment variables instead of command line
  // arguments. The port is the one the launch chose, the data directory a fixed text.
  const std::string args_map =
      R"({"port":{"flag":"env:TEST_HTTP_PORT","source":"runtime.port"},)"
      R"("data":{"flag":"env:TEST_DATA_DIR","source":"fixed","value":"/models"}})";
  auto r = w.launch(recipe(args_map));
  ASSERT_TRUE(r) << r.error().to_string();
  // Staging is asked for the recipe's reference, while the container inspected below carries the
  // image that staging returned.
  EXPECT_EQ(w.images_staged, std::vector<std::string>{"sha256:baked"});
  const std::string id(r->at("workloadId").as_string());
  EXPECT_EQ(r->at("dockerContainerId"), json::Value(id));
  EXPECT_EQ(r->at("apiPort"), json::Value(8001));
  EXPECT_EQ(r->at("engineHost"), json::Value("127.0.0.1"));
  // The application answers no model list.
  EXPECT_TRUE(r->at("servedModelName").is_null());
  EXPECT_EQ(docker.docker_output("inspect -f '{{.Config.Image}}' " + id), tarn::test::kAppImage);
  EXPECT_EQ(engine::engine_route_table().lookup(8001),
            (engine::EngineRoute{id, std::string("127.0.0.1")}));
  engine::engine_route_table().release_workload_claims(id);
  // Removed by hand, because the world's destructor only stops engines listed in the process
  // workload table.
  docker.docker("rm -f " + id);

  // An image that cannot be staged fails the launch in the docker domain.
  w.image_error = health::CommandError::message("pull failed");
  // The world and the payload are the same as before; only image_error has changed, so the failure
  // comes from the staging step.
  auto failed = w.launch(recipe(args_map));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "pull failed");
  EXPECT_EQ(failed.error().domain(), ErrorReportKind::Docker);
}

// A launch of an engine container whose engine waits for the file "bind" in its data
// directory (/models/{dir} of the models mount) before it binds, as a loading engine does.
std::string loading_engine(std::string_view name, std::string_view dir) {
  // Each engine gets a directory of its own, so writing one bind file releases one engine and
  // leaves the other waiting.
  const std::string data = "/models/" + std::string(dir);
  const std::string args_map =
      R"({"port":{"flag":"env:TEST_HTTP_PORT","source":"runtime.port"},)"
      R"("data":{"flag":"env:TEST_DATA_DIR","source":"fixed","value":")" +
      data + R"("},"bind":{"flag":"env:TEST_BIND_FILE","source":"fixed","value":")" + data +
      R"(/bind"}})";
  std::string payload = recipe(args_map);
  // The searched text is 12 characters long, as the replace expects. It matches the recipe's own
  // name only: the engine's is "vllm", which does not fit right after the opening quote.
  payload.replace(payload.find(R"("name":"llm")"), 12, R"("name":")" + std::string(name) + "\"");
  return payload;
}

// An engine container on the host's network binds its port only once its engine has loaded,
// and it outlives a launch cut meanwhile by the end of its session. The next launch is not
// handed that port: the first engine never answers its readiness probe or its model list.
TEST(RecipeLaunchInNetns, ALaunchPassesOverThePortOfAContainerStillLoading) {
  if (!tarn::test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
  if (tarn::test::rerun_in_private_netns()) return;
  LaunchWorld w;
  tarn::test::DockerEngine docker;
  if (!docker.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(docker.app_image());
  const DockerEnv env(docker);
  w.image_to_run = tarn::test::kAppImage;
  for (const std::string dir : {"first", "second"}) {
    tarn::test::write_text(w.cache_dir() / dir / "healthy", "ok");
    // The model list names its directory, so servedModelName later tells which of the two engines
    // answered the launch.
    tarn::test::write_text(w.cache_dir() / dir / "v1/models",
                           R"({"data":[{"id":")" + dir + R"(-model"}]})");
  }
  auto services = w.services();
  services.runtime =
      []() -> std::expected<std::unique_ptr<engine::EngineRuntime>, health::CommandError> {
    engine::DockerRuntimeTimings fast;
    fast.probe_interval = 100ms;
    fast.probe_timeout = 2s;
    return std::make_unique<engine::DockerRuntime>(docker::connect_docker().value(), fast);
  };
  // The id of the one container whose name begins so, once it is there.
  const auto container = [&](const std::string& name) {
    std::string id;
    tarn::test::eventually([&] {
      // The caret ties the match to the start of the name, and ps without -a lists running
      // containers only, so an id means that the container is up. After a timeout the id stays
      // empty and the caller's assertion reports it.
      id = docker.docker_output("ps -q --filter name=^" + name);
      return !id.empty();
    });
    return id;
  };
  rt::Runtime runtime(2, 4);
  auto first =
      rt::spawn(runtime.executor(), launch_recipe(loading_engine("recipe-a", "first"), services));
  const std::string first_id = container("recipe-a-");
  ASSERT_FALSE(first_id.empty()) << "the first engine's container never ran";
  // Ends the launch but not the container, which stays up with its port chosen and not yet bound.
  // That is the state the second launch has to cope with.
  runtime.block_on(first.abort_and_join());  // its session ended
  // Nothing listens yet, so the port is read from the label the container was created with.
  const std::string first_port = docker.docker_output(
      R"(inspect -f '{{index .Config.Labels "com.tarnwell.engine-metrics.port"}}' )" + first_id);
  ASSERT_EQ(first_port, "8001");

  auto second =
      rt::spawn(runtime.executor(), launch_recipe(loading_engine("recipe-b", "second"), services));
  const std::string second_id = container("recipe-b-");
  ASSERT_FALSE(second_id.empty()) << "the second engine's container never ran";
  // The first engine finishes loading and serves on its port; then the second one does.
  tarn::test::write_text(w.cache_dir() / "first/bind", "");
  EXPECT_TRUE(tarn::test::wait_until_listening("127.0.0.1", 8001));
  tarn::test::write_text(w.cache_dir() / "second/bind", "");
  auto launched = runtime.block_on(second.join());
  ASSERT_TRUE(launched.has_value());
  const health::CommandResult& r = *launched;
  ASSERT_TRUE(r) << r.error().to_string();
  // docker ps -q prints a shortened id while the reply carries a longer one, hence the comparison
  // by prefix.
  EXPECT_TRUE(std::string(r->at("workloadId").as_string()).starts_with(second_id));
  EXPECT_NE(r->at("apiPort"), json::Value(8001)) << "handed the loading engine's port";
  EXPECT_EQ(r->at("servedModelName"), json::Value("second-model"));
  engine::engine_route_table().release_workload_claims(
      std::string(r->at("workloadId").as_string()));
  // Both containers are removed here; the first one no longer has a launch that could clean up
  // after it.
  docker.docker("rm -f " + first_id + " " + second_id);
}

TEST(RecipeLaunch, DockerRuntimeWithoutASocketIsUnavailable) {
  tarn::test::TempDir tmp;
  // The temporary directory is new and has no such file. Selecting the runtime already fails on
  // that, with the launch domain set, so the test needs neither a world nor a recipe.
  ScopedEnv host("DOCKER_HOST", "unix://" + (tmp / "none.sock").string());
  ScopedEnv runtime("TARN_ENGINE_RUNTIME", std::string("docker"));
  auto r = select_engine_runtime();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "capability unavailable: docker socket unavailable: socket not found at " +
                (tmp / "none.sock").string());
  EXPECT_EQ(r.error().domain(), ErrorReportKind::EngineLaunch);
}

struct ServedNameCase {
  std::string_view body;
  std::optional<std::string> name;
};

TEST(RecipeLaunch, ServedModelNameIsTheFirstListedId) {
  // Only the first entry counts, and its id has to be a string. A number as id, an entry that is
  // no object, data that is no array, a list at the top level, broken JSON and an empty body each
  // give no name rather than an error, so a launch can go on without one.
  for (const ServedNameCase& c :
       std::initializer_list<ServedNameCase>{{R"({"data":[{"id":"m-1"},{"id":"m-2"}]})", "m-1"},
                                             {R"({"data":[]})", std::nullopt},
                                             {R"({"data":[{"id":7}]})", std::nullopt},
                                             {R"({"data":["m"]})", std::nullopt},
                                             {R"({"data":{"id":"m"}})", std::nullopt},
                                             {R"([{"id":"m"}])", std::nullopt},
                                             {"not json", std::nullopt},
                                             {"", std::nullopt}}) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(served_model_name_from_body(c.body), c.name);
  }
}

}  // namespace
}  // namespace tarn::staging
