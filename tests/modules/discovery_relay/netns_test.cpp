// A true broadcast between two network namespaces joined by a veth pair, both made by the
// test: the relay runs in one, the probes in the other, each in a child process re-executed
// from this binary inside its namespace. Nothing is sent on the host's own network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "discovery/discovery.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::discovery_relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks that a relay answers a discovery broadcast sent from another network namespace. The
// parent test builds the namespaces and runs this binary again inside each, passing the role, a
// shared directory and its own namespace id through the environment. The processes then meet
// through files in that directory: the relay writes "ready" once it is configured, the probe
// writes "result", and the parent writes "stop" before it reaps the relay and compares. Without
// those variables the two child tests skip themselves.
constexpr std::uint16_t kPort = 48700;
constexpr std::string_view kRelayAddress = "10.231.7.1";
constexpr std::string_view kProbeAddress = "10.231.7.2";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Device and inode of the namespace file identify a namespace, so two processes in the same one
// get the same text. Empty when the stat fails.
std::string network_namespace_id() {
  struct stat st = {};
  if (::stat("/proc/self/ns/net", &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The broadcast code must never run in the namespace the test was started in (the host's):
// the parent hands its own namespace down and the child checks it has left it.
bool in_private_network_namespace() {
  // An id missing on either side counts as not private, so the child stops before it sends
  // anything.
  const std::string here = network_namespace_id();
  const std::string parent = env_or_empty("TARN_DISC_NETNS_PARENT");
  return !here.empty() && !parent.empty() && here != parent;
}

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  return tarn::test::eventually([&] { return fs::exists(p); }, limit, 20ms);
}

// A file that does not exist reads as "", so a missing result shows up as a failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  // Written under another name and then renamed, so a process polling for the file never finds it
  // half written. The temporary stream closes at the end of its statement, before the rename.
  const fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp) << text;
  fs::rename(tmp, p);
}

// Returns the raw status of std::system, so callers only compare it with 0.
int sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string controller_line(const std::optional<discovery::DiscoveredController>& d) {
  if (!d) return "none";
  return d->host + " " + std::to_string(d->mtls_port) + " " + d->spki_pin + " " +
         std::string(discovery::to_string(d->enrollment_mode));
}

// Two namespaces and the veth pair between them; removed with the guard.
class NamespacePair {
 public:
  // The process id keeps test runs on one machine from colliding over names.
  NamespacePair()
      : a_("tarn-disc-" + std::to_string(::getpid()) + "-a"),
        b_("tarn-disc-" + std::to_string(::getpid()) + "-b") {}
  // Also runs after create() stopped halfway; deleting a namespace that was never made just fails.
  // The veth pair disappears with its namespaces.
  ~NamespacePair() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  // Empty on success, else the step that failed.
  std::string create() {
    if (sh("ip netns add " + a_) != 0) return "ip netns add";
    if (sh("ip netns add " + b_) != 0) return "ip netns add (second)";
    // Both ends are created inside the namespaces, and the shared /24 lets them reach each other
    // directly. The order counts: a route through vb can be added only once vb is up.
    const std::vector<std::string> steps = {
        "ip -n " + a_ + " link add va type veth peer name vb netns " + b_,
        "ip -n " + a_ + " addr add " + std::string(kRelayAddress) + "/24 dev va",
        "ip -n " + b_ + " addr add " + std::string(kProbeAddress) + "/24 dev vb",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " link set va up",
        "ip -n " + b_ + " link set vb up",
        // The limited broadcast needs a route to leave by; inside B that is the veth.
        "ip -n " + b_ + " route add default dev vb",
    };
    for (const auto& s : steps) {
      if (sh(s) != 0) return s;
    }
    return {};
  }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
};

// The namespace id and the binary's path are worked out here, in the parent; inside the child
// command /proc/self/exe would name another program. The role doubles as the test name, so "Relay"
// selects DiscoveryNetnsChild.Relay.
std::string child_command(const std::string& ns, const std::string& role, const fs::path& dir) {
  return "ip netns exec " + ns + " env TARN_DISC_NETNS_ROLE=" + role +
         " TARN_DISC_NETNS_DIR=" + dir.string() +
         " TARN_DISC_NETNS_PARENT=" + network_namespace_id() + " " +
         fs::read_symlink("/proc/self/exe").string() + " --gtest_filter=DiscoveryNetnsChild." +
         role;
}

TEST(DiscoveryBroadcastInNamespaces, RelayInOneAnswersTheBroadcastOfTheOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
  NamespacePair pair;
  if (auto failed = pair.create(); !failed.empty()) {
    GTEST_SKIP() << "network namespaces are not allowed here (" << failed << "); skipped";
  }
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);

  const std::string relay_cmd = child_command(pair.a(), "Relay", dir.path()) + " >/dev/null 2>&1";
  const pid_t relay = ::fork();
  ASSERT_GE(relay, 0);
  // The child must not return into the test: _exit skips the destructors that would delete the
  // namespaces and the directory the parent still uses.
  if (relay == 0) {
    ::execl("/bin/sh", "sh", "-c", relay_cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // No assertion until the relay has been reaped, since an early return would leave it running in
  // its namespace.
  const bool ready = wait_for_file(dir / "ready", 30s);
  std::string relay_reply = ready ? read_file(dir / "ready") : "";
  int probe_status = -1;
  if (ready) {
    probe_status =
        std::system((child_command(pair.b(), "Probe", dir.path()) + " >/dev/null 2>&1").c_str());
  }
  // Written even when the relay was not ready in time, so that one starting late still ends and
  // waitpid returns.
  write_file(dir / "stop", "stop");
  int status = 0;
  ::waitpid(relay, &status, 0);

  ASSERT_TRUE(ready) << "the relay child did not start";
  EXPECT_EQ(relay_reply, R"({"enabled":true,"discoveryPort":48700,"active":true,"error":null})");
  EXPECT_EQ(probe_status, 0);
  // The detected host is the relay's address on the veth facing the querier.
  const std::string want = std::string(kRelayAddress) + " 9443 pin-ns approval";
  EXPECT_EQ(read_file(dir / "result"),
            "collecting: " + want + "\nfirst: " + want + "\ndirected: " + want + "\n");
}

TEST(DiscoveryNetnsChild, Relay) {
  const std::string dir = env_or_empty("TARN_DISC_NETNS_DIR");
  if (env_or_empty("TARN_DISC_NETNS_ROLE") != "Relay" || dir.empty()) {
    GTEST_SKIP() << "the relay side of the namespace test; runs only as its child";
  }
  ASSERT_TRUE(in_private_network_namespace());
  rt::Runtime runtime(2, 4);
  auto module = std::make_shared<DiscoveryRelayModule>();
  auto tasks = module->start(nullptr);
  // hostDetected is set, so the answers must carry the relay's veth address and not
  // "configured.example".
  json::Object config{{"enabled", true},
                      {"cluster", "lab"},
                      {"host", "configured.example"},
                      {"hostDetected", true},
                      {"mtlsPort", 9443},
                      {"spkiPin", "pin-ns"},
                      {"enrollmentMode", "approval"},
                      {"directedAuthorities", json::Array{}},
                      {"discoveryPort", kPort}};
  auto handled = module->handle_lan_discovery_config(kConfigCommand, config);
  auto reply = runtime.block_on(std::move(handled));
  // Written only after the reply, so the parent starts the probe against a configured relay. An
  // error lands in the same file and fails the parent's comparison.
  write_file(fs::path(dir) / "ready", reply ? json::write(*reply) : reply.error().to_string());
  // The limit ends this child even if the parent dies without writing the file.
  EXPECT_TRUE(wait_for_file(fs::path(dir) / "stop", 60s));
  // Each task is joined before the module and the runtime go out of scope.
  for (auto& t : tasks) runtime.block_on(t.abort_and_join());
}

TEST(DiscoveryNetnsChild, Probe) {
  const std::string dir = env_or_empty("TARN_DISC_NETNS_DIR");
  // A skipped test exits with 0, so the exit status alone does not show that the probe ran; the
  // result file does.
  if (env_or_empty("TARN_DISC_NETNS_ROLE") != "Probe" || dir.empty()) {
    GTEST_SKIP() << "the probe side of the namespace test; runs only as its child";
  }
  ASSERT_TRUE(in_private_network_namespace());
  rt::Runtime runtime(2, 4);
  // The real targets: the limited broadcast address and this namespace's 127.0.0.1.
  auto collect = discovery::broadcast_lan_discovery(2s, "lab", kPort, discovery::kCollecting);
  auto all = runtime.block_on(std::move(collect));
  auto first_probe = discovery::broadcast_lan_discovery(5s, "lab", kPort, discovery::kFirstAnswer);
  auto first = runtime.block_on(std::move(first_probe));
  // The authority carries the relay's mTLS port, 9443, while the query itself is given the
  // discovery port, 48700.
  auto directed_probe = discovery::probe_lan_discovery(
      5s, "lab", {"wss://" + std::string(kRelayAddress) + ":9443"}, kPort);
  auto directed = runtime.block_on(std::move(directed_probe));
  // An empty collection leaves "collecting:" bare, while a missing single answer is written as
  // "none".
  std::string out = "collecting:";
  for (const auto& d : all) out += " " + controller_line(d);
  out += "\nfirst: " + controller_line(first) + "\ndirected: " + controller_line(directed) + "\n";
  write_file(fs::path(dir) / "result", out);
}

}  // namespace
}  // namespace tarn::modules::discovery_relay
