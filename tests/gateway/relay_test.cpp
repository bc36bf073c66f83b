// The relay's HTTP client against real engines: an answer read to its end leaves its
// connection for the next request, one given up half-way does not, and a connection the
// engine closed while it was idle costs the request nothing.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gateway/router.hpp"
#include "support/nginx_server.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

namespace tarn::gateway {
namespace {

struct Relayed {
  unsigned status = 0;
  HeaderList headers;
  std::string body;  // the error text when the relay failed
};

// One request through the client; the body read to its end, or dropped after its first piece.
rt::Awaitable<Relayed> relay_send(std::shared_ptr<RelayClient> relay, RelayRequest request,
                                  bool read_all) {
  const std::shared_ptr<RelayClient> client = std::move(relay);
  auto res = co_await client->send(std::move(request));
  Relayed out;
  if (!res) {
    out.body = res.error();
    co_return out;
  }
  out.status = res->status;
  out.headers = std::move(res->headers);
  std::array<char, 4096> buf{};
  while (res->body) {
    const std::span<char> room(buf);
    auto n = co_await res->body->next(room);
    if (!n || *n == 0) break;
    out.body.append(buf.data(), *n);
    if (!read_all) break;
  }
  co_return out;
}

RelayRequest get_request(std::uint16_t port, std::string target) {
  RelayRequest r;
  r.host = "127.0.0.1";
  r.port = port;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

rt::Awaitable<Relayed> relay_get(std::shared_ptr<RelayClient> relay, std::uint16_t port,
                                 std::string target, bool read_all) {
  return relay_send(std::move(relay), get_request(port, std::move(target)), read_all);
}

// The nginx connection numbers of every request of `path` once `count` have been logged.
std::vector<std::string> connections_of(const test::NginxServer& nginx, const std::string& path,
                                        std::size_t count) {
  std::vector<std::string> seen;
  // nginx logs a request after its answer has gone out, so the log may lag the client.
  for (int i = 0; i < 500; ++i) {
    seen = nginx.connections_seen(path);
    if (seen.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return seen;
}

TEST(RelayClient, KeepsAConnectionWhoseAnswerWasReadToItsEnd) {
  if (!test::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir www;
  std::ofstream(www.path() / "small.json") << R"({"ok":true})";
  std::ofstream(www.path() / "big.bin") << std::string(4 << 20, 'b');
  test::NginxServer nginx(www.path());
  rt::Runtime runtime(2, 2);
  const auto relay = make_relay_client();
  const std::uint16_t port = nginx.port();

  const Relayed first = runtime.block_on(relay_get(relay, port, "/small.json", true));
  const Relayed second = runtime.block_on(relay_get(relay, port, "/small.json", true));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(second.body, R"({"ok":true})");
  // Given up after its first piece: its connection is closed, not kept.
  const Relayed partial = runtime.block_on(relay_get(relay, port, "/big.bin", false));
  EXPECT_EQ(partial.status, 200u);
  const Relayed third = runtime.block_on(relay_get(relay, port, "/small.json", true));
  EXPECT_EQ(third.body, R"({"ok":true})");

  const auto small = connections_of(nginx, "/small.json", 3);
  const auto big = connections_of(nginx, "/big.bin", 1);
  ASSERT_EQ(small.size(), 3u);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(small[1], small[0]);
  EXPECT_EQ(big[0], small[0]);
  EXPECT_NE(small[2], small[0]);
}

// A client held beyond one runtime (made before it and dropped after it, as a client shared
// by tasks that an ending scheduler destroys in any order may be) keeps its idle connection
// without anything of that runtime: the next runtime's request goes out on the same
// connection, and dropping the client touches no scheduler that has ended.
TEST(RelayClient, AKeptConnectionOutlivesTheRuntimeThatOpenedIt) {
  if (!test::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  test::TempDir www;
  std::ofstream(www.path() / "small.json") << R"({"ok":true})";
  test::NginxServer nginx(www.path());
  const std::uint16_t port = nginx.port();
  auto relay = make_relay_client();
  std::vector<Relayed> answers;
  for (int i = 0; i < 2; ++i) {
    rt::Runtime runtime(2, 2);
    answers.push_back(runtime.block_on(relay_get(relay, port, "/small.json", true)));
  }
  relay.reset();
  for (const Relayed& r : answers) {
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
  }
  const auto small = connections_of(nginx, "/small.json", 2);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small[1], small[0]);
}

TEST(RelayClient, AConnectionTheEngineClosedWhileIdleIsNotUsed) {
  // Each answer keeps the connection by HTTP/1.1's default, and then the engine closes it.
  test::ScriptedHttpServer engine([](const test::ScriptedRequest& req) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(req.target.size()) + "\r\n\r\n" +
           req.target;
  });
  rt::Runtime runtime(2, 2);
  const auto relay = make_relay_client();
  for (const std::string target : {"/one", "/two", "/three"}) {
    const Relayed r = runtime.block_on(relay_get(relay, engine.port(), target, true));
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, target);
  }
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/three");
}

// What the engine reads: the request line, the relayed fields in order, the engine's own
// host, and a length exactly when a body is sent or the method expects one.
TEST(RelayClient, WritesTheRequestHeadTheEngineExpects) {
  test::ScriptedHttpServer engine(
      [](const test::ScriptedRequest&) { return test::ScriptedHttpServer::response(200); });
  rt::Runtime runtime(2, 2);
  const auto relay = make_relay_client();
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", ""},
           {"POST", R"({"model":"m"})"},
           {"POST", ""},
           {"DELETE", ""},
       }) {
    SCOPED_TRACE(c.method + " " + c.body);
    RelayRequest r;
    r.host = "127.0.0.1";
    r.port = engine.port();
    r.method = c.method;
    r.target = "/v1/chat?x=1";
    r.headers = {{"Content-Type", "application/json"}, {"x-trace", "a b"}};
    r.body = c.body;
    auto sent = runtime.block_on(relay->send(std::move(r)));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->status, 200u);
  }
  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n";
  for (const auto& [i, length] : std::initializer_list<std::pair<int, std::string>>{
           {0, ""}, {1, "Content-Length: 13\r\n"}, {2, "Content-Length: 0\r\n"}, {3, ""}}) {
    EXPECT_EQ(requests[i].head, requests[i].method +
                                    " /v1/chat?x=1 HTTP/1.1\r\nContent-Type: application/json\r\n"
                                    "x-trace: a b\r\n" +
                                    host + length + "\r\n");
  }
  EXPECT_EQ(requests[1].body, R"({"model":"m"})");
}

TEST(RelayClient, ATraceWithABodyIsRefusedBeforeAnyConnection) {
  rt::Runtime runtime(2, 2);
  const auto relay = make_relay_client();
  RelayRequest r;
  r.host = "127.0.0.1";
  r.port = 1;  // nothing listens: a connection would fail differently
  r.method = "TRACE";
  r.target = "/";
  r.body = "x";
  auto sent = runtime.block_on(relay->send(std::move(r)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "invalid request body");
}

// The engine's answer as the router gets it: the status, the fields in the engine's order and
// case, and the body whole however it is framed, also when it is larger than the reader's
// buffer.
TEST(RelayClient, ReadsTheAnswerWhateverItsFraming) {
  const std::string big(10000, 'b');
  struct Case {
    std::string name;
    std::string answer;
    unsigned status;
    HeaderList headers;
    std::string body;
  };
  std::string chunked_big;
  for (std::size_t at = 0; at < big.size(); at += 3000) {
    const std::string piece = big.substr(at, 3000);
    chunked_big += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  for (const Case& c : std::initializer_list<Case>{
           {"length",
            "HTTP/1.1 201 Created\r\nX-One: 1\r\ncontent-length: 5\r\n\r\nhello",
            201,
            {{"X-One", "1"}, {"content-length", "5"}},
            "hello"},
           {"chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_big + "0\r\n\r\n",
            200,
            {{"Transfer-Encoding", "chunked"}},
            big},
           {"until the end",
            "HTTP/1.1 200 OK\r\nX-Two: a b\r\n\r\n" + big,
            200,
            {{"X-Two", "a b"}},
            big},
       }) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer engine([&](const test::ScriptedRequest&) { return c.answer; });
    rt::Runtime runtime(2, 2);
    const auto relay = make_relay_client();
    const Relayed got = runtime.block_on(relay_send(relay, get_request(engine.port(), "/x"), true));
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.headers, c.headers);
    EXPECT_EQ(got.body, c.body);
  }
}

}  // namespace
}  // namespace tarn::gateway
