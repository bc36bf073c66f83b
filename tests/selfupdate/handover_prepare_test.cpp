// Preparing and discarding a handover on the real files: the node lock check, the ports of
// the two generations, stale and live records, and two preparers racing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "core/util.hpp"
#include "health/health_endpoint.hpp"
#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// An empty string passes as well, so the callers check the length separately. Upper-case digits do
// not pass.
bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The process id of a process that has ended and been reaped.
pid_t dead_pid() {
  // The child leaves through _exit, which skips the exit handlers and buffered output it inherited
  // from the test process. Waiting for it matters: an unreaped child would stay behind as a zombie
  // and its pid would still exist.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

class HandoverPrepare : public ::testing::Test {
 protected:
  // The yield signal is one object for the whole process and a successful prepare arms it, so it
  // would otherwise stay armed for the next test.
  void TearDown() override { health::HealthYieldSignal::global().disarm(); }
  HandoverSite site() const { return {dir_.path(), lock_path(), 8300}; }
  fs::path lock_path() const { return dir_ / "node.lock"; }
  fs::path record_path() const { return dir_ / kHandoverRecordFile; }
  fs::path claim_path() const { return dir_ / kHandoverClaimFile; }
  HandoverResult<PreparedHandover> prepare(std::uint16_t old_port) {
    return prepare_handover_record(kDigest, old_port, site());
  }

  // Unset for the length of each test, so that a value in the caller's environment cannot change
  // the expected 8302.
  test::ScopedEnv port_var_{kHandoverDataPortVar, std::nullopt};
  test::TempDir dir_;
};

TEST_F(HandoverPrepare, RecordIsPreparedAndThePortsAlternate) {
  // Preparing is refused unless this process holds the node lock and the lock file names its pid;
  // HeldNodeLock provides both.
  HeldNodeLock lock(lock_path());
  ASSERT_TRUE(lock.held());
  auto& signal = health::HealthYieldSignal::global();

  auto first = prepare(8300);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const HandoverRecord& r = first->record;
  // Two hex digits stand for one byte, so the generation has 16 bytes and the token 32.
  EXPECT_EQ(r.generation.size(), 32u);
  EXPECT_EQ(r.token.size(), 64u);
  EXPECT_TRUE(is_lower_hex(r.generation) && is_lower_hex(r.token));
  EXPECT_EQ(r.expected_artifact_sha256, kDigest);
  EXPECT_EQ(r.old_pid, static_cast<std::uint32_t>(::getpid()));
  // A pid can be used again by a later process; the start ticks recorded with it tell the two
  // apart.
  EXPECT_EQ(r.old_start_ticks, process_start_ticks(::getpid()));
  EXPECT_EQ(r.gateway_port, 8302);
  EXPECT_EQ(r.old_gateway_port, 8300);
  EXPECT_EQ(r.expires_at_ms, r.created_at_ms + kHandoverLifetimeMs);
  EXPECT_EQ(first->record_path, record_path());
  EXPECT_EQ(first->claim_path, claim_path());
  // The record contains the token, so only its owner may read it.
  EXPECT_EQ(mode_of(record_path()), 0600u);
  ASSERT_TRUE(open_handover_record(record_path()).has_value());
  // Comparing the encoded forms covers the whole record at once, including fields not checked one
  // by one above.
  EXPECT_EQ(encode_handover_record(read_handover_record(record_path()).value()),
            encode_handover_record(r));
  EXPECT_TRUE(signal.armed());
  EXPECT_TRUE(live_handover_exists(dir_.path()));

  // Discarding undoes what preparing did: the record is removed, the signal is disarmed and no
  // live handover remains, which is what allows the second prepare.
  remove_aborted_handover_record(*first);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(signal.armed());
  EXPECT_FALSE(live_handover_exists(dir_.path()));

  // The next generation runs on 8302: its replacement goes back to 8300.
  auto second = prepare(8302);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(second->record.gateway_port, 8300);
  EXPECT_EQ(second->record.old_gateway_port, 8302);
  EXPECT_NE(second->record.generation, r.generation);
  EXPECT_NE(second->record.token, r.token);
}

TEST_F(HandoverPrepare, HandoverDataPortIsTakenAsItIs) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t port;
  };
  // Text that is not a plain nonzero port number falls back to 8302. 65536 is one past the largest
  // 16-bit value. Spaces and newlines are not trimmed here, unlike in the values passed to the new
  // worker.
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, 8302},
                                                   {"8400", 8400},
                                                   {"0", 8302},
                                                   {"x", 8302},
                                                   {" 8400", 8302},
                                                   {"8400\n", 8302},
                                                   {"65536", 8302},
                                                   {"-1", 8302}}) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    std::optional<std::string_view> view;
    // The view borrows from c.text, which lives as long as the row. An unset row leaves the view
    // empty, which is different from passing blank text.
    if (c.text) view = *c.text;
    EXPECT_EQ(handover_data_port_from_text(view), c.port);
    test::ScopedEnv var(kHandoverDataPortVar, c.text);
    EXPECT_EQ(handover_data_port(), c.port);
  }

  // Through the preparation: " 8400" falls back to 8302.
  HeldNodeLock lock(lock_path());
  test::ScopedEnv var(kHandoverDataPortVar, " 8400");
  auto p = prepare(8300);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->record.gateway_port, 8302);
}

TEST_F(HandoverPrepare, EqualPortsAreRefusedBeforeAnythingIsWritten) {
  HeldNodeLock lock(lock_path());
  // Puts the replacement on 8300, the very port the old generation is said to use.
  test::ScopedEnv var(kHandoverDataPortVar, "8300");
  auto p = prepare(8300);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(), "TARN_HANDOVER_DATA_PORT must differ from TARN_DATA_PORT");
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(dir_ / kHandoverStateLockFile)) << "refused before the state lock";
  EXPECT_FALSE(health::HealthYieldSignal::global().armed());
}

TEST_F(HandoverPrepare, OnlyTheNodeLockOwnerPrepares) {
  // No HeldNodeLock is created here, so there is not even a lock file to read.
  auto p = prepare(8300);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().to_string(),
            "self-update handover must be prepared by the kernel lock owner");
  EXPECT_FALSE(fs::exists(record_path()));
}

TEST_F(HandoverPrepare, OwnsNodeLockNeedsOwnPidAndAHeldLock) {
  EXPECT_FALSE(owns_node_lock(lock_path())) << "no file";
  {
    HeldNodeLock own(lock_path());
    ASSERT_TRUE(own.held());
    EXPECT_TRUE(owns_node_lock(lock_path()));
    // The probe did not take the lock away from its holder.
    EXPECT_TRUE(owns_node_lock(lock_path()));
  }
  {
    // HeldNodeLock does not truncate the file it opens, so a shorter pid would leave the tail of a
    // longer one: "99" written over "12345" would read as "99", then "45". Removing the file first
    // avoids that. The new lock is truly held, so only the foreign pid can make the answer false.
    fs::remove(lock_path());
    HeldNodeLock other(lock_path(), dead_pid());
    ASSERT_TRUE(other.held());
    EXPECT_FALSE(owns_node_lock(lock_path())) << "the file names another process";
  }
  // The file names this process but nobody holds the flock: the probe gets it, lets it go
  // and answers false.
  fs::remove(lock_path());
  test::write_text(lock_path(), fmt::format("{}\n", ::getpid()));
  EXPECT_FALSE(owns_node_lock(lock_path()));
  // A flock belongs to the open file, so this second open would fail to lock if the probe had kept
  // its own, even within one process.
  HeldNodeLock after(lock_path());
  EXPECT_TRUE(after.held()) << "the probe released the free lock";
}

TEST_F(HandoverPrepare, StaleRecordsAreReplacedAndLiveOnesRefused) {
  HeldNodeLock lock(lock_path());
  const std::uint64_t now = core::now_epoch_ms();
  const pid_t gone = dead_pid();
  struct Case {
    std::string name;
    HandoverState state;
    std::uint32_t old_pid;
    // Set only in rows where a replacement has claimed the handover or completed it.
    std::optional<std::uint32_t> replacement_pid;
    std::uint64_t expires_at_ms;
    // Empty means the old record counts as stale and the prepare must succeed.
    std::optional<std::string> refusal;
  };
  const auto own = static_cast<std::uint32_t>(::getpid());
  const auto dead = static_cast<std::uint32_t>(gone);
  const std::string live_prefix = std::string("worker handover generation ") + kGeneration;
  // A record stops being live in three ways: its processes are gone although the expiry is a
  // minute ahead, its expiry has passed although the old process runs, or it is complete. In the
  // last row the old process is dead, but the living replacement alone keeps the record.
  for (const Case& c : std::initializer_list<Case>{
           {"claimed, both processes gone", HandoverState::Claimed, dead, dead, now + 60'000,
            std::nullopt},
           {"prepared past its expiry, old process alive", HandoverState::Prepared, own,
            std::nullopt, now - 1, std::nullopt},
           {"complete", HandoverState::Complete, own, own, 0, std::nullopt},
           {"prepared and alive", HandoverState::Prepared, own, std::nullopt, now + 60'000,
            live_prefix + " is still prepared"},
           {"claimed, replacement alive", HandoverState::Claimed, dead, own, now + 60'000,
            live_prefix + " is still claimed"}}) {
    SCOPED_TRACE(c.name);
    HandoverRecord old = prepared_record();
    old.state = c.state;
    old.old_pid = c.old_pid;
    // The ticks are those of this process, so they match in rows that use its own pid. In rows
    // with the dead pid there is no process left to compare them with.
    old.old_start_ticks = process_start_ticks(::getpid()).value_or(0);
    if (c.replacement_pid) {
      old.replacement_pid = c.replacement_pid;
      old.replacement_start_ticks = old.old_start_ticks;
    }
    old.expires_at_ms = c.expires_at_ms;
    ASSERT_TRUE(write_handover_record(record_path(), old));
    test::write_text(claim_path(), "1\n");

    auto p = prepare(8300);
    if (c.refusal) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().to_string(), *c.refusal);
      // A refused prepare must leave both the record and its claim as they were.
      EXPECT_EQ(read_handover_record(record_path())->generation, kGeneration);
      EXPECT_TRUE(fs::exists(claim_path()));
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().to_string();
      EXPECT_NE(read_handover_record(record_path())->generation, kGeneration);
      EXPECT_FALSE(fs::exists(claim_path())) << "the stale claim went with its record";
      fs::remove(record_path());
    }
  }
}

// Both children hold a node lock of their own and prepare in the same runtime directory
// at once; each stays alive until both have answered, so neither record turns stale.
TEST_F(HandoverPrepare, TwoRacingPreparersLeaveOneRecord) {
  // go starts the children, answers carries one line from each back to the parent, and done keeps
  // them alive until both lines are in.
  int go[2], answers[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answers), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      HandoverSite s = site();
      // Separate lock files let both children pass the owner check, so they compete only for the
      // record in the shared directory.
      s.node_lock = dir_ / fmt::format("node-{}.lock", i);
      // Created after the fork, so the default argument writes the child's pid and not the
      // parent's.
      HeldNodeLock own(s.node_lock);
      char c;
      (void)::read(go[0], &c, 1);
      auto p = prepare_handover_record(kDigest, 8300, s);
      const std::string line = p ? "ok " + p->record.generation : "no " + p.error().to_string();
      // The newline marks the end of an answer. A pipe write this short is atomic, so the two
      // lines cannot mix.
      const std::string framed = line + "\n";
      (void)::write(answers[1], framed.data(), framed.size());
      (void)::read(done[0], &c, 1);
      ::_exit(0);
    }
  }
  // One byte for each child; both are blocked in their read until this write.
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  std::string got;
  // One read may return one answer, both or a part, so newlines are counted and not reads.
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    char buf[256];
    const ssize_t n = ::read(answers[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(::write(done[1], "dd", 2), 2);
  for (pid_t c : children) ::waitpid(c, nullptr, 0);
  for (int fd : {go[0], go[1], answers[0], answers[1], done[0], done[1]}) ::close(fd);

  const auto first = got.substr(0, got.find('\n'));
  // Leaves out the first line and the final newline. For "ok ab\nno cd\n" the size is 12 and the
  // first newline is at 5, so 12 - 5 - 2 = 5 characters are taken from position 6.
  const auto second = got.substr(got.find('\n') + 1, got.size() - got.find('\n') - 2);
  const std::string& winner = first.starts_with("ok ") ? first : second;
  const std::string& loser = first.starts_with("ok ") ? second : first;
  ASSERT_TRUE(winner.starts_with("ok ")) << got;
  // The leading "no " is the child's own prefix; the error text begins after it.
  EXPECT_TRUE(loser.starts_with("no worker handover generation ")) << got;
  EXPECT_TRUE(loser.ends_with(" is still prepared")) << got;
  EXPECT_EQ(read_handover_record(record_path())->generation, winner.substr(3));
  int records = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    // Matches any name that contains the record's, so a temporary file left by the loser would be
    // counted too.
    if (e.path().filename().string().find("worker-handover.json") != std::string::npos) ++records;
  }
  EXPECT_EQ(records, 1);
}

TEST_F(HandoverPrepare, DiscardLeavesAnotherGenerationsRecordButDisarms) {
  HeldNodeLock lock(lock_path());
  auto p = prepare(8300);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  // Raises the signal that prepare armed, so that the discard below has to clear both states.
  health::HealthYieldSignal::global().request();
  ASSERT_TRUE(health::HealthYieldSignal::global().raised());

  // Its generation is the fixed kGeneration, which differs from the fresh one in p. The discard
  // has to compare generations to know that this file is not its own.
  HandoverRecord other = prepared_record();  // another generation took the file over
  ASSERT_TRUE(write_handover_record(record_path(), other));
  test::write_text(claim_path(), "1\n");
  remove_aborted_handover_record(*p);
  EXPECT_EQ(read_handover_record(record_path())->generation, kGeneration);
  EXPECT_TRUE(fs::exists(claim_path()));
  EXPECT_FALSE(health::HealthYieldSignal::global().armed());
  EXPECT_FALSE(health::HealthYieldSignal::global().raised());

  // Without any record it still disarms.
  fs::remove(record_path());
  // Armed again because the discard above already disarmed it; otherwise the last check would
  // prove nothing.
  health::HealthYieldSignal::global().arm();
  remove_aborted_handover_record(*p);
  EXPECT_FALSE(health::HealthYieldSignal::global().armed());
}

TEST_F(HandoverPrepare, SecretsAreFreshLowerCaseHex) {
  // The argument counts bytes, and each becomes two hex digits, so 16 gives the 32 digits a
  // generation has.
  auto a = generate_handover_secret(16);
  auto b = generate_handover_secret(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(is_lower_hex(*a));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(generate_handover_secret(0).value(), "");
}

}  // namespace
}  // namespace tarn::selfupdate
