// Child processes without a shell: posix_spawn with an argument vector (or, for a file held
// open, fork and execveat of the descriptor), no inherited descriptor beyond 0-2, output on
// pipes, and a pidfd that tells when the child ended (and can signal it without racing a
// reused process id).
//
//   auto child = core::spawn_child({.program = "docker", .args = {"pull", ref}});
//   auto done = core::collect_child_output(*child, deadline);   // both pipes drained
//
// Everything here blocks at most for the deadline it is given, except wait_child_exit,
// which waits on the child's pidfd in the runtime; other asynchronous callers read the
// pipes with their own reactor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/rt.hpp"
#include "core/unique_fd.hpp"

namespace tarn::core {

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); else by a signal
  int code = 0;         // the exit code when exited
  int signal = 0;       // the signal when not exited
  bool core_dumped = false;

  static ExitStatus from_wait_status(int status);
  // "exit status: 1", "signal: 9", "signal: 11 (core dumped)".
  std::string to_string() const;
};

// An owned child: its process id and a pidfd. The first wait that sees the end reaps the
// child and keeps its status; later waits answer the kept status.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 when the system gave none.
  int pidfd() const { return pidfd_.get(); }
  const std::optional<ExitStatus>& status() const { return status_; }

  // Without waiting: the status when the child has ended, nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits until the child ends or the deadline passes (nothing then).
  std::expected<std::optional<ExitStatus>, std::string> wait_until(
      std::chrono::steady_clock::time_point deadline);
  // Sends a signal to the child itself (not its group); false once it has been reaped.
  bool signal(int sig);
  // SIGKILL, then waits for the end.
  std::expected<ExitStatus, std::string> kill_and_reap();
  // Whether the child has ended, without reaping it: until it is reaped its process id (and
  // the id of a group it leads) cannot name another process.
  bool has_ended() const;

 private:
  pid_t pid_ = 0;
  UniqueFd pidfd_;
  std::optional<ExitStatus> status_;
};

// A child leading a process group of its own (spawned with new_process_group), owned so that
// neither it nor what it started in its group outlives the owner: dropped before the leader
// was reaped, the guard kills the whole group and reaps the leader.
class GroupLeaderGuard {
 public:
  explicit GroupLeaderGuard(ChildProcess child) : child_(std::move(child)) {}
  GroupLeaderGuard(GroupLeaderGuard&&) noexcept = default;
  GroupLeaderGuard& operator=(GroupLeaderGuard&&) = delete;
  ~GroupLeaderGuard();

  ChildProcess& process() { return child_; }
  // SIGKILL to the group while its leader is unreaped: until then its id cannot name another
  // group. Once reaped, nothing is signalled. Errors are ignored.
  void kill_group();

 private:
  ChildProcess child_;
};

// Waits in the runtime (on the pidfd) for the child's end: its status, the child reaped, or
// the system's error when the child cannot be waited for. Cancellation ends the wait and
// leaves the child as it is.
rt::Awaitable<std::expected<ExitStatus, std::string>> wait_child_end(ChildProcess& child);
// The same bounded by `limit`: nothing when the limit passed or the child cannot be asked.
rt::Awaitable<std::optional<ExitStatus>> wait_child_exit(ChildProcess& child,
                                                         std::chrono::steady_clock::duration limit);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  std::string program;             // a name without "/" is searched in the child's PATH
  std::vector<std::string> args;   // after the program (argv[0] is the program text)
  std::optional<EnvPairs> env;     // the child's whole environment; nothing inherits ours
  bool stdin_null = true;          // else the worker's own standard input
  bool capture_output = true;      // standard output and error on two pipes
  bool new_process_group = false;  // group id = the child's process id
  // When set, the child executes the file open on this descriptor (fork, then execveat with
  // AT_EMPTY_PATH) and `program` is only its argv[0]: a file checked through the descriptor
  // cannot be exchanged between the check and the execution by renaming a path. The file
  // must not be open for writing anywhere (the kernel refuses it with ETXTBSY). A script
  // keeps the descriptor open as its fd 3, which its interpreter reads it through.
  int program_fd = -1;
};

struct SpawnedChild {
  ChildProcess process;
  UniqueFd out;  // read ends; invalid without capture_output
  UniqueFd err;
};

// The spawn error is the system's description ("No such file or directory (os error 2)").
std::expected<SpawnedChild, std::string> spawn_child(const SpawnOptions& options);

// A program name without "/" looked up in a PATH value ("/bin:/usr/bin" when there is
// none); a name with "/" as it is.
std::expected<std::string, int> resolve_program(std::string_view program,
                                                std::optional<std::string_view> path);

struct CollectedOutput {
  std::string out;
  std::string err;
  // Nothing when the deadline passed: the child (its group, when it leads one) was then
  // killed and reaped.
  std::optional<ExitStatus> status;
};

// Reads both pipes together (neither can fill and stall the child) until both close and
// the child ends, or until the deadline.
std::expected<CollectedOutput, std::string> collect_child_output(
    SpawnedChild& child, std::chrono::steady_clock::time_point deadline, bool kill_group = false);

// The simple form: runs the program in a group of its own with standard input from
// /dev/null and waits for its end, however long it takes; a bare name is found on PATH.
struct CapturedRun {
  std::optional<int> exit_code;  // none when a signal ended it
  std::string out;
  std::string err;
};
std::expected<CapturedRun, IoError> run_captured(const std::string& program,
                                                 const std::vector<std::string>& args);
// The same awaited in the runtime, holding no thread: the pipes are read and the exit is
// awaited on the child's pidfd by a task of its own. A caller that is aborted stops waiting;
// the program runs on alone to its end, still read and reaped. A program still running when
// the runtime ends is killed with its process group (SIGKILL) and not waited for.
rt::Awaitable<std::expected<CapturedRun, IoError>> run_captured_async(
    std::string program, std::vector<std::string> args);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot); nothing when
// the process does not exist or the file cannot be read.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// The same field out of a stat line's text.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);

}  // namespace tarn::core
