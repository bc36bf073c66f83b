// The old generation's handover task in-process: a `sleep` child stands in for the
// replacement, the test moves the real record through the replacement's states, a fake
// stream counter stands in for the gateway, and the process exit is recorded instead.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "health/health_endpoint.hpp"
#include "selfupdate/binary_swap.hpp"
#include "selfupdate/handover/old_generation.hpp"
#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/log_capture.hpp"
#include "support/notify_receiver.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support;

// All three port getters give 8300, the port the fixture also prepares the record with, so the two
// sides agree. The counters are atomic because the test changes the stream count while the
// handover task reads it.
class CountingGateway final : public HandoverGateway {
 public:
  bool data_gateway_enabled() const override { return true; }
  std::uint16_t data_port_from_env() const override { return 8300; }
  std::uint16_t data_gateway_port() const override { return 8300; }
  std::uint16_t bound_gateway_port() const override { return 8300; }
  // Closing the intake leaves `active` alone: a drain ends only when the test itself brings the
  // stream count to 0, or never raised it.
  void close_gateway_intake() override {
    accepting = false;
    ++closes;
  }
  void reopen_gateway_intake() override {
    accepting = true;
    ++reopens;
  }
  std::int64_t active_gateway_streams() const override { return active.load(); }

  std::atomic<std::int64_t> active{0};
  std::atomic<bool> accepting{true};
  std::atomic<int> closes{0};
  std::atomic<int> reopens{0};
};

// Counts the record's replacements (each write renames a temporary into place). The
// temporary's creation is watched too: inotify merges a queued event with an identical next
// one, and a create between two renames keeps them apart.
class RecordWrites {
 public:
  // inotify reports only what happens after the watch is added, so a test builds this after SetUp
  // has written the prepared record and before the driver starts. The non-blocking descriptor lets
  // count() empty the queue and return instead of waiting for another event.
  explicit RecordWrites(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~RecordWrites() { ::close(fd_); }
  // Returns the total since construction, not since the last call. A caller that wants the writes
  // of one phase takes a reading before it and subtracts.
  int count() {
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // the event struct.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return count_;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // The name is there only when `len` is above zero. Creations of temporaries and renames to
        // other names are read off the queue but not counted.
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && std::string(e->name) == kHandoverRecordFile) {
          ++count_;
        }
        // Events have variable length: a 16-byte header and `len` bytes of padded name. With a
        // 32-byte name field the next event starts 48 bytes further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_;
  int count_ = 0;
};

// Signal 0 delivers nothing and only asks whether the pid exists. A child that has ended but has
// not been waited for still exists, so this turns true only after the child was reaped, which is
// what the tests want to know. Other errors, such as EPERM, mean that the process is there.
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Sets up the moment just after a binary swap: the new build is in place, the old one lies beside
// it as the rollback copy, the marker is fresh, the node lock is held and a handover record is
// prepared. Each test then starts the old generation's driver, plays the replacement through
// advance() and looks at what is left in the record, the marker, the files and the gateway
// counters.
class OldGenerationHandoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(run_dir());
    fs::create_directories(exe().parent_path());
    test::write_text(exe(), "new build");
    test::write_text(rollback_copy_path(exe()), "old build");
    UpdateMarker m;
    m.state = std::string(kMarkerFresh);
    m.version = "20260101000000-" + std::string(40, 'd');
    m.updated_at_ms = 1;
    ASSERT_TRUE(write_update_marker(marker(), m));

    // The record is prepared with the path of the very lock file that `lock_` holds, so the lock
    // has to be held by now.
    ASSERT_TRUE(lock_.held());
    auto p = prepare_handover_record(kDigest, 8300, {run_dir(), dir_ / "node.lock", 8300});
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    prepared_ = *p;
    // These values let advance() act on the record as the replacement would. The pid is that of
    // the test process, because it is the old generation here.
    env_ = HandoverEnv{p->record.generation, p->record.token, p->record.gateway_port,
                       static_cast<std::int32_t>(::getpid())};

    auto spawned = core::spawn_child({.program = "sleep", .args = {"60"}, .capture_output = false});
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    // The pid is kept apart from the process object: start() moves `child_` into the driver, yet
    // the tests and TearDown still have to signal and check the child.
    child_pid_ = spawned->process.pid();
    child_ = std::move(spawned->process);
  }
  void TearDown() override {
    // The guard matters when SetUp stopped before the spawn: kill() with pid 0 would signal the
    // whole process group, the test runner included.
    if (child_pid_ > 0) ::kill(child_pid_, SIGKILL);
    // The yield signal is global to the process, so one left armed would carry over into the next
    // test.
    health::HealthYieldSignal::global().disarm();
  }

  fs::path run_dir() const { return dir_ / "run"; }
  fs::path exe() const { return dir_ / "bin" / "tarnwell-worker"; }
  fs::path marker() const { return dir_ / "state" / kUpdateMarkerFile; }
  fs::path record_path() const { return run_dir() / kHandoverRecordFile; }

  // Shortens the polling, drain and barrier times so that retries happen within a test.
  // `record_wait` keeps its default; the tests that need a wait to run out set it themselves.
  OldGenerationHandover handover() {
    OldGenerationHandover h;
    h.prepared = prepared_;
    h.replacement_pid = child_pid_;
    h.exe = exe();
    h.marker = marker();
    h.gateway = gateway_;
    h.timings.record_poll = 20ms;
    h.timings.drain_tick = 10ms;
    h.timings.barrier_retry = 50ms;
    h.timings.barrier_timeout = 200ms;
    // Recording the status lets the test go on after the handover "exits". The initial -1
    // therefore means that no exit was asked for.
    h.exit_process = [this](int status) { exit_status_ = status; };
    return h;
  }

  // Moves `child_` into the task, so a test can call this only once.
  rt::Task<> start(OldGenerationHandover h) {
    return rt::spawn(drive_old_generation_handover(std::move(h), std::move(child_)));
  }

  // The replacement's moves, as its start-up, link and drain command make them.
  void advance(std::initializer_list<HandoverState> states) {
    for (HandoverState s : states) {
      auto r = replacement_transition(run_dir(), env_, s);
      // A failed assertion returns from this helper only: the remaining states are skipped, but
      // the calling test runs on.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
  }

  // The replacement's moves up to the controller's drain authorisation; the writes counted
  // before the authorisation.
  int authorize_counting(RecordWrites& writes) {
    advance({HandoverState::Claimed, HandoverState::ReplacementReady});
    // The reading is taken before DrainAuthorized is written, so that write is itself part of the
    // difference the caller works out.
    const int before = writes.count();
    advance({HandoverState::DrainAuthorized});
    return before;
  }

  // Polls the record until `done` holds (bounded only against a hang). The condition is a
  // named local of the caller: g++ 12 destroys a closure built inside a co_await expression
  // twice.
  template <class F>
  rt::Awaitable<std::optional<HandoverRecord>> record_when(const F& done) {
    // 4000 rounds of 5 ms give at least 20 s. A read that fails counts as "not yet", so a record
    // that is missing for a while does not end the wait.
    for (int i = 0; i < 4000; ++i) {
      auto r = read_handover_record(record_path());
      if (r && done(*r)) co_return *r;
      co_await rt::sleep(5ms);
    }
    ADD_FAILURE() << "the record never reached the awaited state";
    co_return std::nullopt;
  }

  // Waits up to about 60 s (12000 rounds of 5 ms) and asks once more at the end, so the result is
  // the state at return and not that of the last round.
  rt::Awaitable<bool> reaped(pid_t pid) {
    for (int i = 0; i < 12000 && !process_gone(pid); ++i) co_await rt::sleep(5ms);
    co_return process_gone(pid);
  }

  // A rollback has to leave three things in agreement: the old bytes back at the executable's
  // path, no rollback copy, and a marker with the state, the flag and the exact reason.
  void expect_rolled_back(const std::string& reason) {
    EXPECT_EQ(test::read_text(exe()), "old build");
    EXPECT_FALSE(fs::exists(rollback_copy_path(exe())));
    auto m = read_update_marker(marker());
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->state, kMarkerRolledBack);
    EXPECT_TRUE(m->rolled_back);
    EXPECT_EQ(m->rollback_reason, reason);
  }

  // With these two unset, a service manager around the test run cannot change the outcome. The
  // tests without a NotifyReceiver count on this, as their MainPID transfer has nobody to
  // acknowledge it.
  test::ScopedEnv no_socket_{kNotifySocketVar, std::nullopt};
  test::ScopedEnv no_invocation_{kInvocationIdVar, std::nullopt};
  test::TempDir dir_;
  // Has to follow `dir_`: the lock path is built from it, and destruction in reverse order lets go
  // of the lock before the directory.
  HeldNodeLock lock_{dir_ / "node.lock"};
  PreparedHandover prepared_;
  HandoverEnv env_;
  core::ChildProcess child_;
  pid_t child_pid_ = 0;
  std::shared_ptr<CountingGateway> gateway_ = std::make_shared<CountingGateway>();
  std::atomic<int> exit_status_{-1};
};

TEST_F(OldGenerationHandoverTest, EmptyGatewayDrainsOnceCommitsAndPassesTheMainPid) {
  test::NotifyReceiver receiver;
  std::optional<test::NotifyDatagram> mainpid;
  // Plays the service manager. The first datagram carries the new main pid and the second the
  // barrier's descriptors.
  std::thread manager([&] {
    mainpid = receiver.receive(20000);
    if (auto barrier = receiver.receive(20000)) {
      // Closing the received pipe end is the acknowledgement: the sender waits until nobody holds
      // it open any more.
      for (int fd : barrier->fds) ::close(fd);
    }
  });
  RecordWrites writes(run_dir());
  // The checks inside the coroutine are EXPECTs because a fatal assertion expands to a plain
  // `return`, which a coroutine may not contain.
  test::run([&]() -> rt::Awaitable<void> {
    auto driver = start(handover());
    const int before = authorize_counting(writes);
    co_await driver.join();
    // Drain authorised, draining once (with 0), committing.
    EXPECT_EQ(writes.count() - before, 3);
    ::kill(child_pid_, SIGKILL);
    // The driver has already finished here, so something that outlives it must still wait for the
    // child; otherwise the child would stay a zombie and process_gone() would never hold.
    const bool gone = co_await reaped(child_pid_);
    EXPECT_TRUE(gone) << "the live replacement is reaped once it ends";
  }());
  // `mainpid` is a plain variable written by the thread, so it may be read only after the join.
  manager.join();

  EXPECT_EQ(exit_status_.load(), 0);
  ASSERT_TRUE(mainpid.has_value());
  EXPECT_EQ(mainpid->text,
            fmt::format("MAINPID={}\nSTATUS=Worker handover generation active", child_pid_));
  auto r = read_handover_record(record_path());
  ASSERT_TRUE(r.has_value());
  // The test makes no move after the authorisation, so the record rests where the old generation
  // left it.
  EXPECT_EQ(r->state, HandoverState::Committing);
  EXPECT_EQ(r->active_streams, 0u);
  EXPECT_EQ(gateway_->closes.load(), 1);
  EXPECT_EQ(gateway_->reopens.load(), 0);
  EXPECT_FALSE(gateway_->accepting.load());
  EXPECT_EQ(test::read_text(exe()), "new build") << "nothing rolled back";
}

TEST_F(OldGenerationHandoverTest, EachChangeOfTheStreamCountIsWrittenAsDraining) {
  // Set before the driver starts, so that the first Draining write already carries 2.
  gateway_->active = 2;
  RecordWrites writes(run_dir());
  test::run([&]() -> rt::Awaitable<void> {
    auto driver = start(handover());
    const int before = authorize_counting(writes);
    auto draining_two = [](const HandoverRecord& r) {
      return r.state == HandoverState::Draining && r.active_streams == 2;
    };
    auto draining_one = [](const HandoverRecord& r) { return r.active_streams == 1; };
    // Each count is awaited in the record before the next change. Two changes within one 10 ms
    // drain tick could be seen as one, and the total below would fall short of 5.
    co_await record_when(draining_two);
    EXPECT_FALSE(gateway_->accepting.load());
    gateway_->active = 1;
    co_await record_when(draining_one);
    gateway_->active = 0;
    co_await driver.join();
    // Authorised, draining with 2, 1 and 0, committing.
    EXPECT_EQ(writes.count() - before, 5);
  }());
  EXPECT_EQ(exit_status_.load(), 0);
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::Committing);
}

// Covers an abort that comes after the intake was closed: the old generation must reopen it, roll
// the binary back and keep running, with the live replacement still reaped in the end.
TEST_F(OldGenerationHandoverTest, OperatorAbortDuringTheDrainResumesTheOldGeneration) {
  gateway_->active = 1;
  test::TempDir logs_dir;
  test::LogCapture logs(logs_dir);
  auto h = handover();
  h.timings.record_wait = 100ms;  // the abort watcher re-arms while the stream runs
  test::run([&]() -> rt::Awaitable<void> {
    auto driver = start(std::move(h));
    advance(
        {HandoverState::Claimed, HandoverState::ReplacementReady, HandoverState::DrainAuthorized});
    auto draining = [](const HandoverRecord& r) { return r.state == HandoverState::Draining; };
    co_await record_when(draining);
    // The abort is held back until the watcher has timed out at least once. This shows that a
    // request is still noticed by a watcher that was armed again, not just by the first one.
    for (int i = 0; i < 12000 && !logs.contains("rearming the bounded abort watcher"); ++i) {
      co_await rt::sleep(5ms);
    }
    EXPECT_TRUE(health::HealthYieldSignal::global().armed());
    advance({HandoverState::AbortRequested});
    co_await driver.join();
    ::kill(child_pid_, SIGKILL);
    const bool gone = co_await reaped(child_pid_);
    EXPECT_TRUE(gone) << "the replacement left running is reaped once it ends";
  }());

  EXPECT_EQ(exit_status_.load(), -1) << "the old generation goes on";
  EXPECT_TRUE(gateway_->accepting.load()) << "intake reopened";
  // One close is matched by one reopen. When the abort comes before the drain, neither happens.
  EXPECT_EQ(gateway_->reopens.load(), 1);
  expect_rolled_back("worker handover was aborted by the operator");
  auto r = read_handover_record(record_path());
  ASSERT_TRUE(r.has_value());
  // After an operator's abort the record stays, as OldResumed. When the replacement dies instead,
  // the record is removed.
  EXPECT_EQ(r->state, HandoverState::OldResumed);
  EXPECT_FALSE(health::HealthYieldSignal::global().armed());
  EXPECT_TRUE(logs.contains("old gateway is still draining; rearming the bounded abort watcher"));
  EXPECT_TRUE(logs.contains(
      "timed out after 100ms waiting for an operator abort request while the old gateway drains"));
}

// The replacement dies while the record is still at Claimed. No drain was authorised, so the
// intake must never have been closed, and there is nothing to reopen.
TEST_F(OldGenerationHandoverTest, ReplacementDyingBeforeQuorumAbandonsWithoutTouchingTheIntake) {
  test::run([&]() -> rt::Awaitable<void> {
    auto driver = start(handover());
    advance({HandoverState::Claimed});
    ::kill(child_pid_, SIGKILL);
    co_await driver.join();
  }());
  // Checked without polling: the driver itself has to have reaped the child before it finished.
  EXPECT_TRUE(process_gone(child_pid_)) << "the replacement was reaped";
  EXPECT_EQ(exit_status_.load(), -1);
  EXPECT_EQ(gateway_->closes.load(), 0);
  EXPECT_EQ(gateway_->reopens.load(), 0);
  // The text ends with how the child ended; 9 is SIGKILL, sent above.
  expect_rolled_back("replacement worker exited before proxy quorum: signal: 9");
  EXPECT_FALSE(fs::exists(record_path())) << "the prepared record is discarded";
  EXPECT_FALSE(health::HealthYieldSignal::global().armed());
}

// Here the drain is done but the service manager never confirms the new main pid. The old
// generation has to keep trying and count its failures in the record, and it goes back to serving
// once the replacement dies.
TEST_F(OldGenerationHandoverTest, UnacknowledgedMainPidTransfersAreCountedAndRetried) {
  test::TempDir logs_dir;
  test::LogCapture logs(logs_dir);
  test::NotifyReceiver receiver;
  std::atomic<bool> stop{false};
  std::vector<int> held;
  std::thread manager([&] {
    while (!stop) {
      // The 50 ms limit on each receive lets the loop look at `stop` regularly, so the join below
      // cannot hang.
      if (auto d = receiver.receive(50)) {
        // Keeps every barrier pipe open: the transfer is never acknowledged.
        held.insert(held.end(), d->fds.begin(), d->fds.end());
      }
    }
  });
  std::vector<std::uint64_t> seen;
  test::run([&]() -> rt::Awaitable<void> {
    auto driver = start(handover());
    advance(
        {HandoverState::Claimed, HandoverState::ReplacementReady, HandoverState::DrainAuthorized});
    // The predicate also gathers the history: it notes each failure count that differs from the
    // one before. The record is polled every 5 ms while a failed attempt lasts about the 200 ms
    // barrier timeout, so the counts 0, 1 and 2 can each be seen.
    auto failed_twice = [&seen](const HandoverRecord& r) {
      if (seen.empty() || seen.back() != r.systemd_barrier_failures) {
        seen.push_back(r.systemd_barrier_failures);
      }
      return r.systemd_barrier_failures >= 2;
    };
    co_await record_when(failed_twice);
    ::kill(child_pid_, SIGKILL);
    co_await driver.join();
  }());
  stop = true;
  manager.join();
  // The descriptors are closed only after the driver has finished. Closing them earlier would
  // acknowledge a transfer and let the handover commit.
  for (int fd : held) ::close(fd);

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), 2u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(logs.count("could not transfer systemd MainPID; keeping both generations alive"), 2u);
  EXPECT_EQ(exit_status_.load(), -1);
  // The intake was closed for the drain before the transfer was tried, so this late failure has to
  // reopen it, unlike a death before quorum.
  EXPECT_EQ(gateway_->reopens.load(), 1);
  expect_rolled_back("replacement worker exited before systemd handoff: signal: 9");
  EXPECT_FALSE(fs::exists(record_path()));
}

// Running out of time while waiting for the controller is no failure: the wait starts again and
// both gateways stay open.
TEST_F(OldGenerationHandoverTest, DrainAuthorizationTimeoutRearmsUntilTheControllerDecides) {
  test::TempDir logs_dir;
  test::LogCapture logs(logs_dir);
  auto h = handover();
  h.timings.record_wait = 100ms;
  const std::string pending = "proxy quorum is still pending; keeping both worker gateways active";
  test::run([&]() -> rt::Awaitable<void> {
    auto driver = start(std::move(h));
    advance({HandoverState::Claimed});
    // Two messages mean that two 100 ms waits ran out, so the wait was armed again more than once
    // before the authorisation came.
    for (int i = 0; i < 12000 && logs.count(pending) < 2; ++i) co_await rt::sleep(5ms);
    EXPECT_FALSE(driver.is_finished());
    EXPECT_EQ(gateway_->closes.load(), 0) << "both gateways stay active";
    advance({HandoverState::ReplacementReady, HandoverState::DrainAuthorized});
    co_await driver.join();
  }());
  EXPECT_GE(logs.count(pending), 2u);
  EXPECT_TRUE(logs.contains(fmt::format(
      "timed out after 100ms waiting for controller authorization to drain the old gateway in "
      "handover generation {} (last state: claimed); keep both gateways active, inspect proxy "
      "quorum, then try again or abort from the controller",
      prepared_.record.generation)));
  EXPECT_EQ(exit_status_.load(), 0) << "outside systemd the transfer is a no-op";
}

// The abort arrives while the driver is still waiting for the drain authorisation. That wait ends
// with the abort as its error, so the drain never begins and the gateway sees no call.
TEST_F(OldGenerationHandoverTest, AbortBeforeTheDrainResumesWithTheIntakeUntouched) {
  test::run([&]() -> rt::Awaitable<void> {
    auto driver = start(handover());
    advance(
        {HandoverState::Claimed, HandoverState::ReplacementReady, HandoverState::AbortRequested});
    co_await driver.join();
  }());
  EXPECT_EQ(gateway_->closes.load(), 0);
  expect_rolled_back("worker handover was aborted by the operator");
  EXPECT_EQ(read_handover_record(record_path())->state, HandoverState::OldResumed);
}

// Lists, for both waits, what each record state means. The drain wait goes on up to
// ReplacementReady, is done at DrainAuthorized and fails for later states. The abort wait goes on
// through DrainAuthorized and Draining, and is refused as too late from Committing on.
TEST(HandoverRecordWaits, RulesByState) {
  struct Case {
    HandoverState state;
    std::string drain;  // "done", "wait" or the error text
    std::string abort;
  };
  // Flattens the three outcomes into one string, so that a table row can hold either a step or an
  // error text.
  auto text = [](HandoverResult<WaitStep> r) -> std::string {
    if (!r) return r.error().to_string();
    return *r == WaitStep::Done ? "done" : "wait";
  };
  const std::string no_longer = "worker handover can no longer be aborted";
  for (const Case& c : std::initializer_list<Case>{
           {HandoverState::Prepared, "wait",
            "handover state prepared cannot wait for an abort request"},
           {HandoverState::Claimed, "wait",
            "handover state claimed cannot wait for an abort request"},
           {HandoverState::ReplacementReady, "wait",
            "handover state replacement_ready cannot wait for an abort request"},
           {HandoverState::DrainAuthorized, "done", "wait"},
           {HandoverState::Draining, "handover state draining cannot wait for drain authorization",
            "wait"},
           {HandoverState::Committing,
            "handover state committing cannot wait for drain authorization", no_longer},
           {HandoverState::Complete, "handover state complete cannot wait for drain authorization",
            no_longer},
           {HandoverState::AbortRequested, "worker handover was aborted by the operator", "done"},
           {HandoverState::OldResumed,
            "handover state old_resumed cannot wait for drain authorization",
            "handover state old_resumed cannot wait for an abort request"}}) {
    SCOPED_TRACE(std::string(handover_state_text(c.state)));
    EXPECT_EQ(text(drain_authorization_rule(c.state)), c.drain);
    EXPECT_EQ(text(abort_request_rule(c.state)), c.abort);
  }
}

TEST(HandoverRecordWaits, AnotherGenerationOrAMissingRecordEndsTheWait) {
  test::TempDir dir;
  HandoverRecord r = prepared_record();
  ASSERT_TRUE(write_handover_record(dir / kHandoverRecordFile, r));
  // With a limit of 300 s, a wait that did not end at once on the wrong generation or the missing
  // file would show up as a test hanging for minutes.
  RecordWait wait{300'000ms, 10ms, "op", "fix", drain_authorization_rule};
  auto other = test::run(wait_for_record_state(dir / kHandoverRecordFile, "other", wait));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().to_string(), "handover record was replaced by another generation");
  auto missing = test::run(wait_for_record_state(dir / "none.json", kGeneration, wait));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("read handover record: "));
  // 300'000 ms is printed as "300s", while the 100 ms limits in the tests above stay in
  // milliseconds.
  EXPECT_EQ(HandoverError::timeout(kGeneration, 300'000ms, "op", "fix", HandoverState::Claimed)
                .to_string(),
            fmt::format("timed out after 300s waiting for op in handover generation {} (last "
                        "state: claimed); fix",
                        kGeneration));
}

TEST(HandoverRecordWaits, PollDeadlinesNeverPassTheWaitsEnd) {
  const auto end = deadline_after(50ms);
  // A 250 ms interval would reach past an end that is 50 ms away, so the poll deadline is cut back
  // to the end.
  EXPECT_LE(next_poll_deadline(250ms, end), end);
  const auto far = deadline_after(1h);
  EXPECT_LT(next_poll_deadline(0ms, far), far) << "a zero interval still polls, at 1 ms";
}

}  // namespace
}  // namespace tarn::selfupdate
