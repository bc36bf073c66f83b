#include <gtest/gtest.h>

#include <mutex>

#include "staging/download.hpp"
#include "staging/download_support.hpp"
#include "support/file_server/file_server.hpp"
#include "support/log_capture.hpp"
#include "support/race.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace download_fault_tests {

using namespace std::chrono_literals;
using namespace download_support;

constexpr std::uint64_t kFaultMiB = 1 << 20;

// Records the waits between attempts instead of sleeping them.
struct SleepLog {
  std::mutex m;
  std::vector<std::chrono::steady_clock::duration> waits;
  SleepFn fn() {
    return [this](std::chrono::steady_clock::duration d) -> rt::Awaitable<void> {
      std::lock_guard l(m);
      waits.push_back(d);
      co_return;
    };
  }
};

class FaultDownload : public ::testing::Test {
 protected:
  DownloadRequest request(const std::string& path, std::uint64_t size, bool parts) {
    DownloadRequest r;
    r.url = server.url(path);
    r.destination = dest();
    r.size = size;
    r.sleep = sleeps.fn();
    if (parts) r.permits = StageConnectionPermits::make(8);
    return r;
  }
  std::filesystem::path dest() const { return dir / "stage" / "model.bin"; }
  void SetUp() override { std::filesystem::create_directories(dir / "stage"); }

  test::TempDir dir;
  test::FileServer server{dir / "www"};
  SleepLog sleeps;
};

TEST_F(FaultDownload, APartAnsweredWithTheWholeFileFallsBackToOneStream) {
  const std::uint64_t size = 64 * kFaultMiB;
  write_pattern_file(dir / "www/m", size);
  server.script("/m", {.honour_ranges = false});
  test::LogCapture log(dir);
  auto got = run_download(request("/m", size, true));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->sha256, sha256sum_of(dir / "www/m"));
  EXPECT_TRUE(log.contains("source does not honour byte ranges — falling back to one stream"));
  EXPECT_TRUE(log.contains(server.url("/m")));
  // Ranged parts first, the plain stream last; no sidecar is left.
  const auto ranges = server.ranges_seen("/m");
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_TRUE(ranges.front().starts_with("bytes="));
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), ""), 1);
  EXPECT_FALSE(std::filesystem::exists(parts_sidecar_path(dest())));
}

TEST(DownloadLog, AUrlIsLoggedAsSchemeHostAndPathOnly) {
  struct Case {
    std::string url;
    std::string logged;
  };
  for (const Case& c : std::vector<Case>{
           {"https://cdn.example/o/m/resolve/abc/w.bin?X-Amz-Signature=secret&X-Amz-Credential=k",
            "https://cdn.example/o/m/resolve/abc/w.bin"},
           {"http://user:pass@10.0.0.2:7000/files/a%20b#frag", "http://10.0.0.2:7000/files/a%20b"},
           {"http://[::1]:80/x", "http://[::1]:80/x"},
           {"not a url at all", "(unparsable url)"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_for_log(c.url), c.logged);
  }
}

TEST_F(FaultDownload, AResumeAnsweredWithTheWholeFileRestartsFromZero) {
  write_pattern_file(dir / "www/m", 5000);
  std::filesystem::create_directories(dest().parent_path());
  test::write_text(dest(), std::string(1000, 'z'));
  server.script_next("/m", {.honour_ranges = false});
  auto got = run_download(request("/m", 5000, false), false);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);  // the restart from 0 hashes what it writes
  EXPECT_EQ((*got)->sha256, sha256sum_of(dir / "www/m"));
  EXPECT_EQ(server.ranges_seen("/m"), (std::vector<std::string>{"bytes=1000-", ""}));
}

TEST_F(FaultDownload, ThrottlingWaitsTheServersWholeSecondsCappedAtFive) {
  struct Case {
    std::string_view name;
    std::optional<std::string> retry_after;
    std::chrono::milliseconds wait;
  };
  int round = 0;
  for (const Case& c :
       std::initializer_list<Case>{{"30 s", "30", 5000ms},
                                   {"2 s", "2", 2000ms},
                                   {"absent", std::nullopt, 100ms},
                                   {"a date", "Wed, 21 Oct 2015 07:28:00 GMT", 100ms}}) {
    SCOPED_TRACE(c.name);
    const std::string path = "/t" + std::to_string(++round);
    write_pattern_file(dir / ("www" + path), 3000);
    server.script_next(path, {.status = 429, .retry_after = c.retry_after});
    sleeps.waits.clear();
    std::filesystem::remove(dest());
    auto req = request(path, 3000, false);
    auto got = run_download(std::move(req), false);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(sleeps.waits, (std::vector<std::chrono::steady_clock::duration>{c.wait}));
  }
}

TEST_F(FaultDownload, SixThrottledAnswersInARowEndTheDownload) {
  write_pattern_file(dir / "www/m", 3000);
  server.script("/m", {.status = 429, .retry_after = "1"});
  auto got = run_download(request("/m", 3000, false), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "source remained throttled after retries");
  EXPECT_EQ(server.requests("/m"), 6u);
  EXPECT_EQ(sleeps.waits.size(), 5u);
}

TEST_F(FaultDownload, AStreamLongerThanPlannedFailsAndResetsThePartial) {
  write_pattern_file(dir / "www/m", 3000);
  server.script("/m", {.extra_bytes = 10});
  auto got = run_download(request("/m", 3000, false), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "source sent more bytes than planned");
  EXPECT_FALSE(std::filesystem::exists(dest()));
  EXPECT_EQ(server.requests("/m"), 1u);
}

TEST_F(FaultDownload, APartBodyLongerThanItsRangeIsCutAndCompletes) {
  const std::uint64_t size = 64 * kFaultMiB;
  write_pattern_file(dir / "www/m", size);
  server.script("/m", {.extra_bytes = 100'000});
  auto got = run_download(request("/m", size, true));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->sha256, sha256sum_of(dir / "www/m"));
  EXPECT_EQ(std::filesystem::file_size(dest()), size);
  EXPECT_EQ(server.ranges_seen("/m").size(), 4u);
}

struct StatusCase {
  std::string_view name;
  unsigned status;
  bool parts;
  std::string_view error;
};

TEST_F(FaultDownload, RefusalsEndTheDownloadWithTheirText) {
  for (const StatusCase& c :
       std::initializer_list<StatusCase>{{"401 stream", 401, false, "peer transfer grant rejected"},
                                         {"401 parts", 401, true, "peer transfer grant rejected"},
                                         {"404 stream", 404, false, "source returned HTTP 404"},
                                         {"500 parts", 500, true, "source returned HTTP 500"}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t size = c.parts ? 64 * kFaultMiB : 3000;
    const std::string path = "/r" + std::to_string(c.status) + (c.parts ? "p" : "s");
    write_pattern_file(dir / ("www" + path), size);
    server.script(path, {.status = c.status});
    auto got = run_download(request(path, size, c.parts));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST_F(FaultDownload, AShortBodyIsResumedFromWhereItEnded) {
  write_pattern_file(dir / "www/m", 300'000);
  server.script_next("/m", {.truncate_after = 100'000});
  auto got = run_download(request("/m", 300'000, false), false);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(*got);  // a restart past byte 0 hashes nothing
  EXPECT_EQ(sha256sum_of(dest()), sha256sum_of(dir / "www/m"));
  EXPECT_EQ(server.ranges_seen("/m"), (std::vector<std::string>{"", "bytes=100000-"}));
  EXPECT_TRUE(sleeps.waits.empty());  // progress was made: the retry comes at once
}

// The source's file is shorter than planned and it refuses a range past its end: every
// restart fetches the same prefix again, which is no progress, so the retries run out.
TEST_F(FaultDownload, ASourceShorterThanPlannedEndsTheRetriesInsteadOfRestartingForEver) {
  write_pattern_file(dir / "www/m", 20'000);
  auto req = request("/m", 30'000, false);
  rt::Runtime runtime(2, 4);
  auto got = runtime.block_on([&]() -> rt::Awaitable<std::optional<DownloadResult>> {
    req.client = TransferClient::make();
    auto download = download_single_stream(std::move(req));
    co_return co_await test::timeout(60s, std::move(download));
  }());
  ASSERT_TRUE(got) << "the download was still restarting after 60 s";
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().to_string(), "source ended before the planned file size");
  const auto ranges = server.ranges_seen("/m");
  EXPECT_LE(ranges.size(), 12u);
  EXPECT_EQ(std::count(ranges.begin(), ranges.end(), "bytes=20000-"), 3);
}

TEST_F(FaultDownload, AStalledSourceIsGivenUpOnAndRetried) {
  write_pattern_file(dir / "www/m", 3000);
  // The server holds the body back until the client hangs up, so however late a loaded machine
  // lets the low-speed check run, the first request stalls and is given up on.
  server.script_next("/m", {.pause_before_body = 120s});
  auto req = request("/m", 3000, false);
  rt::Runtime runtime(2, 4);
  auto got = runtime.block_on([&]() -> rt::Awaitable<DownloadResult> {
    req.client = TransferClient::make({.low_speed_time = 1s, .low_speed_bytes = 1});
    co_return co_await download_single_stream(std::move(req));
  }());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(sha256sum_of(dest()), sha256sum_of(dir / "www/m"));
  EXPECT_EQ(server.requests("/m"), 2u);
  ASSERT_EQ(sleeps.waits.size(), 1u);  // the request failed without progress: a back-off
  // 200 ms jittered by a quarter either way, both ends included.
  EXPECT_GE(sleeps.waits[0], 150ms);
  EXPECT_LE(sleeps.waits[0], 250ms);
}

TEST_F(FaultDownload, AnUnreachableSourceIsARequestFailureAfterFiveRetries) {
  auto req = request("/m", 3000, false);
  req.url = "http://127.0.0.1:1/m";
  auto got = run_download(std::move(req), false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("request failed: ")) << got.error().to_string();
  ASSERT_EQ(sleeps.waits.size(), 5u);
  EXPECT_GE(sleeps.waits[4], 600ms);  // 800 ms, jittered by a quarter
}

TEST(DownloadRetry, BudgetAllowsFiveFailuresInARowAndStartsOverAfterProgress) {
  RetryBudget b;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(chunked_retry_allowed(b, false));
  EXPECT_FALSE(chunked_retry_allowed(b, false));
  EXPECT_TRUE(chunked_retry_allowed(b, true));
  EXPECT_EQ(b.attempts, 0u);
  b.last_progress -= 301s;
  EXPECT_FALSE(chunked_retry_allowed(b, false));
}

TEST(DownloadRetry, DelaysDoubleToEightHundredAndJitterStaysWithinAQuarter) {
  RetryBudget b;
  std::vector<std::chrono::steady_clock::duration> bases;
  for (int i = 0; i < 4; ++i) {
    chunked_retry_allowed(b, false);
    bases.push_back(chunked_retry_base(b));
  }
  EXPECT_EQ(bases, (std::vector<std::chrono::steady_clock::duration>{200ms, 400ms, 800ms, 800ms}));
  for (int i = 0; i < 200; ++i) {
    const auto d = jitter_retry_delay(800ms);
    EXPECT_GE(d, 600ms);
    EXPECT_LE(d, 1000ms);
  }
  EXPECT_EQ(jitter_retry_delay(0ms), 0ms);
}

TEST(DownloadRetry, RetryAfterTakesWholeSecondsOnly) {
  EXPECT_EQ(retry_after_wait(std::nullopt), 100ms);
  EXPECT_EQ(retry_after_wait("0"), 0ms);
  EXPECT_EQ(retry_after_wait("3"), 3000ms);
  EXPECT_EQ(retry_after_wait("99999999999999999999999"), 100ms);
  EXPECT_EQ(retry_after_wait("9999999999"), 5000ms);
  EXPECT_EQ(retry_after_wait("1.5"), 100ms);
  EXPECT_EQ(retry_after_wait("-1"), 100ms);
  EXPECT_EQ(retry_after_wait(""), 100ms);
}

}  // namespace download_fault_tests
}  // namespace tarn::staging
