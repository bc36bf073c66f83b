/*
 * Tests how the base address of release downloads is chosen and how a download is kept within a
 * byte cap. The address comes from an environment variable, an announced override or the first
 * controller URL, in that order. The cap rule is first tested on plain strings and then through
 * real transfers from a local server, which is scripted path by path to vary framing, length,
 * status, delay and redirects. Failures are compared by their text, which has to name the
 * requested URL. The environment and the announced base belong to the whole process, so scoped
 * objects set them for one test or case.
 */
#include "selfupdate/release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "identity/controller_address.hpp"
#include "support/controller/test_pki.hpp"
#include "support/file_server/file_server.hpp"
#include "support/loopback_http.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

using namespace std::chrono_literals;

// Clears the announced base whatever a test leaves behind.
struct AnnouncedBase {
  // Nullopt is passed on as well, so a case without an announced base really starts with none.
  explicit AnnouncedBase(std::optional<std::string> base) {
    identity::set_release_base_override(std::move(base));
  }
  ~AnnouncedBase() { identity::set_release_base_override(std::nullopt); }
};

TEST(ReleaseBaseUrl, RulesInOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> announced;
    std::vector<std::string> urls;
    std::optional<std::string> base;
  };
  const std::vector<std::string> ctl = {"wss://ctl.test:8443/ws/worker"};
  const std::vector<Case> cases = {
      {"env without trailing slashes", "https://r.test/rel///", "https://a.test/rel", ctl,
       "https://r.test/rel"},
      {"empty env ignored", "", std::nullopt, ctl, "https://ctl.test:8443/api/releases"},
      {"announced beats derived", std::nullopt, "https://a.test/rel", ctl, "https://a.test/rel"},
      {"empty env falls to announced", "", "https://a.test/rel", ctl, "https://a.test/rel"},
      {"wss derived", std::nullopt, std::nullopt, ctl, "https://ctl.test:8443/api/releases"},
      {"ws with a bare slash",
       std::nullopt,
       std::nullopt,
       {"ws://h:9/"},
       "http://h:9/api/releases"},
      {"only the first URL",
       std::nullopt,
       std::nullopt,
       {"ws://first:1/ws/worker", "wss://second:2/ws/worker"},
       "http://first:1/api/releases"},
      {"empty list", std::nullopt, std::nullopt, {}, std::nullopt},
      {"empty first entry",
       std::nullopt,
       std::nullopt,
       {"", "wss://ctl.test/ws/worker"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env(kReleaseUrlVar, c.env);
    // Both scoped objects end with the loop round, so no case sees the settings of the one before.
    AnnouncedBase announced(c.announced);
    EXPECT_EQ(release_base_url(c.urls), c.base);
  }
}

// A chunk goes in whole or not at all. "ab" and "cd" fill a cap of 4 exactly and pass; "ab" and
// "cde" would make 5, so the chunk is refused.
TEST(AppendWithinCap, LengthIsTestedBeforeEveryAppend) {
  struct Case {
    std::string buffer;
    std::string chunk;
    std::uint64_t cap;
    bool appended;
  };
  for (const Case& c : std::initializer_list<Case>{{"", "abcd", 4, true},
                                                   {"ab", "cd", 4, true},
                                                   {"ab", "cde", 4, false},
                                                   {"", "abcde", 4, false},
                                                   {"abcd", "", 4, true},
                                                   {"abcd", "e", 4, false},
                                                   {"", "", 0, true},
                                                   {"", "a", 0, false}}) {
    SCOPED_TRACE(c.buffer + "+" + c.chunk);
    std::string buffer = c.buffer;
    EXPECT_EQ(append_within_cap(buffer, c.chunk, c.cap), c.appended);
    // After a refusal the buffer must be unchanged, without even the part of the chunk that would
    // still have fitted.
    EXPECT_EQ(buffer, c.appended ? c.buffer + c.chunk : c.buffer);
  }
}

// Looks at the capacity, not just the size, since a string that grows by doubling can reserve well
// past the cap while its contents still fit.
TEST(AppendWithinCap, StorageNeverGrowsPastTheCap) {
  constexpr std::uint64_t kCap = 100'000;
  std::string buffer;
  const std::string chunk(777, 'z');
  while (append_within_cap(buffer, chunk, kCap)) {
    EXPECT_LE(buffer.capacity(), kCap);
  }
  // Shows that the loop stopped for the right reason: 128 chunks of 777 bytes make 99,456, and one
  // more would make 100,233.
  EXPECT_GT(buffer.size() + chunk.size(), kCap);
  EXPECT_LE(buffer.capacity(), kCap);
}

// A member of another type, null included, gives the same result as a missing one, so callers have
// only one absent case to handle.
TEST(JsonStringMember, OnlyStringsCount) {
  const json::Object o =
      json::parse(R"({"url":"https://x/y","n":3,"nil":null,"o":{}})")->as_object();
  EXPECT_EQ(json_string_member(o, "url"), "https://x/y");
  EXPECT_EQ(json_string_member(o, "n"), std::nullopt);
  EXPECT_EQ(json_string_member(o, "nil"), std::nullopt);
  EXPECT_EQ(json_string_member(o, "o"), std::nullopt);
  EXPECT_EQ(json_string_member(o, "missing"), std::nullopt);
}

class DownloadTest : public ::testing::Test {
 protected:
  // 65,536 bytes. The file "exact" has this size and "over" has one byte more, so the tests sit on
  // both sides of the limit.
  static constexpr std::uint64_t kCap = 64 * 1024;
  DownloadTest() {
    exact_ = std::string(kCap, 'e');
    // The repeating alphabet makes most lost or misplaced pieces visible in the comparison, which
    // a run of one letter would hide.
    for (std::size_t i = 0; i < exact_.size(); ++i) exact_[i] = static_cast<char>('a' + i % 26);
    test::write_text(root_ / "exact", exact_);
    test::write_text(root_ / "over", exact_ + "!");
  }
  // Runs one download to its end on a runtime of its own, so the tests can stay plain functions.
  std::expected<std::string, std::string> get(const std::string& url, std::uint64_t cap = kCap) {
    return test::run(download_capped(url, cap));
  }

  test::TempDir root_;
  // No identity: only the system roots (and no stray ca.pem from the machine).
  test::TempDir identity_;
  test::ScopedEnv identity_env_{"TARN_IDENTITY_DIR", identity_.path().string()};
  // Keeps a proxy set on the machine from being used for the loopback server.
  test::ScopedEnv no_proxy_{"no_proxy", std::string("127.0.0.1,localhost")};
  std::string exact_;
};

// Only the Length framing tells the size beforehand; with the other two the cap can be tested only
// as the bytes arrive. Chunks of 5000 do not divide the cap: 13 of them make 65,000 and the last
// 536 bytes land exactly on it.
TEST_F(DownloadTest, BodyOfExactlyTheCapIsAcceptedInEveryFraming) {
  test::FileServer server(root_.path());
  for (test::Framing framing :
       {test::Framing::Length, test::Framing::Close, test::Framing::Chunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    server.script("/exact", {.framing = framing, .chunk_size = 5000});
    auto body = get(server.url("/exact"));
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, exact_);
  }
}

TEST_F(DownloadTest, StatusOutsideSuccessNamesUrlAndCode) {
  test::FileServer server(root_.path());
  server.script("/broken", {.status = 500});
  // "/missing" has no file under the root, which gives the 404; "/broken" gets its 500 from the
  // script.
  for (auto [path, code] : {std::pair{"/missing", 404}, std::pair{"/broken", 500}}) {
    const std::string url = server.url(path);
    auto r = get(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "download " + url + ": HTTP " + std::to_string(code));
  }
}

TEST_F(DownloadTest, AnnouncedLengthOverTheCapIsRefusedBeforeTheBody) {
  test::FileServer server(root_.path());
  // The server holds the body back until the client hangs up (or 10 s pass).
  server.script("/over", {.pause_before_body = 10s});
  const std::string url = server.url("/over");
  auto r = get(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download " + url + ": body announces " + std::to_string(kCap + 1) +
                           " bytes, cap is " + std::to_string(kCap));
  // No body byte was sent, so the refusal came from the announced length alone.
  EXPECT_EQ(server.body_bytes_sent("/over"), 0u);
  // A lie of exactly the cap is accepted as announced.
  server.script("/exact", {.announced_length = kCap});
  EXPECT_TRUE(get(server.url("/exact")));
}

TEST_F(DownloadTest, UnannouncedBodyOverTheCapIsRefusedAtTheCrossingChunk) {
  test::FileServer server(root_.path());
  for (test::Framing framing : {test::Framing::Chunked, test::Framing::Close}) {
    SCOPED_TRACE(static_cast<int>(framing));
    // Sixteen chunks of 4096 fill the cap exactly, so the crossing is caused by the single byte
    // that is left.
    server.script("/over", {.framing = framing, .chunk_size = 4096});
    const std::string url = server.url("/over");
    auto r = get(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "download " + url + ": body exceeds the " + std::to_string(kCap) + "-byte cap");
  }
}

// The headers arrived in order here, so the error begins with "read body" and not with "download",
// which marks failures before the body.
TEST_F(DownloadTest, BodyCutShortIsAReadFailure) {
  test::FileServer server(root_.path());
  // Announces the whole file, sends half of it and closes.
  server.script("/exact", {.truncate_after = kCap / 2});
  const std::string url = server.url("/exact");
  auto r = get(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read body " + url + ": ")) << r.error();
}

TEST_F(DownloadTest, TransportFailuresNameTheUrl) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x";
  // An unused port and two schemes other than HTTP must fail with the same prefix, so a caller can
  // always tell which address was tried.
  for (const std::string& url :
       {nobody, std::string("ftp://127.0.0.1:1/x"), std::string("file:///etc/hostname")}) {
    SCOPED_TRACE(url);
    auto r = get(url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("download " + url + ": ")) << r.error();
  }
}

// The scheme rule holds for the target of a redirect too. The error names the URL that was asked
// for, not the one it was sent on to.
TEST_F(DownloadTest, RedirectsAreFollowedOnlyToHttp) {
  test::FileServer server(root_.path());
  server.script("/moved", {.status = 302, .location = server.url("/exact")});
  auto ok = get(server.url("/moved"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, exact_);

  server.script("/to-file", {.status = 302, .location = std::string("file:///etc/hostname")});
  const std::string url = server.url("/to-file");
  auto refused = get(url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("download " + url + ": ")) << refused.error();
}

TEST_F(DownloadTest, HttpsTrustsTheIdentityCaBesideTheSystemRoots) {
  test::TestCa ca;
  auto leaf = ca.issue_server();
  test::FileServer server(root_.path(), test::ServerTls{leaf.cert_pem, leaf.key_pem});
  const std::string url = server.url("/exact");

  auto untrusted = get(url);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("download " + url + ": ")) << untrusted.error();

  // The CA is written between two downloads from the same server. The second one succeeds only
  // because the trust settings are read anew for that download.
  test::write_text(identity_ / "ca.pem", ca.cert_pem());
  auto trusted = get(url);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, exact_);
}

TEST_F(DownloadTest, AbortedWaiterEndsTheTransfer) {
  test::FileServer server(root_.path());
  // Headers, then a long silence: only the abort can end the transfer early.
  server.script("/exact", {.pause_before_body = 60s});
  const std::string url = server.url("/exact");
  const auto began = std::chrono::steady_clock::now();
  // The URL is passed as a parameter, which the coroutine keeps in its own frame, so it does not
  // depend on how long the lambda object lives.
  test::run([](std::string u) -> rt::Awaitable<void> {
    auto task = rt::spawn(download_capped(std::move(u), kCap));
    // Gives the transfer time to start and reach the server's silence, so that the abort hits a
    // running download.
    co_await rt::sleep(200ms);
    task.abort();
    co_await task.join();
  }(url));
  // The runtime (and its blocking pool) is gone once run() returns, so the transfer
  // ended well before the server's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}

}  // namespace
}  // namespace tarn::selfupdate
