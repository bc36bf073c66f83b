/*
 * Drives the gateway's request routing in memory: a request goes through route_gateway_request to
 * a scripted relay client, and the tests check both the answer and what the relay was handed. The
 * route table, the stream count and the traffic gate are process-wide, so a fixture resets or
 * releases them around a test, and tests sharing a process must not overlap. An answer's body is a
 * stream that keeps the counters raised until it is destroyed, which the guard and drain tests
 * depend on. The last tests need no fixture and call the header, path and answer-head helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <deque>

#include "cache/pacing.hpp"
#include "engine/routes.hpp"
#include "gateway/router.hpp"
#include "gateway/streams.hpp"
#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::gateway {
namespace {

constexpr std::uint16_t kEnginePort = 8000;
constexpr std::string_view kDataToken = "data-token";
constexpr std::string_view kMetricsToken = "metrics-token";

// Hands out one queued chunk per call, then 0 for the end of the body. The copy has no bound of
// its own, so the caller's buffer must hold a whole chunk; the relay below queues one-byte chunks.
class ChunkStream final : public ResponseStream {
 public:
  explicit ChunkStream(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  rt::Awaitable<std::expected<std::size_t, std::string>> next(std::span<char> buf) override {
    if (chunks_.empty()) co_return 0;
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    std::copy(c.begin(), c.end(), buf.begin());
    co_return c.size();
  }

 private:
  std::deque<std::string> chunks_;
};

class FakeRelay final : public RelayClient {
 public:
  rt::Awaitable<std::expected<RelayResponse, std::string>> send(RelayRequest r) override {
    // Recorded before the failure check, so a request whose send fails is in `sent` too.
    sent.push_back(r);
    if (fail) co_return std::unexpected(*fail);
    RelayResponse out;
    out.status = 200;
    out.headers = response_headers;
    // A new stream for each answer, so that one response's reads never use up another's chunks.
    out.body = std::make_unique<ChunkStream>(std::deque<std::string>{"a", "b"});
    co_return out;
  }
  std::vector<RelayRequest> sent;
  std::optional<std::string> fail;
  HeaderList response_headers = {{"Content-Type", "application/json"}};
};

// A request body that notes the cap it was given but does not enforce it: a long `text` is
// returned whole, and the too-large case has to be scripted through `error`.
class FakeBody final : public RequestBody {
 public:
  rt::Awaitable<std::expected<std::string, Error>> read_all(std::size_t cap) override {
    seen_cap = cap;
    ++reads;
    if (error) co_return std::unexpected(*error);
    co_return text;
  }
  std::string text;
  std::optional<Error> error;
  std::size_t seen_cap = 0;
  int reads = 0;
};

struct Fixture {
  Fixture() {
    // Recorded for workload "w1", the same name the destructor releases; without that the port
    // would stay routable for later tests.
    engine::engine_route_table().record(kEnginePort, "w1", "127.0.0.1");
    gateway_streams().reset_for_testing();
    cache::reset_traffic_gate_for_testing();
    auto s = std::make_shared<GatewayState>();
    s->handles = std::make_shared<GatewayHandles>(
        std::shared_ptr<const CertifiedServerKey>(), std::string(kDataToken),
        std::optional<std::string>(kMetricsToken), std::string("node-a"),
        std::shared_ptr<const WorkerCaVerifier>());
    // `relay` is declared further down but already built here, since member initializers run
    // before the constructor's body. Sharing it lets a test script failures and inspect `sent`
    // after the state has taken its copy.
    s->relay = relay;
    state = s;
  }
  ~Fixture() {
    engine::engine_route_table().release_workload_claims("w1");
    gateway_streams().reset_for_testing();
  }
  // Runs the coroutine to its end before returning, so the references to `body` and `state` stay
  // valid throughout.
  GatewayResponse route(GatewayRequest req, FakeBody& body) {
    return test::run(route_gateway_request(req, body, state, std::nullopt));
  }
  GatewayResponse route(std::string method, std::string target, std::optional<std::string> token) {
    GatewayRequest req{std::move(method), std::move(target), {}, false};
    // With no token the header is left out altogether, which is a different case from a header
    // carrying a wrong token.
    if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
    FakeBody body;
    return route(std::move(req), body);
  }
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<GatewayState> state;
};

std::string code_of(const GatewayResponse& r) {
  const auto at = r.body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  // The marker is 8 characters long. In {"code":"not_found"} it is found at 1, the value starts at
  // 9 and its closing quote is at 18, so the length is 18 - 8 - 1 = 9. A body without the marker
  // gives "", which is what the successful rows expect.
  return r.body.substr(at + 8, r.body.find('"', at + 8) - at - 8);
}

TEST(GatewayRouter, AuthenticatesAndRoutesByTable) {
  Fixture f;
  const std::string data(kDataToken), metrics(kMetricsToken);
  struct Case {
    std::string method;
    std::string target;
    std::optional<std::string> token;
    unsigned status;
    std::string code;
  };
  // The metrics token opens only GET on the metrics path, and a missing or wrong token on an
  // engine path is 401. Port 70000 does not fit 16 bits, 8001 is well formed but has no recorded
  // route, and "+8000" is read as 8000. The /files and /v2/ rows carry no token and still get 404,
  // not 401. The models row must stay first, because the checks after the loop look at the first
  // request sent.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/engine/8000/v1/models?x=1", data, 200, ""},
           {"GET", "/engine/8000/metrics", metrics, 200, ""},
           {"POST", "/engine/8000/metrics", metrics, 401, "unauthorized"},
           {"GET", "/engine/8000/v1/models", metrics, 401, "unauthorized"},
           {"GET", "/metrics", data, 404, "not_found"},
           {"GET", "/engine/8000", data, 404, "not_found"},
           {"GET", "/engine/0/x", data, 404, "not_found"},
           {"GET", "/engine/70000/x", data, 404, "not_found"},
           {"GET", "/engine/abc/x", data, 404, "not_found"},
           {"GET", "/engine/8001/x", data, 404, "not_found"},
           {"GET", "/engine/+8000/x", data, 200, ""},
           {"GET", "/engine/8000/x", std::nullopt, 401, "unauthorized"},
           {"GET", "/engine/8000/x", "wrong", 401, "unauthorized"},
           {"GET", "/files/anything", std::nullopt, 404, "not_found"},
           {"GET", "/v2/", std::nullopt, 404, "not_found"},
           {"GET", "/v2/library/x/manifests/1", std::nullopt, 404, "not_found"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    const GatewayResponse r = f.route(c.method, c.target, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(code_of(r), c.code);
  }
  ASSERT_FALSE(f.relay->sent.empty());
  // The /engine/8000 prefix is gone and the query is kept; the host comes from the route table's
  // record, not from the request.
  EXPECT_EQ(f.relay->sent.front().target, "/v1/models?x=1");
  EXPECT_EQ(f.relay->sent.front().host, "127.0.0.1");
  EXPECT_EQ(f.relay->sent.front().port, kEnginePort);
}

TEST(GatewayRouter, RegistryHandlerAnswersBeforeAnyTokenCheck) {
  Fixture f;
  int calls = 0;
  // A coroutine lambda's captures live in the closure, not in the coroutine frame, so the closure
  // has to outlive the call; `f.state` holds it for the whole test.
  f.state->registry = [&calls](const GatewayRequest&, std::shared_ptr<const GatewayState>,
                               std::optional<std::string>) -> rt::Awaitable<GatewayResponse> {
    ++calls;
    GatewayResponse r;
    r.status = 200;
    co_return r;
  };
  EXPECT_EQ(f.route("GET", "/v2/", std::nullopt).status, 200u);
  EXPECT_EQ(f.route("GET", "/v2/x/tags/list?n=1", std::nullopt).status, 200u);
  // Without the trailing slash the path is not the registry's: it meets the token check, and the
  // call count stays at 2.
  EXPECT_EQ(f.route("GET", "/v2", std::nullopt).status, 401u);
  EXPECT_EQ(calls, 2);
}

TEST(GatewayRouter, StripsHopByHopAndPrivateHeadersBothWays) {
  Fixture f;
  f.relay->response_headers = {{"Content-Type", "text/plain"},
                               {"Transfer-Encoding", "chunked"},
                               {"Content-Length", "2"},
                               {"Connection", "x-drop"},
                               {"X-Drop", "1"},
                               {"X-Keep", "2"}};
  GatewayRequest req{"POST", "/engine/8000/v1/chat", {}, true};
  // X-Trace goes because Connection names it, Keep-Alive and TE because they are hop-by-hop
  // themselves. Authorization, Host, Content-Length, Accept-Encoding and Expect belong to neither
  // group and must still not reach the engine. The repeated X-Custom has to survive as two fields
  // in order. In the response above, "x-drop" also removes "X-Drop", so names match whatever their
  // case.
  req.headers = {{"Authorization", "Bearer data-token"},
                 {"Connection", "close, X-Trace"},
                 {"X-Trace", "t"},
                 {"Keep-Alive", "timeout=5"},
                 {"TE", "trailers"},
                 {"Host", "gateway"},
                 {"Content-Length", "2"},
                 {"Accept-Encoding", "gzip"},
                 {"Expect", "100-continue"},
                 {"X-Custom", "a"},
                 {"X-Custom", "b"},
                 {"Content-Type", "application/json"}};
  FakeBody body;
  body.text = "{}";
  const GatewayResponse r = f.route(req, body);
  ASSERT_EQ(r.status, 200u);
  ASSERT_EQ(f.relay->sent.size(), 1u);
  EXPECT_EQ(
      f.relay->sent[0].headers,
      (HeaderList{{"X-Custom", "a"}, {"X-Custom", "b"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(f.relay->sent[0].body, "{}");
  EXPECT_EQ(f.relay->sent[0].method, "POST");
  EXPECT_EQ(body.seen_cap, kRelayBodyCap);
  EXPECT_EQ(r.headers, (HeaderList{{"Content-Type", "text/plain"}, {"X-Keep", "2"}}));
}

TEST(GatewayRouter, RefusalsAfterTheGuardsLeaveBothCountersAsTheyWere) {
  Fixture f;
  struct Case {
    std::string name;
    std::optional<RequestBody::Error> body_error;
    std::optional<std::string> relay_error;
    unsigned status;
    std::string message;
  };
  // The rows share one fixture, so a guard leaked by one refusal would also show in the rows after
  // it. The cap in the message is 64 * 1024 * 1024 = 67108864.
  for (const Case& c : std::initializer_list<Case>{
           {"too large", RequestBody::Error{RequestBody::Failure::TooLarge, {}}, std::nullopt, 413,
            "request body exceeds the 67108864-byte cap"},
           {"read error", RequestBody::Error{RequestBody::Failure::Read, "reset"}, std::nullopt,
            502, "engine unavailable: read request body: reset"},
           {"engine refused", std::nullopt, "Connection refused", 502,
            "engine unavailable: Connection refused"},
       }) {
    SCOPED_TRACE(c.name);
    // Assigned in every row, so an empty value also clears the failure set by the row before.
    f.relay->fail = c.relay_error;
    GatewayRequest req{"POST", "/engine/8000/x", {{"Authorization", "Bearer data-token"}}, true};
    FakeBody body;
    body.error = c.body_error;
    const GatewayResponse r = f.route(req, body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    EXPECT_EQ(cache::traffic_gate_fields().relay_requests, 0u);
    EXPECT_EQ(active_gateway_streams(), 0);
  }
}

TEST(GatewayRouter, StreamHoldsBothGuardsUntilItsBodyIsDropped) {
  Fixture f;
  GatewayResponse r = f.route("GET", "/engine/8000/x", std::string(kDataToken));
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(cache::traffic_gate_fields().relay_requests, 1u);
  EXPECT_EQ(active_gateway_streams(), 1);
  // Only the stream is dropped, unread, while the response lives on: the guards belong to the
  // stream and go with its destruction, not with reaching its end.
  r.stream.reset();
  EXPECT_EQ(cache::traffic_gate_fields().relay_requests, 0u);
  EXPECT_EQ(active_gateway_streams(), 0);
}

TEST(GatewayRouter, DrainRefusesNewRelaysWhileOlderStreamsRunAndTheLastEndWakesIt) {
  Fixture f;
  GatewayResponse older = f.route("GET", "/engine/8000/x", std::string(kDataToken));
  ASSERT_TRUE(older.stream);
  begin_gateway_drain();
  const GatewayResponse refused = f.route("GET", "/engine/8000/y", std::string(kDataToken));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(code_of(refused), "gateway_draining");
  // Still 1: the refused request left no count behind.
  EXPECT_EQ(active_gateway_streams(), 1);
  // The older stream still gives its body.
  std::vector<char> buf(16);
  auto got = test::run(older.stream->next(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1u);
  // Its end wakes the drain wait (wake-ups stored by earlier count changes dropped first).
  test::run([]() -> rt::Awaitable<void> {
    // Loops until a wait times out, which shows that nothing is stored. A leftover wake-up would
    // otherwise satisfy the wait below even if the stream's end had signalled nobody.
    while (
        co_await test::timeout(std::chrono::milliseconds(1), gateway_streams().changed().wait())) {
    }
  }());
  older.stream.reset();
  EXPECT_EQ(active_gateway_streams(), 0);
  // The wait starts after the stream has ended, so it succeeds only because the wake-up is kept
  // for a later waiter.
  EXPECT_TRUE(test::run(test::timeout(test::kHangLimit, gateway_streams().changed().wait())));
  end_gateway_drain();
  EXPECT_EQ(f.route("GET", "/engine/8000/z", std::string(kDataToken)).status, 200u);
}

TEST(GatewayRouter, PoisonedStreamsRefuseAndCountMinusOne) {
  Fixture f;
  // Must come after the fixture is built, since its constructor resets the streams; its destructor
  // resets them again for the tests that follow.
  gateway_streams().poison_for_testing();
  EXPECT_EQ(active_gateway_streams(), -1);
  EXPECT_EQ(code_of(f.route("GET", "/engine/8000/x", std::string(kDataToken))), "gateway_draining");
}

TEST(HopByHop, ConnectionTokensAndFixedNames) {
  const HeaderList headers = {
      {"Connection", " Close ,, X-Trace"}, {"connection", "Upgrade"}, {"Connection", "bad\x01"}};
  const auto tokens = connection_header_tokens(headers);
  // Tokens from all three fields are joined, trimmed and lowercased, and the empty one between the
  // commas is skipped. The value with a control byte adds nothing. "x-trace" counts as hop-by-hop
  // below only because it is in this list.
  EXPECT_EQ(tokens, (std::vector<std::string>{"close", "x-trace", "upgrade"}));
  for (std::string_view name :
       {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
        "te", "trailers", "transfer-encoding", "upgrade", "x-trace"}) {
    EXPECT_TRUE(is_hop_by_hop(name, tokens)) << name;
  }
  EXPECT_FALSE(is_hop_by_hop("x-other", tokens));
}

TEST(SplitRequestPath, DecodesSegmentsAndForbidsWhatEscapes) {
  auto ok = split_request_path("models/org%20x/file.bin");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"models", "org x", "file.bin"}));
  // The checks have to see decoded segments: "%2e%2e" becomes "..", and "%2F" would put a slash
  // inside a segment. "%zz" and "%4" are not complete escapes, and an empty path or a trailing
  // slash leaves an empty segment.
  for (std::string_view bad : {"a//b", "a/./b", "a/../b", "a/%2e%2e/b", "a/x%2Fy", "a/x%5Cy",
                               "a/x%00y", "a/%ff", "a/%zz", "a/%4", "", "a/"}) {
    SCOPED_TRACE(bad);
    auto r = split_request_path(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, GatewayErrorKind::Forbidden);
  }
}

TEST(StreamedAnswerHead, WritesTheFieldsAsGivenWithTheConnectionAndFramingAsked) {
  struct Case {
    std::string name;
    unsigned status;
    HeaderList headers;
    bool keep_alive;
    bool chunked;
    std::string head;
  };
  // A kept connection adds no Connection field, and a closing one adds "close". With chunked false
  // no framing field is added, so the length in the second row is the caller's own, and the third
  // row has none.
  for (const Case& c : std::initializer_list<Case>{
           {"kept, chunked",
            200,
            {{"Content-Type", "application/json"}, {"X-A", "1"}},
            true,
            true,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A: 1\r\n"
            "Transfer-Encoding: chunked\r\n\r\n"},
           {"closing, with a length",
            404,
            {{"Content-Length", "3"}},
            false,
            false,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
           {"a status with no reason",
            299,
            {{"x-lower", "v"}},
            true,
            false,
            "HTTP/1.1 299 <unknown-status>\r\nx-lower: v\r\n\r\n"},
           // An answer's own connection field is merged with the connection's state.
           {"its own connection field",
            200,
            {{"connection", "upgrade"}},
            false,
            true,
            "HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\nTransfer-Encoding: chunked\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(streamed_answer_head(c.status, c.headers, c.keep_alive, c.chunked), c.head);
  }
}

}  // namespace
}  // namespace tarn::gateway
