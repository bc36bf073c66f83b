#include <gtest/gtest.h>

#include "identity/pem.hpp"
#include "identity/pinned_tls.hpp"
#include "support/controller/test_pki.hpp"

namespace tarn::identity {
namespace {

using test::TestCa;

TEST(Pem, CorruptBlockIsSkippedAndOtherLabelsIgnored) {
  TestCa ca;
  const std::string good = ca.cert_pem();
  const std::string corrupt = "-----BEGIN CERTIFICATE-----\nMIIB$$$$\n-----END CERTIFICATE-----\n";
  const std::string text = "comment\n" + corrupt +
                           "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END "
                           "PRIVATE KEY-----\n" +
                           good;
  auto certs = read_pem_certificates(text);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(compute_spki_pin(certs[0]), ca.pin());
  EXPECT_EQ(spki_pin_of_first_certificate(text), ca.pin());
  EXPECT_TRUE(read_pem_certificates("no blocks").empty());
  EXPECT_FALSE(spki_pin_of_first_certificate(""));
  EXPECT_FALSE(compute_spki_pin("not a certificate"));
}

TEST(Pem, Base64IsStrictAndCanonical) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  for (const Case& c : std::initializer_list<Case>{{"aGk=", "hi"},
                                                   {"aGlq", "hij"},
                                                   {"aGk", std::nullopt},
                                                   {"aGl=", std::nullopt},  // non-zero pad bits
                                                   {"a=Gk", std::nullopt},
                                                   {"aG-_", std::nullopt},
                                                   {"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_base64_strict(c.in), c.out);
  }
}

TEST(Pin, IsFortyThreeUrlSafeCharacters) {
  for (int i = 0; i < 5; ++i) {
    TestCa ca;
    const std::string pin = *spki_pin_of_first_certificate(ca.cert_pem());
    EXPECT_EQ(pin.size(), 43u);
    EXPECT_EQ(pin.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(pin, ca.pin());  // independent computation in the test PKI
  }
}

TEST(KeyAndCsr, FreshKeyIsPkcs8RsaAndRequestIsSignedByIt) {
  auto kc = generate_worker_key_and_csr();
  ASSERT_TRUE(kc) << kc.error().to_string();
  EXPECT_NE(kc->key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_TRUE(read_pem_pkcs8_key(kc->key_pem));
  TestCa ca;
  EXPECT_FALSE(ca.sign_csr(kc->csr_pem, std::chrono::hours(1)).cert_pem.empty());
  auto again = csr_for_existing_key(kc->key_pem);
  ASSERT_TRUE(again);
  EXPECT_FALSE(ca.sign_csr(*again, std::chrono::hours(1)).cert_pem.empty());
  auto bad = csr_for_existing_key("garbage");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("certificate/key generation: load key: "));
}

std::vector<std::string> chain(std::initializer_list<std::string_view> pems) {
  std::vector<std::string> out;
  for (auto p : pems) out.push_back(read_pem_certificates(p).at(0));
  return out;
}

TEST(PinVerifier, ChainRules) {
  TestCa root("root");
  TestCa mid = root.issue_intermediate("mid");
  TestCa other("other");
  auto leaf = mid.issue_server({"some.other.name"});
  auto expired = mid.issue_server({}, std::chrono::seconds(-10), std::chrono::seconds(-100));
  struct Case {
    std::string name;
    std::string pin;
    std::vector<std::string> chain;
    std::optional<std::string> error;
  };
  for (const Case& c : std::vector<Case>{
           {"pinned intermediate", mid.pin(), chain({leaf.cert_pem, mid.cert_pem()}), {}},
           {"pinned root", root.pin(), chain({leaf.cert_pem, mid.cert_pem(), root.cert_pem()}), {}},
           {"pinned CA repeated",
            mid.pin(),
            chain({leaf.cert_pem, mid.cert_pem(), mid.cert_pem()}),
            {}},
           {"pin absent", other.pin(), chain({leaf.cert_pem, mid.cert_pem()}),
            "unexpected error: SPKI pin not found in server chain"},
           {"broken chain", root.pin(), chain({leaf.cert_pem, root.cert_pem()}),
            "invalid peer certificate: unable to get local issuer certificate"},
           {"expired leaf", mid.pin(), chain({expired.cert_pem, mid.cert_pem()}),
            "invalid peer certificate: certificate has expired"}}) {
    SCOPED_TRACE(c.name);
    auto r = PinVerifier(c.pin).verify_server_chain(c.chain);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), *c.error);
    }
  }
  EXPECT_NE(PinVerifier("p1").debug_string().find("pin: \"p1\""), std::string::npos);
  EXPECT_NE(PinVerifier("p1").debug_string().find("provider"), std::string::npos);
}

TEST(PinnedConfig, RefusesAKeyThatDoesNotMatchTheCertificate) {
  TestCa ca;
  auto a = ca.issue_client("a");
  auto b = ca.issue_client("b");
  ClientCertificate good{read_pem_certificates(a.cert_pem), *read_pem_pkcs8_key(a.key_pem)};
  EXPECT_TRUE(pinned_tls_client_config(ca.pin(), good));
  EXPECT_TRUE(pinned_tls_client_config(ca.pin(), std::nullopt));
  ClientCertificate mixed{read_pem_certificates(a.cert_pem), *read_pem_pkcs8_key(b.key_pem)};
  auto r = pinned_tls_client_config(ca.pin(), mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), core::WorkerError::Kind::Tls);
  EXPECT_TRUE(r.error().to_string().starts_with("tls: ")) << r.error().to_string();
}

}  // namespace
}  // namespace tarn::identity
