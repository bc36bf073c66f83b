// The model_transfer module: the status reply from the listener's process-wide state, and
// the probe against this node's own listener and scripted peers on loopback. Names never
// reach a resolver: the probe's resolver is the test's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "gateway/facts.hpp"
#include "gateway/peer_world.hpp"
#include "gateway/transfer_listener.hpp"
#include "modules/model_transfer/model_transfer_module.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scripted_http.hpp"

namespace tarn::modules::model_transfer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Takes IP literals as they are and fails every name, counting its calls.
struct LiteralResolver {
  // Shared, so that the functions made by fn() and copies of this struct count into one number,
  // which a test can read after its probes.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::optional<std::string> failure;  // set: every lookup fails with it
  bool empty = false;                  // every lookup finds nothing

  // Takes the settings by value, so failure and empty must be set before the call. If both are
  // set, failure wins.
  ProbeResolver fn() const {
    // Not a coroutine itself: it counts the call and picks the outcome at once, then returns a
    // coroutine that owns its result. Nothing captured here is needed once that is awaited.
    return [calls = calls, failure = failure, empty = empty](std::string host, std::uint16_t port)
               -> rt::Awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> {
      ++*calls;
      if (failure) return unexpected_lookup(*failure);
      if (empty) return found({});
      boost::system::error_code ec;
      const auto ip = asio::ip::make_address(host, ec);
      if (ec) return unexpected_lookup("Name or service not known");
      return found({tcp::endpoint(ip, port)});
    };
  }
  // The endpoints are taken by value so that they live in the coroutine's frame until it is
  // awaited.
  static rt::Awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> found(
      std::vector<tcp::endpoint> eps) {
    co_return eps;
  }
  static rt::Awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> unexpected_lookup(
      std::string text) {
    co_return std::unexpected(std::move(text));
  }
};

// Blocks until the command has ended, which keeps the module reference and the command view valid
// for the coroutine.
link::HandlerResult run_command(ModelTransferModule& m, std::string_view command,
                                std::string payload_text) {
  return test::run([](ModelTransferModule& mod, std::string_view cmd,
                      std::string text) -> rt::Awaitable<link::HandlerResult> {
    const std::string raw = std::move(text);
    link::CommandContext ctx;
    auto parsed = json::parse(raw);
    // Text that does not parse becomes a null value, and the raw text is still handed over, so the
    // module and not this helper decides the reply.
    json::Value value = parsed ? std::move(*parsed) : json::Value(nullptr);
    co_return co_await mod.handle_raw(cmd, link::RawPayload(std::move(value), raw), ctx);
  }(m, command, std::move(payload_text)));
}

// A probe of a peer that answers has the longest limit the probe allows: a loaded machine may
// take seconds over a loopback answer.
json::Object probe(const LiteralResolver& resolver, const std::string& host, std::uint16_t port,
                   std::uint64_t timeout_ms = kMaxProbeTimeout.count()) {
  // A fresh module for this probe, while the call counter is still shared through the resolver. If
  // the command fails, the caller gets an empty object, whose fields read as "" through text_of.
  ModelTransferModule m(resolver.fn());
  json::Object p;
  p["host"] = host;
  p["port"] = port;
  p["timeoutMs"] = timeout_ms;
  auto r = run_command(m, kProbeModelTransfer, json::write(json::Value(p)));
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? r->as_object() : json::Object{};
}

// The listener's status is process-wide: a test that reads it begins from its first value
// and leaves it so, whatever an earlier test published or poisoned.
struct FreshStatus {
  FreshStatus() { gateway::reset_model_transfer_status_for_testing(); }
  ~FreshStatus() { gateway::reset_model_transfer_status_for_testing(); }
  FreshStatus(const FreshStatus&) = delete;
  FreshStatus& operator=(const FreshStatus&) = delete;
};

// A missing key and a value that is not a string both give "", so a wrong reply fails the
// comparison instead of throwing.
std::string text_of(const json::Object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST(ModelTransferModule, IdentityAndStatusBeforeTheListenerStarts) {
  const FreshStatus fresh;
  ModelTransferModule m;
  EXPECT_EQ(m.name(), "model_transfer");
  EXPECT_EQ(m.commands(), (std::vector<std::string_view>{"cmd:model_transfer_status",
                                                         "cmd:probe_model_transfer"}));
  const link::ModuleStatus s = m.status(link::CommandContext{});
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "plain-LAN listener status and peer reachability diagnostics");
  // The status command takes a null payload here and an empty object in later tests.
  auto r = run_command(m, kModelTransferStatus, "null");
  ASSERT_TRUE(r);
  // The reply is compared as text, so the order of the fields and the explicit nulls are part of
  // what is checked.
  EXPECT_EQ(json::write(*r),
            R"({"state":"waiting_for_credentials","configuredPort":8301,"boundPort":null,)"
            R"("detail":null,"activeConnections":0,"rejectedConnections":0,"maxConnections":64})");
  auto other = run_command(m, "cmd:other", "{}");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "bad payload: unsupported command: cmd:other");
}

TEST(ModelTransferModule, APoisonedStatusLockAnswersItsOwnFallback) {
  const FreshStatus fresh;
  // Stores a ready state with a bound port, so that the "starting" and null boundPort expected
  // below can only come from the fallback and not from the stored status.
  gateway::set_model_transfer_status(gateway::kStateReady, 8301, 8301, std::nullopt);
  gateway::model_transfer_status().poison();
  ModelTransferModule m;
  auto r = run_command(m, kModelTransferStatus, "{}");
  // Cleared before the assertions, since a failed ASSERT returns from the test at once and would
  // leave the lock poisoned.
  gateway::model_transfer_status().clear_poison();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(*r),
            R"({"state":"starting","configuredPort":8301,"boundPort":null,)"
            R"("detail":"listener state lock is unavailable","activeConnections":0,)"
            R"("rejectedConnections":0,"maxConnections":64})");
}

TEST(ModelTransferModule, ProbePayloadIsReadStrictly) {
  ModelTransferModule m;
  // In order: timeoutMs is missing, a field is unknown, port appears twice, and 70000 is above
  // 65535, the largest port.
  for (std::string_view bad : {R"({"host":"127.0.0.1","port":1})",
                               R"({"host":"127.0.0.1","port":1,"timeoutMs":5,"extra":1})",
                               R"({"host":"127.0.0.1","port":1,"port":2,"timeoutMs":5})",
                               R"({"host":"127.0.0.1","port":70000,"timeoutMs":5})"}) {
    auto r = run_command(m, kProbeModelTransfer, std::string(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().to_string().starts_with("bad payload: ")) << r.error().to_string();
  }
}

TEST(ModelTransferModule, ProbesThisNodesOwnListener) {
  // Declared first, so it is destroyed last: the status is reset after the runtime that carries
  // the listener is gone.
  const FreshStatus fresh;
  test::PeerWorld peers;
  test::TestCa ca;
  const auto id_dir = peers.dir().path() / "identity";
  // The identity and the token are in place before the listener starts, so it can become ready
  // without a later change to the folder.
  test::write_node_identity(id_dir, ca, test::kPeerNode);
  test::write_text(id_dir / "model_transfer_token", std::string(test::kPeerToken));
  rt::Runtime runtime(2, 4);
  gateway::ModelTransferConfig c;
  c.identity_dir = id_dir;
  c.manifest_path = peers.manifest_path();
  c.port = test::free_port();
  c.token_poll = 20ms;
  // The listener runs on its own runtime, apart from the one that test::run uses for the probe, so
  // it keeps serving while the test thread blocks.
  auto task = rt::spawn(runtime.executor(), gateway::run_model_transfer_listener(c));
  const auto end = std::chrono::steady_clock::now() + 60s;
  // The lock is held for one look and released on return, so the listener can update its status
  // between polls. The port is compared too, so a ready state left by some other listener would
  // not pass.
  auto listening = [&c] {
    const auto status = gateway::model_transfer_status().lock();
    return status->state == gateway::kStateReady && status->bound_port == c.port;
  };
  while (!listening() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  LiteralResolver resolver;
  // The spaces around the host are deliberate: the detail below shows that they are trimmed before
  // the address is used and reported.
  const json::Object o = probe(resolver, " 127.0.0.1 ", c.port);
  EXPECT_EQ(text_of(o, "code"), "available");
  EXPECT_EQ(text_of(o, "detail"),
            fmt::format("127.0.0.1:{} returned the model-transfer probe response", c.port));
  EXPECT_EQ(o.at("httpStatus").to_number<int>(), 204);
  // The JSON value may hold the number as signed or unsigned; either is accepted, but null or a
  // fraction is not.
  EXPECT_TRUE(o.at("latencyMs").is_uint64() || o.at("latencyMs").is_int64());

  ModelTransferModule m;
  auto status = run_command(m, kModelTransferStatus, "{}");
  ASSERT_TRUE(status);
  EXPECT_EQ(text_of(status->as_object(), "state"), "ready");
  EXPECT_EQ(status->as_object().at("boundPort").to_number<int>(), c.port);
  // Ends the listener and waits for it while the runtime and the identity folder still exist.
  runtime.block_on(task.abort_and_join());
}

TEST(ModelTransferModule, ProbeOutcomesOfAddressesAndPeers) {
  LiteralResolver resolver;
  // A port number picked as free and left without a listener, so that connecting to it is refused.
  const std::uint16_t closed = test::free_port();
  {
    const json::Object o = probe(resolver, "127.0.0.1", closed);
    EXPECT_EQ(text_of(o, "code"), "connection_refused");
    EXPECT_TRUE(
        text_of(o, "detail").starts_with(fmt::format("cannot connect to 127.0.0.1:{}: ", closed)));
    EXPECT_TRUE(o.at("httpStatus").is_null());
  }
  {
    // The resolver accepts no brackets, so a refused connection, not a DNS error, shows that they
    // are stripped before the lookup and put back in the detail.
    const json::Object o = probe(resolver, "[::1]", closed);
    EXPECT_EQ(text_of(o, "code"), "connection_refused");
    EXPECT_TRUE(
        text_of(o, "detail").starts_with(fmt::format("cannot connect to [::1]:{}: ", closed)));
  }
  // The two probes above may have raised the count, so the check below compares with this value
  // and not with zero.
  const int before = resolver.calls->load();
  // A name of 254 characters is one over the limit. "  " is empty once trimmed and "[]" once its
  // brackets are gone; the others hold a character that a bare host may not have.
  for (const std::string& host :
       {std::string("a b"), std::string(254, 'a'), std::string("a/b"), std::string("a?b"),
        std::string("http://a"), std::string("#"), std::string("  "), std::string("[]")}) {
    const json::Object o = probe(resolver, host, 80);
    EXPECT_EQ(text_of(o, "code"), "invalid_address") << host;
    EXPECT_EQ(text_of(o, "detail"), "host must be a bare IP address or DNS name");
  }
  EXPECT_EQ(resolver.calls->load(), before);  // no lookup, no traffic
  // 253 characters is the longest host let through: it reaches the resolver, which fails it as a
  // name, so the code changes from invalid_address to dns_error.
  EXPECT_EQ(text_of(probe(resolver, std::string(253, 'a'), 80), "code"), "dns_error");

  LiteralResolver failing;
  // The resolver's own text is passed on at the end of the detail.
  failing.failure = "no such host";
  EXPECT_EQ(text_of(probe(failing, "peer.lan", 8301), "detail"),
            "cannot resolve peer.lan:8301: no such host");
  LiteralResolver nothing;
  // A lookup that succeeds with no endpoints gets the same code as a failed one, but a detail of
  // its own.
  nothing.empty = true;
  const json::Object none = probe(nothing, "peer.lan", 8301);
  EXPECT_EQ(text_of(none, "code"), "dns_error");
  EXPECT_EQ(text_of(none, "detail"), "peer.lan:8301 resolved to no address");
}

TEST(ModelTransferModule, ProbeReadsWhatScriptedPeersAnswer) {
  LiteralResolver resolver;
  struct Case {
    std::string answer;
    std::string code;
    // nullopt means that httpStatus must be null, because no complete HTTP response was read.
    std::optional<int> status;
    // The end of the detail is enough here, since its start holds a port that changes from run to
    // run.
    std::string detail_tail;
  };
  // The last answer has no blank line to end its head and runs to 20 + 4096 = 4116 bytes. It
  // passes the 4096-byte limit first, so its 200 is not reported as a status. The 204 answer has
  // no Content-Length and is still accepted.
  for (const Case& c : std::initializer_list<Case>{
           {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "unexpected_http", 401,
            "returned 401 instead of HTTP 204"},
           {"SSH-2.0-server\r\n\r\n", "unexpected_http", std::nullopt,
            "returned an invalid HTTP response instead of HTTP 204"},
           {"HTTP/1.1 204 No Content\r\n\r\n", "available", 204,
            "returned the model-transfer probe response"},
           {"HTTP/1.1 200 OK\r\nX: " + std::string(4096, 'x'), "unexpected_http", std::nullopt,
            "exceeds 4096 bytes"},
       }) {
    // A new peer serves one case and is destroyed with the loop body, before the case it refers to
    // goes away.
    test::ScriptedHttpServer peer([&c](const test::ScriptedRequest&) { return c.answer; });
    const json::Object o = probe(resolver, "127.0.0.1", peer.port());
    SCOPED_TRACE(c.answer.substr(0, 40));
    EXPECT_EQ(text_of(o, "code"), c.code);
    EXPECT_TRUE(text_of(o, "detail").ends_with(c.detail_tail)) << text_of(o, "detail");
    EXPECT_TRUE(text_of(o, "detail").find(fmt::format("127.0.0.1:{}", peer.port())) !=
                std::string::npos);
    if (c.status) {
      EXPECT_EQ(o.at("httpStatus").to_number<int>(), *c.status);
    } else {
      EXPECT_TRUE(o.at("httpStatus").is_null());
    }
    const auto requests = peer.requests();
    // One probe makes one request, with no retry after an unexpected answer. The count is asserted
    // before the first entry is read.
    ASSERT_EQ(requests.size(), 1u);
    // The whole head is compared, so an added header or a change in their order fails here. The
    // Host header carries the port.
    EXPECT_EQ(requests[0].head,
              fmt::format("GET /__tarn_model_transfer_probe__ HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                          "Connection: close\r\n\r\n",
                          peer.port()));
  }
}

TEST(ModelTransferModule, ASilentPeerTimesOutAtTheClampedLimit) {
  LiteralResolver resolver;
  std::uint16_t port = 0;
  // listen_tcp sets port. Since the kernel completes the connection, the probe gets past
  // connecting and its time runs out while it waits for an answer.
  const int silent = test::listen_tcp(port);  // accepts in the kernel, never answers
  ASSERT_GE(silent, 0);
  // Asks for 5 ms, below the lowest limit, so the probe waits 100 ms: the detail names the limit
  // in force, not the one requested, and the latency is at least as long.
  const json::Object o = probe(resolver, "127.0.0.1", port, 5);
  EXPECT_EQ(text_of(o, "code"), "timeout");
  EXPECT_EQ(text_of(o, "detail"), fmt::format("127.0.0.1:{} did not answer within 100 ms", port));
  EXPECT_GE(o.at("latencyMs").to_number<std::uint64_t>(), 100u);
  ::close(silent);
}

}  // namespace
}  // namespace tarn::modules::model_transfer
