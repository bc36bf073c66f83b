// `tarnwell-worker run` as a child process on a node of its own: directories, environment,
// the fake NVML, and the log of the running worker.
//
// Each worker runs in a private mount namespace with a fresh tmpfs on /run/lock, so its
// node lock never meets a real worker's or another test's; tests skip without root or
// unshare (can_isolate_node_lock).
#pragma once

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
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "identity/enrollment.hpp"
#include "support/controller/test_controller.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::app::worker_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string kWorker = TARN_BINARY_DIR "/tarnwell-worker";
// The worker with the build tree's test release-signing key, and the test hooks its
// environment sets (tests/support/worker_hooks).
inline const std::string kTestKeyWorker = TARN_BINARY_DIR "/tarnwell-worker-testkey";
inline constexpr const char* kUnshare = "/usr/bin/unshare";

inline constexpr const char* kTwoGpus = R"({
  "driverVersion": "550.54.15",
  "gpus": [
    {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-aaaa-0000", "pciBusId": "00000000:07:00.0",
     "memoryTotal": 85899345920},
    {"name": "NVIDIA A100-SXM4-80GB", "uuid": "GPU-bbbb-1111", "pciBusId": "00000000:0F:00.0",
     "memoryTotal": 85899345920}
  ]
})";

inline bool can_isolate_node_lock() {
  return ::geteuid() == 0 && ::access(kUnshare, X_OK) == 0 &&
         std::system("unshare --mount --propagation private true >/dev/null 2>&1") == 0;
}

using test::capture;
using test::curl;
using test::free_port;

inline std::string health_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A node with its own directories and environment, and the worker processes started on it.
class Node {
 public:
  Node() : health_port_(free_port()) {
    for (const char* d : {"home", "identity", "runtime", "state", "etc", "models"}) {
      fs::create_directories(dir_ / d);
    }
    test::write_text(dir_ / "nvml.json", kTwoGpus);
    env_ = {
        {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
        {"HOME", (dir_ / "home").string()},
        {"TARN_MANIFEST_PATH", (dir_ / "etc" / "manifest.json").string()},
        {"TARN_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"TARN_IDENTITY_DIR", (dir_ / "identity").string()},
        {"TARN_STATE_DIR", (dir_ / "state").string()},
        {"TARN_CACHE_HOST_PATH", (dir_ / "models").string()},
        {"TARN_MACHINE_ID_FILE", (dir_ / "identity" / "machine-id").string()},
        {"TARN_WORKER_HEALTH_PORT", std::to_string(health_port_)},
        {"TARN_HEALTH_BIND", "127.0.0.1"},
        {"LD_LIBRARY_PATH", TARN_FAKE_NVML_DIR},
        {"TARN_FAKE_NVML_CONFIG", (dir_ / "nvml.json").string()},
        {"TARN_LOG", "info"},
    };
    // Sanitizer builds need their options in the child too.
    for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* x = std::getenv(v)) env_[v] = x;
    }
  }

  // An enrolled node: the identity files with a real self-signed certificate (made with
  // the openssl tool) for a controller on a closed loopback port.
  void enroll() {
    const fs::path id = dir_ / "identity";
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=node -keyout " +
        (id / "key.pem").string() + " -out " + (id / "cert.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    fs::copy_file(id / "cert.pem", id / "ca.pem");
    test::write_text(id / "identity.json",
                     R"({"worker_id":"w-1","org_id":"o-1","role":"worker",)"
                     R"("not_after":"2036-01-01T00:00:00Z",)"
                     R"("spki_pin":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
                     R"("controller_url":"wss://127.0.0.1:1/ws/worker"})");
  }

  void set(const std::string& k, const std::string& v) { env_[k] = v; }
  void unset(const std::string& k) { env_.erase(k); }
  const test::TempDir& dir() const { return dir_; }
  std::uint16_t health_port() const { return health_port_; }

 private:
  test::TempDir dir_;
  std::uint16_t health_port_;
  std::map<std::string, std::string> env_;
  friend class Worker;
};

class Worker {
 public:
  // Starts `tarnwell-worker run` (or `exe run`) on the node; its standard error goes to a
  // file.
  explicit Worker(const Node& node, const std::string& name = "worker",
                  const std::string& exe = kWorker) {
    err_path_ = node.dir() / (name + ".stderr");
    std::vector<std::string> args{kUnshare,
                                  "--mount",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  "mount -t tmpfs tmpfs /run/lock && exec \"$0\" run",
                                  exe};
    std::vector<std::string> env;
    for (const auto& [k, v] : node.env_) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (node.dir() / (name + ".stdout")).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = std::chrono::steady_clock::now();
    if (posix_spawn(&pid_, kUnshare, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Worker() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int ws;
      ::waitpid(pid_, &ws, 0);
    }
  }

  std::string log() const { return test::read_text(err_path_); }

  // Waits until the log holds `text`; false after `limit`.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status (128 + signal for a signal death), or nothing after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int ws = 0;
      pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    return status_;
  }

  // Waits until the worker catches both SIGTERM and SIGINT (its shutdown wait has begun);
  // before that either signal would end it with the default action.
  bool wait_signal_handlers(std::chrono::milliseconds limit = 60s) const {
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

  pid_t pid() const { return pid_; }

 private:
  fs::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::chrono::steady_clock::time_point started_;
};

// Enrolls the node with the test controller and points it there on loopback, with no data
// gateway and no container engine (DOCKER_HOST names a socket nobody serves). Empty on
// success, else why enrollment failed.
inline std::string enroll_with_controller(Node& node, const test::TestController& ctl) {
  auto enrolled = test::run(
      identity::enroll_with_token(ctl.url(), ctl.token(), node.dir().path() / "identity"));
  if (!enrolled) return enrolled.error().to_string();
  node.set("TARN_CONTROLLER_URLS", "127.0.0.1:" + std::to_string(ctl.port()));
  node.set("TARN_DATA_GATEWAY", "off");
  node.set("DOCKER_HOST", "unix://" + (node.dir().path() / "no-docker.sock").string());
  return {};
}

// The value of one field in the first log line holding `message`.
inline std::string field(const std::string& log, const std::string& message,
                         const std::string& key) {
  const auto at = log.find(message);
  if (at == std::string::npos) return "<no line>";
  const std::string line = log.substr(at, log.find('\n', at) - at);
  std::smatch m;
  if (std::regex_search(line, m, std::regex(" " + key + "=(\\S*)"))) return m[1];
  return "<no field>";
}

}  // namespace tarn::app::worker_test
