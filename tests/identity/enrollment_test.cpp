/*
 * Runs the enrollment coroutines against an in-process test controller and checks the returned
 * error text, the identity left on disk and the requests the controller recorded. The recorded
 * requests show how far a failed attempt got: a wrong pin must end it before anything is sent. The
 * installation id file is passed through the process environment, while the identity directory is
 * an argument, both below the fixture's temporary directory. Token parsing and the mapping of
 * transport errors are checked directly, without a connection. The local re-enrollment tests also
 * read the process-wide health status, which the enrollment code moves between awaiting and
 * enrolled.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "health/health_status.hpp"
#include "identity/enrollment.hpp"
#include "identity/https_client.hpp"
#include "support/controller/test_controller.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::identity {
namespace {

using namespace std::chrono_literals;
using test::TestController;

// Each test gets its own installation-id file.
class Enrollment : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is set before each test and removed after it;
  // otherwise a later test would inherit a path into a deleted directory.
  void SetUp() override { ::setenv("TARN_MACHINE_ID_FILE", (tmp / "machine-id").c_str(), 1); }
  void TearDown() override { ::unsetenv("TARN_MACHINE_ID_FILE"); }

  core::Status enroll(const TestController& ctl, std::string token) {
    return test::run(enroll_with_token(ctl.url(), std::move(token), tmp / "identity"), 1);
  }

  // Built before SetUp and destroyed after TearDown, so the directory exists for as long as the
  // environment variable points into it.
  test::TempDir tmp;
};

TEST_F(Enrollment, TokenEnrollmentPersistsAPrivateIdentity) {
  TestController ctl;
  auto r = enroll(ctl, ctl.token());
  ASSERT_TRUE(r) << r.error().to_string();
  auto id = load_identity(tmp / "identity");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->meta.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", ctl.port()));
  EXPECT_EQ(id->meta.spki_pin, ctl.pin());
  EXPECT_EQ(id->meta.worker_id, "worker-1");
  EXPECT_EQ(id->ca_pem, ctl.ca().cert_pem());
  EXPECT_NE(id->key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);

  auto reqs = ctl.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/enroll");
  // A worker that is enrolling has no certificate yet, so the token in the body is its only
  // credential.
  EXPECT_FALSE(reqs[0].client_certificate);
  auto body = json::parse(reqs[0].body);
  ASSERT_TRUE(body && body->is_object());
  // Comparing the whole list pins the order of the fields as well as their names, and fails on an
  // extra field.
  std::vector<std::string> keys;
  for (auto& kv : body->get_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"csr", "token", "installation_id"}));
  EXPECT_EQ(body->at("installation_id").as_string(), *installation_id());
}

TEST_F(Enrollment, WrongPinFailsInTheHandshakeBeforeAnyRequest) {
  TestController ctl;
  // The token is well formed and carries the pin of a real CA, just not this controller's, so the
  // failure comes from the chain check and not from token parsing.
  test::TestCa other("other");
  auto r = enroll(ctl, test::make_enrollment_token(other.pin()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::Tls);
  EXPECT_NE(r.error().to_string().find("unexpected error: SPKI pin not found in server chain"),
            std::string::npos)
      << r.error().to_string();
  EXPECT_TRUE(ctl.requests().empty());
  EXPECT_FALSE(fs::exists(tmp / "identity"));
}

TEST_F(Enrollment, ReturnedCaMustCarryTheTokenPin) {
  {
    TestController ctl;
    test::TestCa other("impostor");
    // Two checks are told apart: here the pin text matches and the certificate does not, in the
    // second block the certificate matches and the pin text does not. Either mismatch must fail
    // the enrollment.
    ctl.set_enroll_ca_pem(other.cert_pem());  // spki_pin text still the right one
    auto r = enroll(ctl, ctl.token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "pin verification failed: returned CA PEM does not hash to the enrollment pin");
  }
  {
    TestController ctl;
    ctl.set_enroll_spki_pin(test::TestCa("x").pin());
    auto r = enroll(ctl, ctl.token());
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        "pin verification failed: controller returned a different CA than the enrollment pin");
  }
  // Both blocks share one identity directory, so this single check covers both refusals.
  EXPECT_FALSE(fs::exists(tmp / "identity" / "identity.json"));
}

// A refusal is reported with its status and body, so an empty 204 body leaves the text ending
// after the colon. A body that echoes the token has it replaced by [redacted], which keeps the
// secret out of messages and logs. A 200 with a missing field is a store error that quotes the
// body.
TEST_F(Enrollment, StatusesAndBodies) {
  TestController ctl;
  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: the default answer is relayed with this status
  };
  // A 201 is success like 200: relay a real answer under 201.
  for (const Case& c : std::initializer_list<Case>{
           {204, "", "enroll HTTP 204: "},
           {403, "denied", "enroll HTTP 403: denied"},
           {400, "bad token " + ctl.token(), "enroll HTTP 400: bad token [redacted]"},
           {200, "{\"worker_id\":\"w\"}",
            "identity store: enroll response: org_id is required — body={\"worker_id\":\"w\"}"}}) {
    SCOPED_TRACE(c.status);
    ctl.script("/enroll", {.status = c.status, .body = c.body});
    auto r = enroll(ctl, ctl.token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(Enrollment, Accepts201) {
  TestController ctl;
  // The certificate the controller issues for this enrollment's key, answered with 201.
  ctl.set_enroll_status(201);
  auto ok = enroll(ctl, ctl.token());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(load_identity(tmp / "identity")->meta.worker_id, "worker-1");
}

TEST_F(Enrollment, ResponsesAboveOneMebibyteAreRefused) {
  TestController ctl;
  // Scripted answers are used up one per request, so the first attempt gets oversized headers and
  // the second an oversized body. The headers count towards the limit too. The body is 1048577
  // bytes, one more than 1 MiB.
  ctl.script("/enroll", {.status = 200, .header_padding = (1 << 20) + 10});
  ctl.script("/enroll", {.status = 200, .body = std::string((1 << 20) + 1, 'x')});
  for (int i = 0; i < 2; ++i) {
    auto r = enroll(ctl, ctl.token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "io: enrollment HTTPS response exceeds 1 MiB");
  }
}

TEST_F(Enrollment, TransportErrorsAreClassified) {
  // Nothing listens on the port of a stopped controller.
  std::uint16_t port;
  {
    TestController ctl;
    port = ctl.port();
  }
  // The token parses, so the attempt reaches the connection and fails there, as an Io error and
  // not a Tls one.
  auto r = test::run(
      enroll_with_token(fmt::format("wss://127.0.0.1:{}", port),
                        test::make_enrollment_token(test::TestCa().pin()), tmp / "identity"),
      1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::Io);

  struct Case {
    HttpsTransportError e;
    std::string text;
  };
  using C = HttpsTransportError::Cause;
  // The cause picks the prefix, with two exceptions. ResponseTooLarge drops its own text for a
  // fixed sentence, and a Protocol error whose text reports the missing SPKI pin becomes a tls
  // error instead of a websocket one.
  for (const Case& c : std::initializer_list<Case>{
           {{C::Timeout, "x: operation timed out"}, "io: x: operation timed out"},
           {{C::ResponseTooLarge, "whatever"}, "io: enrollment HTTPS response exceeds 1 MiB"},
           {{C::Tls, "handshake"}, "tls: handshake"},
           {{C::Build, "no config"}, "tls: no config"},
           {{C::Os, "refused"}, "io: refused"},
           {{C::Protocol, "bad status line"}, "websocket: bad status line"},
           {{C::Protocol, "x: SPKI pin not found in server chain"},
            "tls: x: SPKI pin not found in server chain"}}) {
    EXPECT_EQ(map_controller_https_error(c.e).to_string(), c.text);
  }
}

TEST(EnrollmentToken, Format) {
  const std::string pin(43, 'A');
  const std::string secret(43, 'b');
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // A valid token is 10 + 43 + 1 + 43 = 97 characters. The separator and alphabet rows keep that
  // length, so each reaches its own check. The row with a leading space has 98 characters but
  // reports the prefix, so the prefix is checked before the length.
  for (const Case& c : std::initializer_list<Case>{
           {"tarnenr1__" + pin + "_" + secret, ""},
           {"tarnenr1__" + pin + "_" + secret.substr(1), "wrong length"},
           {"tarnenr1__" + pin + "-" + secret, "missing separator"},
           {"tarnenr1__" + pin + "_" + secret.substr(1) + "+", "non-base64url content"},
           {"TARNENR1__" + pin + "_" + secret, "missing tarnenr1__ prefix"},
           {" tarnenr1__" + pin + "_" + secret, "missing tarnenr1__ prefix"}}) {
    SCOPED_TRACE(c.text);
    auto t = parse_enrollment_token(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->pin, pin);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().to_string(), "enrollment token malformed: " + c.error);
    }
  }
}

TEST_F(Enrollment, LocalReenrollment) {
  TestController ctl;
  const fs::path file = tmp / "token";
  auto reenroll = [&](std::optional<fs::path> f, std::optional<std::string> dead) {
    return test::run(reenroll_from_local_file(f, ctl.url(), dead, tmp / "identity"), 1);
  };
  // The steps build on each other: no path, no file, a blank file, then a token whose pin is dead.
  // Each must fail without a request, which the zero count further down confirms for all of them
  // together.
  EXPECT_FALSE(reenroll(std::nullopt, std::nullopt));
  EXPECT_FALSE(reenroll(file, std::nullopt));  // missing file
  EXPECT_EQ(health::HealthStatus::global().mode(), health::HealthMode::AwaitingEnrollment);
  test::write_text(file, "  \n");
  EXPECT_FALSE(reenroll(file, std::nullopt));
  // The newlines around the token are trimmed before parsing; the parser itself refuses leading
  // white space.
  test::write_text(file, "\n" + ctl.token() + "\n");
  EXPECT_FALSE(reenroll(file, ctl.pin()));  // still the dead pin: not tried
  EXPECT_EQ(ctl.request_count("/enroll"), 0u);
  // Same file, but the dead pin now differs from the token's, so the attempt goes ahead.
  EXPECT_TRUE(reenroll(file, std::string("some-other-dead-pin")));
  EXPECT_EQ(health::HealthStatus::global().mode(), health::HealthMode::Worker);
  EXPECT_TRUE(load_identity(tmp / "identity"));
}

TEST_F(Enrollment, SelfEnrollLoopWaitsForTheFile) {
  // With no controller URL the loop returns an error instead of waiting, although the token file
  // is missing as well.
  auto none = test::run(run_self_enroll_loop(tmp / "token", {}, {1ms, 4ms}, tmp / "identity"), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "config: TARN_SELF_ENROLL_FILE requires a controller URL in TARN_CONTROLLER_URLS");

  TestController ctl;
  ctl.script("/enroll", {.status = 503, .body = "not yet"});
  // Writes the token only after the loop has had time to find no file. The thread joins when the
  // test's scope ends, before the controller declared above it is destroyed.
  std::jthread publisher([&] {
    std::this_thread::sleep_for(50ms);
    test::write_text(tmp / "token", ctl.token() + "\n");
  });
  auto r = test::run(run_self_enroll_loop(tmp / "token", {ctl.url(), "wss://unused:1"}, {1ms, 4ms},
                                          tmp / "identity"),
                     1);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(ctl.request_count("/enroll"), 2u);  // the 503, then success
  EXPECT_TRUE(load_identity(tmp / "identity"));
  EXPECT_EQ(health::HealthStatus::global().mode(), health::HealthMode::Worker);
}

// What the self-enroll loop says while it waits: a file that is not there yet is awaited,
// one whose state cannot even be read (here a link to itself) is a read failure.
TEST_F(Enrollment, SelfEnrollLoopTellsAMissingFileFromAnUnreadableOne) {
  struct Case {
    std::string name;
    bool link_loop;
    std::string expect;
    std::string never;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"missing", false, "waiting for the controller to publish local enrollment",
            "cannot read local enrollment file"},
           {"link loop", true, "cannot read local enrollment file",
            "waiting for the controller to publish local enrollment"}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = tmp / ("token-" + std::to_string(c.link_loop));
    // A link to itself makes even a status query fail, and does so for root too, whom permission
    // bits would not stop.
    if (c.link_loop) fs::create_symlink(file, file);
    const fs::path log_file = tmp / "log.jsonl";
    // Both rows use the same log path, so the file is truncated to keep the first row's lines out
    // of the second row's checks.
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    log::Output out;
    out.format = log::Format::Json;
    out.fd = fd;
    log::install_logger(out);
    // The paths are parameters, not captures: the coroutine frame holds its own copies and does
    // not depend on the lambda object.
    test::run(
        [](fs::path f, fs::path dir) -> rt::Awaitable<void> {
          using namespace rt::asio::experimental::awaitable_operators;
          auto loop = run_self_enroll_loop(f, {"127.0.0.1:9"}, {1ms, 2ms}, dir);
          // The first to finish cancels the other. Index 1 is the sleep, so the loop was still
          // waiting when the time was up.
          auto waited = co_await (std::move(loop) || rt::sleep(50ms));
          EXPECT_EQ(waited.index(), 1u) << "the loop ended";
        }(file, tmp / "identity"),
        1);
    // The logger is process-wide, so it is put back before its descriptor is closed; otherwise
    // later log lines would go to a closed descriptor.
    log::install_logger(log::Output{});
    ::close(fd);
    const std::string logged = test::read_text(log_file);
    EXPECT_NE(logged.find(c.expect), std::string::npos) << logged;
    EXPECT_EQ(logged.find(c.never), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace tarn::identity
