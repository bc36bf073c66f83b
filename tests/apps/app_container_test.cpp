// The hosted application apply against the real client and engine, in network and mount
// namespaces of the test's own: /run is a fresh tmpfs whose docker.sock leads to the test
// engine, so the container's fixed docker.sock mount reaches it and nothing touches the host.
#include "apps/app_container.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "core/child_process.hpp"
#include "support/containerd_fixture.hpp"
#include "support/crash_child.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AppCreateArgs, OrderGpusMountsSecretsAndPorts) {
  manifest::Manifest m;
  m.image = "app:1";
  m.container_name = "tarnwell";
  m.network_mode = "bridge";
  m.restart_policy = "unless-stopped";
  m.data_root = "/srv/data";
  m.gpus.value = std::vector<std::uint32_t>{0, 2};
  m.cache_disks = {{"/mnt/a", std::nullopt, std::nullopt, std::nullopt, true},
                   {"/mnt/b", std::nullopt, std::string("/models"), std::nullopt, false}};
  m.env = {{"B", "2"}, {"A", "1"}};
  m.ports = {{"8080/tcp", 18080}, {"9000", 19000}};
  EXPECT_EQ(app_create_args(m, "/run/tarnwell", {{"SECRET", "s3cr3t"}}),
            (std::vector<std::string>{"create",
                                      "--name",
                                      "tarnwell",
                                      "--restart",
                                      "unless-stopped",
                                      "--network",
                                      "bridge",
                                      "--gpus",
                                      "\"device=0,2\"",
                                      "-v",
                                      "/var/run/docker.sock:/var/run/docker.sock",
                                      "-v",
                                      "/run/tarnwell:/run/tarnwell",
                                      "-v",
                                      "/srv/data:/srv/data",
                                      "-v",
                                      "/mnt/a:/mnt/a:ro",
                                      "-v",
                                      "/mnt/b:/models",
                                      "-e",
                                      "A=1",
                                      "-e",
                                      "B=2",
                                      "-e",
                                      "SECRET",
                                      "-p",
                                      "18080:8080/tcp",
                                      "-p",
                                      "19000:9000",
                                      "app:1"}));
  struct Case {
    std::variant<std::string, std::vector<std::uint32_t>> gpus;
    std::string want;  // empty: no --gpus
  };
  for (const Case& c :
       std::initializer_list<Case>{{std::string("all"), "all"},
                                   {std::string("none"), ""},
                                   {std::vector<std::uint32_t>{}, ""},
                                   {std::vector<std::uint32_t>{3}, "device=3"},
                                   {std::vector<std::uint32_t>{1, 0, 7}, "\"device=1,0,7\""}}) {
    m.gpus.value = c.gpus;
    m.network_mode = "host";
    m.restart_policy = "no";
    const auto args = app_create_args(m, "/r", {});
    const auto at = std::find(args.begin(), args.end(), "--gpus");
    EXPECT_EQ(at == args.end() ? "" : *(at + 1), c.want);
    EXPECT_EQ(std::find(args.begin(), args.end(), "-p"), args.end()) << "host network";
    EXPECT_EQ(std::find(args.begin(), args.end(), "--restart"), args.end());
  }
}

class AppApplyInNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
    if (test::rerun_in_private_netns()) {
      parent_ = true;
      return;
    }
    // A fresh /run in this mount namespace, its docker.sock leading to the test engine.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=755"), 0);
    engine_.emplace(test::EngineOptions{"10.213.15.1/24"});
    if (!engine_->running() || !engine_->app_image()) GTEST_SKIP() << "dockerd cannot run here";
    fs::create_symlink(engine_->engine_socket(), "/run/docker.sock");
    // The shim logs every docker argument vector, then runs the real client.
    test::write_text(bin_ / "docker", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " +
                                          (bin_ / "argv.log").string() +
                                          "\nexec /usr/bin/docker \"$@\"\n");
    fs::permissions(bin_ / "docker", fs::perms(0755));
    path_.emplace("PATH", bin_.path().string() + ":/usr/bin:/bin");
    host_.emplace("DOCKER_HOST", "unix://" + engine_->engine_socket().string());
    test::write_text(dir_ / "secrets/token", "  t0ken-value\n");
    test::write_text(dir_ / "secrets/pem", "-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
    test::write_text(dir_ / "data/healthy", "");
    m_.image = test::kAppImage;
    m_.container_name = "tarnwell";
    m_.mode = "worker";
    m_.network_mode = "host";
    m_.restart_policy = "no";
    m_.gpus.value = std::string("none");
    m_.data_root = (dir_ / "data").string();
    m_.env = {{"TEST_DATA_DIR", m_.data_root}, {"PLAIN", "visible"}};
    m_.secrets_ref = {{"APP_TOKEN", (dir_ / "secrets/token").string()},
                      {"PEM_KEY", (dir_ / "secrets/pem").string()},
                      {"TARN_CLAIM_CODE", (dir_ / "secrets/none").string()}};
  }
  std::expected<json::Value, std::string> apply(ApplyMode mode = {}) {
    return apply_app_container(m_, dir_ / "run", record_, mode, probe_, limits_);
  }
  std::string out(const std::string& args) { return engine_->docker_output(args); }

  bool parent_ = false;
  test::TempDir dir_;
  test::TempDir bin_;
  fs::path record_ = dir_ / "etc" / "app-apply.json";
  std::optional<test::DockerEngine> engine_;
  std::optional<test::ScopedEnv> path_;
  std::optional<test::ScopedEnv> host_;
  manifest::Manifest m_;
  // Every apply that uses it is meant to pass: the deadline only bounds a hang.
  HealthProbe probe_ = [](const manifest::Manifest& m, const std::string& n) {
    return probe_app_health(m, n, ProbeTimings{std::chrono::seconds(60), 200ms});
  };
  ApplyLimits limits_{PullLimits{std::chrono::seconds(30)}, ProxyTimings{}};
};

TEST_F(AppApplyInNetns, FirstApplyThenSameImageAgain) {
  if (parent_) return;
  auto first = apply();
  ASSERT_TRUE(first) << first.error();
  const auto& o = first->as_object();
  EXPECT_EQ(o.at("note"), json::Value("HTTP 200 on 127.0.0.1:8001/health"));
  EXPECT_TRUE(o.at("database").is_null());
  EXPECT_TRUE(o.at("proxy").is_null());
  EXPECT_EQ(
      json::write(o.at("container")),
      std::string(R"({"exists":true,"running":true,"status":"running","health":null,"image":")") +
          test::kAppImage + "\"}");
  const std::string env = out("inspect -f '{{json .Config.Env}}' tarnwell");
  EXPECT_NE(env.find("\"PLAIN=visible\""), std::string::npos) << env;
  EXPECT_NE(env.find("\"APP_TOKEN=t0ken-value\""), std::string::npos) << env;
  EXPECT_NE(env.find("\"PEM_KEY=-----BEGIN KEY-----\\nabc\\n-----END KEY-----\""),
            std::string::npos)
      << "a multi-line secret arrives whole: " << env;
  EXPECT_EQ(env.find("TARN_CLAIM_CODE"), std::string::npos) << "a missing claim code is skipped";
  const std::string argv = test::read_text(bin_ / "argv.log");
  EXPECT_NE(argv.find("PLAIN=visible"), std::string::npos);
  EXPECT_EQ(argv.find("t0ken-value"), std::string::npos) << "no secret value in any argument";
  EXPECT_EQ(argv.find("BEGIN KEY"), std::string::npos);

  const std::string first_id = out("inspect -f '{{.Id}}' tarnwell");
  auto again = apply();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->as_object().at("database").is_null());
  EXPECT_NE(out("inspect -f '{{.Id}}' tarnwell"), first_id);
  EXPECT_NE(engine_->docker("inspect tarnwell-old"), 0) << "the previous one is removed";
  EXPECT_NE(engine_->docker("inspect " + first_id), 0);
}

TEST_F(AppApplyInNetns, FailuresPutThePreviousContainerBack) {
  if (parent_) return;
  ASSERT_TRUE(apply());
  const std::string serving = out("inspect -f '{{.Id}}' tarnwell");

  // Two GPUs reach the engine as one request for exactly those devices; this engine has no
  // GPU runtime, so the start is refused and the container kept for inspection.
  m_.gpus.value = std::vector<std::uint32_t>{0, 2};
  auto no_gpu = apply();
  ASSERT_FALSE(no_gpu);
  EXPECT_TRUE(no_gpu.error().starts_with("docker start failed: ")) << no_gpu.error();
  EXPECT_NE(no_gpu.error().find("\nthe failed container is kept, stopped, as tarnwell-failed"),
            std::string::npos)
      << no_gpu.error();
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving);
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell-failed"), "created");
  const std::string requests =
      out("inspect -f '{{json .HostConfig.DeviceRequests}}' tarnwell-failed");
  EXPECT_NE(requests.find(R"("Count":0,"DeviceIDs":["0","2"])"), std::string::npos) << requests;
  m_.gpus.value = std::string("none");

  m_.secrets_ref["OTHER"] = (dir_ / "secrets/missing").string();
  auto missing = apply();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read secret files: No such file or directory (os error 2)");
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving);
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
  m_.secrets_ref.erase("OTHER");

  // A release whose health check fails, with the controller's fatal line quoted last.
  fs::remove(dir_ / "data/healthy");
  m_.env["TEST_HTTP_PORT"] = "8999";
  m_.restart_policy = "no";
  m_.env["TEST_SAY"] = "[controller] FATAL: first|other|  [controller] FATAL: last |tail";
  probe_ = [this](const manifest::Manifest&, const std::string& name) {
    // The probe gives up once the container has logged its last line (a minute bounds a hang).
    for (int i = 0;
         i < 600 && out("logs " + name + " 2>&1 | cat").find("tail") == std::string::npos; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    return ProbeResult{false, "timed out after 1s (probe)"};
  };
  auto sick = apply();
  ASSERT_FALSE(sick);
  EXPECT_TRUE(
      sick.error().starts_with("new container failed health check: timed out after 1s "
                               "(probe)\n[controller] FATAL: last\nthe failed container"))
      << sick.error();
  EXPECT_NE(sick.error().find("\n--- last lines of the container ---\n"), std::string::npos);
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving);

  m_.image = "127.0.0.1:1/none/such:tag";
  auto unpulled = update_app_container(m_, dir_ / "run", record_, true, probe_, limits_);
  ASSERT_FALSE(unpulled);
  EXPECT_TRUE(unpulled.error().starts_with("docker pull failed: ")) << unpulled.error();
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving) << "nothing changed";
}

TEST_F(AppApplyInNetns, OtherObjectsNamedLikeTheContainerAreNotContainers) {
  if (parent_) return;
  ASSERT_EQ(engine_->docker("volume create tarnwell"), 0);
  ASSERT_EQ(engine_->docker("volume create tarnwell-old"), 0);
  EXPECT_FALSE(inspect_container_state("tarnwell").exists);
  EXPECT_FALSE(read_proxy_state("tarnwell").exists);
  auto first = apply();
  ASSERT_TRUE(first) << first.error();
  auto again = apply();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
}

TEST_F(AppApplyInNetns, DockerSecretNamesAreRefusedBeforeAnythingChanges) {
  if (parent_) return;
  ASSERT_TRUE(apply());
  const std::string serving = out("inspect -f '{{.Id}}' tarnwell");
  fs::remove(bin_ / "argv.log");
  for (const std::string name : {"DOCKER_HOST", "DOCKER_CONFIG", "DOCKER_CERT_PATH"}) {
    SCOPED_TRACE(name);
    test::write_text(dir_ / "secrets/docker", "unix:///tmp/elsewhere.sock");
    m_.secrets_ref[name] = (dir_ / "secrets/docker").string();
    const std::string want =
        "refusing secret " + name + ": a DOCKER_ variable would steer the docker client";
    auto applied = apply();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), want);
    auto updated = update_app_container(m_, dir_ / "run", record_, false, probe_, limits_);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), want);
    m_.secrets_ref.erase(name);
  }
  EXPECT_FALSE(fs::exists(bin_ / "argv.log")) << "docker was not even run";
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving);

  // A secret named PATH reaches the container but does not choose the client: the logging
  // shim first on the worker's PATH still runs every step.
  test::write_text(dir_ / "secrets/path", "/bin");
  m_.secrets_ref["PATH"] = (dir_ / "secrets/path").string();
  auto with_path = apply();
  ASSERT_TRUE(with_path) << with_path.error();
  EXPECT_NE(out("inspect -f '{{json .Config.Env}}' tarnwell").find("\"PATH=/bin\""),
            std::string::npos);
  EXPECT_NE(test::read_text(bin_ / "argv.log").find("create\n--name\ntarnwell\n"),
            std::string::npos);
}

TEST_F(AppApplyInNetns, AStalledClientIsKilledAndTheStepRolledBack) {
  if (parent_) return;
  ASSERT_TRUE(apply());
  const std::string serving = out("inspect -f '{{.Id}}' tarnwell");
  // The next "docker start" hangs once, as a client does on an engine that stopped answering.
  const fs::path stall = bin_ / "stall-start";
  test::write_text(stall, "");
  test::write_text(bin_ / "docker", "#!/bin/sh\nif [ \"$1\" = start ] && rm " + stall.string() +
                                        " 2>/dev/null; then exec sleep 600; fi\n"
                                        "exec /usr/bin/docker \"$@\"\n");
  fs::permissions(bin_ / "docker", fs::perms(0755));
  DockerDeadlines short_deadlines;
  short_deadlines.launch = std::chrono::seconds(8);
  const DockerDeadlines before = set_docker_deadlines(short_deadlines);
  auto stalled = apply();
  set_docker_deadlines(before);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("docker start gave up after 8s")) << stalled.error();
  EXPECT_FALSE(fs::exists(stall));
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving) << "the previous release is back";
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
  EXPECT_NE(engine_->docker("inspect tarnwell-old"), 0);
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell-failed"), "created");
}

TEST_F(AppApplyInNetns, AReleaseLeftAsideByAnInterruptedApplyIsRestoredFirst) {
  if (parent_) return;
  ASSERT_TRUE(apply());
  const std::string serving = out("inspect -f '{{.Id}}' tarnwell");
  // The worker was killed after setting the release aside and before giving it back.
  ASSERT_EQ(engine_->docker("rename tarnwell tarnwell-old"), 0);
  m_.secrets_ref["OTHER"] = (dir_ / "secrets/missing").string();
  auto failed = apply();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot read secret files: No such file or directory (os error 2)");
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving) << "not removed as a leftover";
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
  EXPECT_NE(engine_->docker("inspect tarnwell-old"), 0);

  m_.secrets_ref.erase("OTHER");
  ASSERT_EQ(engine_->docker("rename tarnwell tarnwell-old"), 0);
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_NE(out("inspect -f '{{.Id}}' tarnwell"), serving);
  EXPECT_NE(engine_->docker("inspect " + serving), 0) << "replaced as usual once restored";
}

TEST_F(AppApplyInNetns, UpdatesPullAndSnapshotTheDatabase) {
  if (parent_) return;
  test::ImageRegistry registry;
  if (!registry.running()) GTEST_SKIP() << "docker-registry cannot run here";
  const std::string release = registry.address() + "/tarn-test/app:2";
  ASSERT_EQ(engine_->docker(std::string("tag ") + test::kAppImage + " " + release), 0);
  ASSERT_EQ(engine_->docker("push " + release), 0);
  ASSERT_EQ(engine_->docker("rmi " + release), 0);
  ASSERT_TRUE(apply());
  test::write_text(dir_ / "data/pgdata/PG_VERSION", "16");
  m_.env["TARN_PGDATA"] = m_.data_root + "/pgdata";
  m_.image = release;

  auto updated = update_app_container(m_, dir_ / "run", record_, true, probe_, limits_);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(json::write(updated->as_object().at("database")),
            R"({"snapshot":")" + m_.data_root + R"(/pgdata.pre-update"})");
  EXPECT_EQ(test::read_text(dir_ / "data/pgdata.pre-update/PG_VERSION"), "16");
  EXPECT_EQ(out("inspect -f '{{.Config.Image}}' tarnwell"), release);

  auto no_migration = update_app_container(m_, dir_ / "run", record_, false, probe_, limits_);
  ASSERT_TRUE(no_migration) << no_migration.error();
  EXPECT_EQ(json::write(no_migration->as_object().at("database")),
            R"({"snapshot":"skipped","note":"the release adds no migration to this database"})");
}

TEST_F(AppApplyInNetns, WhenThePreviousContainerStopsAndConcurrentApplies) {
  if (parent_) return;
  // A bridge network without ports: the previous container serves until the probe passed.
  m_.network_mode = "bridge";
  ASSERT_TRUE(apply());
  std::optional<bool> old_running;
  const HealthProbe real = probe_;
  probe_ = [&](const manifest::Manifest& m, const std::string& n) {
    old_running = inspect_container_state("tarnwell-old").running;
    return real(m, n);
  };
  ASSERT_TRUE(apply());
  EXPECT_EQ(old_running, true);

  // The host network with ports: no "-p", and the previous container is stopped first.
  m_.network_mode = "host";
  m_.ports = {{"8001/tcp", 18001}};
  old_running.reset();
  fs::remove(bin_ / "argv.log");
  auto hosted = apply();
  ASSERT_TRUE(hosted) << hosted.error();
  EXPECT_EQ(old_running, false);
  EXPECT_EQ(test::read_text(bin_ / "argv.log").find("\n-p\n"), std::string::npos);

  probe_ = real;
  auto a = std::async(std::launch::async, [&] { return apply(); });
  auto b = std::async(std::launch::async, [&] { return apply(); });
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_TRUE(ra) << ra.error();
  EXPECT_TRUE(rb) << rb.error();
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
}

TEST_F(AppApplyInNetns, CommandLineApplyPrintsTheReport) {
  if (parent_) return;
  test::write_text(dir_ / "manifest.json", manifest::manifest_to_text(m_));
  core::SpawnOptions o;
  o.program = std::string(TARN_BINARY_DIR) + "/tarnwell-worker";
  o.args = {"apply"};
  core::EnvPairs env;
  for (const char* name : {"PATH", "DOCKER_HOST", "HOME"}) {
    if (const char* v = std::getenv(name)) env.emplace_back(name, v);
  }
  env.emplace_back("TARN_MANIFEST_PATH", (dir_ / "manifest.json").string());
  env.emplace_back("TARN_RUNTIME_DIR", (dir_ / "run").string());
  env.emplace_back("TARN_STATE_DIR", (dir_ / "state").string());
  env.emplace_back("TARN_CONTROLLER_URLS", "https://127.0.0.1:9");
  o.env = std::move(env);
  auto child = core::spawn_child(o);
  ASSERT_TRUE(child) << child.error();
  auto done = core::collect_child_output(*child, std::chrono::steady_clock::now() + 120s);
  ASSERT_TRUE(done && done->status) << "the apply did not end";
  EXPECT_EQ(done->status->code, 0) << done->err;
  EXPECT_TRUE(done->out.starts_with(R"({"ok":true,"note":"HTTP 200 on 127.0.0.1:8001/health",)"))
      << done->out;
  EXPECT_TRUE(done->out.ends_with("\n"));
  EXPECT_EQ(std::count(done->out.begin(), done->out.end(), '\n'), 1);

  m_.image = "   ";
  test::write_text(dir_ / "manifest.json", manifest::manifest_to_text(m_));
  auto refused = core::spawn_child(o);
  ASSERT_TRUE(refused);
  auto ended = core::collect_child_output(*refused, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(ended && ended->status);
  EXPECT_NE(ended->status->code, 0);
  EXPECT_NE(ended->err.find("manifest declares no app container"), std::string::npos) << ended->err;
}

// Every process descended from `root`, found through /proc.
std::vector<pid_t> descendants_of(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code ec;
    if (!fs::exists(entry.path() / "stat", ec)) continue;
    const std::string stat = test::read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> next{root};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return out;
}

// Once the worker's docker clients have asked for `asked` (argv.log, written by the test's
// shim) and `settle` has passed: SIGTERM to the worker and to every process descended from it,
// as a unit's stop sends it. The worker's exit status and what it wrote to `result`.
std::pair<int, std::string> stop_as_the_unit_does(pid_t worker, const fs::path& argv,
                                                  std::string_view asked,
                                                  std::chrono::milliseconds settle,
                                                  const fs::path& result) {
  while (!fs::exists(argv) || test::read_text(argv).find(asked) == std::string::npos) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(settle);
  const std::vector<pid_t> clients = descendants_of(worker);
  EXPECT_FALSE(clients.empty()) << "the docker client runs";
  ::kill(worker, SIGTERM);
  for (const pid_t p : clients) ::kill(p, SIGTERM);
  int status = 0;
  EXPECT_EQ(::waitpid(worker, &status, 0), worker);
  return {status, test::read_text(result)};
}

// The unit's stop as systemd's control-group stop sends it: SIGTERM to the worker and to
// every process descended from it, the docker clients included (each runs in a process group
// of its own, so a signal to the worker's group alone would not reach them). The previous
// release takes seconds to stop (its server ignores SIGTERM as the container's first
// process), and the engine goes on stopping it after its client died: the database copy and
// the new release's start wait until it has stopped.
TEST_F(AppApplyInNetns, ASigtermToTheWorkerAndItsClientsDuringASlowStopOfThePreviousRelease) {
  if (parent_) return;
  m_.env["TARN_PGDATA"] = m_.data_root + "/pgdata";
  test::write_text(dir_ / "data/pgdata/PG_VERSION", "16");
  ASSERT_TRUE(apply());
  const std::string serving = out("inspect -f '{{.Id}}' tarnwell");
  // Whether the previous release runs, at each start of N and at the copy.
  const std::string shim =
      "#!/bin/sh\n"
      "me=$(basename \"$0\"); line=cp\n"
      "if [ \"$me\" != cp ]; then printf '%s\\n' \"$@\" >> " +
      (bin_ / "argv.log").string() +
      "; line=\"$1 $2\"; fi\n"
      "case \"$line\" in 'start tarnwell'|cp) echo \"$line $(/usr/bin/docker "
      "inspect -f '{{.State.Running}}' tarnwell-old 2>/dev/null)\" >> " +
      (bin_ / "running.log").string() +
      ";; esac\n"
      "[ \"$me\" = cp ] && exec /bin/cp \"$@\"\n"
      "exec /usr/bin/docker \"$@\"\n";
  for (const char* program : {"docker", "cp"}) {
    test::write_text(bin_ / program, shim);
    fs::permissions(bin_ / program, fs::perms(0755));
  }
  // Only the new release fails its probe.
  const HealthProbe real = probe_;
  probe_ = [&](const manifest::Manifest& m, const std::string& n) {
    if (inspect_container_state(n).id != serving) return ProbeResult{false, "refused by the test"};
    return real(m, n);
  };
  const pid_t worker = test::fork_worker_child([&] {
    auto r = apply(ApplyMode{true, true});
    test::write_text(dir_ / "worker.out", r ? json::write(*r) : r.error());
    return r ? 1 : 0;
  });
  ASSERT_GE(worker, 0);
  const auto [status, error] = stop_as_the_unit_does(
      worker, bin_ / "argv.log", "stop\ntarnwell-old\n", 0ms, dir_ / "worker.out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << error;
  // An engine that finishes the stop after its client died lets the apply go on to the probe,
  // which fails; one that abandons it with its request leaves the previous release running,
  // and the apply gives up once the stop timeout and its margin have passed.
  const bool stopped = error.starts_with("new container failed health check: refused");
  EXPECT_TRUE(stopped || error.starts_with("the previous release (" + serving + ") did not stop"))
      << error;
  const std::string running =
      fs::exists(bin_ / "running.log") ? test::read_text(bin_ / "running.log") : "";
  if (stopped) {
    EXPECT_NE(running.find("start tarnwell false\n"), std::string::npos) << running;
    EXPECT_NE(running.find("cp false\n"), std::string::npos) << running;
  }
  EXPECT_EQ(running.find("true"), std::string::npos) << "ran beside the previous release:\n"
                                                     << running;
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving);
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
  EXPECT_EQ(out("inspect -f '{{.State.Running}}' tarnwell-failed"), "false");
  // The new container carries its apply's token, which a finish would know it by.
  const std::string token =
      out("inspect -f '{{index .Config.Labels \"io.tarnwell.apply-token\"}}' tarnwell-failed");
  EXPECT_EQ(token.size(), 32u) << token;
  EXPECT_NE(engine_->docker("inspect tarnwell-old"), 0);
  EXPECT_FALSE(fs::exists(record_));
}

// The same control-group stop during the failure path: the new release fails its probe, and
// its stop takes seconds (its server ignores SIGTERM). The worker and every docker client are
// signalled while the engine stops it. The previous release is started again only once the
// engine shows the failed release stopped: the engine finishes the stop, or, when it dropped
// it with its client, the worker kills the failed release after its stop timeout and margin.
TEST_F(AppApplyInNetns, ASigtermToTheWorkerAndItsClientsDuringASlowStopOfTheFailedRelease) {
  if (parent_) return;
  m_.restart_policy = "always";
  ASSERT_TRUE(apply());
  const std::string serving = out("inspect -f '{{.Id}}' tarnwell");
  // The running containers at each start.
  const std::string shim = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (bin_ / "argv.log").string() +
                           "\nif [ \"$1\" = start ]; then echo \"start $2 |$(/usr/bin/docker ps "
                           "--format ' {{.Names}}' | tr -d '\\n')\" >> " +
                           (bin_ / "running.log").string() + "; fi\nexec /usr/bin/docker \"$@\"\n";
  test::write_text(bin_ / "docker", shim);
  fs::permissions(bin_ / "docker", fs::perms(0755));
  const HealthProbe real = probe_;
  probe_ = [&](const manifest::Manifest& m, const std::string& n) {
    if (inspect_container_state(n).id != serving) return ProbeResult{false, "refused by the test"};
    return real(m, n);
  };
  DockerDeadlines short_margin;
  short_margin.stop_margin = std::chrono::seconds(5);
  const DockerDeadlines before = set_docker_deadlines(short_margin);
  const pid_t worker = test::fork_worker_child([&] {
    auto r = apply();
    test::write_text(dir_ / "worker.out", r ? json::write(*r) : r.error());
    return r ? 1 : 0;
  });
  set_docker_deadlines(before);
  ASSERT_GE(worker, 0);
  const auto [status, error] = stop_as_the_unit_does(worker, bin_ / "argv.log", "stop\ntarnwell\n",
                                                     300ms, dir_ / "worker.out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << error;
  EXPECT_TRUE(error.starts_with("new container failed health check: refused by the test")) << error;
  const std::string running =
      fs::exists(bin_ / "running.log") ? test::read_text(bin_ / "running.log") : "";
  // The previous release is started by its id, with nothing running.
  std::istringstream lines(running);
  int starts = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("start " + serving + " |")) continue;
    ++starts;
    EXPECT_EQ(line, "start " + serving + " |") << "started beside the failed release";
  }
  EXPECT_EQ(starts, 1) << running;
  EXPECT_EQ(out("inspect -f '{{.Id}}' tarnwell"), serving);
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
  EXPECT_EQ(out("inspect -f '{{.State.Running}}' tarnwell-failed"), "false");
  EXPECT_EQ(out("inspect -f '{{.HostConfig.RestartPolicy.Name}}' tarnwell-failed"), "no");
  EXPECT_EQ(out("inspect -f '{{.HostConfig.RestartPolicy.Name}}' tarnwell"), "always");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(AppApplyInNetns, ControllerNodesApplyTheirProxyAfterTheApp) {
  if (parent_) return;
  m_.mode = "controller";
  m_.env["TARN_PORT"] = "8001";
  manifest::ProxyContainer proxy;
  proxy.container_name = "tarnwell-proxy";
  proxy.listen_port = 9000;
  proxy.drain_timeout_secs = 5;
  proxy.env = {{"TEST_READY_DELAY", "1"}};
  m_.proxy = proxy;
  auto applied = apply();
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(json::write(applied->as_object().at("proxy")),
            R"({"container":"tarnwell-proxy","handover":false,"draining":null})");
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell-proxy"), "running");

  // A proxy that never becomes ready leaves the application up.
  m_.proxy->env["TEST_READY_DELAY"] = "never";
  limits_.proxy.ready_limit = std::chrono::seconds(2);
  auto half = apply();
  ASSERT_FALSE(half);
  EXPECT_TRUE(half.error().starts_with(
      "the app container is up, but the proxy was not applied: proxy handover failed: the new "
      "proxy did not serve within 2s"))
      << half.error();
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell"), "running");
  EXPECT_EQ(out("inspect -f '{{.State.Status}}' tarnwell-proxy"), "running");
}

}  // namespace
}  // namespace tarn::apps
