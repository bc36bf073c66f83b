// The application health probe: the port rule, single HTTP attempts against loopback
// servers, and whole probes of real containers on an engine that runs, with its default
// bridge, inside a network namespace of the test's own.
#include "apps/health_probe.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "apps/docker_cli.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/loopback_http.hpp"

namespace tarn::apps {
namespace {

using namespace std::chrono_literals;

manifest::Manifest app_manifest(std::string mode, std::string network,
                                std::map<std::string, std::string> env) {
  manifest::Manifest m;
  m.image = test::kBusyboxImage;
  m.mode = std::move(mode);
  m.network_mode = std::move(network);
  m.env = std::move(env);
  return m;
}

TEST(AppHealthPort, WorkerModeAndApplicationPorts) {
  struct Case {
    std::string mode;
    std::map<std::string, std::string> env;
    std::uint16_t port;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"worker", {}, 8001},
                                   {"worker", {{"TARN_PORT", "9000"}}, 8001},
                                   {"worker", {{"TARN_WORKER_HEALTH_PORT", "8101"}}, 8101},
                                   {"worker", {{"TARN_WORKER_HEALTH_PORT", " 8101"}}, 8001},
                                   {"Worker", {}, 8080},
                                   {"controller", {{"TARN_PORT", "9000"}, {"PORT", "9001"}}, 9000},
                                   {"controller", {{"TARN_PORT", "x"}, {"PORT", "9001"}}, 9001},
                                   {"controller", {{"TARN_PORT", "70000"}}, 8080},
                                   {"controller", {{"PORT", "9001 "}}, 8080}}) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(app_health_port(app_manifest(c.mode, "host", c.env)), c.port);
  }
}

// A loopback server answering every connection with the given pieces, a pause between them
// long enough that a reader on a loaded machine still gets the first piece alone.
class PiecewiseServer {
 public:
  explicit PiecewiseServer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    fd_ = test::listen_tcp(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(1s);
          (void)::send(c, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~PiecewiseServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  std::vector<std::string> pieces_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HttpHealthAttempt, StatusLinesAndFailures) {
  PiecewiseServer ok({"HTTP/1.0 200 OK\r\n\r\nok"});
  EXPECT_EQ(http_health_attempt("127.0.0.1", ok.port()),
            (ProbeResult{true, "HTTP 200 on 127.0.0.1:" + std::to_string(ok.port()) + "/health"}));
  PiecewiseServer busy({"HTTP/1.1 503 Service Unavailable\r\n\r\n"});
  EXPECT_EQ(
      http_health_attempt("127.0.0.1", busy.port()),
      (ProbeResult{false, "HTTP 503 on 127.0.0.1:" + std::to_string(busy.port()) + "/health"}));
  PiecewiseServer split({"HTTP/1.0", " 200 OK\r\n\r\n"});
  EXPECT_EQ(http_health_attempt("127.0.0.1", split.port()),
            (ProbeResult{false, "could not parse HTTP status line"}));
  PiecewiseServer garbage({"hello\r\n"});
  EXPECT_EQ(http_health_attempt("127.0.0.1", garbage.port()).detail,
            "could not parse HTTP status line");

  EXPECT_EQ(http_health_attempt("fe80::1", 8080).detail,
            "bad address fe80::1:8080: invalid socket address syntax");
  EXPECT_EQ(http_health_attempt("no.such.host", 8080).detail,
            "bad address no.such.host:8080: invalid socket address syntax");
  const std::uint16_t closed = test::free_port();
  EXPECT_EQ(http_health_attempt("127.0.0.1", closed).detail,
            "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused (os error 111)");
}

constexpr ProbeTimings kShortProbe{std::chrono::seconds(4), std::chrono::milliseconds(250)};
// For a probe that ends with a verdict (an answer, docker's healthcheck, an exit): the
// deadline only bounds a hang.
constexpr ProbeTimings kVerdictProbe{std::chrono::seconds(60), std::chrono::milliseconds(250)};
// A crash-looping container reads as failed only once a probe catches it restarting. Each
// probe that finds the container's address gone waits out the 2 s connect limit, so 4 s
// gave two looks; on a loaded machine, where the container spends longer starting, both
// could find it running. Docker doubles its wait between restarts, so within 20 s the
// container spends most of its time restarting; 12 s still let every look of a probe on two
// CPUs under a CPU-bound load find it running (each look is a docker client run there).
constexpr ProbeTimings kCrashLoopProbe{std::chrono::seconds(20), std::chrono::milliseconds(250)};

TEST(ProbeAppHealthInNetns, RealContainersInAPrivateNetwork) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  if (test::rerun_in_private_netns()) return;
  test::DockerEngine engine(test::EngineOptions{"10.213.7.1/24"});
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  test::DockerCli cli(engine);
  const std::string image = test::kBusyboxImage;
  const std::string serve = " sh -c 'mkdir -p /www && echo ok > /www/health && exec httpd -f -p ";
  // A persistent listener: every connection gets the status line at once.
  const std::string serve_503 =
      " nc -ll -p 8080 -e printf 'HTTP/1.0 503 Service Unavailable\\r\\n\\r\\n'";

  PiecewiseServer split({"HTTP/1.0", " 200 OK\r\n\r\n"});
  struct Case {
    std::string name;
    std::string run;  // docker run options and command
    manifest::Manifest manifest;
    bool healthy;
    std::string detail;  // "{ip}" stands for the container's address
    bool prefix_only = false;
    ProbeTimings timings = kShortProbe;
    // The port the container serves on, waited for before the probe: the probe's verdict
    // on a server still starting is not what the case is about.
    std::uint16_t listens = 0;
    // Docker's healthcheck has passed before the probe, for the same reason.
    bool checked_first = false;
    // Docker has restarted the container this often before the probe: it doubles its wait
    // between restarts (from 100 ms), so after six the container spends most of its time
    // restarting (6.4 s and more between starts), and even the few looks of a probe on a
    // loaded machine catch it there.
    int restarted_first = 0;
  };
  const std::string host_port = std::to_string(split.port());
  const std::vector<Case> cases = {
      {"web", image + serve + "8080 -h /www'", app_manifest("app", "bridge", {}), true,
       "HTTP 200 on {ip}:8080/health", false, kVerdictProbe, 8080},
      {"checked", "--health-cmd true --health-interval 1s " + image + " /loop",
       app_manifest("app", "bridge", {}), true, "docker healthcheck: healthy", false, kVerdictProbe,
       0, true},
      {"busy", image + serve_503, app_manifest("app", "bridge", {}), true,
       "running but health probe inconclusive (HTTP 503 on {ip}:8080/health); accepted as up",
       false, kShortProbe, 8080},
      {"crashing", "--restart always " + image + " sh -c 'exit 1'",
       app_manifest("app", "bridge", {}), false, "timed out after 20s (", true, kCrashLoopProbe, 0,
       false, 6},
      {"leaving", image + " sh -c 'sleep 1; exit 3'", app_manifest("app", "bridge", {}), false,
       "container exited (status: exited)", false, kVerdictProbe},
      {"worker", image + serve + "8001 -h /www'",
       app_manifest("worker", "bridge", {{"TARN_PORT", "8080"}}), true,
       "HTTP 200 on {ip}:8001/health", false, kVerdictProbe, 8001},
      {"hostnet", "--network host " + image + " /loop",
       app_manifest("app", "host", {{"TARN_PORT", host_port}}), true,
       "running but health probe inconclusive (could not parse HTTP status line); accepted as "
       "up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(engine.docker("run -d --name " + c.name + " " + c.run), 0);
    const auto ip = inspect_container_state(c.name).ip;
    if (c.listens != 0) {
      ASSERT_TRUE(ip);
      ASSERT_TRUE(test::wait_until_listening(*ip, c.listens)) << *ip << ":" << c.listens;
    }
    for (int i = 0; c.restarted_first > 0 && i < 1200; ++i) {
      const std::string count = engine.docker_output("inspect -f '{{.RestartCount}}' " + c.name);
      if (std::atoi(count.c_str()) >= c.restarted_first) break;
      std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; c.checked_first && i < 1200; ++i) {
      if (inspect_container_state(c.name).health == "healthy") break;
      std::this_thread::sleep_for(50ms);
    }
    const ProbeResult r = probe_app_health(c.manifest, c.name, c.timings);
    std::string want = c.detail;
    if (const auto at = want.find("{ip}"); at != std::string::npos) {
      ASSERT_TRUE(ip);
      EXPECT_TRUE(ip->starts_with("10.213.7.")) << *ip;
      want.replace(at, 4, *ip);
    }
    EXPECT_EQ(r.healthy, c.healthy) << r.detail;
    if (c.prefix_only) {
      EXPECT_TRUE(r.detail.starts_with(want)) << r.detail;
    } else {
      EXPECT_EQ(r.detail, want);
    }
    engine.docker("rm -f " + c.name);
  }
}

}  // namespace
}  // namespace tarn::apps
