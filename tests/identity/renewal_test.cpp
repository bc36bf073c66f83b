#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/json.hpp"
#include "identity/controller_address.hpp"
#include "identity/enrollment.hpp"
#include "identity/issued_chain.hpp"
#include "identity/pem.hpp"
#include "identity/pinned_tls.hpp"
#include "identity/renewal.hpp"
#include "support/controller/test_controller.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"
#include "wsconn/controller_socket.hpp"

namespace tarn::identity {
namespace {

using namespace std::chrono_literals;
using test::TestController;

TEST(RenewalSchedule, Table) {
  const std::int64_t now = *parse_expiry("2030-01-01T00:00:00Z");
  struct Case {
    std::string not_after;
    std::optional<std::chrono::seconds> wait;  // nothing: unreadable
  };
  for (const Case& c : std::initializer_list<Case>{
           {"2030-04-01T00:00:00Z", std::chrono::hours(24 * 60)},  // 90 days → 60 days
           {"2030-04-01T00:00:00.123Z", std::chrono::hours(24 * 60)},
           {"2029-12-31T00:00:00Z", 1s},  // past
           {"2030-01-01T00:00:01Z", 1s},  // 1 s ahead
           {"2030-01-01T00:00:04Z", 2s},  // floor(8/3)
           {"2029-02-29T00:00:00Z", {}},  // not a leap year
           {"2028-02-29T00:00:00Z", 1s},  // a leap year, in the past
           {"2030-01-01T00:00:00+00:00", {}},
           {"2030-01-01T00:00:00.123456Z", {}},
           {"2030-13-01T00:00:00Z", {}},
           {"2030-01-01T24:00:00Z", {}},
           {"2030-01-01 00:00:00Z", {}},
           {"", {}}}) {
    SCOPED_TRACE(c.not_after);
    auto e = parse_expiry(c.not_after);
    EXPECT_EQ(e.has_value(), c.wait.has_value());
    if (e) {
      EXPECT_EQ(renewal_wait(*e, now), *c.wait);
    }
  }
  EXPECT_EQ(*parse_expiry("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(*parse_expiry("2000-03-01T00:00:00Z"), 951868800);
}

TEST(RenewalSchedule, RetryDelays) {
  std::vector<std::int64_t> got;
  for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 11u, 1000u, UINT32_MAX}) {
    got.push_back(renewal_retry_delay(n).count());
  }
  EXPECT_EQ(got, (std::vector<std::int64_t>{30, 30, 60, 120, 240, 480, 600, 600, 600, 600, 600}));
}

TEST(RenewalSchedule, Classification) {
  using E = core::WorkerError;
  struct Case {
    E error;
    bool transient;
  };
  for (const Case& c : std::initializer_list<Case>{{E::io(core::IoError("reset")), true},
                                                   {E::tls("x"), true},
                                                   {E::websocket("x"), true},
                                                   {E::enroll_http(408, ""), true},
                                                   {E::enroll_http(429, ""), true},
                                                   {E::enroll_http(503, ""), true},
                                                   {E::enroll_http(201, ""), true},
                                                   {E::enroll_http(403, ""), false},
                                                   {E::enroll_http(400, ""), false},
                                                   {E::config("bad url"), false},
                                                   {E::identity_store("x"), false},
                                                   {E::pin_verification("x"), false}}) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(renewal_failure_is_transient(c.error), c.transient);
  }
}

// An enrolled node, a controller, and a renewal task whose sleeps and exit are recorded.
struct RenewingNode {
  RenewingNode() {
    ::setenv("TARN_MACHINE_ID_FILE", (tmp / "machine-id").c_str(), 1);
    enrolled = test::run(enroll_with_token(ctl.url(), ctl.token(), dir), 1);
  }
  ~RenewingNode() { ::unsetenv("TARN_MACHINE_ID_FILE"); }

  // Runs the task until it exits or has slept `sleeps` times.
  void run_until(std::size_t sleeps) {
    RenewalDeps deps;
    deps.now_seconds = [] { return *parse_expiry("2030-01-01T00:00:00Z"); };
    deps.sleep = [this, sleeps](std::chrono::seconds d) -> rt::Awaitable<void> {
      std::size_t n;
      {
        std::lock_guard l(m);
        slept.push_back(d);
        n = slept.size();
      }
      if (during_sleep) co_await during_sleep(n);
      if (n >= sleeps) co_await rt::sleep(std::chrono::hours(1));
    };
    deps.exit_process = [this](int code) {
      std::lock_guard l(m);
      exit_code = code;
    };
    deps.identity_lock_wait = lock_wait;
    test::run(
        [&]() -> rt::Awaitable<void> {
          auto task = rt::spawn(run_cert_renewal(dir, deps));
          for (int i = 0; i < 2000 && !task.is_finished(); ++i) {
            {
              std::lock_guard l(m);
              if (slept.size() >= sleeps) break;
            }
            co_await rt::sleep(5ms);
          }
          co_await task.abort_and_join();
        }(),
        1);
  }

  test::TempDir tmp;
  fs::path dir = tmp / "identity";
  TestController ctl{TestController::Options{.client_cert_validity = std::chrono::hours(24 * 90)}};
  core::Status enrolled;
  std::mutex m;
  std::vector<std::chrono::seconds> slept;
  std::optional<int> exit_code;
  // Runs within the task's n-th sleep (from 1), before that sleep ends.
  std::function<rt::Awaitable<void>(std::size_t n)> during_sleep;
  std::chrono::milliseconds lock_wait = kIdentityLockWait;
};

class Renewal : public ::testing::Test, protected RenewingNode {
 protected:
  void SetUp() override { ASSERT_TRUE(enrolled) << enrolled.error().to_string(); }
};

TEST_F(Renewal, RetriesA429ThenRenewsWithTheSameKey) {
  ctl.set_enroll_not_after("2030-04-01T00:00:00Z");
  // Re-enroll so the recorded expiry is the fixed one.
  fs::remove(dir / "identity.json");
  ASSERT_TRUE(test::run(enroll_with_token(ctl.url(), ctl.token(), dir), 1));
  const auto before = *load_identity(dir);
  ctl.script("/renew", {.status = 429, .body = "slow down"});
  ctl.set_renew_not_after("2030-07-01T00:00:00Z");
  run_until(3);  // the schedule, the retry, then the next cycle
  EXPECT_FALSE(exit_code);
  ASSERT_GE(slept.size(), 3u);
  EXPECT_EQ(slept[0], std::chrono::hours(24 * 60));
  EXPECT_EQ(slept[1], 30s);
  EXPECT_EQ(
      slept[2],
      std::chrono::seconds(
          2 * (*parse_expiry("2030-07-01T00:00:00Z") - *parse_expiry("2030-01-01T00:00:00Z")) / 3));
  EXPECT_EQ(ctl.request_count("/renew"), 2u);
  for (const auto& r : ctl.requests()) {
    if (r.path == "/renew") {
      EXPECT_TRUE(r.client_certificate);
    }
  }
  const auto after = *load_identity(dir);
  EXPECT_EQ(after.meta.not_after, "2030-07-01T00:00:00Z");
  EXPECT_NE(after.cert_pem, before.cert_pem);
  EXPECT_EQ(after.key_pem, before.key_pem);
  EXPECT_EQ(after.meta.worker_id, before.meta.worker_id);
}

TEST_F(Renewal, RefusalEndsTheProcessWithStatusOne) {
  const auto before = *load_identity(dir);
  ctl.script("/renew", {.status = 403, .body = "revoked"});
  ::testing::internal::CaptureStderr();
  run_until(100);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(err.find("cert renewal refused — exiting, re-enroll required"), std::string::npos)
      << err;
  EXPECT_NE(err.find("enroll HTTP 403: revoked"), std::string::npos) << err;
  EXPECT_EQ(load_identity(dir)->cert_pem, before.cert_pem);
}

TEST_F(Renewal, UnreadableExpiryRenewsAfterOneSecondAnd201IsTransient) {
  auto id = *load_identity(dir);
  id.meta.not_after = "2029-02-29T00:00:00Z";
  ASSERT_TRUE(write_secret_file(dir / "identity.json", write_identity_meta(id.meta)));
  ctl.script("/renew", {.status = 201, .body = "{}"});
  ctl.script("/renew", {.status = 502, .body = ""});
  run_until(4);
  EXPECT_FALSE(exit_code);
  ASSERT_GE(slept.size(), 3u);
  EXPECT_EQ(slept[0], 1s);
  EXPECT_EQ(slept[1], 30s);
  EXPECT_EQ(slept[2], 60s);  // the count grows within one renewal
  EXPECT_EQ(ctl.request_count("/renew"), 3u);
}

// Another writer (an `enroll` process stopped in the middle of its write) holds the lock for
// longer than renewal waits: the answer is not written, and renewal asks again after its
// retry delay, as after transport trouble, instead of ending the process.
TEST_F(Renewal, AWriteThatGetsNoLockWithinItsWaitIsRetriedAndWritesNothing) {
  const std::string cert_before = test::read_text(dir / "cert.pem");
  const std::string meta_before = test::read_text(dir / "identity.json");
  // Held as another process holds it: an flock on an open of its own, which any thread can
  // let go by closing it.
  std::atomic<int> held{::open((dir / kIdentityLock).c_str(), O_RDWR | O_CLOEXEC)};
  ASSERT_GE(held.load(), 0);
  ASSERT_EQ(::flock(held.load(), LOCK_EX | LOCK_NB), 0);
  struct Release {
    std::atomic<int>& fd;
    ~Release() {
      if (const int f = fd.exchange(-1); f >= 0) ::close(f);
    }
  } release{held};
  lock_wait = 200ms;
  // The other writer lets go while renewal waits to retry.
  during_sleep = [&](std::size_t n) -> rt::Awaitable<void> {
    if (n == 2) {
      EXPECT_EQ(test::read_text(dir / "cert.pem"), cert_before);
      EXPECT_EQ(test::read_text(dir / "identity.json"), meta_before);
      ::close(held.exchange(-1));
    }
    co_return;
  };
  {
    test::LogCapture log(tmp);
    run_until(3);  // the schedule, the retry, then the next cycle's
    EXPECT_TRUE(log.contains("cert renewal failed transiently — retrying"));
    EXPECT_TRUE(log.contains("identity lock " + (dir / kIdentityLock).string() +
                             ": held by another writer for 200 ms"));
    EXPECT_EQ(log.count("client cert renewed"), 1u);
  }
  EXPECT_FALSE(exit_code);
  ASSERT_GE(slept.size(), 2u);
  EXPECT_EQ(slept[1], 30s);
  EXPECT_EQ(ctl.request_count("/renew"), 2u);
  EXPECT_NE(test::read_text(dir / "cert.pem"), cert_before);
}

TEST_F(Renewal, MissingIdentityEndsTheProcess) {
  fs::remove(dir / "identity.json");
  run_until(100);
  EXPECT_EQ(exit_code, 1);
  EXPECT_TRUE(slept.empty());
}

// What the controller answers /renew with: a chain built for the node's key (its request).
struct RenewalAnswer {
  std::string name;
  std::function<std::string(const TestController&, const std::string& csr)> chain;
  std::string refusal;     // in the log and the error; empty: the answer is written
  bool usable_now = true;  // a session opens with it at once
};

std::string renew_body(const std::string& chain) {
  json::Object o;
  o["certificate"] = chain;
  o["not_after"] = "2030-07-01T00:00:00Z";
  return json::write(o);
}

constexpr auto kValidity = std::chrono::hours(24 * 90);

// The node's leaf signed by an intermediate of the controller's CA with that extended key
// usage, then the intermediate.
auto leaf_under_intermediate(std::string_view usage) {
  return [usage](const TestController& ctl, const std::string& csr) {
    return ctl.ca().sign_csr_under_intermediate(csr, kValidity, usage);
  };
}

// The node opens a controller session with the identity as it is stored, as the session
// does (the controller's CA pinned, the stored chain and key as the client certificate).
core::Status open_session(const fs::path& dir, const TestController& ctl) {
  auto id = load_identity(dir);
  if (!id) return core::fail(id.error());
  auto key = read_pem_pkcs8_key(id->key_pem);
  if (!key) return core::fail(core::WorkerError::identity_store("persisted key not PKCS#8"));
  auto tls = pinned_tls_client_config(*spki_pin_of_first_certificate(id->ca_pem),
                                      ClientCertificate{read_pem_certificates(id->cert_pem), *key});
  if (!tls) return core::fail(tls.error());
  auto addr = parse_controller_authority(id->meta.controller_url);
  if (!addr) return core::fail(addr.error());
  return test::run(
      [&]() -> rt::Awaitable<core::Status> {
        auto connect =
            wsconn::connect_controller_websocket(id->meta.controller_url, *addr, std::move(*tls));
        auto ws = co_await rt::timeout(wsconn::kConnectTimeout, std::move(connect));
        if (!ws) co_return core::fail(core::WorkerError::websocket("connection timed out"));
        if (!*ws) co_return core::fail(ws->error());
        if (!ctl.wait_for_sessions(1, 10s)) {
          co_return core::fail(core::WorkerError::websocket("the controller saw no session"));
        }
        co_return core::Status{};
      }(),
      1);
}

TEST(RenewalAnswers, AChainThatDoesNotFitIsNeverWrittenAndAskedForAgain) {
  for (const RenewalAnswer& c : std::initializer_list<RenewalAnswer>{
           {"same CA, another key",
            [](const TestController&ctl, const std::string&) {
              return ctl.ca().issue_client("another node").cert_pem;
            },
            "the issued certificate is refused with the node's key: client key does not match "
            "the certificate"},
           {"the node's key, another CA",
            [](const TestController&, const std::string&csr) {
              return test::TestCa("another CA").sign_csr(csr, kValidity).cert_pem;
            },
            "the issued certificate does not chain to the controller CA: unable to get local "
            "issuer certificate"},
           {"not a certificate",
            [](const TestController&, const std::string&) {
              return std::string("not a certificate");
            },
            "the issued certificate is refused with the node's key: client certificate chain is "
            "empty"},
           {"the leaf after its issuer",
            [](const TestController&ctl, const std::string&csr) {
              const test::TestCa issuer = ctl.ca().issue_intermediate("issuing CA");
              return issuer.cert_pem() + issuer.sign_csr(csr, kValidity).cert_pem;
            },
            "the issued certificate is refused with the node's key: client key does not match "
            "the certificate"},
           {"the node's key, expired an hour ago",
            [](const TestController&ctl, const std::string&csr) {
              return ctl.ca().sign_csr(csr, -1h, -2h).cert_pem;
            },
            "the issued certificate expired at "},
           {"the node's key, for server use only",
            [](const TestController&ctl, const std::string&csr) {
              return ctl.ca().sign_csr(csr, kValidity, -60s, "serverAuth").cert_pem;
            },
            "the issued certificate is not for TLS client use: unsuitable certificate purpose"},
           {"the leaf, then an intermediate for server use only",
            leaf_under_intermediate("serverAuth"),
            "the issued chain's certificate at depth 1 is not for TLS client use: unsuitable "
            "certificate purpose"},
           {"the leaf, then an intermediate that expired yesterday",
            [](const TestController&ctl, const std::string&csr) {
              return ctl.ca().sign_csr_under_intermediate(
                  csr, kValidity, "", -std::chrono::hours(24), -std::chrono::hours(24 * 30));
            },
            "the issued chain's certificate at depth 1 expired at "}}) {
    SCOPED_TRACE(c.name);
    RenewingNode node;
    ASSERT_TRUE(node.enrolled) << node.enrolled.error().to_string();
    const std::string cert_before = test::read_text(node.dir / "cert.pem");
    const std::string meta_before = test::read_text(node.dir / "identity.json");
    const std::string csr = *csr_for_existing_key(load_identity(node.dir)->key_pem);
    const std::string answer = renew_body(c.chain(node.ctl, csr));
    node.ctl.script("/renew", {.status = 200, .body = answer});
    node.ctl.script("/renew", {.status = 200, .body = answer});
    {
      test::LogCapture log(node.tmp);
      node.run_until(3);  // the schedule, the retry after the first answer, the second retry
      EXPECT_TRUE(log.contains("cert renewal failed transiently — retrying"));
      EXPECT_TRUE(log.contains("tls: renewal answer refused: " + c.refusal));
      EXPECT_FALSE(log.contains("client cert renewed"));
    }
    EXPECT_FALSE(node.exit_code);
    ASSERT_EQ(node.slept.size(), 3u);
    EXPECT_EQ(node.slept[1], 30s);
    EXPECT_EQ(node.slept[2], 60s);
    EXPECT_EQ(node.ctl.request_count("/renew"), 2u);  // asked again after the 30 s
    EXPECT_EQ(test::read_text(node.dir / "cert.pem"), cert_before);
    EXPECT_EQ(test::read_text(node.dir / "identity.json"), meta_before);
    auto session = open_session(node.dir, node.ctl);
    EXPECT_TRUE(session) << session.error().to_string();
  }
}

TEST(RenewalAnswers, AChainThatFitsIsWritten) {
  for (const RenewalAnswer& c : std::initializer_list<RenewalAnswer>{
           {"the node's key, the same CA, for client use",
            [](const TestController&ctl, const std::string&csr) {
              return ctl.ca().sign_csr(csr, kValidity).cert_pem;
            },
            ""},
           {"the node's key without extended key usage",
            [](const TestController&ctl, const std::string&csr) {
              return ctl.ca().sign_csr(csr, kValidity, -60s, "").cert_pem;
            },
            ""},
           {"the leaf, then an intermediate for client use", leaf_under_intermediate("clientAuth"),
            ""},
           {"the leaf, then an intermediate issued under the CA", leaf_under_intermediate(""), ""},
           {"the leaf, then the CA itself",
            [](const TestController&ctl, const std::string&csr) {
              return ctl.ca().sign_csr(csr, kValidity).cert_pem + ctl.ca().cert_pem();
            },
            ""},
           {"valid from 60 s ahead of the node's clock",
            [](const TestController&ctl, const std::string&csr) {
              return ctl.ca().sign_csr(csr, kValidity, 60s).cert_pem;
            },
            "", false}}) {
    SCOPED_TRACE(c.name);
    RenewingNode node;
    ASSERT_TRUE(node.enrolled) << node.enrolled.error().to_string();
    const std::string csr = *csr_for_existing_key(load_identity(node.dir)->key_pem);
    const std::string chain = c.chain(node.ctl, csr);
    node.ctl.script("/renew", {.status = 200, .body = renew_body(chain)});
    node.run_until(2);  // the schedule, then the next cycle's
    EXPECT_FALSE(node.exit_code);
    EXPECT_EQ(node.ctl.request_count("/renew"), 1u);
    EXPECT_EQ(test::read_text(node.dir / "cert.pem"), chain);
    EXPECT_EQ(load_identity(node.dir)->meta.not_after, "2030-07-01T00:00:00Z");
    if (c.usable_now) {
      auto session = open_session(node.dir, node.ctl);
      EXPECT_TRUE(session) << session.error().to_string();
    }
  }
}

// An issued chain and the CA text beside it.
struct ChainWithCa {
  std::string chain;
  std::string ca_pem;
};

// A layout of the chain a controller answers /renew with, made from its CA (the root) and the
// node's request.
struct ChainLayout {
  std::string name;
  std::function<ChainWithCa(const test::TestCa& root, const std::string& csr)> make;
  std::string refusal;    // empty: the worker writes it
  bool controller_takes;  // a session opens with it put in place by hand
};

constexpr auto kDay = std::chrono::hours(24);

// An intermediate of `root` in date, its leaf for the request, and another copy of the
// intermediate (same name and key) that expired yesterday, issued by `copy_issuer`.
struct TwoCopies {
  std::string leaf;
  std::string in_date;
  std::string expired;
};
TwoCopies two_copies(const test::TestCa& root, const test::TestCa& copy_issuer,
                     const std::string& csr) {
  const test::TestCa issuer = root.issue_intermediate("issuing CA");
  return {issuer.sign_csr(csr, kValidity).cert_pem, issuer.cert_pem(),
          issuer.copy_certified_by(copy_issuer, -kDay, -30 * kDay)};
}

// The chain is judged as the controller's TLS judges it (its clock steering which copy of an
// issuer it takes), except that a certificate valid from later is still written: the node's
// clock may lag the controller's. The ends of the leaf and of what stands below the CA text
// are judged by the node's clock.
TEST(RenewalAnswers, EachChainLayoutIsWrittenExactlyWhenTheControllerTakesIt) {
  for (
      const ChainLayout& c : std::initializer_list<ChainLayout>{
          {"an intermediate that expired yesterday",
           [](const test::TestCa&root, const std::string&csr) -> ChainWithCa {
             const test::TestCa issuer =
                 root.issue_intermediate("issuing CA", {}, -kDay, -30 * kDay);
             return {issuer.sign_csr(csr, kValidity).cert_pem + issuer.cert_pem(), root.cert_pem()};
           },
           "the issued chain's certificate at depth 1 expired at ", false},
          {"an expired copy of the intermediate, then the copy in date",
           [](const test::TestCa&root, const std::string&csr) -> ChainWithCa {
             const TwoCopies i = two_copies(root, root, csr);
             return {i.leaf + i.expired + i.in_date, root.cert_pem()};
           },
           "", true},
          {"the copy in date, then an expired copy",
           [](const test::TestCa&root, const std::string&csr) -> ChainWithCa {
             const TwoCopies i = two_copies(root, root, csr);
             return {i.leaf + i.in_date + i.expired, root.cert_pem()};
           },
           "", true},
          {"an expired copy cross-signed by another CA, then the direct intermediate",
           [](const test::TestCa&root, const std::string&csr) -> ChainWithCa {
             const TwoCopies i = two_copies(root, test::TestCa("old root"), csr);
             return {i.leaf + i.expired + i.in_date, root.cert_pem()};
           },
           "", true},
          {"the intermediate, which the CA text holds too",
           [](const test::TestCa&root, const std::string&csr) -> ChainWithCa {
             const test::TestCa issuer = root.issue_intermediate("issuing CA");
             return {issuer.sign_csr(csr, kValidity).cert_pem + issuer.cert_pem(),
                     root.cert_pem() + issuer.cert_pem()};
           },
           "", true},
          {"an intermediate valid from tomorrow",
           [](const test::TestCa&root, const std::string&csr) -> ChainWithCa {
             const test::TestCa issuer = root.issue_intermediate("issuing CA", {}, 30 * kDay, kDay);
             return {issuer.sign_csr(csr, kValidity).cert_pem + issuer.cert_pem(), root.cert_pem()};
           },
           "", false},
          {"an expired leaf alone, which the CA text holds too",
           [](const test::TestCa&root, const std::string&csr) -> ChainWithCa {
             const std::string leaf = root.sign_csr(csr, -1h, -2h).cert_pem;
             return {leaf, root.cert_pem() + leaf};
           },
           "the issued certificate expired at ", false}}) {
    SCOPED_TRACE(c.name);
    RenewingNode node;
    ASSERT_TRUE(node.enrolled) << node.enrolled.error().to_string();
    const std::string cert_before = test::read_text(node.dir / "cert.pem");
    const std::string csr = *csr_for_existing_key(load_identity(node.dir)->key_pem);
    const ChainWithCa layout = c.make(node.ctl.ca(), csr);
    test::write_text(node.dir / "ca.pem", layout.ca_pem);
    node.ctl.script("/renew", {.status = 200, .body = renew_body(layout.chain)});
    {
      test::LogCapture log(node.tmp);
      node.run_until(2);  // the schedule, then the next cycle's or the retry's
      if (!c.refusal.empty()) {
        EXPECT_TRUE(log.contains("tls: renewal answer refused: " + c.refusal));
      }
    }
    EXPECT_FALSE(node.exit_code);
    EXPECT_EQ(node.ctl.request_count("/renew"), 1u);
    EXPECT_EQ(test::read_text(node.dir / "cert.pem"),
              c.refusal.empty() ? layout.chain : cert_before);
    // The same chain put in place by hand, as an operator would: what the controller says.
    const fs::path by_hand = node.tmp / "by-hand";
    fs::copy(node.dir, by_hand, fs::copy_options::recursive);
    test::write_text(by_hand / "cert.pem", layout.chain);
    auto session = open_session(by_hand, node.ctl);
    EXPECT_EQ(session.has_value(), c.controller_takes)
        << (session ? std::string("a session opened") : session.error().to_string());
  }
}

// The written certificate serves the key and CA beside it, and came from `ctl`'s /renew.
void expect_renewed_by(const fs::path& dir, const TestController& ctl) {
  const auto id = load_identity(dir);
  ASSERT_TRUE(id);
  auto fits = check_issued_chain(id->cert_pem, id->key_pem, id->ca_pem);
  EXPECT_TRUE(fits) << fits.error();
  EXPECT_EQ(id->meta.spki_pin, ctl.pin());
  EXPECT_EQ(id->ca_pem, ctl.ca().cert_pem());
  ASSERT_EQ(ctl.request_count("/renew"), 1u);
  for (const auto& r : ctl.requests()) {
    // Only a client certificate of ctl's CA, over a connection pinned to it, got through.
    if (r.path == "/renew") {
      EXPECT_TRUE(r.client_certificate);
    }
  }
  auto session = open_session(dir, ctl);
  EXPECT_TRUE(session) << session.error().to_string();
}

// A node enrolled anew with `ctl` (another CA) as a re-enrolment writes it.
core::Status reenroll_with(const TestController& ctl, const fs::path& dir) {
  auto keys = generate_worker_key_and_csr();
  if (!keys) return core::fail(keys.error());
  EnrollResponse r{"worker-re",
                   "org-test",
                   "worker",
                   ctl.ca().sign_csr(keys->csr_pem, kValidity).cert_pem,
                   ctl.ca().cert_pem(),
                   ctl.pin(),
                   "2030-04-01T00:00:00Z"};
  return persist_identity(dir, "127.0.0.1", ctl.port(), r, keys->key_pem);
}

// An identity directory first used by a run under another user, then by root: the lock file
// that user left is root's own after the renewal, which writes as on any other day.
TEST_F(Renewal, UnderRootALockFileOfAnotherUserIsTakenOverAndTheRenewalWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "the take-over is root's";
  const fs::path lock = dir / kIdentityLock;
  ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  const std::string cert_before = test::read_text(dir / "cert.pem");
  run_until(2);  // the schedule, then the next cycle's
  EXPECT_FALSE(exit_code);
  EXPECT_EQ(ctl.request_count("/renew"), 1u);
  EXPECT_NE(test::read_text(dir / "cert.pem"), cert_before);
  expect_renewed_by(dir, ctl);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Renewal, ARetryAfterAReenrolmentAsksWithTheNewKeyAndPin) {
  TestController other{TestController::Options{.client_cert_validity = kValidity}};
  ctl.script("/renew", {.status = 503, .body = "busy"});
  during_sleep = [&](std::size_t n) -> rt::Awaitable<void> {
    // While the task waits to retry, the node enrolls with a controller of another CA.
    if (n == 2) {
      auto enrolled_again = co_await enroll_with_token(other.url(), other.token(), dir);
      EXPECT_TRUE(enrolled_again) << enrolled_again.error().to_string();
    }
  };
  run_until(3);  // the schedule, the retry after the 503, the next cycle
  EXPECT_FALSE(exit_code);
  ASSERT_EQ(slept.size(), 3u);
  EXPECT_EQ(slept[1], 30s);
  EXPECT_EQ(ctl.request_count("/renew"), 1u);
  expect_renewed_by(dir, other);
}

TEST_F(Renewal, AnIdentityThatCannotBeLoadedWhileRetryingIsTriedAgain) {
  ctl.script("/renew", {.status = 503, .body = "busy"});
  const fs::path cert = dir / "cert.pem";
  const fs::path aside = tmp / "cert.pem.aside";
  // Between a re-enrolment's writes, say: the certificate is gone for one attempt.
  during_sleep = [&](std::size_t n) -> rt::Awaitable<void> {
    if (n == 2) fs::rename(cert, aside);
    if (n == 3) fs::rename(aside, cert);
    co_return;
  };
  {
    test::LogCapture log(tmp);
    run_until(4);  // the schedule, the retry after the 503, after the failed load, next cycle
    EXPECT_TRUE(log.contains("cert renewal failed transiently — retrying"));
    EXPECT_TRUE(log.contains("identity store: cert.pem: "));
    EXPECT_EQ(log.count("client cert renewed"), 1u);
  }
  EXPECT_FALSE(exit_code);
  ASSERT_EQ(slept.size(), 4u);
  EXPECT_EQ(slept[1], 30s);
  EXPECT_EQ(slept[2], 60s);
  EXPECT_EQ(ctl.request_count("/renew"), 2u);  // the failed load asked nothing
  const auto id = load_identity(dir);
  ASSERT_TRUE(id);
  EXPECT_TRUE(check_issued_chain(id->cert_pem, id->key_pem, id->ca_pem));
}

TEST_F(Renewal, AnAnswerForAKeyReplacedMeanwhileIsNotWritten) {
  TestController other{TestController::Options{.client_cert_validity = kValidity}};
  const std::string csr = *csr_for_existing_key(load_identity(dir)->key_pem);
  const std::string stale = ctl.ca().sign_csr(csr, kValidity).cert_pem;
  test::ScriptedResponse answer{.status = 200, .body = renew_body(stale)};
  // The node re-enrolls while the controller prepares its answer for the old key.
  answer.before_answer = [&] { EXPECT_TRUE(reenroll_with(other, dir)); };
  ctl.script("/renew", std::move(answer));
  {
    test::LogCapture log(tmp);
    run_until(3);  // the schedule, the retry after the refused answer, the next cycle
    // Both keys are RSA: OpenSSL refuses the pair as it is set up ("client key refused").
    EXPECT_TRUE(log.contains(
        "tls: renewal answer refused: the issued certificate is refused with the node's key: "
        "client key refused"));
    EXPECT_EQ(log.count("client cert renewed"), 1u);
  }
  EXPECT_FALSE(exit_code);
  ASSERT_EQ(slept.size(), 3u);
  EXPECT_EQ(slept[1], 30s);
  EXPECT_EQ(ctl.request_count("/renew"), 1u);
  EXPECT_NE(test::read_text(dir / "cert.pem"), stale);
  expect_renewed_by(dir, other);
}

// A re-enrolment on another thread (the connection loop's, or the enroll command's in its
// own process) that comes while renewal has checked its answer against the key on disk and
// is about to write it: the re-enrolment waits for the write, then replaces the whole
// identity, so the renewed certificate of the old key never stands beside the new key.
TEST_F(Renewal, AReenrolmentDuringTheRenewalsWriteLeavesOnlyTheNewIdentity) {
  TestController other{TestController::Options{.client_cert_validity = kValidity}};
  // Made before the race: only the re-enrolment's write races.
  const auto keys = generate_worker_key_and_csr();
  ASSERT_TRUE(keys);
  const EnrollResponse fresh{"worker-re",
                             "org-test",
                             "worker",
                             other.ca().sign_csr(keys->csr_pem, kValidity).cert_pem,
                             other.ca().cert_pem(),
                             other.pin(),
                             "2030-04-01T00:00:00Z"};
  std::thread reenrolment;
  std::atomic<bool> reenrolled{false};
  core::Status written;
  bool waited = false;
  std::optional<test::LogCapture> log;
  // Whatever happens below, no later test meets the hook, and the thread is joined.
  struct Cleanup {
    std::thread& thread;
    ~Cleanup() {
      set_renewal_write_hook_for_testing(nullptr);
      if (thread.joinable()) thread.join();
    }
  } cleanup{reenrolment};
  set_renewal_write_hook_for_testing([&] {
    if (reenrolment.joinable()) return;  // one re-enrolment, within the first write
    reenrolment = std::thread([&] {
      written = persist_identity(dir, "127.0.0.1", other.port(), fresh, keys->key_pem);
      reenrolled = true;
    });
    // Until the re-enrolment waits for the lock (without one it would have written by then).
    waited = test::eventually(
        [&] { return reenrolled.load() || log->contains("waiting for the identity write lock"); });
  });
  log.emplace(tmp);
  run_until(2);  // the schedule, then the next cycle's
  EXPECT_EQ(log->count("client cert renewed"), 1u);
  log.reset();
  ASSERT_TRUE(reenrolment.joinable());  // the renewal wrote, with the hook inside
  reenrolment.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(written) << written.error().to_string();
  EXPECT_FALSE(exit_code);
  EXPECT_EQ(ctl.request_count("/renew"), 1u);
  const auto id = load_identity(dir);
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(id->key_pem, keys->key_pem);
  EXPECT_EQ(id->cert_pem, fresh.certificate);
  EXPECT_EQ(id->ca_pem, fresh.ca);
  EXPECT_EQ(id->meta, (IdentityMeta{fresh.worker_id, fresh.org_id, fresh.role, fresh.not_after,
                                    fresh.spki_pin,
                                    fmt::format("wss://127.0.0.1:{}/ws/worker", other.port())}));
  auto session = open_session(dir, other);
  EXPECT_TRUE(session) << session.error().to_string();
}

}  // namespace
}  // namespace tarn::identity
