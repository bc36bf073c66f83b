/*
 * Exercises the handover's files in temporary directories: the record, the marker left by a claim,
 * and the state lock. The record is the meeting point of both sides: the old side updates it
 * through its prepared handover, while the replacement claims it and later completes it. Before a
 * change is accepted, the caller's identity and the state on disk must fit, and files with loose
 * permissions are refused. The test process plays both roles, so its own pid is what appears as
 * the replacement's.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/fs.hpp"
#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace test_support;

// The record and the state lock file are held to the same rule and give this same text.
const std::string kPrivateRule =
    "handover record must be a private, singly-linked regular file owned by root or the "
    "effective user";

// GoogleTest builds a new fixture object for each test, so every test starts with its own empty
// directory.
class HandoverStore : public ::testing::Test {
 protected:
  fs::path record_path() const { return dir_ / kHandoverRecordFile; }
  fs::path claim_path() const { return dir_ / kHandoverClaimFile; }
  // A failed assertion here ends only this helper, not the calling test, which carries on with the
  // failure already recorded.
  void write(const HandoverRecord& r) { ASSERT_TRUE(write_handover_record(record_path(), r)); }
  HandoverRecord read() { return read_handover_record(record_path()).value(); }
  test::TempDir dir_;
};

// Under umask 022 a file created with the usual 0666 would end up 0644, so seeing 0600 shows that
// the writer asks for the private mode itself.
TEST_F(HandoverStore, WriteIsPrivateAndLeavesNoTemporary) {
  ::umask(022);
  write(prepared_record());
  EXPECT_EQ(mode_of(record_path()), 0600u);
  EXPECT_TRUE(open_handover_record(record_path()).has_value());
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    (void)e;
    ++entries;
  }
  // The record is the only entry; a temporary left behind by the write would make this 2.
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(read().generation, kGeneration);
}

TEST_F(HandoverStore, PrivateFileRulesRefuseLooseFiles) {
  write(prepared_record());
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& record, const fs::path& dir);
    std::string error;
  };
  // Each case starts from a record that was written correctly and breaks one property of it. The
  // symbolic link fails earlier than the others, at the open itself, and so reports a system error
  // instead of the rule.
  for (const Case& c : std::initializer_list<Case>{
           {"mode 0640", [](const fs::path&p, const fs::path&) { ::chmod(p.c_str(), 0640); },
            kPrivateRule},
           {"second hard link",
            [](const fs::path&p, const fs::path&d) { fs::create_hard_link(p, d / "extra"); },
            kPrivateRule},
           {"foreign owner",
            [](const fs::path&p, const fs::path&) { ::chown(p.c_str(), 65534, 65534); },
            kPrivateRule},
           {"symbolic link",
            [](const fs::path&p, const fs::path&d) {
              // The link leads to a file that is itself private and valid, so the refusal is due
              // to the link alone.
              fs::rename(p, d / "real");
              fs::create_symlink(d / "real", p);
            },
            "open handover record: Too many levels of symbolic links (os error 40)"},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    const fs::path p = d / kHandoverRecordFile;
    ASSERT_TRUE(write_handover_record(p, prepared_record()));
    // Only root may give a file to another user. Without root the chown would fail, the record
    // would stay acceptable and the case would fail wrongly.
    if (::geteuid() != 0 && std::string(c.name) == "foreign owner") continue;
    c.spoil(p, d.path());
    auto r = open_handover_record(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(HandoverStore, StateLockRefusesALooseLockFile) {
  // The lock file exists beforehand, so taking the lock has to judge a file it did not create.
  // Tightening the mode to 0600 is enough for the second attempt to succeed.
  test::write_text(dir_ / kHandoverStateLockFile, "");
  ::chmod((dir_ / kHandoverStateLockFile).c_str(), 0644);
  auto lock = HandoverStateLock::take(dir_.path());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().to_string(), kPrivateRule);
  ::chmod((dir_ / kHandoverStateLockFile).c_str(), 0600);
  EXPECT_TRUE(HandoverStateLock::take(dir_.path()).has_value());
}

// A missing file and broken JSON fail at different steps, and the prefix tells them apart. For the
// parse error only the prefix is compared, as the rest depends on the parser's wording.
TEST_F(HandoverStore, ReadFailuresNameTheirStep) {
  auto missing = read_handover_record(record_path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "read handover record: No such file or directory (os error 2)");
  test::write_text(record_path(), "{not json");
  auto bad = read_handover_record(record_path());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), HandoverError::Kind::RecordEncoding);
  EXPECT_TRUE(bad.error().to_string().starts_with("parse handover record: "));
}

TEST_F(HandoverStore, OldSideLearnsOfAnOperatorAbort) {
  HandoverRecord r = prepared_record();
  r.state = HandoverState::Draining;
  write(r);
  PreparedHandover prepared{r, record_path(), claim_path()};
  ASSERT_TRUE(mark_record_draining(prepared, 5));
  // The new count replaces the old one: 5 and then 3 leaves 3, not 8.
  ASSERT_TRUE(mark_record_draining(prepared, 3));  // draining twice with another count
  EXPECT_EQ(read().active_streams, 3u);

  // Writing the file directly plays the operator's part; the prepared handover in memory is not
  // told.
  HandoverRecord aborted = read();
  aborted.state = HandoverState::AbortRequested;
  write(aborted);
  // The update must go by the state on disk. A check of the copy in memory, which was made as
  // Draining, would miss the abort and let the old side commit.
  auto refused = update_record_as_old(prepared, HandoverState::Committing, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "worker handover was aborted by the operator");
  EXPECT_EQ(read().state, HandoverState::AbortRequested);  // nothing written
  // The abort path stays open to the old side: AbortRequested may move on to OldResumed.
  EXPECT_TRUE(update_record_as_old(prepared, HandoverState::OldResumed, 0));

  PreparedHandover other = prepared;
  // Only the token differs. The step from OldResumed to AbortFinalized is itself allowed, so the
  // refusal comes from ownership and not from the state table.
  other.record.token = "other";
  auto foreign = update_record_as_old(other, HandoverState::AbortFinalized, 0);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().to_string(), "handover record no longer belongs to the old generation");
}

// Completion does more than change the state: it records the calling process as the replacement,
// sets the expiry to 0 and removes the claim marker, while the generation stays so the finished
// handover can still be identified.
TEST_F(HandoverStore, CompletionEmptiesTheSecretAndDropsTheClaim) {
  HandoverRecord r = prepared_record();
  r.state = HandoverState::Claimed;
  write(r);
  test::write_text(claim_path(), "1\n");
  ASSERT_TRUE(replacement_transition(dir_.path(), env_for(r), HandoverState::Complete));
  const HandoverRecord done = read();
  EXPECT_EQ(done.state, HandoverState::Complete);
  EXPECT_EQ(done.generation, kGeneration);
  EXPECT_EQ(done.token, "");
  EXPECT_EQ(done.expires_at_ms, 0u);
  EXPECT_EQ(done.replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(done.replacement_start_ticks, process_start_ticks(::getpid()));
  EXPECT_FALSE(fs::exists(claim_path()));

  // Repeating the completion gives the ownership error rather than the one for a forbidden
  // transition, so ownership is checked before the state.
  auto again = replacement_transition(dir_.path(), env_for(r), HandoverState::Complete);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "handover record no longer belongs to this replacement");
}

// The replacement's claim against crafted records.
class HandoverClaim : public HandoverStore {};

// A claim leaves its trace in two places, the pid in the record and the same pid with a newline in
// the marker. The token must survive it, because later updates by the old side still compare it.
TEST_F(HandoverClaim, AuthorisedClaimRecordsTheReplacement) {
  const HandoverRecord r = prepared_record();
  write(r);
  ASSERT_TRUE(claim_handover_record(dir_.path(), env_for(r), kDigest));
  const HandoverRecord claimed = read();
  EXPECT_EQ(claimed.state, HandoverState::Claimed);
  EXPECT_EQ(claimed.token, kToken);
  EXPECT_EQ(claimed.replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(test::read_text(claim_path()), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode_of(claim_path()), 0600u);
  EXPECT_EQ(mode_of(dir_ / kHandoverStateLockFile), 0600u);
}

TEST_F(HandoverClaim, SecondClaimIsRefused) {
  HandoverRecord r = prepared_record();
  write(r);
  ASSERT_TRUE(claim_handover_record(dir_.path(), env_for(r), kDigest));
  // Even with the record put back to prepared, the marker stops a second claim.
  write(r);
  // The restored record would satisfy every comparison, so the marker alone stops this claim:
  // creating it fails with EEXIST (17) when it is already there.
  auto second = claim_handover_record(dir_.path(), env_for(r), kDigest);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(),
            "handover authorization was already claimed: File exists (os error 17)");
}

// All nine mismatches give the same text, so the trace name is what tells a failing case apart.
TEST_F(HandoverClaim, MismatchesAreRefusedWithOneText) {
  struct Case {
    const char* name;
    void (*craft)(HandoverRecord& record, HandoverEnv& env, std::string& digest);
  };
  for (const Case& c : std::initializer_list<Case>{
           {"wrong token", [](HandoverRecord&, HandoverEnv&e, std::string&) { e.token = "x"; }},
           {"wrong generation",
            [](HandoverRecord&, HandoverEnv&e, std::string&) { e.generation = "x"; }},
           {"expired", [](HandoverRecord&r, HandoverEnv&,
                          std::string&) { r.expires_at_ms = core::now_epoch_ms() - 1; }},
           {"other start ticks",
            [](HandoverRecord&r, HandoverEnv&, std::string&) { r.old_start_ticks += 1; }},
           {"zero start ticks",
            [](HandoverRecord&r, HandoverEnv&, std::string&) { r.old_start_ticks = 0; }},
           {"other old pid", [](HandoverRecord&, HandoverEnv&e, std::string&) { e.old_pid += 1; }},
           {"other gateway port",
            [](HandoverRecord&, HandoverEnv&e, std::string&) { e.gateway_port = 8300; }},
           {"other executable", [](HandoverRecord&, HandoverEnv&, std::string&d) { d = "cc"; }},
           {"already claimed state",
            [](HandoverRecord&r, HandoverEnv&, std::string&) { r.state = HandoverState::Claimed; }},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir d;
    HandoverRecord r = prepared_record();
    // The environment is taken from the record before the case is crafted. Changes to the record
    // therefore reach only the file, and changes to the environment or digest only the call, which
    // produces the disagreement.
    HandoverEnv env = env_for(r);
    std::string digest = kDigest;
    c.craft(r, env, digest);
    ASSERT_TRUE(write_handover_record(d / kHandoverRecordFile, r));
    auto claim = claim_handover_record(d.path(), env, digest);
    ASSERT_FALSE(claim.has_value());
    EXPECT_EQ(claim.error().to_string(), kClaimMismatch);
    // A refused claim must leave no marker, or a later rightful claim would be turned away as
    // already made. The record's state stays untouched as well.
    EXPECT_FALSE(fs::exists(d / kHandoverClaimFile));
    EXPECT_EQ(read_handover_record(d / kHandoverRecordFile)->state, r.state);
  }
}

TEST_F(HandoverClaim, LooseRecordFileIsRefusedBeforeReading) {
  write(prepared_record());
  ::chmod(record_path().c_str(), 0644);
  // The environment and digest are in order, so the mode 0644 is the only ground for refusal, and
  // the error is the file rule, not the mismatch text.
  auto claim = claim_handover_record(dir_.path(), env_for(prepared_record()), kDigest);
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().to_string(), kPrivateRule);
}

// This test works on environment variables and flags that belong to the whole process, so it
// clears both at the start and again at the end; otherwise values could leak in from, or out to,
// other tests in the same run.
TEST(Replacement, AdvanceNeedsTheHandoverEnvironmentAndPendingEndsWithTakeover) {
  reset_replacement_flags_for_testing();
  for (const char* v :
       {kHandoverGenerationVar, kHandoverTokenVar, kHandoverGatewayPortVar, kHandoverOldPidVar}) {
    ::unsetenv(v);
  }
  auto r = advance_replacement_state(HandoverState::ReplacementReady);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "this worker is not a handover replacement");
  EXPECT_FALSE(pending_handover_generation().has_value());

  ::setenv(kHandoverGenerationVar, kGeneration, 1);
  ::setenv(kHandoverTokenVar, kToken, 1);
  ::setenv(kHandoverGatewayPortVar, "8302", 1);
  ::setenv(kHandoverOldPidVar, "1", 1);
  EXPECT_EQ(pending_handover_generation(), std::optional<std::string>(kGeneration));
  // The variables are still set after this, so it is the takeover flag alone that ends the pending
  // state.
  TakeoverComplete::set();
  EXPECT_FALSE(pending_handover_generation().has_value());
  reset_replacement_flags_for_testing();
  for (const char* v :
       {kHandoverGenerationVar, kHandoverTokenVar, kHandoverGatewayPortVar, kHandoverOldPidVar}) {
    ::unsetenv(v);
  }
}

}  // namespace
}  // namespace tarn::selfupdate
