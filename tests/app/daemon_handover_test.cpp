// `tarnwell-worker run` handing the node over to its replacement with the data gateway on:
// the test controller sends cmd:worker_self_update naming a release (the test-key build with
// a trailer, so that the swap shows) that a loopback file server offers, signed by the real
// minisign; the worker starts the replacement beside itself. The controller then either
// authorises the drain, and the replacement takes the node over, or aborts, and the old
// worker keeps it. A datagram socket stands in for the service manager's notifications.
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/build_info.hpp"
#include "app/command_response_wait.hpp"
#include "app/worker_process.hpp"
#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "core/json.hpp"
#include "identity/enrollment.hpp"
#include "identity/identity.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/update.hpp"
#include "selfupdate/update_marker.hpp"
#include "support/controller/test_controller.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/eventually.hpp"
#include "support/file_server/file_server.hpp"
#include "support/killed_staging.hpp"
#include "support/notify_receiver.hpp"
#include "support/runtime_fixture.hpp"
#include "support/same_content.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using namespace worker_test;
using test::wait_for_response;

constexpr const char* kNewBuild = "29991231235959-fedcba9876543210fedcba9876543210fedcba98";
constexpr std::size_t kOldSession = 0;
constexpr std::size_t kReplacementSession = 1;
// Every wait is for a state or an event, and this limit only bounds a hang: two workers
// start, hash their large executables and connect, beside other tests on a loaded machine.
constexpr auto kLong = 240s;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kLong) {
  return tarn::test::eventually(done, limit, 20ms);
}

bool running(pid_t pid) {
  // A zombie has a /proc entry too; its state letter is Z.
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

// The payloads of the events of one type the worker sent on a session.
std::vector<json::Value> events(const test::TestController& ctl, std::string_view type,
                                std::size_t session) {
  std::vector<json::Value> out;
  for (const auto& f : ctl.frames(session)) {
    auto v = json::parse(f.data);
    if (!v || !v->is_object() || !v->as_object().contains("payload")) continue;
    if (v->at("type") == json::Value(type)) out.push_back(v->at("payload"));
  }
  return out;
}

// The exit status of a process that is not the test's child: the replacement is the old
// worker's, which reaps it and keeps the status to itself. A tracer hears of the exit first;
// every signal passes on unchanged. Only the thread that attached may wait, so one thread
// does both.
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid), thread_([this] { watch(); }) {}
  ~ExitWatch() {
    if (thread_.joinable()) {
      if (status_.wait_for(0s) != std::future_status::ready) ::kill(pid_, SIGKILL);
      thread_.join();
    }
  }
  bool attached() const { return attached_.get(); }
  // The wait status once the process has ended, nothing before `limit` passes.
  std::optional<int> status(std::chrono::milliseconds limit) const {
    if (status_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return status_.get();
  }

 private:
  void watch() {
    const bool ok = ::ptrace(PTRACE_SEIZE, pid_, nullptr, PTRACE_O_TRACEEXIT) == 0;
    attached_promise_.set_value(ok);
    if (!ok) {
      ended_.set_value(-1);
      return;
    }
    int st = 0;
    for (;;) {
      if (::waitpid(pid_, &st, __WALL) < 0) {
        ended_.set_value(-1);
        return;
      }
      if (WIFEXITED(st) || WIFSIGNALED(st)) break;
      // An exit or group stop goes on as it was; a signal is delivered as it would have been.
      const int event = st >> 16;
      const int sig = event == 0 ? WSTOPSIG(st) : 0;
      ::ptrace(PTRACE_CONT, pid_, nullptr, sig);
    }
    ended_.set_value(st);
  }

  pid_t pid_;
  // Declared before the thread, which uses them from its first instruction.
  std::promise<bool> attached_promise_;
  std::shared_future<bool> attached_ = attached_promise_.get_future().share();
  std::promise<int> ended_;
  std::shared_future<int> status_ = ended_.get_future().share();
  std::thread thread_;
};

// The service manager's side: every datagram with its sender, barriers acknowledged by
// closing the passed pipe end, except the first one while `hold_first_barrier` says so.
class NotifySide {
 public:
  explicit NotifySide(std::function<bool()> hold_first_barrier)
      : hold_(std::move(hold_first_barrier)),
        thread_([this](std::stop_token stop) { run(stop); }) {}
  ~NotifySide() {
    thread_.request_stop();
    thread_.join();
    if (held_ >= 0) ::close(held_);
  }
  const std::string& socket() const { return receiver_.value(); }
  std::vector<test::NotifyDatagram> seen() const {
    std::lock_guard l(m_);
    return seen_;
  }
  // Whether `sender` told the service manager that `pid` is the main process.
  bool mainpid_from(pid_t sender, pid_t pid) const {
    const std::string text = "MAINPID=" + std::to_string(pid) + "\n";
    for (const auto& d : seen()) {
      if (d.sender == sender && d.text.starts_with(text)) return true;
    }
    return false;
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (held_ >= 0 && !hold_()) {
        ::close(held_);
        held_ = -1;
      }
      auto d = receiver_.receive(50);
      if (!d) continue;
      for (int fd : d->fds) {
        if (d->text == "BARRIER=1" && !first_barrier_seen_ && hold_()) {
          held_ = fd;
        } else {
          ::close(fd);
        }
      }
      if (d->text == "BARRIER=1") first_barrier_seen_ = true;
      d->fds.clear();
      std::lock_guard l(m_);
      seen_.push_back(std::move(*d));
    }
  }

  test::NotifyReceiver receiver_;
  std::function<bool()> hold_;
  mutable std::mutex m_;
  std::vector<test::NotifyDatagram> seen_;
  bool first_barrier_seen_ = false;
  int held_ = -1;
  std::jthread thread_;
};

// Two worker generations on one node: the old one started by the test, the replacement
// started by the old one.
class DaemonHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_isolate_node_lock()) GTEST_SKIP() << "needs root and unshare for a private /run/lock";
    // The replacement outlives its parent on success: it becomes this process's child then,
    // so that the test can end it and nothing is left behind.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    exe_ = bin_ / selfupdate::kReleaseName;
    fs::copy_file(original_, exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    ASSERT_TRUE(test::same_content(exe_, original_));
    // The release is the same program without a symbol table and with bytes after its image,
    // so that it runs and the swapped executable still differs from the old one. A release
    // is built without symbols; the sanitizer tree's executables keep theirs (its reports
    // name functions), which took them past the download cap. The executables stay on disk
    // and are compared there: under the sanitizers they are hundreds of megabytes.
    ASSERT_EQ(std::system(("strip --strip-all -o '" + release_.string() + "' '" + exe_.string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    {
      std::ofstream trailer(release_, std::ios::binary | std::ios::app);
      trailer << "\ntarnwell-worker release " << kNewBuild << "\n";
      ASSERT_TRUE(trailer.flush()) << release_;
    }
    ASSERT_LE(fs::file_size(release_), selfupdate::kExecutableCap)
        << "the release is past the download cap even without its symbols";
    const auto digest = sha256_file(release_);
    ASSERT_TRUE(digest) << digest.error().to_string();
    release_sha256_ = *digest;
    ASSERT_FALSE(test::minisign_sign(test::build_tree_release_key(), release_,
                                     std::string(selfupdate::kReleaseName) + "@" + kNewBuild)
                     .empty());
    files_.emplace(releases_.path());

    auto enrolled = test::run(
        identity::enroll_with_token(ctl_.url(), ctl_.token(), node_.dir().path() / "identity"));
    ASSERT_TRUE(enrolled) << enrolled.error().to_string();
    const fs::path id = node_.dir().path() / "identity";
    const test::IssuedCert leaf = ctl_.ca().issue_server();
    test::write_text(id / "data_gateway_key.pem", leaf.key_pem);
    test::write_text(id / "data_gateway_cert.pem", leaf.cert_pem);
    test::write_text(id / "data_token", "data-token-1\n");

    node_.set("TARN_CONTROLLER_URLS", "127.0.0.1:" + std::to_string(ctl_.port()));
    node_.set("TARN_DATA_PORT", std::to_string(data_port_));
    node_.set("TARN_HANDOVER_DATA_PORT", std::to_string(handover_port_));
    node_.set("TARN_MODEL_TRANSFER_PORT", std::to_string(test::free_port()));
    if (docker_host_.empty()) {
      docker_host_ = "unix://" + (node_.dir().path() / "no-docker.sock").string();
    }
    node_.set("DOCKER_HOST", docker_host_);
    node_.set("NOTIFY_SOCKET", notify_.socket());
    configure(node_);
    old_.emplace(node_, "worker", exe_.string());
    ASSERT_TRUE(ctl_.wait_for_sessions(1, kLong)) << old_->log();
  }

  // What a fixture adds to the node before the old worker starts.
  virtual void configure(Node&) {}

  void TearDown() override {
    if (replacement_ > 0) {
      ::kill(replacement_, SIGKILL);
      ::waitpid(replacement_, nullptr, 0);  // ECHILD while the old worker is its parent
    }
  }

  fs::path record_path() const {
    return node_.dir().path() / "runtime" / selfupdate::kHandoverRecordFile;
  }
  std::optional<selfupdate::HandoverRecord> record() const {
    auto r = selfupdate::read_handover_record(record_path());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  bool wait_state(selfupdate::HandoverState s) {
    return eventually([&] {
      auto r = record();
      return r && r->state == s;
    });
  }
  std::optional<json::Value> command(std::string_view type, const std::string& payload,
                                     const std::string& id, std::size_t session) {
    ctl_.send_message(type, payload, id, session);
    return wait_for_response(ctl_, id, kLong, session);
  }

  // Starts the handover: its reply, and the replacement registered and ready.
  void start_handover() {
    const std::string url = files_->url("/" + std::string(selfupdate::kReleaseName));
    auto reply = command("cmd:worker_self_update",
                         fmt::format(R"({{"version":"{}","url":"{}"}})", kNewBuild, url),
                         "req-update", kOldSession);
    ASSERT_TRUE(reply) << old_->log();
    ASSERT_TRUE(reply->at("success") == true) << json::write(*reply) << old_->log();
    const json::Value& data = reply->at("data");
    EXPECT_TRUE(data.at("ok") == true);
    EXPECT_TRUE(data.at("handover") == true);
    EXPECT_TRUE(data.at("version") == kNewBuild);
    EXPECT_TRUE(data.at("gatewayPort") == handover_port_) << json::write(data);
    generation_ = std::string(data.at("generation").as_string());
    EXPECT_EQ(generation_.size(), 32u);

    ASSERT_TRUE(wait_state(selfupdate::HandoverState::ReplacementReady)) << old_->log();
    const auto r = record();
    ASSERT_TRUE(r && r->replacement_pid) << old_->log();
    replacement_ = static_cast<pid_t>(*r->replacement_pid);
    EXPECT_NE(replacement_, old_->pid());
    EXPECT_EQ(r->old_pid, static_cast<std::uint32_t>(old_->pid()));
    EXPECT_EQ(r->generation, generation_);
    EXPECT_EQ(r->gateway_port, handover_port_);
    EXPECT_EQ(r->old_gateway_port, data_port_);
    EXPECT_EQ(r->expected_artifact_sha256, release_sha256_);
    ASSERT_TRUE(ctl_.wait_for_sessions(2, kLong)) << old_->log();

    // The new program is in place; the old one is the rollback copy.
    EXPECT_TRUE(test::same_content(exe_, release_));
    EXPECT_TRUE(test::same_content(backup(), original_));
    EXPECT_EQ(files_->requests("/" + std::string(selfupdate::kReleaseName)), 1u);
  }

  fs::path backup() const { return bin_ / (std::string(selfupdate::kReleaseName) + ".bak"); }
  std::optional<selfupdate::UpdateMarker> marker() const {
    auto m = selfupdate::read_update_marker(
        selfupdate::update_marker_path(node_.dir().path() / "state"));
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  // Whether a worker answers on the node's health port.
  bool health_served() const { return curl(node_.health_port()).starts_with("HTTP/1.1 200 OK"); }
  // The process listening on the node's health port, as the socket table names it; 0 when
  // none.
  pid_t health_listener() const {
    const std::string line = test::capture(
        "ss -Hltnp 'sport = :" + std::to_string(node_.health_port()) + "' 2>/dev/null");
    const auto at = line.find("pid=");
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 4);
  }

  // What the workers talk to as their Docker engine; by default a socket nobody serves.
  std::string docker_host_;
  test::TempDir bin_;
  test::TempDir releases_;
  fs::path exe_;
  // The program the old worker runs (copied to exe_), and the release it is offered.
  const fs::path original_{TARN_BINARY_DIR "/tarnwell-worker-testkey"};
  const fs::path release_ = releases_ / selfupdate::kReleaseName;
  std::string release_sha256_;
  std::optional<test::FileServer> files_;
  test::TestController ctl_;
  Node node_;
  std::uint16_t data_port_ = test::free_port();
  std::uint16_t handover_port_ = test::free_port();
  std::optional<Worker> old_;
  std::string generation_;
  pid_t replacement_ = -1;
  // The old worker's first MainPID transfer goes unacknowledged until it has logged the
  // failure, so that the replacement has a barrier failure to report. Declared after the
  // worker, so that its thread has stopped before the worker goes.
  std::atomic<bool> hold_barrier_{false};
  NotifySide notify_{[this] {
    return hold_barrier_.load() &&
           !old_->log().contains("could not transfer systemd MainPID; keeping both generations");
  }};
};

TEST_F(DaemonHandover, DrainCommitsAndTheReplacementTakesTheNodeOver) {
  hold_barrier_ = true;
  ASSERT_NO_FATAL_FAILURE(start_handover());

  // Before the drain is authorised both generations serve; the status on the replacement
  // shows the record without its secrets.
  auto status = command("cmd:handover_status", "{}", "req-status", kReplacementSession);
  ASSERT_TRUE(status) << old_->log();
  const json::Value& handover = status->at("data").at("handover");
  ASSERT_TRUE(handover.is_object()) << json::write(*status);
  EXPECT_TRUE(handover.at("generation") == json::Value(generation_));
  EXPECT_TRUE(handover.at("state") == "replacement_ready");
  EXPECT_TRUE(handover.at("oldPid") == old_->pid());
  EXPECT_TRUE(handover.at("replacementPid") == replacement_);
  EXPECT_FALSE(handover.as_object().contains("token"));
  EXPECT_TRUE(status->at("data").at("ownsKernelLock") == false) << "the old worker holds it";
  EXPECT_TRUE(running(old_->pid()));

  auto drain = command("cmd:handover_drain", fmt::format(R"({{"generation":"{}"}})", generation_),
                       "req-drain", kReplacementSession);
  ASSERT_TRUE(drain) << old_->log();
  EXPECT_EQ(json::write(drain->at("data")),
            fmt::format(R"({{"ok":true,"generation":"{}"}})", generation_));

  // The old worker drains (nothing in flight), commits, passes the main PID on and ends;
  // its first transfer went unacknowledged and was counted, the second went through.
  const auto ended = old_->wait_exit(kLong);
  ASSERT_TRUE(ended.has_value()) << "the old worker is still running\n" << old_->log();
  EXPECT_EQ(*ended, 0) << old_->log();
  EXPECT_TRUE(old_->log().contains("could not transfer systemd MainPID")) << old_->log();
  EXPECT_TRUE(eventually([&] { return notify_.mainpid_from(old_->pid(), replacement_); }))
      << old_->log();

  // The replacement holds the node lock, tells the service manager itself, completes the
  // record and reports the barrier failure and the completion once each.
  ASSERT_TRUE(wait_state(selfupdate::HandoverState::Complete)) << old_->log();
  EXPECT_TRUE(eventually([&] { return notify_.mainpid_from(replacement_, replacement_); }))
      << old_->log();
  const auto done = record();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->token, "");
  EXPECT_EQ(done->expires_at_ms, 0u);
  EXPECT_EQ(done->systemd_barrier_failures, 1u);
  EXPECT_FALSE(fs::exists(node_.dir().path() / "runtime" / selfupdate::kHandoverClaimFile));

  ASSERT_TRUE(eventually([&] {
    return !events(ctl_, "worker:handover_complete", kReplacementSession).empty() &&
           !events(ctl_, "worker:handover_metric", kReplacementSession).empty();
  })) << old_->log();
  const auto metrics = events(ctl_, "worker:handover_metric", kReplacementSession);
  ASSERT_EQ(metrics.size(), 1u) << old_->log();
  EXPECT_TRUE(metrics[0].at("generation") == json::Value(generation_));
  EXPECT_TRUE(metrics[0].at("systemdBarrierFailures") == 1);
  const auto completions = events(ctl_, "worker:handover_complete", kReplacementSession);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].at("generation") == json::Value(generation_));
  EXPECT_FALSE(completions[0].as_object().contains("aborted"));
  EXPECT_TRUE(completions[0].at("systemdBarrierFailures") == 1);

  auto after = command("cmd:handover_status", "{}", "req-after", kReplacementSession);
  ASSERT_TRUE(after) << old_->log();
  EXPECT_TRUE(after->at("data").at("handover").at("state") == "complete");
  EXPECT_TRUE(after->at("data").at("ownsKernelLock") == true) << json::write(*after);

  // The health port passes to the replacement once the old worker is gone.
  EXPECT_TRUE(eventually([&] { return health_served(); })) << old_->log();
  EXPECT_TRUE(running(replacement_));
  EXPECT_TRUE(test::same_content(exe_, release_));
  const auto m = marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, selfupdate::kMarkerFresh) << "on probation until it proves itself";
  EXPECT_EQ(m->version, kNewBuild);
}

// The node's caches with a path-kind shared origin beside the primary.
class DaemonHandoverWithSharedOrigin : public DaemonHandover {
 protected:
  void configure(Node& node) override {
    fs::create_directories(origin_hub());
    node.set("TARN_MODELS_SHARED_PATH", (node.dir().path() / "origin").string());
  }
  fs::path origin_hub() const { return node_.dir().path() / "origin" / "hub"; }
  fs::path primary_hub() const { return node_.dir().path() / "models" / "hub"; }
};

// The old worker goes on staging while its replacement starts beside it, and its stagings
// hold no lock of the replacement: a claim's record without its folder is the old worker's
// work in progress until the replacement holds the node lock. Then it is a killed staging's,
// and it goes, with this node's own such records in the shared origin (found by the id its
// stagings write); other nodes' stay.
TEST_F(DaemonHandoverWithSharedOrigin,
       ClaimsOfUnfinishedStagingsGoOnlyOnceTheReplacementHoldsTheNode) {
  auto identity = identity::load_identity(node_.dir().path() / "identity");
  ASSERT_TRUE(identity) << identity.error().to_string();
  // Made once the old worker is up: its own start-up is over, these are its stagings. The
  // shared origin's come from real stagings, this node's with the writer id its sessions
  // give them, killed before they published.
  const fs::path downloading = primary_hub() / "models--org--downloading";
  test::write_text(
      cache::repo_lock_path(downloading),
      cache::lock_record_json("org/downloading", std::nullopt, identity::node_writer_id(*identity),
                              cache::kUnfinishedSource));
  ASSERT_NO_FATAL_FAILURE(test::stage_into_origin_killed_before_publication(
      origin_hub().parent_path(), "org/mine", identity::node_writer_id(*identity)));
  ASSERT_NO_FATAL_FAILURE(test::stage_into_origin_killed_before_publication(
      origin_hub().parent_path(), "org/theirs", "another-node"));
  const fs::path mine = origin_hub() / "models--org--mine";
  const fs::path theirs = origin_hub() / "models--org--theirs";

  ASSERT_NO_FATAL_FAILURE(start_handover());
  EXPECT_TRUE(cache::has_repo_lock(downloading)) << "the old worker's staging lost its claim";
  EXPECT_TRUE(cache::has_repo_lock(mine));
  auto drain = command("cmd:handover_drain", fmt::format(R"({{"generation":"{}"}})", generation_),
                       "req-drain", kReplacementSession);
  ASSERT_TRUE(drain) << old_->log();
  const auto ended = old_->wait_exit(kLong);
  ASSERT_TRUE(ended.has_value()) << "the old worker is still running\n" << old_->log();
  ASSERT_TRUE(wait_state(selfupdate::HandoverState::Complete)) << old_->log();

  EXPECT_TRUE(eventually([&] {
    return !cache::has_repo_lock(downloading) && !cache::has_repo_lock(mine);
  })) << old_->log();
  EXPECT_TRUE(cache::has_repo_lock(theirs)) << "another node's staging may be in progress";
}

TEST_F(DaemonHandover, SessionsEndedBeforeTheDrainMoveTheHealthPortAndTheReports) {
  hold_barrier_ = true;
  ASSERT_NO_FATAL_FAILURE(start_handover());

  // The old worker's session ends: it gives the health port to the replacement while both
  // still run, and does not come back.
  ctl_.close_session(1000, "handover", kOldSession);
  ASSERT_TRUE(ctl_.wait_for_session_end(kLong, kOldSession));
  ASSERT_TRUE(old_->wait_log("health endpoint yielded to handover replacement", kLong))
      << old_->log();
  EXPECT_TRUE(eventually([&] { return health_listener() == replacement_; }))
      << "listener " << health_listener() << "\n"
      << old_->log();
  EXPECT_TRUE(running(old_->pid()));

  // The replacement's session ends before the takeover: its next session reports.
  ctl_.close_session(1000, "reconnect", kReplacementSession);
  ASSERT_TRUE(ctl_.wait_for_sessions(3, kLong)) << old_->log();
  constexpr std::size_t kNextSession = 2;
  auto drain = command("cmd:handover_drain", fmt::format(R"({{"generation":"{}"}})", generation_),
                       "req-drain", kNextSession);
  ASSERT_TRUE(drain) << old_->log();
  EXPECT_TRUE(drain->at("success") == true) << json::write(*drain);

  const auto ended = old_->wait_exit(kLong);
  ASSERT_TRUE(ended.has_value()) << "the old worker is still running\n" << old_->log();
  EXPECT_EQ(*ended, 0) << old_->log();
  ASSERT_TRUE(wait_state(selfupdate::HandoverState::Complete)) << old_->log();
  ASSERT_TRUE(eventually([&] {
    return !events(ctl_, "worker:handover_complete", kNextSession).empty() &&
           !events(ctl_, "worker:handover_metric", kNextSession).empty();
  })) << old_->log();
  EXPECT_EQ(events(ctl_, "worker:handover_metric", kNextSession).size(), 1u);
  EXPECT_EQ(events(ctl_, "worker:handover_complete", kNextSession).size(), 1u);
  EXPECT_TRUE(events(ctl_, "worker:handover_complete", kReplacementSession).empty());
  EXPECT_EQ(ctl_.session_count(), 3u) << "the old worker never reconnected";
  EXPECT_EQ(health_listener(), replacement_);
}

// The same node with a real Docker engine running an engine container, which the old worker
// adopts at the start of its session, so that its gateway relays to it. The engine's
// streamed answer sends a first line and holds the rest until the test lets it go. The
// engine gets an address of its own on a bridge, so the test runs in a network namespace
// of its own.
class DaemonHandoverWithEngineInNetns : public DaemonHandover {
 protected:
  static constexpr std::uint16_t kEnginePort = 8001;

  void SetUp() override {
    if (!test::can_unshare()) GTEST_SKIP() << "needs a network namespace of its own";
    if (test::rerun_in_private_netns()) {
      rerun_ = true;
      return;
    }
    docker_.emplace(test::EngineOptions{"10.213.7.1/24"});
    if (!docker_->running()) GTEST_SKIP() << "dockerd cannot run here";
    ASSERT_TRUE(docker_->app_image());
    fs::create_directories(site_ / "cgi-bin");
    test::write_text(site_ / "ok", "ok\n");
    test::write_text(site_ / "cgi-bin" / "stream",
                     "#!/bin/sh\n"
                     "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                     "echo first\n"
                     "while [ ! -e /srv/release ]; do sleep 0.1; done\n"
                     "echo last\n");
    fs::permissions(site_ / "cgi-bin" / "stream",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(docker_->docker(fmt::format(
                  "run -d --name recipe-handover-stream -p 127.0.0.1:{0}:{0} -v {1}:/srv {2} "
                  "httpd -f -p {0} -h /srv",
                  kEnginePort, site_.path().string(), test::kAppImage)),
              0);
    docker_host_ = "unix://" + docker_->socket().string();
    DaemonHandover::SetUp();
  }

  // curl's whole answer from the old worker's gateway for a path of the engine.
  std::string relayed(const std::string& path, const std::string& options = "") const {
    return test::capture(relay_command(path, options) + " 2>&1");
  }
  std::string relay_command(const std::string& path, const std::string& options) const {
    test::write_text(site_ / "ca.pem", ctl_.ca().cert_pem());
    return fmt::format(
        "curl -sS -i --max-time 120 --cacert {} -H 'Authorization: Bearer data-token-1' {} "
        "'https://127.0.0.1:{}/engine/{}{}'",
        (site_ / "ca.pem").string(), options, data_port_, kEnginePort, path);
  }
  std::optional<json::Value> old_status(const std::string& id) {
    auto r = command("cmd:handover_status", "{}", id, kOldSession);
    if (!r) return std::nullopt;
    return r->at("data");
  }

  bool rerun_ = false;
  std::optional<test::DockerEngine> docker_;
  test::TempDir site_;
};

TEST_F(DaemonHandoverWithEngineInNetns, DrainAwaitsTheStreamInFlightAndRefusesNewOnes) {
  if (rerun_) return;
  // The old worker relays to the engine it found running.
  ASSERT_TRUE(eventually([&] { return relayed("/ok").contains("\r\n\r\nok"); }))
      << relayed("/ok") << old_->log();
  ASSERT_NO_FATAL_FAILURE(start_handover());

  // A streamed answer is under way through the old worker's gateway.
  FILE* stream = ::popen(relay_command("/cgi-bin/stream", "-N").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  int n = 0;
  ASSERT_TRUE(eventually([&] {
    auto s = old_status("req-status-" + std::to_string(++n));
    return s && s->at("localActiveStreams") == 1;
  })) << old_->log();

  auto drain = command("cmd:handover_drain", fmt::format(R"({{"generation":"{}"}})", generation_),
                       "req-drain", kReplacementSession);
  ASSERT_TRUE(drain) << old_->log();
  EXPECT_TRUE(drain->at("success") == true) << json::write(*drain);

  // A new request is refused while the old worker waits for the one it carries.
  std::string refused;
  EXPECT_TRUE(eventually([&] {
    refused = relayed("/ok");
    return refused.contains("gateway_draining");
  })) << refused
      << old_->log();
  EXPECT_TRUE(refused.contains(" 503")) << refused;
  // The intake closes before the record says so: the record catches up.
  EXPECT_TRUE(wait_state(selfupdate::HandoverState::Draining)) << old_->log();
  EXPECT_TRUE(running(old_->pid()));
  EXPECT_FALSE(notify_.mainpid_from(old_->pid(), replacement_));

  // The engine finishes its answer; the client gets all of it, and only then does the old
  // worker commit and leave.
  test::write_text(site_ / "release", "");
  std::string answer;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, stream)) > 0;)
    answer.append(buf, got);
  const int curl_status = ::pclose(stream);
  EXPECT_EQ(curl_status, 0) << answer;
  EXPECT_TRUE(answer.contains("first\nlast\n")) << answer;
  const auto ended = old_->wait_exit(kLong);
  ASSERT_TRUE(ended.has_value()) << "the old worker is still running\n" << old_->log();
  EXPECT_EQ(*ended, 0) << old_->log();
  EXPECT_TRUE(eventually([&] { return notify_.mainpid_from(old_->pid(), replacement_); }))
      << old_->log();
  ASSERT_TRUE(wait_state(selfupdate::HandoverState::Complete)) << old_->log();
}

TEST_F(DaemonHandover, AbortAtReplacementReadyLeavesTheOldWorkerServing) {
  ASSERT_NO_FATAL_FAILURE(start_handover());
  const ExitWatch replacement_exit(replacement_);
  ASSERT_TRUE(replacement_exit.attached()) << "cannot trace the replacement";

  auto abort = command("cmd:handover_abort", fmt::format(R"({{"generation":"{}"}})", generation_),
                       "req-abort", kReplacementSession);
  ASSERT_TRUE(abort) << old_->log();
  EXPECT_EQ(json::write(abort->at("data")),
            fmt::format(R"({{"ok":true,"generation":"{}","oldResuming":true}})", generation_));

  // The old worker takes the node back: the old program returns, the marker says why.
  ASSERT_TRUE(wait_state(selfupdate::HandoverState::OldResumed)) << old_->log();
  EXPECT_TRUE(eventually([&] {
    const auto rolled = marker();
    return rolled && rolled->state == selfupdate::kMarkerRolledBack &&
           test::same_content(exe_, original_);
  })) << old_->log();
  const auto m = marker();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, selfupdate::kMarkerRolledBack);
  EXPECT_EQ(m->rollback_reason.value_or(""), "worker handover was aborted by the operator");

  // The replacement waits for the finalisation once the controller has ended its session.
  ctl_.close_session(1000, "handover aborted", kReplacementSession);
  ASSERT_TRUE(ctl_.wait_for_session_end(kLong, kReplacementSession));
  EXPECT_TRUE(running(replacement_));

  const std::string payload = fmt::format(R"({{"generation":"{}"}})", generation_);
  auto finalize = command("cmd:handover_abort_finalize", payload, "req-final", kOldSession);
  ASSERT_TRUE(finalize) << old_->log();
  EXPECT_EQ(json::write(finalize->at("data")),
            fmt::format(R"({{"ok":true,"generation":"{}"}})", generation_));

  // The replacement ends by itself, with status 0; the old worker removes the record and
  // reports.
  const auto ended = replacement_exit.status(kLong);
  ASSERT_TRUE(ended.has_value()) << "the replacement is still running\n" << old_->log();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended;
  ASSERT_TRUE(eventually([&] { return !running(replacement_); })) << old_->log();
  replacement_ = -1;  // reaped by the old worker
  ASSERT_TRUE(eventually([&] {
    return !events(ctl_, "worker:handover_complete", kOldSession).empty();
  })) << old_->log();
  EXPECT_FALSE(fs::exists(record_path()));
  const auto completions = events(ctl_, "worker:handover_complete", kOldSession);
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_TRUE(completions[0].at("generation") == json::Value(generation_));
  EXPECT_TRUE(completions[0].at("aborted") == true);
  EXPECT_TRUE(completions[0].at("systemdBarrierFailures") == 0);

  // A repeated finalisation is accepted again for the same generation.
  auto again = command("cmd:handover_abort_finalize", payload, "req-final-2", kOldSession);
  ASSERT_TRUE(again) << old_->log();
  EXPECT_EQ(json::write(again->at("data")),
            fmt::format(R"({{"ok":true,"generation":"{}"}})", generation_));

  // The old worker still serves the controller and the node, and no main PID moved.
  auto status = command("cmd:handover_status", "{}", "req-status", kOldSession);
  ASSERT_TRUE(status) << old_->log();
  EXPECT_TRUE(status->at("data").at("handover").is_null()) << json::write(*status);
  EXPECT_TRUE(status->at("data").at("ownsKernelLock") == true);
  EXPECT_TRUE(running(old_->pid()));
  EXPECT_TRUE(health_served());
  for (const auto& d : notify_.seen()) EXPECT_FALSE(d.text.starts_with("MAINPID=")) << d.text;
}

// ---- a replacement the old worker gave up ---------------------------------------------

// Whether a TCP port on loopback can be bound (nobody listens on it any more).
bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

constexpr const char* kAbandonedLine =
    "worker handover was abandoned by the old generation; replacement ends";

class DaemonHandoverAbandoned : public DaemonHandover {
 protected:
  // The record replaced by one of another generation, as a newer handover would leave it.
  void replace_record() {
    auto r = record();
    ASSERT_TRUE(r);
    r->generation = "fedcba9876543210fedcba9876543210";
    ASSERT_TRUE(selfupdate::write_handover_record(record_path(), *r));
  }

  // With the replacement ready, `abandon` takes its record away: the old worker rolls back
  // and serves on, the replacement ends with status 0 and lets its gateway port go.
  void expect_replacement_ends(const std::function<void()>& abandon) {
    ASSERT_NO_FATAL_FAILURE(start_handover());
    const ExitWatch replacement_exit(replacement_);
    ASSERT_TRUE(replacement_exit.attached()) << "cannot trace the replacement";
    EXPECT_FALSE(loopback_port_free(handover_port_)) << "the replacement's gateway listens";
    ASSERT_NO_FATAL_FAILURE(abandon());

    const auto ended = replacement_exit.status(kLong);
    ASSERT_TRUE(ended.has_value()) << "the replacement is still running\n" << old_->log();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << "wait status " << *ended;
    ASSERT_TRUE(eventually([&] { return !running(replacement_); })) << old_->log();
    replacement_ = -1;  // reaped by the old worker
    EXPECT_TRUE(old_->log().contains(kAbandonedLine)) << old_->log();
    EXPECT_TRUE(eventually([&] { return loopback_port_free(handover_port_); }));

    // The old worker gave the handover up: the old program is back and it still serves.
    EXPECT_TRUE(eventually([&] { return test::same_content(exe_, original_); })) << old_->log();
    EXPECT_TRUE(running(old_->pid()));
    auto status = command("cmd:handover_status", "{}", "req-status", kOldSession);
    ASSERT_TRUE(status) << old_->log();
    EXPECT_TRUE(status->at("data").at("ownsKernelLock") == true) << json::write(*status);
  }
};

TEST_F(DaemonHandoverAbandoned, ReplacementWhoseRecordWasReplacedEndsAndFreesItsPort) {
  expect_replacement_ends([this] { replace_record(); });
}

TEST_F(DaemonHandoverAbandoned, ReplacementWhoseRecordWasRemovedEndsAndFreesItsPort) {
  expect_replacement_ends([this] { fs::remove(record_path()); });
}

// Under an operator abort the replacement is the abort path's: it ends once the old worker
// has finalised the abort, not because its record changed.
TEST_F(DaemonHandoverAbandoned, ReplacementUnderAnOperatorAbortIsLeftToTheAbortPath) {
  ASSERT_NO_FATAL_FAILURE(start_handover());
  auto abort = command("cmd:handover_abort", fmt::format(R"({{"generation":"{}"}})", generation_),
                       "req-abort", kReplacementSession);
  ASSERT_TRUE(abort) << old_->log();
  ASSERT_TRUE(abort->at("success") == true) << json::write(*abort);
  ASSERT_TRUE(wait_state(selfupdate::HandoverState::OldResumed)) << old_->log();
  ASSERT_NO_FATAL_FAILURE(replace_record());
  // Many takeover polls later the replacement still runs and serves its session.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(running(replacement_)) << old_->log();
  EXPECT_FALSE(old_->log().contains(kAbandonedLine)) << old_->log();
  auto status = command("cmd:handover_status", "{}", "req-status", kReplacementSession);
  EXPECT_TRUE(status) << old_->log();
}

// The handover tests compare executables on disk: equal bytes only, across the block size,
// and never a missing file.
TEST(SameContent, EqualBytesOnlyAndNeverAMissingFile) {
  test::TempDir dir;
  const std::string block(1 << 20, 'x');
  struct Case {
    const char* what;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"empty", "", "", true},
      {"short and equal", "abc", "abc", true},
      {"a block and a half, equal", block + "tail", block + "tail", true},
      {"exactly two blocks, equal", block + block, block + block, true},
      {"differ in the last byte", block + "tail", block + "tall", false},
      {"differ in the first byte", "y" + block, "x" + block, false},
      {"one a prefix of the other", block, block + "x", false},
  };
  for (const Case& c : cases) {
    test::write_text(dir / "a", c.a);
    test::write_text(dir / "b", c.b);
    EXPECT_EQ(test::same_content(dir / "a", dir / "b"), c.same) << c.what;
    EXPECT_EQ(test::same_content(dir / "b", dir / "a"), c.same) << c.what;
  }
  EXPECT_FALSE(test::same_content(dir / "a", dir / "missing"));
  EXPECT_FALSE(test::same_content(dir / "missing", dir / "missing"));
  EXPECT_FALSE(test::same_content(dir / "a", dir.path())) << "a directory holds no bytes";
}

}  // namespace
}  // namespace tarn::app
