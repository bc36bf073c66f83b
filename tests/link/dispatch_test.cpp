/*
 * Feeds controller frames to dispatch_controller_message and checks both the outcome handed back
 * to the reader and the effects left behind: credential files, wake-ups, health status, replies to
 * waiting requests and started commands. Dispatcher supplies the objects a dispatch needs and
 * records what goes through the service callbacks. The test bodies are coroutines run on the test
 * runtime, with stderr captured around the run where a log line is the result. Health status,
 * wake-ups, reply registries and the logger are shared by the whole process, so tests that change
 * them drain or restore them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gateway/facts.hpp"
#include "health/health_status.hpp"
#include "link/dispatch.hpp"
#include "link/reply_registries.hpp"
#include "link_fakes.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::link {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands for this worker's own revision. It must come back as the received revision when a
// mismatch rejection does not name one.
const std::string kOwnRevision(64, 'f');

// The callbacks capture this, so a Dispatcher has to stay where it was built: a copy would still
// record into the first object.
struct Dispatcher {
  tarn::test::TempDir tmp;
  std::shared_ptr<CommandContext> ctx = std::make_shared<CommandContext>();
  std::shared_ptr<ModuleRegistry> registry = std::make_shared<ModuleRegistry>();
  std::shared_ptr<LinkServices> services = std::make_shared<LinkServices>();
  CommandTaskList tasks;
  std::vector<std::string> systemd_lines;
  std::vector<std::optional<std::string>> overrides;

  Dispatcher() {
    ctx->events = EventSender::make_queue(rt::executor());
    // The directory is only named here, not created. The dispatcher has to create it when it
    // writes, and one test puts a plain file in its place to make the writes fail.
    services->identity_dir = tmp.path() / "etc" / "identity";
    services->protocol_revision = kOwnRevision;
    services->notify_systemd_status = [this](std::string_view l) { systemd_lines.emplace_back(l); };
    // A cleared override is recorded as nullopt, which keeps it apart from no call at all.
    services->set_release_base_override = [this](std::optional<std::string> b) {
      overrides.push_back(std::move(b));
    };
    services->controller_ws_url = [](std::string_view addr) {
      return "wss://" + std::string(addr) + "/ws/worker";
    };
  }
  // The text is only viewed, so it must live until the dispatch is done. Callers await the call
  // within the same expression, which keeps a temporary string alive long enough.
  rt::Awaitable<FrameOutcome> feed(std::string_view text) {
    co_return co_await dispatch_controller_message(text, registry, ctx, tasks, services);
  }
  fs::path file(std::string_view name) const { return services->identity_dir / name; }
};

// The payload is spliced in as raw JSON without quoting or escaping, so a test can pass null, an
// object or a wrongly typed member. The frame carries no request or correlation id.
std::string envelope(std::string_view type, std::string_view payload) {
  return R"({"type":")" + std::string(type) + R"(","payload":)" + std::string(payload) +
         R"(,"timestamp":1})";
}

// Whether a stored wake-up is pending (consumes it).
rt::Awaitable<bool> signalled(rt::Notify& n) {
  // A stored wake-up ends the wait at once. Without one the 50 ms run out and the answer is false,
  // so each negative check costs that long.
  co_return co_await test::timeout(50ms, n.wait());
}

TEST(Dispatch, IgnoresWhatIsNotAnEnvelope) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    // Serves as a marker: an accepted acknowledgement would clear the mismatch, so its survival
    // shows that the incomplete one below was dropped.
    health::HealthStatus::global().set_protocol_mismatch({"a", "b"});
    // The first four are no envelopes: broken JSON, an array, a numeric type and a missing
    // timestamp. The last two are well formed but have a type that is not acted on. All six must
    // leave the session reading.
    for (std::string_view text :
         {R"(not json)", R"([1,2])", R"({"type":5,"payload":null,"timestamp":1})",
          R"({"type":"controller:register_ack","payload":{}})",
          R"({"type":"controller:hello","payload":null,"timestamp":1})",
          R"({"type":"unprefixed","payload":null,"timestamp":1})"}) {
      auto o = co_await d.feed(text);
      EXPECT_TRUE(std::holds_alternative<ContinueReading>(o)) << text;
    }
    // The acknowledgement without timestamp did not touch the health status.
    EXPECT_TRUE(health::HealthStatus::global().protocol_mismatch().has_value());
    EXPECT_TRUE(d.systemd_lines.empty());
    EXPECT_TRUE(d.tasks.lock()->empty());
    // Later tests share this status and must not inherit the marker.
    health::HealthStatus::global().clear_protocol_mismatch();
  };
  tarn::test::run(body());
}

// Keeps the payload text each command brought.
class RawTextModule final : public Module {
 public:
  std::string_view name() const override { return "raw"; }
  const std::vector<std::string_view>& commands() const override { return commands_; }
  rt::Awaitable<HandlerResult> handle(std::string_view, json::Value,
                                      const CommandContext&) override {
    co_return json::Value(nullptr);
  }
  // Overridden to see the payload's text beside its parsed value. A module that needs only the
  // value overrides handle alone, as LoggingModule does; here handle records nothing.
  rt::Awaitable<HandlerResult> handle_raw(std::string_view, RawPayload payload,
                                          const CommandContext&) override {
    texts.push_back(std::move(payload.text));
    // The frame's document is built in a buffer of the dispatcher's and dropped with it:
    // the payload a module keeps must own its memory.
    own_memory.push_back(payload.value.storage().get() == json::bj::storage_ptr().get());
    co_return json::Value(nullptr);
  }
  ModuleStatus status(const CommandContext&) const override { return {"raw", true, "ready"}; }
  bool status_blocks() const override { return false; }

  std::vector<std::string> texts;
  std::vector<bool> own_memory;

 private:
  std::vector<std::string_view> commands_{"cmd:raw"};
};

// A repeated envelope member drops the frame, however its name is spelled; repeats inside
// the payload reach the module in the payload's text as the controller wrote it.
TEST(Dispatch, RepeatedEnvelopeMembersDropTheFrameAndThePayloadKeepsItsText) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    auto module = std::make_shared<RawTextModule>();
    d.registry->push_back(module);
    for (std::string_view text : {
             R"({"type":"cmd:raw","requestId":"a","requestId":"b","payload":{},"timestamp":1})",
             R"({"type":"cmd:raw","payload":{},"\u0070ayload":1,"timestamp":1})",
             R"({"type":"cmd:raw","payload":{},"timestamp":1,"timestamp":2})",
         }) {
      SCOPED_TRACE(text);
      auto o = co_await d.feed(text);
      EXPECT_TRUE(std::holds_alternative<ContinueReading>(o));
    }
    EXPECT_TRUE(d.tasks.lock()->empty());
    // Repeats of a member the envelope does not know are tolerated. The blanks around the payload
    // belong to the frame, so the module's text must begin at the opening brace and end at the
    // closing one.
    co_await d.feed(
        R"({"other":1,"other":2,"type":"cmd:raw","requestId":"r","payload" : {"x":1,"x":[2]} ,"timestamp":1})");
    // The command runs as a task of its own, so returning from feed does not mean it has finished.
    // Its reply in the event queue does, and only then are the module's records read.
    auto m =
        co_await test::timeout(test::kHangLimit, rt::receive<WsMessage>(*d.ctx->events.queue()));
    // An ASSERT would expand to a plain return, which a coroutine does not allow. The bodies
    // therefore use EXPECT and repeat the condition before they look inside the value.
    EXPECT_TRUE(m && *m);
    if (m && *m) {
      EXPECT_EQ((**m).payload.at("requestId").get_string(), "r");
    }
    EXPECT_EQ(module->texts, std::vector<std::string>{R"({"x":1,"x":[2]})"});
    EXPECT_EQ(module->own_memory, std::vector<bool>{true});
  };
  tarn::test::run(body());
}

// A mismatch type is decided first, even when a leader address is present. Otherwise a leader
// address turns the rejection into a redirect, and what remains, a null payload included, is a
// plain rejection.
TEST(Dispatch, RegistrationRejectionsEndTheSession) {
  struct Case {
    std::string_view payload;
    FrameOutcome outcome;
  };
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    for (
        const Case& c : std::initializer_list<Case>{
            {"null", RegistrationRejected{}},
            {R"({"reason":"go away","leaderAddr":"h:1"})", RegistrationRejected{}},
            {R"({"type":"protocol_mismatch"})",
             ProtocolMismatchRejection{"unknown", kOwnRevision, std::nullopt}},
            {R"({"type":"protocol_mismatch","expectedRevision":"e","receivedRevision":"r","releaseBase":" https://rel ","buildId":" b1 ","leader_addr":"h:1"})",
             ProtocolMismatchRejection{"e", "r", HealRelease{"https://rel", "b1"}}},
            {R"({"type":"protocol_mismatch","releaseBase":"https://rel","buildId":"  "})",
             ProtocolMismatchRejection{"unknown", kOwnRevision, std::nullopt}},
            {R"({"type":"other","leader_addr":"10.0.0.9:9443"})",
             LeaderRedirect{"wss://10.0.0.9:9443/ws/worker"}},
        }) {
      auto o = co_await d.feed(envelope("controller:register_rejected", c.payload));
      EXPECT_TRUE(o == c.outcome) << c.payload;
    }
  };
  testing::internal::CaptureStderr();
  tarn::test::run(body());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("controller rejected registration"), std::string::npos);
  EXPECT_NE(err.find("unknown"), std::string::npos);
  EXPECT_NE(err.find("go away"), std::string::npos);
}

TEST(Dispatch, AcknowledgementWritesCredentialsAndSignalsWatchers) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    // Consumes wake-ups that earlier work may have stored; otherwise the checks at the end could
    // pass without this frame having signalled anything.
    co_await signalled(gateway::credentials_changed());
    co_await signalled(gateway::model_transfer_token_changed());
    health::HealthStatus::global().set_protocol_mismatch({"a", "b"});
    auto o = co_await d.feed(envelope(
        "controller:register_ack",
        R"({"dataGatewayCert":"CERT","dataToken":"TOKEN","modelTransferToken":"MT","releaseBase":"https://rel//"})"));
    EXPECT_TRUE(std::holds_alternative<ContinueReading>(o));
    EXPECT_FALSE(health::HealthStatus::global().protocol_mismatch().has_value());
    EXPECT_EQ(d.systemd_lines, std::vector<std::string>{"Protocol compatible; worker connected"});
    EXPECT_EQ(d.overrides.size(), 1u);
    if (!d.overrides.empty()) {
      EXPECT_EQ(d.overrides[0], "https://rel");
    }
    EXPECT_EQ(tarn::test::read_text(d.file(kDataGatewayCertFile)), "CERT");
    EXPECT_EQ(tarn::test::read_text(d.file(kDataTokenFile)), "TOKEN");
    EXPECT_EQ(tarn::test::read_text(d.file(kModelTransferTokenFile)), "MT");
    // The acknowledgement brought no metrics token, so no file may appear for it, not even an
    // empty one.
    EXPECT_FALSE(fs::exists(d.file(kMetricsScrapeTokenFile)));
    struct stat st {};
    EXPECT_EQ(::stat(d.file(kDataTokenFile).c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. The token must be readable and
    // writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(co_await signalled(gateway::credentials_changed()));
    EXPECT_TRUE(co_await signalled(gateway::model_transfer_token_changed()));
  };
  tarn::test::run(body());
}

TEST(Dispatch, TokenWithoutCertificateWritesNoGatewayFilesButMetricsTokenStillSignals) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    co_await signalled(gateway::credentials_changed());
    co_await signalled(gateway::model_transfer_token_changed());
    co_await d.feed(
        envelope("controller:register_ack",
                 R"({"dataToken":"TOKEN","metricsScrapeToken":"M","releaseBase":"///"})"));
    // Token and certificate are written as a pair: with the certificate missing, the token that
    // did arrive is not stored either.
    EXPECT_FALSE(fs::exists(d.file(kDataTokenFile)));
    EXPECT_FALSE(fs::exists(d.file(kDataGatewayCertFile)));
    EXPECT_EQ(tarn::test::read_text(d.file(kMetricsScrapeTokenFile)), "M");
    // The metrics token signals the same watchers as the gateway pair, but not those of the
    // model-transfer token.
    EXPECT_TRUE(co_await signalled(gateway::credentials_changed()));
    EXPECT_FALSE(co_await signalled(gateway::model_transfer_token_changed()));
    // Only slashes, and then no release base at all, both clear the override.
    co_await d.feed(envelope("controller:register_ack", "{}"));
    // Stripping "///" leaves nothing, which counts as no release base. Each of the two readable
    // acknowledgements so far made one clearing call.
    EXPECT_EQ(d.overrides, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    // An unreadable payload still updates the status line, nothing else.
    co_await d.feed(envelope("controller:register_ack", R"({"dataToken":7})"));
    // Three acknowledgements give three status lines, but the third, with a number as its token,
    // stops before the override, which stays at two calls.
    EXPECT_EQ(d.systemd_lines.size(), 3u);
    EXPECT_EQ(d.overrides.size(), 2u);
  };
  tarn::test::run(body());
}

TEST(Dispatch, CredentialWriteFailureIsLoggedAndOtherGroupsGoOn) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    // The identity directory is a file: nothing can be written below it.
    tarn::test::write_text(d.services->identity_dir, "x");
    // The frame fills two groups, certificate with data token and the model-transfer token. Both
    // must be attempted, so each one leaves its own error in the log.
    co_await d.feed(
        envelope("controller:register_ack",
                 R"({"dataGatewayCert":"C","dataToken":"T","modelTransferToken":"MT"})"));
    // Watchers must not be woken for a token that never reached the disk.
    EXPECT_FALSE(co_await signalled(gateway::model_transfer_token_changed()));
  };
  testing::internal::CaptureStderr();
  tarn::test::run(body());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to persist data-gateway credentials"), std::string::npos);
  EXPECT_NE(err.find("failed to persist model-transfer credentials"), std::string::npos);
}

TEST(Dispatch, EvictionAdviceReplyCompletesTheWaitingRequestOnce) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    // The request is registered before its reply is fed; a reply without an entry counts as
    // unknown and is dropped.
    auto rx = expect_eviction_advice("ev-1");
    EXPECT_TRUE(rx.has_value());
    if (!rx) co_return;
    const auto reply = envelope(
        "cmd:eviction_advice_response",
        R"({"requestId":"ev-1","allowed":[{"hfRepo":"org/m","revision":"abc"},{"hfRepo":"org/n"}]})");
    co_await d.feed(reply);
    auto got = co_await test::timeout(test::kHangLimit, rx->receive());
    EXPECT_TRUE(got && *got);
    if (got && *got) {
      EXPECT_EQ((**got).size(), 2u);
      EXPECT_EQ((**got)[0].hf_repo, "org/m");
      // The revision is optional: the second repository came without one and must keep that apart
      // from an empty text.
      EXPECT_EQ((**got)[1].revision, std::nullopt);
    }
    co_await d.feed(reply);  // late: no entry any more
    co_await d.feed(envelope("cmd:eviction_advice_response", R"({"requestId":"ev-1"})"));
    // Although its type begins with cmd:, the reply is handled within the dispatch and starts no
    // command task.
    EXPECT_TRUE(d.tasks.lock()->empty());
  };
  testing::internal::CaptureStderr();
  tarn::test::run(body());
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t warnings = 0;
  // Counts the occurrences, resuming one character after each hit. Two are expected: one for the
  // late repeat and one for the reply without its allowed list. The first, delivered reply must
  // not warn.
  for (auto p = err.find("ignored malformed, unknown or late eviction advice response");
       p != std::string::npos;
       p = err.find("ignored malformed, unknown or late eviction advice response", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
}

TEST(Dispatch, GrantRefreshReplyNeedsExactlyOneOfGrantAndError) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    auto rx = expect_grant_refresh("g-1");
    EXPECT_TRUE(rx.has_value());
    if (!rx) co_return;
    co_await d.feed(envelope("cmd:transfer_grant_refresh_response",
                             R"({"requestId":"g-1","grant":"G","error":"E"})"));
    co_await d.feed(envelope("cmd:transfer_grant_refresh_response", R"({"requestId":"g-1"})"));
    EXPECT_FALSE(rx->try_receive().has_value());
    // A contradictory or empty reply must not use up the entry, or the proper answer that follows
    // would find nobody waiting.
    EXPECT_EQ(lock_grant_refresh_registry()->pending.count("g-1"), 1u);
    co_await d.feed(envelope("cmd:transfer_grant_refresh_response",
                             R"({"requestId":"g-1","error":"grant revoked"})"));
    auto got = co_await test::timeout(test::kHangLimit, rx->receive());
    // Three layers are opened in turn: the wait did not time out, the channel delivered something,
    // and what it delivered is the error side of the result.
    EXPECT_TRUE(got && *got && !(**got).has_value());
    if (got && *got && !(**got).has_value()) {
      EXPECT_EQ((**got).error(), "grant revoked");
    }

    auto rx2 = expect_grant_refresh("g-2");
    co_await d.feed(
        envelope("cmd:transfer_grant_refresh_response", R"({"requestId":"g-2","grant":"fresh"})"));
    auto got2 = co_await test::timeout(test::kHangLimit, rx2->receive());
    EXPECT_TRUE(got2 && *got2 && (**got2).has_value());
    if (got2 && *got2 && (**got2).has_value()) {
      EXPECT_EQ(**(*got2), "fresh");
    }

    // A requester that stopped waiting: the reply cannot be delivered.
    { auto gone = expect_grant_refresh("g-3"); }
    co_await d.feed(
        envelope("cmd:transfer_grant_refresh_response", R"({"requestId":"g-3","grant":"x"})"));
    // No entry may be left behind for a requester that is gone.
    EXPECT_EQ(lock_grant_refresh_registry()->pending.count("g-3"), 0u);
  };
  testing::internal::CaptureStderr();
  tarn::test::run(body());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ignored malformed, unknown or late transfer grant refresh response"),
            std::string::npos);
}

TEST(Dispatch, PoisonedRegistryTreatsTheReplyAsUndeliverable) {
  auto body = []() -> rt::Awaitable<void> {
    Dispatcher d;
    auto rx = expect_eviction_advice("ev-p");
    eviction_advice_registry().poison();
    co_await d.feed(
        envelope("cmd:eviction_advice_response", R"({"requestId":"ev-p","allowed":[]})"));
    // The waiter gets nothing, and the dispatch still returns normally instead of failing on the
    // poisoned registry.
    EXPECT_FALSE(rx->try_receive().has_value());
    // The registry outlives this test, so its poison is lifted and the entry removed before other
    // tests use it.
    eviction_advice_registry().clear_poison();
    forget_eviction_advice("ev-p");
  };
  tarn::test::run(body());
}

}  // namespace
}  // namespace tarn::link

namespace tarn::link {
namespace {

// A handler that logs once before its first co_await, once after a timer, and once from a
// job on the blocking pool.
class LoggingModule : public Module {
 public:
  std::string_view name() const override { return "logging"; }
  const std::vector<std::string_view>& commands() const override { return commands_; }
  rt::Awaitable<HandlerResult> handle(std::string_view, json::Value,
                                      const CommandContext&) override {
    log::info("modules::logging", "handler started");
    // The handler suspends here, so the next line is logged after a resumption and shows whether
    // the command span was put back.
    co_await rt::sleep(std::chrono::milliseconds(5));
    log::info("modules::logging", "handler resumed");
    auto job = [] { log::warn("modules::logging", "handler warning from the pool"); };
    // The job runs on the blocking pool, outside the coroutine, so the span has to travel with it.
    co_await rt::spawn_blocking(std::move(job));
    co_return json::Value(nullptr);
  }
  ModuleStatus status(const CommandContext&) const override { return {"logging", true, "ready"}; }
  std::optional<json::Value> report(const CommandContext&) const override { return std::nullopt; }

 private:
  std::vector<std::string_view> commands_{"cmd:log_probe"};
};

// The lines one command logs, in the given format.
std::string lines_of_one_command(log::Format format, const tarn::test::TempDir& dir) {
  const auto path = dir.path() / (format == log::Format::Json ? "log.jsonl" : "log.txt");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  log::Output out;
  out.format = format;
  out.fd = fd;
  log::install_logger(out);
  // The lambda is a coroutine that reads its captures through the closure. The closure is a
  // temporary, but it lives until the whole run call ends, which covers the body.
  tarn::test::run([&]() -> rt::Awaitable<void> {
    Dispatcher d;
    d.registry->push_back(std::make_shared<LoggingModule>());
    co_await d.feed(
        R"({"type":"cmd:log_probe","requestId":"req-42","correlationId":"corr-7","payload":{},"timestamp":1})");
    // Feeding returns before the handler is done, so the file is polled for the handler's last
    // line. The limit is 6000 rounds of 10 ms, about 60 s, and a missing line then fails in the
    // caller's checks.
    for (int i = 0;
         i < 6000 && tarn::test::read_text(path).find("from the pool") == std::string::npos; ++i) {
      co_await rt::sleep(std::chrono::milliseconds(10));
    }
    log::info("link", "after the command");
    co_await rt::sleep(std::chrono::milliseconds(20));
  }());
  // The default logger goes back in before the descriptor is closed, so later log lines do not go
  // to a closed file.
  log::install_logger(log::Output{});
  ::close(fd);
  return tarn::test::read_text(path);
}

std::vector<std::string> lines_with(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // For a last line without a newline the search gives npos; the length is then too large and
    // substr cuts it at the end of the text. "a\nb" gives "a", then "b", and the loop stops.
    const std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

TEST(Dispatch, EverythingACommandLogsCarriesItsCommandSpan) {
  tarn::test::TempDir dir;
  struct Case {
    log::Format format;
    std::string_view span;
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {log::Format::Text, "command{cmd=cmd:log_probe request_id=req-42 correlation_id=corr-7}"},
          {log::Format::Json,
           R"("span":{"name":"command","cmd":"cmd:log_probe","request_id":"req-42","correlation_id":"corr-7"})"}}) {
    SCOPED_TRACE(c.span);
    const std::string text = lines_of_one_command(c.format, dir);
    // The first message comes from the dispatcher, the other three from the module: before
    // suspending, after the timer and from the pool.
    for (std::string_view message : {"executing controller command", "handler started",
                                     "handler resumed", "handler warning from the pool"}) {
      SCOPED_TRACE(message);
      const auto lines = lines_with(text, message);
      // Being fatal, this check also guards the access to the first line below.
      ASSERT_EQ(lines.size(), 1u) << text;
      EXPECT_NE(lines[0].find(c.span), std::string::npos) << lines[0];
    }
    // Work outside the command logs without it.
    const auto after = lines_with(text, "after the command");
    ASSERT_EQ(after.size(), 1u);
    // Looks for the request id alone, so that even a part of the span left on this line would be
    // noticed.
    EXPECT_EQ(after[0].find("req-42"), std::string::npos) << after[0];
  }
}

}  // namespace
}  // namespace tarn::link
