#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.hpp"
#include "core/util.hpp"

namespace tarn::core {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) {
  return IoError::from_errno(e).to_string();
}

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++ callers.
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int send_pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// Owns the posix_spawn attribute objects for one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

std::string ExitStatus::to_string() const {
  if (exited) return "exit status: " + std::to_string(code);
  return "signal: " + std::to_string(signal) + (core_dumped ? " (core dumped)" : "");
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::string("no child process"));
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
  status_ = ExitStatus::from_wait_status(status);
  pidfd_.reset();
  return status_;
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::wait_until(
    Clock::time_point deadline) {
  for (;;) {
    auto now = try_wait();
    if (!now || *now) return now;
    const int ms = millis_until(deadline);
    if (ms == 0) return std::optional<ExitStatus>();
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, ms) < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    } else {
      ::usleep(static_cast<useconds_t>(std::min(ms, 10) * 1000));
    }
  }
}

bool ChildProcess::signal(int sig) {
  if (status_ || pid_ <= 0) return false;
  if (pidfd_) return send_pidfd_signal(pidfd_.get(), sig) == 0;
  return ::kill(pid_, sig) == 0;
}

std::expected<ExitStatus, std::string> ChildProcess::kill_and_reap() {
  signal(SIGKILL);
  auto r = wait_until(Clock::time_point::max());
  if (!r) return std::unexpected(std::move(r.error()));
  return **r;
}

void GroupLeaderGuard::kill_group() {
  // A group id of 1 or less would reach init's group or every process on the host.
  // An exited but unreaped leader still holds its id, so its group is still this one.
  if (child_.status() || child_.pid() <= 1) return;
  ::kill(-child_.pid(), SIGKILL);
}

GroupLeaderGuard::~GroupLeaderGuard() {
  if (child_.pid() <= 0 || child_.status()) return;
  kill_group();
  (void)child_.kill_and_reap();
}

std::expected<std::string, int> resolve_program(std::string_view program,
                                                std::optional<std::string_view> path) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::string_view dirs = path ? *path : std::string_view("/bin:/usr/bin");
  int error = ENOENT;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate =
        dir.empty() ? std::string(program) : std::string(dir) + "/" + std::string(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

std::expected<SpawnedChild, std::string> spawn_child(const SpawnOptions& o) {
  // The kernel would cut an argument at a NUL byte without telling anyone.
  bool nul = has_nul(o.program);
  for (const auto& a : o.args) nul = nul || has_nul(a);
  if (o.env) {
    for (const auto& [k, v] : *o.env) nul = nul || has_nul(k) || has_nul(v);
  }
  if (nul) return std::unexpected(std::string("nul byte found in provided data"));

  std::optional<std::string_view> path;
  std::vector<std::string> env_store;
  if (o.env) {
    for (const auto& [k, v] : *o.env) {
      env_store.push_back(k + "=" + v);
      if (k == "PATH") path = v;
    }
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  auto resolved = resolve_program(o.program, path);
  if (!resolved) return std::unexpected(errno_text(resolved.error()));

  UniqueFd out_r, out_w, err_r, err_w;
  if (o.capture_output) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    out_r.reset(p[0]);
    out_w.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    err_r.reset(p[0]);
    err_w.reset(p[1]);
  }

  SpawnSetup setup;
  if (o.capture_output) {
    posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), STDERR_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (o.stdin_null) {
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Signal dispositions and the mask are the worker's business, not the child's: start it
  // with every signal at its default and none blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(o.program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &setup.actions, &setup.attr, argv.data(),
                               o.env ? envp.data() : environ);
  if (rc != 0) return std::unexpected(errno_text(rc));
  // Without a pidfd (old kernels) waits fall back to polling the process id.
  UniqueFd pidfd(open_pidfd(pid));  // close-on-exec by default
  return SpawnedChild{ChildProcess(pid, std::move(pidfd)), std::move(out_r), std::move(err_r)};
}

std::expected<CollectedOutput, std::string> collect_child_output(SpawnedChild& child,
                                                                 Clock::time_point deadline,
                                                                 bool kill_group) {
  CollectedOutput c;
  std::array<pollfd, 2> fds{{{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&c.out, &c.err};
  int open = 0;
  for (auto& f : fds) open += f.fd >= 0 ? 1 : 0;
  bool late = false;
  while (open > 0) {
    const int ms = millis_until(deadline);
    if (ms == 0) {
      late = true;
      break;
    }
    const int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (!late) {
    auto ended = child.process.wait_until(deadline);
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) {
      c.status = **ended;
      return c;
    }
  }
  if (kill_group && child.process.pid() > 0) ::kill(-child.process.pid(), SIGKILL);
  auto reaped = child.process.kill_and_reap();
  if (!reaped) return std::unexpected(std::move(reaped.error()));
  return c;
}

std::expected<CapturedRun, IoError> run_captured(const std::string& program,
                                                 const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.new_process_group = true;
  auto child = spawn_child(o);
  if (!child) return std::unexpected(IoError(std::move(child.error())));
  auto done = collect_child_output(*child, Clock::time_point::max());
  if (!done) return std::unexpected(IoError(std::move(done.error())));
  CapturedRun run{std::nullopt, std::move(done->out), std::move(done->err)};
  if (done->status && done->status->exited) run.exit_code = done->status->code;
  return run;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) {
  // The command name (field 2) may hold blanks and parentheses: count from after it.
  const auto close = stat.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(stat.substr(close + 2))};
  std::string item;
  for (int i = 0; i <= 19; ++i) {
    if (!(rest >> item)) return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
  if (ec != std::errc() || p != item.data() + item.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_stat_start_ticks(text);
}

namespace {

// Readable once the process behind the pidfd has ended.
rt::Awaitable<void> wait_pidfd_readable(int pidfd) {
  auto ex = co_await rt::asio::this_coro::executor;
  rt::asio::posix::stream_descriptor sd(ex, ::dup(pidfd));
  co_await sd.async_wait(rt::asio::posix::stream_descriptor::wait_read, rt::asio::use_awaitable);
}

}  // namespace

rt::Awaitable<std::expected<ExitStatus, std::string>> wait_child_end(ChildProcess& child) {
  for (;;) {
    auto now = child.try_wait();
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now) co_return **now;
    if (child.pidfd() >= 0) {
      co_await wait_pidfd_readable(child.pidfd());
    } else {
      co_await rt::sleep(std::chrono::milliseconds(20));
    }
  }
}

rt::Awaitable<std::optional<ExitStatus>> wait_child_exit(
    ChildProcess& child, std::chrono::steady_clock::duration limit) {
  // A child that cannot be asked (already reaped elsewhere) cannot be waited for either.
  auto now = child.try_wait();
  if (!now) co_return std::nullopt;
  if (*now) co_return **now;
  auto ended = co_await rt::timeout(limit, wait_child_end(child));
  if (!ended || !*ended) co_return std::nullopt;
  co_return **ended;
}

}  // namespace tarn::core
