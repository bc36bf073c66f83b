#include "staging/download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "cache/activity.hpp"
#include "staging/download_support.hpp"
#include "support/fifo_deadline.hpp"
#include "support/nginx_server.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace download_tests {

using namespace std::chrono_literals;
using namespace download_support;

constexpr std::uint64_t kMiB = 1 << 20;

std::shared_ptr<StageOperation> operation_with(std::optional<std::uint64_t> bps,
                                               std::optional<std::uint64_t> conns) {
  return StageOperation::make(ModelTarget{"org/m", TargetStorage::Primary}, bps, conns);
}

DownloadRequest request_for(const std::string& url, const std::filesystem::path& dest,
                            std::uint64_t size, const std::shared_ptr<StageOperation>& op) {
  DownloadRequest r;
  r.url = url;
  r.destination = dest;
  r.size = size;
  if (op) {
    r.permits = op->permits();
    r.limiter = op->rate_limiter();
  }
  return r;
}

std::shared_ptr<cache::TransferProgress> progress_for(const std::string& path, std::uint64_t size) {
  return std::make_shared<cache::TransferProgress>(
      cache::TransferProgress::Options{.node_id = "node-1",
                                       .name = "org/m",
                                       .planned_total_bytes = size,
                                       .planned_file_count = 1,
                                       .files = {{path, size}}});
}

// Under an operation of 8 connections, reporting into `progress` as "model.bin".
DownloadRequest observed_request(const std::string& url, const std::filesystem::path& dest,
                                 std::uint64_t size,
                                 const std::shared_ptr<cache::TransferProgress>& progress) {
  auto op = operation_with(std::nullopt, 8);
  auto req = request_for(url, dest, size, op);
  req.observer = new_transfer_observer(progress, op, "model.bin", "LAN peer");
  return req;
}

std::uint64_t resumed_bytes(const cache::TransferProgress& p, const std::string& path) {
  auto t = p.table_for_testing().lock();
  const auto& by = t->files.at(path).bytes_by_source;
  auto it = by.find("resumed");
  return it == by.end() ? 0 : it->second;
}

std::vector<std::string> expected_ranges(const std::vector<PartRange>& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan) out.push_back(fmt::format("bytes={}-{}", p.start, p.end - 1));
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class NginxDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    std::filesystem::create_directories(dir / "stage");
    nginx = std::make_unique<test::NginxServer>(dir / "www");
  }
  test::TempDir dir;
  std::unique_ptr<test::NginxServer> nginx;
  std::filesystem::path dest() const { return dir / "stage" / "model.bin"; }
};

TEST(ChunkedPlan, PartCountsFollowSizeAndParallelism) {
  struct Case {
    std::uint64_t size, parallelism, parts;
  };
  for (const Case& c : std::initializer_list<Case>{{104'857'600, 8, 6},
                                                   {536'870'912, 8, 8},
                                                   {629'145'600, 8, 10},
                                                   {63 * kMiB, 8, 1},
                                                   {104'857'600, 1, 1},
                                                   {64 * kMiB, 8, 4},
                                                   {1ull << 40, 8, 4096},
                                                   {1ull << 30, 4, 16}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(chunked_part_count(c.size, c.parallelism), c.parts);
  }
  const auto plan = plan_parts(104'857'600, 6);
  ASSERT_EQ(plan.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(plan[i].end - plan[i].start, i < 4 ? 17'476'267u : 17'476'266u);
    if (i > 0) {
      EXPECT_EQ(plan[i].start, plan[i - 1].end);
    }
  }
  EXPECT_EQ(plan.back().end, 104'857'600u);
}

TEST(ChunkedPlan, PermitsAreTakenAllOrNothing) {
  struct Case {
    std::uint64_t size, parallelism, held;
  };
  for (const Case& c : std::initializer_list<Case>{
           {104'857'600, 6, 6}, {536'870'912, 8, 8}, {629'145'600, 1, 1}, {63 * kMiB, 1, 1}}) {
    SCOPED_TRACE(c.size);
    auto op = operation_with(std::nullopt, 8);
    test::run([&]() -> rt::Awaitable<void> {
      auto [permits, parallelism] = co_await acquire_download_permits(op->permits(), c.size);
      EXPECT_EQ(parallelism, c.parallelism);
      EXPECT_EQ(permits ? permits->count() : 0, c.held);
      EXPECT_EQ(op->permits()->free_count(), 8 - c.held);
    }());
    EXPECT_EQ(op->permits()->free_count(), 8u);
  }
  auto [none, parallelism] = test::run(acquire_download_permits(nullptr, 1ull << 30));
  EXPECT_FALSE(none);
  EXPECT_EQ(parallelism, 1u);
}

TEST_F(NginxDownload, ALargeFileComesInSixRangedPartsWithTheRightDigest) {
  write_pattern_file(dir / "www/model.bin", 104'857'600);
  auto op = operation_with(std::nullopt, 8);
  auto got = run_download(request_for(nginx->url("/model.bin"), dest(), 104'857'600, op));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->sha256, sha256sum_of(dir / "www/model.bin"));
  EXPECT_EQ(sha256sum_of(dest()), (*got)->sha256);
  // The digest names the file its bytes were read from: the one now at the destination.
  EXPECT_EQ((*got)->file, cache::inode_id_at(dest()).value_or(cache::InodeId{}));
  EXPECT_EQ(sorted(nginx->ranges_seen("/model.bin")),
            sorted(expected_ranges(plan_parts(104'857'600, 6))));
  EXPECT_FALSE(std::filesystem::exists(parts_sidecar_path(dest())));
  EXPECT_EQ(op->permits()->free_count(), 8u);
}

TEST_F(NginxDownload, SmallFilesAndDownloadsWithoutALimiterComeAsOneHashedStream) {
  struct Case {
    std::string_view name;
    std::uint64_t size;
    bool limiter;
  };
  for (const Case& c : std::initializer_list<Case>{{"63 MiB", 63 * kMiB, true},
                                                   {"no limiter", 104'857'600, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + std::string(c.name.substr(0, 2));
    write_pattern_file(dir / ("www" + path), c.size);
    auto op = c.limiter ? operation_with(std::nullopt, 8) : nullptr;
    auto got = run_download(request_for(nginx->url(path), dir / ("stage" + path), c.size, op));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->sha256, sha256sum_of(dir / ("www" + path)));
    EXPECT_EQ((*got)->file, cache::inode_id_at(dir / ("stage" + path)).value_or(cache::InodeId{}));
    EXPECT_EQ(nginx->ranges_seen(path), std::vector<std::string>{""});
  }
}

// A FIFO planted at the partial's name (its staging directory lies in a tree others write)
// fails the download at the partial's open instead of holding it there for a reader.
TEST_F(NginxDownload, AFifoAtThePartialsNameFailsItsOpen) {
  write_pattern_file(dir / "www/m.bin", kMiB);
  ASSERT_EQ(::mkfifo(dest().c_str(), 0600), 0);
  const test::FifoDeadline deadline(dest());
  auto got = run_download(request_for(nginx->url("/m.bin"), dest(), kMiB, nullptr));
  EXPECT_FALSE(deadline.fired()) << "the download waited in the FIFO's open";
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "open partial file: not a regular file (a FIFO)");
}

TEST_F(NginxDownload, AResumedDownloadTakesPartsBackByTheRollbackAndFetchesOnlyTheRest) {
  const std::uint64_t size = 104'857'600;
  write_pattern_file(dir / "www/model.bin", size);
  const auto plan = plan_parts(size, 6);
  // Part 0 complete, part 1 with 10 MiB, part 2 with 5 MiB (taken back to 0), the rest empty;
  // the partial holds the right bytes where the sidecar says so, zeros elsewhere.
  std::filesystem::create_directories(dest().parent_path());
  std::filesystem::copy_file(dir / "www/model.bin", dest());
  std::filesystem::resize_file(dest(), plan[1].start + 10 * kMiB);
  std::filesystem::resize_file(dest(), size);
  test::write_text(
      parts_sidecar_path(dest()),
      fmt::format(R"({{"size":{},"parts":[{{"start":0,"end":{},"done":{}}},)"
                  R"({{"start":{},"end":{},"done":{}}},{{"start":{},"end":{},"done":{}}},)"
                  R"({{"start":{},"end":{},"done":0}},{{"start":{},"end":{},"done":0}},)"
                  R"({{"start":{},"end":{},"done":0}}]}})",
                  size, plan[0].end, plan[0].end, plan[1].start, plan[1].end, 10 * kMiB,
                  plan[2].start, plan[2].end, 5 * kMiB, plan[3].start, plan[3].end, plan[4].start,
                  plan[4].end, plan[5].start, plan[5].end));
  auto progress = progress_for("model.bin", size);
  auto got = run_download(observed_request(nginx->url("/model.bin"), dest(), size, progress));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->sha256, sha256sum_of(dir / "www/model.bin"));
  EXPECT_EQ(resumed_bytes(*progress, "model.bin"), plan[0].end + 2 * kMiB);
  auto ranges = sorted(nginx->ranges_seen("/model.bin"));
  EXPECT_EQ(ranges, sorted({fmt::format("bytes={}-{}", plan[1].start + 2 * kMiB, plan[1].end - 1),
                            fmt::format("bytes={}-{}", plan[2].start, plan[2].end - 1),
                            fmt::format("bytes={}-{}", plan[3].start, plan[3].end - 1),
                            fmt::format("bytes={}-{}", plan[4].start, plan[4].end - 1),
                            fmt::format("bytes={}-{}", plan[5].start, plan[5].end - 1)}));
  EXPECT_FALSE(std::filesystem::exists(parts_sidecar_path(dest())));
}

TEST_F(NginxDownload, AnAbortedDownloadLeavesItsSidecarAndARestartFinishesIt) {
  const std::uint64_t size = 104'857'600;
  write_pattern_file(dir / "www/model.bin", size);
  {
    rt::Runtime runtime(4, 8);
    runtime.block_on([&]() -> rt::Awaitable<void> {
      auto op = operation_with(20'000'000, 8);
      auto req = request_for(nginx->url("/model.bin"), dest(), size, op);
      req.client = TransferClient::make();
      auto task = rt::spawn(download_chunked(std::move(req)));
      // Until a sidecar write shows 30 MiB done, then the download is dropped.
      for (int i = 0; i < 1200; ++i) {
        co_await rt::sleep(50ms);
        auto s = co_await read_parts_sidecar(dest(), size);
        std::uint64_t sum = 0;
        for (const auto& p : s.value_or(SidecarState{}).parts) sum += p.done;
        if (sum >= 30 * kMiB) break;
      }
      co_await task.abort_and_join();
    }());
  }  // the runtime's end waits for a sidecar write already running on its blocking pool
  const std::optional<SidecarState> left = test::run(read_parts_sidecar(dest(), size));
  ASSERT_TRUE(left) << "no sidecar after the abort";
  ASSERT_TRUE(std::filesystem::exists(dir / "stage/.model.bin.tarn-parts"));
  std::uint64_t expected = 0;
  for (const auto& p : left->parts) {
    const std::uint64_t len = p.end - p.start;
    expected += p.done >= len ? len : (p.done > 8 * kMiB ? p.done - 8 * kMiB : 0);
  }

  auto progress = progress_for("model.bin", size);
  auto got = run_download(observed_request(nginx->url("/model.bin"), dest(), size, progress));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->sha256, sha256sum_of(dir / "www/model.bin"));
  EXPECT_EQ(resumed_bytes(*progress, "model.bin"), expected);
  EXPECT_FALSE(std::filesystem::exists(dir / "stage/.model.bin.tarn-parts"));
}

TEST_F(NginxDownload, ACancelledOperationEndsTheHashWithTheCancelText) {
  const std::uint64_t size = 64 * kMiB;
  write_pattern_file(dir / "www/model.bin", size);
  auto op = operation_with(std::nullopt, 8);
  op->cancel();
  auto req = request_for(nginx->url("/model.bin"), dest(), size, op);
  req.observer = new_transfer_observer(nullptr, op, "model.bin", "LAN peer");
  auto got = run_download(std::move(req));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ChunkedDownloadError::Kind::Canceled);
  EXPECT_EQ(got.error().to_string(), "Model transfer canceled by the operator");
}

}  // namespace download_tests
}  // namespace tarn::staging
