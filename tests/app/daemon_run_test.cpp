// `tarnwell-worker run` as a child process: start-up log lines, the health endpoint, the
// node-id file and shutdown by signal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/worker_process.hpp"
#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "identity/controller_address.hpp"
#include "identity/identity.hpp"
#include "support/killed_staging.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
namespace fs = std::filesystem;

// GTEST_SKIP in SetUp keeps the test body from running at all, so the bodies below start workers
// without checking for isolation themselves.
class DaemonRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
  }
};

TEST_F(DaemonRun, StartsProbesServesAndStopsOnSignal) {
  // Each signal gets a node and a worker of its own, since the worker of the first round has
  // exited by its end. A failed ASSERT leaves the whole test, so SIGINT is not tried after a fatal
  // failure with SIGTERM.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Node node;
    node.enroll();
    Worker w(node);
    ASSERT_TRUE(w.wait_log("health endpoint listening")) << w.log();
    // One copy of the log serves the field and order checks below, so they all judge the same
    // text; the shutdown line comes later and needs a new read.
    const std::string log = w.log();
    EXPECT_NE(log.find("INFO tarnwell_worker: worker starting"), std::string::npos) << log;
    for (const char* key : {"version", "build_profile", "built_at", "commit", "dirty",
                            "artifact_sha256", "protocol_revision"}) {
      EXPECT_NE(field(log, "worker starting", key), "<no field>") << key;
    }
    // A SHA-256 digest is 256 bits, and at four bits per hex digit that makes 64 characters.
    EXPECT_EQ(field(log, "worker starting", "artifact_sha256").size(), 64u);
    EXPECT_EQ(field(log, "gpu probe", "gpu_count"), "2");
    EXPECT_EQ(field(log, "gpu probe", "gpu_error"), "<no field>") << "absent on success";
    // The file is compared as a whole, so the logged id and the saved one must match to the last
    // byte.
    EXPECT_EQ(field(log, "gpu probe", "node_id"),
              test::read_text(node.dir() / "home" / ".tarnwell-node-id"));
    // find gives npos, the largest size_t, for a missing line, so a log without "gpu probe" would
    // pass here; the gpu_count check above is what catches that.
    EXPECT_LT(log.find("worker starting"), log.find("gpu probe"));

    // The path and the query make no difference: each request gets the same status document.
    for (const char* path : {"/", "/health", "/anything?x=1"}) {
      EXPECT_EQ(curl(node.health_port(), path),
                health_response(R"({"status":"healthy","mode":"worker"})"));
    }

    // A signal that arrives before its handler is installed takes the default action and kills the
    // process, which would not count as exit status 0.
    ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
    const auto sent = std::chrono::steady_clock::now();
    w.signal(sig);
    auto status = w.wait_exit(60s);
    // The duration is only printed; the one limit on the shutdown is the 60 seconds given to
    // wait_exit.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    // Has to be fatal: the next check dereferences the optional, which is empty when the worker
    // has not ended.
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 0) << w.log();
    EXPECT_NE(w.log().find("INFO tarnwell_worker: shutting down"), std::string::npos);
    std::printf("[ info ] exit %d ms after %s\n", static_cast<int>(took.count()), strsignal(sig));
  }
}

TEST_F(DaemonRun, LocalModelsFolderIsSavedIntoTheWorkerState) {
  Node node;
  node.enroll();
  Worker w(node);
  ASSERT_TRUE(w.wait_log("health endpoint listening")) << w.log();
  // Read once, without polling, so the folder has to be saved by the time the endpoint line is
  // logged.
  const std::string state = test::read_text(node.dir() / "etc" / "worker-state.json");
  // The quotes on both sides make the match cover the entire string: a longer path such as
  // ".../models/hub" would not satisfy it.
  EXPECT_NE(state.find("\"" + (node.dir() / "models").string() + "\""), std::string::npos) << state;
  EXPECT_EQ(w.log().find("could not save local models folder"), std::string::npos) << w.log();
}

// A manifest that does not parse still leaves the node on built-in defaults, but says so;
// a missing manifest (the first start) says nothing.
TEST_F(DaemonRun, UnreadableManifestIsNamedInOneWarningAndTheWorkerStarts) {
  Node node;
  node.enroll();
  const fs::path manifest = node.dir() / "etc" / "manifest.json";
  // The object is still open after the comma, so parsing fails although the file exists and can be
  // read.
  test::write_text(manifest, R"({"image":"",)");
  Worker w(node);
  ASSERT_TRUE(w.wait_log("health endpoint listening")) << w.log();
  const std::string log = w.log();
  const std::string warning = "cannot read the host manifest; starting on built-in defaults";
  const auto at = log.find(warning);
  ASSERT_NE(at, std::string::npos) << log;
  // Starting one character past the first hit skips that hit, so any result other than npos is a
  // second warning.
  EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << "one warning: " << log;
  EXPECT_EQ(field(log, warning, "path"), manifest.string());
  EXPECT_NE(field(log, warning, "error"), "<no field>");
  EXPECT_EQ(curl(node.health_port()), health_response(R"({"status":"healthy","mode":"worker"})"));

  Node first_start;
  first_start.enroll();
  Worker fresh(first_start, "fresh");
  ASSERT_TRUE(fresh.wait_log("health endpoint listening")) << fresh.log();
  // Searches for less than the full warning, so a differently worded message about the host
  // manifest fails too.
  EXPECT_EQ(fresh.log().find("host manifest"), std::string::npos) << fresh.log();
}

// A staging killed before it made its folder leaves its record alone in the hub: that record
// would claim whatever folder appears under the name, so start-up drops it before the link
// takes commands. Records beside a folder, and records of other writers, stay.
TEST_F(DaemonRun, RecordsOfStagingsKilledBeforeTheirFolderGoAtStartUp) {
  Node node;
  node.enroll();
  const fs::path hub = node.dir() / "models" / "hub";
  // Writes the ownership record alone and does not create the repo folder. The name "gone" gives
  // the folder path hub/models--org--gone and a record for org/gone.
  const auto record = [&](std::string_view name, std::string_view source) {
    const fs::path repo = hub / fmt::format("models--org--{}", name);
    test::write_text(
        cache::repo_lock_path(repo),
        cache::lock_record_json(fmt::format("org/{}", name), std::nullopt, "n", source));
    return repo;
  };
  const fs::path gone = record("gone", cache::kUnfinishedSource);
  const fs::path kept = record("kept", cache::kUnfinishedSource);
  // Writing a ref creates the repo folder, the one thing that sets "kept" apart from "gone": their
  // records have the same source.
  test::write_text(kept / "refs" / "main", "r");
  // Has no folder, just like "gone"; only its source differs, so this case shows that a missing
  // folder is not enough to drop a record.
  const fs::path imported = record("imported", "import");
  Worker w(node);
  ASSERT_TRUE(w.wait_log("health endpoint listening")) << w.log();
  EXPECT_FALSE(cache::has_repo_lock(gone));
  EXPECT_TRUE(cache::has_repo_lock(kept));
  EXPECT_TRUE(cache::has_repo_lock(imported));
  EXPECT_EQ(field(w.log(), "dropped ownership records of unfinished stagings", "count"), "1")
      << w.log();
}

// In a path-kind shared origin, which other nodes write too, start-up drops only the records
// this node's own killed stagings left: those carry the id its stagings write (the enrolled
// worker id, not the node-id file's), and another node's stay.
TEST_F(DaemonRun, ThisNodesKilledStagingsInTheSharedOriginGoAtStartUp) {
  Node node;
  node.enroll();
  const fs::path origin = node.dir() / "origin";
  fs::create_directories(origin / "hub");
  node.set("TARN_MODELS_SHARED_PATH", origin.string());
  // The writer id comes from the enrolled identity, so this load has to follow enroll().
  auto identity = identity::load_identity(node.dir() / "identity");
  ASSERT_TRUE(identity) << identity.error().to_string();
  // A fatal failure inside a helper returns only from the helper; the macro passes it on and ends
  // this test as well, so no worker starts on a half-made origin.
  ASSERT_NO_FATAL_FAILURE(test::stage_into_origin_killed_before_publication(
      origin, "org/mine", identity::node_writer_id(*identity)));
  ASSERT_NO_FATAL_FAILURE(
      test::stage_into_origin_killed_before_publication(origin, "org/theirs", "another-node"));
  Worker w(node);
  ASSERT_TRUE(w.wait_log("health endpoint listening")) << w.log();
  EXPECT_FALSE(cache::has_repo_lock(origin / "hub" / "models--org--mine"));
  EXPECT_TRUE(cache::has_repo_lock(origin / "hub" / "models--org--theirs"))
      << "another node's staging may be in progress";
  EXPECT_EQ(field(w.log(), "dropped ownership records of unfinished stagings", "count"), "1")
      << w.log();
}

// Port 0 asks the kernel for a port: the log names the one bound, which answers.
TEST_F(DaemonRun, HealthPortZeroLogsThePortBound) {
  Node node;
  node.enroll();
  node.set("TARN_WORKER_HEALTH_PORT", "0");
  Worker w(node);
  ASSERT_TRUE(w.wait_log("health endpoint listening")) << w.log();
  const std::string port = field(w.log(), "health endpoint listening", "port");
  ASSERT_NE(port, "0") << w.log();
  // Without this check std::stoi below would throw on the placeholder text instead of reporting a
  // missing field.
  ASSERT_NE(port, "<no field>") << w.log();
  EXPECT_EQ(curl(static_cast<std::uint16_t>(std::stoi(port))),
            health_response(R"({"status":"healthy","mode":"worker"})"));
}

TEST_F(DaemonRun, NodeWithoutIdentityReportsAwaitingEnrollment) {
  // No enroll() call, so the node has no identity; the worker still starts and answers as healthy,
  // with only the mode changed.
  Node node;
  node.set("TARN_CONTROLLER_URLS", "wss://127.0.0.1:1");
  Worker w(node);
  ASSERT_TRUE(w.wait_log("health endpoint listening")) << w.log();
  EXPECT_EQ(curl(node.health_port()),
            health_response(R"({"status":"healthy","mode":"awaiting_enrollment"})"));
}

TEST_F(DaemonRun, NodeIdFileIsReusedOnTheNextStart) {
  Node node;
  node.enroll();
  std::string first;
  // Both rounds use the same Node, so the second worker finds the home folder as the first one
  // left it.
  for (int round = 0; round < 2; ++round) {
    Worker w(node, "run" + std::to_string(round));
    ASSERT_TRUE(w.wait_log("gpu probe")) << w.log();
    const std::string id = field(w.log(), "gpu probe", "node_id");
    if (round == 0) {
      first = id;
    } else {
      EXPECT_EQ(id, first);
    }
    // Checked in both rounds against the first id, so a second start that rewrote the file with
    // other content would fail.
    EXPECT_EQ(test::read_text(node.dir() / "home" / ".tarnwell-node-id"), first)
        << "the whole content, no newline";
    // SIGKILL cannot be handled, so the id must already be on disk without any help from an
    // orderly shutdown; waiting for the exit keeps the two runs from overlapping.
    w.signal(SIGKILL);
    w.wait_exit();
  }
}

TEST_F(DaemonRun, NodeIdVariableIsUsedAsSet) {
  Node node;
  node.enroll();
  node.set("NODE_ID", "rack4-node2");
  Worker w(node);
  ASSERT_TRUE(w.wait_log("gpu probe")) << w.log();
  EXPECT_EQ(field(w.log(), "gpu probe", "node_id"), "rack4-node2");
  // An id taken from the variable is not saved to the file either.
  EXPECT_FALSE(fs::exists(node.dir() / "home" / ".tarnwell-node-id"));
}

TEST_F(DaemonRun, StartUpRefusalsEndWithExitOne) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enrolled;
    std::string err;  // a line of standard error
  };
  const std::string bad_url = "wss://127.0.0.1:1/some/path";
  // The expected text is built from the validator's own error, so the test follows its wording;
  // the ASSERT makes sure there is an error to read.
  auto rejected = identity::validate_controller_url(bad_url);
  ASSERT_FALSE(rejected.has_value());
  // In the first case the list's first URL has no path and only the second is the rejected one, so
  // a single bad entry is enough to refuse the start.
  for (const Case& c : std::vector<Case>{
           {"rejected controller URL",
            {{"TARN_CONTROLLER_URLS", "wss://127.0.0.1:1, " + bad_url}},
            true,
            "[worker] " + rejected.error().to_string() + "\n"},
           {"self-enroll file without a controller",
            {{"TARN_SELF_ENROLL_FILE", "/nonexistent/enroll-token"}},
            false,
            "[worker] config: TARN_SELF_ENROLL_FILE requires a controller URL in "
            "TARN_CONTROLLER_URLS\n"},
           {"not enrolled and nowhere to look",
            {{"DISCOVERY_ENABLED", "false"}},
            false,
            "[worker] config: worker is not enrolled and LAN discovery is disabled\n"},
       }) {
    SCOPED_TRACE(c.name);
    Node node;
    if (c.enrolled) node.enroll();
    for (const auto& [k, v] : c.env) node.set(k, v);
    Worker w(node);
    auto status = w.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // The newline at the end of the expected text pins the end of the message: extra words after
    // it would fail the check.
    EXPECT_NE(w.log().find(c.err), std::string::npos) << w.log();
  }
}

TEST_F(DaemonRun, UnreadableIdentityEndsStartUp) {
  Node node;
  // This is well-formed JSON with a number as worker_id, so the refusal has to come from the
  // field, and the error has to name it.
  test::write_text(node.dir() / "identity" / "identity.json", "{\"worker_id\": 5}");
  Worker w(node);
  auto status = w.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(w.log().find("[worker] "), std::string::npos) << w.log();
  EXPECT_NE(w.log().find("worker_id"), std::string::npos) << w.log();
}

TEST_F(DaemonRun, TakenHealthPortDisablesOnlyTheEndpoint) {
  Node node;
  node.enroll();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is taken before the worker starts, and the socket stays open until after the worker's
  // exit, so the port cannot become free in between.
  a.sin_port = htons(node.health_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Worker w(node);
  EXPECT_TRUE(w.wait_log("health port unavailable, endpoint disabled")) << w.log();
  ASSERT_TRUE(w.wait_signal_handlers()) << w.log();
  w.signal(SIGTERM);
  // Status 0 sets this case apart from the start-up refusals, which end with 1.
  EXPECT_EQ(w.wait_exit(), 0) << "the worker itself keeps running until asked to stop";
  ::close(holder);
}

}  // namespace
}  // namespace tarn::app
