/*
 * Drives the health endpoint over real loopback sockets and compares whole responses. A
 * HealthStatus holds the flags; health_body picks the JSON from them and health_response adds the
 * HTTP head. Endpoint runs the listener on a runtime of its own and passes the port and the number
 * of binds back through atomics, which the test thread polls. The later tests follow the port
 * through a handover: taken, retried, given up while a HealthYieldSignal is raised, and bound
 * again after it is disarmed.
 */
#include "health/health_endpoint.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::health {
namespace {

using namespace std::chrono_literals;

// ---- helpers --------------------------------------------------------------------------

using test::curl;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. A -1
// also serves as the sign that nobody listens on the port any more.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` (then ends the sending side when asked) and reads until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& request, bool shut_write) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  if (!request.empty()) (void)::write(fd, request.data(), request.size());
  // Closes just the sending half: the server sees the end of the input, while the answer can still
  // be read below.
  if (shut_write) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    // Stops at the peer's close and not at a content length, so a server that kept the connection
    // open would hang the test.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

using test::free_port;

// A listening socket that keeps a port taken.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void release() {
    // The exchange leaves -1 behind, so the destructor does not close the descriptor again after
    // an explicit release. The port number stays readable, and the tests use it afterwards.
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  ~PortHolder() { release(); }
};

// Log lines go to a file the test reads back.
class LogCapture {
 public:
  LogCapture() {
    // Opened for appending, so each write lands at the end of the file while text() reads it by
    // its path.
    fd_ = ::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log::Output out;
    out.fd = fd_;
    log::install_logger(out);
  }
  ~LogCapture() {
    // Puts the default output back before the descriptor is closed, so no log line goes to a
    // closed or reused descriptor.
    log::install_logger(log::Output{});
    ::close(fd_);
  }
  std::string text() const { return test::read_text(dir_ / "log"); }

 private:
  test::TempDir dir_;
  int fd_;
};

// The endpoint on a runtime of its own, the test thread acting as the client.
class Endpoint {
 public:
  explicit Endpoint(HealthEndpointOptions options) : runtime_(2, 2) {
    // Called from the runtime's threads. The port is stored before the count goes up, so a test
    // that sees the new count also sees the port that belongs to it.
    options.on_listening = [this](std::uint16_t port) {
      port_.store(port);
      binds_.fetch_add(1);
    };
    task_ = rt::spawn(runtime_.executor(), run_health_endpoint(std::move(options)));
  }
  ~Endpoint() {
    task_.abort();
    // The callback above points into this object, so the task must have ended before the members
    // go away. The wait is bounded at 12000 * 5 ms, one minute.
    for (int i = 0; i < 12000 && !task_.is_finished(); ++i) std::this_thread::sleep_for(5ms);
  }
  // Waits until the listener has been bound `n` times; the port it last bound.
  std::uint16_t wait_bound(int n = 1) {
    // Gives up after a minute and then returns the last known port, or 0 if nothing was ever
    // bound, so a hang shows up as a failed check.
    for (int i = 0; i < 12000 && binds_.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return port_.load();
  }
  int binds() const { return binds_.load(); }
  bool finished() const { return task_.is_finished(); }

 private:
  rt::Runtime runtime_;
  rt::Task<void> task_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> binds_{0};
};

// Port 0 lets the system choose. The options keep a pointer to the status, so the status has to
// outlive the endpoint; the tests declare it first for that reason.
HealthEndpointOptions options_on(HealthStatus& status, std::uint16_t port = 0) {
  HealthEndpointOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.status = &status;
  return o;
}

// ---- bodies -----------------------------------------------------------------------------

TEST(HealthBody, ChosenByMismatchThenMode) {
  struct Case {
    const char* name;
    void (*set)(HealthStatus&);
    std::string body;
  };
  const std::initializer_list<Case> cases = {
      {"fresh", [](HealthStatus&) {}, R"({"status":"healthy","mode":"worker"})"},
      {"awaiting", [](HealthStatus& s) { s.set_awaiting_enrollment(true); },
       R"({"status":"healthy","mode":"awaiting_enrollment"})"},
      {"awaiting one controller",
       [](HealthStatus& s) {
         // A single controller is not ambiguous, so the body is the plain one; the detail and the
         // count appear with three.
         s.set_awaiting_enrollment(true);
         s.set_controller_count(1);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment"})"},
      {"awaiting three controllers",
       [](HealthStatus& s) {
         s.set_awaiting_enrollment(true);
         s.set_controller_count(3);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"},
      {"explicit token", [](HealthStatus& s) { s.set_explicit_token_required(); },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"},
      {"mismatch wins over worker mode",
       [](HealthStatus& s) {
         // The quote inside the revision checks that the text is escaped in the JSON.
         s.set_protocol_mismatch({"abc", "d\"ef"});
       },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"abc","received_revision":"d\"ef"})"},
      {"mismatch cleared",
       [](HealthStatus& s) {
         s.set_protocol_mismatch({"a", "b"});
         s.clear_protocol_mismatch();
       },
       R"({"status":"healthy","mode":"worker"})"},
      {"leaving enrollment keeps the mismatch and resets the count",
       [](HealthStatus& s) {
         // If leaving enrollment did not reset the count, the 5 would come back as
         // ambiguous_controllers as soon as enrollment starts again.
         s.set_awaiting_enrollment(true);
         s.set_controller_count(5);
         s.set_protocol_mismatch({"a", "b"});
         s.set_awaiting_enrollment(false);
         s.clear_protocol_mismatch();
         s.set_awaiting_enrollment(true);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthStatus status;
    c.set(status);
    EXPECT_EQ(health_body(status), c.body);
  }
}

TEST(HealthBody, ResponseIsExactWithByteLength) {
  // The body has 9 characters but 10 bytes, because "é" takes two in UTF-8. A length counted in
  // characters would cut off the closing brace.
  EXPECT_EQ(health_response(R"({"a":"é"})"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
            "Connection: close\r\n\r\n{\"a\":\"é\"}");
}

// ---- the listener -----------------------------------------------------------------------

TEST(HealthEndpoint, AnswersEveryRequestExactlyAndFollowsTheStatus) {
  HealthStatus status;
  Endpoint ep(options_on(status));
  const std::uint16_t port = ep.wait_bound();
  ASSERT_NE(port, 0);

  const std::string worker = health_response(R"({"status":"healthy","mode":"worker"})");
  EXPECT_EQ(curl(port), worker);
  EXPECT_EQ(curl(port, "/", "-X DELETE"), worker) << "the method is ignored";
  EXPECT_EQ(raw_exchange(port, "", true), worker) << "no data at all";
  EXPECT_EQ(raw_exchange(port, "NONSENSE\r\n\r\n", false), worker) << "a bad request";

  // The listener is already running, so these changes show that the body is built from the status
  // at the time of the request.
  status.set_awaiting_enrollment(true);
  status.set_controller_count(3);
  EXPECT_EQ(
      curl(port),
      health_response(
          R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"));
  // Enrollment is still awaited with three controllers, and the mismatch must hide that.
  status.set_protocol_mismatch({"r1", "r2"});
  EXPECT_EQ(
      curl(port),
      health_response(
          R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"r1","received_revision":"r2"})"));
}

TEST(HealthEndpoint, TakenPortDisablesTheEndpointOutsideAHandover) {
  // Declared first and so destroyed last: the endpoint has stopped before the logger is put back.
  LogCapture logs;
  PortHolder taken;
  HealthStatus status;
  Endpoint ep(options_on(status, taken.port));
  for (int i = 0; i < 12000 && !ep.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ep.finished()) << "the endpoint task ends";
  EXPECT_EQ(ep.binds(), 0);
  const std::string text = logs.text();
  EXPECT_NE(text.find("health port unavailable, endpoint disabled"), std::string::npos) << text;
  taken.release();
  // The port is free now, so a retry loop still running would have time to bind it and raise the
  // count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ep.binds(), 0) << "it never tries again";
}

TEST(HealthEndpoint, RetryModeWaitsForTheOldWorkerToLetGo) {
  LogCapture logs;
  PortHolder taken;
  HealthStatus status;
  auto o = options_on(status, taken.port);
  o.retry_mode = true;
  // Short, so the bind that follows the release comes quickly.
  o.retry_interval = 20ms;
  Endpoint ep(o);
  // Until its first bind has failed (a minute bounds a hang).
  const std::string retrying = "health port unavailable during handover, retrying";
  for (int i = 0; i < 12000 && logs.text().find(retrying) == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ep.binds(), 0);
  EXPECT_NE(logs.text().find(retrying), std::string::npos);
  taken.release();
  // A return value equal to the taken port shows that the retry bound the requested port and did
  // not fall back to another.
  EXPECT_EQ(ep.wait_bound(), taken.port);
  EXPECT_EQ(curl(taken.port), health_response(R"({"status":"healthy","mode":"worker"})"));
}

// The old worker's side of a handover: the signal rises, the port is given up, and once
// the signal is disarmed the old worker binds it again.
TEST(HealthEndpoint, YieldsThePortWhileRaisedAndTakesItBack) {
  HealthYieldSignal signal;
  signal.request();
  EXPECT_FALSE(signal.raised()) << "an unarmed signal cannot be raised";
  signal.arm();

  HealthStatus status;
  // A fixed port is needed here: with port 0 the second bind could get another number, and taking
  // the same port back could not be checked.
  const std::uint16_t port = free_port();
  auto o = options_on(status, port);
  o.retry_interval = 20ms;
  o.yield = signal.as_yield();
  Endpoint ep(o);
  ASSERT_EQ(ep.wait_bound(), port);
  EXPECT_EQ(curl(port), health_response(R"({"status":"healthy","mode":"worker"})"));

  signal.request();
  EXPECT_TRUE(signal.raised());
  int fd = 0;
  // Connects until it is refused, for at most 400 * 5 ms = 2 s. If the listener never lets go, fd
  // keeps its last valid number and the check below fails.
  for (int i = 0; i < 400; ++i) {
    fd = connect_loopback(port);
    if (fd < 0) break;
    ::close(fd);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LT(fd, 0) << "the port was given up";
  // Longer than two retry intervals of 20 ms, so an endpoint that ignored the raised signal would
  // have bound again by now.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ep.binds(), 1) << "not bound again while the handover runs";

  signal.disarm();
  EXPECT_FALSE(signal.raised());
  EXPECT_EQ(ep.wait_bound(2), port);
  EXPECT_EQ(curl(port), health_response(R"({"status":"healthy","mode":"worker"})"));
}

// The link and the endpoint both wait on the signal: every change wakes both, whether they
// parked before it or were just about to read the flags.
TEST(HealthEndpoint, YieldSignalWakesEveryWaiterOnEachChange) {
  HealthYieldSignal signal;
  test::run([](HealthYieldSignal& s) -> rt::Awaitable<void> {
    for (int round = 0; round < 200; ++round) {
      s.arm();
      auto link = rt::spawn(s.wait_disarmed());
      auto endpoint = rt::spawn(s.wait_disarmed());
      // Waits for any change, while the two tasks above wait for the disarm alone. The request
      // must therefore wake this one and leave those two unfinished.
      auto raised = rt::spawn(s.changed());
      if (round % 2 == 0) co_await rt::sleep(1ms);  // parked before the change, or not yet
      s.request();
      // The time limit turns a lost wake-up into a failed check instead of a hang.
      const bool woke = (co_await rt::timeout(10s, raised.join())).has_value();
      EXPECT_TRUE(woke) << "round " << round;
      EXPECT_FALSE(link.is_finished()) << "still armed";
      s.disarm();
      // Joins both tasks in one awaitable, so a single 10 s limit covers the pair.
      auto join_both = [](rt::Task<> a, rt::Task<> b) -> rt::Awaitable<void> {
        co_await a.join();
        co_await b.join();
      };
      auto joined = join_both(link, endpoint);
      const bool both = co_await rt::timeout(10s, std::move(joined));
      EXPECT_TRUE(both) << "round " << round;
      // Ends at the first failed round; otherwise up to 200 rounds could each wait out their time
      // limits.
      if (!woke || !both) co_return;
    }
    // Disarmed, both waits return at once; raising is then refused.
    co_await s.wait_disarmed();
    s.request();
    EXPECT_FALSE(s.raised());
  }(signal));
}

// A client that connects and says nothing is dropped after the read deadline, and the cap
// keeps further connections waiting (not refused) until a slot frees.
TEST(HealthEndpoint, SilentClientsAreCappedAndDropped) {
  HealthStatus status;
  auto o = options_on(status);
  o.read_deadline = 300ms;
  // With one slot, the silent client below fills the endpoint, and the next client can be served
  // only after that slot is freed.
  o.max_connections = 1;
  Endpoint ep(o);
  const std::uint16_t port = ep.wait_bound();

  // Connects before curl does, so it is first in line for the only slot.
  int silent = connect_loopback(port);
  ASSERT_GE(silent, 0);
  // Answered once the silent connection's slot is freed by its deadline.
  EXPECT_EQ(curl(port), health_response(R"({"status":"healthy","mode":"worker"})"));
  char c;
  EXPECT_EQ(::read(silent, &c, 1), 0) << "the silent client got no answer, only the close";
  ::close(silent);
}

}  // namespace
}  // namespace tarn::health
