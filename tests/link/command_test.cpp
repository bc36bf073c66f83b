/*
 * Feeds controller frames through the command dispatcher with fake modules and compares the
 * replies as exact JSON text. A Session holds the context, module registry, services and task list
 * that the dispatcher works on. A frame starts a command as a task, and its reply arrives later as
 * a message on the context's event queue, so a test first feeds and then receives. Two tests
 * bypass the queue: one calls run_command to see the error's domain, the other builds the host
 * status directly.
 */
#include <gtest/gtest.h>

#include "link/command.hpp"
#include "link/dispatch.hpp"
#include "link_fakes.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
using fakes::FakeModule;

struct Session {
  std::shared_ptr<CommandContext> ctx = std::make_shared<CommandContext>();
  std::shared_ptr<ModuleRegistry> registry = std::make_shared<ModuleRegistry>();
  std::shared_ptr<LinkServices> services = std::make_shared<LinkServices>();
  // The dispatcher puts each running command here. As the last member it is destroyed first, while
  // the context, registry and services still exist.
  CommandTaskList tasks;

  Session() {
    ctx->events = EventSender::make_queue(rt::executor());
    ctx->manifest_path = "/nonexistent/manifest.json";
  }
  // Hands back the pointer with its own type, so a test can later read the fake's counters. The
  // order of calls matters: it is the registry order, which decides who gets a shared command and
  // how the host status lists the modules.
  template <class M>
  std::shared_ptr<M> add(std::shared_ptr<M> m) {
    registry->push_back(m);
    return m;
  }
  // The frame is only a view, so its text must live until the await ends. A temporary string
  // inside the same co_await expression does.
  rt::Awaitable<FrameOutcome> feed(std::string_view frame) {
    co_return co_await dispatch_controller_message(frame, registry, ctx, tasks, services);
  }
  // The payload text of the next queued command response.
  rt::Awaitable<std::string> next_response() {
    auto m = co_await test::timeout(test::kHangLimit, rt::receive<WsMessage>(*ctx->events.queue()));
    if (!m || !*m) co_return "<none>";
    EXPECT_EQ((*m)->type, "worker:command_response");
    // The request id of a command response travels inside the payload, not in the message's own
    // field.
    EXPECT_FALSE((*m)->request_id);
    co_return json::write((*m)->payload);
  }
};

// Joins the parts without escaping, so the type and id must need none and the payload must already
// be valid JSON. An empty id leaves the key out: frame("cmd:b", "", "{}") gives
// {"type":"cmd:b","payload":{},"timestamp":1}.
std::string frame(std::string_view type, std::string_view request_id, std::string_view payload) {
  std::string s = R"({"type":")" + std::string(type) + "\"";
  if (!request_id.empty()) s += R"(,"requestId":")" + std::string(request_id) + "\"";
  s += R"(,"payload":)" + std::string(payload) + R"(,"timestamp":1})";
  return s;
}

// The cases pin these rules: command names are case-sensitive, a command claimed by two modules
// goes to the one registered first, a missing request id is answered as an empty one, and a null
// result still carries "data":null.
TEST(CommandExecution, AnswersEachOutcomeWithItsResponse) {
  struct Case {
    std::string frame;
    std::string response;
  };
  auto body = []() -> rt::Awaitable<void> {
    Session s;
    s.add(std::make_shared<FakeModule>("alpha",
                                       std::vector<std::string_view>{"cmd:a", "cmd:shared"}));
    s.add(
        std::make_shared<FakeModule>("beta", std::vector<std::string_view>{"cmd:shared", "cmd:b"}));
    // Registered as unavailable and kept in a variable, so the end of the test can show that its
    // handler was never reached.
    auto gamma =
        s.add(std::make_shared<FakeModule>("gamma", std::vector<std::string_view>{"cmd:g"}, false));
    for (
        const Case& c : std::initializer_list<Case>{
            {frame("cmd:unknown", "r1", "null"),
             R"({"requestId":"r1","success":false,"error":"not implemented: cmd:unknown"})"},
            {frame("cmd:A", "r2", "null"),
             R"({"requestId":"r2","success":false,"error":"not implemented: cmd:A"})"},
            {frame("cmd:shared", "r3", "null"),
             R"({"requestId":"r3","success":true,"data":{"module":"alpha","command":"cmd:shared"}})"},
            {frame("cmd:b", "", "{}"),
             R"({"requestId":"","success":true,"data":{"module":"beta","command":"cmd:b"}})"},
            {frame("cmd:a", "r4", R"({"null":true})"),
             R"({"requestId":"r4","success":true,"data":null})"},
            {frame("cmd:a", "r5", R"({"fail":"disk on fire"})"),
             R"({"requestId":"r5","success":false,"error":"disk on fire"})"},
            {frame("cmd:g", "r6", "null"),
             R"({"requestId":"r6","success":false,"error":"capability unavailable: gamma — disabled for test"})"},
        }) {
      // No SCOPED_TRACE here: the coroutine may resume on another thread.
      auto outcome = co_await s.feed(c.frame);
      EXPECT_TRUE(std::holds_alternative<ContinueReading>(outcome)) << c.frame;
      // Taking the reply before the next frame is fed keeps each reply paired with its own case,
      // since commands run as separate tasks.
      const std::string response = co_await s.next_response();
      EXPECT_EQ(response, c.response) << c.frame;
    }
    EXPECT_EQ(gamma->calls.load(), 0);
  };
  tarn::test::run(body());
}

// A handler that meets a thread refusal: its command fails with the refusal's text, in the
// "unhandled" domain (which only a benchmark session's launch reads).
class RefusedModule : public fakes::FakeModule {
 public:
  // Available, with no status report of its own, and with a status that does not block, so the
  // only thing that can fail is the handler.
  RefusedModule() : FakeModule("refused", {"cmd:refused"}, true, std::nullopt, false) {}
  rt::Awaitable<HandlerResult> handle(std::string_view, json::Value,
                                      const CommandContext&) override {
    throw rt::ThreadStartError("Resource temporarily unavailable");
    // Never reached, but it makes the function a coroutine. The exception is then raised when the
    // result is awaited, not by the call itself.
    co_return json::Value(nullptr);
  }
};

TEST(CommandExecution, AThreadRefusalIsAnsweredWithItsText) {
  auto body = []() -> rt::Awaitable<void> {
    Session s;
    s.add(std::make_shared<RefusedModule>());
    // Called directly because a failed reply carries only the error's text; the domain can be
    // checked only on the result.
    const HandlerResult r = co_await run_command("cmd:refused", RawPayload(json::Value(nullptr)),
                                                 s.registry, s.ctx, s.services);
    EXPECT_FALSE(r);
    // ASSERT_FALSE would expand to a plain return, which a coroutine may not contain, so the early
    // exit is written by hand.
    if (r) co_return;
    EXPECT_EQ(r.error().to_string(), "cannot start a thread: Resource temporarily unavailable");
    EXPECT_EQ(r.error().domain(), health::ErrorReportKind::Unhandled);
  };
  tarn::test::run(body());
}

// A status that cannot block is asked in line, one that may block on the blocking pool; the
// controller sees the same reply either way.
// A response that finds the queue full waits for room instead of being dropped, and goes
// out once the writer has taken what was before it.
TEST(CommandExecution, AResponseWaitsForRoomInAFullQueue) {
  auto body = []() -> rt::Awaitable<void> {
    Session s;
    // Replaces the session's queue with one that holds a single message, which the filler below
    // then occupies.
    s.ctx->events = EventSender::make_queue(rt::executor(), 1);
    s.add(std::make_shared<FakeModule>("alpha", std::vector<std::string_view>{"cmd:a"}));
    EXPECT_EQ(s.ctx->events.offer_event("worker:filler", nullptr), Offer::Queued);
    // Must return although the queue is full, because nothing takes the filler out until the next
    // line. The waiting is therefore done by the command's task and not by the dispatcher.
    co_await s.feed(frame("cmd:a", "r1", "null"));
    auto filler = co_await rt::receive<WsMessage>(*s.ctx->events.queue());
    EXPECT_TRUE(filler && filler->type == "worker:filler");
    EXPECT_EQ(co_await s.next_response(),
              R"({"requestId":"r1","success":true,"data":{"module":"alpha","command":"cmd:a"}})");
  };
  tarn::test::run(body());
}

// Crosses availability with blocking, which shows that the place where the status is asked depends
// only on whether it may block, while the reply depends only on availability.
TEST(CommandExecution, AsksOnlyAStatusThatMayBlockOnTheBlockingPool) {
  struct Case {
    bool available;
    bool blocks;
    std::string_view response;
  };
  auto body = []() -> rt::Awaitable<void> {
    for (
        const Case& c : std::initializer_list<Case>{
            {true, true,
             R"({"requestId":"r","success":true,"data":{"module":"m","command":"cmd:m"}})"},
            {true, false,
             R"({"requestId":"r","success":true,"data":{"module":"m","command":"cmd:m"}})"},
            {false, true,
             R"({"requestId":"r","success":false,"error":"capability unavailable: m — disabled for test"})"},
            {false, false,
             R"({"requestId":"r","success":false,"error":"capability unavailable: m — disabled for test"})"},
        }) {
      // A new session for each case starts the call count and the recorded place of the status
      // query afresh.
      Session s;
      auto m = s.add(std::make_shared<FakeModule>("m", std::vector<std::string_view>{"cmd:m"},
                                                  c.available, std::nullopt, c.blocks));
      co_await s.feed(frame("cmd:m", "r", "null"));
      EXPECT_EQ(co_await s.next_response(), c.response) << c.available << c.blocks;
      EXPECT_EQ(m->status_asked_on.load(),
                c.blocks ? FakeModule::AskedOn::Elsewhere : FakeModule::AskedOn::Scheduler)
          << c.available << c.blocks;
      // An unavailable module is turned away after its status is read, so its handler runs zero
      // times.
      EXPECT_EQ(m->calls.load(), c.available ? 1 : 0) << c.available << c.blocks;
    }
  };
  tarn::test::run(body());
}

TEST(CommandExecution, SlowCommandsRunTogetherAndTheFasterIsAnsweredFirst) {
  auto body = []() -> rt::Awaitable<void> {
    Session s;
    auto m =
        s.add(std::make_shared<FakeModule>("alpha", std::vector<std::string_view>{"cmd:slow"}));
    // The slower command goes first, so replies in order of arrival would fail the test. With 600
    // ms against 200 ms the second reply is due about 400 ms earlier.
    co_await s.feed(frame("cmd:slow", "slow", R"({"delayMs":600})"));
    co_await s.feed(frame("cmd:slow", "fast", R"({"delayMs":200})"));
    {
      // The dispatcher returned while both commands were still running.
      auto g = s.tasks.lock();
      EXPECT_EQ(g->size(), 2u);
      for (const auto& t : *g) EXPECT_FALSE(t.is_finished());
    }
    const std::string first = co_await s.next_response();
    const std::string second = co_await s.next_response();
    EXPECT_NE(first.find(R"("requestId":"fast")"), std::string::npos) << first;
    EXPECT_NE(second.find(R"("requestId":"slow")"), std::string::npos) << second;
    EXPECT_EQ(m->calls.load(), 2);
  };
  tarn::test::run(body());
}

TEST(HostStatus, ListsEveryModuleInOrderWithReportsAndNullManifest) {
  auto body = []() -> rt::Awaitable<void> {
    Session s;
    // This module claims the host status command itself, yet the expected reply is the built-in
    // one: the dispatcher does not pass that command to a module.
    s.add(std::make_shared<FakeModule>("alpha", std::vector<std::string_view>{"cmd:host_status"}));
    // The fields of an object report are laid over the standard ones: "name" and "detail" are
    // replaced and "extra" is added. The next module's report is not an object and is ignored, so
    // its standard fields stay.
    s.add(std::make_shared<FakeModule>(
        "beta", std::vector<std::string_view>{}, false,
        json::Object{{"detail", "replaced"}, {"extra", 3}, {"name", "renamed"}}));
    s.add(std::make_shared<FakeModule>("gamma", std::vector<std::string_view>{}, true,
                                       json::Value("not an object")));
    s.services->host_status.build_id = [] {
      return std::string("20260101000000-") + std::string(40, 'a');
    };
    s.services->host_status.build_info = [] {
      return std::expected<json::Value, std::string>(json::Object{{"buildProfile", "release"}});
    };
    int blocker_calls = 0;
    s.services->host_status.nvml_write_blocker =
        [&](const CommandContext&) -> std::optional<std::string> {
      ++blocker_calls;
      return "not running as root";
    };
    // A summary that fails becomes "manifest":null; its error text does not appear in the reply.
    s.services->host_status.manifest_summary =
        [](const std::filesystem::path& p) -> std::expected<json::Value, std::string> {
      return std::unexpected("cannot read manifest: " + p.string());
    };
    co_await s.feed(frame("cmd:host_status", "h", "null"));
    EXPECT_EQ(
        co_await s.next_response(),
        R"({"requestId":"h","success":true,"data":{"available":true,"version":"20260101000000-)" +
            std::string(40, 'a') +
            R"(","buildInfo":{"buildProfile":"release"},"nvmlWriteSupported":false,"nvmlWriteBlocker":"not running as root","manifest":null,"modules":[)"
            R"({"name":"alpha","available":true,"detail":"ready"},)"
            R"({"name":"renamed","available":false,"detail":"replaced","extra":3},)"
            R"({"name":"gamma","available":true,"detail":"ready"}]}})");
    // The hook is asked twice for a single reply, which shows its result in two fields, the
    // supported flag and the blocker text.
    EXPECT_EQ(blocker_calls, 2);
  };
  tarn::test::run(body());
}

TEST(HostStatus, WriteSupportedWhenNoBlocker) {
  auto body = []() -> rt::Awaitable<void> {
    Session s;
    s.services->host_status.nvml_write_blocker = [](const CommandContext&) {
      return std::optional<std::string>();
    };
    s.services->host_status.manifest_summary = [](const std::filesystem::path&) {
      return std::expected<json::Value, std::string>(json::Object{{"schemaVersion", 2}});
    };
    // No build hooks are set and no module is registered, so this also pins the fallbacks: an
    // empty version, a null buildInfo and an empty module list.
    auto v = build_host_status(*s.registry, *s.ctx, s.services->host_status);
    EXPECT_EQ(
        json::write(v),
        R"({"available":true,"version":"","buildInfo":null,"nvmlWriteSupported":true,"nvmlWriteBlocker":null,"manifest":{"schemaVersion":2},"modules":[]})");
    // Nothing here is awaited, so this statement is what makes the lambda a coroutine.
    co_return;
  };
  tarn::test::run(body());
}

}  // namespace
}  // namespace tarn::link
