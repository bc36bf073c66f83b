/*
 * Drives a worker's self-update through its refusals, its choice of source, the install with
 * marker and rollback copy, and the clean-up after an aborted handover, all against temporary
 * directories. One fixture holds the directories, the node lock and a neutral environment, and
 * turns a payload into the reply or error as text; a second one adds an executable file that may
 * really be replaced. Tests that must act in the middle of an update run the coroutine themselves
 * and stop it with a hook, a slow download or a forked child. Hooks and the pending-restart state
 * are process-wide, so a test that sets them clears them again.
 */
#include "selfupdate/update.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "selfupdate/binary_swap.hpp"
#include "selfupdate/handover/abort.hpp"
#include "selfupdate/handover/record.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover/systemd.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/file_server/file_server.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

using namespace std::chrono_literals;
using test_support::HeldNodeLock;
using test_support::kGeneration;

// The build id that services() reports as the current one; the other ids in the tests are for
// builds signed as updates.
constexpr const char* kRunning = "20260101000000-0123456789abcdef0123456789abcdef01234567";
constexpr const char* kNewer = "20270101000000-89abcdef0123456789abcdef0123456789abcdef";

// A gateway that is on and counts nothing.
class OnGateway final : public HandoverGateway {
 public:
  // An enabled gateway is what turns an update into a handover: with it the reply says
  // "handover":true, without it "restart":true.
  bool data_gateway_enabled() const override { return true; }
  std::uint16_t data_port_from_env() const override { return 8300; }
  std::uint16_t data_gateway_port() const override { return 8300; }
  // The test process binds no port, so 0 is reported although the configured port is 8300 in both
  // places.
  std::uint16_t bound_gateway_port() const override { return 0; }
  void close_gateway_intake() override {}
  void reopen_gateway_intake() override {}
  // With a count of zero no stream can hold up the old side of a handover.
  std::int64_t active_gateway_streams() const override { return 0; }
};

// `dir` must stay the first member: the runtime path and the lock are built from it, and it has to
// be destroyed after the lock.
struct UpdateFixture {
  test::TempDir dir;
  std::filesystem::path runtime = dir / "runtime";
  // Held for the whole life of the fixture, at the path services() passes as node_lock, because an
  // update is refused without the kernel lock.
  HeldNodeLock lock{dir / "node.lock"};
  // The executable an update replaces; empty: the running one (these tests never get there).
  std::filesystem::path exe;
  // Both variables are unset so that a test run which systemd itself started does not push the
  // update onto its systemd path. A test that wants that path sets the invocation id after
  // building the fixture.
  test::ScopedEnv no_invocation{kInvocationIdVar, std::nullopt};
  test::ScopedEnv no_socket{kNotifySocketVar, std::nullopt};

  // The state directory is left out on purpose of the setup: a marker written there starts from a
  // missing directory.
  UpdateFixture() { std::filesystem::create_directories(runtime); }

  // Builds a fresh value on each call, so a test can take a copy and replace single fields, such
  // as the delay or the exit function, without touching later updates.
  UpdateServices services(bool gateway_on = false) const {
    UpdateServices s;
    s.build_id = kRunning;
    s.node_lock = dir / "node.lock";
    s.state_dir = dir / "state";
    s.exe = exe;
    // Without this the field keeps its default, and a successful update ends in a restart instead
    // of a handover.
    if (gateway_on) s.gateway = std::make_shared<OnGateway>();
    // Reaching this fails the test, but the function returns, so the caller goes on after it.
    // Tests that expect a restart put a counter here instead.
    s.exit_process = [](int) { ADD_FAILURE() << "the process must not end"; };
    return s;
  }

  // Gives back one string for both outcomes, the reply as JSON or the error's text, so a test
  // compares a single value. A success can be told by its leading "{".
  std::string run(std::string_view payload, std::optional<std::string> base = std::nullopt,
                  bool gateway_on = false) const {
    auto value = json::parse(payload);
    EXPECT_TRUE(value) << payload;
    auto r =
        test::run(prepare_and_start_update(std::move(base), runtime, *value, services(gateway_on)));
    return r ? json::write(*r) : r.error().to_string();
  }

  // A signed "executable" for `build` in the runtime directory's default staged names.
  std::filesystem::path stage(const std::string& build,
                              const std::string& bytes = "#!/bin/sh\nexit 0\n") const {
    // sign() puts the signature at "{exe}.minisig", while the update looks for the default pair
    // under kStagedSignatureName; the rename below completes the pair.
    const auto exe = runtime / kStagedExecutableName;
    sign(exe, build, bytes);
    std::filesystem::rename(exe.string() + ".minisig", runtime / kStagedSignatureName);
    return exe;
  }
  // Writes `bytes` to `file` and signs them for `build` as "{file}.minisig".
  static void sign(const std::filesystem::path& file, const std::string& build,
                   const std::string& bytes) {
    // The bytes have to be on disk first, since the signer is given the file and signs what it
    // holds.
    test::write_text(file, bytes);
    // The bytes carry no build id. The text "{kReleaseName}@{build}" handed to the signer is the
    // one place it comes from, and it is this id that the version check compares and the marker
    // records.
    EXPECT_FALSE(test::minisign_sign(test::build_tree_release_key(), file,
                                     std::string(kReleaseName) + "@" + build)
                     .empty());
  }
};

// Each block has a fixture of its own, because a leftover record or a missing lock file would
// decide the next case before its own reason could.
TEST(PrepareAndStartUpdate, RefusalsBeforeAnythingIsInstalled) {
  {
    UpdateFixture f;
    HandoverRecord live = test_support::prepared_record();
    // The record on disk is enough for the refusal; this process started no handover.
    ASSERT_TRUE(write_handover_record(f.runtime / kHandoverRecordFile, live));
    EXPECT_EQ(f.run("{}"), "a worker self-update handover is already active");
  }
  {
    UpdateFixture f;
    // The fixture still holds its lock, but the file's name is gone. Ownership is judged by the
    // path, so this counts as not owning the lock.
    std::filesystem::remove(f.dir / "node.lock");
    EXPECT_EQ(f.run("{}"),
              "self-update is refused until this worker owns the kernel singleton lock");
  }
  {
    UpdateFixture f;
    // Nothing in the payload, nothing staged and no base from the controller: the three sources
    // are missing together, and the text names them.
    EXPECT_EQ(f.run("{}"),
              "no update source: no url/staged binary and no controller release "
              "endpoint");
  }
  {
    // Under systemd without a notification socket nothing is fetched.
    UpdateFixture f;
    // Replaces the fixture's unset value while the notification socket stays unset, which is the
    // combination to be refused.
    test::ScopedEnv invocation{kInvocationIdVar, std::string("0123")};
    test::FileServer server(f.dir.path());
    test::write_text(f.dir / "w", "bytes");
    // The gateway is on, so this update would be a handover, and the payload has a source that
    // could be served.
    EXPECT_EQ(f.run(fmt::format(R"({{"url":"{}"}})", server.url("/w")), std::nullopt, true),
              "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
    // Zero requests show that the systemd check comes before the download and not merely before
    // the install.
    EXPECT_EQ(server.requests("/w"), 0u);
  }
}

// Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
// here. The test can end only if staged files are read in a way that turns such a file into an
// error.
TEST(PrepareAndStartUpdate, StagedFilesAreReadLikeControllerNamedFiles) {
  UpdateFixture f;
  const auto fifo = f.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This needs to be readable and no more: the failure on the binary is reported without its
  // content being judged.
  test::write_text(f.dir / "sig", "untrusted comment: x\n");
  const std::string r = f.run(fmt::format(R"({{"binary":"{}","signaturePath":"{}"}})",
                                          fifo.string(), (f.dir / "sig").string()));
  // Only the beginning is compared; what follows the path is the reason given by the reader.
  EXPECT_TRUE(r.starts_with(fmt::format("bad payload: cannot read new binary {}: ", fifo.string())))
      << r;
  test::write_text(f.dir / "bin", "x");
  // The roles are swapped: the binary is a plain file now and the signature is the FIFO, so the
  // second read is the one to fail.
  const std::string s = f.run(fmt::format(R"({{"binary":"{}","signaturePath":"{}"}})",
                                          (f.dir / "bin").string(), fifo.string()));
  EXPECT_TRUE(s.starts_with(fmt::format("bad payload: cannot read signature {}: ", fifo.string())))
      << s;
}

TEST(PrepareAndStartUpdate, VersionMismatchFailsAfterVerificationAndInstallsNothing) {
  UpdateFixture f;
  f.stage(kNewer);
  // The requested id has the same leading 20270101000000 as the signed build and differs after the
  // dash, so the whole id must be compared, not its time part.
  EXPECT_EQ(f.run(R"({"version":"20270101000000-other"})"),
            fmt::format("signed worker build {} is not the requested "
                        "20270101000000-other",
                        kNewer));
  // The marker is written before the executable is swapped, so its absence shows that the install
  // was not begun.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "state" / kUpdateMarkerFile));
  // Default staged files are kept for the next try.
  EXPECT_TRUE(std::filesystem::exists(f.runtime / kStagedExecutableName));
}

// Walks down the order of sources: the URL first, then the staged pair, then the release base.
// Most updates here fail at the signature, which is fine, since the server's request counts are
// what is checked.
TEST(PrepareAndStartUpdate, SourcesInOrderUrlBeforeStagedInlineSignatureAsIs) {
  UpdateFixture f;
  f.stage(kNewer);
  test::FileServer server(f.dir.path());
  test::write_text(f.dir / "w", "served bytes");
  // This file exists and could be served, so a count of zero below means it was not asked for,
  // rather than not found.
  test::write_text(f.dir / "w.minisig", "not fetched");
  // The URL wins over the staged pair; an inline signature is used as it is.
  const std::string r =
      f.run(fmt::format(R"({{"url":"{}","signature":"garbage"}})", server.url("/w")));
  EXPECT_EQ(server.requests("/w"), 1u);
  EXPECT_EQ(server.requests("/w.minisig"), 0u);
  // "garbage" is no signature, so the update has to fail. Its wording is left open; it just must
  // not be a success reply, which would start with "{".
  EXPECT_FALSE(r.starts_with("{")) << r;
  // Without a signature the one next to the URL is fetched.
  (void)f.run(fmt::format(R"({{"binaryUrl":"{}"}})", server.url("/w")));
  // The count goes from 0 to 1 through this second update, which also shows that "binaryUrl" is
  // taken as a source like "url".
  EXPECT_EQ(server.requests("/w.minisig"), 1u);
  // A staged executable without its signature falls through to the release base.
  std::filesystem::remove(f.runtime / kStagedSignatureName);
  // The release base is asked for this name and the name with ".minisig". No such signature file
  // is written here; the server counts a request for it all the same.
  test::write_text(f.dir / "tarnwell-worker", "release bytes");
  (void)f.run("{}", server.url(""));
  EXPECT_EQ(server.requests("/tarnwell-worker"), 1u);
  EXPECT_EQ(server.requests("/tarnwell-worker.minisig"), 1u);
}

TEST(PrepareAndStartUpdate, ASecondPreparationIsRefusedWhileOneRuns) {
  UpdateFixture f;
  test::FileServer server(f.dir.path());
  test::write_text(f.dir / "slow", "bytes");
  // The first download is held until the test gives it up, so it is still being prepared when
  // the second arrives, however slowly a loaded machine gets there.
  server.script("/slow", {.pause_before_body = 300s});
  // Both updates get the same services, so the refusal of the second does not come from a
  // difference in setup.
  const auto svc = f.services();
  auto r = test::run([&]() -> rt::Awaitable<std::string> {
    auto first_payload =
        json::parse(fmt::format(R"({{"url":"{}","signature":"x"}})", server.url("/slow")));
    // Runs beside the test's own coroutine. The loop below then waits for the request to arrive,
    // which proves that the first update is past its checks and in its download.
    auto first = rt::spawn(prepare_and_start_update(std::nullopt, f.runtime, *first_payload, svc));
    while (server.requests("/slow") == 0) co_await rt::sleep(5ms);
    // An empty payload would be refused for lack of a source otherwise; getting the other text
    // shows that the running preparation is noticed earlier.
    auto second = co_await prepare_and_start_update(std::nullopt, f.runtime, json::Object{}, svc);
    // The download would stay held for up to 300 s. Aborting and joining it here also keeps it
    // from outliving the server and the fixture it uses.
    co_await first.abort_and_join();
    co_return second ? json::write(*second) : second.error().to_string();
  }());
  EXPECT_EQ(r, "a worker self-update is already being prepared");
}

// The old generation's record of a handover its replacement aborted and it resumed from.
HandoverRecord resumed_record(std::optional<pid_t> replacement) {
  HandoverRecord r = test_support::prepared_record();
  // The state from which an aborted handover may be finalised; the functions under test move it on
  // to AbortFinalized.
  r.state = HandoverState::OldResumed;
  // A value other than zero, so that the completion event can be seen to carry it from the record
  // ("systemdBarrierFailures":2).
  r.systemd_barrier_failures = 2;
  if (replacement) {
    // Pid and start ticks together name one process. If the pid were reused after an exit, the
    // ticks would differ, and the newcomer would not be mistaken for the replacement.
    r.replacement_pid = static_cast<std::uint32_t>(*replacement);
    r.replacement_start_ticks = process_start_ticks(*replacement);
  }
  return r;
}

using test_support::RecordingSink;

TEST(HandoverAbortFinalize, WaitsForTheReplacementThenRemovesTheRecordAndReports) {
  test::TempDir dir;
  // The child plays the replacement: it sleeps in pause() until the test kills it, and _exit keeps
  // it from running the parent's test code or teardown.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const auto path = dir / kHandoverRecordFile;
  ASSERT_TRUE(write_handover_record(path, resumed_record(child)));
  auto sink = std::make_shared<RecordingSink>();
  const core::EventTarget target{"node-1", sink};
  // The limit is far above what the test needs, so it does not decide the outcome, while the short
  // poll keeps the test quick.
  const AbortFinalizeTimings timings{.limit = 20s, .poll = 10ms};
  const std::string ok = fmt::format(R"({{"ok":true,"generation":"{}"}})", kGeneration);
  const std::string done =
      fmt::format(R"(worker:handover_complete {{"nodeId":"node-1","generation":"{}",)"
                  R"("aborted":true,"systemdBarrierFailures":2}})",
                  kGeneration);
  test::run([&]() -> rt::Awaitable<void> {
    // Not awaited: the answer comes at once, and waiting for the replacement and removing the
    // record go on in the background. It is called inside run() because that work needs the
    // running loop.
    auto reply = accept_handover_abort_finalize(dir.path(), kGeneration, target, timings);
    EXPECT_EQ(reply ? json::write(*reply) : reply.error().to_string(), ok);
    auto record = read_handover_record(path);
    EXPECT_TRUE(record);
    // value_or keeps a failed read from being dereferenced; the comparisons then fail and the test
    // goes on to kill its child.
    EXPECT_EQ(record.value_or(HandoverRecord{}).state, HandoverState::AbortFinalized);
    // Finalising also clears the secret and its expiry, although the record itself stays until the
    // replacement has gone.
    EXPECT_EQ(record.value_or(HandoverRecord{}).token, "");
    EXPECT_EQ(record.value_or(HandoverRecord{}).expires_at_ms, 0u);
    // The replacement still runs: the record stays.
    co_await rt::sleep(100ms);
    // The 100 ms before this are about ten polls of 10 ms, enough for a removal that came too
    // early to show.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(sink->events().empty());
    ::kill(child, SIGKILL);
    // A killed child remains a zombie with its pid until it is reaped, so the wait below could
    // still see it without this step.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Waits up to 60 s (6000 times 10 ms) but stops at the first event.
    for (int i = 0; i < 6000 && sink->events().empty(); ++i) co_await rt::sleep(10ms);
    // The loop ended on the event, so a missing record here means the removal comes before the
    // report.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(sink->events(), std::vector<std::string>{done});
    // A repetition for the same generation runs again without the record checks; with the
    // record gone it reports nothing more.
    reply = accept_handover_abort_finalize(dir.path(), kGeneration, target, timings);
    EXPECT_EQ(reply ? json::write(*reply) : reply.error().to_string(), ok);
    co_await rt::sleep(100ms);
    // Still the one event from the first call; the second call was answered with ok and added
    // none.
    EXPECT_EQ(sink->events().size(), 1u);
  }());
}

TEST(HandoverAbortFinalize, AReplacementThatKeepsRunningTimesOut) {
  test::TempDir dir;
  // The test's own process is named as the replacement, which is sure to be running for as long as
  // the wait lasts.
  ASSERT_TRUE(write_handover_record(dir / kHandoverRecordFile, resumed_record(::getpid())));
  auto r = test::run(finalize_handover_abort(
      dir.path(), {}, kGeneration,
      {static_cast<std::uint32_t>(::getpid()), process_start_ticks(::getpid())}, 0,
      {.limit = 50ms, .poll = 10ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), HandoverError::Kind::Timeout);
  EXPECT_NE(r.error().to_string().find("the aborted replacement process to exit"),
            std::string::npos)
      << r.error().to_string();
  // A timeout must keep the record: the replacement may still be using it, and a later attempt
  // needs it.
  EXPECT_TRUE(std::filesystem::exists(dir / kHandoverRecordFile));
}

TEST(HandoverAbortFinalize, ARecordOfAnotherGenerationIsLeftAlone) {
  test::TempDir dir;
  auto other = resumed_record(std::nullopt);
  other.generation = "ffffffffffffffffffffffffffffffff";
  ASSERT_TRUE(write_handover_record(dir / kHandoverRecordFile, other));
  // Replacement and timings are left at their defaults, so the generation in the record is what
  // decides the result.
  auto r = test::run(finalize_handover_abort(dir.path(), {}, kGeneration, {}, 0, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "refusing to clean a handover record from another generation");
  EXPECT_TRUE(std::filesystem::exists(dir / kHandoverRecordFile));
}

TEST(AbortFinalizationWait, EndsAtFinalisationAndFailsOnOtherStates) {
  test::TempDir dir;
  {
    test::ScopedEnv none{kHandoverGenerationVar, std::nullopt};
    auto r = test::run(wait_for_abort_finalization(dir.path(), 50ms, 5ms));
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(),
              "this worker is not a handover replacement");
  }
  auto record = test_support::prepared_record();
  // The variables below are taken from the record itself, so this process passes as the
  // replacement that the record describes.
  const auto env = test_support::env_for(record);
  test::ScopedEnv g{kHandoverGenerationVar, env.generation};
  test::ScopedEnv t{kHandoverTokenVar, env.token};
  test::ScopedEnv p{kHandoverGatewayPortVar, std::to_string(env.gateway_port)};
  test::ScopedEnv o{kHandoverOldPidVar, std::to_string(env.old_pid)};
  struct Case {
    HandoverState state;
    std::string result;
  };
  // AbortFinalized is the end being waited for. The other two states are reported as errors
  // instead of being waited on, and the text names the state.
  for (const Case& c : std::initializer_list<Case>{
           {HandoverState::AbortFinalized, "ok"},
           {HandoverState::Draining, "handover state draining cannot wait for abort finalization"},
           {HandoverState::Complete,
            "handover state complete cannot wait for abort finalization"}}) {
    record.state = c.state;
    ASSERT_TRUE(write_handover_record(dir / kHandoverRecordFile, record));
    auto r = test::run(wait_for_abort_finalization(dir.path(), 50ms, 5ms));
    EXPECT_EQ(r ? std::string("ok") : r.error().to_string(), c.result);
  }
  // Waiting (re-armed after each timeout) until the old generation finalises.
  record.state = HandoverState::OldResumed;
  // The old generation is in this state between resuming and finalising, so here the replacement
  // has to go on waiting.
  ASSERT_TRUE(write_handover_record(dir / kHandoverRecordFile, record));
  auto r = test::run([&]() -> rt::Awaitable<HandoverResult<>> {
    // The timeout is 20 ms and the sleep below 100 ms, so several timeouts pass while the state is
    // unchanged. The wait must survive them and end only with the new state.
    auto wait = rt::spawn(wait_for_abort_finalization(dir.path(), 20ms, 5ms));
    co_await rt::sleep(100ms);
    EXPECT_FALSE(wait.is_finished());
    record.state = HandoverState::AbortFinalized;
    EXPECT_TRUE(write_handover_record(dir / kHandoverRecordFile, record));
    auto end = co_await wait.join();
    // join() reports separately whether the task ran to its end; a task that did not is turned
    // into an error so the test fails instead of reading a missing result.
    co_return end ? *end : handover_fail(HandoverError::state("task failed"));
  }());
  EXPECT_TRUE(r);
}

// ---- installing into an executable of the test's own ----------------------------------

constexpr const char* kNewest = "20280101000000-fedcba9876543210fedcba9876543210fedcba98";
// Differs from the scripts that the tests stage, so reading the executable tells which build is in
// place.
constexpr const char* kRunningBuild = "#!/bin/sh\n# the build that runs\nexit 0\n";

// An update fixture whose executable is a file in its own directory.
struct InstallFixture : UpdateFixture {
  InstallFixture() {
    // services() reads `exe` when it is called, so setting it here is early enough. From then on
    // an update replaces this file and not the running test program.
    exe = dir / "bin" / kReleaseName;
    std::filesystem::create_directories(exe.parent_path());
    test::write_text(exe, kRunningBuild);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  }
  std::filesystem::path backup() const { return rollback_copy_path(exe); }
  std::filesystem::path marker_path() const { return update_marker_path(dir / "state"); }
  // A missing marker and an unreadable one both come back as nullopt, so tests that expect one
  // assert its presence first.
  std::optional<UpdateMarker> marker() const {
    auto m = read_update_marker(marker_path());
    if (!m) return std::nullopt;
    return std::move(*m);
  }
};

TEST(PrepareAndStartUpdate, AnsweredRestartRefusesEveryLaterUpdateUntilTheProcessEnds) {
  InstallFixture f;
  f.stage(kNewer, "#!/bin/sh\n# first\nexit 0\n");
  auto svc = f.services();
  // The reply is given first and the exit follows after this delay; a short one keeps the test
  // quick.
  svc.restart_delay = 10ms;
  // Atomic because the exit function may be called on another thread than the one that checks the
  // count.
  std::atomic<int> exits{0};
  svc.exit_process = [&exits](int status) {
    EXPECT_EQ(status, 0);
    ++exits;
  };
  const auto [first, second] =
      test::run([&]() -> rt::Awaitable<std::pair<std::string, std::string>> {
        auto a = co_await prepare_and_start_update(std::nullopt, f.runtime, json::Object{}, svc);
        const std::string first_text = a ? json::write(*a) : a.error().to_string();
        // The exit was stopped here; in a worker the process would be ending now.
        for (int i = 0; i < 3000 && exits.load() == 0; ++i) co_await rt::sleep(10ms);
        // This build is complete, signed and different from the first, so nothing but the pending
        // restart can be the reason to refuse it.
        f.stage(kNewest, "#!/bin/sh\n# second\nexit 0\n");
        auto b = co_await prepare_and_start_update(std::nullopt, f.runtime, json::Object{}, svc);
        co_return std::pair{first_text, b ? json::write(*b) : b.error().to_string()};
      }());
  // The state belongs to the process and would refuse updates in later tests. It is cleared before
  // the first assertion that could leave the test.
  clear_restart_pending_for_testing();
  EXPECT_EQ(first,
            fmt::format(R"({{"ok":true,"handover":false,"restart":true,"version":"{}"}})", kNewer));
  EXPECT_EQ(exits.load(), 1);
  EXPECT_EQ(second, "a worker self-update is already being prepared");
  // The rollback copy is the build that ran, the executable the first update.
  EXPECT_EQ(test::read_text(f.backup()), kRunningBuild);
  // Still the first update's bytes: the refused one did not touch the executable, and the rollback
  // copy was not overwritten with the first update either.
  EXPECT_EQ(test::read_text(f.exe), "#!/bin/sh\n# first\nexit 0\n");
  ASSERT_TRUE(f.marker());
  EXPECT_EQ(f.marker()->version, kNewer);
  EXPECT_EQ(f.marker()->state, kMarkerFresh);
}

TEST(PrepareAndStartUpdate, MarkerIsWrittenBeforeTheRenameAndRestoredWhenTheSwapFails) {
  struct Case {
    const char* name;
    std::optional<UpdateMarker> before;
    SwapStep fail;
    std::string error;
  };
  // The odd time 1234 makes a restored marker recognisable: one written afresh would carry another
  // time.
  const UpdateMarker stable{.state = std::string(kMarkerStable),
                            .version = kRunning,
                            .updated_at_ms = 1234,
                            .boots = {},
                            .rolled_back = false,
                            .rollback_reason = std::nullopt};
  // The two steps fail on either side of the swap. At Rename the old executable still has its
  // name; at SyncDirectory the new one has taken it, so the old build must be put back as well as
  // the marker.
  for (const Case& c : std::initializer_list<Case>{
           {"rename fails, a previous marker", stable, SwapStep::Rename,
            "cannot swap binary: Input/output error (os error 5)"},
           {"rename fails, no marker before", std::nullopt, SwapStep::Rename,
            "cannot swap binary: Input/output error (os error 5)"},
           {"directory not flushed, a previous marker", stable, SwapStep::SyncDirectory,
            "cannot flush the swapped binary's directory: Input/output error (os error 5)"},
       }) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    f.stage(kNewer);
    if (c.before) {
      ASSERT_TRUE(write_update_marker(f.marker_path(), *c.before));
    }
    std::optional<UpdateMarker> at_rename;
    bool failed = false;
    // The hook returns 0 to let a step go on or an errno to make it fail; EIO appears in the
    // expected texts as "os error 5".
    set_swap_step_hook([&](SwapStep s, const std::filesystem::path&) {
      if (s == SwapStep::Rename) {
        auto m = read_update_marker(f.marker_path());
        if (m) at_rename = std::move(*m);
      }
      // Fails the chosen step once. Later steps run, including those that the restoration itself
      // may need.
      if (s != c.fail || failed) return 0;
      failed = true;
      return EIO;
    });
    const std::string r = f.run("{}");
    // Removed before the assertions, because the hook refers to variables of this round and an
    // assertion may leave the function.
    set_swap_step_hook({});
    EXPECT_EQ(r, c.error);
    // The probation marker of this update was in place when the rename came.
    ASSERT_TRUE(at_rename);
    EXPECT_EQ(at_rename->state, kMarkerFresh);
    EXPECT_EQ(at_rename->version, kNewer);
    // Afterwards: the previous marker (or none), and the build that ran.
    auto after = f.marker();
    // Covers both directions: a previous marker must be back, and where there was none, the one
    // this update wrote must be gone.
    ASSERT_EQ(after.has_value(), c.before.has_value());
    if (after) {
      EXPECT_EQ(after->state, c.before->state);
      EXPECT_EQ(after->version, c.before->version);
      EXPECT_EQ(after->updated_at_ms, c.before->updated_at_ms);
    }
    EXPECT_EQ(test::read_text(f.exe), kRunningBuild);
    // The copy prepared for the swap must not be left lying beside the executable after a failure.
    EXPECT_FALSE(std::filesystem::exists(staged_executable_path(f.exe)));
  }
}

// A command aborted while its install job runs (its session ended): the job still installs
// the very bytes that were signed, the update lock stays held until the job has ended, and the
// update still ends in its restart or, once its replacement gives up, in its rollback.
TEST(PrepareAndStartUpdate, AnUpdateAbortedDuringItsInstallStillEndsInItsRestartOrRollback) {
  struct Case {
    const char* name;
    bool gateway_on;  // handover, whose stand-in replacement exits at once
  };
  for (const Case& c : std::initializer_list<Case>{{"restart", false}, {"handover", true}}) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    // The new build copies itself aside when it runs, so the test sees what was started.
    const auto ran = f.dir / "ran";
    const std::string signed_bytes =
        fmt::format("#!/bin/sh\ncp \"$0\" {}\nexit 0\n", test::quoted(ran.string()));
    f.stage(kNewer, signed_bytes);
    auto svc = f.services(c.gateway_on);
    svc.restart_delay = 10ms;
    std::atomic<int> exits{0};
    // In the handover case the fixture's own function stays, so ending the process there would
    // fail the test.
    if (!c.gateway_on) svc.exit_process = [&exits](int) { ++exits; };
    // The first install is held until the test lets it go; any later one runs through.
    std::atomic<int> installs{0};
    // The install job blocks on this promise, so the test decides when it may finish.
    std::promise<void> release;
    // The hook is stored as a copyable function; a plain future could not be captured in it, a
    // shared one can.
    std::shared_future<void> released = release.get_future().share();
    set_install_hook_for_testing([&installs, released] {
      // fetch_add returns the count before the increase, so the first install sees 0 and waits,
      // while a second would see 1 and pass.
      if (installs.fetch_add(1) == 0) released.wait();
    });
    // Starts as true so that a run which never reaches the check below fails the expectation.
    bool ended_while_held = true;
    const std::string second = test::run([&]() -> rt::Awaitable<std::string> {
      auto update =
          rt::spawn(prepare_and_start_update(std::nullopt, f.runtime, json::Object{}, svc));
      // Aborting earlier would stop the update before its install began, which is a different
      // case; the count shows that the job has been entered.
      for (int i = 0; i < 6000 && installs.load() == 0; ++i) co_await rt::sleep(5ms);
      update.abort();
      // Gives the abort up to 200 ms to take effect. The update must still be unfinished
      // afterwards, because its job is held.
      for (int i = 0; i < 20 && !update.is_finished(); ++i) co_await rt::sleep(10ms);
      ended_while_held = update.is_finished();
      auto again = co_await prepare_and_start_update(std::nullopt, f.runtime, json::Object{}, svc);
      // Must come before the join: the aborted update ends only with its job, and the job waits
      // for this value.
      release.set_value();
      (void)co_await update.join();
      if (c.gateway_on) {
        const auto record = f.runtime / kHandoverRecordFile;
        // In a handover the record disappears once the old side has dealt with the failed
        // replacement, so its absence marks the end of the rollback.
        for (int i = 0; i < 3000 && std::filesystem::exists(record); ++i) co_await rt::sleep(10ms);
        EXPECT_FALSE(std::filesystem::exists(record));
      } else {
        for (int i = 0; i < 3000 && exits.load() == 0; ++i) co_await rt::sleep(10ms);
      }
      co_return again ? json::write(*again) : again.error().to_string();
    }());
    set_install_hook_for_testing({});
    clear_restart_pending_for_testing();
    EXPECT_FALSE(ended_while_held);
    EXPECT_EQ(second, "a worker self-update is already being prepared");
    // One install in total: the command that was refused in between did not reach its own.
    EXPECT_EQ(installs.load(), 1);
    auto marker = f.marker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, kNewer);
    if (c.gateway_on) {
      // The replacement ran the signed bytes; the old generation then put its build back.
      EXPECT_EQ(test::read_text(ran), signed_bytes);
      EXPECT_EQ(test::read_text(f.exe), kRunningBuild);
      EXPECT_EQ(marker->state, kMarkerRolledBack);
    } else {
      EXPECT_EQ(exits.load(), 1);
      EXPECT_EQ(test::read_text(f.exe), signed_bytes);
      EXPECT_EQ(test::read_text(f.backup()), kRunningBuild);
      EXPECT_EQ(marker->state, kMarkerFresh);
    }
  }
}

// Files the payload names are deleted after a handover starts only when they were the
// update's source; the default staged files never are.
TEST(PrepareAndStartUpdate, PayloadFilesAreDeletedOnlyWhenTheyWereTheSource) {
  struct Case {
    const char* name;
    bool url;      // a release URL is in the payload and is the source
    bool named;    // the payload names "binary" and "signaturePath"
    bool deleted;  // the named files are gone afterwards
  };
  for (const Case& c : std::initializer_list<Case>{
           {"url with named files", true, true, false},
           {"named staged files", false, true, true},
           {"default staged files", false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    test::FileServer server(f.dir.path());
    // Writes the signature beside it too, so the server can answer for "/served" and
    // "/served.minisig"; the payload gives no signature of its own.
    UpdateFixture::sign(f.dir / "served", kNewer, "#!/bin/sh\nexit 0\n");
    const auto named_bin = f.dir / "named";
    UpdateFixture::sign(named_bin, kNewer, "#!/bin/sh\nexit 0\n");
    const std::filesystem::path named_sig = named_bin.string() + ".minisig";
    // The default pair is present in all three cases, so each of them also checks that it is left
    // in place, whether it was the source or not.
    f.stage(kNewer);
    json::Object payload;
    if (c.url) payload.emplace("url", server.url("/served"));
    if (c.named) {
      payload.emplace("binary", named_bin.string());
      payload.emplace("signaturePath", named_sig.string());
    }
    // The gateway is on because the deletion belongs to a started handover.
    const auto svc = f.services(true);
    const std::string r = test::run([&]() -> rt::Awaitable<std::string> {
      auto a = co_await prepare_and_start_update(std::nullopt, f.runtime,
                                                 json::Value(std::move(payload)), svc);
      // The stand-in replacement exits at once and the old side abandons the handover;
      // waited for, so that nothing of it outlives the case.
      const auto record = f.runtime / kHandoverRecordFile;
      for (int i = 0; i < 3000 && std::filesystem::exists(record); ++i) co_await rt::sleep(10ms);
      EXPECT_FALSE(std::filesystem::exists(record));
      co_return a ? json::write(*a) : a.error().to_string();
    }());
    EXPECT_TRUE(r.starts_with(R"({"ok":true,"handover":true,)")) << r;
    // Confirms which source was used: one download when the payload has the URL, none when a
    // staged file was taken.
    EXPECT_EQ(server.requests("/served"), c.url ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(named_bin), !c.deleted);
    EXPECT_EQ(std::filesystem::exists(named_sig), !c.deleted);
    EXPECT_TRUE(std::filesystem::exists(f.runtime / kStagedExecutableName));
    EXPECT_TRUE(std::filesystem::exists(f.runtime / kStagedSignatureName));
  }
}

}  // namespace
}  // namespace tarn::selfupdate
