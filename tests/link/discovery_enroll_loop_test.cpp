// The start-up enrollment of a node without identity, through LAN discovery: the real
// directed probe against the test controller's loopback responder, and a scripted broadcast
// where the choice between several controllers matters (a real broadcast leaves loopback).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "health/health_endpoint.hpp"
#include "health/health_status.hpp"
#include "identity/discovery_enrollment.hpp"
#include "link/ca_recovery.hpp"
#include "support/controller/test_controller.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using discovery::DiscoveredController;
using discovery::EnrollmentMode;
using identity::DiscoveryEnrollEnd;
using test::DiscoveryApproval;
using test::TestController;

// Every test gets its own temporary directory holding both the machine id file and the identity
// directory, so no test finds an identity that another one stored. The health status is different:
// it is one object for the whole process, which is why the awaiting state is reset before and
// after each test.
class DiscoveryEnrollLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARN_MACHINE_ID_FILE", (tmp / "machine-id").c_str(), 1);
    health::HealthStatus::global().set_awaiting_enrollment(false);
  }
  void TearDown() override {
    ::unsetenv("TARN_MACHINE_ID_FILE");
    health::HealthStatus::global().set_awaiting_enrollment(false);
  }

  // Retry and polling delays of a few milliseconds keep repeated rounds short. No controller URL
  // is set here: a test that adds one goes through the directed probe, one that leaves the list
  // empty through the broadcast.
  identity::DiscoveryEnrollSettings settings() const {
    identity::DiscoveryEnrollSettings s;
    s.window = 2s;
    s.backoff = {std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
    s.polling = {std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
    s.dir = tmp / "identity";
    return s;
  }

  // Blocks until the loop ends, so probes may capture a test's locals by reference. The real
  // probes are the default; a test passes its own set to script or count the rounds.
  core::Result<DiscoveryEnrollEnd> run(identity::DiscoveryEnrollSettings s,
                                       identity::DiscoveryProbes probes = discovery_probes()) {
    return test::run(
        identity::run_discovery_enroll_loop(
            std::move(s), identity::make_discovery_metadata("node-a", "", 1), std::move(probes)),
        2);
  }

  test::TempDir tmp;
};

TEST_F(DiscoveryEnrollLoop, FreshNodeFindsTheControllerAndEnrollsAfterApproval) {
  TestController ctl;
  ctl.set_discovery_approval({.pending_polls = 3});
  const std::uint16_t udp = ctl.start_discovery_responder({.cluster = "rack-b"});
  auto s = settings();
  s.controller_urls = {ctl.url()};
  s.cluster = "rack-b";
  s.discovery_port = udp;

  auto end = run(s);
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(*end, DiscoveryEnrollEnd::Enrolled);

  auto id = identity::load_identity(tmp / "identity");
  ASSERT_TRUE(id) << id.error().to_string();
  // The stored address is the websocket one with the controller's own port, not the UDP port that
  // answered the probe.
  EXPECT_EQ(id->meta.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", ctl.port()));
  EXPECT_EQ(id->meta.spki_pin, ctl.pin());
  // Three polls are answered as pending and the next one brings the approval: 3 + 1 = 4 claims.
  EXPECT_EQ(ctl.request_count("/enroll/requests/req-1/claim"), 4u);
  EXPECT_EQ(health::HealthStatus::global().mode(), health::HealthMode::Worker);

  // The probe asked about the configured controller's host.
  auto queries = ctl.discovery_queries();
  ASSERT_FALSE(queries.empty());
  auto q = json::parse(queries.front());
  ASSERT_TRUE(q && q->is_object());
  EXPECT_EQ(q->at("cluster").as_string(), "rack-b");
  EXPECT_EQ(q->at("directed_to").as_string(), "127.0.0.1");
}

TEST_F(DiscoveryEnrollLoop, RejectionAsksForAnExplicitToken) {
  TestController ctl;
  ctl.set_discovery_approval(
      {.pending_polls = 1, .outcome = DiscoveryApproval::Outcome::Reject, .reason = "no"});
  auto s = settings();
  s.controller_urls = {ctl.url()};
  s.discovery_port = ctl.start_discovery_responder();

  auto end = run(s);
  ASSERT_TRUE(end) << end.error().to_string();
  // A refusal is a regular end of the loop, not an error: the result holds a value and nothing is
  // stored on disk.
  EXPECT_EQ(*end, DiscoveryEnrollEnd::Refused);
  EXPECT_FALSE(fs::exists(tmp / "identity" / "identity.json"));
  EXPECT_EQ(
      health::health_body(health::HealthStatus::global()),
      R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})");
}

TEST_F(DiscoveryEnrollLoop, ClosedOrSilentControllersAreAskedAgain) {
  TestController ctl;
  const std::uint16_t udp = ctl.start_discovery_responder({.enrollment_mode = "disabled"});
  auto s = settings();
  s.controller_urls = {ctl.url()};
  s.discovery_port = udp;
  // A silent round has no answer that could end it early, so the window is cut from 2 s to 300 ms.
  s.window = 300ms;
  // Closed first, then silent, then open: the loop keeps probing until it can enroll.
  std::atomic<int> probes{0};
  identity::DiscoveryProbes p = discovery_probes();
  // Taken out before the member is replaced; the wrapper below needs the real probe to pass each
  // round on to.
  auto real = p.directed;
  p.directed = [&, real](auto window, std::string cluster, std::vector<std::string> urls,
                         std::uint16_t port) {
    const int n = ++probes;
    // The announcement changes before the real probe of the same round is made, so round 2 already
    // meets silence and round 3 an open controller.
    if (n == 2) ctl.set_announce({.silent = true});
    if (n == 3) ctl.set_announce({.enrollment_mode = "approval"});
    return real(window, std::move(cluster), std::move(urls), port);
  };
  auto end = run(s, p);
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(*end, DiscoveryEnrollEnd::Enrolled);
  EXPECT_EQ(probes.load(), 3);
  // The closed and the silent round must not send an enrollment request; only round 3 does.
  EXPECT_EQ(ctl.request_count("/enroll/discovery"), 1u);
}

TEST_F(DiscoveryEnrollLoop, AmbiguousAutomaticWaitsForTheOperator) {
  TestController ctl;
  ctl.set_discovery_approval({.automatic = true});
  // This entry carries the port and pin of the running test controller, while the other has port 1
  // and the pin of a different CA. Enrollment can therefore succeed only with this one. Its
  // automatic mode must not settle the choice while two controllers answer.
  const DiscoveredController ours{"127.0.0.1", ctl.port(), ctl.pin(), EnrollmentMode::Automatic,
                                  std::nullopt};
  const DiscoveredController other{"127.0.0.1", 1, test::TestCa("other").pin(),
                                   EnrollmentMode::Approval, std::nullopt};
  std::atomic<int> rounds{0};
  std::string health_in_round_2;
  // The directed probe stays unset, since without controller URLs the loop uses the broadcast
  // alone.
  identity::DiscoveryProbes p;
  // Two controllers answer the first broadcast; only ours the second.
  p.broadcast = [&](auto, std::string,
                    std::uint16_t) -> rt::Awaitable<std::vector<DiscoveredController>> {
    const int n = ++rounds;
    if (n == 1) co_return std::vector<DiscoveredController>{ours, other};
    // Read at the start of round 2, when the status still shows what round 1 decided; after the
    // enrollment it would be gone.
    health_in_round_2 = health::health_body(health::HealthStatus::global());
    co_return std::vector<DiscoveredController>{ours};
  };
  auto s = settings();
  auto end = run(s, p);
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(*end, DiscoveryEnrollEnd::Enrolled);
  EXPECT_EQ(rounds.load(), 2);
  EXPECT_EQ(ctl.request_count("/enroll/discovery"), 1u);
  EXPECT_EQ(
      health_in_round_2,
      R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":2})");
  // Enrolling clears the count of 2 that the ambiguous round had reported.
  EXPECT_EQ(health::HealthStatus::global().controller_count(), 0u);
}

TEST_F(DiscoveryEnrollLoop, NeitherControllerNorDiscoveryIsAConfigError) {
  auto s = settings();
  // With no URL configured and discovery off there is nothing to probe, so the loop must return an
  // error instead of retrying for ever.
  s.discovery_enabled = false;
  auto end = run(s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().to_string(),
            "config: worker is not enrolled and LAN discovery is disabled");
}

}  // namespace
}  // namespace tarn::link
