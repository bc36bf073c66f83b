/*
 * Drives the self-update module without a controller session, comparing its replies and refusals
 * as exact text. The tests work on a Fixture, whose temporary runtime directory holds the handover
 * record: a test writes the record, runs a command or the metrics reporter, then checks the reply,
 * the record on disk or the recorded events. Tests that play the replacement also need the
 * handover environment variables, which ReplacementEnv derives from the same record. State passes
 * between two commands through that file and the process-wide takeover and abort flags, because
 * run() builds a new module for each call.
 */
#include "modules/selfupdate/selfupdate_module.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "selfupdate/handover/replacement.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::selfupdate {
namespace {

namespace su = tarn::selfupdate;
using namespace std::chrono_literals;
using su::HandoverState;
using su::test_support::kGeneration;

using su::test_support::RecordingSink;

// Reported as the running build. Its letters a to f matter: upper-casing them gives a version that
// differs in case alone, which the refusals table relies on.
constexpr const char* kBuild = "20260101000000-0123456789abcdef0123456789abcdef01234567";

struct Fixture {
  test::TempDir dir;
  // The module reads this through a callback at the time it needs it, so a test can change it
  // after module() and the existing module sees the new value.
  std::string runtime = "docker";
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  link::CommandContext ctx;
  // Held unset so that values inherited from the shell or a service manager cannot change the
  // replies; the expected status text, for one, says the worker is not supervised by systemd.
  test::ScopedEnv no_generation{su::kHandoverGenerationVar, std::nullopt};
  test::ScopedEnv no_socket{su::kNotifySocketVar, std::nullopt};
  test::ScopedEnv no_invocation{su::kInvocationIdVar, std::nullopt};

  // The takeover and abort flags are process-wide and never lowered by the worker: each test
  // begins and ends with them down.
  Fixture() {
    su::reset_replacement_flags_for_testing();
    ctx.runtime_dir = dir / "runtime";
    ctx.worker_id = "node-1";
    // Tests put the record, or a FIFO in its place, straight into this directory, so it has to
    // exist before their first step.
    std::filesystem::create_directories(ctx.runtime_dir);
  }
  ~Fixture() { su::reset_replacement_flags_for_testing(); }
  // The callbacks made in module() capture this, so the fixture must stay at one address and
  // outlive the modules it hands out.
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  SelfUpdateModule module() {
    SelfUpdateDeps deps;
    // Builds the services on demand with the node lock and the state directory under the temporary
    // directory, which keeps the tests off the host's own paths.
    deps.services = [this] {
      su::UpdateServices s;
      s.build_id = kBuild;
      s.node_lock = dir / "node.lock";
      s.state_dir = dir / "state";
      return s;
    };
    deps.runtime_kind = [this] { return runtime; };
    deps.abort_timings = {.limit = 5s, .poll = 10ms};
    deps.metrics_poll = 5ms;
    return SelfUpdateModule(std::move(deps));
  }

  // Folds success and failure into one string so that a test can compare either with a single
  // check. A payload that does not parse marks the test failed and is sent on as null.
  std::string run(std::string_view command, std::string_view payload) {
    auto m = module();
    auto value = json::parse(payload);
    EXPECT_TRUE(value) << payload;
    auto r = test::run(m.handle(command, value ? *value : json::Value(nullptr), ctx));
    return r ? json::write(*r) : r.error().to_string();
  }

  std::filesystem::path record_path() const { return ctx.runtime_dir / su::kHandoverRecordFile; }
  // The assertion leaves this helper alone: after a failed write the test is marked failed but
  // carries on.
  void write_record(const su::HandoverRecord& r) const {
    ASSERT_TRUE(su::write_handover_record(record_path(), r));
  }
  // Falls back to a default record after a failed read, so the caller's next comparison still runs
  // and reports.
  su::HandoverRecord read_record() const {
    auto r = su::read_handover_record(record_path());
    EXPECT_TRUE(r);
    return r.value_or(su::HandoverRecord{});
  }
};

TEST(SelfUpdateModule, RefusalsAndShortReplies) {
  // The fields are views. Rows built from current, current_reply and other_case point into those
  // strings, which must therefore outlive the table.
  struct Case {
    std::string_view runtime;
    std::string_view command;
    std::string_view payload;
    std::string_view result;
  };
  const std::string current = fmt::format(R"({{"version":"{}"}})", kBuild);
  const std::string current_reply =
      fmt::format(R"({{"ok":true,"alreadyCurrent":true,"version":"{}"}})", kBuild);
  std::string upper = kBuild;
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF. Digits and the dash pass through unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other_case = fmt::format(R"({{"version":"{}"}})", upper);
  // The rows also pin the order of the checks. Given the running version, the process runtime
  // still refuses, while docker answers alreadyCurrent before the missing signing key matters. A
  // generation that is absent or not a string is a bad payload, reported before the question of
  // being a replacement.
  const std::vector<Case> cases{
      {"docker", kWorkerSelfUpdate, "{}", "bad payload: cmd:worker_self_update requires version"},
      {"docker", kWorkerSelfUpdate, R"({"version":""})",
       "bad payload: cmd:worker_self_update requires version"},
      {"docker", kWorkerSelfUpdate, R"({"version":7})",
       "bad payload: cmd:worker_self_update requires version"},
      {"process", kWorkerSelfUpdate, current,
       "capability unavailable: self-update unavailable in immutable process runtime"},
      {"docker", kWorkerSelfUpdate, current, current_reply},
      // Letter case counts: the update goes on (and stops at this build's missing key).
      {"docker", kWorkerSelfUpdate, other_case,
       "capability unavailable: self-update is not configured (no signing key embedded)"},
      {"docker", kHandoverDrain, "{}", "bad payload: handover command requires generation"},
      {"docker", kHandoverAbort, R"({"generation":1})",
       "bad payload: handover command requires generation"},
      {"docker", kHandoverAbortFinalize, "null",
       "bad payload: handover command requires generation"},
      {"docker", kHandoverDrain, R"({"generation":"g"})",
       "this worker is not a handover replacement"},
      {"docker", kHandoverAbort, R"({"generation":"g"})",
       "this worker is not a handover replacement"},
      {"docker", "cmd:handover_other", "{}",
       "capability unavailable: selfupdate owns no command cmd:handover_other"},
  };
  for (const auto& c : cases) {
    // A new fixture per row gives it an empty runtime directory and lowered flags, so rows cannot
    // affect one another.
    Fixture f;
    f.runtime = std::string(c.runtime);
    EXPECT_EQ(f.run(c.command, c.payload), c.result) << c.command << " " << c.payload;
  }
}

TEST(SelfUpdateModule, CommandsAndStatusDetails) {
  Fixture f;
  auto m = f.module();
  // Vectors compare element by element, so the order in which the module lists its commands is
  // checked too.
  const std::vector<std::string_view> expected{kWorkerSelfUpdate, kHandoverDrain, kHandoverStatus,
                                               kHandoverAbort, kHandoverAbortFinalize};
  EXPECT_EQ(m.commands(), expected);
  EXPECT_EQ(m.name(), "selfupdate");
  // This build embeds no key.
  auto s = m.status(f.ctx);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "not configured (no TARN_UPDATE_PUBKEY embedded)");
  // Even with a rollback marker on disk, the missing key decides the detail text.
  ASSERT_TRUE(su::write_update_marker(su::update_marker_path(f.dir / "state"),
                                      {.state = "rolled_back", .version = "v"}));
  EXPECT_EQ(m.status(f.ctx).detail, "not configured (no TARN_UPDATE_PUBKEY embedded)");
  // The same module now reports the runtime instead, so that reason takes precedence over the
  // missing key.
  f.runtime = "process";
  s = m.status(f.ctx);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "self-update unavailable in immutable process runtime");
}

TEST(SelfUpdateModule, StatusWithoutAndWithRecord) {
  Fixture f;
  // Everything after the handover value, which does not depend on the record; the first reply is
  // this text behind a null handover.
  const std::string tail =
      R"("systemdHandover":{"required":false,"ready":true,"detail":"worker is not supervised by systemd; MainPID transfer is not required"},)"
      R"("localActiveStreams":0,"ownsKernelLock":false})";
  auto without = f.run(kHandoverStatus, "{}");
  EXPECT_EQ(without, R"({"handover":null,)" + tail) << without;

  auto r = su::test_support::prepared_record();
  // Fixed values make the record's JSON predictable; the old pid is filled in from this process
  // below.
  r.created_at_ms = 1234;
  r.active_streams = 2;
  r.systemd_barrier_failures = 1;
  f.write_record(r);
  auto with = json::parse(f.run(kHandoverStatus, "{}"));
  ASSERT_TRUE(with);
  const std::string handover = json::write(with->get_object().at("handover"));
  EXPECT_EQ(handover,
            fmt::format(R"({{"generation":"{}","state":"prepared","oldPid":{},)"
                        R"("replacementPid":null,"oldGatewayPort":8300,"gatewayPort":8302,)"
                        R"("activeStreams":2,"systemdBarrierFailures":1,"createdAtMs":1234}})",
                        kGeneration, ::getpid()));
  // The four members are handover, systemdHandover, localActiveStreams and ownsKernelLock: a
  // status reply carries no ok member.
  EXPECT_EQ(with->get_object().size(), 4u);
  EXPECT_FALSE(with->get_object().contains("ok"));
}

// A FIFO where the record belongs fails the read at once: the status shows no handover.
TEST(SelfUpdateModule, StatusWithAFifoAtTheRecordPathDoesNotHang) {
  Fixture f;
  const auto record = f.ctx.runtime_dir / su::kHandoverRecordFile;
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  // Runs on its own thread so that a read stuck on the FIFO, which has no writer, can be timed out
  // here.
  auto status = std::async(std::launch::async, [&] { return f.run(kHandoverStatus, "{}"); });
  // A future from std::async waits for its task when destroyed. A stuck reader must be released
  // before FAIL returns, or leaving the test would hang as well.
  if (status.wait_for(30s) != std::future_status::ready) {
    ::close(::open(record.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets a reader go
    FAIL() << "the status read blocked on the FIFO";
  }
  const std::string reply = status.get();
  EXPECT_TRUE(reply.starts_with(R"({"handover":null,)")) << reply;
}

// A record this process took as the replacement, in `state`.
su::HandoverRecord replacement_record(HandoverState state) {
  auto r = su::test_support::prepared_record();
  // The prepared record already names this process as the old worker, so one process plays both
  // roles and the old start ticks serve for the replacement too.
  r.replacement_pid = static_cast<std::uint32_t>(::getpid());
  r.replacement_start_ticks = r.old_start_ticks;
  r.state = state;
  return r;
}

// The handover environment of the record's replacement, for this process.
struct ReplacementEnv {
  explicit ReplacementEnv(const su::HandoverRecord& r) : env(su::test_support::env_for(r)) {}
  // Has to stay ahead of the variables below: members are initialised in declaration order, and
  // those take their values from this one.
  su::HandoverEnv env;
  test::ScopedEnv g{su::kHandoverGenerationVar, env.generation};
  test::ScopedEnv t{su::kHandoverTokenVar, env.token};
  test::ScopedEnv p{su::kHandoverGatewayPortVar, std::to_string(env.gateway_port)};
  test::ScopedEnv o{su::kHandoverOldPidVar, std::to_string(env.old_pid)};
};

TEST(SelfUpdateModule, DrainAuthorisesTheOldGenerationAgainAndAgain) {
  Fixture f;
  auto r = replacement_record(HandoverState::ReplacementReady);
  f.write_record(r);
  const ReplacementEnv env(r);
  EXPECT_EQ(f.run(kHandoverDrain, R"({"generation":"other"})"), "handover generation mismatch");
  const std::string payload = fmt::format(R"({{"generation":"{}"}})", kGeneration);
  const std::string ok = fmt::format(R"({{"ok":true,"generation":"{}"}})", kGeneration);
  EXPECT_EQ(f.run(kHandoverDrain, payload), ok);
  EXPECT_EQ(f.read_record().state, HandoverState::DrainAuthorized);
  // Repeating the command on a record that is already drain_authorized gives the same reply and
  // leaves the state alone, so a sender may retry.
  EXPECT_EQ(f.run(kHandoverDrain, payload), ok);
  EXPECT_EQ(f.read_record().state, HandoverState::DrainAuthorized);
}

TEST(SelfUpdateModule, AbortMarksTheRecordAndRaisesTheFlag) {
  Fixture f;
  auto r = replacement_record(HandoverState::Committing);
  f.write_record(r);
  const ReplacementEnv env(r);
  const std::string payload = fmt::format(R"({{"generation":"{}"}})", kGeneration);
  EXPECT_EQ(f.run(kHandoverAbort, R"({"generation":"other"})"), "handover generation mismatch");
  // A refused transition must also leave the abort flag down, which the check after it confirms.
  EXPECT_EQ(f.run(kHandoverAbort, payload),
            "handover state committing cannot transition to abort_requested");
  EXPECT_FALSE(su::ReplacementAbortRequested::is_set());

  r.state = HandoverState::ReplacementReady;
  f.write_record(r);
  EXPECT_EQ(f.run(kHandoverAbort, payload),
            fmt::format(R"({{"ok":true,"generation":"{}","oldResuming":true}})", kGeneration));
  EXPECT_EQ(f.read_record().state, HandoverState::AbortRequested);
  EXPECT_TRUE(su::ReplacementAbortRequested::is_set());

  // The record still says abort_requested here, so it is the process-wide takeover flag that
  // causes this refusal.
  su::TakeoverComplete::set();
  EXPECT_EQ(f.run(kHandoverAbort, payload), "handover already committed and cannot be aborted");
}

TEST(SelfUpdateModule, MetricsOnePerIncreaseAndOneCompletion) {
  Fixture f;
  auto r = replacement_record(HandoverState::Claimed);
  f.write_record(r);
  const core::EventTarget target{"node-1", f.sink};
  auto metric_count = [&] { return f.sink->events().size(); };
  auto wait_events = [&](std::size_t n) -> rt::Awaitable<void> {
    // Gives up after 12000 waits of 5 ms, about a minute. It reports nothing itself; the
    // comparison of events at the end then fails.
    for (int i = 0; i < 12000 && metric_count() < n; ++i) co_await rt::sleep(5ms);
  };
  // The lambda is called on the spot and its closure lives until the end of this statement, so the
  // captures stay valid while test::run drives the coroutine.
  test::run([&]() -> rt::Awaitable<void> {
    auto task = rt::spawn(report_handover_metrics(target, f.ctx.runtime_dir, kGeneration, 5ms));
    co_await rt::sleep(30ms);  // several polls at 0: nothing to report
    r.systemd_barrier_failures = 1;
    f.write_record(r);
    co_await wait_events(1);
    co_await rt::sleep(30ms);  // the same count again: no second metric
    // A jump from 1 to 3 yields one metric carrying 3, not one for each failure.
    r.systemd_barrier_failures = 3;
    f.write_record(r);
    co_await wait_events(2);
    r.state = HandoverState::Complete;
    f.write_record(r);
    su::TakeoverComplete::set();
    // Returns once the reporter has ended by itself, so the completion event is in the sink before
    // the comparison.
    co_await task.join();
  }());
  // A run-time format: the single braces take the event name, the generation and the count, and
  // the doubled ones are literal JSON.
  const std::string metric =
      R"({} {{"nodeId":"node-1","generation":"{}","systemdBarrierFailures":{}}})";
  EXPECT_EQ(f.sink->events(),
            (std::vector<std::string>{
                fmt::format(fmt::runtime(metric), "worker:handover_metric", kGeneration, 1),
                fmt::format(fmt::runtime(metric), "worker:handover_metric", kGeneration, 3),
                fmt::format(fmt::runtime(metric), "worker:handover_complete", kGeneration, 3)}));
}

TEST(SelfUpdateModule, AbortFinalizeRefusalsBeforeAnyWork) {
  Fixture f;
  const std::string payload = fmt::format(R"({{"generation":"{}"}})", kGeneration);
  // No record: its read error.
  EXPECT_EQ(f.run(kHandoverAbortFinalize, payload),
            "open handover record: No such file or directory (os error 2)");

  // This command is for the old worker, so no replacement environment is set; the record's old pid
  // is this process.
  auto r = su::test_support::prepared_record();
  r.state = HandoverState::Draining;
  f.write_record(r);
  EXPECT_EQ(f.run(kHandoverAbortFinalize, payload),
            "handover state draining cannot transition to abort_finalized");
  // The state is still draining, yet the reply now names the wrong owner: ownership is checked
  // before the transition.
  r.old_pid = 1;
  f.write_record(r);
  EXPECT_EQ(f.run(kHandoverAbortFinalize, payload),
            "handover abort does not belong to this old generation");
  // None of the refusals has altered the record.
  EXPECT_EQ(f.read_record().state, HandoverState::Draining);
}

}  // namespace
}  // namespace tarn::modules::selfupdate
