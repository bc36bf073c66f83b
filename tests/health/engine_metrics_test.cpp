// Engine metrics: profiles, Prometheus text parsing, and scrapes of /metrics servers on
// loopback (status, size cap, the sample table after a pass).
#include "health/engine_metrics.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/compiler.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::health {
namespace {

// Answers every connection with one canned HTTP response, then closes it.
class MetricsServer {
 public:
  // Binds with port 0, so the kernel picks a free port, and getsockname reads back which one. The
  // socket listens before the constructor returns, so a client may connect at once even if the
  // thread has not yet reached accept.
  explicit MetricsServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MetricsServer() {
    // stop_ is set before the shutdown, which on Linux makes a blocked accept return with an
    // error. serve() then leaves its loop, and the join that follows cannot hang on an idle
    // server.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }

  static std::string ok(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

 private:
  // Handles one connection at a time on the server's thread. A failed accept ends the loop, which
  // is how the destructor gets the thread back.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // A blank line ends the request head, and a header may be split over several reads, so the
      // whole text gathered so far is searched each time. A client that closes early ends the wait
      // too.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      std::string_view out = response_;
      while (!out.empty()) {
        // MSG_NOSIGNAL turns a write to a client that has already hung up into an error. Without
        // it SIGPIPE would end the test process, for example when a scrape gives up on an
        // oversized body.
        auto n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        out.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(c, SHUT_WR);
      // Reads until the client closes. Closing a TCP socket with unread input can send a reset,
      // which may destroy response bytes the client has not read yet.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }
  std::string response_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The engine name matches in any letter case. The colon in "registry.local:5000" belongs to the
// port and must not be read as a tag, a digest after "@" is ignored, and a tag known for vllm
// gives no profile for sglang.
TEST(EngineMetricsProfile, MatchesKnownEnginesByExactTag) {
  struct Case {
    std::string_view engine, image;
    std::optional<std::uint8_t> profile;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"VLLM", "registry.local:5000/team/vllm-openai:v0.26.0", 0},
           {"vllm", "registry.local:5000/team/vllm-openai", std::nullopt},
           {"vllm", "vllm/vllm-openai:v0.8.5@sha256:abcd", 1},
           {"sglang", "lmsys/sglang:v0.5.17-cu129", 2},
           {"SGLang", "lmsys/sglang:v0.4.5-cu124", 3},
           {"sglang", "lmsys/sglang:v0.26.0", std::nullopt},
           {"vllm", "vllm:V0.26.0", std::nullopt},
       }) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(match_engine_metrics_profile(c.engine, c.image), c.profile);
  }
}

TEST(EngineMetricsParse, TakesTheLargestSampleAndSkipsWhatIsNotASample) {
  // The 0.75 line has a closing brace and an escaped quote inside a label value, plus a timestamp
  // after the sample. The 0.9 line never closes its label set; were it accepted, it would win as
  // the largest.
  const std::string body =
      "# HELP vllm:kv_cache_usage_perc KV cache use\n"
      "# TYPE vllm:kv_cache_usage_perc gauge\n"
      "vllm:kv_cache_usage_perc{engine=\"0\"} 0.5\r\n"
      "vllm:kv_cache_usage_perc{engine=\"1\",note=\"a}b \\\" c\"} 0.75 1700000000\n"
      "vllm:kv_cache_usage_perc{broken=\"x\" 0.9\n"
      "  vllm:num_requests_running 2.5\n"
      "vllm:num_requests_waiting 3\n"
      "vllm:num_requests_waiting_other 9\n"
      "nan_metric NaN\n"
      "neg -1\n";
  EXPECT_EQ(lookup_engine_metric(body, "vllm:kv_cache_usage_perc"), 0.75);
  EXPECT_EQ(lookup_engine_metric(body, "vllm:num_requests_running"), 2.5);
  // The name must match as a whole: a prefix match would also take num_requests_waiting_other and
  // give 9.
  EXPECT_EQ(lookup_engine_metric(body, "vllm:num_requests_waiting"), 3.0);
  EXPECT_EQ(lookup_engine_metric(body, "nan_metric"), std::nullopt);
  EXPECT_EQ(lookup_engine_metric(body, "absent"), std::nullopt);
  EXPECT_EQ(to_count(2.5), std::nullopt);
  EXPECT_EQ(to_count(-1.0), std::nullopt);
  EXPECT_EQ(to_count(3.0), 3u);
  // This is 2^53 - 1. From 2^53 on a double can no longer tell neighbouring integers apart, so the
  // next value up is refused rather than reported as a count.
  EXPECT_EQ(to_count(9007199254740991.0), 9007199254740991u);
  EXPECT_EQ(to_count(9007199254740992.0), std::nullopt);
}

// The GPU list {0, 1} given here is what the expected JSON below shows as gpuIds.
EngineMetricsTarget target(std::string id, std::uint16_t port, std::uint8_t profile = 0) {
  return {std::move(id), "127.0.0.1", {0, 1}, port, profile};
}

TARN_ASIO_FRAME_WARNING_OFF
// A scrape, tried again while it times out: bodies of up to a megabyte within the scrape's 1 s
// limit, which a loaded machine can miss, and a time-out says nothing of how the answer is judged.
rt::Awaitable<std::expected<std::optional<EngineSample>, std::string>> scrape(
    EngineMetricsTarget t, std::uint64_t tick_ms) {
  auto r = co_await scrape_engine_metrics(t, tick_ms);
  // At most ten more tries, and just for this exact error text. Success or another error goes
  // straight back to the caller, so a wrong judgement is not hidden by a retry.
  for (int i = 0; i < 10 && !r && r.error() == "operation timed out"; ++i)
    r = co_await scrape_engine_metrics(t, tick_ms);
  co_return r;
}

// A scrape has three outcomes: an error, an accepted response with no sample (the inner optional
// is empty), and a sample. That is why the checks below look at both the outer and the inner
// value.
TEST(EngineMetricsScrape, ReadsSamplesAndRefusesStatusSizeAndEncodingFaults) {
  MetricsServer good(MetricsServer::ok(
      "vllm:kv_cache_usage_perc{a=\"1\"} 0.5\nvllm:kv_cache_usage_perc{a=\"2\"} 0.75\n"
      "vllm:num_requests_running 2.5\nvllm:num_requests_waiting 3\n"));
  // A cache use of 1.2 lies above a full cache at 1.0, so it yields no sample, yet the scrape
  // itself still counts as answered.
  MetricsServer over(MetricsServer::ok("vllm:kv_cache_usage_perc 1.2\nother 1\n"));
  MetricsServer none(MetricsServer::ok("other_metric 1\n"));
  MetricsServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // One byte over the limit, while the body of exactly kMaxMetricsBody bytes must pass. Both are
  // one long "#" line, so the accepted one holds no metric.
  std::string big(kMaxMetricsBody + 1, '#');
  MetricsServer too_big(MetricsServer::ok(big));
  MetricsServer exact(MetricsServer::ok(std::string(kMaxMetricsBody, '#')));
  MetricsServer not_utf8(MetricsServer::ok("vllm:num_requests_waiting 3\n\xff\xfe\n"));

  test::run([&]() -> rt::Awaitable<void> {
    auto s = co_await scrape_engine_metrics(target("w1", good.port()), 1234);
    EXPECT_TRUE(s && *s);
    if (s && *s) {
      // The largest use, 0.75, becomes 75.0 percent, and the tick passed in becomes ts. The
      // running count of 2.5 is not a whole number, so its field is left out while the rest of the
      // sample stays.
      EXPECT_EQ(json::write(to_json(**s)),
                R"({"ts":1234,"workloadId":"w1","gpuIds":[0,1],"kvCachePct":75.0,"numWaiting":3})");
    }
    auto o = co_await scrape(target("w2", over.port()), 1);
    EXPECT_TRUE(o && !*o);
    auto n = co_await scrape(target("w3", none.port()), 1);
    EXPECT_TRUE(n && !*n);
    auto m = co_await scrape(target("w4", missing.port()), 1);
    EXPECT_EQ((m ? std::string() : m.error()), "HTTP 404 Not Found");
    auto b = co_await scrape(target("w5", too_big.port()), 1);
    EXPECT_EQ((b ? std::string() : b.error()), "response exceeded 1 MiB");
    auto e = co_await scrape(target("w6", exact.port()), 1);
    EXPECT_TRUE(e && !*e);
    auto u = co_await scrape(target("w7", not_utf8.port()), 1);
    EXPECT_EQ((u ? std::string() : u.error()), "response is not UTF-8");
  }());
}
TARN_ASIO_FRAME_WARNING_ON

// A response whose body comes in chunks of the given sizes, all "#" (comment lines).
std::string chunked(std::initializer_list<std::size_t> sizes) {
  std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Each chunk is its size in hex, a line break, the data and another line break; 600'000 goes out
  // as 927c0. The zero-size chunk added below ends the body.
  for (std::size_t n : sizes) r += fmt::format("{:x}\r\n{}\r\n", n, std::string(n, '#'));
  return r + "0\r\n\r\n";
}

TEST(EngineMetricsScrape, JudgesTheStatusBeforeTheBodySizeHoweverTheBodyIsFramed) {
  struct Case {
    std::string name;
    std::string response;
    std::string error;  // empty: accepted (these bodies hold no metric, so no sample)
  };
  // The limit is 1'048'576 bytes: 600'000 + 448'576 meets it exactly and 448'577 goes one over.
  // The 404 declares 2'000'000 bytes but must still be reported by its status, not by its size.
  const std::vector<Case> cases{
      {"error status declaring a large body",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 2000000\r\nConnection: close\r\n\r\n#\n",
       "HTTP 404 Not Found"},
      {"chunked body over the limit", chunked({600'000, 448'577}), "response exceeded 1 MiB"},
      {"chunked body at the limit", chunked({600'000, 448'576}), ""},
      {"body read to the close, over the limit",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kMaxMetricsBody + 1, '#'),
       "response exceeded 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsServer server(c.response);
    auto r = test::run(scrape(target("w", server.port()), 1));
    EXPECT_EQ((r ? std::string() : r.error()), c.error);
    if (r) {
      EXPECT_FALSE(*r);
    }
  }
}

TEST(EngineMetricsScrape, APassReplacesTheSampleTableWithWhatAnsweredThisTime) {
  MetricsServer good(MetricsServer::ok("sglang:token_usage 0.25\nsglang:num_queue_reqs 4\n"));
  MetricsServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  {
    // The target table is shared by the whole process, so entries from other tests are cleared
    // first. The braces give the lock back before the pass runs.
    auto t = engine_metrics_targets().lock();
    t->clear();
    (*t)["a-good"] = target("a-good", good.port(), 2);
    (*t)["b-missing"] = target("b-missing", missing.port(), 2);
  }
  {
    // Plants a sample from an earlier pass for the target that now answers 404. It must be gone
    // afterwards, since a failed scrape may not leave old numbers standing.
    auto table = engine_sample_table().lock();
    (*table)["b-missing"] = EngineSample{1, "b-missing", {}, 50.0, 1, 1};
  }
  auto samples = test::run(run_engine_scrape_pass(99));
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].workload_id, "a-good");
  EXPECT_EQ(samples[0].kv_cache_pct, 25.0);
  EXPECT_EQ(samples[0].num_waiting, 4u);
  EXPECT_FALSE(samples[0].num_running);
  auto copy = copy_engine_samples();
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].workload_id, "a-good");
  // One pass asks a failing target once; there is no second try within the pass.
  EXPECT_EQ(missing.requests(), 1);
  // With no targets left, the next pass must empty the table, a-good's sample included.
  engine_metrics_targets().lock()->clear();
  test::run(run_engine_scrape_pass(100));
  EXPECT_TRUE(copy_engine_samples().empty());
}

TEST(EngineMetricsTargets, ForgettingRemovesOnlyThatWorkload) {
  {
    auto t = engine_metrics_targets().lock();
    t->clear();
    (*t)["keep"] = target("keep", 1, 2);
    (*t)["gone"] = target("gone", 2, 2);
  }
  forget_engine_metrics_target("gone");
  // Forgetting an id that was never registered must do nothing, so callers need not check first.
  forget_engine_metrics_target("never-registered");
  {
    auto t = engine_metrics_targets().lock();
    EXPECT_EQ(t->size(), 1u);
    EXPECT_TRUE(t->contains("keep"));
    t->clear();
  }
}

}  // namespace
}  // namespace tarn::health
