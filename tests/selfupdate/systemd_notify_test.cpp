// The notify socket stand-in of tests/support receives what the worker sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util.hpp"
#include "selfupdate/handover/systemd.hpp"
#include "support/notify_receiver.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

using test::NotifyReceiver;
using Datagram = test::NotifyDatagram;

// Environment variables belong to the whole process, so each test starts with both unset and sets
// what it needs. A NotifyReceiver must export its own address in NOTIFY_SOCKET, since the tests
// that use one receive datagrams without setting the variable themselves.
class SystemdNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(kNotifySocketVar);
    ::unsetenv(kInvocationIdVar);
  }
  // Clearing again afterwards keeps a socket value or a systemd marking from reaching tests of
  // other suites in the same process.
  void TearDown() override { SetUp(); }
};

TEST_F(SystemdNotify, StatusWithoutSocketIsANoOp) {
  EXPECT_TRUE(notify_systemd_status("Worker connected"));
}

TEST_F(SystemdNotify, StatusReachesThePathAndTheAbstractSocket) {
  // A unix socket address is either a file-system path or a name in the kernel's abstract
  // namespace, which leaves no file behind. The worker has to handle both forms of the variable.
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifyReceiver receiver(abstract);
    ASSERT_TRUE(notify_systemd_status("Protocol compatible; worker connected"));
    auto d = receiver.receive();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->text, "STATUS=Protocol compatible; worker connected");
    EXPECT_TRUE(connect_notify_socket(receiver.value()).has_value());
  }
}

// In the notify protocol a line feed separates assignments, so "two\nlines" would reach the
// manager as STATUS=two followed by a second line of its own. The text is refused rather than cut
// or escaped, even when the line feed is the last character.
TEST_F(SystemdNotify, StatusRefusals) {
  NotifyReceiver receiver;
  for (const char* text : {"two\nlines", "trailing line feed\n", "carriage\rreturn"}) {
    auto r = notify_systemd_status(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "systemd status must be one line");
  }
  EXPECT_FALSE(receiver.receive(50).has_value());  // nothing was sent

  ::setenv(kNotifySocketVar, "/tmp/\xff\xfe", 1);
  // The bytes 0xff and 0xfe occur in no UTF-8 text, so the error concerns the encoding and not a
  // failed connection.
  auto bad = notify_systemd_status("ok");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "NOTIFY_SOCKET is not valid UTF-8");

  test::TempDir dir;
  ::setenv(kNotifySocketVar, (dir / "nobody-listens").c_str(), 1);
  // The directory is new and holds no such file, so connecting gives ENOENT. The status call
  // reports this under its own prefix, while connect_notify_socket called directly names the
  // connect step.
  auto lost = notify_systemd_status("ok");
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().to_string().starts_with("send systemd status notification: "));
  auto refused = connect_notify_socket((dir / "nobody-listens").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "connect systemd notify socket: No such file or directory (os error 2)");
}

TEST_F(SystemdNotify, MainPidIsAcknowledgedThroughTheBarrier) {
  NotifyReceiver receiver;
  std::optional<Datagram> first, second;
  // The transfer blocks until its barrier is acknowledged, so the receiving side needs its own
  // thread. With both on one thread the call could only run into its time limit.
  std::thread manager([&] {
    first = receiver.receive();
    second = receiver.receive();
    // The service manager closes its copy once it has processed the messages.
    if (second) {
      // Descriptors passed over a socket are duplicates owned by the receiver. The sender sees end
      // of file on its pipe only when these copies are closed too, and that end of file is the
      // acknowledgement.
      for (int fd : second->fds) ::close(fd);
    }
  });
  auto r = notify_systemd_mainpid(4242);
  // The join comes before any check because the thread writes both datagrams without a lock, and
  // because a fatal assertion that left a joinable std::thread behind would terminate the process.
  manager.join();
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "MAINPID=4242\nSTATUS=Worker handover generation active");
  EXPECT_TRUE(first->fds.empty());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->text, "BARRIER=1");
  // The barrier message of the notify protocol carries exactly one descriptor, the one whose
  // closing is waited for.
  EXPECT_EQ(second->fds.size(), 1u);
}

// Only end of file on the barrier pipe counts as an acknowledgement. A pipe that stays open ends
// in the time limit, and a byte arriving on it is an error of its own.
TEST_F(SystemdNotify, BarrierFailures) {
  struct Case {
    const char* name;
    bool write_byte;
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"kept open", false, "systemd did not acknowledge the MainPID notification within 5s"},
           {"answered with data", true, "systemd barrier pipe returned unexpected data"}}) {
    SCOPED_TRACE(c.name);
    NotifyReceiver receiver;
    std::vector<int> held;
    std::thread manager([&] {
      receiver.receive();
      // The descriptors are stored and not closed, which keeps the pipe open for as long as the
      // call waits.
      if (auto barrier = receiver.receive()) held = barrier->fds;
      if (c.write_byte && !held.empty()) {
        EXPECT_EQ(::write(held[0], "x", 1), 1);
      }
    });
    // The acknowledgement limit is scaled down; the text names the production limit.
    auto r =
        notify_systemd_mainpid(::getpid(), std::chrono::milliseconds(c.write_byte ? 5000 : 200));
    manager.join();
    // Closed after the call has returned, but before the assertions, which could leave the test
    // early and leak the descriptors.
    for (int fd : held) ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST_F(SystemdNotify, MainPidOutsideAndInsideSystemdWithoutSocket) {
  EXPECT_TRUE(notify_systemd_mainpid(::getpid()));  // not under systemd: nothing to do
  ::setenv(kInvocationIdVar, "0123", 1);
  // INVOCATION_ID alone marks the process as started by systemd. The missing socket is then an
  // error, where without the marking the same call succeeds.
  auto r = notify_systemd_mainpid(::getpid());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "systemd did not expose NOTIFY_SOCKET; reinstall the unit with NotifyAccess=all");
}

// The MainPID transfer connects as the readiness check does: a relative or empty value is a
// file-system path that nothing listens on, and the transfer fails to connect.
TEST_F(SystemdNotify, MainPidConnectsThroughTheSameConnectionAsTheReadinessCheck) {
  // For the transfer a set but empty variable is not the same as an unset one: it is tried as an
  // address and fails.
  for (const char* value : {"relative/notify.sock", ""}) {
    SCOPED_TRACE(value);
    ::setenv(kNotifySocketVar, value, 1);
    auto r = notify_systemd_mainpid(::getpid(), std::chrono::milliseconds(200));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().to_string().starts_with("connect systemd notify socket: "))
        << r.error().to_string();
    auto probe = connect_notify_socket(value);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().to_string(), r.error().to_string());
  }
}

TEST_F(SystemdNotify, ReadinessWithoutSystemdAndWithBrokenSockets) {
  auto outside = test::run(systemd_handover_readiness_async());
  EXPECT_FALSE(outside.required);
  EXPECT_TRUE(outside.ready);
  EXPECT_EQ(outside.detail,
            "worker is not supervised by systemd; MainPID transfer is not required");
  // The "require" form turns the report into success or error: not required passes, and a report
  // that is not ready gives its detail as the error text.
  EXPECT_TRUE(test::run(require_systemd_handover_readiness_async()));

  ::setenv(kInvocationIdVar, "0123", 1);
  auto no_socket = test::run(systemd_handover_readiness_async());
  EXPECT_TRUE(no_socket.required);
  EXPECT_FALSE(no_socket.ready);
  ::setenv(kNotifySocketVar, "", 1);
  // The readiness check catches the empty value before connecting and has a message for it, unlike
  // the transfer, which reports a connect error.
  EXPECT_EQ(test::run(systemd_handover_readiness_async()).detail,
            "systemd exposed an empty NOTIFY_SOCKET");
  auto refused = test::run(require_systemd_handover_readiness_async());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "systemd exposed an empty NOTIFY_SOCKET");
}

// Under systemd, with the test's own cgroup file and systemctl stand-in: the unit is asked
// for its NotifyAccess, and a relative NOTIFY_SOCKET fails the check with the very connect
// error the MainPID transfer gives.
TEST_F(SystemdNotify, ReadinessUnderSystemdAsksTheUnitAndConnectsLikeTheTransfer) {
  test::TempDir dir;
  test::write_text(dir / "cgroup", "1:name=systemd:/\n0::/system.slice/tarnwell-worker.service\n");
  // Builds a script that records its arguments in "args" and then runs the given body as its
  // answer. The owner's execute bit is needed for it to be started as a program.
  const auto stand_in = [&](const std::string& name, const std::string& body) {
    const auto path = dir / name;
    test::write_text(path, "#!/bin/sh\necho \"$@\" > '" + (dir / "args").string() + "'\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const SystemdProbe all{dir / "cgroup", stand_in("all", "echo all\n")};
  ::setenv(kInvocationIdVar, "0123", 1);
  {
    NotifyReceiver receiver;
    const auto r = test::run(systemd_handover_readiness_async(all));
    EXPECT_TRUE(r.required);
    EXPECT_TRUE(r.ready) << r.detail;
    // The unit name in the arguments comes from the last path component of the "0::" line in the
    // cgroup file.
    EXPECT_EQ(test::read_text(dir / "args"),
              "show --property=NotifyAccess --value tarnwell-worker.service\n");
  }

  ::setenv(kNotifySocketVar, "relative/notify.sock", 1);
  const auto relative = test::run(systemd_handover_readiness_async(all));
  EXPECT_FALSE(relative.ready);
  EXPECT_TRUE(relative.detail.starts_with("connect systemd notify socket: ")) << relative.detail;
  const auto sent = notify_systemd_mainpid(::getpid(), std::chrono::milliseconds(200));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(relative.detail, sent.error().to_string());

  struct Case {
    SystemdProbe probe;
    std::string detail;
  };
  // NOTIFY_SOCKET still holds the relative path here, so a connection would fail as well. Getting
  // these details instead shows that the unit is examined before the socket is tried.
  for (const Case& c : std::initializer_list<Case>{
           {{dir / "cgroup", stand_in("main", "echo main\n")},
            "systemd unit tarnwell-worker.service has NotifyAccess=main; reinstall it with "
            "NotifyAccess=all"},
           {{dir / "cgroup", stand_in("fails", "echo 'Unit not loaded.' >&2\nexit 1\n")},
            "cannot inspect NotifyAccess for systemd unit tarnwell-worker.service: Unit not "
            "loaded."},
           {{dir / "absent", stand_in("unused", "echo all\n")},
            "cannot determine the worker systemd unit from /proc/self/cgroup"}}) {
    SCOPED_TRACE(c.detail);
    const auto r = test::run(systemd_handover_readiness_async(c.probe));
    EXPECT_FALSE(r.ready);
    EXPECT_EQ(r.detail, c.detail);
  }
}

TEST(SystemdUnit, UnitIsTheFirstServiceComponentOfTheCgroup) {
  EXPECT_EQ(unit_from_cgroup("0::/system.slice/tarnwell-worker.service\n"),
            std::optional<std::string>("tarnwell-worker.service"));
  // A service in the middle of a path does not count: "a.service/sub" ends in "sub", so that line
  // is passed over and the next one yields b.service.
  EXPECT_EQ(unit_from_cgroup("1:name=x:/user.slice\n0::/system.slice/a.service/sub\n"
                             "0::/system.slice/b.service\n"),
            std::optional<std::string>("b.service"));
  EXPECT_FALSE(unit_from_cgroup("0::/\n").has_value());
}

}  // namespace
}  // namespace tarn::selfupdate
