// Sessions against the test controller over real mutual TLS.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "cache/pacing.hpp"
#include "docker/client.hpp"
#include "link/session.hpp"
#include "link/session_support.hpp"
#include "support/silent_docker.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using session_test::first_of_type;
using session_test::frame_types;
using Kind = SessionOutcome::Kind;

SessionTimings fast_timings() {
  return {.connect_limit = 5s, .keepalive = 1s};
}

SessionResult run_against(test::TestController& ctl, session_test::SessionWorld& world,
                          std::function<void()> drive,
                          std::shared_ptr<SessionConfig> cfg = nullptr) {
  auto id = world.enroll(ctl);
  if (!cfg) cfg = world.config();
  std::thread driver(std::move(drive));
  auto r = test::run(run_session(fast_timings(), identity::controller_ws_url(ctl.url()), id, cfg));
  driver.join();
  return r;
}

TEST(SessionWithController, RegistersAnswersHostStatusAndEndsOnRefusal) {
  test::TestController ctl;
  session_test::SessionWorld world;
  auto r = run_against(ctl, world, [&] {
    ASSERT_TRUE(ctl.wait_for_sessions(1, 60s));
    ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
    ctl.send_message("cmd:host_status", "{}", "req-1");
    for (int i = 0; i < 1200 && !first_of_type(ctl.frames(), "worker:command_response"); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ctl.close_session(4401, "node revoked");
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::CertificateRefused);
  EXPECT_EQ(r->reason, "node revoked");

  auto frames = ctl.frames(0);
  auto types = frame_types(frames);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "worker:register");
  EXPECT_EQ(types[1], "worker:gpu_inventory");

  auto reg = first_of_type(frames, "worker:register")->at("payload").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : reg) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName",
                                            "version", "buildInfo", "capabilities", "serverInfo",
                                            "labels", "controllerHost", "controllerPort"}));
  EXPECT_EQ(reg.at("controllerHost"), "127.0.0.1");
  EXPECT_EQ(reg.at("controllerPort"), ctl.port());
  EXPECT_EQ(json::write(reg.at("capabilities")),
            R"({"docker":false,"gpuCount":0,"modelTransferPort":8301})");
  EXPECT_EQ(first_of_type(frames, "worker:gpu_inventory")->at("payload").at("gpus"), json::Array{});

  auto resp = first_of_type(frames, "worker:command_response");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->at("payload").at("requestId"), "req-1");
  EXPECT_EQ(resp->at("payload").at("success"), true);
  EXPECT_FALSE(first_of_type(frames, "worker:images_event")) << "no Docker socket here";
}

// A Docker socket that accepts and never answers holds a session's registration for the
// ping's bound only: once the ping got no answer, the session asks Docker nothing more (the
// containerd image store probe, the container lists, the images).
TEST(SessionWithController, ADockerThatNeverAnswersIsPingedOnceBeforeTheRegistration) {
  test::TestController ctl;
  session_test::SessionWorld world;
  const auto socket = world.dir.path() / "silent-docker.sock";
  test::SilentDocker docker(socket);
  const test::ScopedEnv host("DOCKER_HOST", "unix://" + socket.string());
  auto cfg = world.config();
  // Asks what the daemon's probe asks.
  cfg->probe_containerd_image_store = []() -> rt::Awaitable<bool> {
    auto client = tarn::docker::connect_docker();
    if (!client) co_return false;
    co_return (co_await client->get_json("/info")).has_value();
  };
  auto timings = fast_timings();
  timings.docker_ping_limit = 2s;
  auto id = world.enroll(ctl);
  rt::Runtime runtime(2, 4);
  auto session = rt::spawn(runtime.executor(),
                           run_session(timings, identity::controller_ws_url(ctl.url()), id, cfg));
  // Each ask after the ping would wait out the client's 120 s: this bound only keeps such a
  // wait from holding the test.
  const bool registered = ctl.wait_for_sessions(1, 60s) && ctl.wait_for_frames(2, 120s);
  if (!registered) runtime.block_on(session.abort_and_join());
  ASSERT_TRUE(registered) << "the registration still waits for Docker";
  EXPECT_TRUE(test::eventually([&] { return docker.asked() >= 1; }));
  EXPECT_EQ(docker.asked(), 1) << "Docker was asked more than its ping";
  ctl.close_session(1000, "bye");
  auto ended = runtime.block_on(session.join());
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(*ended) << ended->error().to_string();
  EXPECT_EQ((*ended)->kind, Kind::Ended);

  auto frames = ctl.frames(0);
  auto reg = first_of_type(frames, "worker:register");
  ASSERT_TRUE(reg);
  EXPECT_EQ(json::write(reg->at("payload").at("capabilities")),
            R"({"docker":false,"gpuCount":0,"modelTransferPort":8301})");
  EXPECT_FALSE(first_of_type(frames, "worker:images_event"));
  EXPECT_EQ(docker.asked(), 1);
}

TEST(SessionWithController, CloseCodesDecideTheOutcome) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    Kind kind;
    std::string text;  // reason or expected revision
  };
  for (const Case& c : std::initializer_list<Case>{
           {4401, "", Kind::CertificateRefused, "client certificate refused"},
           {4412, "mismatch", Kind::IncompatibleProtocol, "unknown"},
           {1000, "bye", Kind::Ended, ""}}) {
    SCOPED_TRACE(c.code);
    test::TestController ctl;
    session_test::SessionWorld world;
    auto r = run_against(ctl, world, [&] {
      ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
      ctl.close_session(c.code, c.reason);
    });
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind);
    if (c.kind == Kind::CertificateRefused) {
      EXPECT_EQ(r->reason, c.text);
    }
    if (c.kind == Kind::IncompatibleProtocol) {
      EXPECT_EQ(r->expected_revision, "unknown");
      EXPECT_EQ(r->received_revision, std::string(64, 'a'));
      EXPECT_FALSE(r->heal);
    }
  }
}

// The outcome is taken when the Close frame arrives, whatever becomes of the stream after
// it: a controller that drops TCP without TLS close_notify, that never answers the closing
// handshake, or that resets the connection so the worker's close reply fails to write, still
// refuses or mismatches, at once rather than after the silence.
TEST(SessionWithController, CloseCodesHoldWhenTheStreamIsTornAfterTheCloseFrame) {
  using Mode = test::TestController::CloseMode;
  struct Case {
    std::uint16_t code;
    Mode mode;
    Kind kind;
  };
  for (const Case& c :
       std::initializer_list<Case>{{4401, Mode::DropTcp, Kind::CertificateRefused},
                                   {4401, Mode::NoReply, Kind::CertificateRefused},
                                   {4412, Mode::DropTcp, Kind::IncompatibleProtocol},
                                   {4412, Mode::NoReply, Kind::IncompatibleProtocol},
                                   {4401, Mode::Reset, Kind::CertificateRefused},
                                   {4412, Mode::Reset, Kind::IncompatibleProtocol},
                                   {4401, Mode::PingReset, Kind::CertificateRefused},
                                   {4412, Mode::PingReset, Kind::IncompatibleProtocol},
                                   {1000, Mode::DropTcp, Kind::Ended}}) {
    SCOPED_TRACE(::testing::Message() << c.code << " mode " << static_cast<int>(c.mode));
    test::TestController ctl;
    session_test::SessionWorld world;
    session_test::LogCapture logs(world.dir);
    auto id = world.enroll(ctl);
    auto cfg = world.config();
    // A silence limit far beyond the test: only the Close frame can end the session.
    SessionTimings timings{.connect_limit = 5s, .keepalive = 20s};
    std::thread driver([&] {
      ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
      ctl.close_session(c.code, "node revoked", test::TestController::kLast, c.mode);
    });
    const auto started = std::chrono::steady_clock::now();
    auto r = test::run(run_session(timings, identity::controller_ws_url(ctl.url()), id, cfg));
    driver.join();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    if (c.kind == Kind::CertificateRefused) {
      EXPECT_EQ(r->reason, "node revoked");
    }
    if (c.kind == Kind::IncompatibleProtocol) {
      EXPECT_EQ(r->expected_revision, "unknown");
    }
    EXPECT_FALSE(logs.contains(kSilenceWarning));
  }
}

// A module without commands whose start hook runs one coroutine of the test's.
class HookModule : public Module {
 public:
  using Hook = std::function<rt::Awaitable<void>(std::shared_ptr<const CommandContext>)>;
  HookModule(std::string name, Hook hook) : name_(std::move(name)), hook_(std::move(hook)) {}
  std::string_view name() const override { return name_; }
  const std::vector<std::string_view>& commands() const override { return commands_; }
  rt::Awaitable<HandlerResult> handle(std::string_view, json::Value,
                                      const CommandContext&) override {
    co_return json::Value(nullptr);
  }
  std::vector<rt::Task<void>> start(std::shared_ptr<const CommandContext> ctx) override {
    std::vector<rt::Task<void>> v;
    v.push_back(rt::spawn(hook_(std::move(ctx))));
    return v;
  }
  ModuleStatus status(const CommandContext&) const override { return {name_, true, "ready"}; }

 private:
  std::string name_;
  Hook hook_;
  std::vector<std::string_view> commands_;
};

// The session's registry holding just `module`.
void use_module(SessionConfig& cfg, std::shared_ptr<Module> module) {
  cfg.build_registry = [module](const RegistryInputs&) {
    return std::make_shared<const ModuleRegistry>(ModuleRegistry{module});
  };
}

// A controller that stops reading holds up the writer until its write limit (three
// keepalives) gives up; the session then reads one more frame for up to one keepalive, and
// a 4401 Close frame arriving in that window still refuses the node.
// The window takes one frame only, and any other frame in it ends the session: the test
// controller's frames that keep the session's read alive must all have arrived well before
// the writer gives up. So the driver learns when the writer was held up, and sends its last
// such frame halfway through the writer's limit from then: that frame moves the read's
// silence limit past the writer's by half a limit, and lands half a limit before the window.
TEST(SessionWithController, ARefusalInTheWindowAfterAWriteTimeoutStillRefuses) {
  using Clock = std::chrono::steady_clock;
  test::TestController ctl;
  session_test::SessionWorld world;
  session_test::LogCapture logs(world.dir);
  // Once told to, offers one event after another for as long as the session lasts. An
  // offer that waits a second for room means the writer took nothing in that second: it is
  // held up, since (about) the last offer that was taken. Small events, so that the queue
  // fills within moments of the writer being held up, however loaded the machine: filling
  // its thousands of places with large ones took longer than the writer's limit there, and
  // the driver's frames then kept coming into the window.
  auto go = std::make_shared<std::atomic<bool>>(false);
  auto held_up = std::make_shared<std::atomic<bool>>(false);
  auto last_taken = std::make_shared<std::atomic<Clock::rep>>(0);
  auto cfg = world.config();
  use_module(*cfg, std::make_shared<HookModule>(
                       "flood",
                       [go, held_up, last_taken](
                           std::shared_ptr<const CommandContext> c) -> rt::Awaitable<void> {
                         while (!go->load()) co_await rt::sleep(10ms);
                         const std::string blob(16 * 1024, 'x');
                         while (!c->events.is_closed()) {
                           WsMessage m;
                           m.type = "worker:fill";
                           m.payload = json::Value(blob);
                           if (co_await c->events.send_envelope_within(std::move(m), 1s)) {
                             last_taken->store(Clock::now().time_since_epoch().count());
                           } else {
                             held_up->store(true);
                           }
                         }
                       }));
  const auto keepalive = 5s;
  const auto write_limit = keepalive * 3;
  auto id = world.enroll(ctl);
  std::thread driver([&] {
    ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
    // The controller stops reading at the first event; the writer is held up once the
    // socket buffers are full.
    go->store(true);
    ASSERT_TRUE(ctl.pause_reading(60s));
    // Frames keep the session's read alive until the writer is seen held up.
    for (int i = 0; i < 1200 && !held_up->load(); ++i) {
      ctl.send_text("{}");
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(held_up->load());
    const Clock::time_point since{Clock::duration(last_taken->load())};
    std::this_thread::sleep_until(since + write_limit / 2);
    ctl.send_text("{}");
    for (int i = 0; i < 12000 && !logs.contains(kWriteFailedWarning); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ctl.close_session(4401, "node revoked", test::TestController::kLast,
                      test::TestController::CloseMode::NoReply);
  });
  SessionTimings timings{.connect_limit = 5s, .keepalive = keepalive};
  auto r = test::run(run_session(timings, identity::controller_ws_url(ctl.url()), id, cfg));
  driver.join();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(logs.contains(kWriteFailedWarning));
  EXPECT_FALSE(logs.contains(kSilenceWarning));
  EXPECT_EQ(r->kind, Kind::CertificateRefused);
  EXPECT_EQ(r->reason, "node revoked");
}

// A controller that refuses the node and resets the connection while the worker writes:
// the writer fails in the same instant as the Close frame arrives, and the refusal decides
// the outcome whichever of the two the session sees first. Rounds, since the two race.
TEST(SessionWithController, ARefusalArrivingAsTheWriterFailsStillRefuses) {
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    test::TestController ctl;
    session_test::SessionWorld world;
    auto cfg = world.config();
    use_module(*cfg,
               std::make_shared<HookModule>(
                   "flood", [](std::shared_ptr<const CommandContext> c) -> rt::Awaitable<void> {
                     while (!c->events.is_closed()) {
                       WsMessage m;
                       m.type = "worker:fill";
                       m.payload = json::Value(std::string(4096, 'x'));
                       co_await c->events.send_envelope_within(std::move(m), 1s);
                     }
                   }));
    auto r = run_against(
        ctl, world,
        [&] {
          ASSERT_TRUE(ctl.wait_for_frames(20, 60s));
          ctl.close_session(4401, "node revoked", test::TestController::kLast,
                            test::TestController::CloseMode::Reset);
        },
        cfg);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind, Kind::CertificateRefused);
    EXPECT_EQ(r->reason, "node revoked");
  }
}

TEST(SessionWithController, StalledControllerEndsTheSessionWithTheSilenceWarning) {
  test::TestController ctl;
  session_test::SessionWorld world;
  session_test::LogCapture logs(world.dir);
  ctl.set_stall_new_sessions(true);
  auto r = run_against(ctl, world, [&] { ASSERT_TRUE(ctl.wait_for_sessions(1, 60s)); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::Ended);
  EXPECT_TRUE(logs.contains(kSilenceWarning));
}

TEST(SessionWithController, KilledControllerEndsTheSession) {
  test::TestController ctl;
  session_test::SessionWorld world;
  auto r = run_against(ctl, world, [&] {
    ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
    ctl.kill();
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::Ended);
}

// Records the order of a command's end, the disconnect hook and the start hook's end.
class OrderModule : public Module {
 public:
  explicit OrderModule(std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::mutex> m)
      : log_(std::move(log)), m_(std::move(m)) {}
  std::string_view name() const override { return "order"; }
  const std::vector<std::string_view>& commands() const override { return commands_; }
  rt::Awaitable<HandlerResult> handle(std::string_view, json::Value,
                                      const CommandContext&) override {
    push("command started");
    Mark ended{this, "command ended"};
    co_await rt::sleep(1h);
    co_return json::Value(nullptr);
  }
  std::vector<rt::Task<void>> start(std::shared_ptr<const CommandContext>) override {
    std::vector<rt::Task<void>> v;
    v.push_back(rt::spawn([](OrderModule* self) -> rt::Awaitable<void> {
      Mark ended{self, "hook ended"};
      co_await rt::sleep(1h);
    }(this)));
    return v;
  }
  ModuleStatus status(const CommandContext&) const override { return {"order", true, "ready"}; }
  rt::Awaitable<void> on_disconnect() override {
    push("disconnect");
    co_return;
  }
  void push(std::string s) {
    std::lock_guard l(*m_);
    log_->push_back(std::move(s));
  }

 private:
  struct Mark {
    OrderModule* self;
    std::string text;
    ~Mark() { self->push(text); }
  };
  std::vector<std::string_view> commands_{"cmd:slow"};
  std::shared_ptr<std::vector<std::string>> log_;
  std::shared_ptr<std::mutex> m_;
};

TEST(SessionWithController, EndAbortsAndAwaitsCommandsBeforeDisconnectHooks) {
  test::TestController ctl;
  session_test::SessionWorld world;
  auto log = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  auto cfg = world.config();
  use_module(*cfg, std::make_shared<OrderModule>(log, m));
  bool cleared = false;
  cfg->clear_inference_pressure_managed = [&] { cleared = true; };
  auto r = run_against(
      ctl, world,
      [&] {
        ASSERT_TRUE(ctl.wait_for_frames(2, 60s));
        ctl.send_message("cmd:slow", "{}", "r1");
        for (int i = 0; i < 3000; ++i) {
          {
            std::lock_guard l(*m);
            if (!log->empty() && log->front() == "command started") break;
          }
          std::this_thread::sleep_for(20ms);
        }
        ctl.close_session(1000, "");
      },
      cfg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Kind::Ended);
  EXPECT_TRUE(cleared);
  std::lock_guard l(*m);
  ASSERT_GE(log->size(), 3u);
  EXPECT_EQ((*log)[0], "command started");
  EXPECT_EQ((*log)[1], "command ended");
  EXPECT_EQ((*log)[2], "disconnect");
}

// A log of what the work of a session went through, shared with the test.
struct WorkLog {
  std::mutex m;
  std::vector<std::string> lines;
  void push(std::string s) {
    std::lock_guard l(m);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard l(m);
    return lines;
  }
  bool has(std::string_view s) {
    std::lock_guard l(m);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
};

// Blocking: runs until the job's caller has gone, as a hash asks at each block; a minute
// bounds a hang.
void run_until_stopped(const std::shared_ptr<WorkLog>& log, std::string_view what) {
  for (int i = 0; i < 12000 && !rt::blocking_stop_requested(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  log->push(fmt::format("{} job {}", what, rt::blocking_stop_requested() ? "stopped" : "ran out"));
}

// A command and a start hook that each wait for a blocking job until it is stopped, and a
// disconnect hook; each records its end.
class BlockingWorkModule : public Module {
 public:
  explicit BlockingWorkModule(std::shared_ptr<WorkLog> log) : log_(std::move(log)) {}
  std::string_view name() const override { return "blocking"; }
  const std::vector<std::string_view>& commands() const override { return commands_; }
  rt::Awaitable<HandlerResult> handle(std::string_view, json::Value,
                                      const CommandContext&) override {
    co_await work(log_, "command");
    co_return json::Value(nullptr);
  }
  std::vector<rt::Task<void>> start(std::shared_ptr<const CommandContext>) override {
    std::vector<rt::Task<void>> v;
    v.push_back(rt::spawn(work(log_, "hook")));
    return v;
  }
  ModuleStatus status(const CommandContext&) const override { return {"blocking", true, "ready"}; }
  rt::Awaitable<void> on_disconnect() override {
    log_->push("disconnect");
    co_return;
  }

 private:
  struct Mark {
    std::shared_ptr<WorkLog> log;
    std::string text;
    ~Mark() { log->push(text); }
  };
  static rt::Awaitable<void> work(std::shared_ptr<WorkLog> log, std::string what) {
    log->push(what + " started");
    const Mark ended{log, what + " ended"};
    auto job = [log, what] { run_until_stopped(log, what); };
    co_await rt::spawn_blocking(std::move(job));
  }
  std::vector<std::string_view> commands_{"cmd:work"};
  std::shared_ptr<WorkLog> log_;
};

rt::Awaitable<void> until_logged(std::shared_ptr<WorkLog> log, std::string line) {
  while (!log->has(line)) co_await rt::sleep(20ms);
}

using namespace rt::asio::experimental::awaitable_operators;

// What the work went through by the time a session, dropped as soon as its command has
// started (as the daemon drops the controller link on SIGTERM), has returned.
rt::Awaitable<std::vector<std::string>> drop_once_working(std::shared_ptr<WorkLog> log,
                                                          SessionTimings timings, std::string url,
                                                          identity::Identity id,
                                                          std::shared_ptr<SessionConfig> cfg) {
  auto session = run_session(timings, std::move(url), std::move(id), std::move(cfg));
  auto working = until_logged(log, "command started");
  co_await (std::move(session) || std::move(working));
  co_return log->snapshot();
}

TEST(SessionWithController, ADroppedSessionStopsAndAwaitsItsWorkAsItsEndDoes) {
  test::TestController ctl;
  session_test::SessionWorld world;
  auto log = std::make_shared<WorkLog>();
  auto cfg = world.config();
  use_module(*cfg, std::make_shared<BlockingWorkModule>(log));
  auto id = world.enroll(ctl);
  std::thread driver([&] {
    if (ctl.wait_for_frames(2, 60s)) ctl.send_message("cmd:work", "{}", "r1");
  });
  const auto lines = test::run(
      drop_once_working(log, fast_timings(), identity::controller_ws_url(ctl.url()), id, cfg));
  driver.join();
  // The command's job stopped at its caller's end, then the command ended, then the modules
  // heard of the disconnect; the start hook's job stopped and its task ended too, all before
  // the drop returned.
  const std::vector<std::string> wanted{"command job stopped", "command ended", "disconnect",
                                        "hook job stopped", "hook ended"};
  std::vector<std::string> seen;
  for (const auto& l : lines) {
    if (std::find(wanted.begin(), wanted.end(), l) != wanted.end()) seen.push_back(l);
  }
  EXPECT_EQ(seen, wanted) << fmt::format("{}", fmt::join(lines, ", "));
}

TEST(SessionWithController, ReconnectSignalEndsTheSessionAndClearsThePressureFlag) {
  test::TestController ctl;
  session_test::SessionWorld world;
  // Raises the reconnect signal from its start hook, as the Docker watcher does when Docker
  // comes back.
  auto cfg = world.config();
  use_module(
      *cfg, std::make_shared<HookModule>(
                "reconnecting", [](std::shared_ptr<const CommandContext> c) -> rt::Awaitable<void> {
                  co_await rt::sleep(std::chrono::milliseconds(100));
                  c->reconnect->notify_one();
                }));
  // The daemon's own setter: the gate's management flag drops, its pressure and floor stay.
  cache::set_inference_pressure("throttled", true, 5);
  cfg->clear_inference_pressure_managed = cache::end_pressure_management;
  session_test::LogCapture logs(world.dir);
  // The controller stays connected and quiet well within the silence limit.
  auto timings = fast_timings();
  timings.keepalive = 5s;
  auto id = world.enroll(ctl);
  auto r = test::run(run_session(timings, identity::controller_ws_url(ctl.url()), id, cfg));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->kind, Kind::Ended);
  const auto gate = cache::traffic_gate_fields();
  EXPECT_FALSE(gate.controller_manages);
  EXPECT_TRUE(gate.controller_pressure);
  EXPECT_EQ(gate.floor, 5u);
  cache::reset_traffic_gate_for_testing();
  EXPECT_FALSE(logs.contains(kSilenceWarning));
}

TEST(SessionWithController, UnreachableControllerIsATransportError) {
  session_test::SessionWorld world;
  std::optional<identity::Identity> id;
  std::uint16_t port = 0;
  {
    test::TestController ctl;
    id = world.enroll(ctl);
    port = ctl.port();
  }
  auto cfg = world.config();
  bool cleared = false;
  cfg->clear_inference_pressure_managed = [&] { cleared = true; };
  auto r = test::run(
      run_session(fast_timings(), identity::format_controller_ws_url("127.0.0.1", port), *id, cfg));
  ASSERT_FALSE(r);
  EXPECT_FALSE(cleared) << "a session that never connected leaves the flag as it was";
}

}  // namespace
}  // namespace tarn::link
