// Recovery after the controller's CA was replaced, against the test controller's loopback
// discovery responder and enrollment endpoints.
#include <gtest/gtest.h>

#include <cstdlib>

#include "health/error_reports.hpp"
#include "health/health_endpoint.hpp"
#include "health/health_status.hpp"
#include "link/ca_recovery.hpp"
#include "support/controller/test_controller.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::link {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AnnounceOptions;
using test::DiscoveryApproval;
using test::TestController;

constexpr std::string_view kRefusedReport = "controller CA replacement refused";

// Sums occurrences and not entries, since a repeated report may only raise the count of an
// existing one. The store is global to the process, so callers compare the difference before and
// after.
std::size_t refused_reports() {
  std::size_t n = 0;
  for (const auto& r : health::ErrorReportStore::global().snapshot()) {
    if (r.name == kRefusedReport) n += r.occurrences;
  }
  return n;
}

// A node whose stored trust points at a retired CA. The identity exists only in memory; nothing is
// written below tmp / "identity" up front, so an identity found there later was stored by the
// recovery itself.
class CaReplacementRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARN_MACHINE_ID_FILE", (tmp / "machine-id").c_str(), 1);
    // Health status and the environment variable are shared by the whole process, so they are set
    // here and cleared again in TearDown to keep tests independent.
    health::HealthStatus::global().set_awaiting_enrollment(false);
    // The node trusts a CA the controller no longer presents.
    id.ca_pem = old_ca.cert_pem();
    id.meta.spki_pin = old_ca.pin();
  }
  void TearDown() override {
    ::unsetenv("TARN_MACHINE_ID_FILE");
    health::HealthStatus::global().set_awaiting_enrollment(false);
  }

  CaRecoveryDeps deps() {
    CaRecoveryDeps d = default_ca_recovery_deps(tmp / "identity", nullptr, "");
    const fs::path dir = tmp / "identity";
    // Captures the directory by value because the callback outlives this function. It runs the
    // real discovery enrollment, only with millisecond timings and the test's own identity
    // directory.
    d.enroll = [dir](discovery::DiscoveredController found, std::string cluster,
                     identity::DiscoveryMetadata metadata) {
      return identity::enroll_via_discovery(std::move(found), std::move(cluster),
                                            std::move(metadata), {1ms, 4ms}, dir);
    };
    // Short, so that the case in which no controller answers does not hold up the run.
    d.window = 500ms;
    return d;
  }

  CaRecovery recover(const TestController& ctl, std::uint16_t udp, CaRecoveryDeps d) {
    RunConfig run;
    run.discovery_port = udp;
    // Runs the coroutine to its end before returning, which keeps the local `run` and the
    // fixture's `id` alive for as long as it needs them.
    return test::run(ca_replacement_recovery(run, ctl.url(), id, std::move(d)), 2);
  }

  test::TempDir tmp;
  test::TestCa old_ca{"retired CA"};
  identity::Identity id;
};

TEST_F(CaReplacementRecovery, Outcomes) {
  struct Case {
    std::string name;
    AnnounceOptions announce;
    bool dead_pin;  // the announce names the retired CA's pin
    DiscoveryApproval approval;
    CaRecovery expect;
    // Separates failures that look alike in `expect`: 0 means the announce was turned down before
    // any enrollment call, 1 means the enrollment was tried and did not succeed.
    std::size_t enroll_requests;
    std::string health;  // the health body afterwards
  };
  const std::string awaiting = R"({"status":"healthy","mode":"awaiting_enrollment"})";
  const std::string worker = R"({"status":"healthy","mode":"worker"})";
  // Only a rejected approval leads to this body. The other failures keep waiting without a detail.
  const std::string token =
      R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
  for (const Case& c : std::initializer_list<Case>{
           {"no answer", {.silent = true}, false, {}, CaRecovery::Failed, 0, awaiting},
           {"dead pin", {}, true, {}, CaRecovery::Failed, 0, awaiting},
           {"disabled",
            {.enrollment_mode = "disabled"},
            false,
            {},
            CaRecovery::Failed,
            0,
            awaiting},
           // An unauthenticated automatic announce may not replace a trust anchor.
           {"automatic refused",
            {.enrollment_mode = "automatic"},
            false,
            {.automatic = true},
            CaRecovery::Failed,
            0,
            awaiting},
           {"approval succeeds", {}, false, {.pending_polls = 2}, CaRecovery::Recovered, 1, worker},
           {"approval rejected",
            {},
            false,
            {.outcome = DiscoveryApproval::Outcome::Reject},
            CaRecovery::Rejected,
            1,
            token},
           {"approval not ready",
            {},
            false,
            {.outcome = DiscoveryApproval::Outcome::Expire},
            CaRecovery::Failed,
            1,
            awaiting}}) {
    SCOPED_TRACE(c.name);
    // Each case gets a new controller with its own CA, so its pin differs from the retired one
    // unless the announce is overridden.
    TestController ctl;
    ctl.set_discovery_approval(c.approval);
    AnnounceOptions announce = c.announce;
    // Set here and not in the table, where a flag stands for it, so the `announce` column holds
    // only fixed values.
    if (c.dead_pin) announce.spki_pin = old_ca.pin();
    const std::uint16_t udp = ctl.start_discovery_responder(announce);
    const std::size_t reports_before = refused_reports();

    EXPECT_EQ(recover(ctl, udp, deps()), c.expect);
    EXPECT_EQ(ctl.request_count("/enroll/discovery"), c.enroll_requests);
    // Holds for the silent case too: the query was sent and just went unanswered.
    EXPECT_FALSE(ctl.discovery_queries().empty());
    EXPECT_EQ(health::health_body(health::HealthStatus::global()), c.health);
    // Of all the failures, only the refused automatic announce files a report. A dead pin or
    // disabled enrollment does not.
    EXPECT_EQ(refused_reports() - reports_before, c.name == "automatic refused" ? 1u : 0u);
    auto stored = identity::load_identity(tmp / "identity");
    if (c.expect == CaRecovery::Recovered) {
      ASSERT_TRUE(stored) << stored.error().to_string();
      // Recovery must replace both the pin and the CA certificate on disk with those of the new
      // controller.
      EXPECT_EQ(stored->meta.spki_pin, ctl.pin());
      EXPECT_EQ(stored->ca_pem, ctl.ca().cert_pem());
      // The cases share one directory. Left in place, this identity would be found by the two
      // cases after it, which expect none.
      fs::remove_all(tmp / "identity");
    } else {
      EXPECT_FALSE(stored);
    }
    // Failed cases leave the flag set, and it would otherwise carry over into the next health
    // body.
    health::HealthStatus::global().set_awaiting_enrollment(false);
  }
}

TEST_F(CaReplacementRecovery, LocalReenrollmentComesFirstAndKnowsTheDeadPin) {
  TestController ctl;
  const std::uint16_t udp = ctl.start_discovery_responder();
  std::optional<std::string> seen_pin;
  auto d = deps();
  // Takes the place of local re-enrollment and reports success. `seen_pin` is captured by
  // reference, which holds because recover() finishes within this test.
  d.reenroll = [&](std::optional<fs::path>, std::string,
                   std::optional<std::string> dead) -> rt::Awaitable<bool> {
    seen_pin = dead;
    co_return true;
  };
  EXPECT_EQ(recover(ctl, udp, std::move(d)), CaRecovery::Recovered);
  EXPECT_EQ(seen_pin, old_ca.pin());
  // A successful local re-enrollment ends the recovery, so the network is never asked even though
  // a responder is running.
  EXPECT_TRUE(ctl.discovery_queries().empty());
}

TEST_F(CaReplacementRecovery, DeadPinFallsBackToTheRecordedPin) {
  TestController ctl;
  const std::uint16_t udp = ctl.start_discovery_responder({.spki_pin = "recorded-pin"});
  // No pin can be computed from this text, which leaves the one in the metadata as the only source
  // for the dead pin.
  id.ca_pem = "not a certificate";
  id.meta.spki_pin = "recorded-pin";
  std::optional<std::string> seen_pin;
  auto d = deps();
  d.reenroll = [&](std::optional<fs::path>, std::string,
                   std::optional<std::string> dead) -> rt::Awaitable<bool> {
    seen_pin = dead;
    // False means nothing was enrolled locally, so recovery goes on to discovery. There the
    // responder announces the same "recorded-pin" and is turned down.
    co_return false;
  };
  // The announce still names the recorded pin: nothing to enroll with.
  EXPECT_EQ(recover(ctl, udp, std::move(d)), CaRecovery::Failed);
  EXPECT_EQ(seen_pin, "recorded-pin");
  // The refusal comes before any contact with the enrollment endpoint, so the fallback pin guards
  // discovery just as one taken from a certificate does.
  EXPECT_EQ(ctl.request_count("/enroll/discovery"), 0u);
}

}  // namespace
}  // namespace tarn::link
