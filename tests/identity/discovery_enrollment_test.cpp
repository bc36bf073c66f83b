/*
 * Runs a worker's enrollment without a token against a local test controller. The worker posts a
 * request to the announced controller, polls a claim path with a secret while approval is pending,
 * checks the returned CA against the announced pin, and only then stores its identity. The fixture
 * tests go through that whole flow by way of enroll(). The DiscoveryEnrollmentParts tests call the
 * helpers for paths, waits, metadata, response reading and controller choice directly, without a
 * network.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/json.hpp"
#include "identity/discovery_enrollment.hpp"
#include "support/controller/test_controller.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::identity {
namespace {

using namespace std::chrono_literals;
using discovery::DiscoveredController;
using discovery::EnrollmentMode;
using test::DiscoveryApproval;
using test::TestController;

// Waits start at 1 ms and stop growing at 4 ms, so tests with several pending polls finish
// quickly.
constexpr ClaimPolling kFastPolling{std::chrono::milliseconds(1), std::chrono::milliseconds(4)};

// The port and pin come from the running controller, so an unchanged announce matches it. Tests
// alter a single field to provoke one particular failure.
DiscoveredController announce_of(const TestController& ctl,
                                 EnrollmentMode mode = EnrollmentMode::Approval) {
  return {"127.0.0.1", ctl.port(), ctl.pin(), mode, std::nullopt};
}

// Keeps the order in which the object holds its keys, which lets a test compare order as well as
// names.
std::vector<std::string> keys_of(const json::Object& o) {
  std::vector<std::string> keys;
  for (auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The machine id file and the identity store both live in the test's own temporary directory. The
// environment variable is process-wide, so TearDown removes it, or later tests would be pointed at
// a deleted directory.
class DiscoveryEnrollment : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TARN_MACHINE_ID_FILE", (tmp / "machine-id").c_str(), 1); }
  void TearDown() override { ::unsetenv("TARN_MACHINE_ID_FILE"); }

  // Uses the same metadata and identity directory on each call, so table rows within one test
  // share the store.
  core::Status enroll(DiscoveredController announce, std::string cluster = "default") {
    return test::run(enroll_via_discovery(std::move(announce), std::move(cluster),
                                          make_discovery_metadata("gpu-host-7", "", 2),
                                          kFastPolling, tmp / "identity"),
                     1);
  }

  test::TempDir tmp;
};

TEST_F(DiscoveryEnrollment, ApprovalAfterPendingPollsPersistsTheIdentity) {
  TestController ctl;
  ctl.set_discovery_approval({.pending_polls = 2, .approved_polls = 1});
  auto r = enroll(announce_of(ctl), "rack-a");
  ASSERT_TRUE(r) << r.error().to_string();

  // Reading the identity back from disk shows that enrollment saved it, not merely that the call
  // succeeded.
  auto id = load_identity(tmp / "identity");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->meta.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", ctl.port()));
  EXPECT_EQ(id->meta.spki_pin, ctl.pin());
  EXPECT_EQ(id->ca_pem, ctl.ca().cert_pem());

  // One request, then pending, pending, approved (not issued yet), and the certificate.
  EXPECT_EQ(ctl.request_count("/enroll/discovery"), 1u);
  EXPECT_EQ(ctl.request_count("/enroll/requests/req-1/claim"), 4u);
  auto reqs = ctl.requests();
  ASSERT_FALSE(reqs.empty());
  // The worker has no certificate before it enrolls, so its first request cannot present one.
  EXPECT_FALSE(reqs[0].client_certificate);
  auto body = json::parse(reqs[0].body);
  ASSERT_TRUE(body && body->is_object());
  EXPECT_EQ(keys_of(body->get_object()),
            (std::vector<std::string>{"csr", "cluster", "installation_id", "metadata"}));
  EXPECT_EQ(body->at("cluster").as_string(), "rack-a");
  EXPECT_EQ(json::write(body->at("metadata")),
            R"j({"hostname":"gpu-host-7","display_name":"gpu-host-7","gpu_summary":"2 GPU(s)"})j");
  // The last request is a claim, and its body holds the secret alone; the request id travels in
  // the path.
  auto claim = json::parse(reqs.back().body);
  ASSERT_TRUE(claim && claim->is_object());
  EXPECT_EQ(json::write(*claim), R"({"claim_secret":"claim-secret-1"})");
}

TEST_F(DiscoveryEnrollment, AutomaticApprovalNeedsNoClaim) {
  TestController ctl;
  ctl.set_discovery_approval({.automatic = true});
  auto r = enroll(announce_of(ctl, EnrollmentMode::Automatic));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(load_identity(tmp / "identity"));
  // The first answer already brings the certificate, so no claim request follows.
  EXPECT_EQ(ctl.requests().size(), 1u);
}

// g++ 12 thinks destroying the table's disengaged optional<string> members may read them
// uninitialised (a known -Wmaybe-uninitialized false positive with aggregate tables).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST_F(DiscoveryEnrollment, ClaimOutcomes) {
  struct Case {
    DiscoveryApproval approval;
    core::WorkerError::Kind kind;
    std::string error;
  };
  const std::string refused =
      "tokenless enrollment refused; an explicit enrollment token is required: ";
  // A rejection becomes a refusal that asks for a token, while an expired request is reported as
  // HTTP 403. A reason sent by the controller replaces the default word "rejected" or "expired".
  for (const Case& c : std::initializer_list<Case>{
           {{.pending_polls = 1, .outcome = DiscoveryApproval::Outcome::Reject},
            core::WorkerError::Kind::TokenlessEnrollmentRefused,
            refused + "rejected"},
           {{.outcome = DiscoveryApproval::Outcome::Reject, .reason = "unknown machine"},
            core::WorkerError::Kind::TokenlessEnrollmentRefused,
            refused + "unknown machine"},
           {{.outcome = DiscoveryApproval::Outcome::Expire},
            core::WorkerError::Kind::EnrollHttp,
            "enroll HTTP 403: expired"},
           {{.outcome = DiscoveryApproval::Outcome::Expire, .reason = "window closed"},
            core::WorkerError::Kind::EnrollHttp,
            "enroll HTTP 403: window closed"}}) {
    SCOPED_TRACE(c.error);
    TestController ctl;
    ctl.set_discovery_approval(c.approval);
    auto r = enroll(announce_of(ctl));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.error);
    // A failed enrollment must leave no identity behind. As the rows share tmp, a file left by an
    // earlier row would show up here too.
    EXPECT_FALSE(fs::exists(tmp / "identity" / "identity.json"));
  }
}
#pragma GCC diagnostic pop

TEST_F(DiscoveryEnrollment, RequestAnswersTheWorkerRefuses) {
  struct Case {
    std::string path;  // where the scripted answer goes
    unsigned status;
    std::string body;  // "PIN" stands for the controller's pin
    std::string error;
  };
  // A complete pending response in which STATUS and PIN are replaced row by row.
  const std::string pending =
      R"({"request_id":"req-9","claim_secret":"s3cr3t","status":"STATUS","expires_at":"x","spki_pin":"PIN"})";
  // Replaces the first occurrence only, and returns the text unchanged when there is none, so it
  // can be applied to bodies without a marker.
  auto with = [](std::string text, std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // A 403 becomes a refusal only for the blocked-IP code; other codes are quoted as they came. A
  // 202 must say "pending" and repeat the announced pin, and either mismatch gives the pin error.
  // An unknown claim status ends the enrollment instead of being polled again. The claim secret is
  // redacted wherever an error quotes a body, even in plain text that is not JSON.
  for (const Case& c : std::initializer_list<Case>{
           {"/enroll/discovery", 403, R"({"error":{"code":"discovery_ip_blocked"}})",
            "tokenless enrollment refused; an explicit enrollment token is required: this "
            "source IP was rejected by the controller"},
           {"/enroll/discovery", 403, R"({"error":{"code":"cluster_closed"}})",
            R"(enroll HTTP 403: {"error":{"code":"cluster_closed"}})"},
           {"/enroll/discovery", 204, "", "enroll HTTP 204: "},
           {"/enroll/discovery", 202, with(pending, "STATUS", "approved"),
            "pin verification failed: pending enrollment response changed the discovery CA pin"},
           {"/enroll/discovery", 202,
            with(with(pending, "STATUS", "pending"), "PIN", test::TestCa("o").pin()),
            "pin verification failed: pending enrollment response changed the discovery CA pin"},
           {"/enroll/discovery", 202, R"({"request_id":"r","claim_secret":"s3cr3t"})",
            "identity store: pending enrollment response: status is required — "
            R"(body={"request_id":"r","claim_secret":"[redacted]"})"},
           {"/enroll/requests/req-1/claim", 202, R"({"status":"on_hold"})",
            "identity store: unknown enrollment claim status: on_hold"},
           {"/enroll/requests/req-1/claim", 202, R"({"reason":null})",
            R"(identity store: claim response: status is required — body={"reason":null})"},
           {"/enroll/requests/req-1/claim", 500, "cannot claim with claim-secret-1",
            "enroll HTTP 500: cannot claim with [redacted]"}}) {
    SCOPED_TRACE(c.error);
    TestController ctl;
    // The pin is filled in here because each row starts its own controller, whose pin is not known
    // when the table is built. A scripted claim path leaves the discovery request to its normal
    // answer, which hands out req-1.
    ctl.script(c.path, {.status = c.status, .body = with(c.body, "PIN", ctl.pin())});
    auto r = enroll(announce_of(ctl));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(DiscoveryEnrollment, DisabledAnnounceSendsNothing) {
  TestController ctl;
  auto r = enroll(announce_of(ctl, EnrollmentMode::Disabled));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "enroll HTTP 403: controller discovery enrollment is disabled");
  // The controller is running and reachable, so an empty list shows that the worker stopped before
  // sending a request.
  EXPECT_TRUE(ctl.requests().empty());
}

TEST_F(DiscoveryEnrollment, AnnouncedPinNotInTheChainFailsInTheHandshake) {
  TestController ctl;
  auto announce = announce_of(ctl);
  // The pin belongs to another CA, so no certificate in the server's chain matches it. The
  // handshake fails before any HTTP request, and the CSR never reaches the controller.
  announce.spki_pin = test::TestCa("elsewhere").pin();
  auto r = enroll(announce);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::Tls);
  EXPECT_NE(r.error().to_string().find("SPKI pin not found in server chain"), std::string::npos);
  EXPECT_TRUE(ctl.requests().empty());
}

// The answer names its CA twice, as PEM and as pin text, and each must agree with the announced
// pin.
TEST_F(DiscoveryEnrollment, ReturnedCaMustCarryTheAnnouncedPin) {
  struct Case {
    bool swap_ca;  // else: a different spki_pin text
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {true, "pin verification failed: returned CA PEM does not hash to the discovery pin"},
           {false,
            "pin verification failed: controller returned a different CA than the discovery "
            "pin"}}) {
    SCOPED_TRACE(c.error);
    TestController ctl;
    ctl.set_discovery_approval({.automatic = true});
    // Only one of the two values is swapped per row. The other stays correct, so each row reaches
    // its own check and its own error text.
    if (c.swap_ca) {
      ctl.set_enroll_ca_pem(test::TestCa("impostor").cert_pem());
    } else {
      ctl.set_enroll_spki_pin(test::TestCa("x").pin());
    }
    auto r = enroll(announce_of(ctl, EnrollmentMode::Automatic));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_FALSE(fs::exists(tmp / "identity" / "identity.json"));
  }
}

// The request id comes from the controller, so characters that could end or leave the path segment
// are percent-encoded. Dots are encoded as well, because a bare ".." segment could be resolved as
// a step up. Letters, digits, "-", "_" and "~" stay as they are.
TEST(DiscoveryEnrollmentParts, ClaimPathKeepsTheIdInOneSegment) {
  EXPECT_EQ(claim_path("req-1"), "/enroll/requests/req-1/claim");
  EXPECT_EQ(claim_path("3f0c_a~b"), "/enroll/requests/3f0c_a~b/claim");
  EXPECT_EQ(claim_path("../../renew?x=1#f"),
            "/enroll/requests/%2E%2E%2F%2E%2E%2Frenew%3Fx%3D1%23f/claim");
  EXPECT_EQ(claim_path(".."), "/enroll/requests/%2E%2E/claim");
}

TEST(DiscoveryEnrollmentParts, ClaimWaitsDoubleUpToTheMaximum) {
  const ClaimPolling polling;
  std::vector<long> waits;
  // Starting from the default 1000 ms, each wait doubles the one before. After 8000 the next would
  // be 16000 and is held at the maximum of 10000.
  for (auto d = polling.initial; waits.size() < 7; d = next_claim_delay(d, polling)) {
    waits.push_back(static_cast<long>(d.count()));
  }
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000, 10000}));
}

TEST(DiscoveryEnrollmentParts, MetadataUsesTheHostNameWithoutDisplayName) {
  // An empty display name falls back to the host name, and a host without GPUs still gets a
  // summary, "0 GPU(s)".
  auto a = make_discovery_metadata("node-1", "", 0);
  EXPECT_EQ(json::write(json::Value(metadata_json(a))),
            R"j({"hostname":"node-1","display_name":"node-1","gpu_summary":"0 GPU(s)"})j");
  auto b = make_discovery_metadata("node-1", "Rack 4 / slot 2", 8);
  EXPECT_EQ(b.display_name, "Rack 4 / slot 2");
  EXPECT_EQ(b.gpu_summary, "8 GPU(s)");
}

TEST(DiscoveryEnrollmentParts, ResponseReaders) {
  // The unknown key "extra" is ignored, so a controller may add fields without breaking the
  // reader.
  auto p = parse_pending_enroll_response(
      R"({"request_id":"r","claim_secret":"s","status":"pending","expires_at":"t","spki_pin":"p","extra":1})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->request_id, "r");
  EXPECT_EQ(p->spki_pin, "p");
  // Leaving out expires_at is an error that names the missing key.
  EXPECT_EQ(parse_pending_enroll_response(
                R"({"request_id":"r","claim_secret":"s","status":"pending","spki_pin":"p"})")
                .error(),
            "expires_at is required");
  // A null reason reads the same as an absent one, but a reason of another type is an error. An
  // answer that is not an object is refused too.
  auto c = parse_claim_status_response(R"({"status":"rejected","reason":null})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->reason);
  EXPECT_EQ(parse_claim_status_response(R"({"status":"rejected","reason":3})").error(),
            "reason must be a string");
  EXPECT_FALSE(parse_claim_status_response("[]"));
}

// The address is the same for each entry, so the pin serves as the label that tells the choices
// apart.
DiscoveredController found(std::string pin, EnrollmentMode mode) {
  return {"10.0.0.1", 8443, std::move(pin), mode, std::nullopt};
}

TEST(DiscoveryEnrollmentParts, ChoiceRules) {
  using M = EnrollmentMode;
  struct Case {
    std::string name;
    std::vector<DiscoveredController> found;
    bool directed;
    std::string expect;  // "none", "closed", "ambiguous:N" or the chosen pin
  };
  // Turns the variant into text so one table column can hold all outcomes. The final std::get
  // throws if the variant holds some other alternative, so a new outcome needs a branch here.
  auto describe = [](const AnnounceChoice& c) -> std::string {
    if (std::holds_alternative<NoController>(c)) return "none";
    if (std::holds_alternative<EnrollmentClosed>(c)) return "closed";
    if (auto* a = std::get_if<AmbiguousAutomatic>(&c)) return fmt::format("ambiguous:{}", a->count);
    return std::get<DiscoveredController>(c).spki_pin;
  };
  // Disabled entries are passed over to find the first open one. An approval controller is taken
  // even if others follow, but an automatic one must be the only entry found. Disabled entries
  // count towards that: a disabled, b automatic and c disabled give "ambiguous:3". In a directed
  // search a disabled controller is reported as closed, not as none.
  for (const Case& c : std::initializer_list<Case>{
           {"nothing", {}, false, "none"},
           {"one approval", {found("a", M::Approval)}, false, "a"},
           {"one automatic", {found("a", M::Automatic)}, false, "a"},
           {"all disabled", {found("a", M::Disabled), found("b", M::Disabled)}, false, "none"},
           {"first open is approval",
            {found("a", M::Disabled), found("b", M::Approval), found("c", M::Automatic)},
            false,
            "b"},
           {"first open is automatic among two",
            {found("a", M::Automatic), found("b", M::Approval)},
            false,
            "ambiguous:2"},
           {"disabled ones count too",
            {found("a", M::Disabled), found("b", M::Automatic), found("c", M::Disabled)},
            false,
            "ambiguous:3"},
           {"directed disabled", {found("a", M::Disabled)}, true, "closed"},
           {"directed automatic", {found("a", M::Automatic)}, true, "a"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(choose_announce(c.found, c.directed)), c.expect);
  }
}

}  // namespace
}  // namespace tarn::identity
