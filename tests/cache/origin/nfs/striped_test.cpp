// Striped origin reads: stripes written strictly in order whatever order they arrive in,
// short files, stalls, empty ranges, appends, the fan-out judge; and a large file read
// from ganesha, interrupted and resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "cache/origin/nfs/striped.hpp"
#include "cache/pacing.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/fake_rpc_server.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRpcServer;

std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

struct StripedRun {
  OriginResult<void> result;
  std::vector<std::uint64_t> progress;
};

// Reads [start, end) of the fake server's file "f" into `partial`.
StripedRun read_fake(FakeRpcServer& server, std::uint64_t start, std::uint64_t end,
                     const fs::path& partial, StripedReadSettings settings = {},
                     std::function<void(std::uint64_t)> also = {}) {
  StripedRun out;
  out.result = test::run(
      [&]() -> rt::Awaitable<OriginResult<void>> {
        auto s = co_await open_nfs_origin(server.origin(), settings.limits);
        if (!s) co_return std::unexpected(s.error());
        auto f = co_await nfs_lookup(*s, s->root, "f");
        co_await close_nfs_origin(*s);
        if (!f || !*f) co_return std::unexpected(OriginError{"no file f"});
        auto progress = [&](std::uint64_t n) {
          out.progress.push_back(n);
          if (also) also(n);
        };
        co_return co_await read_striped(server.origin(), (*f)->handle, "f", start, end, partial,
                                        nullptr, progress, settings);
      }(),
      4);
  return out;
}

TEST(StripedRead, WritesStripesInOrderWhileTheFanOutGrows) {
  test::TempDir tmp;
  test::LogCapture logs(tmp);
  FakeRpcServer server;
  const std::string data = pattern(60 * kStripeSize + 123);
  server.add_file(0, "f", data);
  // Every third stripe is slow, so later stripes overtake it.
  server.set_read_delay(
      [](std::uint64_t offset) { return (offset / kStripeSize) % 3 == 0 ? 30ms : 0ms; });
  // A clock whose windows shrink: every window is faster than the one before, so every
  // newcomer is kept and the fan-out grows to its maximum.
  StripedReadSettings settings;
  auto t = std::make_shared<std::chrono::steady_clock::time_point>();
  auto step = std::make_shared<double>(1.0);
  settings.now = [t, step] {
    *t += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(*step));
    *step *= 0.8;
    return *t;
  };
  std::size_t worst_excess = 0;
  std::size_t written = 0;
  auto r = read_fake(server, 0, data.size(), tmp / "part", settings, [&](std::uint64_t) {
    // A READ is sent only under a read-ahead permit, given back after the write.
    std::size_t reads = server.count(100003, 6);
    worst_excess = std::max(worst_excess, reads > written ? reads - written : 0);
    ++written;
  });
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(test::read_text(tmp / "part"), data);
  ASSERT_EQ(r.progress.size(), 61u);
  EXPECT_EQ(r.progress.back(), 123u);
  EXPECT_LE(worst_excess, kStripeReadAhead);
  std::set<std::uint16_t> sessions;
  for (const auto& c : server.calls()) {
    if (c.program == 100003 && c.procedure == 6) sessions.insert(c.source_port);
  }
  EXPECT_GT(sessions.size(), 1u);
  EXPECT_LE(sessions.size(), kMaxStripeReaders);
  EXPECT_TRUE(logs.contains(
      "nfs origin stripe: growing the fan-out — judging the newcomer on the next window"));
  EXPECT_EQ(server.count(100005, 1), server.count(100005, 3));  // every session unmounted
}

TEST(StripedRead, ShortFileFailsAndKeepsThePrefix) {
  test::TempDir tmp;
  FakeRpcServer server;
  server.add_file(0, "f", pattern(2 * kStripeSize + 10));
  auto r = read_fake(server, 0, 4 * kStripeSize, tmp / "part");
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text, "origin file ended before the planned size");
  EXPECT_EQ(size_of(tmp / "part"), 2 * kStripeSize);
}

TEST(StripedRead, SilentReadersStall) {
  test::TempDir tmp;
  FakeRpcServer server;
  server.add_file(0, "f", pattern(kStripeSize));
  server.set_hook([](const test::FakeRpcCall& c) -> std::optional<test::FakeRpcReply> {
    if (c.program != 100003 || c.procedure != 6) return std::nullopt;
    test::FakeRpcReply r;
    r.kind = test::FakeRpcReply::Kind::Silent;
    return r;
  });
  StripedReadSettings settings;
  settings.stall_limit = 300ms;
  auto r = read_fake(server, 0, kStripeSize, tmp / "part", settings);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text, "nfs origin: striped readers stalled");
}

TEST(StripedRead, RangesAndPartialFiles) {
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t end;
    std::string before;  // the partial file before the call
    std::vector<std::uint64_t> stripes;
  };
  const std::string data = pattern(5 * kStripeSize + 1);
  for (const Case& c : std::initializer_list<Case>{
           {"empty range from 0 truncates", 0, 0, "old", {}},
           {"empty range later keeps", 3, 3, "abc", {}},
           {"5 MiB + 1 byte",
            0,
            5 * kStripeSize + 1,
            "stale",
            {kStripeSize, kStripeSize, kStripeSize, kStripeSize, kStripeSize, 1}},
           {"resume appends",
            7,
            5 * kStripeSize + 1,
            data.substr(0, 7),
            {kStripeSize, kStripeSize, kStripeSize, kStripeSize, kStripeSize - 6}}}) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    FakeRpcServer server;
    server.add_file(0, "f", data);
    test::write_text(tmp / "part", c.before);
    auto r = read_fake(server, c.start, c.end, tmp / "part");
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(r.progress, c.stripes);
    const std::string expected =
        c.start == 0 ? data.substr(0, c.end) : c.before + data.substr(c.start, c.end - c.start);
    EXPECT_EQ(test::read_text(tmp / "part"), expected);
  }
}

// A stripe arrives as the data of several READ replies when the server's READ size is
// smaller than a stripe; each reply's bytes are written from the record they came in, in
// order, more of them than one vectored write takes when the size is tiny.
TEST(StripedRead, StripesOfManyReadRepliesAreWrittenWhole) {
  const std::string data = pattern(3 * kStripeSize + 123, 7);
  for (std::uint32_t rtmax : {262144u, 100000u, 1000u}) {
    SCOPED_TRACE(rtmax);
    test::TempDir tmp;
    FakeRpcServer server;
    server.add_file(0, "f", data);
    server.set_fsinfo(rtmax, rtmax);
    auto r = read_fake(server, 0, data.size(), tmp / "part");
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(r.progress, (std::vector<std::uint64_t>{kStripeSize, kStripeSize, kStripeSize, 123}));
    EXPECT_EQ(test::read_text(tmp / "part"), data);
  }
}

TEST(StripedRead, AMissingPartialDirectoryFailsToOpen) {
  test::TempDir tmp;
  FakeRpcServer server;
  server.add_file(0, "f", "abc");
  auto r = read_fake(server, 0, 3, tmp / "no" / "part");
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().text.starts_with("open partial file: ")) << r.result.error().text;
}

TEST(FanoutJudge, GrowsOnlyWhileEachNewcomerPays) {
  constexpr double MB = 1e6;
  {
    // 20 stripes never grow: not more than 32 remain.
    FanoutJudge j;
    auto v = j.judge(static_cast<std::uint64_t>(100 * MB), 1.0, 20, 0);
    EXPECT_EQ(v.action, FanoutJudge::Action::None);
    EXPECT_FALSE(v.can_grow);
  }
  {
    // At 46 MB/s under a 50 MB/s limit the window counts as capped.
    FanoutJudge j;
    auto v =
        j.judge(static_cast<std::uint64_t>(46 * MB), 1.0, 100, static_cast<std::uint64_t>(50 * MB));
    EXPECT_TRUE(v.capped);
    EXPECT_EQ(v.action, FanoutJudge::Action::None);
  }
  struct Case {
    double with_newcomer;
    FanoutJudge::Action action;
    unsigned readers;
    bool frozen;
  };
  for (const Case& c : std::initializer_list<Case>{{110, FanoutJudge::Action::Retire, 1, true},
                                                   {113, FanoutJudge::Action::None, 2, false}}) {
    SCOPED_TRACE(c.with_newcomer);
    FanoutJudge j;
    auto grow = j.judge(static_cast<std::uint64_t>(100 * MB), 1.0, 100, 0);
    EXPECT_EQ(grow.action, FanoutJudge::Action::Grow);
    EXPECT_EQ(j.readers(), 2u);
    auto v = j.judge(static_cast<std::uint64_t>(c.with_newcomer * MB), 1.0, 100, 0);
    EXPECT_EQ(v.action, c.action);
    EXPECT_EQ(j.readers(), c.readers);
    EXPECT_EQ(j.frozen(), c.frozen);
    if (c.frozen) {
      // Frozen for good: even a much faster window adds no reader.
      EXPECT_EQ(j.judge(static_cast<std::uint64_t>(500 * MB), 1.0, 100, 0).action,
                FanoutJudge::Action::None);
    }
  }
  {
    FanoutJudge j;
    double rate = 100 * MB;
    for (int i = 0; i < 40; ++i, rate *= 1.5)
      j.judge(static_cast<std::uint64_t>(rate), 1.0, 1000, 0);
    EXPECT_EQ(j.readers(), kMaxStripeReaders);
  }
}

TEST(StripedReadGanesha, ReadsALargeFileAndResumesAfterAnAbort) {
  auto& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  const std::string sub = peer.make_subdir("striped");
  const fs::path source = peer.export_dir() / sub / "big.bin";
  // Many more stripes than the read-ahead past the abort, so that the judge's first window
  // ends with room to grow however slow the machine (a slower one only ends it sooner); no
  // more, as the time a loaded machine takes grows with the size.
  constexpr std::uint64_t kSize = 96ull << 20;
  {
    std::ofstream f(source, std::ios::binary);
    const std::string block = pattern(kStripeSize, 7);
    for (std::uint64_t i = 0; i < kSize / kStripeSize; ++i) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      f.put(static_cast<char>(i));  // every stripe differs from its neighbours
    }
  }
  const std::uint64_t size = size_of(source);
  test::TempDir tmp;
  test::LogCapture logs(tmp);
  const fs::path partial = tmp / "big.part";
  auto origin = peer.origin(sub);
  // First run aborted after 40 stripes; second resumes from the partial length.
  rt::Runtime runtime(4, 4);
  auto handle = runtime.block_on([&]() -> rt::Awaitable<OriginResult<NfsHandle>> {
    auto s = co_await open_nfs_origin(origin);
    if (!s) co_return std::unexpected(s.error());
    auto f = co_await nfs_lookup(*s, s->root, "big.bin");
    co_await close_nfs_origin(*s);
    if (!f || !*f) co_return std::unexpected(OriginError{"no big.bin"});
    co_return (*f)->handle;
  }());
  ASSERT_TRUE(handle) << handle.error().text;
  std::atomic<int> written{0};
  auto self = std::make_shared<rt::Task<OriginResult<void>>>();
  auto progress = [&written, self](std::uint64_t) {
    if (++written == 40) self->abort();
  };
  // Short windows, so that loopback speeds still give the judge windows to look at.
  StripedReadSettings settings;
  settings.window = 20ms;
  *self = rt::spawn(runtime.executor(), read_striped(origin, *handle, "big.bin", 0, size, partial,
                                                     nullptr, progress, settings));
  auto first = runtime.block_on(self->join());
  EXPECT_FALSE(first.has_value());  // aborted
  const std::uint64_t kept = size_of(partial);
  EXPECT_GE(kept, 40 * kStripeSize);
  EXPECT_LT(kept, size);
  auto second = runtime.block_on(
      read_striped(origin, *handle, "big.bin", kept, size, partial, nullptr, nullptr, settings));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(size_of(partial), size);
  EXPECT_TRUE(test::read_text(partial) == test::read_text(source));
  EXPECT_TRUE(logs.contains("nfs origin stripe: growing the fan-out"));
}

}  // namespace
}  // namespace tarn::cache
