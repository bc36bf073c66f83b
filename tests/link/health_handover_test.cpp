// The old generation's controller link while a handover runs: the real health endpoint gives
// its port up and the model-transfer listener moves aside until the prepared handover is
// discarded; then the port is bound again and the link goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "health/health_endpoint.hpp"
#include "link/connection.hpp"
#include "link/session_support.hpp"
#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;

// Opens a real loopback connection, so true means that something is listening on the port. The
// socket is closed before returning, so repeated polling does not pile up descriptors.
bool health_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return open;
}

// Polls (bounded only against a hang) until the condition holds. The condition is a named
// local of the caller: g++ 12 destroys a closure built inside a co_await expression twice.
template <class F>
rt::Awaitable<bool> eventually_true(const F& done) {
  // At most 12000 waits of 5ms, about a minute. The condition is evaluated once more after the
  // loop, so a change during the last sleep still counts.
  for (int i = 0; i < 12000 && !done(); ++i) co_await rt::sleep(5ms);
  co_return done();
}

// An old generation with a real health endpoint and a prepared handover.
struct HandoverLinkWorld {
  HandoverLinkWorld() {
    world.enroll(ctl);
    cfg = world.config();
    cfg->run.controller_urls = {"127.0.0.1:9"};
  }

  // Returns void because the ASSERT macros need that. The record is kept in `prepared`, as the
  // tests end the handover by discarding exactly this one.
  void prepare() {
    auto p =
        selfupdate::prepare_handover_record(selfupdate::test_support::kDigest, 8300,
                                            {world.dir / "run", world.dir / "node.lock", 8300});
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    prepared = *p;
  }

  LinkDeps deps() {
    LinkDeps d;
    d.session = cfg;
    d.identity_dir = world.identity_dir;
    d.timings.session = {.connect_limit = 5s, .keepalive = 1s};
    d.build_id = "20260101000000-" + std::string(40, 'c');
    d.update_state_dir = world.dir / "state";
    d.restart_model_transfer_listener =
        [this](std::function<rt::Awaitable<void>()> between) -> rt::Awaitable<void> {
      // The two steps bracket `between`, so a list holding only "listener aborted" means that
      // `between` is still running, which is how the tests see that the handover has not been let
      // go.
      step("listener aborted");
      co_await between();
      step("listener spawned");
    };
    return d;
  }

  // A session that ends with `first`, then sessions that last until the test ends.
  void sessions_end_with(SessionOutcome first) {
    run_session = [this, first](
                      SessionTimings, std::string, identity::Identity,
                      std::shared_ptr<const SessionConfig>) -> rt::Awaitable<SessionResult> {
      // `fetch_add` returns the count before the call, so only the first session sees 0 and ends
      // with `first`. A count of 2 therefore means that the second session has begun.
      if (sessions.fetch_add(1) == 0) co_return first;
      // Keeps later sessions open, so the count stays at 2 until the link is aborted.
      co_await rt::sleep(1h);
      co_return SessionOutcome{};
    };
  }

  health::HealthEndpointOptions endpoint() const {
    health::HealthEndpointOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.retry_interval = 20ms;
    // The yield signal is global to the process, and the endpoint is given the same one that
    // `run_old_generation` disarms at the end.
    o.yield = health::HealthYieldSignal::global().as_yield();
    return o;
  }

  // Steps are added from the link's task while the test body polls them, hence the lock and the
  // copy in `taken_steps`.
  void step(std::string s) {
    std::lock_guard l(m);
    steps.push_back(std::move(s));
  }
  std::vector<std::string> taken_steps() {
    std::lock_guard l(m);
    return steps;
  }

  // Declared first, so it is in force before the other members are built and is undone only after
  // they are gone.
  test::ScopedEnv handover_port{selfupdate::kHandoverDataPortVar, std::nullopt};
  test::TestController ctl;
  session_test::SessionWorld world;
  // Needs the directory of `world`, so it must be declared after it.
  selfupdate::test_support::HeldNodeLock lock{world.dir / "node.lock"};
  std::shared_ptr<SessionConfig> cfg;
  selfupdate::PreparedHandover prepared;
  RunSessionFn run_session;
  std::atomic<int> sessions{0};
  std::uint16_t port = test::free_port();
  std::mutex m;
  std::vector<std::string> steps;
};

// Runs the link and the endpoint until `body` is done.
void run_old_generation(HandoverLinkWorld& w, LinkDeps deps,
                        std::function<rt::Awaitable<void>()> body) {
  test::run([&w, &deps, &body]() -> rt::Awaitable<void> {
    rt::spawn(health::run_health_endpoint(w.endpoint()));
    auto port_open = [&w] { return health_port_open(w.port); };
    // The endpoint must be seen listening before the link starts. Otherwise the bodies' first
    // check, that the port is free, could pass merely because it had not been bound yet.
    const bool bound = co_await eventually_true(port_open);
    EXPECT_TRUE(bound);
    // `deps()` leaves this field unset, so a test has to call `sessions_end_with` before it gets
    // here.
    deps.run_session = w.run_session;
    auto link = rt::spawn(run_controller_link(std::move(deps)));
    co_await body();
    // The link's callbacks point into `w`, so the link is stopped and joined before the caller can
    // destroy it.
    co_await link.abort_and_join();
    // The endpoint is left to the runtime's end, which destroys its frame and closes the
    // listener.
  }());
  // The signal outlives the runtime, so it is reset here lest the next test's endpoint start out
  // yielding.
  health::HealthYieldSignal::global().disarm();
}

TEST(HealthHandover, SessionEndingMidHandoverYieldsThePortsUntilTheHandoverIsDiscarded) {
  HandoverLinkWorld w;
  // Prepared before the link runs, so the handover is already under way when the first session
  // ends.
  w.prepare();
  w.sessions_end_with(SessionOutcome{});
  run_old_generation(w, w.deps(), [&w]() -> rt::Awaitable<void> {
    auto port_free = [&w] { return !health_port_open(w.port); };
    auto port_open = [&w] { return health_port_open(w.port); };
    auto moved_aside = [&w] { return !w.taken_steps().empty(); };
    auto second_session = [&w] { return w.sessions.load() == 2; };
    const bool freed = co_await eventually_true(port_free);
    EXPECT_TRUE(freed) << "the endpoint gave the health port up";
    const bool aside = co_await eventually_true(moved_aside);
    EXPECT_TRUE(aside);
    // Five times the endpoint's retry interval of 20ms, so an endpoint that tried to take the port
    // back during the handover would be noticed.
    co_await rt::sleep(100ms);
    EXPECT_FALSE(health_port_open(w.port)) << "still free while the handover runs";
    EXPECT_EQ(w.sessions.load(), 1) << "no new session while the handover runs";
    EXPECT_EQ(w.taken_steps(), std::vector<std::string>{"listener aborted"});

    // Discarding the record is what ends the handover; the rebinding, the listener's return and
    // the next session all wait for it.
    selfupdate::remove_aborted_handover_record(w.prepared);
    const bool rebound = co_await eventually_true(port_open);
    EXPECT_TRUE(rebound) << "the old generation binds its health port again";
    const bool next = co_await eventually_true(second_session);
    EXPECT_TRUE(next) << "the next session follows at once";
    // Exact equality also shows that the listener was moved aside and brought back only once.
    EXPECT_EQ(w.taken_steps(), (std::vector<std::string>{"listener aborted", "listener spawned"}));
  });
}

TEST(HealthHandover, SelfHealHandoverYieldsBeforeItIsLoggedAbandoned) {
  test::TempDir logs_dir;
  test::LogCapture logs(logs_dir);
  HandoverLinkWorld w;
  SessionOutcome mismatch;
  mismatch.kind = SessionOutcome::Kind::IncompatibleProtocol;
  mismatch.expected_revision = std::string(64, 'e');
  mismatch.received_revision = std::string(64, 'a');
  // A build never tried before in this process: a tried one is not tried again.
  static std::atomic<unsigned> builds{0};
  // The counter is padded to 40 hex digits: the first build ends in feed0000, the next in
  // feed0001, so repeating the test in one process gives a new build each time.
  mismatch.heal = HealRelease{"https://rel.test/releases",
                              fmt::format("20270101000000-{:040x}", 0xfeed0000u + builds++)};
  w.sessions_end_with(mismatch);
  auto deps = w.deps();
  // Unlike in the test above, the handover does not exist until the link asks for the heal, so the
  // ports can only be yielded after this answer.
  deps.self_heal_update =
      [&w](json::Value) -> rt::Awaitable<std::expected<json::Value, std::string>> {
    w.prepare();  // the update started a replacement
    json::Object answer;
    answer["ok"] = true;
    answer["handover"] = true;
    co_return json::Value(std::move(answer));
  };
  const std::string abandoned = "protocol self-heal handover was abandoned";
  run_old_generation(w, std::move(deps), [&]() -> rt::Awaitable<void> {
    auto port_free = [&w] { return !health_port_open(w.port); };
    auto port_open = [&w] { return health_port_open(w.port); };
    auto logged_abandoned = [&] { return logs.contains(abandoned); };
    auto second_session = [&w] { return w.sessions.load() == 2; };
    const bool freed = co_await eventually_true(port_free);
    EXPECT_TRUE(freed);
    co_await rt::sleep(100ms);
    // The port is already free here but the record still exists, which separates giving the port
    // up from reporting the handover as over.
    EXPECT_FALSE(logs.contains(abandoned)) << "logged only once the handover has ended";
    EXPECT_EQ(w.taken_steps(), std::vector<std::string>{"listener aborted"});

    selfupdate::remove_aborted_handover_record(w.prepared);
    const bool rebound = co_await eventually_true(port_open);
    EXPECT_TRUE(rebound);
    const bool logged = co_await eventually_true(logged_abandoned);
    EXPECT_TRUE(logged);
    const bool next = co_await eventually_true(second_session);
    EXPECT_TRUE(next) << "the next attempt follows at once";
    EXPECT_EQ(w.taken_steps(), (std::vector<std::string>{"listener aborted", "listener spawned"}));
  });
}

}  // namespace
}  // namespace tarn::link
