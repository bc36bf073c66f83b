// HTTP forwarding and the loopback health check against scripted loopback servers.
#include <gtest/gtest.h>

#include "docker/forward.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http.hpp"

namespace tarn::docker {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using test::ScriptedRequest;

// Folds both outcomes into one string, so a table row can expect either the exact refusal text or
// "allowed" when the check returns no refusal.
std::string allowed_or(std::string_view url, const std::vector<ForwardAllowEntry>& allow) {
  return check_forward_url(url, allow).value_or("allowed");
}

TEST(ForwardUrl, RulesInOrder) {
  const std::vector<ForwardAllowEntry> none;
  const std::vector<ForwardAllowEntry> with_port{{"10.1.2.3", 8080}};
  const std::vector<ForwardAllowEntry> any_port{{"10.1.2.3", std::nullopt}};
  // Both addresses are listed on purpose, so their refusal shows that the allow list cannot
  // override the link-local rule, not even for an IPv4-mapped IPv6 spelling.
  const std::vector<ForwardAllowEntry> link_local{{"169.254.10.20", std::nullopt},
                                                  {"::ffff:169.254.169.254", std::nullopt}};
  struct Case {
    std::string_view url;
    // Held by reference, so the vectors above must outlive the loop.
    const std::vector<ForwardAllowEntry>& allow;
    std::string_view expect;
  };
  // Hosts come back normalised in the messages: FE80::1 is reported as fe80::1 and Gateway.Example
  // as gateway.example, so matching does not hinge on letter case.
  for (const Case& c : std::initializer_list<Case>{
           {"http://169.254.10.20/status", link_local,
            "http_forward: link-local address 169.254.10.20 is never an allowed target"},
           {"http://[::ffff:169.254.169.254]/", link_local,
            "http_forward: link-local address ::ffff:169.254.169.254 is never an allowed target"},
           {"http://[FE80::1]:80/", none,
            "http_forward: link-local address fe80::1 is never an allowed target"},
           {"http://LOCALHOST:9000/x", none, "allowed"},
           {"http://[::1]:8080/", none, "allowed"},
           {"https://127.9.9.9/", none, "allowed"},
           {"ftp://127.0.0.1/", none, "http_forward: scheme ftp is not allowed (http/https only)"},
           {"http:/no-host", none, "http_forward: URL has no host"},
           {"http://127.0.0.1:80x/", none,
            "http_forward: invalid URL http://127.0.0.1:80x/: invalid port number"},
           {"http://10.1.2.3:8080/", with_port, "allowed"},
           {"http://10.1.2.3/", with_port,
            "http_forward: host 10.1.2.3 is not allowed — add it to "
            "TARN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
           {"http://10.9.9.9:8080/", with_port,
            "http_forward: host 10.9.9.9 is not allowed — add it to "
            "TARN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
           {"http://10.1.2.3:8080/", any_port, "allowed"},
           {"http://10.1.2.3/", any_port, "allowed"},
           {"https://10.1.2.3/", any_port, "allowed"},
           {"http://Gateway.Example:81/", none,
            "http_forward: host gateway.example is not allowed — add it to "
            "TARN_HTTP_FORWARD_ALLOWED_HOSTS (host or host:port)"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allowed_or(c.url, c.allow), c.expect);
  }
  // Only the prefix is compared, which leaves the wording of the parse failure after it free to
  // change.
  EXPECT_TRUE(allowed_or("not a url", none).starts_with("http_forward: invalid URL not a url: "));
}

// Drives the coroutine to completion, so calls made one after another reach a server in that
// order. The empty default list is enough for the scripted servers because loopback needs no
// entry.
std::expected<json::Value, ForwardError> forward(ForwardRequest r,
                                                 std::vector<ForwardAllowEntry> allow = {}) {
  return test::run(http_forward(std::move(r), std::move(allow)));
}

TEST(HttpForward, RedirectsAreCheckedAndCounted) {
  ScriptedHttpServer server([](const ScriptedRequest& r) {
    if (r.target == "/metadata") {
      // The first hop is an allowed loopback URL, so a refusal here can only come from checking
      // the Location target as well.
      return ScriptedHttpServer::response(302, "", "Location: http://169.254.169.254/\r\n");
    }
    if (r.target.starts_with("/r/")) {
      // Dropping the three characters of "/r/" leaves the number of redirects still to come, so
      // /r/2 leads to /r/1, then /r/0, which answers 200.
      const int left = std::stoi(r.target.substr(3));
      if (left == 0) return ScriptedHttpServer::response(200, "done");
      return ScriptedHttpServer::response(302, "",
                                          "Location: /r/" + std::to_string(left - 1) + "\r\n");
    }
    return ScriptedHttpServer::response(404);
  });
  auto refused = forward({server.url("/metadata"), "GET", {}, {}});
  ASSERT_FALSE(refused);
  // The request itself was acceptable and the refusal arose after it was sent, so it is not a bad
  // payload. A link-local address given directly does set the flag, as the table in the next test
  // shows.
  EXPECT_FALSE(refused.error().bad_payload);
  EXPECT_TRUE(refused.error().text.starts_with("http_forward: ")) << refused.error().text;
  EXPECT_TRUE(refused.error().text.ends_with(
      "redirect refused: http_forward: link-local address 169.254.169.254 is never an allowed "
      "target"))
      << refused.error().text;

  // The limit is inclusive: /r/5 follows five redirects over six requests and succeeds, while /r/6
  // would need a sixth redirect and fails.
  auto five = forward({server.url("/r/5"), "GET", {}, {}});
  ASSERT_TRUE(five) << five.error().text;
  EXPECT_EQ(five->at("status"), 200);
  EXPECT_EQ(five->at("body"), "done");
  auto six = forward({server.url("/r/6"), "GET", {}, {}});
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().text, "http_forward: more than 5 redirects");
}

TEST(HttpForward, MethodsBodiesAndHeaders) {
  ScriptedHttpServer server([](const ScriptedRequest&) {
    // The reply mixes a valid two-byte character with a lone FF byte, repeats one header and puts
    // non-ASCII bytes in another. The checks below expect FF to become U+FFFD, the last Set-Cookie
    // to win and X-Odd to be left out.
    return ScriptedHttpServer::response(
        201, "h\xC3\xA9llo \xFF",
        "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nX-Odd: caf\xC3\xA9\r\nX-Plain: ok\r\n");
  });
  auto got = forward({server.url("/x"), "GET", {{"X-Req", "1"}}, std::string("ignored")});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->at("status"), 201);
  const auto& headers = got->at("headers").as_object();
  EXPECT_EQ(headers.at("set-cookie"), "b=2");
  EXPECT_EQ(headers.at("x-plain"), "ok");
  EXPECT_FALSE(headers.contains("x-odd"));
  EXPECT_EQ(got->at("body"), "h\xC3\xA9llo \uFFFD");
  // Key order is part of the result: status must be written first.
  EXPECT_EQ(json::write(got->as_object().begin()->key()), "\"status\"");

  // Methods are case-sensitive. Lower-case "post" goes out unchanged but does not count as POST,
  // so its body is dropped; the "POST" request after it does carry "data".
  ASSERT_TRUE(forward({server.url("/p"), "post", {}, std::string("data")}));
  ASSERT_TRUE(
      forward({server.url("/q"), "POST", {{"Content-Type", "text/plain"}}, std::string("data")}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_NE(reqs[0].head.find("X-Req: 1\r\n"), std::string::npos);
  EXPECT_EQ(reqs[1].method, "post");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "data");

  struct Case {
    ForwardRequest request;
    std::string_view error;
  };
  // Each row must fail as a bad payload with its exact text. The value holding CR LF would
  // otherwise end its header line early and start another.
  for (const Case& c : std::initializer_list<Case>{
           {{server.url(), "GE T", {}, {}}, "method: invalid HTTP method"},
           {{server.url(), "GET", {{"Bad Name", "x"}}, {}},
            "header name Bad Name: invalid HTTP header name"},
           {{server.url(), "GET", {{"X-A", "a\r\nb"}}, {}},
            "header value X-A: failed to parse header value"},
           {{"http://169.254.1.1/", "GET", {}, {}},
            "http_forward: link-local address 169.254.1.1 is never an allowed target"}}) {
    auto r = forward(c.request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().bad_payload);
    EXPECT_EQ(r.error().text, c.error);
  }
  // Three of the four refused requests point at this live server, so an unchanged count shows that
  // validation comes before connecting.
  EXPECT_EQ(server.requests().size(), 3u) << "refusals made no request";
}

TEST(HttpForward, BodyCapAtEightMebibytes) {
  ScriptedHttpServer server([](const ScriptedRequest& r) {
    if (r.target == "/declared") {
      // Announces 9437184 bytes, which is 9 MiB, but sends three. The cap error must therefore
      // come from the declared length, since the bytes received never get near the limit.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9437184\r\n\r\nabc");
    }
    // The cap is inclusive: exactly 8388608 bytes pass and one more fails. Any path other than
    // /exact gets the larger body, and it is refused, not truncated.
    const std::size_t n = r.target == "/exact" ? kForwardBodyCap : kForwardBodyCap + 1;
    return ScriptedHttpServer::response(200, std::string(n, 'z'));
  });
  auto exact = forward({server.url("/exact"), "GET", {}, {}});
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->at("body").as_string().size(), kForwardBodyCap);
  for (const char* path : {"/over", "/declared"}) {
    auto r = forward({server.url(path), "GET", {}, {}});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text, "http_forward: response body exceeds the 8388608-byte cap");
  }
}

TEST(HttpForward, AnEnvironmentProxyIsNotUsed) {
  ScriptedHttpServer proxy(
      [](const ScriptedRequest&) { return ScriptedHttpServer::response(502, "proxy"); });
  ScriptedHttpServer target(
      [](const ScriptedRequest&) { return ScriptedHttpServer::response(200, "target"); });
  // Both spellings are set because HTTP clients differ in which one they read. no_proxy gets no
  // value, so an inherited exemption for loopback cannot make the test pass by accident.
  test::ScopedEnv a("http_proxy", proxy.url());
  test::ScopedEnv b("HTTP_PROXY", proxy.url());
  test::ScopedEnv c("no_proxy", std::nullopt);
  auto r = forward({target.url("/"), "GET", {}, {}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->at("body"), "target");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpForward, ConnectionFailureCarriesTheCause) {
  auto r = forward({"http://127.0.0.1:" + std::to_string(test::free_port()) + "/", "GET", {}, {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("http_forward: ")) << r.error().text;
  // Leaving out the first letter matches both "Connect" and "connect".
  EXPECT_NE(r.error().text.find("onnect"), std::string::npos) << r.error().text;
}

constexpr HealthCheckTiming kFast{1000ms, 50ms};

TEST(HealthCheck, RetriesUntilSuccessOrTheBudgetEnds) {
  std::atomic<int> calls{0};
  ScriptedHttpServer server([&](const ScriptedRequest&) {
    // The increment happens before the comparison, so the first call sees 1 and answers 503 and
    // later calls answer 200. Success therefore takes exactly two requests.
    return ScriptedHttpServer::response(++calls == 1 ? 503 : 200);
  });
  auto ok = test::run(health_check(server.port(), "/health", 10000, kFast));
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(server.requests().at(0).target, "/health");

  // The path is joined straight after the port, as the error text shows. Without a leading slash
  // it yields no usable URL, so the check fails and the server's log does not grow.
  auto no_slash = test::run(health_check(server.port(), "health", 200, kFast));
  ASSERT_FALSE(no_slash);
  EXPECT_EQ(no_slash.error(), "health check on port " + std::to_string(server.port()) +
                                  "health timed out after 200ms");
  // Placed directly after host and port, this path would turn them into user information and make
  // the link-local address the host. The check must fail instead.
  auto elsewhere = test::run(health_check(server.port(), "@169.254.169.254/", 0, kFast));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(server.requests().size(), 2u);
}

// A zero budget still allows the first attempt but no retry, so the failing server logs one
// request and the error reports 0ms.
TEST(HealthCheck, NoBudgetMeansExactlyOneAttempt) {
  ScriptedHttpServer failing(
      [](const ScriptedRequest&) { return ScriptedHttpServer::response(503); });
  auto r = test::run(health_check(failing.port(), "/", 0, kFast));
  ASSERT_FALSE(r);
  EXPECT_EQ(failing.requests().size(), 1u);

  const auto port = test::free_port();
  auto dead = test::run(health_check(port, "/", 0, kFast));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "health check on port " + std::to_string(port) + "/ timed out after 0ms");
}

}  // namespace
}  // namespace tarn::docker
