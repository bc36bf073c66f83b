#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/json.hpp"
#include "identity/discovery_enrollment.hpp"
#include "identity/enrollment.hpp"
#include "identity/issued_chain.hpp"
#include "identity/pem.hpp"
#include "support/controller/test_controller.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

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

TEST(IssuedChain, FitsTheKeyAndAnyCaCertificateWithoutTimeOrPurpose) {
  const auto node = generate_worker_key_and_csr();
  ASSERT_TRUE(node);
  auto own_ca = [](const TestCa& ca) { return ca.cert_pem(); };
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
            own_ca, ""},
           {"valid from tomorrow",
            [](const TestCa&ca, const KeyAndCsr&n) {
              return ca.sign_csr(n.csr_pem, 48h, 24h).cert_pem;
            },
            own_ca, ""},
           {"a CA text whose second certificate issued it",
            [](const TestCa&ca, const KeyAndCsr&n) { return ca.sign_csr(n.csr_pem, 1h).cert_pem; },
            [](const TestCa&ca) { return TestCa("first").cert_pem() + ca.cert_pem(); }, ""},
           {"another CA",
            [](const TestCa&, const KeyAndCsr&n) {
              return TestCa("other").sign_csr(n.csr_pem, 1h).cert_pem;
            },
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
    auto fits = check_issued_chain(chain, node->key_pem, c.ca_pem(ca));
    if (c.error.empty()) {
      EXPECT_TRUE(fits) << fits.error();
    } else {
      ASSERT_FALSE(fits);
      EXPECT_TRUE(fits.error().starts_with(c.error)) << fits.error();
    }
  }
}

TEST(IssuedChain, ServerPurposeIsNotChecked) {
  const TestCa ca;
  const auto server = ca.issue_server();
  EXPECT_TRUE(check_issued_chain(server.cert_pem, server.key_pem, ca.cert_pem()));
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
  std::string scripted_path;  // where the answer goes
  std::function<core::Status(const TestController&, const fs::path& dir)> enroll;
};

TEST(IssuedChain, EnrollmentPersistsNothingForAnotherKey) {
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
  for (const EnrollPath& c : std::initializer_list<EnrollPath>{
           {"token", "/enroll",
            [](const TestController&ctl, const fs::path&dir) {
              return test::run(enroll_with_token(ctl.url(), ctl.token(), dir), 1);
            }},
           {"discovery, approved at once", "/enroll/discovery", discovery},
           {"discovery, approved on a claim", "/enroll/requests/req-1/claim", discovery}}) {
    SCOPED_TRACE(c.name);
    TestController ctl;
    ctl.script(c.scripted_path, {.status = 200, .body = answer_for_another_key(ctl)});
    const fs::path dir = tmp / ("identity-" + std::to_string(ctl.port()));
    auto r = c.enroll(ctl, dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::IdentityStore);
    EXPECT_TRUE(r.error().to_string().starts_with(
        "identity store: enroll response: the issued certificate is refused with the node's "
        "key: client key does not match the certificate"))
        << r.error().to_string();
    EXPECT_FALSE(fs::exists(dir));
  }
  ::unsetenv("TARN_MACHINE_ID_FILE");
}

}  // namespace
}  // namespace tarn::identity
