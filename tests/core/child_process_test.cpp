#include "core/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

TEST(ChildProcess, DrainsBothPipesTogetherSoNeitherStallsTheChild) {
  // 1 MiB on each stream: far more than a pipe holds, written alternately.
  auto child =
      spawn_child(shell("i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                        "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; exit 3"));
  ASSERT_TRUE(child) << child.error();
  auto got = collect_child_output(*child, Clock::now() + 20s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->out, std::string(1 << 20, 'o'));
  EXPECT_EQ(got->err, std::string(1 << 20, 'e'));
  ASSERT_TRUE(got->status);
  EXPECT_EQ(got->status->to_string(), "exit status: 3");
}

TEST(ChildProcess, PastTheDeadlineTheChildIsKilledAndReaped) {
  // The deadline runs from when the child has written its line (the marker follows it), so
  // that a loaded machine's slow start cannot leave the output empty.
  test::TempDir dir;
  const auto marker = dir / "started";
  auto child = spawn_child(shell("echo started; : > '" + marker.string() + "'; exec sleep 30"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(marker); }));
  const auto t0 = Clock::now();
  auto got = collect_child_output(*child, Clock::now() + 300ms);
  ASSERT_TRUE(got) << got.error();
  EXPECT_LT(Clock::now() - t0, 20s) << "not after the child's 30 s";
  EXPECT_FALSE(got->status);
  EXPECT_EQ(got->out, "started\n");
  ASSERT_TRUE(child->process.status());
  EXPECT_EQ(child->process.status()->signal, SIGKILL);
  EXPECT_FALSE(child->process.signal(SIGTERM));  // reaped: never signals a reused id
}

TEST(ChildProcess, StandardInputIsNullUnlessInherited) {
  SpawnOptions o;
  o.program = "cat";
  auto child = spawn_child(o);
  ASSERT_TRUE(child) << child.error();
  auto got = collect_child_output(*child, Clock::now() + 10s);
  ASSERT_TRUE(got && got->status);
  EXPECT_EQ(got->out, "");
  EXPECT_TRUE(got->status->exited);
}

TEST(ChildProcess, ProgramIsSearchedInTheChildsOwnPath) {
  test::TempDir dir;
  test::write_text(dir / "only-here", "#!/bin/sh\necho \"$1 $HOME\"\n");
  ::chmod((dir / "only-here").c_str(), 0755);
  SpawnOptions o;
  o.program = "only-here";
  o.args = {"a b"};
  o.env = EnvPairs{{"PATH", "/nonexistent:" + dir.path().string()}, {"HOME", "/h"}};
  auto child = spawn_child(o);
  ASSERT_TRUE(child) << child.error();
  auto got = collect_child_output(*child, Clock::now() + 10s);
  ASSERT_TRUE(got && got->status);
  EXPECT_EQ(got->out, "a b /h\n");

  o.env = EnvPairs{{"PATH", "/nonexistent"}};
  auto missing = spawn_child(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ChildProcess, NewProcessGroupIsLedByTheChild) {
  SpawnOptions o = shell("exec sleep 30");
  o.new_process_group = true;
  auto child = spawn_child(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->process.pid()), child->process.pid());
  EXPECT_FALSE(child->process.try_wait().value());
  ASSERT_EQ(::kill(-child->process.pid(), SIGTERM), 0);
  auto ended = child->process.wait_until(Clock::now() + 10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGTERM);
}

TEST(ChildProcess, RefusesNulBytesInsteadOfCuttingArguments) {
  SpawnOptions o = shell(std::string("echo a\0b", 8));
  auto child = spawn_child(o);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "nul byte found in provided data");
}

// The runtime wait on the pidfd: the status once the child ends (a kill included), a
// bound that passes first leaves the child running, and a child already reaped answers its
// kept status.
TEST(ChildProcess, RuntimeWaitFollowsThePidfd) {
  auto quick = spawn_child(shell("exit 3"));
  auto slow = spawn_child(shell("exec sleep 30"));
  ASSERT_TRUE(quick && slow);
  test::run([&]() -> rt::Awaitable<void> {
    auto ended = co_await wait_child_end(quick->process);
    EXPECT_EQ(ended.value().to_string(), "exit status: 3");
    auto again = co_await wait_child_exit(quick->process, 1s);
    EXPECT_EQ(again.value().to_string(), "exit status: 3");

    auto bounded = co_await wait_child_exit(slow->process, 20ms);
    EXPECT_FALSE(bounded.has_value()) << "the bound passed first";
    EXPECT_FALSE(slow->process.status().has_value()) << "the child is left running";
    EXPECT_TRUE(slow->process.signal(SIGKILL));
    auto killed = co_await wait_child_end(slow->process);
    EXPECT_EQ(killed.value().to_string(), "signal: 9");
  }());
}

// A program awaited in the runtime holds no thread: its output and exit status come back
// while every waited and detached thread the runtime has is held by a job that waits.
TEST(ChildProcess, AProgramIsAwaitedWithoutAThread) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  rt::Runtime runtime(1, 1, 1);
  auto hold = [release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  };
  runtime.post_blocking(hold);
  runtime.post_detached(hold);
  auto run =
      runtime.block_on(run_captured_async("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}));
  release->store(true);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  auto missing = runtime.block_on(run_captured_async("/nonexistent/program", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

// A caller that stops waiting leaves the program to run on to its end, read and reaped (no
// zombie); a program still running when the runtime ends is killed with its group.
TEST(ChildProcess, AnAwaitedProgramOutlivesItsCallerButNotTheRuntime) {
  test::TempDir dir;
  const auto go = dir / "go";
  const auto pid_file = dir / "pid";
  const auto group_file = dir / "group";
  auto read_pid = [](const std::filesystem::path& p) {
    for (int i = 0; i < 6000 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(10ms);
    return static_cast<pid_t>(std::stoi(test::read_text(p)));
  };
  auto gone = [](pid_t pid) {
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty();
  };
  {
    rt::Runtime runtime(1);
    const std::string script = "echo $$ > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
                               ".tmp " + pid_file.string() + "; while [ ! -e " + go.string() +
                               " ]; do sleep 0.05; done";
    auto aborted =
        runtime.block_on(rt::timeout(50ms, run_captured_async("/bin/sh", {"-c", script})));
    EXPECT_FALSE(aborted.has_value());
    const pid_t program = read_pid(pid_file);
    EXPECT_FALSE(gone(program)) << "the program ended with its caller";
    test::write_text(go, "");
    EXPECT_TRUE(test::eventually([&] { return gone(program); }))
        << "the program was not reaped once it ended";
  }
  auto runtime = std::make_unique<rt::Runtime>(1);
  const std::string forever = "sleep 300 & echo $! > " + group_file.string() + ".tmp; mv " +
                              group_file.string() + ".tmp " + group_file.string() + "; echo $$ > " +
                              pid_file.string() + ".tmp; mv " + pid_file.string() + ".tmp " +
                              pid_file.string() + "; wait";
  std::filesystem::remove(pid_file);
  pid_t leader = 0;
  pid_t member = 0;
  {
    // The handle goes first: it shares the runtime's executor.
    auto started = rt::spawn(runtime->executor(), run_captured_async("/bin/sh", {"-c", forever}));
    leader = read_pid(pid_file);
    member = read_pid(group_file);
  }
  runtime.reset();
  // The runtime killed the group and left the leader unreaped: this process is its parent.
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(test::eventually([&] {
    const std::string stat = test::read_text("/proc/" + std::to_string(member) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "a program of the group outlived the runtime";
}

// A group leader dropped unreaped takes its whole group along, even after the leader itself
// exited (a zombie still holds the group's id); a reaped one is left alone.
TEST(ChildProcess, GroupLeaderGuardKillsTheGroupWhenDroppedUnreaped) {
  test::TempDir dir;
  const auto pid_file = dir / "grandchild";
  for (const bool leader_exits : {false, true}) {
    SCOPED_TRACE(leader_exits);
    SpawnOptions o =
        shell("sleep 300 & echo $! > " + pid_file.string() + ".tmp; mv " + pid_file.string() +
              ".tmp " + pid_file.string() + (leader_exits ? "; exit 0" : "; wait"));
    o.new_process_group = true;
    auto child = spawn_child(o);
    ASSERT_TRUE(child);
    pid_t grandchild = 0;
    {
      GroupLeaderGuard guard(std::move(child->process));
      for (int i = 0; i < 6000 && !std::filesystem::exists(pid_file); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      grandchild = std::stoi(test::read_text(pid_file));
      EXPECT_EQ(::kill(grandchild, 0), 0);
    }
    std::filesystem::remove(pid_file);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      const std::string stat = test::read_text("/proc/" + std::to_string(grandchild) + "/stat");
      gone = stat.empty() || stat.find(") Z ") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
  }

  auto quick = spawn_child(shell("exit 0"));
  ASSERT_TRUE(quick);
  GroupLeaderGuard reaped(std::move(quick->process));
  ASSERT_TRUE(reaped.process().wait_until(Clock::now() + 10s).value());
  reaped.kill_group();
  EXPECT_EQ(reaped.process().status()->code, 0);
}

// A file run through its descriptor: the file opened is the one that runs, whatever its path
// names by then, in a group of its own, with the worker's ignored signals back at default.
TEST(ChildProcess, ADescriptorRunsTheFileItNamesNotWhatThePathNamesNow) {
  test::TempDir dir;
  const auto path = dir / "tool";
  test::write_text(path,
                   "#!/bin/sh\necho \"opened $1\"\n"
                   "echo \"group $(cut -d' ' -f5 /proc/$$/stat) of $$\"\n"
                   "grep SigIgn /proc/$$/status >&2\n");
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Another file takes the path before the run.
  test::write_text(dir / "other", "#!/bin/sh\necho other\n");
  ASSERT_EQ(::chmod((dir / "other").c_str(), 0700), 0);
  std::filesystem::rename(dir / "other", path);

  SpawnOptions o;
  o.program = "tool";  // argv[0] only: never looked up
  o.args = {"arg"};
  o.program_fd = fd.get();
  o.new_process_group = true;
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
  auto child = spawn_child(o);
  ::sigaction(SIGUSR2, &before, nullptr);
  ASSERT_TRUE(child) << child.error();
  auto got = collect_child_output(*child, Clock::now() + 20s);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->status);
  EXPECT_EQ(got->status->to_string(), "exit status: 0") << got->err;
  const std::string pid = std::to_string(child->process.pid());
  EXPECT_EQ(got->out, "opened arg\ngroup " + pid + " of " + pid + "\n");
  EXPECT_EQ(got->err, "SigIgn:\t0000000000000000\n");
}

// The exec's own failure reaches the caller as the spawn's error, the child reaped: a file
// still open for writing is refused by the kernel.
TEST(ChildProcess, ADescriptorThatCannotRunIsTheSpawnsError) {
  test::TempDir dir;
  const auto path = dir / "busy";
  UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700));
  ASSERT_TRUE(writer);
  const std::string text = "#!/bin/sh\nexit 0\n";
  ASSERT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  SpawnOptions o;
  o.program = "busy";
  o.program_fd = fd.get();
  auto busy = spawn_child(o);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "Text file busy (os error 26)");

  writer.reset();
  auto ran = spawn_child(o);
  ASSERT_TRUE(ran) << ran.error();
  auto got = collect_child_output(*ran, Clock::now() + 20s);
  ASSERT_TRUE(got && got->status);
  EXPECT_EQ(got->status->to_string(), "exit status: 0");
}

// Whether a child has ended, asked without reaping it: its id stays reserved.
TEST(ChildProcess, HasEndedLeavesTheChildUnreaped) {
  auto child = spawn_child(shell("exec sleep 30"));
  auto quick = spawn_child(shell("exit 4"));
  ASSERT_TRUE(child && quick);
  EXPECT_FALSE(child->process.has_ended());
  const auto end = Clock::now() + 20s;
  while (!quick->process.has_ended() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(quick->process.has_ended());
  EXPECT_FALSE(quick->process.status().has_value());
  EXPECT_EQ(::kill(quick->process.pid(), 0), 0) << "a zombie until it is reaped";
  EXPECT_EQ(quick->process.try_wait().value()->to_string(), "exit status: 4");
  EXPECT_TRUE(quick->process.has_ended());
  ASSERT_TRUE(child->process.kill_and_reap());
}

TEST(ExitStatus, DisplaysExitCodesAndSignals) {
  struct Case {
    ExitStatus status;
    std::string_view text;
  };
  for (const Case& c :
       std::initializer_list<Case>{{{true, 0, 0, false}, "exit status: 0"},
                                   {{true, 1, 0, false}, "exit status: 1"},
                                   {{false, 0, 9, false}, "signal: 9"},
                                   {{false, 0, 11, true}, "signal: 11 (core dumped)"}}) {
    EXPECT_EQ(c.status.to_string(), c.text);
  }
}

TEST(ProcessStartTicks, CountsFieldsAfterTheCommandName) {
  struct Case {
    std::string_view stat;
    std::optional<std::uint64_t> ticks;
  };
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4711 20 21";
  const std::string odd = "7 (a) b (c) d)" + tail;
  const std::string plain = "7 (sleep)" + tail;
  for (const Case& c : std::initializer_list<Case>{{plain, 4711},
                                                   {odd, 4711},
                                                   {"7 (sleep) S 1 2", std::nullopt},
                                                   {"no parenthesis", std::nullopt}}) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(parse_stat_start_ticks(c.stat), c.ticks);
  }
  EXPECT_TRUE(process_start_ticks(::getpid()));
  EXPECT_FALSE(process_start_ticks(0x7ffffff0));
}

// A process reaped between the open of its stat file and the read fails the read (ESRCH):
// the answer is "no such process", never an exception. Children are reaped by a second thread
// while this one reads, which lands in that window many times over in a few hundred rounds.
TEST(ProcessStartTicks, AProcessEndingWhileItIsReadIsNoAnswerNotAThrow) {
  int answered = 0;
  for (int round = 0; round < 400; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    std::atomic<bool> reaped{false};
    std::thread reaper([&] {
      ::usleep(static_cast<useconds_t>(round % 50));
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    });
    std::string thrown;
    while (!reaped) {
      try {
        if (process_start_ticks(pid)) ++answered;
      } catch (const std::exception& e) {
        thrown = e.what();
      }
    }
    reaper.join();
    ASSERT_EQ(thrown, "") << "round " << round;
  }
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace tarn::core
