/*
 * Runs real daemons as child processes for tests. Each constructor writes a config into its own
 * temp dir, spawns the binary with its output in a log there, and polls for up to 20 seconds until
 * the service answers. If the binary isn't installed or never answers, running() stays false and
 * the object can still be destroyed normally. The destructors stop the child in their body, so it
 * is gone before the temp dir member is destroyed.
 */
#include "support/containerd_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/loopback_http.hpp"

extern char** environ;

namespace tarn::test {
namespace {

// Returns the child's pid, or -1 when the spawn failed. args[0] has to be a path, since
// posix_spawn doesn't search PATH.
int spawn_logged(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<char*> argv;
  // argv needs non-const pointers; they point into this copy, which must stay unchanged until
  // posix_spawn returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the open, so stderr shares the log's file offset with stdout and neither
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

void stop_child(int pid) {
  // A child that never started has pid -1, and kill(-1) would signal every process the test may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  // Gives the child 50 rounds of 100 ms, about 5 seconds, to exit on SIGTERM.
  for (int i = 0; i < 50 && ::waitpid(pid, &st, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Zero means still running. If the loop already reaped the child this returns -1, so no SIGKILL
  // goes to a pid that was given back.
  if (::waitpid(pid, &st, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
  }
}

// A socket file can exist with nobody listening; only a successful connect shows that the daemon
// accepts calls.
bool can_connect_unix(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Containerd::Containerd(std::vector<std::string> disabled_plugins) {
  if (::access("/usr/bin/containerd", X_OK) != 0) return;
  // The CRI plugin is always off; the caller's list follows it.
  std::string disabled = "\"io.containerd.grpc.v1.cri\"";
  for (const auto& p : disabled_plugins) disabled += fmt::format(", \"{}\"", p);
  const auto root = dir_.path();
  write_text(root / "config.toml",
             fmt::format("version = 2\n"
                         "root = \"{0}/root\"\n"
                         "state = \"{0}/state\"\n"
                         "disabled_plugins = [{1}]\n"
                         "[grpc]\n  address = \"{0}/containerd.sock\"\n"
                         "[ttrpc]\n  address = \"{0}/containerd.sock.ttrpc\"\n"
                         "[debug]\n  address = \"{0}/debug.sock\"\n"
                         "[plugins.\"io.containerd.internal.v1.opt\"]\n  path = \"{0}/opt\"\n"
                         // Blobs a test puts in stay: no collection right after start.
                         "[plugins.\"io.containerd.gc.v1.scheduler\"]\n"
                         "  startup_delay = \"1000h\"\n  mutation_threshold = 1000000\n",
                         root.string(), disabled));
  pid_ = spawn_logged({"/usr/bin/containerd", "--config", (root / "config.toml").string()},
                      root / "containerd.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A failed spawn leaves pid_ at -1 and skips the wait.
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (can_connect_unix(socket())) {
      running_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Containerd::~Containerd() {
  stop_child(pid_);
}

int Containerd::ctr(const std::string& args) const {
  const std::string cmd =
      fmt::format("/usr/bin/ctr -a {} -n moby {} >/dev/null 2>&1", socket().string(), args);
  const int st = std::system(cmd.c_str());
  // A shell ended by a signal has no exit status and gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

ImageRegistry::ImageRegistry() {
  if (::access("/usr/bin/docker-registry", X_OK) != 0) return;
  // The port has to be chosen before the start because the config names it.
  port_ = free_port();
  const auto root = dir_.path();
  write_text(root / "config.yml", fmt::format("version: 0.1\n"
                                              "log:\n  level: error\n"
                                              "storage:\n  filesystem:\n    rootdirectory: {}\n"
                                              "http:\n  addr: 127.0.0.1:{}\n",
                                              (root / "data").string(), port_));
  pid_ = spawn_logged({"/usr/bin/docker-registry", "serve", (root / "config.yml").string()},
                      root / "registry.log");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (curl(static_cast<std::uint16_t>(port_), "/v2/").find(" 200") != std::string::npos) {
      running_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ImageRegistry::~ImageRegistry() {
  stop_child(pid_);
}

std::string ImageRegistry::address() const {
  return fmt::format("127.0.0.1:{}", port_);
}

}  // namespace tarn::test
