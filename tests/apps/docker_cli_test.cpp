// The docker command-line helpers against the real client and a real engine, and the
// bind-mount source check against the real file system.
#include "apps/docker_cli.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "hostfs/path_policy.hpp"
#include "support/containerd_fixture.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Without a client the helpers split in two. run_docker and the pull return the exec error, while
// the queries answer as if nothing were there: no image, no container, an empty log. A caller of
// those queries cannot tell a missing client from a missing container.
TEST(DockerCli, MissingClientIsAnExecFailure) {
  test::TempDir empty;
  // PATH holds only this empty directory, so no installed client can be found.
  test::ScopedEnv path("PATH", empty.path().string());
  auto out = run_docker({"version"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "failed to exec docker: No such file or directory (os error 2)");
  EXPECT_FALSE(image_present("anything:1"));
  EXPECT_FALSE(inspect_container_state("x").exists);
  EXPECT_EQ(container_log_tail("x"), "");
  auto pulled = pull_image_capped("anything:1");
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().starts_with("failed to exec docker: ")) << pulled.error();
}

// Killing the client alone would not be enough: its background child keeps the pipes open for 600
// seconds, and a reader waiting for end of file would hang that long.
TEST(DockerCli, AClientPastItsDeadlineIsKilledWithWhatItStarted) {
  test::TempDir bin;
  // The client leaves a child of its own behind, holding the output pipes open.
  test::write_text(bin / "docker", "#!/bin/sh\nsleep 600 &\nexec sleep 600\n");
  fs::permissions(bin / "docker", fs::perms(0755));
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  DockerDeadlines quick;
  // The two limits differ so that the number in the error shows which one applied: inspect is held
  // to the query limit of 1s, rename to the change limit of 2s.
  quick.query = 1s;
  quick.change = 2s;
  // The call returns the limits that were in force. They are put back at the end, since the
  // setting outlives this test's objects.
  const DockerDeadlines before = set_docker_deadlines(quick);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c :
       std::initializer_list<Case>{{{"inspect", "x"}, "docker inspect gave up after 1s"},
                                   {{"rename", "a", "b"}, "docker rename gave up after 2s"}}) {
    SCOPED_TRACE(c.error);
    auto out = run_docker(c.args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), c.error);
  }
  set_docker_deadlines(before);
}

// Picks a real subdirectory, in whatever order the file system lists them. is_directory follows
// links, so links are excluded separately: one could resolve to a place outside the directory.
// Returns an empty path if there is none.
fs::path first_directory_under(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory() && !e.is_symlink()) return e.path();
  }
  return {};
}

// A source is trimmed, resolved to its canonical path and then judged. It must already exist; a
// missing one is refused with the system's reason.
TEST(BindSource, OnlyAllowedCanonicalDirectoriesPass) {
  test::TempDir dir;
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  // What lies under /etc differs between hosts, so the row is built from a directory found at run
  // time.
  const fs::path under_etc = first_directory_under("/etc");
  ASSERT_FALSE(under_etc.empty());
  const std::string missing = (dir / "missing").string();

  struct Case {
    std::string source;
    std::string error;  // empty: allowed
    fs::path allowed;
  };
  // Whitespace alone gets the same refusal as an empty source. The link row passes, but the path
  // it yields is the link's target, so the mount uses the place that was judged. "/" and "/var"
  // are refused for their breadth, the directory under /etc for where it lies.
  for (const Case& c : std::initializer_list<Case>{
           {"", "refusing an empty bind-mount source", {}},
           {" \t ", "refusing an empty bind-mount source", {}},
           {"  " + (dir / "link").string() + " ", "", fs::canonical(dir / "target")},
           {"/var", std::string(hostfs::kTooBroadReason), {}},
           {"/", std::string(hostfs::kTooBroadReason), {}},
           {under_etc.string(),
            "\"" + under_etc.string() + "\" is at or under the system directory /etc",
            {}},
           {" " + missing,
            "refusing to bind-mount " + missing +
                ": cannot resolve path (No such file or directory (os error 2))",
            {}}}) {
    SCOPED_TRACE(c.source);
    const BindSource b = resolve_bind_source(c.source);
    if (c.error.empty()) {
      // The refusal text is printed if the pointer is null, so a wrongly refused path explains
      // itself.
      const auto* allowed = std::get_if<BindSource::Allowed>(&b.value);
      ASSERT_NE(allowed, nullptr) << bind_source_error(b);
      EXPECT_EQ(allowed->path, c.allowed);
    } else {
      EXPECT_EQ(bind_source_error(b), c.error);
    }
  }
}

TEST(DockerCliHelpers, SmallRules) {
  // The suffix is appended to the last name of the path, so the sibling shares its parent
  // directory and is not placed inside it.
  EXPECT_EQ(sibling_path("/srv/pgdata", ".pre-update"), fs::path("/srv/pgdata.pre-update"));
  EXPECT_EQ(proxy_state_dir("/srv/data"), fs::path("/srv/data/proxy"));
  const std::map<std::string, std::string> env = {{"A", "  x "}, {"B", "   "}};
  EXPECT_EQ(env_value(env, "A"), "x");
  // A variable set to blanks reads the same as one not set, so callers need only one check.
  EXPECT_EQ(env_value(env, "B"), std::nullopt);
  EXPECT_EQ(env_value(env, "C"), std::nullopt);
  EXPECT_TRUE(is_non_blank(" a "));
  EXPECT_FALSE(is_non_blank(" \t\n"));

  test::TempDir dir;
  test::write_text(dir / "tree/sub/file", "x");
  EXPECT_TRUE(remove_dir_if_present(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // An absent directory is a success, so cleanup can run without first asking whether there is
  // anything to remove.
  EXPECT_TRUE(remove_dir_if_present(dir / "never"));

  for (const char* policy : {"always", "unless-stopped", "on-failure", "on-failure:3"}) {
    EXPECT_TRUE(restarts_by_itself(policy)) << policy;
  }
  // A retry count must be a number: "on-failure:3" restarts by itself, "on-failure:" and
  // "on-failure:x" do not. Unknown words count as not restarting.
  for (const char* policy : {"", "no", "on-failure:", "on-failure:x", "--rm", "sometimes"}) {
    EXPECT_FALSE(restarts_by_itself(policy)) << policy;
  }
}

class DockerCliEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // An engine that cannot run skips the test, but a running one without its image is a failure.
    if (!engine_.running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(engine_.busybox_image());
    cli_.emplace(engine_);
  }
  std::string docker_out(const std::string& args) { return engine_.docker_output(args); }
  // Until the container shows `status` (a minute bounds a hang).
  bool wait_status(const std::string& name, const std::string& status) {
    // 600 polls 100 ms apart add up to 60 seconds of waiting, with the time of the inspect calls
    // on top.
    for (int i = 0; i < 600; ++i) {
      if (inspect_container_state(name).status == status) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The engine is shared and the tests leave containers behind, so names are asked from it and not
  // fixed in the tests.
  test::DockerEngine engine_{test::shared_engine()};
  std::optional<test::DockerCli> cli_;
};

TEST_F(DockerCliEngine, InspectAndProxyStateOfMissingAndLabelledContainers) {
  const std::string missing = engine_.name("tarn-none");
  const ContainerState none = inspect_container_state(missing);
  EXPECT_FALSE(none.exists);
  EXPECT_FALSE(none.running);
  EXPECT_EQ(none.status, "");
  // One check for three optionals: it is true only if none of them holds a value.
  EXPECT_FALSE(none.image || none.ip || none.health);
  const ProxyState no_proxy = read_proxy_state(missing);
  EXPECT_FALSE(no_proxy.exists);
  EXPECT_EQ(no_proxy.status, "");
  EXPECT_EQ(no_proxy.spec, "");

  const std::string labelled = engine_.name("tarn-proxy");
  ASSERT_EQ(
      engine_.docker("run -d --name " + labelled + " --label " + std::string(kProxySpecLabel) +
                     "=abc123 " + test::kBusyboxImage + " /loop"),
      0);
  const ProxyState proxy = read_proxy_state(labelled);
  EXPECT_TRUE(proxy.exists);
  EXPECT_EQ(proxy.status, "running");
  EXPECT_EQ(proxy.spec, "abc123");
  const ContainerState state = inspect_container_state(labelled);
  EXPECT_TRUE(state.exists);
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.status, "running");
  // The image is the reference the container was started from, not an image id, so it can be
  // compared with a manifest's image.
  EXPECT_EQ(state.image, test::kBusyboxImage);
  EXPECT_EQ(state.ip, std::nullopt) << "the engine has no bridge";
  // No healthcheck is reported as no value, which keeps it apart from a container that has one and
  // fails it.
  EXPECT_EQ(state.health, std::nullopt);
  EXPECT_EQ(state.restart_policy, "no");

  const std::string unlabelled = engine_.name("tarn-plain");
  // Docker stores the policy name and its retry count separately; the expected text joins them, so
  // the count is not lost when the policy is set again.
  ASSERT_EQ(engine_.docker("create --name " + unlabelled + " --restart on-failure:3 " +
                           test::kBusyboxImage + " /loop"),
            0);
  EXPECT_EQ(inspect_container_state(unlabelled).restart_policy, "on-failure:3")
      << "as docker update --restart takes it back";
  const ProxyState plain = read_proxy_state(unlabelled);
  EXPECT_TRUE(plain.exists);
  EXPECT_EQ(plain.status, "created");
  // A container without the label gives the same empty spec as a missing container; only exists
  // tells the two apart.
  EXPECT_EQ(plain.spec, "") << "no label";
}

TEST_F(DockerCliEngine, KeepFailedContainerRenamesOrRemoves) {
  const std::string app = engine_.name("app");
  const std::string failed = engine_.name("app-failed");
  // "always" is the hard case: unless the policy is changed, the kept container could return when
  // the engine restarts.
  const std::string run =
      "run -d --restart always --name " + app + " " + test::kBusyboxImage + " /loop";
  ASSERT_EQ(engine_.docker(run), 0);
  EXPECT_EQ(keep_failed_container(app, inspect_container_state(app), failed),
            "\nthe failed container is kept, stopped, as " + failed + " — full log: docker logs " +
                failed + " (replaced by the next apply, removed by tarn uninstall --purge)");
  EXPECT_FALSE(inspect_container_state(app).exists);
  EXPECT_EQ(inspect_container_state(failed).status, "exited");
  EXPECT_EQ(engine_.docker_output("inspect -f '{{.HostConfig.RestartPolicy.Name}}' " + failed),
            "no")
      << "it cannot come back by itself";

  // The failed name is taken now: the next failed container is removed instead.
  ASSERT_EQ(engine_.docker(run), 0);
  // Nothing was kept, so the note is empty. The name "app" is freed in both cases, and the failed
  // container kept earlier is not replaced.
  EXPECT_EQ(keep_failed_container(app, inspect_container_state(app), failed), "");
  EXPECT_FALSE(inspect_container_state(app).exists);
  EXPECT_TRUE(inspect_container_state(failed).exists);
}

TEST_F(DockerCliEngine, RestorePreviousContainerRenamesAndRestarts) {
  const std::string app = engine_.name("app");
  const std::string old = engine_.name("app-old");
  ASSERT_EQ(engine_.docker("run -d --name " + old + " " + test::kBusyboxImage + " /loop"), 0);
  // A container set aside has been stopped, so finding it running afterwards shows that the
  // restore started it as well as renaming it.
  ASSERT_EQ(engine_.docker("stop -t 5 " + old), 0);
  restore_previous_container(app, old, true, true);
  EXPECT_TRUE(inspect_container_state(app).running);
  EXPECT_FALSE(inspect_container_state(old).exists);
  const std::string other = engine_.name("other");
  // With the third argument false there is nothing to put back, and no container appears under the
  // name.
  restore_previous_container(other, engine_.name("other-old"), false, true);
  EXPECT_FALSE(inspect_container_state(other).exists);
}

// The old generation gives up its name at once and then ends in its own time, so a successor can
// take the name while it drains.
TEST_F(DockerCliEngine, RetiredProxyGenerationIsRenamedUnrestartedAndSignalled) {
  const std::string px = engine_.name("px");
  ASSERT_EQ(
      engine_.docker("run -d --restart always --name " + px + " " + test::kBusyboxImage + " /loop"),
      0);
  const std::string name = retire_proxy_generation(px, px);
  // regex_match has to cover the whole name: the old one, "-draining-" and exactly thirteen
  // digits.
  EXPECT_TRUE(std::regex_match(name, std::regex(px + "-draining-[0-9]{13}"))) << name;
  EXPECT_FALSE(inspect_container_state(px).exists);
  EXPECT_EQ(docker_out("inspect -f '{{.HostConfig.RestartPolicy.Name}}' " + name), "no");
  // /loop exits 0 on SIGTERM and, with restart "no", stays down.
  EXPECT_TRUE(wait_status(name, "exited"));
  // Exit code 0 shows that the loop ended on the signal itself; a forced kill would show 137, that
  // is 128 + 9.
  EXPECT_EQ(docker_out("inspect -f '{{.State.ExitCode}}' " + name), "0");
}

TEST_F(DockerCliEngine, LogTailIsStdoutThenStderrTrimmed) {
  const std::string talk = engine_.name("talk");
  // Runs in the foreground, so the container has ended and its log is complete before the tail is
  // read.
  ASSERT_EQ(engine_.docker("run --name " + talk + " " + test::kBusyboxImage +
                           " sh -c 'echo out; echo err >&2; echo'"),
            0);
  // The script writes out, err and an empty line in that order, but the result is grouped by
  // stream: "out\n\n" from stdout, then "err\n" from stderr, with the final newline trimmed.
  EXPECT_EQ(container_log_tail(talk), "out\n\nerr");
}

// Accepts connections and never answers them.
class SilentListener {
 public:
  SilentListener() {
    // Fills in port_ before the thread starts, so a caller can read the port as soon as the
    // constructor returns.
    fd_ = test::listen_tcp(port_);
    thread_ = std::thread([this] {
      // Accepted connections are kept open until the end. Closing one would let the client fail at
      // once, and the pull would not stall.
      std::vector<int> held;
      while (!stop_) {
        // The wait is cut every 100 ms so that the loop sees stop_ even when nobody connects.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) held.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      }
      for (int c : held) ::close(c);
    });
  }
  ~SilentListener() {
    // The order matters: the thread must have ended before the listening socket is closed, or it
    // could poll a closed or reused descriptor. Destroying a thread that was not joined would end
    // the program.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destructor and read by the thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(DockerCliEngine, PullIsCappedAndReportsFailures) {
  test::ImageRegistry registry;
  if (!registry.running()) GTEST_SKIP() << "docker-registry cannot run here";
  const std::string ref = registry.address() + "/tarn-test/bb:1";
  ASSERT_EQ(engine_.docker(std::string("tag ") + test::kBusyboxImage + " " + ref), 0);
  ASSERT_EQ(engine_.docker("push " + ref), 0);
  // Drops the local tag, so the pull below has to ask the registry; the check after it confirms
  // that the reference is gone.
  ASSERT_EQ(engine_.docker("rmi " + ref), 0);
  EXPECT_FALSE(image_present(ref));

  EXPECT_TRUE(pull_image_capped(ref));
  EXPECT_TRUE(image_present(ref));

  auto missing = pull_image_capped(registry.address() + "/tarn-test/bb:nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("docker pull failed: ")) << missing.error();
  // Something must follow the prefix, so docker's own reason is passed on, and the next check
  // shows that its trailing newline is trimmed.
  EXPECT_GT(missing.error().size(), std::string("docker pull failed: ").size());
  EXPECT_NE(missing.error().back(), '\n');

  SilentListener silent;
  const auto start = std::chrono::steady_clock::now();
  // The listener accepts the connection and stays silent, so the pull neither succeeds nor fails
  // by itself and only the 3-second limit can end it.
  auto stalled = pull_image_capped("127.0.0.1:" + std::to_string(silent.port()) + "/x/y:1",
                                   PullLimits{std::chrono::seconds(3)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "docker pull gave up after 3s");
  // The lower bound rules out a quick failure that merely looks like a timeout; the upper one
  // leaves room for a slow machine while still catching a pull that ignores its limit.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 60s);
}

}  // namespace
}  // namespace tarn::apps
