#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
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

// What the forked child needs, all of it prepared before the fork: between fork and exec the
// child of a threaded process may only make async-signal-safe calls (no allocation).
struct ForkPlan {
  int program_fd = -1;
  int in = -1;  // /dev/null, or -1 for the worker's own standard input
  int out = -1;
  int err = -1;
  int report = -1;  // close-on-exec: the child's errno before exec, else nothing
  int fd_limit = 0;
  bool new_group = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// A descriptor at `lowest` or above (a copy, close-on-exec, when it was lower).
int at_or_above(int fd, int lowest) {
  return fd >= lowest ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
}

// `fd` as `target`, open across exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

void close_from(unsigned first, unsigned last, int limit) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < static_cast<unsigned>(limit); ++fd) ::close(fd);
}

[[noreturn]] void exec_in_child(const ForkPlan& p) {
  int report = p.report;
  auto fail = [&report] {
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  // Signal dispositions and the mask are the worker's business, not the child's.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (p.new_group && ::setpgid(0, 0) != 0) fail();
  // Everything moves above 3 first, so that placing 0-3 overwrites nothing still needed.
  report = at_or_above(report, 4);
  const int program = at_or_above(p.program_fd, 4);
  const int in = p.in >= 0 ? at_or_above(p.in, 4) : -1;
  const int out = p.out >= 0 ? at_or_above(p.out, 4) : -1;
  const int err = p.err >= 0 ? at_or_above(p.err, 4) : -1;
  if (report < 0 || program < 0 || (p.in >= 0 && in < 0) || (p.out >= 0 && out < 0) ||
      (p.err >= 0 && err < 0)) {
    fail();
  }
  if ((in >= 0 && !place(in, STDIN_FILENO)) || (out >= 0 && !place(out, STDOUT_FILENO)) ||
      (err >= 0 && !place(err, STDERR_FILENO)) || !place(program, 3)) {
    fail();
  }
  close_from(4, static_cast<unsigned>(report) - 1, p.fd_limit);
  close_from(static_cast<unsigned>(report) + 1, ~0U, p.fd_limit);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, 3, "", p.argv, p.envp, AT_EMPTY_PATH);
  fail();
  ::_exit(127);
}

// The descriptor's file run in a forked child; the error is the system's text.
std::expected<pid_t, std::string> fork_exec_fd(ForkPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  UniqueFd report_r(report[0]), report_w(report[1]);
  plan.report = report_w.get();
  struct rlimit files {};
  plan.fd_limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                      ? static_cast<int>(files.rlim_cur)
                      : 65536;
  // No handler of the worker may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) exec_in_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(errno_text(fork_error));
  report_w.reset();
  // The pipe closes at the exec; before it, the child writes why it could not get there.
  int child_error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_r.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(errno_text(got == sizeof child_error ? child_error : EIO));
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

bool ChildProcess::has_ended() const {
  if (status_) return true;
  if (pid_ <= 0) return false;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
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
  std::expected<std::string, int> resolved = o.program;
  if (o.program_fd < 0) resolved = resolve_program(o.program, path);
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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(o.program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* child_env = o.env ? envp.data() : environ;

  if (o.program_fd >= 0) {
    UniqueFd null_in;
    if (o.stdin_null) {
      null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!null_in) return std::unexpected(errno_text(errno));
    }
    ForkPlan plan;
    plan.program_fd = o.program_fd;
    plan.in = null_in.get();
    plan.out = out_w.get();
    plan.err = err_w.get();
    plan.new_group = o.new_process_group;
    plan.argv = argv.data();
    plan.envp = child_env;
    auto forked = fork_exec_fd(plan);
    if (!forked) return std::unexpected(std::move(forked.error()));
    UniqueFd pidfd(open_pidfd(*forked));
    return SpawnedChild{ChildProcess(*forked, std::move(pidfd)), std::move(out_r),
                        std::move(err_r)};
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

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, resolved->c_str(), &setup.actions, &setup.attr, argv.data(), child_env);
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
  // A process that ends between the open and the read fails the read (ESRCH): an error
  // here, where a stream's buffer would throw.
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  return parse_stat_start_ticks(*text);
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

namespace {

// A program run by run_captured_async, owned by the task that awaits its end. When the
// runtime ends first and drops that task, the program and its group are killed and left to
// whoever reaps orphans: a process stuck in the kernel may not end even then, and nothing
// here waits for it.
struct WatchedProgram {
  ChildProcess child;
  WatchedProgram(const WatchedProgram&) = delete;
  WatchedProgram& operator=(const WatchedProgram&) = delete;
  explicit WatchedProgram(ChildProcess c) : child(std::move(c)) {}
  ~WatchedProgram() {
    if (child.status() || child.pid() <= 1) return;
    // Unreaped, the leader's id still names its group (or a zombie of it).
    ::kill(-child.pid(), SIGKILL);
  }
};

rt::Awaitable<void> read_to_end(rt::asio::posix::stream_descriptor& pipe, std::string& sink) {
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t got = co_await pipe.async_read_some(
        rt::asio::buffer(buf), rt::asio::redirect_error(rt::asio::use_awaitable, ec));
    sink.append(buf, got);
    if (ec) co_return;  // end of file, or the pipe failed: what came so far is kept
  }
}

rt::Awaitable<std::expected<CapturedRun, IoError>> watch_program(SpawnedChild child) {
  using namespace rt::asio::experimental::awaitable_operators;
  auto ex = co_await rt::asio::this_coro::executor;
  WatchedProgram program(std::move(child.process));
  rt::asio::posix::stream_descriptor out(ex, child.out.release());
  rt::asio::posix::stream_descriptor err(ex, child.err.release());
  CapturedRun run;
  // Both pipes at once: neither can fill and stall the program.
  co_await (read_to_end(out, run.out) && read_to_end(err, run.err));
  auto ended = co_await wait_child_end(program.child);
  if (!ended) co_return std::unexpected(IoError(std::move(ended.error())));
  if (ended->exited) run.exit_code = ended->code;
  co_return run;
}

}  // namespace

rt::Awaitable<std::expected<CapturedRun, IoError>> run_captured_async(
    std::string program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.new_process_group = true;
  auto child = spawn_child(o);
  if (!child) co_return std::unexpected(IoError(std::move(child.error())));
  // A task of its own, so that an aborted caller leaves the program read and reaped; its
  // handle is dropped when the caller goes.
  auto watch = rt::spawn(watch_program(std::move(*child)));
  auto done = co_await watch.join();
  if (!done) co_return std::unexpected(IoError(std::string("program watch aborted")));
  co_return std::move(*done);
}

}  // namespace tarn::core
