#include "support/dockerd_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "support/command_output.hpp"

extern char** environ;

namespace tarn::test {
namespace {

constexpr const char* kDockerd = "/usr/sbin/dockerd";

int unix_listen(const std::filesystem::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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

// Every descriptor here is a socket. A peer that went away (a test that stopped reading a
// followed log) must fail the write, not raise SIGPIPE in the test process.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<std::size_t> content_length(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Holds a connection without answering until the client goes away or the proxy stops.
void hold(int client, const std::atomic<bool>& stop) {
  char buf[4096];
  while (!stop) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(client, buf, sizeof buf) <= 0) break;
  }
}

// Waits while a held text matches the request line; false when the client went away or the
// proxy stops meanwhile. Looks without reading: the request goes on whole once released.
bool wait_while_held(int client, const std::string& line, ProxyHooks& hooks,
                     const std::atomic<bool>& stop) {
  for (;;) {
    {
      std::lock_guard l(hooks.m);
      if (std::none_of(hooks.held.begin(), hooks.held.end(),
                       [&](const std::string& h) { return line.find(h) != std::string::npos; })) {
        return true;
      }
    }
    if (stop) return false;
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::recv(client, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// One client connection: the request head gets its version prefix rewritten, the hooks
// are applied, then bytes flow both ways until either side closes.
void relay(int client, std::filesystem::path engine, std::shared_ptr<ProxyHooks> hooks,
           const std::atomic<bool>* stop) {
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
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::string original_line = [&] {
    std::string l = line;
    if (auto at = l.find(" /v1.41/"); at != std::string::npos) l.replace(at, 8, " /v1.45/");
    return l;
  }();
  {
    std::lock_guard l(hooks->m);
    hooks->arrived.push_back(original_line);
  }
  if (!wait_while_held(client, original_line, *hooks, *stop)) {
    ::close(client);
    return;
  }
  std::optional<ProxyHooks::Hook> hook;
  {
    std::lock_guard l(hooks->m);
    for (const auto& h : hooks->hooks) {
      if (original_line.find(h.match) != std::string::npos) {
        hook = h;
        break;
      }
    }
  }
  if (hook && hook->kind == ProxyHooks::Kind::Record) {
    const std::size_t body_at = head.find("\r\n\r\n") + 4;
    const std::size_t want = content_length(head).value_or(0);
    while (head.size() - body_at < want) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::lock_guard l(hooks->m);
    hooks->recorded.emplace_back(original_line, head.substr(body_at));
  } else if (hook && hook->kind == ProxyHooks::Kind::Stall) {
    hold(client, *stop);
    ::close(client);
    return;
  } else if (hook && hook->kind == ProxyHooks::Kind::Answer) {
    const std::string answer = fmt::format(
        "HTTP/1.1 {} Hooked\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        hook->status, hook->body.size(), hook->body);
    write_all(client, answer.data(), answer.size());
    ::close(client);
    return;
  }
  int up = unix_connect(engine);
  if (up < 0 || !write_all(up, head.data(), head.size())) {
    ::close(client);
    if (up >= 0) ::close(up);
    return;
  }
  // No limit on silence: the engine may rightly say nothing for a long time (a stop or
  // restart waits up to the grace period the worker asked for, 30 s, before it kills), and
  // a proxy that gave up first would look to the worker like an engine that hung up. The
  // relay ends when either side closes, at the latest when the engine is stopped.
  pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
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

bool engine_answers(const std::filesystem::path& engine_socket) {
  int fd = unix_connect(engine_socket);
  if (fd < 0) return false;
  const char ping[] = "GET /_ping HTTP/1.0\r\n\r\n";
  char buf[256] = {};
  const bool ok = write_all(fd, ping, sizeof ping - 1) && ::read(fd, buf, sizeof buf - 1) > 0 &&
                  std::strstr(buf, "200 OK");
  ::close(fd);
  return ok;
}

// dockerd with its sockets, exec root, pid file and log in `dir` and its data under
// `data_root`; 30 s to answer. `detach`: in a session of its own with no terminal input,
// to outlive the process that started it. Its pid (-1 when it did not start) and whether it
// answers.
std::pair<pid_t, bool> start_dockerd(const std::filesystem::path& dir,
                                     const std::filesystem::path& data_root,
                                     const std::string& bridge_cidr, bool detach) {
  const std::string host = fmt::format("unix://{}", (dir / "engine.sock").string());
  std::vector<std::string> args = {
      kDockerd,
      "--data-root=" + data_root.string(),
      "--exec-root=" + (dir / "exec").string(),
      "--pidfile=" + (dir / "dockerd.pid").string(),
      "-H",
      host,
      "--iptables=false",
      "--ip6tables=false",
      "--ip-forward=false",
      bridge_cidr.empty() ? std::string("--bridge=none") : "--bip=" + bridge_cidr,
      "--storage-driver=vfs"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (dir / "dockerd.log").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (detach) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kDockerd, &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {-1, false};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (engine_answers(dir / "engine.sock")) return {pid, true};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {pid, false};
}

// Whether the process is there and not a zombie. A child of this process that ended is
// reaped here first; the shared engine, whose starter has ended, belongs to init, which may
// leave it a zombie for a while.
bool alive(pid_t pid) {
  ::waitpid(pid, nullptr, WNOHANG);
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state != "Z";
}

// Ends a dockerd: its containers first (running ones would hold its shutdown for their stop
// timeouts), then SIGTERM, SIGKILL after 10 s.
void stop_dockerd(pid_t pid, const std::filesystem::path& dir) {
  if (pid <= 1) return;
  const std::string cli = "/usr/bin/docker -H unix://" + (dir / "engine.sock").string();
  const std::string rm = cli + " ps -aq | xargs -r " + cli + " rm -f >/dev/null 2>&1";
  [[maybe_unused]] const int rc = std::system(rm.c_str());
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (alive(pid)) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 100 && alive(pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ::umount2((dir / "exec/netns/default").c_str(), MNT_DETACH);
}

// Writes the busybox root file system (see kBusyboxImage) as a tar at `tar`, working in
// `work`.
bool write_busybox_tar(const std::filesystem::path& work, const std::filesystem::path& tar) {
  if (::access("/bin/busybox", X_OK) != 0) return false;
  const auto root = work / "busybox-rootfs";
  std::filesystem::create_directories(root / "bin");
  std::filesystem::copy_file("/bin/busybox", root / "bin/busybox",
                             std::filesystem::copy_options::overwrite_existing);
  write_text(root / "loop", "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 1; done\n");
  write_text(root / "gen", "#!/bin/sh\nhead -c \"$1\" /dev/zero | tr '\\000' a\n");
  write_text(root / "entry",
             "#!/bin/sh\n"
             "if [ \"$TARN_ROLE\" = proxy ]; then\n"
             "  if [ -n \"$TEST_IGNORE_TERM\" ]; then trap '' TERM; else trap 'exit 0' TERM; fi\n"
             "  mkdir -p /run/tarn-proxy\n"
             "  echo 'proxy generation up'\n"
             "  if [ \"${TEST_READY_DELAY:-0}\" != never ]; then\n"
             "    sleep \"${TEST_READY_DELAY:-0}\"; touch /run/tarn-proxy/ready\n"
             "  fi\n"
             "  while :; do sleep 1; done\n"
             "fi\n"
             "if [ -n \"$TEST_SAY\" ]; then echo \"$TEST_SAY\" | tr '|' '\\n' >&2; fi\n"
             "mkdir -p /www\n"
             "ln -sf \"${TEST_DATA_DIR:-/data}/healthy\" /www/health\n"
             "ln -sf \"${TEST_DATA_DIR:-/data}/v1\" /www/v1\n"
             "if [ -n \"$TEST_BIND_FILE\" ]; then\n"
             "  while [ ! -e \"$TEST_BIND_FILE\" ]; do sleep 0.1; done\n"
             "fi\n"
             "exec httpd -f -p \"${TEST_HTTP_PORT:-8001}\" -h /www\n");
  // The applet links are made here rather than by a shell loop: a process per link was
  // hundreds of processes for every engine a test starts, a sixth of a namespace test's CPU
  // time.
  const auto [applets, listed] = command_output("/bin/busybox --list");
  if (listed != 0) return false;
  for (std::size_t at = 0; at < applets.size();) {
    const auto end = std::min(applets.find('\n', at), applets.size());
    const std::string applet = applets.substr(at, end - at);
    at = end + 1;
    if (applet.empty() || applet.find('/') != std::string::npos) continue;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(root / "bin" / applet, ec))) {
      std::filesystem::create_symlink("busybox", root / "bin" / applet, ec);
      if (ec) return false;
    }
  }
  const std::string script = fmt::format("cd {0} && chmod 755 loop gen entry && tar -cf {1} . ",
                                         root.string(), tar.string());
  return std::system(script.c_str()) == 0;
}

// The client's exit status; a failure shows the client's own words on the test's standard
// error, so that a failed step says why.
int run_docker(const std::filesystem::path& engine_socket, const std::string& args) {
  char err_path[] = "/tmp/tarn-docker-err-XXXXXX";
  const int err_fd = ::mkstemp(err_path);
  if (err_fd >= 0) ::close(err_fd);
  const std::string err = err_fd >= 0 ? std::string(err_path) : std::string("/dev/null");
  const std::string cmd = fmt::format("/usr/bin/docker -H unix://{} {} >/dev/null 2>{}",
                                      engine_socket.string(), args, err);
  const int st = std::system(cmd.c_str());
  const int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  if (err_fd >= 0) {
    if (status != 0) {
      std::ifstream in(err);
      const std::string said((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      std::fprintf(stderr, "[docker] %s: exit %d: %s\n", args.c_str(), status, said.c_str());
    }
    ::unlink(err_path);
  }
  return status;
}

bool import_busybox(const std::filesystem::path& engine_socket, const std::filesystem::path& tar) {
  return run_docker(engine_socket, fmt::format("import {} {}", tar.string(), kBusyboxImage)) == 0;
}

bool import_app(const std::filesystem::path& engine_socket, const std::filesystem::path& tar) {
  return run_docker(engine_socket, fmt::format("import -c 'CMD [\"/entry\"]' {} {}", tar.string(),
                                               kAppImage)) == 0;
}

// The shared engine's record: its dockerd's pid and its directory (sockets, log, exec root;
// the data root lies under the build tree's test temp directory).
struct SharedEngineState {
  pid_t pid = -1;
  std::filesystem::path dir;
};

std::filesystem::path shared_engine_state_file() {
  return std::filesystem::path(TARN_BINARY_DIR) / "docker-peer.state";
}

std::filesystem::path shared_engine_data_root() {
  return std::filesystem::path(TARN_BINARY_DIR) / "Testing/Temporary/docker-peer";
}

// The shared engine's lock: every test using the engine holds it shared for as long as it
// does, and the fixture holds it alone while it starts or stops the engine. A start or stop
// that overlaps the tests (a second ctest run on the same tree, a repeated fixture) would
// otherwise take the engine, its socket or its data away under a test's feet, whose docker
// commands then fail with "Cannot connect to the Docker daemon". -1 when it cannot be had.
int lock_shared_engine(int how) {
  const auto path = shared_engine_state_file().string() + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  while (::flock(fd, how) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<SharedEngineState> read_shared_engine_state() {
  std::ifstream f(shared_engine_state_file());
  SharedEngineState s;
  std::string dir;
  if (!(f >> s.pid >> dir) || s.pid <= 1 || dir.empty()) return std::nullopt;
  s.dir = dir;
  return s;
}

}  // namespace

DockerEngine::DockerEngine(EngineOptions options) {
  if (options.shared && options.bridge_cidr.empty()) {
    shared_lock_ = lock_shared_engine(LOCK_SH);
    if (auto s = read_shared_engine_state();
        shared_lock_ >= 0 && s && engine_answers(s->dir / "engine.sock")) {
      engine_socket_ = s->dir / "engine.sock";
      shared_ = running_ = busybox_ = app_ = true;
    } else if (shared_lock_ >= 0) {
      ::close(shared_lock_);
      shared_lock_ = -1;
    }
  }
  if (!shared_) start_private(options);
  if (!running_) return;
  listen_fd_ = unix_listen(socket());
  if (listen_fd_ < 0) {
    running_ = false;
    return;
  }
  proxy_ = std::thread([this] { proxy_loop(); });
}

void DockerEngine::start_private(const EngineOptions& options) {
  if (::access(kDockerd, X_OK) != 0) return;
  const auto [pid, answers] =
      start_dockerd(dir_.path(), dir_.path() / "data", options.bridge_cidr, false);
  pid_ = pid;
  running_ = answers;
}

void DockerEngine::proxy_loop() {
  const auto engine = engine_socket_;
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(relay, c, engine, hooks_, &stop_).detach();
  }
}

int DockerEngine::docker(const std::string& args) const {
  return run_docker(engine_socket_, args);
}

std::string DockerEngine::docker_output(const std::string& args) const {
  const std::string cmd =
      fmt::format("/usr/bin/docker -H unix://{} {} 2>/dev/null", engine_socket_.string(), args);
  std::string out = command_output(cmd).first;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

bool DockerEngine::busybox_image() {
  if (busybox_) return true;
  if (!running_) return false;
  const auto tar = dir_.path() / "busybox.tar";
  busybox_ = write_busybox_tar(dir_.path(), tar) && import_busybox(engine_socket_, tar);
  return busybox_;
}

bool DockerEngine::app_image() {
  if (app_) return true;
  if (!busybox_image()) return false;
  app_ = import_app(engine_socket_, dir_.path() / "busybox.tar");
  return app_;
}

std::string DockerEngine::name(std::string_view base) const {
  // Fixed width, so that one process's mark is never part of another's.
  return fmt::format("{}-{:07}", base, ::getpid());
}

void DockerEngine::record(const std::string& match) {
  std::lock_guard l(hooks_->m);
  hooks_->hooks.push_back({match, ProxyHooks::Kind::Record, 0, {}});
}

void DockerEngine::stall(const std::string& match) {
  std::lock_guard l(hooks_->m);
  hooks_->hooks.push_back({match, ProxyHooks::Kind::Stall, 0, {}});
}

void DockerEngine::answer(const std::string& match, unsigned status, const std::string& body) {
  std::lock_guard l(hooks_->m);
  hooks_->hooks.push_back({match, ProxyHooks::Kind::Answer, status, body});
}

void DockerEngine::clear_hooks() {
  std::lock_guard l(hooks_->m);
  hooks_->hooks.clear();
}

void DockerEngine::hold_requests(std::vector<std::string> matches) {
  std::lock_guard l(hooks_->m);
  hooks_->held = std::move(matches);
}

std::vector<std::string> DockerEngine::recorded_bodies(const std::string& match) const {
  std::lock_guard l(hooks_->m);
  std::vector<std::string> out;
  for (const auto& [line, body] : hooks_->recorded) {
    if (line.find(match) != std::string::npos) out.push_back(body);
  }
  return out;
}

std::size_t DockerEngine::arrivals(const std::string& match) const {
  std::lock_guard l(hooks_->m);
  return static_cast<std::size_t>(std::count_if(
      hooks_->arrived.begin(), hooks_->arrived.end(),
      [&](const std::string& line) { return line.find(match) != std::string::npos; }));
}

std::vector<std::string> DockerEngine::recorded_lines(const std::string& match) const {
  std::lock_guard l(hooks_->m);
  std::vector<std::string> out;
  for (const auto& [line, body] : hooks_->recorded) {
    if (line.find(match) != std::string::npos) out.push_back(line);
  }
  return out;
}

DockerEngine::~DockerEngine() {
  if (shared_) {
    // Only this test's containers: others are still using the engine.
    docker(fmt::format("ps -aq --filter name={} | xargs -r /usr/bin/docker -H unix://{} rm -f",
                       name(""), engine_socket_.string()));
  }
  if (shared_lock_ >= 0) ::close(shared_lock_);
  stop_ = true;
  if (proxy_.joinable()) proxy_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!shared_) stop_dockerd(pid_, dir_.path());
}

namespace {

bool start_shared_engine_locked();
void stop_shared_engine_locked();

}  // namespace

bool start_shared_engine() {
  // Waits for every test still using an earlier engine: none is taken from under it.
  const int lock = lock_shared_engine(LOCK_EX);
  stop_shared_engine_locked();
  const bool ready = start_shared_engine_locked();
  if (lock >= 0) ::close(lock);
  return ready;
}

void stop_shared_engine() {
  // Waits for every test still using the engine.
  const int lock = lock_shared_engine(LOCK_EX);
  stop_shared_engine_locked();
  if (lock >= 0) ::close(lock);
}

namespace {

bool start_shared_engine_locked() {
  if (::access(kDockerd, X_OK) != 0) return false;
  char tmpl[] = "/tmp/tarn-dockerd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  SharedEngineState s{-1, tmpl};
  std::error_code ec;
  std::filesystem::remove_all(shared_engine_data_root(), ec);
  std::filesystem::create_directories(shared_engine_data_root(), ec);
  const auto [pid, answers] = start_dockerd(s.dir, shared_engine_data_root(), "", true);
  s.pid = pid;
  const auto tar = s.dir / "busybox.tar";
  const auto sock = s.dir / "engine.sock";
  bool ready = answers && write_busybox_tar(s.dir, tar) && import_busybox(sock, tar) &&
               import_app(sock, tar);
  if (ready) {
    std::ofstream f(shared_engine_state_file());
    f << s.pid << ' ' << s.dir.string() << '\n';
    ready = static_cast<bool>(f);
  }
  if (!ready) {
    stop_dockerd(s.pid, s.dir);
    std::filesystem::remove_all(s.dir, ec);
    std::filesystem::remove_all(shared_engine_data_root(), ec);
  }
  return ready;
}

void stop_shared_engine_locked() {
  std::error_code ec;
  if (auto s = read_shared_engine_state()) {
    // A pid that no longer names this engine (another run's dockerd may have it now) is
    // left alone.
    // read_text: a process that ends while its file is read must not throw.
    const std::string args = read_text("/proc/" + std::to_string(s->pid) + "/cmdline");
    if (args.find("--exec-root=" + (s->dir / "exec").string() + '\0') != std::string::npos) {
      stop_dockerd(s->pid, s->dir);
    }
    std::filesystem::remove_all(s->dir, ec);
  }
  std::filesystem::remove(shared_engine_state_file(), ec);
  std::filesystem::remove_all(shared_engine_data_root(), ec);
}

}  // namespace

}  // namespace tarn::test
