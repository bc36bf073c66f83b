/*
 * Checks the handover's rules in memory, before any record file is involved: which state may
 * follow which, how a record becomes JSON and back, when it counts as live, and how a process is
 * recognised. The pieces build on one another, since the encoded record carries its state as text,
 * and liveness combines the state and expiry with pairs of pid and start ticks. Records are built
 * inside the tests that use them, so no test depends on another having run first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"
#include "selfupdate/handover/record.hpp"
#include "selfupdate/handover/state.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

using S = HandoverState;
using namespace test_support;

// The parser returns an optional, so a text it does not know fails the comparison as an empty
// result. Matching is case-sensitive: "prepared" is the stored form and "Prepared" is refused.
TEST(HandoverState, TextsRoundTripAndUnknownIsRefused) {
  // The states are listed by hand, so a new one is covered only once it is added here.
  for (S s : {S::Prepared, S::Claimed, S::ReplacementReady, S::DrainAuthorized, S::Draining,
              S::Committing, S::Complete, S::AbortRequested, S::OldResumed, S::AbortFinalized,
              S::Aborted}) {
    EXPECT_EQ(parse_handover_state(handover_state_text(s)), s);
  }
  EXPECT_EQ(handover_state_text(S::ReplacementReady), "replacement_ready");
  EXPECT_FALSE(parse_handover_state("Prepared").has_value());
}

// The table holds 19 chosen pairs of the 121 possible, so a changed rule for another pair passes
// unnoticed. Draining is the one state shown to follow itself, which lets the old side store a new
// stream count without leaving it; repeating Committing or Complete is refused.
TEST(HandoverState, TransitionTableGuardsTheProtocol) {
  struct Case {
    S from;
    S to;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {S::Prepared, S::Claimed, true},
           {S::Prepared, S::ReplacementReady, false},  // the replacement must claim first
           {S::Claimed, S::Complete, true},
           {S::ReplacementReady, S::Complete, true},
           {S::DrainAuthorized, S::Complete, true},
           {S::Draining, S::Complete, true},
           {S::Committing, S::Complete, true},
           {S::ReplacementReady, S::AbortRequested, true},
           {S::DrainAuthorized, S::AbortRequested, true},
           {S::Draining, S::AbortRequested, true},
           {S::Committing, S::AbortRequested, false},  // no abort once committing
           {S::Complete, S::AbortRequested, false},
           {S::Draining, S::Draining, true},
           {S::Committing, S::Committing, false},
           {S::Complete, S::Complete, false},
           {S::AbortRequested, S::OldResumed, true},
           {S::OldResumed, S::AbortFinalized, true},
           {S::AbortFinalized, S::Aborted, true},
           {S::Aborted, S::Prepared, false},
       }) {
    SCOPED_TRACE(std::string(handover_state_text(c.from)) + " -> " +
                 std::string(handover_state_text(c.to)));
    HandoverRecord r;
    r.state = c.from;
    // The check also performs the move: on success it sets the record's state, on refusal it
    // leaves the state as it was. Hence the fresh record for each case.
    auto t = check_handover_transition(r, c.to);
    EXPECT_EQ(t.has_value(), c.allowed);
    if (c.allowed) {
      EXPECT_EQ(r.state, c.to);
    } else {
      EXPECT_EQ(r.state, c.from);
      EXPECT_EQ(t.error().to_string(),
                "handover state " + std::string(handover_state_text(c.from)) +
                    " cannot transition to " + std::string(handover_state_text(c.to)));
    }
  }
}

// The whole text is compared, so a renamed key, another key order or added white space fails here.
// Replacement fields that are not set appear as null rather than being left out.
TEST(HandoverRecord, EncodesCompactlyInRecordOrderAndDecodesBack) {
  HandoverRecord r = prepared_record();
  // Fixed numbers for the process and the times make the expected text the same on every run; the
  // expiry lies 600000 ms, or ten minutes, after creation.
  r.old_pid = 42;
  r.old_start_ticks = 7;
  r.created_at_ms = 1000;
  r.expires_at_ms = 601000;
  const std::string text = encode_handover_record(r);
  EXPECT_EQ(text, std::string("{\"generation\":\"") + kGeneration + "\",\"token\":\"" + kToken +
                      "\",\"expectedArtifactSha256\":\"" + kDigest +
                      "\",\"oldPid\":42,\"oldStartTicks\":7,\"replacementPid\":null,"
                      "\"replacementStartTicks\":null,\"gatewayPort\":8302,\"oldGatewayPort\":"
                      "8300,\"activeStreams\":0,\"systemdBarrierFailures\":0,\"createdAtMs\":"
                      "1000,\"expiresAtMs\":601000,\"state\":\"prepared\"}");
  auto back = decode_handover_record(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Encoding the decoded record again compares every stored field at once, without naming each
  // one.
  EXPECT_EQ(encode_handover_record(*back), text);
}

// Reading is lenient about some absences and strict about others: a missing failure count becomes
// 0, a missing replacement pid stays empty and an unknown key is ignored, but a missing state or
// creation time is an error.
TEST(HandoverRecord, DefaultsAndRefusalsWhenReading) {
  json::Object o = json::parse(encode_handover_record(prepared_record()))->as_object();
  o.erase("systemdBarrierFailures");
  o.erase("replacementPid");
  o["unknownKey"] = 1;
  auto r = decode_handover_record(json::write(o));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->systemd_barrier_failures, 0u);
  EXPECT_FALSE(r->replacement_pid.has_value());

  struct Case {
    const char* key;
    json::Value value;  // null: the key is removed
  };
  // Two numbers are just out of range for their fields' types: 4294967296 is 2^32, one more than
  // 32 bits hold, and 70000 exceeds the highest port, 65535.
  for (const Case& c : std::initializer_list<Case>{{"state", nullptr},
                                                   {"state", "finished"},
                                                   {"oldPid", 4294967296ULL},
                                                   {"gatewayPort", 70000},
                                                   {"token", 5},
                                                   {"createdAtMs", nullptr}}) {
    SCOPED_TRACE(c.key);
    // Each case spoils its own copy of an object that has just decoded well, so the refusal can
    // only come from that one change.
    json::Object bad = o;
    if (c.value.is_null()) {
      bad.erase(c.key);
    } else {
      bad[c.key] = c.value;
    }
    EXPECT_FALSE(decode_handover_record(json::write(bad)).has_value());
  }
}

TEST(ProcessIdentity, StatParsingSurvivesAwkwardCommandNames) {
  // Fields 3..22 after the name: the 20th item after ") " is the start time.
  const std::string tail = "S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21";
  EXPECT_EQ(parse_stat_start_ticks("123 (worker) " + tail), 987654u);
  // The name itself may contain ") ", so the split has to be at the last one. Splitting at the
  // first would put "b)" and "(c)" ahead of the fields and make the 20th item 17 instead of
  // 987654.
  EXPECT_EQ(parse_stat_start_ticks("123 (a) b) (c) " + tail), 987654u);
  EXPECT_FALSE(parse_stat_start_ticks("123 (short) S 1 2").has_value());
  EXPECT_FALSE(parse_stat_start_ticks("garbage").has_value());
}

// A pid alone can be reused by a later process, so identity is the pid together with its start
// ticks, and both must match.
TEST(ProcessIdentity, SameProcessNeedsMatchingNonZeroTicks) {
  const auto self = current_process_identity();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_TRUE(is_same_process(self->pid, self->start_ticks));
  EXPECT_FALSE(is_same_process(self->pid, 0));  // zero ticks never match
  EXPECT_FALSE(is_same_process(self->pid, self->start_ticks + 1));
  EXPECT_FALSE(is_same_process(0, self->start_ticks));
}

TEST(HandoverRecord, Liveness) {
  // One clock reading serves all the checks, so "now - 1" is expired however slowly the test runs.
  // The steps change the same record in turn, and each relies on the ones before it.
  const std::uint64_t now = core::now_epoch_ms();
  HandoverRecord r = prepared_record();
  EXPECT_TRUE(r.is_live(now));
  r.expires_at_ms = now - 1;  // a prepared record past its expiry, its old process running
  EXPECT_FALSE(r.is_live(now));
  r.state = HandoverState::Claimed;  // expiry only binds a prepared record
  EXPECT_TRUE(r.is_live(now));
  r.old_start_ticks += 1;  // the old process is gone (its pid reused)
  EXPECT_FALSE(r.is_live(now));
  // The old process still fails to match, so from here only the replacement, played by this test
  // process, can keep the record live.
  r.replacement_pid = static_cast<std::uint32_t>(::getpid());
  r.replacement_start_ticks = process_start_ticks(::getpid());
  EXPECT_TRUE(r.is_live(now));  // a claimed record is live while either process runs
  // A finished record is not live even though its replacement is still running.
  r.state = HandoverState::Complete;
  EXPECT_FALSE(r.is_live(now));
}

// These texts are compared in full, so rewording a message means changing the test too. Durations
// print as whole seconds (300s), with a fraction where needed (1.5s), and in milliseconds below
// one second (250ms).
TEST(HandoverError, DisplayTexts) {
  EXPECT_EQ(HandoverError::operator_aborted().to_string(),
            "worker handover was aborted by the operator");
  EXPECT_EQ(HandoverError::record_io("read handover record", core::IoError::from_errno(ENOENT))
                .to_string(),
            "read handover record: No such file or directory (os error 2)");
  EXPECT_EQ(HandoverError::timeout("gen", std::chrono::seconds(300), "gateway drain",
                                   "check the relayed streams", HandoverState::Draining)
                .to_string(),
            "timed out after 300s waiting for gateway drain in handover generation gen (last "
            "state: draining); check the relayed streams");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace tarn::selfupdate
