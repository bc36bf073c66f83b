#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/json.hpp"
#include "identity/discovery_enrollment.hpp"
#include "identity/enrollment.hpp"
#include "identity/issued_chain.hpp"
#include "identity/pem.hpp"
#include "support/controller/test_controller.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_starts_left.hpp"

namespace tarn::identity {
namespace {

using namespace std::chrono_literals;
using test::TestCa;
using test::TestController;

// A key of the node and the chain issued for it, checked against a CA text.
struct ChainCase {
  std::string name;
  std::function<std::string(const TestCa& ca, const KeyAndCsr& node)> chain;
  std::function<std::string(const TestCa& ca)> ca_pem;
  std::string error;          // empty: the chain fits
  bool intermediate = false;  // the CA is an intermediate of another, not self-signed
};

// The chain fits when `error` is empty; otherwise its refusal starts with `error`.
void expect_outcome(const std::expected<void, std::string>& fits, const std::string& error) {
  if (error.empty()) {
    EXPECT_TRUE(fits) << fits.error();
  } else if (fits) {
    ADD_FAILURE() << "the chain was taken";
  } else {
    EXPECT_TRUE(fits.error().starts_with(error)) << fits.error();
  }
}

TEST(IssuedChain, FitsTheKeyAndAnyCaCertificateForClientUseUntilTheLeafEnds) {
  const auto node = generate_worker_key_and_csr();
  ASSERT_TRUE(node);
  auto own_ca = [](const TestCa& ca) { return ca.cert_pem(); };
  // The node's leaf under an intermediate of the CA with that extended key usage.
  auto under_intermediate = [](std::string_view usage) {
    return [usage](const TestCa& ca, const KeyAndCsr& n) {
      return ca.sign_csr_under_intermediate(n.csr_pem, 1h, usage);
    };
  };
  for (const ChainCase& c : std::initializer_list<ChainCase>{
           {"issued by the CA",
            [](const TestCa&ca, const KeyAndCsr&n) { return ca.sign_csr(n.csr_pem, 1h).cert_pem; },
            own_ca, ""},
           // The CA text holds an intermediate alone: an anchor needs no issuer of its own.
           {"issued by a CA that is not self-signed",
            [](const TestCa&ca, const KeyAndCsr&n) { return ca.sign_csr(n.csr_pem, 1h).cert_pem; },
            own_ca, "", true},
           {"expired an hour ago",
            [](const TestCa&ca, const KeyAndCsr&n) {
              return ca.sign_csr(n.csr_pem, -1h, -2h).cert_pem;
            },
            own_ca, "the issued certificate expired at "},
           {"valid from tomorrow",
            [](const TestCa&ca, const KeyAndCsr&n) {
              return ca.sign_csr(n.csr_pem, 48h, 24h).cert_pem;
            },
            own_ca, ""},
           {"without extended key usage",
            [](const TestCa&ca, const KeyAndCsr&n) {
              return ca.sign_csr(n.csr_pem, 1h, -60s, "").cert_pem;
            },
            own_ca, ""},
           {"for client and server use",
            [](const TestCa&ca, const KeyAndCsr&n) {
              return ca.sign_csr(n.csr_pem, 1h, -60s, "serverAuth,clientAuth").cert_pem;
            },
            own_ca, ""},
           {"for server use only",
            [](const TestCa&ca, const KeyAndCsr&n) {
              return ca.sign_csr(n.csr_pem, 1h, -60s, "serverAuth").cert_pem;
            },
            own_ca,
            "the issued certificate is not for TLS client use: unsuitable certificate purpose"},
           {"for server use only and expired",
            [](const TestCa&ca, const KeyAndCsr&n) {
              return ca.sign_csr(n.csr_pem, -1h, -2h, "serverAuth").cert_pem;
            },
            own_ca,
            "the issued certificate is not for TLS client use: unsuitable certificate purpose"},
           {"under an intermediate without extended key usage", under_intermediate(""), own_ca, ""},
           {"under an intermediate for client use", under_intermediate("clientAuth"), own_ca, ""},
           {"under an intermediate for server use only", under_intermediate("serverAuth"), own_ca,
            "the issued chain's certificate at depth 1 is not for TLS client use: unsuitable "
            "certificate purpose"},
           {"a CA text whose second certificate issued it",
            [](const TestCa&ca, const KeyAndCsr&n) { return ca.sign_csr(n.csr_pem, 1h).cert_pem; },
            [](const TestCa&ca) { return TestCa("first").cert_pem() + ca.cert_pem(); }, ""},
           {"another CA",
            [](const TestCa&,
               const KeyAndCsr&n) { return TestCa("other").sign_csr(n.csr_pem, 1h).cert_pem; },
            own_ca,
            "the issued certificate does not chain to the controller CA: unable to get local "
            "issuer certificate"},
           {"a CA text without a certificate",
            [](const TestCa&ca, const KeyAndCsr&n) { return ca.sign_csr(n.csr_pem, 1h).cert_pem; },
            [](const TestCa&) { return std::string("no CA here"); },
            "the controller CA holds no certificate"},
           {"another key",
            [](const TestCa&ca, const KeyAndCsr&) { return ca.issue_client("other").cert_pem; },
            own_ca,
            "the issued certificate is refused with the node's key: client key does not match "
            "the certificate"},
           {"no certificate", [](const TestCa&, const KeyAndCsr&) { return std::string("x"); },
            own_ca,
            "the issued certificate is refused with the node's key: client certificate chain is "
            "empty"}}) {
    SCOPED_TRACE(c.name);
    const TestCa root("root CA");
    const TestCa ca =
        c.intermediate ? root.issue_intermediate("controller CA") : TestCa("controller CA");
    const std::string chain = c.chain(ca, *node);
    expect_outcome(check_issued_chain(chain, node->key_pem, c.ca_pem(ca)), c.error);
  }
}

// A clock that runs ahead (a first boot before time sync) is told apart from a stale
// certificate by the two times the refusal names.
TEST(IssuedChain, AnExpiredLeafIsRefusedWithItsEndAndTheNodesClock) {
  const auto node = generate_worker_key_and_csr();
  ASSERT_TRUE(node);
  const TestCa ca;
  const auto issued = ca.sign_csr(node->csr_pem, -1h, -2h);
  auto fits = check_issued_chain(issued.cert_pem, node->key_pem, ca.cert_pem());
  ASSERT_FALSE(fits);
  const std::string prefix = "the issued certificate expired at " + issued.not_after +
                             " (notAfter), and this node's clock reads ";
  ASSERT_TRUE(fits.error().starts_with(prefix)) << fits.error();
  const std::string clock = fits.error().substr(prefix.size());
  EXPECT_EQ(clock.size(), issued.not_after.size()) << clock;
  EXPECT_GT(clock, issued.not_after);  // the same form compares as text in time order
}

// An issued chain and the CA text it is checked against.
struct IssuedWithCa {
  std::string chain;
  std::string ca_pem;
};

struct DatedChainCase {
  std::string name;
  std::function<IssuedWithCa(const TestCa& root, const KeyAndCsr& node)> make;
  std::string error;  // empty: the chain fits
};

constexpr auto kYesterday = -std::chrono::hours(24);
constexpr auto kMonthAgo = -std::chrono::hours(24 * 30);

// An intermediate of `ca` whose life ended yesterday.
TestCa expired_intermediate(const TestCa& ca, std::string name = "issuing CA") {
  return ca.issue_intermediate(std::move(name), {}, kYesterday, kMonthAgo);
}

// The controller refuses a chain any of whose certificates has ended, not only its leaf; the
// CA's own certificates are not the node's to judge.
TEST(IssuedChain, EveryCertificateBelowTheCaIsJudgedByItsEnd) {
  const auto node = generate_worker_key_and_csr();
  ASSERT_TRUE(node);
  for (const DatedChainCase& c : std::initializer_list<DatedChainCase>{
           {"the leaf under an intermediate that expired yesterday",
            [](const TestCa&root, const KeyAndCsr&n) -> IssuedWithCa {
              const TestCa issuer = expired_intermediate(root);
              return {issuer.sign_csr(n.csr_pem, 1h).cert_pem + issuer.cert_pem(), root.cert_pem()};
            },
            "the issued chain's certificate at depth 1 expired at "},
           {"the leaf under an intermediate valid from tomorrow",
            [](const TestCa&root, const KeyAndCsr&n) -> IssuedWithCa {
              const TestCa issuer = root.issue_intermediate("issuing CA", {}, 48h, 24h);
              return {issuer.sign_csr(n.csr_pem, 1h).cert_pem + issuer.cert_pem(), root.cert_pem()};
            },
            ""},
           {"the upper of two intermediates expired yesterday",
            [](const TestCa&root, const KeyAndCsr&n) -> IssuedWithCa {
              const TestCa upper = expired_intermediate(root, "upper CA");
              const TestCa lower = upper.issue_intermediate("lower CA");
              return {lower.sign_csr(n.csr_pem, 1h).cert_pem + lower.cert_pem() + upper.cert_pem(),
                      root.cert_pem()};
            },
            "the issued chain's certificate at depth 2 expired at "},
           {"an expired leaf under an expired intermediate: the leaf is named",
            [](const TestCa&root, const KeyAndCsr&n) -> IssuedWithCa {
              const TestCa issuer = expired_intermediate(root);
              return {issuer.sign_csr(n.csr_pem, -1h, -2h).cert_pem + issuer.cert_pem(),
                      root.cert_pem()};
            },
            "the issued certificate expired at "},
           {"a CA text that is an intermediate which expired yesterday",
            [](const TestCa&root, const KeyAndCsr&n) -> IssuedWithCa {
              const TestCa ca = expired_intermediate(root, "controller CA");
              return {ca.sign_csr(n.csr_pem, 1h).cert_pem, ca.cert_pem()};
            },
            ""},
           {"that CA text, and the chain carrying it after the leaf",
            [](const TestCa&root, const KeyAndCsr&n) -> IssuedWithCa {
              const TestCa ca = expired_intermediate(root, "controller CA");
              return {ca.sign_csr(n.csr_pem, 1h).cert_pem + ca.cert_pem(), ca.cert_pem()};
            },
            ""},
           {"a CA text holding the root and the expired intermediate the chain carries",
            [](const TestCa&root, const KeyAndCsr&n) -> IssuedWithCa {
              const TestCa issuer = expired_intermediate(root);
              return {issuer.sign_csr(n.csr_pem, 1h).cert_pem + issuer.cert_pem(),
                      root.cert_pem() + issuer.cert_pem()};
            },
            ""}}) {
    SCOPED_TRACE(c.name);
    const TestCa root("root CA");
    const IssuedWithCa issued = c.make(root, *node);
    expect_outcome(check_issued_chain(issued.chain, node->key_pem, issued.ca_pem), c.error);
  }
}

// "YYYY-MM-DDTHH:MM:SSZ" of the first certificate's notAfter, read with OpenSSL.
std::string not_after_of(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::tm tm{};
  if (!cert || ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return "unreadable";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TEST(IssuedChain, AnExpiredIntermediateIsRefusedWithItsDepthEndAndTheNodesClock) {
  const auto node = generate_worker_key_and_csr();
  ASSERT_TRUE(node);
  const TestCa root;
  const TestCa issuer = expired_intermediate(root);
  auto fits = check_issued_chain(issuer.sign_csr(node->csr_pem, 1h).cert_pem + issuer.cert_pem(),
                                 node->key_pem, root.cert_pem());
  ASSERT_FALSE(fits);
  const std::string end = not_after_of(issuer.cert_pem());
  const std::string prefix = "the issued chain's certificate at depth 1 expired at " + end +
                             " (notAfter), and this node's clock reads ";
  ASSERT_TRUE(fits.error().starts_with(prefix)) << fits.error();
  const std::string clock = fits.error().substr(prefix.size());
  EXPECT_EQ(clock.size(), end.size()) << clock;
  EXPECT_GT(clock, end);
}

TEST(IssuedChain, AServerCertificateIsRefused) {
  const TestCa ca;
  const auto server = ca.issue_server();
  EXPECT_EQ(check_issued_chain(server.cert_pem, server.key_pem, ca.cert_pem()).error(),
            "the issued certificate is not for TLS client use: unsuitable certificate purpose");
  EXPECT_EQ(check_issued_chain(server.cert_pem, "no key", ca.cert_pem()).error(),
            "the node's key is not PKCS#8");
}

// The controller's answer to an enrollment, with a certificate for somebody else's key.
std::string answer_for_another_key(const TestController& ctl) {
  json::Object o;
  o["worker_id"] = "worker-9";
  o["org_id"] = "org-test";
  o["role"] = "worker";
  o["certificate"] = ctl.ca().issue_client("another node").cert_pem;
  o["ca"] = ctl.ca().cert_pem();
  o["spki_pin"] = ctl.pin();
  o["not_after"] = "2030-01-01T00:00:00Z";
  return json::write(o);
}

struct EnrollPath {
  std::string name;
  std::string answered_path;  // where the certificate is answered
  std::function<core::Status(const TestController&, const fs::path& dir)> enroll;
};

// What the controller answers an enrollment with, and how the worker refuses it.
struct EnrollAnswer {
  std::string name;
  std::chrono::seconds validity;  // of the controller's own certificates
  std::chrono::seconds not_before;
  bool another_key;  // scripted: a certificate for another key; else the controller's own
  std::string error;
  // The controller's own certificates come under an intermediate that ends this far from
  // now.
  std::optional<std::chrono::seconds> intermediate_validity = std::nullopt;
};

TEST(IssuedChain, EnrollmentPersistsNothingThatDoesNotFit) {
  const test::TempDir tmp;
  ::setenv("TARN_MACHINE_ID_FILE", (tmp / "machine-id").c_str(), 1);
  constexpr ClaimPolling kPolling{1ms, 4ms};
  auto discovery = [](const TestController& ctl, const fs::path& dir) {
    discovery::DiscoveredController announce{"127.0.0.1", ctl.port(), ctl.pin(),
                                             discovery::EnrollmentMode::Approval, std::nullopt};
    return test::run(
        enroll_via_discovery(announce, "default", make_discovery_metadata("gpu-host", "", 0),
                             kPolling, dir),
        1);
  };
  const std::initializer_list<EnrollPath> paths = {
      {"token", "/enroll",
       [](const TestController& ctl, const fs::path& dir) {
         return test::run(enroll_with_token(ctl.url(), ctl.token(), dir), 1);
       }},
      {"discovery, approved at once", "/enroll/discovery", discovery},
      {"discovery, approved on a claim", "/enroll/requests/req-1/claim", discovery}};
  for (const EnrollAnswer& a : std::initializer_list<EnrollAnswer>{
           {"a certificate for another key", 24h, -60s, true,
            "identity store: enroll response: the issued certificate is refused with the node's "
            "key: client key does not match the certificate"},
           {"the node's certificate, expired an hour ago", -1h, -2h, false,
            "identity store: enroll response: the issued certificate expired at "},
           {"the node's certificate under an intermediate that expired yesterday", 24h, -60s, false,
            "identity store: enroll response: the issued chain's certificate at depth 1 expired "
            "at ",
            kYesterday}}) {
    for (const EnrollPath& c : paths) {
      SCOPED_TRACE(a.name + ", " + c.name);
      TestController ctl(
          TestController::Options{.client_cert_validity = a.validity,
                                  .client_cert_not_before = a.not_before,
                                  .issuing_intermediate_validity = a.intermediate_validity});
      if (a.another_key) {
        ctl.script(c.answered_path, {.status = 200, .body = answer_for_another_key(ctl)});
      } else if (c.answered_path == "/enroll/discovery") {
        ctl.set_discovery_approval({.automatic = true});
      }
      const fs::path dir = tmp / ("identity-" + std::to_string(ctl.port()));
      auto r = c.enroll(ctl, dir);
      EXPECT_FALSE(fs::exists(dir));
      if (r) {
        ADD_FAILURE() << "the enrollment succeeded";
        continue;
      }
      EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::IdentityStore);
      EXPECT_TRUE(r.error().to_string().starts_with(a.error)) << r.error().to_string();
      EXPECT_GE(ctl.request_count(c.answered_path), 1u);
    }
  }
  ::unsetenv("TARN_MACHINE_ID_FILE");
}

// The enrolment's write waits for the identity's lock on a thread of the blocking pool. A
// runtime that has none and can start none fails the enrolment as a write that failed does:
// nothing escapes, and nothing is written.
TEST(IssuedChain, AnEnrolmentWriteThatGetsNoThreadFailsAndWritesNothing) {
  const test::TempDir tmp;
  const fs::path dir = tmp / "identity";
  rt::Runtime runtime(1);  // no detached thread of its own yet
  auto persist = [&]() -> rt::Awaitable<std::string> {
    try {
      auto persisting = persist_enrollment_on_pool(dir, "127.0.0.1", 8443, EnrollResponse{}, "key");
      auto written = co_await std::move(persisting);
      co_return written ? std::string("written") : written.error().to_string();
    } catch (const std::exception& e) {
      co_return std::string("escaped: ") + e.what();
    }
  };
  std::string outcome;
  {
    const test::ThreadStartsLeft none(0);
    outcome = runtime.block_on(persist());
  }
  EXPECT_NE(outcome.find("cannot start a thread"), std::string::npos) << outcome;
  EXPECT_FALSE(outcome.starts_with("escaped")) << outcome;
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace tarn::identity
