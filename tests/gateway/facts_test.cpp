/*
 * Checks the small decisions around the gateway's listener: whether it is enabled, which port and
 * key it takes, how many connections it admits, how sockets are marked and how others wait for its
 * bind. The settings tests run tables of raw values, most of them through environment variables,
 * and look at the result and, for the connection limit, at the log. The bound port is shared by
 * the whole process, so the test that uses it sets it to 0 before and after.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gateway/facts.hpp"
#include "gateway/listener.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::gateway {
namespace {

using test::ScopedEnv;

// The match ignores case but nothing else: " off" with its leading space, "false", "0" and the
// empty string leave the gateway on. Each row goes through the plain function and then through the
// environment.
TEST(DataGatewayFacts, OnlyOffInAnyCaseDisablesTheGateway) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, true},
                                                   {"off", false},
                                                   {"OFF", false},
                                                   {"Off", false},
                                                   {"false", true},
                                                   {"0", true},
                                                   {"", true},
                                                   {" off", true}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(resolve_data_gateway_switch(c.value), c.enabled);
    ScopedEnv env("TARN_DATA_GATEWAY", c.value);
    EXPECT_EQ(data_gateway_enabled(), c.enabled);
  }
}

// Port 0 and 65536, one past the 16-bit range, give the default, while a leading plus sign is
// accepted.
TEST(DataGatewayFacts, PortFromEnvironmentFallsBackTo8300) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, 8300},
                                                   {"0", 8300},
                                                   {"65536", 8300},
                                                   {" 8300", 8300},
                                                   {"abc", 8300},
                                                   {"+9000", 9000},
                                                   {"9001", 9001}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env("TARN_DATA_PORT", c.value);
    EXPECT_EQ(data_port_from_env(), c.port);
    EXPECT_EQ(data_gateway_port(std::nullopt), c.port);
    // An explicit port wins whatever the variable holds, valid or not.
    EXPECT_EQ(data_gateway_port(std::uint16_t{7000}), 7000);
  }
}

TEST(DataGatewayFacts, BlankOrMissingKeyCountsAsNone) {
  test::TempDir dir;
  EXPECT_FALSE(read_data_gateway_key(dir.path()));
  test::write_text(dir / std::string(kDataGatewayKeyFile), " \n\t");
  EXPECT_FALSE(read_data_gateway_key(dir.path()));
  test::write_text(dir / std::string(kDataGatewayKeyFile), "KEY\n");
  // Blankness only decides whether there is a key: one that is present comes back as stored, its
  // newline included.
  EXPECT_EQ(read_data_gateway_key(dir.path()), "KEY\n");
}

// The range is 1 to 4096 with both ends allowed. An unset variable takes the default of 256
// silently, but one set to an empty string counts as invalid and warns.
TEST(ConnectionLimit, OutOfRangeValuesWarnOnceAndUseTheDefault) {
  test::TempDir dir;
  struct Case {
    std::optional<std::string> value;
    std::uint64_t limit;
    bool warns;
  };
  for (const Case& c : std::initializer_list<Case>{{std::nullopt, 256, false},
                                                   {"4096", 4096, false},
                                                   {"+12", 12, false},
                                                   {"1", 1, false},
                                                   {"0", 256, true},
                                                   {"5000", 256, true},
                                                   {"", 256, true},
                                                   {" 12", 256, true},
                                                   {"many", 256, true}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Made anew for each row, because the count below is for this row's parse alone.
    test::LogCapture log(dir);
    ScopedEnv env("TARN_DATA_GATEWAY_MAX_CONNS", c.value);
    EXPECT_EQ(parse_connection_limit("TARN_DATA_GATEWAY_MAX_CONNS", 256, 4096), c.limit);
    EXPECT_EQ(log.count("invalid listener connection limit; using default"), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_TRUE(log.contains(R"("ceiling":4096)"));
    }
  }
}

TEST(AdmitConnection, RefusalsWarnAtPowersOfTwoAndPermitsComeBack) {
  test::TempDir dir;
  test::LogCapture log(dir);
  ListenerLimits limits(2, std::make_shared<ListenerStats>());
  std::vector<ConnectionAdmission> held;
  for (int i = 0; i < 2; ++i) {
    auto a = admit_connection(limits, "data_gateway");
    ASSERT_TRUE(a);
    // The admission is the permit, so it must outlive the loop round to keep its slot taken.
    held.push_back(std::move(*a));
  }
  EXPECT_EQ(limits.stats->active_connections.load(), 2u);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(admit_connection(limits, "data_gateway"));
  EXPECT_EQ(limits.stats->rejected_connections.load(), 8u);
  // Eight refusals log at totals 1, 2, 4 and 8, which makes four warnings and keeps a flood of
  // connections from flooding the log.
  EXPECT_EQ(log.count("listener saturated; connection rejected"), 4u);
  for (int n : {1, 2, 4, 8}) {
    // The comma in the pattern ends the number, so 1 cannot match a longer total that starts with
    // 1.
    EXPECT_TRUE(log.contains(fmt::format(R"("rejected_connections":{},)", n))) << n;
  }
  for (int n : {3, 5, 6, 7}) {
    EXPECT_FALSE(log.contains(fmt::format(R"("rejected_connections":{},)", n))) << n;
  }
  // Destroying an admission returns its slot: the active count falls from 2 to 1 and the next
  // connection gets in.
  held.pop_back();
  EXPECT_EQ(limits.stats->active_connections.load(), 1u);
  EXPECT_TRUE(admit_connection(limits, "data_gateway"));
}

TEST(SocketPriority, SetsBothOptionsByTrafficClass) {
  for (bool bulk : {true, false}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // The result is true on failure, as the call on descriptor -1 below shows.
    EXPECT_FALSE(set_socket_priority(fd, bulk));
    int priority = -1, tos = -1;
    socklen_t len = sizeof priority;
    ::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, &len);
    // getsockopt writes the size it used back into len, so it is set again before the second call.
    len = sizeof tos;
    ::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
    // Both are read after the call because on Linux setting IP_TOS also changes the socket's
    // priority; a priority set before it would not survive.
    EXPECT_EQ(priority, bulk ? 1 : 6);
    EXPECT_EQ(tos, bulk ? 0x20 : 0x88);
    ::close(fd);
  }
  EXPECT_TRUE(set_socket_priority(-1, true));
}

TEST(DataGatewayBound, WaitEndsWhenThePortIsStoredAndWokenOrAtTheLimit) {
  gateway_bound_port().store(0);
  EXPECT_FALSE(test::run(wait_data_gateway_bound(std::chrono::milliseconds(20))));
  const bool bound = test::run([]() -> rt::Awaitable<bool> {
    auto waiter = rt::spawn(wait_data_gateway_bound(std::chrono::seconds(30)));
    // Gives the spawned waiter time to start waiting, so that the wake-up finds it there.
    co_await rt::sleep(std::chrono::milliseconds(10));
    // The port is stored before the notification, so a woken waiter finds it set; the other order
    // could wake it to a port still 0.
    gateway_bound_port().store(9000, std::memory_order_release);
    data_gateway_bound().notify_one();
    auto r = co_await waiter.join();
    // True only if the task was joined with a result and that result says the port was bound.
    co_return r&&* r;
  }());
  EXPECT_TRUE(bound);
  gateway_bound_port().store(0);
}

}  // namespace
}  // namespace tarn::gateway
