// The connection loop over real sessions against test controllers; its waits are recorded
// and shortened, so the growth of the back-off shows without sleeping for it.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/util.hpp"
#include "health/health_status.hpp"
#include "link/connection.hpp"
#include "link/session_support.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/race.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;

// A loopback port with nothing listening.
std::uint16_t closed_port() {
  // Port 0 lets the system pick a free port. The acceptor closes when the function returns, so
  // later connections to that port are refused.
  rt::asio::io_context io;
  rt::asio::ip::tcp::acceptor a(io, {rt::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Collects what the loop does through the hooks of deps_for. Those hooks hold a reference to it,
// so it must outlive the loop. The mutex guards the lists, which the loop fills while a test may
// have a second thread running.
struct Recorder {
  std::mutex m;
  std::vector<Duration> waits;
  std::vector<std::string> urls;
  std::vector<std::optional<std::string>> reenroll_pins;
  // The stop event is set by the wait that brings the list to this length. The wait is stored
  // before the comparison, so 0 acts like 1. Tests that set the event themselves use 1000 to keep
  // this limit out of reach.
  std::size_t stop_after = 0;  // waits
  std::shared_ptr<rt::Event> stop = std::make_shared<rt::Event>();
};

// Builds loop dependencies that run real sessions but record each address, each wait and each
// attempt to enroll again. Tests that need other behaviour replace single hooks on the returned
// value before they start the loop.
LinkDeps deps_for(session_test::SessionWorld& world, Recorder& rec,
                  std::shared_ptr<SessionConfig> cfg) {
  LinkDeps d;
  d.session = std::move(cfg);
  d.identity_dir = world.identity_dir;
  d.timings.session = {.connect_limit = 5s, .keepalive = 1s};
  // The self-heal test builds the same string for its "this very build" case, so the two must stay
  // equal.
  d.build_id = "20260101000000-" + std::string(40, 'c');
  d.update_state_dir = world.dir.path() / "state";
  // A constant jitter makes the back-off exact, so whole lists of waits can be compared.
  d.jitter = [] { return Duration(std::chrono::milliseconds(500)); };
  d.sleep = [&rec](Duration dur) -> rt::Awaitable<void> {
    bool stop = false;
    {
      std::lock_guard l(rec.m);
      rec.waits.push_back(dur);
      stop = rec.waits.size() >= rec.stop_after;
    }
    // Set only after the lock is released, so whoever wakes up can take the mutex at once.
    if (stop) rec.stop->set();
    // The short real sleep stands in for the requested one. It also suspends the loop after the
    // stop event, which gives run_loop time to end before another wait is recorded; several tests
    // compare the list of waits exactly.
    co_await rt::sleep(5ms);
  };
  d.run_session = [&rec](SessionTimings t, std::string url, identity::Identity id,
                         std::shared_ptr<const SessionConfig> c) -> rt::Awaitable<SessionResult> {
    {
      std::lock_guard l(rec.m);
      // Stored before the session starts, so an attempt that fails to connect is counted too, and
      // before the address is moved away below.
      rec.urls.push_back(url);
    }
    co_return co_await run_session(t, std::move(url), std::move(id), std::move(c));
  };
  d.reenroll = [&rec](std::optional<std::filesystem::path>, std::string,
                      std::optional<std::string> pin) -> rt::Awaitable<bool> {
    std::lock_guard l(rec.m);
    rec.reenroll_pins.push_back(std::move(pin));
    // Enrolling again never succeeds here, so a refused certificate leads to the loop's wait.
    co_return false;
  };
  return d;
}

// Runs the loop until the recorder has seen its waits; the loop never returns by itself.
void run_loop(LinkDeps deps, Recorder& rec) {
  test::run([](LinkDeps d, std::shared_ptr<rt::Event> stop) -> rt::Awaitable<void> {
    auto loop = test::discard(run_controller_link(std::move(d)));
    auto stopped = stop->wait();
    const std::size_t first = co_await test::first_of(std::move(loop), std::move(stopped));
    EXPECT_EQ(first, 1u) << "the loop returned";
  }(std::move(deps), rec.stop));
}

TEST(ConnectionLoop, RefusingControllersAreTriedInTurnWithGrowingCappedWaits) {
  // Needed only to give the node an identity; the loop itself is pointed at the three closed
  // ports.
  test::TestController enroller;
  session_test::SessionWorld world;
  world.enroll(enroller);
  const std::vector<std::uint16_t> ports = {closed_port(), closed_port(), closed_port()};
  auto cfg = world.config();
  for (auto p : ports) cfg->run.controller_urls.push_back("127.0.0.1:" + std::to_string(p));
  Recorder rec;
  // Seven waits cover two full rounds of the three addresses and one more attempt, and let the cap
  // show twice.
  rec.stop_after = 7;
  run_loop(deps_for(world, rec, cfg), rec);

  std::lock_guard l(rec.m);
  // Each wait follows a recorded attempt, so seven waits mean at least seven addresses. One more
  // attempt may begin before the loop is stopped.
  ASSERT_GE(rec.urls.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(rec.urls[i], identity::format_controller_ws_url("127.0.0.1", ports[i % 3])) << i;
  }
  // 1 s, then twice the wait plus the jitter (0.5 s here), capped at 30 s.
  EXPECT_EQ(rec.waits, (std::vector<Duration>{1000ms, 2500ms, 5500ms, 11500ms, 23500ms, 30s, 30s}));
}

// Both cases try a local re-enrollment and wait 30 s. Only the logged advice differs, so each case
// also checks that the other's text is absent.
TEST(ConnectionLoop, RefusedCertificateTriesLocalReenrollmentThenWaits30s) {
  struct Case {
    std::string name;
    bool self_enroll_file;
    std::string said;
    std::string not_said;
  };
  const std::string removed = "this node was removed or its certificate revoked";
  const std::string awaiting =
      "waiting for the controller-managed local enrollment token; backing off 30s";
  for (const Case& c : std::initializer_list<Case>{
           {"without a self-enroll file", false, removed, awaiting},
           {"with a self-enroll file but no usable token", true, awaiting, removed}}) {
    SCOPED_TRACE(c.name);
    test::TestController ctl;
    session_test::SessionWorld world;
    world.enroll(ctl);
    auto cfg = world.config();
    cfg->run.controller_urls = {ctl.url()};
    // Only the path is set and no file is created there, so there is no token to use.
    if (c.self_enroll_file) cfg->run.self_enroll_file = world.dir.path() / "self-enroll-token";
    Recorder rec;
    rec.stop_after = 1;
    session_test::LogCapture logs(world.dir);
    // run_loop blocks this thread, so the controller is driven from another one. It is joined
    // before the locals it refers to go away.
    std::thread driver([&] {
      // Waiting for two frames makes sure that the session is running before it is closed. A
      // failed ASSERT leaves only this lambda, not the test.
      ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
      ctl.close_session(4401, "revoked");
    });
    run_loop(deps_for(world, rec, cfg), rec);
    driver.join();
    std::lock_guard l(rec.m);
    EXPECT_EQ(rec.waits, (std::vector<Duration>{30s}));
    ASSERT_EQ(rec.reenroll_pins.size(), 1u);
    // The hook was called without a pin.
    EXPECT_FALSE(rec.reenroll_pins[0]);
    EXPECT_TRUE(logs.contains("controller refused the connection"));
    EXPECT_TRUE(logs.contains(c.said));
    EXPECT_FALSE(logs.contains(c.not_said));
  }
}

TEST(ConnectionLoop, ProtocolMismatchCloseWaits900sWithItsStatusLine) {
  test::TestController ctl;
  session_test::SessionWorld world;
  world.enroll(ctl);
  auto cfg = world.config();
  cfg->run.controller_urls = {ctl.url()};
  Recorder rec;
  rec.stop_after = 1;
  std::thread driver([&] {
    ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
    // The close carries no reason text, and the expected revision is then reported as "unknown".
    ctl.close_session(4412, "");
  });
  run_loop(deps_for(world, rec, cfg), rec);
  driver.join();
  std::lock_guard l(rec.m);
  EXPECT_EQ(rec.waits, (std::vector<Duration>{900s}));
  auto lines = world.status_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), mismatch_status("unknown", std::string(64, 'a')));
  // The mismatch is also kept in the process-wide health status, apart from the status line.
  EXPECT_EQ(health::HealthStatus::global().protocol_mismatch(),
            (health::ProtocolMismatch{"unknown", std::string(64, 'a')}));
}

// A Close frame followed by a torn stream keeps its own wait: a refused node backs off 30 s
// and a mismatched one 900 s, never the 1 s of an ended session; so does one whose answer
// (the close reply, or the pong to a Ping sent just before) fails to write.
TEST(ConnectionLoop, RefusalAndMismatchKeepTheirWaitsWhenTheStreamIsTorn) {
  using Mode = test::TestController::CloseMode;
  struct Case {
    std::uint16_t code;
    Mode mode;
    Duration wait;
    std::string log;
  };
  // Pairs both close codes with the same four ways of breaking the stream, so the wait has to
  // follow from the code alone. An empty log text means that no log line is checked.
  for (const Case& c : std::initializer_list<Case>{
           {4401, Mode::DropTcp, 30s, "controller refused the connection"},
           {4401, Mode::NoReply, 30s, "controller refused the connection"},
           {4401, Mode::Reset, 30s, "controller refused the connection"},
           {4401, Mode::PingReset, 30s, "controller refused the connection"},
           {4412, Mode::DropTcp, 900s, ""},
           {4412, Mode::NoReply, 900s, ""},
           {4412, Mode::Reset, 900s, ""},
           {4412, Mode::PingReset, 900s, ""}}) {
    SCOPED_TRACE(::testing::Message() << c.code << " mode " << static_cast<int>(c.mode));
    test::TestController ctl;
    session_test::SessionWorld world;
    world.enroll(ctl);
    auto cfg = world.config();
    cfg->run.controller_urls = {ctl.url()};
    Recorder rec;
    rec.stop_after = 1;
    session_test::LogCapture logs(world.dir);
    std::thread driver([&] {
      ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
      ctl.close_session(c.code, "", test::TestController::kLast, c.mode);
    });
    auto deps = deps_for(world, rec, cfg);
    // Far beyond the test: only the Close frame can end the session.
    deps.timings.session.keepalive = 20s;
    run_loop(std::move(deps), rec);
    driver.join();
    std::lock_guard l(rec.m);
    // An exact comparison: a 1 s wait in front of the right one would fail as well.
    EXPECT_EQ(rec.waits, (std::vector<Duration>{c.wait}));
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    if (c.code == 4412) {
      auto lines = world.status_lines();
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), mismatch_status("unknown", std::string(64, 'a')));
    }
  }
}

TEST(ConnectionLoop, LeaderRedirectIsUsedForOneAttempt) {
  test::TestController follower;
  // Closed on purpose: the redirect leads to a failed connection, which must send the loop back to
  // its configured address.
  const std::uint16_t leader = closed_port();
  session_test::SessionWorld world;
  world.enroll(follower);
  // Nothing answers at the leader's address, so its attempt is a transport error, after
  // which the configured URL is used again.
  auto cfg = world.config();
  cfg->run.controller_urls = {follower.url()};
  Recorder rec;
  // The redirect pause, the leader's failure, the follower's ordinary end.
  rec.stop_after = 3;
  std::thread driver([&] {
    ASSERT_TRUE(follower.wait_for_frames(2, 60s));
    follower.send_message(
        "controller:register_rejected",
        R"({"type":"not_leader","leader_addr":"127.0.0.1:)" + std::to_string(leader) + "\"}");
    // The leader's attempt never reaches this controller, so its second session, index 1, is the
    // return to the configured address.
    ASSERT_TRUE(follower.wait_for_sessions(2, 60s));
    ASSERT_TRUE(follower.wait_for_frames(2, 60s, 1));
    follower.close_session(1000, "", 1);
  });
  run_loop(deps_for(world, rec, cfg), rec);
  driver.join();
  std::lock_guard l(rec.m);
  ASSERT_GE(rec.urls.size(), 3u);
  const std::string home = identity::controller_ws_url(follower.url());
  EXPECT_EQ(rec.urls[0], home);
  EXPECT_EQ(rec.urls[1], identity::format_controller_ws_url("127.0.0.1", leader));
  EXPECT_EQ(rec.urls[2], home);
  // The redirect pause, then the leader's transport error waits the current delay.
  ASSERT_GE(rec.waits.size(), 2u);
  EXPECT_EQ(rec.waits[0], 250ms);
  // Still the starting delay: the redirect did not make the back-off grow.
  EXPECT_EQ(rec.waits[1], 1s);
}

TEST(ConnectionLoop, ReconnectsWhenAKilledControllerComesBack) {
  test::TestController ctl;
  session_test::SessionWorld world;
  world.enroll(ctl);
  auto cfg = world.config();
  cfg->run.controller_urls = {ctl.url()};
  Recorder rec;
  // Far more waits than the short outage can produce, so the driver thread decides when the loop
  // ends.
  rec.stop_after = 1000;
  std::thread driver([&] {
    // The loop only ends when told, so every way out of the checks tells it.
    [&] {
      ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
      ctl.kill();
      // During this gap the loop's attempts fail, and its waits last only 5 ms, so several may be
      // made. That is why the address count at the end is only a lower bound.
      std::this_thread::sleep_for(100ms);
      ctl.revive();
      ASSERT_TRUE(ctl.wait_for_sessions(2, 60s));
      ASSERT_TRUE(ctl.wait_for_frames(2, 60s, 1));
      auto types = session_test::frame_types(ctl.frames(1));
      ASSERT_FALSE(types.empty());
      // The new connection has to register from the start; the earlier session does not carry
      // over.
      EXPECT_EQ(types[0], "worker:register");
      ctl.stall_session(1);
      std::this_thread::sleep_for(50ms);
    }();
    rec.stop->set();
  });
  run_loop(deps_for(world, rec, cfg), rec);
  driver.join();
  std::lock_guard l(rec.m);
  EXPECT_GE(rec.urls.size(), 2u);
}

// An identity without a controller address, as a node enrolled through discovery on a
// controller that did not name itself would hold.
void forget_controller_address(const std::filesystem::path& identity_dir) {
  auto id = identity::load_identity(identity_dir);
  // In a helper a failed ASSERT only returns from the helper, and the calling test goes on.
  ASSERT_TRUE(id);
  auto meta = id->meta;
  meta.controller_url.clear();
  // The other metadata is written back as it was loaded. The temporary stream closes at the end of
  // this statement, so the file is complete before the caller starts the loop.
  std::ofstream(identity_dir / "identity.json", std::ios::trunc)
      << identity::write_identity_meta(meta);
}

TEST(ConnectionLoop, WithoutAnyAddressTheFirstDiscoveryAnswerNamesTheController) {
  test::TestController ctl;
  session_test::SessionWorld world;
  world.enroll(ctl);
  forget_controller_address(world.identity_dir);
  auto cfg = world.config();
  // Together with the cleared identity this leaves discovery as the only source of an address.
  cfg->run.controller_urls.clear();
  cfg->run.discovery_enabled = true;
  cfg->run.cluster = "lab-7";
  Recorder rec;
  rec.stop_after = 1000;
  auto deps = deps_for(world, rec, cfg);
  std::vector<std::string> asked;
  int calls = 0;
  // The lists are captured by reference because the test reads them after the loop, the port by
  // value. The hook also checks the 10 s window on each call.
  deps.discover = [&, port = ctl.port()](Duration window, std::string cluster, std::uint16_t)
      -> rt::Awaitable<std::optional<discovery::DiscoveredController>> {
    asked.push_back(cluster);
    EXPECT_EQ(window, 10s);
    // The first broadcast finds nobody; the second finds the controller.
    if (++calls == 1) co_return std::nullopt;
    discovery::DiscoveredController found;
    found.host = "127.0.0.1";
    found.mtls_port = port;
    co_return found;
  };
  std::thread driver([&] {
    EXPECT_TRUE(ctl.wait_for_frames(2, 60s));
    rec.stop->set();
  });
  run_loop(std::move(deps), rec);
  driver.join();
  std::lock_guard l(rec.m);
  ASSERT_GE(rec.urls.size(), 2u);
  // No answer leaves the placeholder, whose connection fails and backs off.
  EXPECT_EQ(rec.urls[0], identity::controller_ws_url(""));
  EXPECT_EQ(rec.urls[1], identity::format_controller_ws_url("127.0.0.1", ctl.port()));
  // Two queries show that an unanswered broadcast is repeated on a later attempt rather than given
  // up.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "lab-7");
}

// The controller presents a chain of another CA: the pinned trust anchor is dead.
struct CaReplacedCase {
  CaRecovery outcome;
};

// Takes its arguments by value because it is spawned and not awaited: the coroutine holds its own
// share of the event.
rt::Awaitable<void> set_after(std::shared_ptr<rt::Event> event, Duration d) {
  co_await rt::sleep(d);
  event->set();
}

class CaReplaced : public ::testing::TestWithParam<CaReplacedCase> {};

TEST_P(CaReplaced, RecoveryDecidesWhetherTheLoopRetriesAtOnceWaitsOrStops) {
  test::TestController enroller;
  session_test::SessionWorld world;
  world.enroll(enroller);
  test::TestController::Options o;
  // Gives this controller a server certificate from a CA other than the one the node enrolled
  // with, so the pinned anchor cannot verify it.
  o.foreign_server_ca.emplace();
  test::TestController replaced(std::move(o));
  auto cfg = world.config();
  cfg->run.controller_urls = {replaced.url()};
  Recorder rec;
  // Reached only when recovery fails, since that is the only outcome that waits. For a rejection
  // the hook below sets the stop event.
  rec.stop_after = 2;
  auto deps = deps_for(world, rec, cfg);
  std::mutex m;
  std::vector<std::string> recovery_urls;
  deps.ca_recovery = [&](const RunConfig&, std::string url,
                         const identity::Identity&) -> rt::Awaitable<CaRecovery> {
    std::size_t n = 0;
    {
      std::lock_guard l(m);
      recovery_urls.push_back(url);
      n = recovery_urls.size();
    }
    // After a rejection nothing may follow; let the test end once that is seen.
    if (GetParam().outcome == CaRecovery::Rejected) rt::spawn(set_after(rec.stop, 300ms));
    // From the third call on, recovery fails whatever the case, or the Recovered case would retry
    // without ever waiting. Traced for Recovered: calls 1 and 2 retry at once, calls 3 and 4 wait
    // 30 s each, and the second wait stops the loop.
    co_return n >= 3 ? CaRecovery::Failed : GetParam().outcome;
  };
  run_loop(std::move(deps), rec);
  std::lock_guard l(rec.m);
  std::lock_guard l2(m);
  ASSERT_FALSE(recovery_urls.empty());
  EXPECT_EQ(recovery_urls[0], identity::controller_ws_url(replaced.url()));
  switch (GetParam().outcome) {
    case CaRecovery::Recovered:
      // Two recoveries at once, then failures wait 30 s each.
      EXPECT_GE(recovery_urls.size(), 3u);
      ASSERT_FALSE(rec.waits.empty());
      EXPECT_EQ(rec.waits[0], 30s);
      break;
    case CaRecovery::Failed:
      EXPECT_EQ(rec.waits.at(0), 30s);
      break;
    case CaRecovery::Rejected:
      // After a rejection the loop neither connects again nor waits during the 300 ms. It does not
      // return either, because run_loop would report that as a failure.
      EXPECT_EQ(rec.urls.size(), 1u);
      EXPECT_EQ(recovery_urls.size(), 1u);
      EXPECT_TRUE(rec.waits.empty());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CaReplaced,
                         ::testing::Values(CaReplacedCase{CaRecovery::Recovered},
                                           CaReplacedCase{CaRecovery::Failed},
                                           CaReplacedCase{CaRecovery::Rejected}));

TEST(ConnectionLoop, FixedWaitPerOutcome) {
  // A default outcome stands for an ordinary end of a session.
  SessionOutcome o;
  EXPECT_EQ(reconnect_delay(o), 1s);
  o.kind = SessionOutcome::Kind::RegistrationRejected;
  EXPECT_EQ(reconnect_delay(o), 30s);
  o.kind = SessionOutcome::Kind::CertificateRefused;
  EXPECT_EQ(reconnect_delay(o), 30s);
  o.kind = SessionOutcome::Kind::LeaderRedirect;
  // The redirect test above records a pause of 250 ms, so the loop does not use this value for the
  // redirect it follows there.
  EXPECT_EQ(reconnect_delay(o), 1s);
  o.kind = SessionOutcome::Kind::IncompatibleProtocol;
  EXPECT_EQ(reconnect_delay(o), 900s);
}

TEST(ConnectionLoop, MissingIdentityEndsTheLoop) {
  session_test::SessionWorld world;
  Recorder rec;
  auto deps = deps_for(world, rec, world.config());
  // The world was never enrolled, so the loop returns with an error. It is run directly because
  // run_loop treats a returning loop as a failure.
  auto r = test::run(run_controller_link(std::move(deps)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::NotEnrolled);
}

// A controller that rejects every registration for a protocol mismatch, naming a build
// that would heal it: which build is tried, how, and what the loop waits afterwards.
struct HealCase {
  std::string name;
  // Holds the release base address first and then the build id, as the controller named them.
  HealRelease heal;
  std::optional<std::string> runtime;      // TARN_ENGINE_RUNTIME
  std::optional<std::string> release_url;  // TARN_CONTROLLER_RELEASE_URL
  bool rolled_back = false;                // the update marker rolled this build back
  // The default is a successful update without a handover; an error or an object with "handover"
  // set selects the other paths.
  std::expected<json::Value, std::string> answer = json::Value(json::Object{});
  std::vector<std::string> requests;  // the self-heal requests, as compact JSON
  // Its length is also the recorder's limit, so a case runs just long enough to fill the list.
  std::vector<Duration> waits;
  // A build can be remembered without any request, as in the process runtime case.
  bool recorded = false;  // the trimmed build is remembered as tried
  // How often the release base override was set; in the table it is 1 exactly where an update is
  // requested.
  std::size_t overrides = 0;
};

TEST(ConnectionLoop, ProtocolSelfHealTriesEachControllerBuildOnce) {
  const std::string self = "20260101000000-" + std::string(40, 'c');
  json::Object handover;
  handover["handover"] = true;
  // Writes the expected request with the same writer as the recording hook, so both can be
  // compared as text.
  auto request = [](std::string url, std::string version) {
    json::Object o;
    o["url"] = std::move(url);
    o["version"] = std::move(version);
    return json::write(json::Value(std::move(o)));
  };
  // The waits tell the paths apart. A failed update waits 900 s, and the next mismatch with the
  // same build waits 900 s without a request. A success that brings no restart waits 30 s first,
  // hence 30, 900, 900. An abandoned handover retries with no wait, so only the two later
  // mismatches show. Slashes at the end of the base are dropped before the file name is added, and
  // the release address from the environment takes precedence over the controller's.
  const std::vector<HealCase> cases = {
      {.name = "this very build", .heal = {"https://rel.test/a", self}, .waits = {900s, 900s}},
      {.name = "blank release base", .heal = {"  ", "heal-b2"}, .waits = {900s, 900s}},
      {.name = "blank build", .heal = {"https://rel.test/a", " \t"}, .waits = {900s, 900s}},
      {.name = "rolled back before",
       .heal = {"https://rel.test/a", "heal-b4"},
       .rolled_back = true,
       .waits = {900s, 900s}},
      {.name = "update fails, then the same build is not tried again",
       .heal = {"https://rel.test/a//", "heal-b5"},
       .answer = std::unexpected(std::string("signature mismatch")),
       .requests = {request("https://rel.test/a/tarnwell-worker", "heal-b5")},
       .waits = {900s, 900s},
       .recorded = true,
       .overrides = 1},
      {.name = "restart did not happen",
       .heal = {"https://rel.test/a", "heal-b6"},
       .release_url = "https://mirror.test/rel/",
       .requests = {request("https://mirror.test/rel/tarnwell-worker", "heal-b6")},
       .waits = {30s, 900s, 900s},
       .recorded = true,
       .overrides = 1},
      {.name = "handover abandoned: next attempt at once",
       .heal = {"https://rel.test/a", "heal-b7"},
       .answer = json::Value(handover),
       .requests = {request("https://rel.test/a/tarnwell-worker", "heal-b7")},
       .waits = {900s, 900s},
       .recorded = true,
       .overrides = 1},
      {.name = "process runtime",
       .heal = {"https://rel.test/a", "heal-b8"},
       .runtime = "process",
       .waits = {900s, 900s},
       .recorded = true},
  };
  test::TestController enroller;
  session_test::SessionWorld world;
  world.enroll(enroller);
  for (const HealCase& c : cases) {
    SCOPED_TRACE(c.name);
    session_test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", c.runtime);
    session_test::ScopedEnv release("TARN_CONTROLLER_RELEASE_URL", c.release_url);
    // The world is shared by all cases, so a marker left by the rolled-back case would otherwise
    // reach the later ones.
    std::filesystem::remove_all(world.dir.path() / "state");
    if (c.rolled_back) {
      selfupdate::UpdateMarker marker;
      marker.state = std::string(selfupdate::kMarkerRolledBack);
      // The marker names the very build the controller offers, which is what rules that build out.
      marker.version = c.heal.build_id;
      std::filesystem::create_directories(world.dir.path() / "state");
      ASSERT_TRUE(selfupdate::write_update_marker(
          selfupdate::update_marker_path(world.dir.path() / "state"), marker));
    }
    auto cfg = world.config();
    // Never contacted, because the session hook is replaced below.
    cfg->run.controller_urls = {"127.0.0.1:9"};
    auto overrides = std::make_shared<std::size_t>(0);
    // A copy, so that the counting hook does not change the services object the configuration came
    // with.
    auto services = std::make_shared<LinkServices>(*cfg->services);
    services->set_release_base_override = [overrides](std::optional<std::string>) { ++*overrides; };
    cfg->services = services;
    Recorder rec;
    rec.stop_after = c.waits.size();
    auto deps = deps_for(world, rec, cfg);
    // Replaces the real session: each attempt ends at once with the same mismatch and the same
    // offer. That repetition shows whether a build is tried a second time.
    deps.run_session = [&rec, heal = c.heal](
                           SessionTimings, std::string url, identity::Identity,
                           std::shared_ptr<const SessionConfig>) -> rt::Awaitable<SessionResult> {
      {
        std::lock_guard l(rec.m);
        rec.urls.push_back(url);
      }
      SessionOutcome o;
      o.kind = SessionOutcome::Kind::IncompatibleProtocol;
      o.expected_revision = std::string(64, 'e');
      o.received_revision = std::string(64, 'a');
      o.heal = heal;
      co_return o;
    };
    std::vector<std::string> requests;
    deps.self_heal_update =
        [&requests, answer = c.answer](
            json::Value r) -> rt::Awaitable<std::expected<json::Value, std::string>> {
      requests.push_back(json::write(r));
      co_return answer;
    };
    run_loop(std::move(deps), rec);

    std::lock_guard l(rec.m);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(rec.waits, c.waits);
    const std::string trimmed(core::trim(c.heal.build_id));
    // What is remembered outlives a case, so each case needs a build id of its own.
    EXPECT_EQ(last_self_heal_build() == trimmed, c.recorded);
    EXPECT_EQ(*overrides, c.overrides);
    auto lines = world.status_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), mismatch_status(std::string(64, 'e'), std::string(64, 'a')));
    // The self-heal line appears once for a build that was tried or remembered, even though the
    // mismatch repeats. Because the ids differ, lines from earlier cases cannot disturb the count.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), self_heal_status(trimmed)),
              c.requests.empty() && !c.recorded ? 0 : 1);
  }
}

}  // namespace
}  // namespace tarn::link
