#include "support/dockerd_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace tarn::test {
namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";

int unix_listen(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int unix_connect(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One client connection: the request head gets its version prefix rewritten, then bytes
// flow both ways until either side closes.
void relay(int client, std::filesystem::path engine) {
  std::string head;
  char buf[65536];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (auto at = head.find(" /v1.45/"); at != std::string::npos && at < head.find("\r\n")) {
    head.replace(at, 8, " /v1.41/");
  }
  int up = unix_connect(engine);
  if (up < 0 || !write_all(up, head.data(), head.size())) {
    ::close(client);
    if (up >= 0) ::close(up);
    return;
  }
  pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, 30000) <= 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(client);
  ::close(up);
}

}  // namespace

DockerEngine::DockerEngine() {
  if (::access(kDockerd, X_OK) != 0) return;
  const auto root = dir_.path();
  const std::string host = fmt::format("unix://{}", (root / "engine.sock").string());
  std::vector<std::string> args = {kDockerd,
                                   "--data-root=" + (root / "data").string(),
                                   "--exec-root=" + (root / "exec").string(),
                                   "--pidfile=" + (root / "dockerd.pid").string(),
                                   "-H",
                                   host,
                                   "--iptables=false",
                                   "--ip6tables=false",
                                   "--ip-forward=false",
                                   "--bridge=none",
                                   "--storage-driver=vfs"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (root / "dockerd.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kDockerd, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (int fd = unix_connect(root / "engine.sock"); fd >= 0) {
      const char ping[] = "GET /_ping HTTP/1.0\r\n\r\n";
      char buf[256] = {};
      const bool ok = write_all(fd, ping, sizeof ping - 1) && ::read(fd, buf, sizeof buf - 1) > 0 &&
                      std::strstr(buf, "200 OK");
      ::close(fd);
      if (ok) {
        running_ = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!running_) return;
  listen_fd_ = unix_listen(socket());
  if (listen_fd_ < 0) {
    running_ = false;
    return;
  }
  proxy_ = std::thread([this] { proxy_loop(); });
}

void DockerEngine::proxy_loop() {
  const auto engine = dir_.path() / "engine.sock";
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(relay, c, engine).detach();
  }
}

int DockerEngine::docker(const std::string& args) const {
  const std::string cmd = fmt::format("/usr/bin/docker -H unix://{} {} >/dev/null 2>&1",
                                      (dir_.path() / "engine.sock").string(), args);
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

DockerEngine::~DockerEngine() {
  stop_ = true;
  if (proxy_.joinable()) proxy_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
  }
  ::umount2((dir_.path() / "exec/netns/default").c_str(), MNT_DETACH);
}

}  // namespace tarn::test
