// `tarnwell-worker run` on a node without identity finds the test controller through a
// directed LAN discovery probe (loopback only), enrolls with administrator approval and
// connects; a rejected request leaves it waiting for an explicit token until it is stopped.
//
// Each worker runs in a private mount namespace with a fresh tmpfs on /run/lock, so its
// node lock never meets a real worker's or another test's. Without root (or unshare) the
// tests are skipped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/controller/test_controller.hpp"
#include "support/temp_dir.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::DiscoveryApproval;
using test::TestController;

const std::string kWorkerBinary = TARN_BINARY_DIR "/tarnwell-worker";
constexpr const char* kUnshareTool = "/usr/bin/unshare";

bool can_isolate() {
  return ::geteuid() == 0 && ::access(kUnshareTool, X_OK) == 0 &&
         std::system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string health_of(std::uint16_t port) {
  std::string out;
  const std::string cmd =
      "curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// One worker process on a node of its own directories, pointed at the test controller.
class FreshNode {
 public:
  FreshNode(const TestController& ctl, std::uint16_t discovery_port)
      : health_port_(free_tcp_port()) {
    for (const char* d : {"home", "runtime", "state", "etc", "models"}) {
      fs::create_directories(dir_ / d);
    }
    env_ = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", (dir_ / "home").string()},
        {"TARN_MANIFEST_PATH", (dir_ / "etc" / "manifest.json").string()},
        {"TARN_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"TARN_IDENTITY_DIR", (dir_ / "identity").string()},
        {"TARN_STATE_DIR", (dir_ / "state").string()},
        {"TARN_CACHE_HOST_PATH", (dir_ / "models").string()},
        {"TARN_MACHINE_ID_FILE", (dir_ / "machine-id").string()},
        {"TARN_WORKER_HEALTH_PORT", std::to_string(health_port_)},
        {"TARN_HEALTH_BIND", "127.0.0.1"},
        {"TARN_CONTROLLER_URLS", ctl.url()},
        {"TARN_DISCOVERY_PORT", std::to_string(discovery_port)},
        {"TARN_CLUSTER", "rack-e2e"},
        {"TARN_LOG", "info"},
    };
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* x = std::getenv(v)) env_[v] = x;
    }
  }
  ~FreshNode() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ws;
      ::waitpid(pid_, &ws, 0);
    }
  }

  void start() {
    std::vector<std::string> args{kUnshareTool,
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  "mount -t tmpfs tmpfs /run/lock && exec \"$0\" run",
                                  kWorkerBinary};
    std::vector<std::string> env;
    for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, kUnshareTool, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }

  fs::path log_path() const { return dir_ / "worker.stderr"; }
  std::string log() const { return test::read_text(log_path()); }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int ws = 0;
      if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }
  // Until the worker catches SIGTERM and SIGINT, either would end it with the default action.
  bool wait_signal_handlers(std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::uint64_t wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
    while (std::chrono::steady_clock::now() < end) {
      const std::string status = test::read_text("/proc/" + std::to_string(pid_) + "/status");
      const auto at = status.find("SigCgt:");
      if (at != std::string::npos) {
        const std::uint64_t caught = std::stoull(status.substr(at + 7, 24), nullptr, 16);
        if ((caught & wanted) == wanted) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  fs::path identity_dir() const { return dir_ / "identity"; }
  std::uint16_t health_port() const { return health_port_; }

 private:
  test::TempDir dir_;
  std::uint16_t health_port_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class DaemonDiscoveryEnroll : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_isolate()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  }
};

TEST_F(DaemonDiscoveryEnroll, FreshNodeEnrollsAfterApprovalAndConnects) {
  TestController ctl;
  ctl.set_discovery_approval({.pending_polls = 1});
  const std::uint16_t udp = ctl.start_discovery_responder({.cluster = "rack-e2e"});
  FreshNode node(ctl, udp);
  node.start();

  ASSERT_TRUE(node.wait_log("LAN enrollment accepted and persisted")) << node.log();
  EXPECT_TRUE(fs::exists(node.identity_dir() / "identity.json"));
  EXPECT_TRUE(ctl.wait_for_sessions(1, 20s)) << node.log();
  EXPECT_EQ(ctl.request_count("/enroll/discovery"), 1u);
  EXPECT_EQ(ctl.request_count("/enroll/requests/req-1/claim"), 2u);
  EXPECT_NE(node.log().find("not enrolled; querying configured controller address(es)"),
            std::string::npos);
}

TEST_F(DaemonDiscoveryEnroll, RejectedNodeAsksForATokenUntilStopped) {
  TestController ctl;
  ctl.set_discovery_approval({.outcome = DiscoveryApproval::Outcome::Reject});
  const std::uint16_t udp = ctl.start_discovery_responder({.cluster = "rack-e2e"});
  FreshNode node(ctl, udp);
  node.start();

  ASSERT_TRUE(node.wait_log("tokenless LAN enrollment was rejected")) << node.log();
  EXPECT_EQ(
      health_of(node.health_port()),
      R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})");
  EXPECT_FALSE(fs::exists(node.identity_dir() / "identity.json"));
  // The wait for the operator ends with the signal, and the worker never connects.
  ASSERT_TRUE(node.wait_signal_handlers()) << node.log();
  node.signal(SIGTERM);
  auto status = node.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << node.log();
  EXPECT_NE(node.log().find("shutting down"), std::string::npos);
  EXPECT_EQ(ctl.session_count(), 0u);
}

}  // namespace
}  // namespace tarn::app
