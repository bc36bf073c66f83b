/*
 * Exercises a LAN discovery relay over real UDP sockets on loopback: configuration commands go in,
 * and the tests check the status replies, the announces sent to queriers and the state of the
 * port. The fixture owns a runtime and the module, and blocks the test thread on each command
 * while the relay's tasks serve in the background. Tests that need a live relay start it before
 * sending a configuration, because an accepted command waits for the relay's status. Others leave
 * it stopped on purpose, to reach the refusals, the timeout or the pure query-matching function.
 * Teardown aborts and joins whatever was started.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "discovery/discovery.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::modules::discovery_relay {
namespace {

using namespace std::chrono_literals;

// Fourteen digits, a dash and forty letters. Both build callbacks below return this one value, so
// an announce can be checked for it in two places.
const std::string kBuildId = "20261212000000-" + std::string(40, 'a');

BuildFacts test_facts() {
  return BuildFacts{[] { return kBuildId; },
                    []() -> std::expected<json::Value, std::string> {
                      return json::Value(json::Object{{"buildId", kBuildId}});
                    }};
}

// A UDP socket bound to 0.0.0.0 on a free port, held until closed.
struct HeldPort {
  // -1 means no socket is held; close() and the destructor both test for it.
  int fd = -1;
  std::uint16_t port = 0;
  HeldPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the buffer size and writes back the address length. It overwrites
    // the zero port in the address with the one the kernel chose, which is then converted to host
    // byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void close() {
    // The descriptor is replaced by -1 as it is closed, so the destructor does nothing after an
    // explicit close and cannot close a number that has since been reused.
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  ~HeldPort() { close(); }
};

// The port number is copied into the return value before the local socket is destroyed, so the
// port is already unbound when the caller hands it to the relay.
std::uint16_t free_udp_port() {
  HeldPort p;
  return p.port;
}

// A payload that passes validation as it stands with enabled true and a non-zero port; tests
// change single members of it. The authorities have mixed case and padding so that matching has to
// normalize them, and enrollmentExpiresAt is left out, which makes the announce carry null.
json::Object config(bool enabled, std::uint16_t port) {
  return json::Object{{"enabled", enabled},
                      {"cluster", "lab"},
                      {"host", "ctl.example"},
                      {"hostDetected", false},
                      {"mtlsPort", 9443},
                      {"spkiPin", "pin-1"},
                      {"enrollmentMode", "approval"},
                      {"directedAuthorities", json::Array{"Controller.Internal", " 10.9.9.9 "}},
                      {"discoveryPort", port}};
}

// Sends one datagram from a fresh loopback socket to 127.0.0.1:port and returns the first
// answer, or "" when none came within the wait.
std::string ask(std::uint16_t port, const std::string& query, std::chrono::microseconds wait = 3s) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Splits the wait into whole seconds and the remaining microseconds: 3s gives {3, 0}, and 300ms
  // gives {0, 300000}. The receive timeout is what keeps an unanswered query from blocking the
  // test forever.
  timeval tv{static_cast<time_t>(wait.count() / 1000000),
             static_cast<suseconds_t>(wait.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[8192];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A timeout makes recv return -1, so silence and an empty datagram both come back as "".
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// A module whose relay runs on a runtime owned by the test, so the test thread can use
// plain blocking sockets while the relay serves.
struct RelayFixture : ::testing::Test {
  // Declared first and therefore destroyed last: the module and the task handles go away while the
  // runtime still exists.
  rt::Runtime runtime{2, 4};
  std::shared_ptr<DiscoveryRelayModule> module =
      std::make_shared<DiscoveryRelayModule>(test_facts());
  std::vector<rt::Task<void>> tasks;

  void start() { tasks = module->start(nullptr); }
  // The relay serves until it is stopped, so its tasks are aborted and awaited here, before the
  // fixture's members are destroyed.
  void TearDown() override {
    for (auto& t : tasks) runtime.block_on(t.abort_and_join());
  }
  // The payload and the type are parameters of this function, so they outlive the awaitable that
  // block_on drives to its end.
  link::HandlerResult command(json::Value payload, std::string_view type = kConfigCommand) {
    auto handled = module->handle_lan_discovery_config(type, payload);
    return runtime.block_on(std::move(handled));
  }
  // Turns both outcomes into text. A refusal gets the prefix "error: ", so a test expecting a
  // status document fails with the reason in view.
  std::string reply(json::Value payload) {
    auto r = command(std::move(payload));
    return r ? json::write(*r) : "error: " + r.error().to_string();
  }
};

std::string refusal(const link::HandlerResult& r) {
  return r ? "accepted" : r.error().to_string();
}

// The relay is not started: these refusals must come from validation alone, before any wait for a
// status. A case that was wrongly accepted would end in the activation timeout and not match its
// expected text.
TEST_F(RelayFixture, ConfigurationRefusalsInCheckOrder) {
  struct Case {
    std::string name;
    std::function<void(json::Object&)> edit;
    std::string error;
  };
  const std::string c64(64, 'c');
  // The padded cluster is one blank, 63 letters and one blank, 65 bytes in all. Trimmed it would
  // be 63 and pass, so its refusal shows that the length is taken before trimming, while three
  // blanks alone are refused as empty.
  const std::vector<Case> cases = {
      {"cluster of 65 bytes", [](json::Object& o) { o["cluster"] = std::string(65, 'c'); },
       "bad payload: cluster must contain 1..64 characters"},
      {"cluster of blanks", [](json::Object& o) { o["cluster"] = "   "; },
       "bad payload: cluster must contain 1..64 characters"},
      {"blanks count toward 64",
       [&](json::Object& o) { o["cluster"] = " " + std::string(63, 'c') + " "; },
       "bad payload: cluster must contain 1..64 characters"},
      {"discovery port 0 while disabled",
       [](json::Object& o) {
         // Disabled discovery drops the demands on host, pin and mode but not the one on ports, so
         // the zero port is still refused.
         o["enabled"] = false;
         o["discoveryPort"] = 0;
       },
       "bad payload: ports must be non-zero"},
      {"mtls port 0", [](json::Object& o) { o["mtlsPort"] = 0; },
       "bad payload: ports must be non-zero"},
      {"blank host", [](json::Object& o) { o["host"] = " "; },
       "bad payload: enabled discovery requires host and spkiPin"},
      {"empty pin", [](json::Object& o) { o["spkiPin"] = ""; },
       "bad payload: enabled discovery requires host and spkiPin"},
      {"mode in other case", [](json::Object& o) { o["enrollmentMode"] = "Approval"; },
       "bad payload: invalid enrollmentMode"},
      {"token-only mode", [](json::Object& o) { o["enrollmentMode"] = "disabled"; },
       "bad payload: discovery cannot be enabled in token-only mode"},
      {"cluster checked before ports",
       [](json::Object& o) {
         // Two members are wrong at once, and the expected text shows which check runs first.
         o["cluster"] = "";
         o["discoveryPort"] = 0;
       },
       "bad payload: cluster must contain 1..64 characters"},
      {"ports checked before host",
       [](json::Object& o) {
         o["host"] = "";
         o["mtlsPort"] = 0;
       },
       "bad payload: ports must be non-zero"},
      {"missing member", [](json::Object& o) { o.erase("hostDetected"); },
       "bad payload: hostDetected is required"},
      {"port out of range", [](json::Object& o) { o["discoveryPort"] = 70000; },
       "bad payload: discoveryPort must be at most 65535"},
      {"authority not a string", [](json::Object& o) { o["directedAuthorities"] = json::Array{1}; },
       "bad payload: directedAuthorities must hold only strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh valid payload, so its error comes from its own edit and not from an
    // earlier one.
    auto payload = config(true, 48700);
    c.edit(payload);
    EXPECT_EQ(refusal(command(payload)), c.error);
  }
  EXPECT_EQ(refusal(command(json::Value("x"))), "bad payload: payload must be an object");
  EXPECT_EQ(refusal(command(config(true, 48700), "cmd:other")),
            "bad payload: unsupported command: cmd:other");
}

// The accepting side of the limits above: exactly 64 bytes pass, and an empty host, an empty pin
// and the token-only mode are refused only when discovery is enabled.
TEST_F(RelayFixture, AcceptsA64ByteClusterAndDisabledWithoutHostOrPin) {
  start();
  auto payload = config(false, 48700);
  payload["cluster"] = std::string(64, 'c');
  payload["host"] = "";
  payload["spkiPin"] = "";
  payload["enrollmentMode"] = "disabled";
  EXPECT_EQ(reply(payload),
            R"({"enabled":false,"discoveryPort":48700,"active":false,"error":null})");
}

// No relay is started here, so availability does not depend on a running responder.
TEST_F(RelayFixture, StatusIsAlwaysAvailable) {
  link::CommandContext ctx;
  auto s = module->status(ctx);
  EXPECT_EQ(s.name, "discovery_relay");
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "host-network UDP responder controlled by the controller");
  EXPECT_THAT(module->commands(), ::testing::ElementsAre("cmd:lan_discovery_config"));
}

TEST_F(RelayFixture, AnswersMatchingQueriesWithTheAnnounce) {
  start();
  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(reply(config(true, port)), R"({"enabled":true,"discoveryPort":)" +
                                           std::to_string(port) +
                                           R"(,"active":true,"error":null})");

  auto answer = ask(port, *discovery::build_discovery_query("lab"));
  auto v = json::parse(answer);
  ASSERT_TRUE(v && v->is_object()) << answer;
  // ElementsAre compares position as well as content, so this fixes the member order of the
  // announce and rejects extra members.
  std::vector<std::string> keys;
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("v", "kind", "cluster", "host", "mtls_port", "spki_pin",
                                           "enrollment_mode", "enrollment_expires_at",
                                           "managerVersion", "managerBuildInfo", "ts"));
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("host").as_string(), "ctl.example");
  EXPECT_EQ(o.at("mtls_port").as_int64(), 9443);
  EXPECT_EQ(o.at("enrollment_mode").as_string(), "approval");
  EXPECT_TRUE(o.at("enrollment_expires_at").is_null());
  EXPECT_EQ(o.at("managerVersion").as_string(), kBuildId);
  EXPECT_EQ(o.at("managerBuildInfo").as_object().at("buildId").as_string(), kBuildId);

  // Foreign cluster and wrong kind get nothing; the relay keeps serving afterwards.
  EXPECT_EQ(ask(port, R"({"v":2,"kind":"tarnwell.query","cluster":"LAB"})", 300ms).size(), 0u);
  // The name matches the authority "Controller.Internal" although case and padding differ, whereas
  // the cluster "LAB" above did not match "lab". The answer also shows that the ignored datagram
  // did not end the serving loop.
  EXPECT_FALSE(
      ask(port, *discovery::build_discovery_query("lab", " CONTROLLER.internal ")).empty());
}

TEST_F(RelayFixture, ProbesFindTheRelayOnLoopback) {
  start();
  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(refusal(command(config(true, port))), "accepted");
  // The expected controller repeats the values of config(); the empty last member stands for the
  // expiry that config() leaves out.
  const discovery::DiscoveredController want{"ctl.example", 9443, "pin-1",
                                             discovery::EnrollmentMode::Approval, std::nullopt};

  // The broadcast forms reach the relay through their 127.0.0.1 copy (the broadcast copy is
  // kept on loopback here).
  const discovery::BroadcastTargets loopback{"127.255.255.255", "127.0.0.1"};
  auto first =
      discovery::broadcast_lan_discovery(5s, "lab", port, discovery::kFirstAnswer, loopback);
  EXPECT_EQ(runtime.block_on(std::move(first)), want);
  auto all =
      discovery::broadcast_lan_discovery(1500ms, "lab", port, discovery::kCollecting, loopback);
  // The query goes to two targets, so the relay may answer more than once. The collected list must
  // still hold this controller a single time.
  EXPECT_THAT(runtime.block_on(std::move(all)), ::testing::ElementsAre(want));

  // A directed probe names the relay's address, which is neither the announced host nor one
  // of the authorities at first: no answer. Once it is an authority, the probe is answered.
  auto directed = discovery::probe_lan_discovery(1500ms, "lab", {"wss://127.0.0.1:1"}, port);
  EXPECT_FALSE(runtime.block_on(std::move(directed)).has_value());
  auto by_authority = json::Object(config(true, port));
  // This replaces the whole authority list, and the command makes the running relay take the new
  // one.
  by_authority["directedAuthorities"] = json::Array{"127.0.0.1"};
  ASSERT_EQ(refusal(command(by_authority)), "accepted");
  // The port in the URL, 8443 here and 1 above, is not where the query goes: the relay is reached
  // on the discovery port given as the last argument.
  auto probe = discovery::probe_lan_discovery(5s, "lab", {"wss://127.0.0.1:8443"}, port);
  EXPECT_EQ(runtime.block_on(std::move(probe)), want);
}

// Calls the matching function directly, without a relay or a socket, so the port 1 in the
// configuration is not bound.
TEST_F(RelayFixture, DirectedQueriesMatchAuthoritiesOrTheAnnouncedHost) {
  auto c = read_lan_discovery_config(config(true, 1));
  ASSERT_TRUE(c);
  struct Case {
    // No value builds an undirected query, which any relay of the cluster may answer.
    std::optional<std::string_view> directed_to;
    bool answered;
  };
  for (const Case& k : std::initializer_list<Case>{{std::nullopt, true},
                                                   {"  CONTROLLER.INTERNAL ", true},
                                                   {"10.9.9.9", true},
                                                   {"Ctl.Example", true},
                                                   {"other.example", false},
                                                   {"controller", false}}) {
    SCOPED_TRACE(std::string(k.directed_to.value_or("(none)")));
    auto q = discovery::build_discovery_query("lab", k.directed_to);
    // "Ctl.Example" is not among the authorities; it matches through the announced host passed
    // here, ignoring case. "controller" is only the first label of an authority and gets no
    // answer, so names must match whole.
    EXPECT_EQ(answer_discovery_query(*q, *c, "ctl.example", resolve_build_facts(test_facts()))
                  .has_value(),
              k.answered);
  }
  auto wrong_version = R"({"v":3,"kind":"tarnwell.query","cluster":"lab"})";
  EXPECT_FALSE(answer_discovery_query(wrong_version, *c, "ctl.example", {}).has_value());
  // Without build facts the announce still goes out, with an empty version and null info.
  auto bare = answer_discovery_query(*discovery::build_discovery_query("lab"), *c, "h", {});
  ASSERT_TRUE(bare);
  auto v = json::parse(*bare);
  EXPECT_EQ(v->as_object().at("managerVersion").as_string(), "");
  EXPECT_TRUE(v->as_object().at("managerBuildInfo").is_null());
}

TEST_F(RelayFixture, DetectedHostIsTheLocalAddressTowardsTheQuerier) {
  start();
  const std::uint16_t port = free_udp_port();
  auto payload = config(true, port);
  payload["hostDetected"] = true;
  payload["enrollmentExpiresAt"] = "2026-12-31T00:00:00Z";
  ASSERT_EQ(refusal(command(payload)), "accepted");
  auto announce = discovery::parse_discovery_announce(
      ask(port, *discovery::build_discovery_query("lab", "127.0.0.1")), "lab");
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->host, "127.0.0.1");
  EXPECT_EQ(announce->enrollment_expires_at, std::optional<std::string>("2026-12-31T00:00:00Z"));
}

TEST_F(RelayFixture, BindConflictIsReportedInTheReplyNotAsAFailure) {
  start();
  HeldPort held;
  ::testing::internal::CaptureStderr();
  // The socket in held still owns the port, so the relay's bind fails with EADDRINUSE, 98 on
  // Linux. The command itself succeeds and carries the failure in its error member.
  const std::string got = reply(config(true, held.port));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, R"({"enabled":true,"discoveryPort":)" + std::to_string(held.port) +
                     R"x(,"active":false,"error":"Address already in use (os error 98)"})x");
  EXPECT_THAT(log, ::testing::HasSubstr("LAN discovery relay bind failed"));

  // Once the port is free, the same configuration binds again.
  held.close();
  EXPECT_THAT(reply(config(true, held.port)), ::testing::HasSubstr(R"("active":true)"));
}

TEST_F(RelayFixture, EveryConfigurationRebindsAndDisablingReleasesThePort) {
  start();
  const std::uint16_t port = free_udp_port();
  ASSERT_THAT(reply(config(true, port)), ::testing::HasSubstr(R"("active":true)"));
  // The same configuration again: the old socket is closed before the new bind.
  EXPECT_THAT(reply(config(true, port)), ::testing::HasSubstr(R"("active":true)"));
  EXPECT_EQ(reply(config(false, port)), R"({"enabled":false,"discoveryPort":)" +
                                            std::to_string(port) +
                                            R"(,"active":false,"error":null})");
  // No socket is held while disabled.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // A plain bind without address reuse succeeds only if no other socket holds the port, so 0 shows
  // that the relay has let go of it.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// No relay runs to publish a status, so the wait can end only by the timeout, shortened here to
// 100ms.
TEST_F(RelayFixture, WithoutARelayTheCommandTimesOut) {
  auto handled = module->handle_lan_discovery_config(kConfigCommand, config(false, 1), 100ms);
  EXPECT_EQ(refusal(runtime.block_on(std::move(handled))), "discovery relay activation timed out");
}

TEST_F(RelayFixture, AStoppedRelayIsReported) {
  start();
  const std::uint16_t port = free_udp_port();
  ASSERT_EQ(refusal(command(config(true, port))), "accepted");
  // The session aborts the relay while it serves: an ordinary end, not a panic.
  ::testing::internal::CaptureStderr();
  for (auto& t : tasks) {
    // The join is obtained before the abort and awaited after it, so it reports how the task
    // ended.
    auto joined = t.join();
    t.abort();
    auto end = runtime.block_on(std::move(joined));
    EXPECT_TRUE(!end && end.error().kind == rt::TaskEnd::Aborted);
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::Not(::testing::HasSubstr("panicked")));
  // A relay that has gone is told apart from one that has not answered yet: the error differs from
  // the timeout text.
  EXPECT_EQ(refusal(command(config(false, 1))), "discovery relay loop stopped");
}

TEST_F(RelayFixture, AnOvertakenCommandAnswersWithTheLaterStatus) {
  HeldPort held;
  // Two commands wait before any relay runs; the relay then sees only the latest.
  auto first = module->handle_lan_discovery_config(kConfigCommand, config(true, held.port));
  // Calling the handler only creates the awaitable; its body starts when it is awaited in the
  // coroutine below.
  auto second = module->handle_lan_discovery_config(kConfigCommand, config(false, 7));
  // The branches begin in order on this coroutine's strand, each running to its first wait:
  // both commands have sent their configuration before the relay starts, however loaded the
  // machine.
  auto both = [](rt::Awaitable<link::HandlerResult> a, rt::Awaitable<link::HandlerResult> b,
                 DiscoveryRelayModule& m,
                 std::vector<rt::Task<void>>& tasks) -> rt::Awaitable<std::vector<std::string>> {
    using namespace rt::asio::experimental::awaitable_operators;
    // Starting the relay is wrapped in a coroutine so that it can be an operand of &&. It takes
    // the module and the task list as parameters and fills the fixture's list, which teardown
    // later aborts.
    auto start = [](DiscoveryRelayModule& m,
                    std::vector<rt::Task<void>>& tasks) -> rt::Awaitable<void> {
      tasks = m.start(nullptr);
      co_return;
    };
    // The && operator starts its left operand first, giving the order first command, second
    // command, relay. The void result of start is dropped, which leaves just the two replies to
    // unpack.
    auto [ra, rb] = co_await (std::move(a) && (std::move(b) && start(m, tasks)));
    std::vector<std::string> out;
    for (auto* r : {&ra, &rb}) {
      out.push_back(*r ? json::write(**r) : std::string("failed"));
    }
    co_return out;
  };
  auto run = both(std::move(first), std::move(second), *module, tasks);
  auto replies = runtime.block_on(std::move(run));
  const std::string disabled_status = R"(,"active":false,"error":null})";
  // Enabled and port echo the first command's own request, while active and error come from the
  // later status. The port is occupied, so a relay that had tried this configuration would have
  // reported a bind error; null shows that it was skipped.
  EXPECT_EQ(replies.at(0),
            R"({"enabled":true,"discoveryPort":)" + std::to_string(held.port) + disabled_status);
  EXPECT_EQ(replies.at(1), R"({"enabled":false,"discoveryPort":7)" + disabled_status);
}

}  // namespace
}  // namespace tarn::modules::discovery_relay
