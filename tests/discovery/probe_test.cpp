/*
 * Drives LAN controller discovery over real UDP sockets on loopback, both as directed probes to
 * given addresses and as broadcasts that either collect a list or stop at the first accepted
 * announce. A test scripts a responder, hands its port to the probe, runs the probe to its end
 * with test::run, then checks the result and the queries the responder recorded. The responder
 * works on its own thread, so a probe can finish before its last query is recorded; tests that
 * need an exact count call wait_for_queries first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "discovery/discovery.hpp"
#include "discovery/scripted_responder.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::discovery {
namespace {

using namespace std::chrono_literals;

// Broadcast probes in these tests never leave loopback.
const BroadcastTargets kLoopbackOnly{"127.255.255.255", "127.0.0.1"};

// Uses the production encoder, so the tests hold no second copy of the datagram format.
std::string announce(std::string_view cluster, std::string_view pin, EnrollmentMode mode,
                     std::string_view host = "ctl.lan") {
  Announce a;
  a.cluster = cluster;
  a.host = host;
  a.mtls_port = 8443;
  a.spki_pin = pin;
  a.enrollment_mode = mode;
  return build_discovery_announce(a);
}

// Text that does not parse to a JSON object becomes an empty object, so callers can look keys up
// without checking the parse.
json::Object query_object(const std::string& q) {
  auto v = json::parse(q);
  return v && v->is_object() ? v->as_object() : json::Object{};
}

// Waits (bounded) until the responder has seen `n` queries.
void wait_for_queries(const test::ScriptedResponder& r, std::size_t n) {
  // Gives up silently after 6000 sleeps of 10 ms, about a minute, so the caller must still check
  // the count itself.
  for (int i = 0; i < 6000 && r.queries().size() < n; ++i) std::this_thread::sleep_for(10ms);
}

TEST(DirectedProbe, ReturnsTheAnnounceOfTheProbedAddress) {
  test::ScriptedResponder responder([](const std::string&, int) {
    return std::vector<std::string>{announce("lab", "pinA", EnrollmentMode::Automatic)};
  });
  // Only the host of the URL is used for the query; 8443 is not the port asked, which comes from
  // the last argument.
  auto probe =
      probe_lan_discovery(30s, "lab", {"wss://127.0.0.1:8443/ws/worker"}, responder.port());
  auto found = test::run(std::move(probe));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (DiscoveredController{"ctl.lan", 8443, "pinA", EnrollmentMode::Automatic,
                                          std::nullopt}));
  // The responder records a query before it answers it, so once an announce has come back the
  // first entry exists and no wait is needed.
  auto q = query_object(responder.queries().at(0));
  EXPECT_EQ(q.at("directed_to").as_string(), "127.0.0.1");
  EXPECT_EQ(q.at("cluster").as_string(), "lab");
}

TEST(DirectedProbe, IgnoresValidAnswersFromAnotherSourceAndAsksAgain) {
  test::ScriptedResponder responder(
      [](const std::string&, int) {
        return std::vector<std::string>{announce("lab", "pinA", EnrollmentMode::Automatic)};
      },
      /*answer_from_elsewhere=*/true);
  auto probe = probe_lan_discovery(1500ms, "lab", {"127.0.0.1"}, responder.port());
  EXPECT_FALSE(test::run(std::move(probe)).has_value());
  // Each refused answer starts a fresh cycle of queries.
  EXPECT_GE(responder.queries().size(), 2u);
}

TEST(DirectedProbe, IgnoresForeignClusterAndMalformedAnswers) {
  // Each query number gets one kind of answer: 0 is not JSON, 1 is a well-formed announce of
  // another cluster, and from 2 on pinB is acceptable. The different pins show which announce was
  // taken.
  test::ScriptedResponder responder([](const std::string&, int n) {
    if (n == 0) return std::vector<std::string>{"not json"};
    if (n == 1)
      return std::vector<std::string>{announce("other", "pinA", EnrollmentMode::Approval)};
    return std::vector<std::string>{announce("lab", "pinB", EnrollmentMode::Approval)};
  });
  auto probe = probe_lan_discovery(30s, "lab", {"wss://127.0.0.1"}, responder.port());
  auto found = test::run(std::move(probe));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->spki_pin, "pinB");
  // pinB is first sent for query index 2, so three queries must have been recorded before it could
  // be returned.
  EXPECT_GE(responder.queries().size(), 3u);
}

TEST(DirectedProbe, NothingToProbeEndsWithoutWaitingForTheWindow) {
  // None of these parses to a host (IPv6 literals are refused by the authority parser), so no
  // resolver is asked. The window is long enough that waiting it out would hang the test.
  auto probe = probe_lan_discovery(std::chrono::hours(1), "lab",
                                   {"", "   ", "wss://:9", "wss://[::1]:9", "ws://ctl:port"}, 9);
  EXPECT_FALSE(test::run(std::move(probe)).has_value());
}

TEST(DirectedProbe, OneQueryPerAddressAndHostTextEachCycle) {
  test::ScriptedResponder responder(
      [](const std::string&, int) { return std::vector<std::string>{}; });
  // The same address once by name, twice by IP (different URL ports do not matter). With a
  // window under a second there are exactly two cycles: at the start and when it ends.
  auto probe = probe_lan_discovery(
      300ms, "lab", {"wss://localhost:1", "wss://127.0.0.1:2", "https://127.0.0.1:3/x"},
      responder.port());
  EXPECT_FALSE(test::run(std::move(probe)).has_value());
  // The last cycle goes out as the window closes, so the responder may still have to read it. Two
  // targets in two cycles make 4.
  wait_for_queries(responder, 4);
  std::map<std::string, int> by_target;
  for (const auto& q : responder.queries()) {
    by_target[std::string(query_object(q).at("directed_to").as_string())]++;
  }
  EXPECT_EQ(by_target, (std::map<std::string, int>{{"127.0.0.1", 2}, {"localhost", 2}}));
}

TEST(CollectingBroadcast, OnePerPinInFirstAnswerOrderPreferringOpenModes) {
  // For pinA, a1 is Disabled and gives way to a2 (Approval), and a3 (Automatic) comes too late
  // because an open mode is already held. For pinB, b1 (Approval) is not replaced by the Disabled
  // b2. The garbage is skipped, and so is LAB, since cluster names compare with case.
  test::ScriptedResponder responder([](const std::string&, int) {
    return std::vector<std::string>{
        announce("lab", "pinA", EnrollmentMode::Disabled, "a1"),
        announce("lab", "pinB", EnrollmentMode::Approval, "b1"),
        "{garbage",
        announce("LAB", "pinC", EnrollmentMode::Automatic),
        announce("lab", "pinA", EnrollmentMode::Approval, "a2"),
        announce("lab", "pinB", EnrollmentMode::Disabled, "b2"),
        announce("lab", "pinA", EnrollmentMode::Automatic, "a3"),
    };
  });
  auto probe = broadcast_lan_discovery(1500ms, "lab", responder.port(), kCollecting, kLoopbackOnly);
  auto found = test::run(std::move(probe));
  ASSERT_EQ(found.size(), 2u);
  // pinA keeps the place its first answer a1 earned, although the entry now holds the data of a2.
  EXPECT_EQ(found[0].spki_pin, "pinA");
  EXPECT_EQ(found[0].host, "a2");
  EXPECT_EQ(found[0].enrollment_mode, EnrollmentMode::Approval);
  EXPECT_EQ(found[1].spki_pin, "pinB");
  EXPECT_EQ(found[1].host, "b1");
  EXPECT_EQ(found[1].enrollment_mode, EnrollmentMode::Approval);

  // Every answer triggers a new cycle; every cycle repeats the very same broadcast query.
  auto queries = responder.queries();
  ASSERT_GE(queries.size(), 2u);
  EXPECT_TRUE(std::all_of(queries.begin(), queries.end(),
                          [&](const std::string& q) { return q == queries[0]; }));
  EXPECT_FALSE(query_object(queries[0]).contains("directed_to"));
}

TEST(CollectingBroadcast, SilentPeersGiveAnEmptyListAfterAQueryPerSecondAndOneAtTheEnd) {
  test::ScriptedResponder silent(
      [](const std::string&, int) { return std::vector<std::string>{}; });
  // Cycles at the start, after one second, and when the 1.5 s window has run out.
  auto probe = broadcast_lan_discovery(1500ms, "lab", silent.port(), kCollecting, kLoopbackOnly);
  EXPECT_TRUE(test::run(std::move(probe)).empty());
  wait_for_queries(silent, 3);
  // The silent script matters here: answers would start extra cycles and make the count inexact.
  EXPECT_EQ(silent.queries().size(), 3u);
}

TEST(FirstAnswerBroadcast, ReturnsTheFirstAcceptedAnnounce) {
  test::ScriptedResponder responder([](const std::string&, int) {
    // The first datagram is a built announce with the character at index 5 overwritten, and it
    // must be passed over. The index depends on the text the encoder writes, so a change of that
    // layout needs a new index here.
    return std::vector<std::string>{
        announce("lab", "pinA", EnrollmentMode::Disabled, "v3-skip").replace(5, 1, "3"),
        announce("lab", "pinD", EnrollmentMode::Disabled, "first"),
        announce("lab", "pinE", EnrollmentMode::Approval, "second")};
  });
  auto probe = broadcast_lan_discovery(30s, "lab", responder.port(), kFirstAnswer, kLoopbackOnly);
  auto found = test::run(std::move(probe));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "first");
  // A Disabled controller is good enough in this mode even though an Approval one follows; the
  // preference for open modes belongs to collecting.
  EXPECT_EQ(found->enrollment_mode, EnrollmentMode::Disabled);
}

TEST(FirstAnswerBroadcast, NothingWhenTheWindowEnds) {
  test::ScriptedResponder responder([](const std::string&, int) {
    return std::vector<std::string>{announce("other", "pinA", EnrollmentMode::Approval)};
  });
  auto probe = broadcast_lan_discovery(800ms, "lab", responder.port(), kFirstAnswer, kLoopbackOnly);
  EXPECT_FALSE(test::run(std::move(probe)).has_value());
  EXPECT_GE(responder.queries().size(), 1u);
}

}  // namespace
}  // namespace tarn::discovery
