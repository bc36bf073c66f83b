// Proxy generations against the real client and an engine in a network namespace of the
// test's own: plans, first apply, "up to date", handovers with draining, failures kept as
// "{P}-failed" and the sweep of retired generations.
#include "apps/proxy.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <thread>

#include "apps/docker_cli.hpp"
#include "core/shutdown_signal.hpp"
#include "core/util.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

manifest::Manifest proxy_manifest(const fs::path& data_root) {
  manifest::Manifest m;
  m.image = test::kAppImage;
  m.mode = "controller";
  m.network_mode = "host";
  m.data_root = data_root.string();
  m.env = {{"TARN_PORT", "9100"}};
  manifest::ProxyContainer p;
  p.container_name = "tp";
  p.listen_port = 9000;
  p.drain_timeout_secs = 30;
  p.env = {{"TEST_READY_DELAY", "1"}};
  m.proxy = p;
  return m;
}

std::string arg_after(const std::vector<std::string>& args, std::string_view flag,
                      std::string_view prefix) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag && args[i + 1].starts_with(prefix)) return args[i + 1];
  }
  return {};
}

TEST(ProxyPlan, ArgumentsSpecAndControllerUrl) {
  auto m = proxy_manifest("/srv/data");
  const auto plan = plan_proxy_container(m);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->name, "tp");
  EXPECT_EQ(plan->drain, 30s);
  const std::vector<std::string> body(plan->args.begin() + 2, plan->args.end());
  EXPECT_EQ(body, (std::vector<std::string>{"--network",
                                            "host",
                                            "--restart",
                                            "unless-stopped",
                                            "--stop-timeout",
                                            "30",
                                            "-v",
                                            "/srv/data/proxy:/var/lib/tarn-proxy",
                                            "-e",
                                            "TARN_CONTROLLER_URLS=http://127.0.0.1:9100",
                                            "-e",
                                            "TARN_LISTEN_ADDR=0.0.0.0:9000",
                                            "-e",
                                            "TARN_READY_FILE=/run/tarn-proxy/ready",
                                            "-e",
                                            "TARN_ROLE=proxy",
                                            "-e",
                                            "TARN_STATE_DIR=/var/lib/tarn-proxy",
                                            "-e",
                                            "TEST_READY_DELAY=1",
                                            test::kAppImage}));
  std::string joined;
  for (std::size_t i = 0; i < body.size(); ++i) joined += (i ? "\x1f" : "") + body[i];
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), md, &len, EVP_sha256(), nullptr);
  EXPECT_EQ(plan->spec, core::to_hex({md, len}));
  EXPECT_EQ(plan->args[0], "--label");
  EXPECT_EQ(plan->args[1], "io.tarnwell.proxy-spec=" + plan->spec);

  // proxy.env replaces a derived value; restart "no" and "" add no --restart.
  m.proxy->env["TARN_CONTROLLER_URLS"] = "http://10.0.0.1:1";
  m.restart_policy = "no";
  auto replaced = plan_proxy_container(m);
  EXPECT_EQ(arg_after(replaced->args, "-e", "TARN_CONTROLLER_URLS="),
            "TARN_CONTROLLER_URLS=http://10.0.0.1:1");
  EXPECT_EQ(arg_after(replaced->args, "--restart", ""), "");
  EXPECT_NE(replaced->spec, plan->spec);

  // The application's host port on a bridge network: the published side of its port.
  struct Case {
    std::string network;
    std::map<std::string, std::string> env;
    std::map<std::string, std::uint16_t> ports;
    std::uint16_t port;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"host", {{"TARN_PORT", "9100"}}, {{"9100/tcp", 19100}}, 9100},
           {"bridge", {}, {{"8080/tcp", 18080}}, 18080},
           {"bridge", {{"TARN_PORT", "9100"}}, {{"8080/tcp", 18080}, {"9100", 19100}}, 19100},
           {"bridge", {{"TARN_PUBLIC_PORT", "7000"}}, {{"9999/tcp", 1}}, 7000},
           {"bridge", {{"TARN_PORT", " 9100"}}, {}, 8080}}) {
    manifest::Manifest b = proxy_manifest("/srv/data");
    b.network_mode = c.network;
    b.env = c.env;
    b.ports = c.ports;
    EXPECT_EQ(app_host_port(b), c.port) << c.network;
  }
  manifest::Manifest bridged = proxy_manifest("/srv/data");
  bridged.network_mode = "bridge";
  bridged.env = {};
  bridged.ports = {{"8080/tcp", 18080}};
  EXPECT_EQ(arg_after(plan_proxy_container(bridged)->args, "-e", "TARN_CONTROLLER_URLS="),
            "TARN_CONTROLLER_URLS=http://127.0.0.1:18080");
  EXPECT_FALSE(plan_proxy_container(manifest::Manifest{}));
}

// Quick polls; the ready limit only bounds a hang (a proxy meant not to get ready has its own).
constexpr ProxyTimings kQuick{std::chrono::seconds(60), 200ms, 200ms};

class ProxyEngine {
 public:
  ProxyEngine() : engine_(test::EngineOptions{"10.213.11.1/24"}) {}
  bool ready() { return engine_.running() && engine_.app_image(); }
  test::DockerEngine& engine() { return engine_; }
  std::string out(const std::string& args) { return engine_.docker_output(args); }
  std::string id(const std::string& name) { return out("inspect -f '{{.Id}}' " + name); }
  bool exists(const std::string& name) { return engine_.docker("inspect " + name) == 0; }
  bool wait_gone(const std::string& name, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (exists(name)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }

 private:
  test::DockerEngine engine_;
};

std::string draining_of(const json::Value& report) {
  const auto* d = report.as_object().if_contains("draining");
  return d && d->is_string() ? std::string(d->as_string()) : std::string();
}

TEST(ProxyApplyInNetns, GenerationsHandOverAndDrain) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  if (test::rerun_in_private_netns()) return;
  ProxyEngine e;
  if (!e.ready()) GTEST_SKIP() << "dockerd cannot run here";
  test::DockerCli cli(e.engine());
  test::TempDir dir;
  test::LogCapture logs(dir);
  auto m = proxy_manifest(dir / "data");

  auto first = apply_proxy(m, *plan_proxy_container(m), kQuick);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json::write(*first), R"({"container":"tp","handover":false,"draining":null})");
  EXPECT_EQ(inspect_container_state("tp").status, "running");
  EXPECT_EQ(test::mode_of(dir / "data/proxy"), 0700u);
  const std::string first_id = e.id("tp");

  auto again = apply_proxy(m, *plan_proxy_container(m), kQuick);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(json::write(*again), R"({"container":"tp","handover":false,"note":"up to date"})");
  EXPECT_EQ(e.id("tp"), first_id);
  EXPECT_FALSE(e.exists("tp-next"));

  // Each of these changes the spec, so a new generation takes over.
  std::string previous_id = first_id;
  const std::vector<std::function<void(manifest::Manifest&)>> changes = {
      [](manifest::Manifest& x) { x.proxy->env["EXTRA"] = "1"; },
      [](manifest::Manifest& x) { x.proxy->drain_timeout_secs = 31; },
      [](manifest::Manifest& x) { x.restart_policy = "always"; }};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    changes[i](m);
    auto handed = apply_proxy(m, *plan_proxy_container(m), kQuick);
    ASSERT_TRUE(handed) << handed.error();
    const std::string draining = draining_of(*handed);
    EXPECT_TRUE(std::regex_match(draining, std::regex("tp-draining-[0-9]+"))) << draining;
    EXPECT_EQ(handed->as_object().at("handover"), json::Value(true));
    EXPECT_NE(e.id("tp"), previous_id);
    EXPECT_FALSE(e.exists("tp-next"));
    // The drain thread may remove the old generation at any moment: while it is there, one
    // inspect reads both its id and its restart policy.
    const std::string retired =
        e.out("inspect -f '{{.Id}} {{.HostConfig.RestartPolicy.Name}}' " + draining);
    if (!retired.empty()) {
      EXPECT_EQ(retired, previous_id + " no");
    }
    EXPECT_TRUE(e.wait_gone(draining, 60s)) << "the drain thread removes it once it exited";
    previous_id = e.id("tp");
  }

  // A generation that ignores SIGTERM is killed once the drain time has passed.
  m.proxy->env["TEST_IGNORE_TERM"] = "1";
  m.proxy->drain_timeout_secs = 10;
  ASSERT_TRUE(apply_proxy(m, *plan_proxy_container(m), kQuick));
  m.proxy->env["EXTRA"] = "2";
  auto stubborn = apply_proxy(m, *plan_proxy_container(m), kQuick);
  ASSERT_TRUE(stubborn) << stubborn.error();
  const std::string draining = draining_of(*stubborn);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(e.exists(draining)) << "still draining";
  EXPECT_TRUE(e.wait_gone(draining, 60s));
  EXPECT_TRUE(logs.contains("proxy drain timed out; killing the old generation"));
  EXPECT_TRUE(logs.contains(draining));
  EXPECT_FALSE(logs.contains("TEST_IGNORE_TERM")) << "no environment value is logged";
}

TEST(ProxyApplyInNetns, FailedGenerationsAreKeptAndRetiredOnesSwept) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  if (test::rerun_in_private_netns()) return;
  ProxyEngine e;
  if (!e.ready()) GTEST_SKIP() << "dockerd cannot run here";
  test::DockerCli cli(e.engine());
  test::TempDir dir;
  auto m = proxy_manifest(dir / "data");
  ASSERT_TRUE(apply_proxy(m, *plan_proxy_container(m), kQuick));
  const std::string serving_id = e.id("tp");

  m.proxy->env["TEST_READY_DELAY"] = "never";
  // Long enough for the new proxy to have started and printed on a loaded machine: the
  // failure's text carries what it printed.
  ProxyTimings short_wait = kQuick;
  short_wait.ready_limit = 10s;
  auto failed = apply_proxy(m, *plan_proxy_container(m), short_wait);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "proxy handover failed: the new proxy did not serve within 10s (it must load and "
            "acknowledge the current snapshot first); the running proxy tp keeps serving — kept, "
            "stopped, as tp-failed (docker logs tp-failed)\n--- last lines of the new proxy "
            "---\nproxy generation up");
  EXPECT_EQ(e.id("tp"), serving_id);
  EXPECT_EQ(inspect_container_state("tp").status, "running");
  EXPECT_EQ(inspect_container_state("tp-failed").status, "exited");
  EXPECT_FALSE(e.exists("tp-next"));

  // Retired generations: a stale running one, a stopped one, and a name that is not ours.
  const auto now = core::now_epoch_ms();
  const std::string stale = "tp-draining-" + std::to_string(now - 100'000);
  const std::string fresh = "tp-draining-" + std::to_string(now);
  ASSERT_EQ(e.engine().docker("run -d --name " + stale + " " + test::kBusyboxImage + " /loop"), 0);
  ASSERT_EQ(e.engine().docker("create --name " + fresh + " " + test::kBusyboxImage + " /loop"), 0);
  ASSERT_EQ(e.engine().docker(std::string("run -d --name tp-draining-x ") + test::kBusyboxImage +
                              " /loop"),
            0);
  m.proxy->env["TEST_READY_DELAY"] = "1";
  m.proxy->drain_timeout_secs = 60;
  auto swept = apply_proxy(m, *plan_proxy_container(m), kQuick);
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_FALSE(e.exists(stale));
  EXPECT_FALSE(e.exists(fresh));
  EXPECT_TRUE(e.exists("tp-draining-x"));
  EXPECT_FALSE(e.exists("tp-failed")) << "replaced by the next apply";

  // A state directory that is a link out of the data root is refused before any container.
  test::TempDir outside;
  fs::remove_all(dir / "data/proxy");
  fs::create_directory_symlink(outside.path(), dir / "data/proxy");
  m.proxy->env["EXTRA"] = "3";
  auto refused = apply_proxy(m, *plan_proxy_container(m), kQuick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to bind " + fs::canonical(outside.path()).string() +
                                 ": it resolves outside " + (dir / "data").string());
  EXPECT_FALSE(e.exists("tp-next"));
}

// The process is ending once main returns (or a stop signal was caught); the mark is kept.
TEST(ProxyDrain, TheProcessIsEndingOnceItsMainReturns) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool before = core::process_shutdown_begun();
    core::begin_process_shutdown();
    core::begin_process_shutdown();
    const bool caught = core::shutdown_signals_received() > 0;
    ::_exit((before == caught && core::process_shutdown_begun()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a drain thread did: the docker commands it ran, one verb a line, through a client
// that records them before it runs the real one.
struct RecordedCli {
  explicit RecordedCli(const test::DockerEngine& engine)
      : path("PATH", bin() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")),
        host("DOCKER_HOST", "unix://" + engine.engine_socket().string()) {}
  static std::size_t lines_of(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    const std::string text = test::read_text(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  std::size_t calls() const { return lines_of(dir / "calls"); }
  std::string bin() {
    fs::create_directories(dir / "bin");
    test::write_text(dir / "bin" / "docker", "#!/bin/sh\necho \"$1\" >> '" +
                                                 (dir / "calls").string() +
                                                 "'\nexec /usr/bin/docker \"$@\"\n");
    fs::permissions(dir / "bin" / "docker", fs::perms::owner_all);
    return (dir / "bin").string();
  }
  test::TempDir dir;
  test::ScopedEnv path;
  test::ScopedEnv host;
};

// Nothing waits for a drain thread: once the process is ending it stops at its next poll and
// runs no docker and logs nothing after that, however long the retired generation runs.
TEST(ProxyDrain, StopsAtItsNextPollOnceTheProcessIsEnding) {
  test::DockerEngine engine(test::shared_engine());
  if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "dockerd cannot run here";
  RecordedCli cli(engine);
  test::TempDir dir;
  test::LogCapture logs(dir);
  const std::string name = engine.name("tp-draining");
  ASSERT_EQ(
      engine.docker("run -d --network none --name " + name + " " + test::kBusyboxImage + " /loop"),
      0);

  // Already ending: not one docker command, even with the drain time over at once.
  drain_old_proxy(name, 0s, 50ms, [] { return true; });
  EXPECT_EQ(cli.calls(), 0u);

  // Ending while it drains: it was polling; after it saw the end, nothing more.
  struct Shared {
    std::atomic<bool> ending{false};
    std::atomic<long> calls_at_end{-1};
    std::atomic<bool> done{false};
  };
  auto shared = std::make_shared<Shared>();
  std::thread drain([shared, name, calls = cli.dir / "calls"] {
    drain_old_proxy(name, std::chrono::hours(1), 50ms, [shared, calls] {
      if (!shared->ending) return false;
      long expected = -1;
      shared->calls_at_end.compare_exchange_strong(expected,
                                                   static_cast<long>(RecordedCli::lines_of(calls)));
      return true;
    });
    shared->done = true;
  });
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (cli.calls() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(cli.calls(), 2u) << "the drain polls the retired generation";
  shared->ending = true;
  while (!shared->done && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  if (!shared->done) drain.detach();
  ASSERT_TRUE(shared->done) << "the drain did not stop";
  drain.join();
  EXPECT_EQ(static_cast<long>(cli.calls()), shared->calls_at_end.load());
  EXPECT_EQ(engine.docker_output("inspect -f '{{.State.Running}}' " + name), "true");
  EXPECT_FALSE(logs.contains("proxy drain")) << "nothing logged";
}

}  // namespace
}  // namespace tarn::apps
