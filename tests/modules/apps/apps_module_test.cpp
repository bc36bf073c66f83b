// The apps module: payloads and rules, then preflight, launch, pull, network removal and purge
// against a real Docker engine that runs, with its default bridge, in a network namespace of
// the test's own (networks and published ports stay there).
#include "modules/apps/apps_module.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include "core/disk.hpp"
#include "core/util.hpp"
#include "link/events.hpp"
#include "manifest/manifest.hpp"
#include "support/containerd_fixture.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/pending_hold.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/session_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::apps {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Runs the application commands through the module and checks replies, files and Docker state.
// Node holds a manifest, a data directory and made-up system files; its run sends one payload to a
// new AppsModule and returns the reply with the image events it queued. Tests that need a daemon
// go in a fixed order: rerun in a private network namespace, start an engine on the bridge address
// below, then point DOCKER_HOST at its socket before sending commands. That bridge address returns
// in the preflight test, as the address host.docker.internal resolves to.
constexpr const char* kBridge = "10.213.9.1/24";

struct Outcome {
  std::string reply;  // the value, or the error text
  // Payloads of the worker:images_event messages in the order they were queued; messages of other
  // types are dropped.
  std::vector<json::Value> images_events;
};

// Keeps the paths and sources of one simulated node. dir comes first because the other paths are
// built from it, and files written under it are what carries over from one run to the next.
struct Node {
  test::TempDir dir;
  fs::path manifest = dir / "manifest.json";
  fs::path data = dir / "data";
  // Handed to a new module on each run, so a test can change a file or a setting between two
  // commands and the next one sees it.
  tarn::apps::PreflightSources sources;

  // Three cases: no argument gives an empty string and so the data directory under dir, nullopt
  // leaves the data root out of the manifest, and any other text is used as it stands. The data
  // directory itself is not created here.
  explicit Node(std::optional<std::string> data_root = std::string()) {
    manifest::Manifest m;
    if (data_root) m.data_root = data_root->empty() ? data.string() : *data_root;
    test::write_text(manifest, manifest::manifest_to_text(m));
    sources.meminfo = dir / "meminfo";
    sources.osrelease = dir / "osrelease";
    // 16384 kB times 1024 is 16777216 bytes, exactly the minMemoryBytes that preflight_payload
    // asks for, so the memory check passes on the boundary. MemTotal is far too small, so a check
    // that read it instead would fail.
    test::write_text(sources.meminfo, "MemTotal: 1 kB\nMemAvailable:   16384 kB\n");
    test::write_text(sources.osrelease, "6.8.0-45-generic\n");
  }

  // Runs one command to its end and gathers the reply and the events. The payload must be valid
  // JSON even where the module is meant to refuse it, because the parse result is dereferenced
  // before the call.
  Outcome run(std::string_view command, std::string payload) {
    auto body = [&]() -> rt::Awaitable<Outcome> {
      link::CommandContext ctx;
      ctx.worker_id = "node-1";
      ctx.manifest_path = manifest;
      ctx.runtime_dir = dir / "run";
      ctx.events = link::EventSender::make_queue(co_await rt::asio::this_coro::executor);
      AppsModule m(sources);
      auto parsed = json::parse(payload);
      // The module gets the parsed value together with the text it came from; both live in this
      // call until the reply is there.
      auto r = co_await m.handle_raw(command, link::RawPayload(*parsed, payload), ctx);
      Outcome out;
      out.reply = r ? json::write(*r) : r.error().to_string();
      // Takes what is already queued without waiting and stops at the first empty read. It runs
      // after the command has finished, so the events sent before the reply are in the queue by
      // then.
      while (ctx.events.queue()->try_receive([&](boost::system::error_code, link::WsMessage msg) {
        if (msg.type == "worker:images_event") out.images_events.push_back(msg.payload);
      })) {
      }
      co_return out;
    };
    return test::run(body());
  }
};

TEST(AppsModule, StatusCommandsAndPayloadErrors) {
  Node node;
  link::CommandContext ctx;
  const auto status = AppsModule().status(ctx);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "companion application containers");
  EXPECT_EQ(AppsModule().commands(),
            (std::vector<std::string_view>{"cmd:app_preflight", "cmd:app_pull", "cmd:app_launch",
                                           "cmd:app_network_remove", "cmd:app_purge_data"}));
  struct Case {
    std::string_view command;
    std::string payload;
    std::string error;
  };
  // Ends in a comma with the object still open: a case that uses it adds restartPolicy and the
  // closing brace.
  const std::string launch_head =
      R"({"name":"tarn-app-x","image":"i","dataSubdir":"apps/x","containerDataPath":"/d","env":{},"extraHosts":[],)";
  // Arrays are read by position: an empty one lacks the single image field, and [1] puts an
  // integer where the first field expects a string. Ports 70000 and -1 fall on either side of the
  // 0 to 65535 range of a u16. No engine is started in this test, so these refusals do not depend
  // on one.
  for (
      const Case& c : std::initializer_list<Case>{
          {"cmd:foo", "{}", "capability unavailable: apps owns no command cmd:foo"},
          {kAppPull, "{}", "bad payload: missing field `image`"},
          {kAppPull, R"([])",
           "bad payload: invalid length 0, expected struct PullPayload with 1 element"},
          {kAppPull, R"({"image":"  "})", "bad payload: image is required"},
          {kAppPreflight,
           R"({"dataSubdir":"apps/x","hostPort":70000,"minFreeBytes":0,"minMemoryBytes":0,"proxyBaseUrl":""})",
           "bad payload: invalid value: integer `70000`, expected u16"},
          {kAppPreflight,
           R"({"dataSubdir":"apps/x","hostPort":-1,"minFreeBytes":0,"minMemoryBytes":0,"proxyBaseUrl":""})",
           "bad payload: invalid value: integer `-1`, expected u16"},
          {kAppPreflight, R"("x")",
           "bad payload: invalid type: string \"x\", expected struct PreflightPayload"},
          {kAppLaunch, launch_head + R"("restartPolicy":"Always"})",
           "bad payload: unsupported restartPolicy Always"},
          {kAppLaunch, R"([1])", "bad payload: invalid type: integer `1`, expected a string"},
          {kAppLaunch,
           R"({"name":"wiki","image":"i","dataSubdir":"apps/x","containerDataPath":"/d","env":{},"extraHosts":[],"restartPolicy":"no"})",
           "bad payload: refusing to launch wiki: a companion app container must be named "
           "tarn-app-<slug>"},
          {kAppLaunch,
           R"({"name":"tarn-app-x","image":"i","dataSubdir":"apps/x","containerDataPath":"  ","env":{},"extraHosts":[],"restartPolicy":"no"})",
           "bad payload: containerDataPath is required"},
          {kAppNetworkRemove, R"({"network":"tarn-app-"})",
           "bad payload: refusing to launch tarn-app-: a companion app container must be named "
           "tarn-app-<slug>"},
          {kAppPurgeData, R"({"dataSubdir":"apps"})",
           "bad payload: invalid dataSubdir apps: expected a path under apps/"},
      }) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(node.run(c.command, c.payload).reply, c.error);
  }
}

TEST(AppsRules, NamesSubdirsRootsAndSizes) {
  // Leading slashes do not count: //tarn-app-a is judged as tarn-app-a.
  for (std::string_view ok : {"tarn-app-wiki", "/tarn-app-wiki", "//tarn-app-a"}) {
    EXPECT_TRUE(tarn::apps::check_companion_name(ok)) << ok;
  }
  // The prefix alone is refused because the slug would be empty, with or without a slash in front.
  // The error quotes the name as it was given, slash included.
  for (std::string_view bad : {"tarn-app-", "wiki", "/tarn-app-", "xtarn-app-a"}) {
    auto r = tarn::apps::check_companion_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(),
              "bad payload: refusing to launch " + std::string(bad) +
                  ": a companion app container must be named tarn-app-<slug>");
  }
  EXPECT_TRUE(tarn::apps::check_app_data_subdir("apps/x"));
  struct Case {
    std::string_view subdir;
    std::string error;
  };
  // Two refusals are told apart. A clean relative path outside apps/ gets the first message;
  // appsx/y shows that a whole component has to match and not just the letters. Paths with a dot
  // component, a trailing slash or a leading slash get the second, even when they begin with
  // apps/.
  for (const Case& c : std::initializer_list<Case>{
           {"apps", "bad payload: invalid dataSubdir apps: expected a path under apps/"},
           {"appsx/y", "bad payload: invalid dataSubdir appsx/y: expected a path under apps/"},
           {"apps/./x", "bad payload: invalid dataSubdir: expected a canonical relative path"},
           {"apps/", "bad payload: invalid dataSubdir: expected a canonical relative path"},
           {"/apps/x", "bad payload: invalid dataSubdir: expected a canonical relative path"},
           {"apps/../x", "bad payload: invalid dataSubdir: expected a canonical relative path"}}) {
    SCOPED_TRACE(c.subdir);
    auto r = tarn::apps::check_app_data_subdir(c.subdir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // 1610612736 divided by 1073741824 (2 to the power 30) is 1.5.
  EXPECT_EQ(tarn::apps::format_gib(1610612736), "1.5 GiB");
  EXPECT_EQ(tarn::apps::format_gib(0), "0.0 GiB");
  EXPECT_EQ(tarn::apps::format_gib(10737418240), "10.0 GiB");

  test::TempDir dir;
  fs::create_directories(dir / "data/apps/x");
  fs::create_directories(dir / "data/apps2");
  // The candidate path is passed already resolved, while the root is passed as written.
  const fs::path apps = fs::canonical(dir / "data/apps");
  // The root counts as lying within itself, so a caller that must spare the root needs a check of
  // its own, as the purge has.
  EXPECT_TRUE(tarn::apps::is_within_root(apps, dir / "data/apps"));
  EXPECT_TRUE(tarn::apps::is_within_root(apps / "x", dir / "data/apps"));
  // apps2 begins with the same letters as apps, so comparing the paths as plain strings would
  // wrongly accept it.
  EXPECT_FALSE(tarn::apps::is_within_root(fs::canonical(dir / "data/apps2"), dir / "data/apps"));
  // A root that does not exist contains nothing, so the answer is false and not an error.
  EXPECT_FALSE(tarn::apps::is_within_root(apps / "x", dir / "missing"));

  EXPECT_EQ(tarn::apps::parse_kernel_version("6.8.0-45-generic"), (std::pair{6u, 8u}));
  // Blanks around the number are ignored and a missing minor counts as 0.
  EXPECT_EQ(tarn::apps::parse_kernel_version(" 5 "), (std::pair{5u, 0u}));
  // An empty minor also counts as 0; the 2 behind it does not move up. Text without a leading
  // number, as in the two cases below, gives no version at all.
  EXPECT_EQ(tarn::apps::parse_kernel_version("6..2"), (std::pair{6u, 0u}));
  EXPECT_EQ(tarn::apps::parse_kernel_version(""), std::nullopt);
  EXPECT_EQ(tarn::apps::parse_kernel_version("v6.1"), std::nullopt);
}

// Gives an empty list when the reply is an error text or has no checks, so a failed command shows
// up as a wrong count in the callers that test the size.
std::vector<json::Value> checks_of(const Outcome& o) {
  auto parsed = json::parse(o.reply);
  if (!parsed || !parsed->is_object() || !parsed->as_object().contains("checks")) return {};
  const auto& a = parsed->as_object().at("checks").as_array();
  return {a.begin(), a.end()};
}

// Joins id, verdict, detail and fix with bars so that one comparison covers all four. A check with
// no advice to give has an empty last field, which is why many expected texts end in a bar.
std::string check_text(const json::Value& c) {
  const auto& o = c.as_object();
  return std::string(o.at("id").as_string()) + "|" + std::string(o.at("verdict").as_string()) +
         "|" + std::string(o.at("detail").as_string()) + "|" + std::string(o.at("fix").as_string());
}

// kernel is pasted in just before the closing brace, so a non-empty value has to start with a
// comma. The memory demand is fixed at 16777216 bytes to match the meminfo that Node writes.
std::string preflight_payload(std::uint16_t port, std::uint64_t free, std::string proxy,
                              std::string kernel = {}) {
  return fmt::format(
      R"({{"dataSubdir":"apps/x","hostPort":{},"minFreeBytes":{},"minMemoryBytes":16777216,"proxyBaseUrl":"{}"{}}})",
      port, free, proxy, kernel);
}

// A TCP listener on 0.0.0.0 (inside the test's own network namespace).
struct AnyListener {
  // Declared before fd on purpose: listen_tcp is given this variable and the tests then read the
  // real port from it. Initialised after fd, it would be set back to 0.
  std::uint16_t port = 0;
  // Listening on all addresses makes the port reachable at the bridge address too, where a
  // loopback listener would not answer.
  int fd = test::listen_tcp(port, INADDR_ANY);
  ~AnyListener() { ::close(fd); }
};

const char* kPortFix =
    "Stop whatever holds that port on this node, or uninstall the application that took it.";

TEST(AppPreflightInNetns, ChecksWithoutAndWithDocker) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  // A true result ends this run of the test; the rest of the body is for the rerun inside the
  // namespace.
  if (test::rerun_in_private_netns()) return;
  Node node;
  fs::create_directories(node.data);
  // Pins free space at exactly 1 GiB. A demand of 1073741824 bytes then passes and one of
  // 1073741825 fails, although both print as 1.0 GiB.
  core::set_free_space_probe_for_testing(
      [](const fs::path&) -> std::optional<std::uint64_t> { return 1073741824; });
  AnyListener proxy;
  const std::string gateway_url = fmt::format("http://host.docker.internal:{}/v1", proxy.port);
  {
    // Names a socket that does not exist. The block's scope ends this setting before the engine
    // further down sets its own.
    ScopedEnv no_docker("DOCKER_HOST", "unix://" + (node.dir / "none.sock").string());
    const auto checks =
        checks_of(node.run(kAppPreflight, preflight_payload(0, 1073741824, gateway_url)));
    // Five checks, because the payload has no kernel fields. Losing Docker does not stop the
    // others: disk, port and memory still get their verdicts.
    ASSERT_EQ(checks.size(), 5u);
    EXPECT_EQ(check_text(checks[0]),
              "docker|fail|no Docker socket on this node: capability unavailable: docker socket "
              "unavailable: socket not found at " +
                  (node.dir / "none.sock").string() +
                  "|Install Docker on this node, or pick another one.")
        << check_text(checks[0]);
    EXPECT_EQ(check_text(checks[1]),
              "disk|pass|1.0 GiB free on " + node.data.string() + ", 1.0 GiB needed|");
    // Binding port 0 lets the system pick a free one, so this check cannot collide with anything.
    EXPECT_EQ(check_text(checks[2]), "port|pass|port 0 is free|");
    // 16 MiB is about 0.016 GiB, which rounds to 0.0 on both sides of the text.
    EXPECT_EQ(check_text(checks[3]), "memory|pass|0.0 GiB available, 0.0 GiB needed|");
    // Without Docker the gateway name cannot be turned into an address, so the verdict is unknown
    // and not fail: nothing was tried.
    EXPECT_TRUE(check_text(checks[4]).starts_with(
        "proxy|unknown|the host gateway could not be resolved without Docker: capability "
        "unavailable: docker socket unavailable: "))
        << check_text(checks[4]);
  }

  test::DockerEngine engine(test::EngineOptions{kBridge});
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ScopedEnv docker_host("DOCKER_HOST", "unix://" + engine.socket().string());
  const std::string closed_url = fmt::format("http://127.0.0.1:{}", test::free_port());
  const std::string kernel68 =
      R"(,"kernelIncompatibleFrom":"6.8","kernelIncompatibleReason":"its driver breaks")";
  struct Case {
    std::string payload;
    // Position in the reply, whose order is fixed: docker 0, disk 1, port 2, memory 3, proxy 4
    // and, when asked for, kernel 5.
    std::size_t at;
    std::string check;
  };
  const std::string data = node.data.string();
  // The kernel cases straddle the limit: the node runs 6.8, so a limit of 6.8 already fails, 6.9
  // passes, and x6 cannot be compared and gives unknown. The port case asks for the port the
  // listener above holds. An address without a scheme or with an IPv6 host gives unknown, since no
  // connection can be judged.
  for (const Case& c : std::vector<Case>{
           {preflight_payload(0, 1073741824, gateway_url), 0,
            "docker|pass|the Docker daemon answers|"},
           {preflight_payload(0, 1073741824, gateway_url), 4,
            fmt::format("proxy|pass|the proxy answers at host.docker.internal (10.213.9.1:{})|",
                        proxy.port)},
           {preflight_payload(0, 1073741825, gateway_url), 1,
            "disk|fail|only 1.0 GiB free on " + data +
                ", 1.0 GiB needed|Free disk space on this node, or install on a node with more "
                "room."},
           {preflight_payload(proxy.port, 0, gateway_url), 2,
            fmt::format("port|fail|port {} is already in use (Address already in use (os error "
                        "98))|{}",
                        proxy.port, kPortFix)},
           {preflight_payload(0, 0, closed_url), 4,
            "proxy|fail|the application would not reach the proxy at " + closed_url.substr(7) +
                "|Publish the proxy port on an address this node can reach, or the application "
                "will start and serve nothing."},
           {preflight_payload(0, 0, "127.0.0.1:80"), 4,
            "proxy|unknown|127.0.0.1:80 is not an address this check can parse|"},
           {preflight_payload(0, 0, "http://[::1]:80"), 4,
            "proxy|unknown|http://[::1]:80 is not an address this check can parse|"},
           {preflight_payload(0, 0, gateway_url, kernel68), 5,
            "kernel|fail|this node runs Linux 6.8, and its driver breaks|Install this "
            "application on a node with an older kernel, or wait for a compatible image "
            "upstream."},
           {preflight_payload(0, 0, gateway_url,
                              R"(,"kernelIncompatibleFrom":"6.9","kernelIncompatibleReason":"")"),
            5, "kernel|pass|Linux 6.8 is below the 6.9 this install refuses|"},
           {preflight_payload(0, 0, gateway_url,
                              R"(,"kernelIncompatibleFrom":"x6","kernelIncompatibleReason":"r")"),
            5, "kernel|unknown|cannot compare kernel 6.8.0-45-generic with x6|"}}) {
    SCOPED_TRACE(c.payload);
    const auto checks = checks_of(node.run(kAppPreflight, c.payload));
    // Guards the index below: an error reply yields an empty list.
    ASSERT_GT(checks.size(), c.at);
    EXPECT_EQ(check_text(checks[c.at]), c.check);
  }
  // One kernel field alone asks for no kernel check.
  EXPECT_EQ(
      checks_of(node.run(kAppPreflight, preflight_payload(0, 0, gateway_url,
                                                          R"(,"kernelIncompatibleFrom":"6.8")")))
          .size(),
      5u);
  // Memory short, and unreadable.
  test::write_text(node.sources.meminfo, "MemAvailable: 1 kB\n");
  // 1 kB is 1024 bytes against 16777216 needed. Both print as 0.0 GiB, so the verdict and not the
  // figures shows the shortage.
  EXPECT_EQ(check_text(checks_of(node.run(kAppPreflight, preflight_payload(0, 0, gateway_url)))[3]),
            "memory|fail|only 0.0 GiB available, 0.0 GiB needed|Free memory on this node, or "
            "install on a node with more.");
  fs::remove(node.sources.meminfo);
  EXPECT_EQ(check_text(checks_of(node.run(kAppPreflight, preflight_payload(0, 0, gateway_url)))[3]),
            "memory|unknown|available memory could not be read on this node|");
  // No data root; then no manifest at all.
  Node rootless(std::nullopt);
  // A manifest without a data root costs only the disk verdict, while a missing manifest, tried
  // next, fails the whole command.
  EXPECT_EQ(
      check_text(checks_of(rootless.run(kAppPreflight, preflight_payload(0, 0, gateway_url)))[1]),
      "disk|unknown|this node's manifest declares no data root, so free space cannot be "
      "measured|");
  fs::remove(node.manifest);
  EXPECT_TRUE(node.run(kAppPreflight, preflight_payload(0, 0, gateway_url))
                  .reply.starts_with("cannot read manifest: "));
  // Empties the hook so that the fixed 1 GiB does not stay in force after this test.
  core::set_free_space_probe_for_testing({});
}

// A proxy whose name lookup never answers: the check gives its verdict once its time is up,
// without waiting for the lookup, which runs on alone and ends later into nothing. No name
// reaches the machine's resolver.
TEST(AppPreflight, AProxyLookupThatNeverAnswersEndsWithinTheChecksTime) {
  Node node;
  fs::create_directories(node.data);
  // The proxy below has a name of its own and not the gateway's, so its check gets as far as the
  // lookup without Docker.
  ScopedEnv no_docker("DOCKER_HOST", "unix://" + (node.dir / "none.sock").string());
  test::PendingHold hold;
  // Has to be set before the module is built from these sources.
  node.sources.proxy_limit = std::chrono::milliseconds(300);
  // Blocks in held() until the test lets go, then fails like a resolver with a temporary error. It
  // clears the result pointer first, so no list is left that anyone would have to free.
  node.sources.lookup = [held = hold.hook()](const char*, const char*, const addrinfo*,
                                             addrinfo** found) {
    held();
    *found = nullptr;
    return EAI_AGAIN;
  };
  link::CommandContext ctx;
  ctx.worker_id = "node-1";
  ctx.manifest_path = node.manifest;
  ctx.runtime_dir = node.dir / "run";
  // Not sent through Node::run, which returns only with the reply: the test has to watch the task
  // while the lookup is still blocked.
  AppsModule module(node.sources);
  const std::string proxy = "proxy.invalid:3128";
  test::SessionCommands commands;
  const auto task =
      commands.start(module, ctx, kAppPreflight, preflight_payload(0, 0, "http://" + proxy));
  // The lookup is held until let go; the limit only bounds a hang.
  const bool answered =
      test::eventually([&] { return task.is_finished(); }, std::chrono::seconds(20));
  EXPECT_TRUE(hold.wait_reached()) << "the check never looked the name up";
  // Comes after answered has been sampled and before the join. A check that did wait for its
  // lookup then shows as answered being false, and the join can still finish.
  hold.release();
  const auto reply = commands.join(task);
  EXPECT_TRUE(answered) << "the check waited for its name lookup";
  // Two layers are tested: the outer one says whether the task delivered a result, the inner one
  // whether the command succeeded.
  ASSERT_TRUE(reply && *reply) << test::SessionCommands::end_of(reply);
  const auto& checks = (**reply).at("checks").as_array();
  ASSERT_EQ(checks.size(), 5u);
  // A lookup that runs out of time gets the same fail text as a refused connection.
  EXPECT_EQ(check_text(checks[4]),
            "proxy|fail|the application would not reach the proxy at " + proxy +
                "|Publish the proxy port on an address this node can reach, or the application "
                "will start and serve nothing.");
}

// A missing host_port is written as null, which launches without a published port. env lists B
// before A so that the sorted order seen in the container is the module's doing. extra goes in
// just before the closing brace and has to start with a comma.
std::string launch_payload(const std::string& name, std::optional<int> host_port,
                           const std::string& subdir, const std::string& extra = {}) {
  return fmt::format(
      R"({{"name":"{}","image":"{}","hostPort":{},"containerPort":8080,"network":"tarn-app-net","networkAlias":"web","dataSubdir":"{}","containerDataPath":"/data","env":{{"B":"2","A":"1"}},"extraHosts":["host.docker.internal:host-gateway"],"restartPolicy":"no","command":["/loop"]{}}})",
      name, test::kBusyboxImage, host_port ? std::to_string(*host_port) : "null", subdir, extra);
}

TEST(AppLaunchInNetns, ContainersNetworksPortsAndDataDirectories) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  if (test::rerun_in_private_netns()) return;
  test::DockerEngine engine(test::EngineOptions{kBridge});
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  ScopedEnv docker_host("DOCKER_HOST", "unix://" + engine.socket().string());
  Node node;

  const Outcome first =
      node.run(kAppLaunch, launch_payload("tarn-app-one", std::nullopt, "apps/one/db"));
  ASSERT_TRUE(first.reply.starts_with(R"({"containerId":")")) << first.reply;
  // Sent with a leading slash; later steps address the container as tarn-app-two.
  const Outcome second = node.run(kAppLaunch, launch_payload("/tarn-app-two", 18080, "apps/two"));
  ASSERT_TRUE(second.reply.starts_with(R"({"containerId":")")) << second.reply;
  // Both launches name the same network, so a count of 1 shows that the second one reused it.
  EXPECT_EQ(engine.docker_output("network ls -q --filter name=^tarn-app-net$ | wc -l"), "1");
  EXPECT_EQ(engine.docker_output("inspect -f '{{json .Config.Env}}' tarn-app-one"),
            R"(["A=1","B=2"])");
  // Docker is given the resolved path, hence the canonical form here.
  EXPECT_EQ(engine.docker_output("inspect -f '{{json .HostConfig.Binds}}' tarn-app-one"),
            "[\"" + fs::canonical(node.data / "apps/one/db").string() + ":/data\"]");
  const std::string aliases = engine.docker_output(
      "inspect -f '{{json (index .NetworkSettings.Networks \"tarn-app-net\").Aliases}}' "
      "tarn-app-one");
  // Searched for and not compared whole, since Docker may add aliases of its own.
  EXPECT_NE(aliases.find("\"web\""), std::string::npos) << aliases;
  EXPECT_EQ(engine.docker_output("inspect -f '{{json .HostConfig.LogConfig}}' tarn-app-one"),
            R"({"Type":"json-file","Config":{"max-file":"3","max-size":"10m"}})");
  EXPECT_EQ(test::mode_of(node.data / "apps/one/db"), 0700u);

  // The taken host port: no container of that name is left, and the same launch works once
  // the port is free again.
  const Outcome taken = node.run(kAppLaunch, launch_payload("tarn-app-three", 18080, "apps/three"));
  EXPECT_EQ(taken.reply, "host port 18080 is already in use");
  // A nonzero exit means there is no such container. One left behind would make the retry below
  // fail on its name.
  EXPECT_NE(engine.docker("inspect tarn-app-three"), 0);
  // Removing the container is what frees port 18080 for the retry.
  ASSERT_EQ(engine.docker("rm -f tarn-app-two"), 0);
  EXPECT_TRUE(node.run(kAppLaunch, launch_payload("tarn-app-three", 18080, "apps/three"))
                  .reply.starts_with(R"({"containerId":")"));

  // A second container of the same name fails at create.
  EXPECT_TRUE(node.run(kAppLaunch, launch_payload("tarn-app-one", std::nullopt, "apps/one/db"))
                  .reply.starts_with("create_container: "));

  // A network outside the rule, named in the refusal.
  std::string payload = launch_payload("tarn-app-four", std::nullopt, "apps/four");
  // 12 is the length of tarn-app-net. The container name tarn-app-four does not contain that text,
  // so the first match is the network field.
  payload.replace(payload.find("tarn-app-net"), 12, "backend");
  EXPECT_EQ(node.run(kAppLaunch, payload).reply,
            "bad payload: refusing to launch backend: a companion app container must be named "
            "tarn-app-<slug>");
}

// Goes through the path checks of a launch with no Docker to reach. A refusal about the path
// therefore shows that it was decided before the daemon was needed.
TEST(AppLaunch, LinkedDataDirectoriesAreRefusedBeforeAnythingIsCreated) {
  Node node;
  test::TempDir outside;
  fs::create_directories(node.data / "apps");
  // Sets a known mode, so that a launch tightening the directory to 0700 through the link would be
  // noticed below.
  fs::permissions(outside.path(), fs::perms(0755));
  fs::create_directory_symlink(outside.path(), node.data / "apps/evil");
  ScopedEnv no_docker("DOCKER_HOST", "unix://" + (node.dir / "none.sock").string());
  const std::string real_outside = fs::canonical(outside.path()).string();
  const std::string apps = (node.data / "apps").string();
  EXPECT_EQ(node.run(kAppLaunch, launch_payload("tarn-app-e", std::nullopt, "apps/evil")).reply,
            "refusing to bind " + real_outside + ": it resolves outside " + apps);
  // deep/er does not exist behind the link, yet the refusal names the directory the link leads to:
  // the part that exists is resolved before anything below it is created.
  EXPECT_EQ(
      node.run(kAppLaunch, launch_payload("tarn-app-e", std::nullopt, "apps/evil/deep/er")).reply,
      "refusing to bind " + real_outside + ": it resolves outside " + apps);
  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing created there";
  EXPECT_EQ(test::mode_of(outside.path()), 0755u) << "its mode unchanged";

  // "apps" itself a link out of the data root.
  Node other;
  fs::create_directories(other.data);
  fs::create_directory_symlink(outside.path(), other.data / "apps");
  EXPECT_EQ(other.run(kAppLaunch, launch_payload("tarn-app-e", std::nullopt, "apps/x")).reply,
            "refusing to bind " + real_outside + ": it resolves outside " +
                (other.data / "apps").string());
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A first launch creates the data root and apps; Docker is asked only then.
  Node fresh;
  // The launch fails for want of Docker, but the directories are there afterwards with mode 0700,
  // so they are made before the daemon is contacted.
  EXPECT_TRUE(fresh.run(kAppLaunch, launch_payload("tarn-app-f", std::nullopt, "apps/f/db"))
                  .reply.starts_with("capability unavailable: docker socket unavailable: "));
  EXPECT_EQ(test::mode_of(fresh.data / "apps/f/db"), 0700u);

  Node no_root(std::nullopt);
  EXPECT_EQ(no_root.run(kAppLaunch, launch_payload("tarn-app-f", std::nullopt, "apps/f")).reply,
            "the node manifest declares no dataRoot — cannot place the app's data");
}

// Pulls one image by tag and then by digest, removing the local name before each so that both have
// to fetch. The engine's recorded requests show how the reference was split, and the files in the
// runtime directory show that it was marked as used.
TEST(AppPullInNetns, ByTagAndDigestMarksAndReports) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  if (test::rerun_in_private_netns()) return;
  test::DockerEngine engine(test::EngineOptions{kBridge});
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  test::ImageRegistry registry;
  if (!registry.running()) GTEST_SKIP() << "docker-registry cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  const std::string ref = registry.address() + "/tarn-test/app:1";
  ASSERT_EQ(engine.docker(std::string("tag ") + test::kBusyboxImage + " " + ref), 0);
  ASSERT_EQ(engine.docker("push " + ref), 0);
  // Has the form repository@sha256:hash, so it can be used as an image reference of its own.
  const std::string digest = engine.docker_output("inspect -f '{{index .RepoDigests 0}}' " + ref);
  ASSERT_NE(digest.find("@sha256:"), std::string::npos) << digest;
  ASSERT_EQ(engine.docker("rmi " + ref), 0);
  ScopedEnv docker_host("DOCKER_HOST", "unix://" + engine.socket().string());
  Node node;

  // Recording has to start before the first pull, or the count of two below would miss it.
  engine.record("POST /v1.45/images/create");
  // The blanks around the reference are trimmed: the mark checked below is named after the bare
  // reference and holds it without them.
  const Outcome by_tag = node.run(kAppPull, R"({"image":"  )" + ref + R"( "})");
  EXPECT_EQ(by_tag.reply, R"({"ok":true})");
  EXPECT_EQ(by_tag.images_events.size(), 1u);
  // The mark's file name is a hash, because a reference contains slashes and could not be one file
  // name. The reference itself is kept as the content.
  EXPECT_EQ(test::read_text(node.dir / "run/image-use" / core::fnv1a_hex(ref)), ref);
  EXPECT_EQ(engine.docker("image inspect " + ref), 0);

  ASSERT_EQ(engine.docker("rmi " + ref), 0);
  const Outcome by_digest = node.run(kAppPull, R"({"image":")" + digest + R"("})");
  EXPECT_EQ(by_digest.reply, R"({"ok":true})");
  EXPECT_EQ(test::read_text(node.dir / "run/image-use" / core::fnv1a_hex(digest)), digest);
  EXPECT_EQ(engine.docker("image inspect " + digest), 0);
  // Read before the failing pull further down, so exactly the two good pulls are counted.
  const auto pulls = engine.recorded_lines("POST /v1.45/images/create");
  ASSERT_EQ(pulls.size(), 2u);
  std::string repo = registry.address() + "%2Ftarn-test%2Fapp";  // as the query encodes it
  repo.replace(repo.find(':'), 1, "%3A");
  // The blank after tag=1 ends the request target, so a longer tag such as 10 would not match.
  EXPECT_NE(pulls[0].find("fromImage=" + repo + "&tag=1 "), std::string::npos) << pulls[0];
  EXPECT_NE(pulls[1].find("fromImage=" + repo + "%40sha256%3A"), std::string::npos) << pulls[1];
  // For a digest the whole reference travels in fromImage and the tag stays empty.
  EXPECT_NE(pulls[1].find("&tag= "), std::string::npos) << pulls[1];

  const std::string missing = registry.address() + "/tarn-test/app:nope";
  const Outcome failed = node.run(kAppPull, R"({"image":")" + missing + R"("})");
  EXPECT_TRUE(failed.reply.starts_with("pull " + missing + ": ")) << failed.reply;
  // A failed pull changes no images, so no event is sent.
  EXPECT_TRUE(failed.images_events.empty());

  // Network removal: a missing network is no error.
  EXPECT_EQ(node.run(kAppNetworkRemove, R"({"network":"tarn-app-none"})").reply,
            R"({"removed":false})");
  ASSERT_EQ(engine.docker("network create tarn-app-gone"), 0);
  EXPECT_EQ(node.run(kAppNetworkRemove, R"({"network":"tarn-app-gone"})").reply,
            R"({"removed":true})");
}

// Builds one tree with the shapes a purge has to tell apart: a real directory holding a link, a
// link out of the root, a link to the root itself and a plain file. The refusals are tried first,
// and the real directory is removed last.
TEST(AppPurge, DeletesOnlyInsideTheAppsRoot) {
  Node node;
  test::TempDir outside;
  test::write_text(outside / "keep", "x");
  test::write_text(node.data / "apps/wiki/db/file", "x");
  fs::create_directories(node.data / "apps/wiki/db/sub");
  fs::create_directory_symlink(outside.path(), node.data / "apps/wiki/db/sub/out");
  fs::create_directory_symlink(outside.path(), node.data / "apps/evil");
  // Resolves to the apps root, which counts as inside itself, so the containment rule alone would
  // let this purge wipe the data of every app.
  fs::create_directory_symlink(node.data / "apps", node.data / "apps/root");
  test::write_text(node.data / "apps/plain", "x");
  const std::string apps = (node.data / "apps").string();

  // Purging what was never there succeeds with removed false, so repeating a purge does no harm.
  EXPECT_EQ(node.run(kAppPurgeData, R"({"dataSubdir":"apps/never"})").reply,
            R"({"ok":true,"removed":false})");
  EXPECT_EQ(node.run(kAppPurgeData, R"({"dataSubdir":"apps/evil"})").reply,
            "refusing to purge " + fs::canonical(outside.path()).string() +
                ": it resolves outside " + apps);
  EXPECT_EQ(node.run(kAppPurgeData, R"({"dataSubdir":"apps/root"})").reply,
            "refusing to purge the whole apps data root");
  // The file lies inside the root and passes that rule, but a purge takes directories only.
  EXPECT_EQ(node.run(kAppPurgeData, R"({"dataSubdir":"apps/plain"})").reply,
            "cannot purge " + fs::canonical(node.data / "apps/plain").string() +
                ": Not a directory (os error 20)");
  EXPECT_EQ(node.run(kAppPurgeData, R"({"dataSubdir":"apps/wiki"})").reply,
            R"({"ok":true,"removed":true})");
  EXPECT_FALSE(fs::exists(node.data / "apps/wiki"));
  EXPECT_EQ(test::read_text(outside / "keep"), "x") << "a link inside is removed, not followed";

  Node no_root(std::nullopt);
  // No data root is an error here too, unlike a missing subdirectory, which counts as success.
  EXPECT_EQ(no_root.run(kAppPurgeData, R"({"dataSubdir":"apps/x"})").reply,
            "the node manifest declares no dataRoot — nothing to purge");
}

}  // namespace
}  // namespace tarn::modules::apps
