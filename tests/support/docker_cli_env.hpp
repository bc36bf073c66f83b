// For tests of code that drives the docker command-line client: the real client first on
// PATH, pointed at a test engine, and a private network namespace for tests whose engine
// gives containers addresses of their own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/child_process.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::test {

// A directory holding only a "docker" link to /usr/bin/docker, put first on PATH (another
// client sits earlier on this machine's PATH), and DOCKER_HOST naming the test engine.
class DockerCli {
 public:
  explicit DockerCli(const DockerEngine& engine)
      : path_("PATH", bin_dir() + ":" + original_path()),
        host_("DOCKER_HOST", "unix://" + engine.engine_socket().string()) {}

 private:
  std::string bin_dir() {
    std::filesystem::create_symlink("/usr/bin/docker", dir_.path() / "docker");
    return dir_.path().string();
  }
  static std::string original_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }
  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv host_;
};

inline constexpr const char* kNetnsChildVar = "TARN_TEST_NETNS_CHILD";
inline constexpr const char* kNetnsParentVar = "TARN_TEST_NETNS_PARENT";
// Set by cmake/run_whole.sh for a test program run whole.
inline constexpr const char* kWholeRunVar = "TARN_TEST_WHOLE_RUN";
// Ends the name of every test suite whose tests re-run in a namespace child.
inline constexpr std::string_view kNetnsSuiteSuffix = "InNetns";

inline std::string network_namespace_id() {
  struct stat st = {};
  if (::stat("/proc/self/ns/net", &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// True inside the re-executed child, when it really left the namespace it was started from.
inline bool in_private_netns() {
  const char* child = std::getenv(kNetnsChildVar);
  const char* parent = std::getenv(kNetnsParentVar);
  const std::string here = network_namespace_id();
  return child && parent && !here.empty() && here != parent;
}

inline bool can_unshare() {
  return in_private_netns() || (::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 &&
                                ::access("/usr/bin/setpriv", X_OK) == 0);
}

// Runs the current test again in a child process inside fresh network and mount namespaces
// (loopback up) and expects it to pass. Answers true in the parent, which then returns;
// false in the child, which runs the test's body.
inline bool rerun_in_private_netns() {
  if (in_private_netns()) {
    if (std::system("ip link set lo up") == 0) return false;
    ADD_FAILURE() << "cannot bring the namespace's loopback up";
    return true;
  }
  if (std::getenv(kNetnsChildVar)) {
    ADD_FAILURE() << "the child did not get a network namespace of its own";
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // scripts/test finds these tests by their suite's name, to run them in a process of their
  // own beside the whole runs, which skip them.
  if (!std::string_view(info->test_suite_name()).ends_with(kNetnsSuiteSuffix)) {
    ADD_FAILURE() << "a test that re-runs in a network namespace names its suite \"..."
                  << kNetnsSuiteSuffix << "\"";
    return true;
  }
  // Run whole, the program would only start the same child again, one test after another:
  // the test's body never runs in this process, so nothing here can meet another test's
  // leftovers, and the single run already ran the child.
  if (std::getenv(kWholeRunVar)) {
    [] { GTEST_SKIP() << "runs in a namespace child of its own; its single run covers it"; }();
    return true;
  }
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // The child dies with this process: a test killed for its time limit, by whatever kills
  // it, leaves nothing running in the namespace.
  core::SpawnOptions o;
  o.program = "/usr/bin/setpriv";
  o.args = {"--pdeathsig",
            "KILL",
            "/usr/bin/unshare",
            "--net",
            "--mount",
            "--propagation",
            "private",
            std::filesystem::read_symlink("/proc/self/exe").string(),
            filter};
  o.capture_output = false;
  core::EnvPairs env;
  for (char** e = environ; e && *e; ++e) {
    const std::string item(*e);
    const auto eq = item.find('=');
    if (eq != std::string::npos) env.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  env.emplace_back(kNetnsChildVar, "1");
  env.emplace_back(kNetnsParentVar, network_namespace_id());
  o.env = std::move(env);
  auto child = core::spawn_child(o);
  if (!child) {
    ADD_FAILURE() << "cannot start the namespaced child: " << child.error();
    return true;
  }
  auto status = child->process.wait_until(std::chrono::steady_clock::time_point::max());
  EXPECT_TRUE(status && *status && (*status)->exited && (*status)->code == 0)
      << "the test failed inside its network namespace (output above)";
  return true;
}

}  // namespace tarn::test
