// The Docker engine runtime against a real Docker engine (the dockerd fixture), with the
// fixture's proxy scripting only what that engine cannot show.
#include "engine/docker_runtime.hpp"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "core/gpu_claims.hpp"
#include "docker/containers.hpp"
#include "engine/probe.hpp"
#include "engine/process/workloads.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/silent_docker.hpp"
#include "support/temp_dir.hpp"

namespace tarn::engine {
namespace {

using namespace std::chrono_literals;
using tarn::test::ScopedEnv;

// Most of a test's setup reaches the runtime through the environment: SetUp points DOCKER_HOST at
// the test engine, and start() then connects with no address of its own. spec() gives a launch
// that each test alters before it hands it over.
class DockerRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before the first environment change and returns from SetUp, and gtest then
    // leaves the test body out, so no test runs against some other Docker.
    if (!engine_.running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(engine_.busybox_image());
    host_.emplace("DOCKER_HOST", "unix://" + engine_.socket().string());
    // The test engine has no bridge network: engines share the host's, on loopback.
    network_.emplace("BACKEND_DOCKER_NETWORK", std::string("host"));
  }

  static DockerRuntimeTimings fast() { return {200ms, 1s}; }

  // An engine whose shell script runs under `sh -c`; a spec for one port. The container's
  // name is `name` with this test's mark (the engine is shared).
  EngineLaunchSpec spec(const std::string& name, std::string script) {
    EngineLaunchSpec s;
    s.name = engine_.name(name);
    s.engine = "engx";
    s.engine_image = "org/engx:1";
    s.image = tarn::test::kBusyboxImage;
    s.env = {"HF_HOME=/models", "TARN_KEPT=1"};
    // The command becomes the container's Entrypoint and the args its Cmd, so the whole script
    // reaches `sh -c` as one argument.
    s.command = {"sh", "-c"};
    s.args = {std::move(script)};
    s.models_mount = models_.path().string() + ":/models";
    s.health_path = "/health";
    // On the host's network the container listens on the host's own ports, so each spec takes a
    // free one instead of a fixed number.
    s.port = tarn::test::free_port();
    s.ready_timeout = 20s;
    return s;
  }
  // Serves /health and /v1/models on loopback once started.
  static std::string serving(std::uint16_t port) {
    // httpd answers with files, so /tmp/w/health is what makes /health succeed. The doubled braces
    // are fmt's escape and write `{}` into the models file. `exec` puts httpd in the shell's place
    // as the container's main process, and -f keeps it in the foreground; if it went to the
    // background, the container would exit.
    return fmt::format(
        "mkdir -p /tmp/w/v1 && echo ok > /tmp/w/health && echo '{{}}' > /tmp/w/v1/models && "
        "exec httpd -f -p 127.0.0.1:{} -h /tmp/w",
        port);
  }

  EngineStartResult start(EngineLaunchSpec s) {
    auto client = docker::connect_docker();
    EXPECT_TRUE(client) << client.error();
    DockerRuntime runtime(std::move(*client), fast());
    return tarn::test::run(runtime.start(std::move(s), nullptr));
  }
  // A start that should have failed gives a text no expected error matches, so the caller's
  // comparison fails and shows the id of the container left running.
  std::string error_text(EngineLaunchSpec s) {
    auto r = start(std::move(s));
    return r ? "unexpected start " + r->workload_id : r.error().text();
  }
  // Every container of that name (with this test's mark), running or not.
  std::string containers_named(const std::string& name) const {
    // Docker's name filter also matches parts of names. The anchors, with the slash Docker puts
    // before each name, keep `recipe-a` from finding `recipe-a-1`. With -a stopped containers
    // count too, and an empty output means there is none.
    return engine_.docker_output("ps -aq --filter name=^/" + engine_.name(name) + "$");
  }
  // The format stands in single quotes, so it may hold double quotes, as the label lookup does,
  // but no single quote.
  std::string inspect(const std::string& id, const std::string& format) const {
    return engine_.docker_output("inspect -f '" + format + "' " + id);
  }

  // Members go in reverse order: the two environment overrides end first, then the models
  // directory, and the engine handle last.
  tarn::test::DockerEngine engine_{tarn::test::shared_engine()};
  tarn::test::TempDir models_;
  std::optional<ScopedEnv> host_;
  std::optional<ScopedEnv> network_;
};

TEST_F(DockerRuntimeTest, StartsAnEngineAndAnswersItsIdOnLoopback) {
  auto s = spec("recipe-ready", "");
  // The script needs the port that spec() picks, so the spec is made with an empty script and its
  // args are replaced afterwards.
  s.args = {serving(s.port)};
  const auto port = s.port;
  auto started = start(s);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->host, "127.0.0.1");
  EXPECT_EQ(inspect(engine_.name("recipe-ready"), "{{.Id}}"), started->workload_id);
  // The comparison is exact, so a variable added to the spec's two, by the runtime or by the
  // image, would fail here.
  EXPECT_EQ(inspect(started->workload_id, "{{json .Config.Env}}"),
            R"(["HF_HOME=/models","TARN_KEPT=1"])");
  // Without gpu_ids no device request is sent, and Docker prints the unset list as null.
  EXPECT_EQ(inspect(started->workload_id, "{{json .HostConfig.DeviceRequests}}"), "null");
  // A Go template prints an empty string for a missing key as well, so this holds whether the
  // label is left out or empty.
  EXPECT_EQ(inspect(started->workload_id,
                    "{{index .Config.Labels \"com.tarnwell.engine-metrics.gpu-ids\"}}"),
            "");
  {
    auto claims = core::lock_workload_gpu_claims();
    EXPECT_FALSE(claims->contains(started->workload_id)) << "no GPUs, no claim";
  }
  auto probe = make_probe_client(1s);
  ASSERT_TRUE(probe);
  // The container shares the host's network, so the engine is reached on loopback at the spec's
  // own port without any port mapping.
  EXPECT_EQ(tarn::test::run((*probe)->get_status("127.0.0.1", port, "/v1/models")), 200u);
}

TEST_F(DockerRuntimeTest, AnEngineThatExitsIsNamedWithItsLogsAndRemoved) {
  struct Case {
    std::string name, script, text;
  };
  // The first case covers both streams and the trimming: the spaces before `loading` and the blank
  // last line are gone, and the stderr line is kept. The sleeps keep the two streams in a known
  // order. Logs of nothing but blanks leave out the whole log section, and exit code 0 is as much
  // a failure as 137, since an engine has to keep running.
  for (const Case& c : std::initializer_list<Case>{
           {"recipe-exit-logs",
            "echo '  loading'; sleep 0.3; echo 'no weights' >&2; sleep 0.3; echo; exit 137",
            "engine exited (code 137)\n--- engine logs (tail) ---\nloading\nno weights"},
           {"recipe-exit-blank", "echo '   '; exit 137", "engine exited (code 137)"},
           {"recipe-exit-zero", "exit 0", "engine exited (code 0)"}}) {
    SCOPED_TRACE(c.name);
    auto s = spec(c.name, c.script);
    auto r = start(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineStartError::Kind::Message);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(containers_named(c.name), "") << "the failed engine is removed";
  }
}

TEST_F(DockerRuntimeTest, ABudgetRunOutTimesOutWithTheProbeAddress) {
  // The script prints one line and then runs on without serving /health, so neither a good probe
  // nor an exit can end the wait before the budget does.
  auto s = spec("recipe-slow", "echo warming up; exec /loop");
  // Long enough for the engine to have started and printed on a loaded machine: the time-out's
  // text carries what it printed.
  s.ready_timeout = 5s;
  // error_text() takes a copy, so s.port is still there to build the expected address from.
  const auto text = error_text(s);
  EXPECT_EQ(text, fmt::format("engine health check on http://127.0.0.1:{}/health timed out after "
                              "5s\n--- engine logs (tail) ---\nwarming up",
                              s.port));
  EXPECT_EQ(containers_named("recipe-slow"), "");
}

TEST_F(DockerRuntimeTest, TheCreateBodyCarriesTheEngineAndAGpuStartFailsWithoutAGpuRuntime) {
  // An empty optional stands for an unset variable. A value from the caller's environment would
  // change the HostIp expected below.
  ScopedEnv bind("TARN_ENGINE_BIND_IP", std::optional<std::string>());
  // The hook has to be in place before the start, as the body is caught on its way to the engine.
  engine_.record("POST /v1.45/containers/create");
  auto s = spec("recipe-gpus", "exec /loop");
  // 4294967299 is 2^32 + 3. The label and the device request carry it in full, while the claim
  // keeps 32 bits and so names GPU 3.
  s.gpu_ids = {2, 4294967299};
  // A fixed port lets the expected body be spelled out; nothing comes to listen on it, because the
  // start fails.
  s.port = 18123;
  auto r = start(s);
  ASSERT_FALSE(r);
  // Docker accepts the create and refuses the start, so the error is reported as an engine launch
  // failure. A refused create is reported as a Docker one, as ScriptedEngineAnswers shows.
  EXPECT_EQ(r.error().kind(), EngineStartError::Kind::Failure);
  EXPECT_EQ(r.error().report_kind(), health::ErrorReportKind::EngineLaunch);
  EXPECT_TRUE(r.error().text().starts_with("start_container: ")) << r.error().text();
  EXPECT_EQ(containers_named("recipe-gpus"), "");

  // The query holds the container's marked name, so creates by others on the shared engine are not
  // counted. Exactly one body also shows that the create was not tried again.
  const auto bodies =
      engine_.recorded_bodies("POST /v1.45/containers/create?name=" + engine_.name("recipe-gpus"));
  ASSERT_EQ(bodies.size(), 1u);
  // The body is compared as text, so the order of members counts as well as their values. Doubled
  // braces are literal ones for fmt, and the one single pair takes the models path.
  const std::string expected = fmt::format(
      R"({{"Image":"tarn-test/busybox:1","Env":["HF_HOME=/models","TARN_KEPT=1"],)"
      R"("Cmd":["exec /loop"],"Entrypoint":["sh","-c"],"Healthcheck":{{"Test":["NONE"]}},)"
      R"("ExposedPorts":{{"18123/tcp":{{}}}},)"
      R"("Labels":{{"com.tarnwell.engine-metrics.engine":"engx",)"
      R"("com.tarnwell.engine-metrics.image":"org/engx:1",)"
      R"("com.tarnwell.engine-metrics.gpu-ids":"2,4294967299",)"
      R"("com.tarnwell.engine-metrics.port":"18123"}},)"
      R"("HostConfig":{{"Binds":["{}:/models"],)"
      R"("PortBindings":{{"18123/tcp":[{{"HostIp":"127.0.0.1","HostPort":"18123"}}]}},)"
      R"("DeviceRequests":[{{"Driver":"","Count":0,"DeviceIDs":["2","4294967299"],)"
      R"("Capabilities":[["gpu"]],"Options":{{}}}}],)"
      R"("LogConfig":{{"Type":"json-file","Config":{{"max-size":"10m","max-file":"3"}}}},)"
      R"("IpcMode":"host","NetworkMode":"host"}}}})",
      models_.path().string());
  EXPECT_EQ(bodies[0], expected);

  // The claim is recorded after the create and left for the Docker watchers.
  std::string claim_id;
  {
    // A failed start gives no container id, so the claim is found by its GPUs, {2, 3}, and by
    // having no release time yet. The block ends the lock before the reconciliation works on the
    // same claims.
    auto claims = core::lock_workload_gpu_claims();
    for (const auto& [id, claim] : *claims) {
      if (claim.gpus == std::vector<std::uint32_t>{2, 3} && !claim.released_at) claim_id = id;
    }
  }
  ASSERT_FALSE(claim_id.empty()) << "indices cut to their low 32 bits";

  // No watcher saw that container go: once its start could no longer be under way, the
  // reconciliation releases its claim.
  auto client = docker::connect_docker();
  ASSERT_TRUE(client) << client.error();
  // One second past the grace counted from now, which is after the claim was made, so the claim is
  // surely older than the grace. The lambda holds the value, so the test's clock stands still
  // while the reconciliation runs.
  const auto later = std::chrono::steady_clock::now() + docker::kClaimStartGrace + 1s;
  core::set_gpu_claims_clock_for_testing([later] { return later; });
  tarn::test::run(docker::reconcile_container_gpu_claims(*client));
  // The clock is shared by all users of the claims, so the override ends as soon as the
  // reconciliation is done.
  core::set_gpu_claims_clock_for_testing(nullptr);
  auto claims = core::lock_workload_gpu_claims();
  // A release keeps the entry and sets its release time; it does not erase it.
  ASSERT_TRUE(claims->contains(claim_id));
  EXPECT_FALSE(claims->at(claim_id).host_process);
  EXPECT_TRUE(claims->at(claim_id).released_at) << "a missed die releases an engine's GPUs";
  // The claims outlive this test, so the entry is taken out by hand and later tests do not meet
  // it.
  claims->erase(claim_id);
}

TEST_F(DockerRuntimeTest, ScriptedEngineAnswers) {
  // A port another container holds, and a kill for memory: the test engine shows neither.
  engine_.answer("/start HTTP", 500,
                 R"({"message":"driver failed programming external connectivity on endpoint )"
                 R"(recipe-taken: Bind for 127.0.0.1:8000 failed: port is already allocated"})");
  auto taken = start(spec("recipe-taken", "exec /loop"));
  ASSERT_FALSE(taken);
  // A taken port has a kind of its own with an empty text, so callers tell it by the kind and not
  // by the message.
  EXPECT_EQ(taken.error().kind(), EngineStartError::Kind::PortConflict);
  EXPECT_EQ(taken.error().text(), "");
  // Just the start was scripted. The create reached the real engine, so there was a container to
  // remove.
  EXPECT_EQ(containers_named("recipe-taken"), "");

  // Without this the next start would still get the scripted 500 and never come to the inspection.
  engine_.clear_hooks();
  // The kill for memory goes before the exit code: with ExitCode 0 the text would otherwise be
  // `engine exited (code 0)`.
  engine_.answer("/json HTTP", 200, R"({"State":{"Running":false,"OOMKilled":true,"ExitCode":0}})");
  EXPECT_EQ(error_text(spec("recipe-oom", "exec /loop")), "engine ran out of memory (OOM)");
  engine_.clear_hooks();
  EXPECT_EQ(containers_named("recipe-oom"), "");

  // An inspection without a State counts as an engine that is not running, with 0 for the missing
  // exit code.
  engine_.answer("/json HTTP", 200, R"({"Id":"x"})");
  EXPECT_EQ(error_text(spec("recipe-stateless", "exec /loop")), "engine exited (code 0)");
  engine_.clear_hooks();
  EXPECT_EQ(containers_named("recipe-stateless"), "");

  engine_.answer("POST /v1.45/containers/create", 409,
                 R"({"message":"Conflict. The container name is already in use"})");
  auto refused = start(spec("recipe-refused", "exec /loop"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineStartError::Kind::Failure);
  EXPECT_EQ(refused.error().report_kind(), health::ErrorReportKind::Docker);
  EXPECT_EQ(refused.error().text(),
            "create_container: Docker responded with status code 409: Conflict. The container "
            "name is already in use");
}

// Answers every probe with one status.
class FixedStatusProbe final : public ProbeClient {
 public:
  explicit FixedStatusProbe(unsigned status) : status_(status) {}
  rt::Awaitable<std::optional<unsigned>> get_status(std::string, std::uint16_t,
                                                    std::string) override {
    co_return status_;
  }

 private:
  unsigned status_;
};

// A null factory takes the test's one away again. Doing it in a destructor covers every way out of
// the test body, so later tests do not get fixed answers.
struct ProbeFactoryReset {
  ~ProbeFactoryReset() { set_probe_client_factory_for_testing(nullptr); }
};

TEST_F(DockerRuntimeTest, OnlyA2xxProbeAnswerIsReady) {
  ProbeFactoryReset reset;
  struct Case {
    unsigned status;
    bool ready;
  };
  // 204 shows that success is not tied to 200, and 300 is the first status past the accepted
  // range.
  for (const Case& c :
       std::initializer_list<Case>{{204, true}, {300, false}, {404, false}, {503, false}}) {
    SCOPED_TRACE(c.status);
    // The factory is set before start(), whose runtime asks it for the client. The status is
    // captured by value, and each call makes a new probe because the caller owns what it gets.
    set_probe_client_factory_for_testing(
        [status = c.status](std::chrono::steady_clock::duration)
            -> std::expected<std::unique_ptr<ProbeClient>, std::string> {
          return std::make_unique<FixedStatusProbe>(status);
        });
    const std::string name = "recipe-probe-" + std::to_string(c.status);
    auto s = spec(name, "exec /loop");
    // A status that is not accepted does not end the wait, so each failing case uses up its whole
    // budget; a short one keeps the test quick.
    s.ready_timeout = 1s;
    auto r = start(s);
    EXPECT_EQ(r.has_value(), c.ready) << (r ? r->workload_id : r.error().text());
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with("engine health check on ")) << r.error().text();
    }
    // A ready engine's container stays, and one that never got ready is removed.
    EXPECT_EQ(containers_named(name).empty(), !c.ready);
  }

  set_probe_client_factory_for_testing(
      [](std::chrono::steady_clock::duration)
          -> std::expected<std::unique_ptr<ProbeClient>, std::string> {
        return std::unexpected(std::string("no sockets left"));
      });
  // Failing to make the client ends the launch with that cause, not with a health check time-out.
  EXPECT_EQ(error_text(spec("recipe-no-client", "exec /loop")), "http client: no sockets left");
  EXPECT_EQ(containers_named("recipe-no-client"), "");
}

// Each port attempt of a launch asks Docker again: a port an engine container took since the
// last attempt is passed over.
TEST_F(DockerRuntimeTest, EachPortAttemptSeesThePortsEngineContainersHoldThen) {
  const std::uint16_t port = tarn::test::free_port();
  // One search stands for one launch and is handed to each of its port attempts.
  EnginePortSearch search;
  {
    // The block lets go of the first reservation. Were it still held, the second attempt would
    // pass the port over for that reason and the test would show nothing about containers.
    auto first = tarn::test::run(reserve_free_engine_port(port, search));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port(), port);
  }
  const std::string name = engine_.name("recipe-port-search");
  // The container is created and not started, so nothing listens on the port and its label alone
  // can make the search avoid it. The name matters too: it has to begin like an engine's, here
  // with `recipe-`.
  ASSERT_EQ(engine_.docker(fmt::format("create --name {} --label {}={} {} true", name,
                                       kEngineLabelPort, port, tarn::test::kBusyboxImage)),
            0);
  auto second = tarn::test::run(reserve_free_engine_port(port, search));
  // Removed before the assertions, so that a failed one does not leave the container on the shared
  // engine.
  engine_.docker("rm -f " + name);
  ASSERT_TRUE(second);
  EXPECT_NE(second->port(), port) << "a port an engine container took meanwhile was handed out";
  EXPECT_FALSE(search.docker_silent);
}

// As if Docker had never listed the engine containers, for the test and after it.
struct NoListingYet {
  // The remembered listing is shared by the whole process. Forgetting it at both ends keeps out
  // what earlier tests listed and keeps this test's ports from later ones.
  NoListingYet() { engine_listing_memory().forget(); }
  ~NoListingYet() { engine_listing_memory().forget(); }
};

// A Docker that answered once and then takes longer than the bound: the port its last
// listing named stays taken, for that attempt and the launch's later ones, and the log says
// how old that listing is. A later listing replaces it, an empty one as well.
TEST_F(DockerRuntimeTest, APortTheLastListingNamedStaysTakenWhileDockerDoesNotAnswer) {
  NoListingYet none;
  tarn::test::TempDir logs_dir;
  tarn::test::LogCapture logs(logs_dir);
  const std::uint16_t port = tarn::test::free_port();
  const std::string name = engine_.name("recipe-port-memory");
  ASSERT_EQ(engine_.docker(fmt::format("create --name {} --label {}={} {} true", name,
                                       kEngineLabelPort, port, tarn::test::kBusyboxImage)),
            0);
  {
    // This search gets an answer, and that listing is the one remembered when Docker stalls below.
    EnginePortSearch answered;
    auto held = tarn::test::run(reserve_free_engine_port(port, answered));
    ASSERT_TRUE(held);
    EXPECT_NE(held->port(), port);
    EXPECT_FALSE(answered.docker_silent);
  }
  engine_.stall("GET /v1.45/containers/json");
  // Both attempts share this search, as in one launch, which is why the log line below is expected
  // once and not twice.
  EnginePortSearch stalled;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto held = tarn::test::run(reserve_free_engine_port(port, stalled));
    ASSERT_TRUE(held);
    EXPECT_NE(held->port(), port) << "the port of a container still loading was handed out";
    EXPECT_TRUE(stalled.docker_silent);
  }
  EXPECT_EQ(logs.count("counting those of the last listing it gave"), 1u);
  EXPECT_TRUE(logs.contains("\"listing_age_seconds\":"));
  // Removing the container does not touch the remembered listing; that changes with the next
  // answered one.
  engine_.docker("rm -f " + name);

  struct Step {
    const char* what;
    bool answer_empty;  // else stalled
    bool silent;
  };
  // The order matters. The empty answer first replaces the listing that named the port, so the
  // port is handed out again. The stall after it falls back on that empty listing and gives the
  // same port, this time with docker_silent set.
  for (const Step& step : {Step{"an empty listing is an answer", true, false},
                           Step{"and the last listing then", false, true}}) {
    SCOPED_TRACE(step.what);
    engine_.clear_hooks();
    if (step.answer_empty) {
      engine_.answer("GET /v1.45/containers/json", 200, "[]");
    } else {
      engine_.stall("GET /v1.45/containers/json");
    }
    // A new search for each step, since one that has met a silent Docker asks no more.
    EnginePortSearch search;
    auto held = tarn::test::run(reserve_free_engine_port(port, search));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->port(), port);
    EXPECT_EQ(search.docker_silent, step.silent);
  }
  engine_.clear_hooks();
}

// A Docker engine that takes the request and never answers is asked once by a launch: with
// no listing ever answered, its search goes on without those ports, and its later attempts
// ask no more. The next launch asks again.
TEST(EnginePortSearch, AfterAnAskThatGotNoAnswerTheLaunchAsksNoMore) {
  NoListingYet none;
  tarn::test::TempDir tmp;
  // The socket is there before DOCKER_HOST names it, so a connection succeeds and it is the answer
  // that never comes.
  tarn::test::SilentDocker docker(tmp / "docker.sock");
  const ScopedEnv host("DOCKER_HOST", "unix://" + (tmp / "docker.sock").string());
  const std::uint16_t port = tarn::test::free_port();
  EnginePortSearch search;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto held = tarn::test::run(reserve_free_engine_port(port, search));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->port(), port);
    EXPECT_TRUE(search.docker_silent);
    // The count stays at 1 through all three attempts: the silence is remembered in `search`, not
    // found out anew.
    EXPECT_EQ(docker.asked(), 1);
  }
  EnginePortSearch next;
  EXPECT_TRUE(tarn::test::run(reserve_free_engine_port(port, next)));
  EXPECT_EQ(docker.asked(), 2);
}

TEST(DockerEngineBody, OptionalMembersAndTheBindAddress) {
  struct Case {
    std::optional<std::string> bind_ip;
    std::optional<std::string> network;
    std::string host_ip;
  };
  // An empty variable acts like an unset one: the bind address falls back to loopback and no
  // network is named.
  for (const Case& c :
       std::initializer_list<Case>{{std::nullopt, std::nullopt, "127.0.0.1"},
                                   {std::string(""), std::string(""), "127.0.0.1"},
                                   {std::string("0.0.0.0"), std::string("tarn"), "0.0.0.0"}}) {
    SCOPED_TRACE(c.host_ip);
    ScopedEnv bind("TARN_ENGINE_BIND_IP", c.bind_ip);
    ScopedEnv network("BACKEND_DOCKER_NETWORK", c.network);
    // The spec has only a port, so the checks below show that unused members are left out of the
    // body, not sent empty.
    EngineLaunchSpec s;
    s.port = 9000;
    const auto body = engine_create_body(s);
    const auto& o = body.as_object();
    EXPECT_FALSE(o.contains("Cmd"));
    EXPECT_FALSE(o.contains("Entrypoint"));
    EXPECT_FALSE(o.at("HostConfig").as_object().contains("DeviceRequests"));
    EXPECT_EQ(o.at("HostConfig").at("PortBindings").at("9000/tcp").at(0).at("HostIp"),
              json::Value(c.host_ip));
    EXPECT_EQ(o.at("HostConfig").as_object().contains("NetworkMode"),
              c.network && !c.network->empty());
  }
}

TEST(DockerEngineHost, NetworkAddressesInOrder) {
  struct Case {
    std::optional<std::string> network;
    std::string inspect;
    std::string host;
  };
  // Network `a` has no address and the top level has one of its own, so each step of the order can
  // be told from the others by its result.
  const std::string two = R"({"NetworkSettings":{"IPAddress":"10.0.0.9","Networks":{)"
                          R"("a":{"IPAddress":""},"b":{"IPAddress":"10.0.1.2"},)"
                          R"("c":{"IPAddress":"10.0.2.3"}}}})";
  // The configured network wins if it has an address, as `c` does. `a` has none, so the first
  // network with one, `b`, is taken, as it is when no network is configured. The top-level address
  // counts when no network gives one, and loopback is the last resort, also when NetworkSettings
  // is missing.
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, two, "10.0.1.2"},
           {std::string("c"), two, "10.0.2.3"},
           {std::string("a"), two, "10.0.1.2"},
           {std::nullopt, R"({"NetworkSettings":{"IPAddress":"10.0.0.9","Networks":{}}})",
            "10.0.0.9"},
           {std::nullopt, R"({"NetworkSettings":{"IPAddress":""}})", "127.0.0.1"},
           {std::nullopt, R"({"Id":"x"})", "127.0.0.1"}}) {
    SCOPED_TRACE(c.inspect);
    ScopedEnv network("BACKEND_DOCKER_NETWORK", c.network);
    const auto v = json::parse(c.inspect);
    ASSERT_TRUE(v);
    EXPECT_EQ(engine_host_from_inspect(&*v), c.host);
  }
  EXPECT_EQ(engine_host_from_inspect(nullptr), "127.0.0.1") << "no inspection";
}

// A listing entry: a container named `name`, in `state`, with `port` as its port label when
// given.
std::string listed(std::string_view id, std::string_view name, std::string_view state,
                   std::optional<std::string_view> port) {
  // The labels object is left open here so that the port can be added; the format below closes it
  // together with the entry.
  std::string labels = R"({"com.tarnwell.engine-metrics.engine":"vllm")";
  if (port) labels += fmt::format(R"(,"com.tarnwell.engine-metrics.port":"{}")", *port);
  return fmt::format(R"({{"Id":"{}","Names":["/{}"],"State":"{}","Labels":{}}}}})", id, name, state,
                     labels);
}

// The ports an engine container holds until it has exited, whether it still loads, has not
// started yet or is about to restart; containers the worker did not name, and labels that
// name no port, hold none.
TEST(EngineContainerPorts, EveryManagedContainerNotExitedHoldsItsLabelledPort) {
  struct Case {
    std::string entry;
    std::set<std::uint16_t> ports;
  };
  // The names cover the four prefixes that count, and `app-` is one that does not. A label has to
  // be a whole number in port range: `80x1` is not read as 80, and 70000 is over 65535 and is not
  // wrapped. The last entry has neither an Id nor the engine label and holds nothing, although its
  // name, state and port would do.
  for (const Case& c : std::initializer_list<Case>{
           {listed("a", "recipe-a-1", "running", "8001"), {8001}},
           {listed("a", "bench-infer-a-1", "created", "8002"), {8002}},
           {listed("a", "infer-a-1", "restarting", "8003"), {8003}},
           {listed("a", "engine-test-a-1", "paused", "8004"), {8004}},
           {listed("a", "recipe-a-1", "removing", "8005"), {8005}},
           {listed("a", "recipe-a-1", "exited", "8006"), {}},
           {listed("a", "recipe-a-1", "dead", "8007"), {}},
           {listed("a", "app-a-1", "running", "8008"), {}},
           {listed("a", "recipe-a-1", "running", std::nullopt), {}},
           {listed("a", "recipe-a-1", "running", "80x1"), {}},
           {listed("a", "recipe-a-1", "running", "70000"), {}},
           {listed("a", "recipe-a-1", "running", "0"), {}},
           {R"({"Names":["/recipe-a-1"],"State":"running","Labels":)"
            R"({"com.tarnwell.engine-metrics.port":"8009"}})",
            {}},
       }) {
    SCOPED_TRACE(c.entry);
    const auto listing = json::parse("[" + c.entry + "]");
    ASSERT_TRUE(listing);
    EXPECT_EQ(engine_ports_from_listing(*listing), c.ports);
  }
  // Each container is judged by itself: the exited one in the middle drops 8002 and does not end
  // the walk, so 8003 still counts.
  const auto several = json::parse("[" + listed("a", "recipe-a-1", "running", "8001") + "," +
                                   listed("b", "recipe-b-1", "exited", "8002") + "," +
                                   listed("c", "recipe-c-1", "created", "8003") + "]");
  ASSERT_TRUE(several);
  EXPECT_EQ(engine_ports_from_listing(*several), (std::set<std::uint16_t>{8001, 8003}));
  // A listing that is no array gives no ports, not an error.
  EXPECT_TRUE(engine_ports_from_listing(json::Value(nullptr)).empty());
}

}  // namespace
}  // namespace tarn::engine
