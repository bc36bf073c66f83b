/*
 * Exercises the JSON datagrams of controller discovery from both ends: queries and announces are
 * built, read back, and refused when malformed. For announces, announce_with makes one valid text,
 * in which a case swaps or removes a single member, or cuts the closing brace to append more. The
 * parser gets the expected cluster "lab" as a separate argument, so a well-formed datagram can
 * still be refused for a mismatch. The tests share no state, and the table-driven ones trace their
 * input so that a failure shows which datagram caused it.
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/discovery.hpp"

namespace tarn::discovery {
namespace {

// A valid announce for cluster "lab" with one member replaced (or removed when the
// replacement is empty).
std::string announce_with(std::string_view member, std::string_view value) {
  struct Member {
    std::string_view name;
    std::string_view value;
  };
  // Values are raw JSON text, so strings carry their own quotes and numbers have none. That lets a
  // case change the type as well as the value, as with "2" in quotes for v.
  const Member members[] = {{"v", "2"},
                            {"kind", R"("tarnwell.announce")"},
                            {"cluster", R"("lab")"},
                            {"host", R"("ctl.lan")"},
                            {"mtls_port", "8443"},
                            {"spki_pin", R"("pinA")"},
                            {"enrollment_mode", R"("approval")"}};
  std::string out = "{";
  for (const auto& m : members) {
    // A name that matches no member, as in announce_with("", ""), keeps all the defaults and so
    // gives the valid datagram.
    std::string_view v = m.name == member ? value : m.value;
    if (v.empty()) continue;
    // Tests the output size, not the index: with v removed, kind is the first member written and
    // must get no comma.
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(m.name) + "\":" + std::string(v);
  }
  return out + "}";
}

TEST(DiscoveryQuery, BroadcastHasExactlyFourMembersInOrder) {
  auto q = build_discovery_query("lab");
  ASSERT_TRUE(q);
  auto v = json::parse(*q);
  ASSERT_TRUE(v && v->is_object());
  std::vector<std::string> keys;
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "ts"}));
  EXPECT_EQ(v->as_object().at("v").as_int64(), 2);
  EXPECT_EQ(v->as_object().at("kind").as_string(), "tarnwell.query");
  // The fallback of 0 makes a ts that can't be read as unsigned fail here too.
  EXPECT_GT(json::as_u64(v->as_object().at("ts")).value_or(0), 0u);
  EXPECT_EQ(q->find(' '), std::string::npos);
}

TEST(DiscoveryQuery, DirectedCarriesDirectedToBeforeTs) {
  auto q = build_discovery_query(" Lab ", "ctl.lan");
  ASSERT_TRUE(q);
  auto v = json::parse(*q);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "kind", "cluster", "directed_to", "ts"}));
  // The builder neither trims nor folds case: the name goes out as given.
  EXPECT_EQ(v->as_object().at("cluster").as_string(), " Lab ");
  EXPECT_EQ(v->as_object().at("directed_to").as_string(), "ctl.lan");
  auto read = read_discovery_query(*q);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->directed_to, std::optional<std::string>("ctl.lan"));
}

TEST(DiscoveryAnnounce, AcceptsTheValidFormsAndReducesThem) {
  struct Case {
    std::string datagram;
    DiscoveredController want;
  };
  const DiscoveredController base{"ctl.lan", 8443, "pinA", EnrollmentMode::Approval, std::nullopt};
  auto with_expiry = base;
  with_expiry.enrollment_expires_at = "2026-12-31T00:00:00Z";
  auto automatic = base;
  automatic.enrollment_mode = EnrollmentMode::Automatic;
  auto blank_host = base;
  // One space counts as a non-empty host and must come back untrimmed, while an empty host is
  // refused in the next test.
  blank_host.host = " ";
  const std::string valid = announce_with("", "");
  // Taking size() - 1 characters drops the closing brace, and the appended literal brings a new
  // one. A null expiry reduces to the same result as an absent one, and unknown members leave the
  // result unchanged.
  for (const Case& c : std::initializer_list<Case>{
           {valid, base},
           {"  \n" + valid + " \t", base},
           {valid.substr(0, valid.size() - 1) + R"(,"enrollment_expires_at":null})", base},
           {valid.substr(0, valid.size() - 1) +
                R"(,"enrollment_expires_at":"2026-12-31T00:00:00Z"})",
            with_expiry},
           {valid.substr(0, valid.size() - 1) +
                R"(,"managerVersion":"x","managerBuildInfo":null,"ts":5})",
            base},
           {announce_with("enrollment_mode", R"("automatic")"), automatic},
           {announce_with("host", R"(" ")"), blank_host},
       }) {
    SCOPED_TRACE(c.datagram);
    auto got = parse_discovery_announce(c.datagram, "lab");
    // Must be an ASSERT, since the next line dereferences got.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DiscoveryAnnounce, RefusesUnreadableOrFailingDatagrams) {
  const std::string valid = announce_with("", "");
  // The numeric cases sit where narrowing would hide the error: 4294967298 is 2^32 + 2 and would
  // wrap to the valid version 2 in 32 bits, and 65536 is one past the largest port. R"("")" sends
  // an empty JSON string, whereas "" removes the member. The cut at 40 characters ends inside the
  // key "cluster".
  const std::string cases[] = {
      // failed checks
      announce_with("v", "3"),
      announce_with("kind", R"("tarnwell.query")"),
      announce_with("cluster", R"("Lab")"),
      announce_with("cluster", R"("lab ")"),
      announce_with("mtls_port", "0"),
      announce_with("host", R"("")"),
      announce_with("spki_pin", R"("")"),
      // unreadable: types, ranges, modes
      announce_with("v", "-1"),
      announce_with("v", "2.0"),
      announce_with("v", R"("2")"),
      announce_with("v", "4294967298"),
      announce_with("mtls_port", "65536"),
      announce_with("mtls_port", "-443"),
      announce_with("host", "null"),
      announce_with("enrollment_mode", R"("Automatic")"),
      announce_with("enrollment_mode", R"("open")"),
      valid.substr(0, valid.size() - 1) + R"(,"enrollment_expires_at":7})",
      // missing members
      announce_with("spki_pin", ""),
      announce_with("enrollment_mode", ""),
      announce_with("v", ""),
      // duplicates, framing
      valid.substr(0, valid.size() - 1) + R"(,"host":"other"})",
      valid + "x",
      valid + valid,
      "[" + valid + "]",
      "",
      valid.substr(0, 40),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(parse_discovery_announce(c, "lab").has_value());
  }
}

TEST(DiscoveryAnnounce, DatagramCutAtTheBufferSizeFailsToParse) {
  const std::string valid = announce_with("", "");
  std::string big = valid.substr(0, valid.size() - 1) + R"(,"pad":")" +
                    std::string(kDatagramBufferSize, 'x') + "\"}";
  // The uncut text parses, which shows that neither its length nor the unknown pad member is the
  // reason for the refusal below. The cut loses the closing quote and brace.
  EXPECT_TRUE(parse_discovery_announce(big, "lab").has_value());
  EXPECT_FALSE(parse_discovery_announce(big.substr(0, kDatagramBufferSize), "lab").has_value());
}

TEST(DiscoveryAnnounce, WriterKeepsWireOrderAndAddsExtrasAfter) {
  Announce a;
  a.cluster = "lab";
  a.host = "10.0.0.1";
  a.mtls_port = 9443;
  a.spki_pin = "pin";
  a.enrollment_mode = EnrollmentMode::Automatic;
  json::Object extra;
  extra["managerVersion"] = "v1";
  extra["ts"] = 12;
  // Compares the exact text, so member order and the lack of spaces are part of the check. The
  // expiry was never set on a, and is written as null, not left out.
  EXPECT_EQ(build_discovery_announce(a, extra),
            R"({"v":2,"kind":"tarnwell.announce","cluster":"lab","host":"10.0.0.1",)"
            R"("mtls_port":9443,"spki_pin":"pin","enrollment_mode":"automatic",)"
            R"("enrollment_expires_at":null,"managerVersion":"v1","ts":12})");
  auto back = parse_discovery_announce(build_discovery_announce(a), "lab");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mtls_port, 9443);
}

TEST(DiscoveryQueryReader, IsStrictAboutTypesAndDuplicates) {
  struct Case {
    std::string_view datagram;
    bool readable;
  };
  // ts may be absent or of another type without making the query unreadable, and a null
  // directed_to is accepted where a number is not. A repeated member is refused even when both
  // values are equal. The last case is valid JSON, but a string and not an object.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"v":2,"kind":"tarnwell.query","cluster":"lab","ts":1})", true},
           {R"({"v":2,"kind":"tarnwell.query","cluster":"lab"})", true},
           {R"({"v":2,"kind":"tarnwell.query","cluster":"lab","directed_to":null})", true},
           {R"({"v":2,"kind":"tarnwell.query","cluster":"lab","ts":"x"})", true},
           {R"({"v":2,"kind":"tarnwell.query","cluster":"lab","directed_to":5})", false},
           {R"({"v":-2,"kind":"tarnwell.query","cluster":"lab"})", false},
           {R"({"v":2,"kind":"tarnwell.query"})", false},
           {R"({"v":2,"kind":"tarnwell.query","cluster":"lab","cluster":"lab"})", false},
           {R"({"v":2,"kind":7,"cluster":"lab"})", false},
           {R"("tarnwell.query")", false},
       }) {
    SCOPED_TRACE(c.datagram);
    EXPECT_EQ(read_discovery_query(c.datagram).has_value(), c.readable);
  }
}

TEST(EnrollmentModeText, RoundTripsExactlyAndRefusesOtherCase) {
  for (auto m : {EnrollmentMode::Disabled, EnrollmentMode::Approval, EnrollmentMode::Automatic}) {
    // A failed parse gives an empty optional, which never equals m, so no separate has_value check
    // is needed.
    EXPECT_EQ(parse_enrollment_mode(to_string(m)), m);
  }
  EXPECT_FALSE(parse_enrollment_mode("Approval"));
  EXPECT_FALSE(parse_enrollment_mode(" approval"));
}

}  // namespace
}  // namespace tarn::discovery
