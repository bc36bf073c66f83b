// The node lock on lock files in temporary directories, the node-lock step of `run` with a
// replacement's claim and takeover, and the built worker against the real lock path inside
// a private mount namespace (so that parallel test runs never see each other's lock).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/build_info.hpp"
#include "app/node_lock.hpp"
#include "core/util.hpp"
#include "selfupdate/binary_swap.hpp"
#include "selfupdate/handover/record.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/notify_receiver.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

// Checks how the worker takes its lock, refuses a second holder and passes the lock to a
// replacement process. The first tests call acquire_node_lock directly, and those on RunNodeLock
// drive the step that `run` performs, with this process playing both the old worker and its
// replacement. The rest start the built binary through run_program. Tests of the real lock path
// skip themselves in a normal run: PrivateLockNamespace starts this same test program again inside
// a mount namespace, with a variable set that lets them go ahead.
extern char** environ;

namespace tarn::app::node_lock_test {
namespace {

namespace fs = std::filesystem;
using selfupdate::HandoverEnv;
using selfupdate::HandoverRecord;
using selfupdate::HandoverState;
using test::mode_of;

// Locks taken in this process must record this pid, so the content checks compare against it.
const std::string kPid = std::to_string(::getpid());

std::string failure_text(const core::Result<NodeLock>& r) {
  return r ? std::string("acquired") : r.error().to_string();
}

// ---- acquire_node_lock --------------------------------------------------------------

TEST(NodeLock, FreshLockHoldsThePidWithMode0644) {
  test::TempDir dir;
  // The `deeper` directory does not exist yet, so this also shows that acquiring creates the
  // missing parent.
  const fs::path path = dir / "deeper" / "tarnwell-worker.lock";
  ::umask(022);
  auto lock = acquire_node_lock(path);
  ASSERT_TRUE(lock.has_value()) << failure_text(lock);
  EXPECT_EQ(test::read_text(path), kPid + "\n");
  EXPECT_EQ(mode_of(path), 0644u);
}

TEST(NodeLock, Mode0600IsRepairedAndOldContentReplaced) {
  test::TempDir dir;
  const fs::path path = dir / "tarnwell-worker.lock";
  // Deliberately longer than a pid and its newline. Writing over it without cutting the file would
  // leave a tail behind, and the exact comparison below would fail.
  test::write_text(path, "999999999999\nleftover");
  ::chmod(path.c_str(), 0600);
  auto lock = acquire_node_lock(path);
  ASSERT_TRUE(lock.has_value()) << failure_text(lock);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(test::read_text(path), kPid + "\n");
}

// Both attempts come from the same process, so the lock has to conflict between two separate opens
// and not just between two processes.
TEST(NodeLock, SecondHolderIsBusyAndLeavesTheContent) {
  test::TempDir dir;
  const fs::path path = dir / "tarnwell-worker.lock";
  auto first = acquire_node_lock(path);
  ASSERT_TRUE(first.has_value());
  // Writing does not need the lock, so the content can be swapped while `first` holds it. If the
  // refused attempt wrote its pid before it had the lock, the last check would see it.
  test::write_text(path, "12345\n");  // stands for another worker's pid
  auto second = acquire_node_lock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), core::WorkerError::Kind::NodeLockHeld);
  EXPECT_EQ(
      second.error().to_string(),
      "another tarnwell-worker process is already running (node lock: " + path.string() + ")");
  EXPECT_EQ(second.error().exit_status(), 75);
  EXPECT_EQ(test::read_text(path), "12345\n");
}

TEST(NodeLock, ReleasedWhenTheLastOwnerDropsIt) {
  test::TempDir dir;
  const fs::path path = dir / "tarnwell-worker.lock";
  // Copies of a slot share one lock. Resetting the first copy must leave the file locked, and the
  // lock goes only with the second.
  NodeLockSlot slot = make_node_lock_slot(acquire_node_lock(path).value());
  NodeLockSlot other_owner = slot;
  slot.reset();
  EXPECT_FALSE(acquire_node_lock(path).has_value());
  other_owner.reset();
  EXPECT_TRUE(acquire_node_lock(path).has_value());
}

TEST(NodeLock, UnsafeLockFilesAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table capture nothing and receive both paths
    // as arguments.
    void (*make)(const fs::path& lock, const fs::path& dir);
    std::string cause;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"symbolic link",
            [](const fs::path&lock, const fs::path&dir) {
              // The target's text is checked after the refusal, to show that nothing was written
              // or cut through the link.
              test::write_text(dir / "target", "keep me\n");
              fs::create_symlink(dir / "target", lock);
            },
            "Too many levels of symbolic links (os error 40)"},
           {"hard link",
            [](const fs::path&lock, const fs::path&dir) {
              test::write_text(lock, "");
              ::chmod(lock.c_str(), 0644);
              // The second name raises the inode's link count to two. The owner and mode are left
              // acceptable, so the link count is what gets the file refused.
              fs::create_hard_link(lock, dir / "second-name");
            },
            "lock inode must have exactly one filesystem link"},
           {"fifo", [](const fs::path&lock, const fs::path&) { ::mkfifo(lock.c_str(), 0644); },
            "lock inode is not a regular file"},
           {"foreign owner",
            [](const fs::path&lock, const fs::path&) {
              test::write_text(lock, "");
              ::chmod(lock.c_str(), 0644);
              ::chown(lock.c_str(), 65534, 65534);
            },
            "lock inode must be owned by root or the current user"},
       }) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user needs root, so without it this case cannot be set up.
    if (::geteuid() != 0 && std::string(c.name) == "foreign owner") continue;
    test::TempDir dir;
    const fs::path lock = dir / "tarnwell-worker.lock";
    c.make(lock, dir.path());
    auto r = acquire_node_lock(lock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::NodeLockFailed);
    EXPECT_EQ(r.error().to_string(),
              "cannot acquire the tarnwell-worker node lock at " + lock.string() + ": " + c.cause);
    EXPECT_EQ(r.error().exit_status(), 1);
    // Only the symbolic link case creates this file.
    if (fs::exists(dir / "target")) {
      EXPECT_EQ(test::read_text(dir / "target"), "keep me\n");
    }
  }
  // A bare file name has an empty parent path. It is refused before there is any directory to
  // create or open.
  auto no_parent = acquire_node_lock("tarnwell-worker.lock");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().to_string(),
            "cannot acquire the tarnwell-worker node lock at tarnwell-worker.lock: node lock path "
            "has no parent directory");
}

// ---- the node-lock step of run: decisions, claim and takeover -----------------------

class RunNodeLock : public ::testing::Test {
 protected:
  // The takeover flag is process-wide and never lowered by the worker: each test begins and
  // ends with it down.
  void SetUp() override {
    // Besides the flags, the systemd variables are cleared so that a test run started as a service
    // cannot notify the real manager. The runtime directory is pointed at this fixture's own.
    selfupdate::reset_replacement_flags_for_testing();
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("INVOCATION_ID");
    ::setenv("TARN_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    selfupdate::reset_replacement_flags_for_testing();
    // prepare_handover exports these to the whole process. Left in place, they would make later
    // tests look like replacements.
    for (const char* v :
         {"TARN_RUNTIME_DIR", selfupdate::kHandoverGenerationVar, selfupdate::kHandoverTokenVar,
          selfupdate::kHandoverGatewayPortVar, selfupdate::kHandoverOldPidVar}) {
      ::unsetenv(v);
    }
  }
  fs::path lock_path() const { return locks_ / "tarnwell-worker.lock"; }
  fs::path record_path() const { return runtime_ / selfupdate::kHandoverRecordFile; }

  // A prepared handover whose old generation is this test process, for this very
  // executable, with its environment exported as a replacement's.
  HandoverEnv prepare_handover() {
    HandoverRecord r;
    r.generation = "0123456789abcdef0123456789abcdef";
    r.token = std::string(64, 'a');
    // The claim is made by this very process, so the expected digest has to be that of the running
    // test program and not of the worker.
    r.expected_artifact_sha256 = build_info().value().artifact_sha256;
    r.old_pid = static_cast<std::uint32_t>(::getpid());
    // A pid can be used again after its process ends. Together with the start ticks it names this
    // process and no later one.
    r.old_start_ticks = selfupdate::process_start_ticks(::getpid()).value();
    r.gateway_port = 8302;
    r.old_gateway_port = 8300;
    r.created_at_ms = core::now_epoch_ms();
    r.expires_at_ms = r.created_at_ms + selfupdate::kHandoverLifetimeMs;
    // EXPECT rather than ASSERT, because a function that returns a value cannot use the fatal
    // form.
    EXPECT_TRUE(selfupdate::write_handover_record(record_path(), r));
    ::setenv(selfupdate::kHandoverGenerationVar, r.generation.c_str(), 1);
    ::setenv(selfupdate::kHandoverTokenVar, r.token.c_str(), 1);
    ::setenv(selfupdate::kHandoverGatewayPortVar, "8302", 1);
    ::setenv(selfupdate::kHandoverOldPidVar, kPid.c_str(), 1);
    // Read back from the variables just set, so the tests use what a started replacement would
    // itself parse.
    return selfupdate::read_handover_env().value();
  }

  test::TempDir locks_;
  test::TempDir runtime_;
};

TEST_F(RunNodeLock, DecisionTable) {
  // held, no handover: the guard is kept.
  {
    // The lock lives in this block's `slot` and is released at its end. The handover case that
    // follows depends on finding the lock free.
    auto slot = take_node_lock_for_run(lock_path(), std::nullopt, runtime_.path());
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE((*slot)->lock()->has_value());
    // busy, no handover: NodeLockHeld.
    auto busy = take_node_lock_for_run(lock_path(), std::nullopt, runtime_.path());
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().exit_status(), 75);
  }
  const HandoverEnv env = prepare_handover();
  // held, handover: released and refused.
  auto orphan = take_node_lock_for_run(lock_path(), env, runtime_.path());
  // A free lock means there is no old worker to take over from, so a replacement must not go on as
  // if it were a normal start.
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().to_string(), "cannot acquire the tarnwell-worker node lock at " +
                                            lock_path().string() +
                                            ": handover replacement started without a live lock "
                                            "holder");
  EXPECT_TRUE(acquire_node_lock(lock_path()).has_value());  // it was let go

  // busy, handover with a wrong token: the claim's mismatch behind NodeLockFailed.
  auto holder = acquire_node_lock(lock_path());
  ASSERT_TRUE(holder.has_value());
  HandoverEnv wrong = env;
  // Everything else in `wrong` matches the record, so the refusal can come only from the token.
  wrong.token = "not-the-token";
  auto mismatch = take_node_lock_for_run(lock_path(), wrong, runtime_.path());
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "cannot acquire the tarnwell-worker node lock at " +
                                              lock_path().string() + ": " +
                                              std::string(selfupdate::kClaimMismatch));
  EXPECT_EQ(mismatch.error().exit_status(), 1);
}

// Until the takeover has filled the slot (a minute bounds a hang).
rt::Awaitable<bool> wait_until_filled(NodeLockSlot slot) {
  // 1200 polls of 50 ms make 60 seconds.
  for (int i = 0; i < 1200; ++i) {
    // What lock() returns is a temporary that ends with the condition. It is not held across the
    // sleep, which would keep the takeover from filling the slot.
    if (slot->lock()->has_value()) co_return true;
    co_await rt::sleep(std::chrono::milliseconds(50));
  }
  co_return false;
}

// Follows a whole handover in one process: claim the record, wait while the old worker holds the
// lock, take it once released, tell the service manager, and mark the record complete.
TEST_F(RunNodeLock, ReplacementClaimsThenTakesOverWhenTheOldWorkerLetsGo) {
  const HandoverEnv env = prepare_handover();
  // Held in an optional so that the reset further down can stand for the old worker's exit at a
  // chosen moment.
  std::optional<NodeLock> old_worker(acquire_node_lock(lock_path()).value());
  test::NotifyReceiver systemd;
  std::optional<test::NotifyDatagram> mainpid, barrier;
  // The manager needs its own thread because test::run blocks this one until the takeover is done.
  // The main pid message is expected first and the barrier second.
  std::thread manager([&] {
    mainpid = systemd.receive(60000);
    barrier = systemd.receive(60000);
    if (barrier) {
      // Under systemd's barrier protocol the sender waits until the descriptor it passed is
      // closed. Keeping these open would leave the sender waiting.
      for (int fd : barrier->fds) ::close(fd);
    }
  });

  test::run([&]() -> rt::Awaitable<void> {
    auto slot = take_node_lock_for_run(lock_path(), env, runtime_.path());
    EXPECT_TRUE(slot.has_value());
    if (!slot) co_return;
    // The claim is already on disk when the call returns, although the slot is still empty:
    // claiming does not wait for the lock.
    EXPECT_EQ(selfupdate::read_handover_record(record_path())->state, HandoverState::Claimed);
    EXPECT_EQ(test::read_text(runtime_ / selfupdate::kHandoverClaimFile), kPid + "\n");

    // The takeover keeps trying while the old worker holds the lock.
    co_await rt::sleep(std::chrono::milliseconds(350));
    EXPECT_FALSE((*slot)->lock()->has_value());
    EXPECT_FALSE(selfupdate::TakeoverComplete::is_set());
    EXPECT_EQ(selfupdate::pending_handover_generation(), env.generation);
    test::write_text(lock_path(), "424242\n");  // the old worker's pid, as a stand-in

    old_worker.reset();  // the old worker exits
    const bool filled = co_await wait_until_filled(*slot);
    EXPECT_TRUE(filled);
    // A filled slot does not yet mean the takeover has finished. The flag gets a minute of its own
    // before the checks on the record.
    for (int i = 0; i < 1200 && !selfupdate::TakeoverComplete::is_set(); ++i) {
      co_await rt::sleep(std::chrono::milliseconds(50));
    }
  }());
  // The thread writes `mainpid` and `barrier`, so they may be read only after the join.
  manager.join();

  EXPECT_TRUE(selfupdate::TakeoverComplete::is_set());
  EXPECT_FALSE(selfupdate::pending_handover_generation().has_value());
  EXPECT_EQ(test::read_text(lock_path()), kPid + "\n");
  const auto record = selfupdate::read_handover_record(record_path());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, HandoverState::Complete);
  // Completion wipes the token, so the finished record can no longer be used for a claim.
  EXPECT_EQ(record->token, "");
  EXPECT_FALSE(fs::exists(runtime_ / selfupdate::kHandoverClaimFile));
  ASSERT_TRUE(mainpid.has_value());
  EXPECT_EQ(mainpid->text, "MAINPID=" + kPid + "\nSTATUS=Worker handover generation active");
  ASSERT_TRUE(barrier.has_value());
  EXPECT_EQ(barrier->text, "BARRIER=1");
  EXPECT_EQ(barrier->fds.size(), 1u);
}

TEST_F(RunNodeLock, TakeoverFailsOnAnUnusableLockFile) {
  fs::create_directories(lock_path());  // a directory cannot be opened read-write
  NodeLockSlot slot = make_node_lock_slot();
  // The test also depends on this call returning at all: an open error must end the takeover,
  // where a busy lock would make it poll again after 10 ms.
  const Takeover end =
      test::run(take_over_node_lock(lock_path(), slot, std::chrono::milliseconds(10)));
  EXPECT_EQ(end, Takeover::Failed);
  EXPECT_FALSE(slot->lock()->has_value());
}

// The old worker gave the handover up and keeps the lock: once the record is gone or names
// another generation the wait ends as abandoned; before that it goes on waiting.
TEST_F(RunNodeLock, TakeoverWaitEndsWhenTheHandoverIsAbandoned) {
  struct Case {
    const char* name;
    void (*abandon)(const fs::path& record);
  };
  for (const Case& c : std::initializer_list<Case>{
           {"record removed", [](const fs::path& r) { fs::remove(r); }},
           {"record of another generation",
            [](const fs::path& r) {
              // Only the generation is changed and the rest of the record stays valid, so the wait
              // has to compare generations and not merely see that a record exists.
              auto other = selfupdate::read_handover_record(r).value();
              other.generation = "fedcba9876543210fedcba9876543210";
              ASSERT_TRUE(selfupdate::write_handover_record(r, other));
            }},
       }) {
    SCOPED_TRACE(c.name);
    prepare_handover();
    // Held until the end of the case, so the wait cannot end by getting the lock. Abandonment is
    // the way out being tested.
    std::optional<NodeLock> old_worker(acquire_node_lock(lock_path()).value());
    NodeLockSlot slot = make_node_lock_slot();
    // The coroutine uses its captures through the lambda object, which lives until the end of this
    // full expression. That is long enough because test::run returns only when the coroutine has
    // finished.
    const auto end = test::run([&]() -> rt::Awaitable<std::optional<Takeover>> {
      auto wait = rt::spawn(take_over_node_lock(lock_path(), slot, std::chrono::milliseconds(10)));
      // Many polls with the record in place: still waiting.
      co_await rt::sleep(std::chrono::milliseconds(300));
      EXPECT_FALSE(wait.is_finished());
      c.abandon(record_path());
      // The result has two layers: the outer one is empty when the 30 seconds run out, the inner
      // one when the task gave no value. Either becomes nullopt and fails the check below.
      auto ended = co_await rt::timeout(std::chrono::seconds(30), wait.join());
      if (!ended || !*ended) co_return std::nullopt;
      co_return **ended;
    }());
    ASSERT_TRUE(end.has_value()) << "the takeover kept waiting";
    EXPECT_EQ(*end, Takeover::Abandoned);
    EXPECT_FALSE(slot->lock()->has_value());
    // Clears what the second case leaves behind. In the first case the record is already gone and
    // this does nothing.
    fs::remove(record_path());
  }
}

// ---- the built worker ---------------------------------------------------------------

const std::string kWorker = TARN_BINARY_DIR "/tarnwell-worker";
// Only the presence of this variable is tested, not its value. PrivateLockNamespace sets it for
// the inner run.
constexpr const char* kInnerVar = "TARN_TEST_PRIVATE_LOCK_NAMESPACE";

// As in any failed spawn, -1 means the program never started.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with this environment minus the handover, logging and systemd variables,
// plus `extra`.
Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra) {
  test::TempDir dir;
  const std::string out = (dir / "stdout").string(), err = (dir / "stderr").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    const std::string name(v.substr(0, v.find('=')));
    // A name given in `extra` is dropped here and added again below, so the child gets one entry
    // for it and not two with an unclear winner.
    if (name.starts_with("TARN_HANDOVER_") || name.starts_with("TARN_LOG") ||
        name == "NOTIFY_SOCKET" || name == "INVOCATION_ID" || extra.contains(name)) {
      continue;
    }
    env_text.emplace_back(v);
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete. Taken while it was still growing, they
  // could be left dangling when the vector moves its strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  Outcome o;
  pid_t pid = 0;
  // The `p` form searches PATH, which a bare name such as `unshare` needs. A program given with a
  // slash is started from that path directly.
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return o;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = test::read_text(dir / "stdout");
  o.err = test::read_text(dir / "stderr");
  return o;
}

// The tests below touch the real /run/lock: they run only inside the private mount
// namespace that PrivateLockNamespace starts them in, on a tmpfs of their own.
class RealNodeLockPath : public ::testing::Test {
 protected:
  // A skip in SetUp returns at once and keeps the test body from running, so outside the namespace
  // neither the mount nor the real lock path is touched.
  void SetUp() override {
    if (std::getenv(kInnerVar) == nullptr) GTEST_SKIP() << "runs inside PrivateLockNamespace";
    // The empty tmpfs covers the host's directory, so each test starts without a lock file and a
    // worker running on the machine is not noticed.
    ASSERT_EQ(::mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
  }
  void TearDown() override {
    // TearDown also runs after a skip, hence the same condition. Without it, a normal run as root
    // would try to unmount the machine's own directory.
    if (std::getenv(kInnerVar) != nullptr) ::umount2("/run/lock", MNT_DETACH);
  }
  std::map<std::string, std::string> state_env() const {
    return {{"TARN_STATE_DIR", (dir_ / "state").string()},
            {"TARN_RUNTIME_DIR", (dir_ / "run").string()}};
  }
  test::TempDir dir_;
};

TEST_F(RealNodeLockPath, SecondRunExits75AndLeavesTheLockContent) {
  // This process plays the worker already running, and the child is the second one. The file must
  // therefore still hold this process's pid at the end.
  auto holder = acquire_node_lock(node_lock_path());
  ASSERT_TRUE(holder.has_value()) << holder.error().to_string();
  const Outcome o = run_program(kWorker, {"run"}, state_env());
  EXPECT_EQ(o.status, 75);
  EXPECT_EQ(o.err,
            "[worker] another tarnwell-worker process is already running (node lock: "
            "/run/lock/tarnwell-worker.lock)\n");
  EXPECT_EQ(test::read_text(node_lock_path()), kPid + "\n");
}

// The variables form a complete handover, but nobody holds the lock. The worker ends with 1, not
// the 75 of a busy lock, and the claim is never reached.
TEST_F(RealNodeLockPath, HandoverWithoutALiveHolderExits1) {
  auto env = state_env();
  env[selfupdate::kHandoverGenerationVar] = "0123456789abcdef0123456789abcdef";
  env[selfupdate::kHandoverTokenVar] = std::string(64, 'a');
  env[selfupdate::kHandoverGatewayPortVar] = "8302";
  env[selfupdate::kHandoverOldPidVar] = kPid;
  const Outcome o = run_program(kWorker, {"run"}, env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "[worker] cannot acquire the tarnwell-worker node lock at "
            "/run/lock/tarnwell-worker.lock: handover replacement started without a live lock "
            "holder\n");
}

TEST(PrivateLockNamespace, RealLockPathTestsRunInAPrivateMountNamespace) {
  if (std::getenv(kInnerVar) != nullptr) GTEST_SKIP() << "already inside";
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  // The path of this test program, which is run again with a filter that selects the
  // RealNodeLockPath tests.
  auto self = selfupdate::current_exe_path();
  ASSERT_TRUE(self.has_value());
  // Private propagation keeps the inner tmpfs mounts from spreading back to the namespace this run
  // was started from.
  const Outcome o = run_program("unshare",
                                {"--mount", "--propagation", "private", self->string(),
                                 "--gtest_filter=RealNodeLockPath.*", "--gtest_brief=1"},
                                {{kInnerVar, "1"}});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // Skipped tests would also give status 0, so the count is what proves they ran. A test added to
  // RealNodeLockPath must raise the 2.
  EXPECT_NE(o.out.find("[  PASSED  ] 2 tests"), std::string::npos) << o.out << o.err;
}

// ---- crash-loop rollback in the built worker ----------------------------------------

TEST(CrashLoop, FreshMarkerPastItsLimitRollsBackAndExits70) {
  test::TempDir dir;
  const fs::path exe = dir / "bin" / "tarnwell-worker";
  fs::create_directories(exe.parent_path());
  // A rollback replaces the executable on disk, so the test runs a copy and leaves the built
  // worker alone.
  fs::copy_file(kWorker, exe);
  // Not a program, just text that can be recognised once it has been moved into place. It is never
  // run.
  test::write_text(selfupdate::rollback_copy_path(exe), "previous build\n");
  const fs::path state = dir / "state";
  const std::uint64_t now = core::now_epoch_ms();

  struct Case {
    const char* name;
    std::string state;
    bool rolls_back;
  };
  // The order matters: the fresh case swaps the executable for plain text and uses up the rollback
  // copy, so nothing could be run after it.
  for (const Case& c :
       std::initializer_list<Case>{{"stable", "stable", false}, {"fresh", "fresh", true}}) {
    SCOPED_TRACE(c.name);
    selfupdate::UpdateMarker m;
    m.state = c.state;
    m.version = "20990101000000-abc";
    m.updated_at_ms = now - 100'000;
    // Two earlier starts, 90 and 30 seconds ago. The run below is the third, and all three fall
    // within 120 seconds, which gives the "3 restarts within 120s" expected in the reason.
    m.boots = {now - 90'000, now - 30'000};
    ASSERT_TRUE(selfupdate::write_update_marker(selfupdate::update_marker_path(state), m));
    // The manifest does not exist, so `apply` has nothing useful to do. In the fresh case the
    // marker must be dealt with before that matters.
    const Outcome o = run_program(exe.string(), {"apply"},
                                  {{"TARN_STATE_DIR", state.string()},
                                   {"TARN_MANIFEST_PATH", (dir / "missing.json").string()},
                                   {"TARN_RUNTIME_DIR", (dir / "run").string()}});
    const auto after = selfupdate::read_update_marker(selfupdate::update_marker_path(state));
    ASSERT_TRUE(after.has_value());
    if (c.rolls_back) {
      EXPECT_EQ(o.status, 70) << o.err;
      EXPECT_EQ(test::read_text(exe), "previous build\n");
      // The copy is consumed by the rollback, so it cannot be restored a second time.
      EXPECT_FALSE(fs::exists(selfupdate::rollback_copy_path(exe)));
      EXPECT_EQ(after->state, "rolled_back");
      EXPECT_EQ(after->rollback_reason, "3 restarts within 120s of update to 20990101000000-abc");
      EXPECT_NE(o.err.find("rolled back a crash-looping self-update; restarting"),
                std::string::npos)
          << o.err;
    } else {
      EXPECT_NE(o.status, 70) << o.err;  // apply goes on to its own work
      EXPECT_EQ(after->state, "stable");
      EXPECT_EQ(after->boots.size(), 2u);  // not counted
      EXPECT_TRUE(fs::exists(selfupdate::rollback_copy_path(exe)));
    }
  }
}

}  // namespace
}  // namespace tarn::app::node_lock_test
