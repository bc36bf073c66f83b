// Peer file serving without the listener: the handler called as the connection calls it,
// over a fixture hub, with grants signed by a test signer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "cache/pacing.hpp"
#include "core/gpu_claims.hpp"
#include "gateway/peer_world.hpp"
#include "manifest/worker_state.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::gateway {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

GatewayRequest get(std::string target, std::optional<std::string> grant,
                   std::optional<std::string> range = std::nullopt) {
  GatewayRequest r;
  r.method = "GET";
  r.target = std::move(target);
  if (grant) r.headers.emplace_back("Authorization", "Bearer " + *grant);
  if (range) r.headers.emplace_back("Range", *range);
  return r;
}

std::string file_path(std::string_view rest) {
  return "/files/models/models--org--model/" + std::string(rest);
}

// The whole body of a file answer, as the other end of a socket receives it.
rt::Awaitable<std::string> drain(PeerFileBody& body) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) co_return "socketpair";
  std::string out;
  std::thread reader([&out, fd = ends[1]] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  });
  // A blocking socket: sendfile waits for the reader itself.
  const PeerSocket sink{ends[0], []() -> rt::Awaitable<bool> { co_return true; }};
  for (;;) {
    auto sent = co_await body.send_next(sink);
    if (!sent || *sent == 0) break;
  }
  ::close(ends[0]);
  reader.join();
  ::close(ends[1]);
  co_return out;
}

struct Served {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
};

// The answer to one request, its body read to the end.
rt::Awaitable<Served> answered(GatewayRequest r, std::shared_ptr<const PeerFilesContext> c) {
  const GatewayRequest request = std::move(r);
  const std::shared_ptr<const PeerFilesContext> context = std::move(c);
  PeerFilesResponse resp = co_await serve_peer_files(request, context);
  Served s{resp.head.status, resp.head.headers, resp.head.body};
  if (resp.file) s.body = co_await drain(*resp.file);
  co_return s;
}

Served serve(const std::shared_ptr<const PeerFilesContext>& ctx, GatewayRequest req) {
  return test::run(answered(std::move(req), ctx));
}

// Holds the only thread of a runtime's blocking pool until released, or until a minute has
// passed so that work stuck behind it still ends: what finishes while it is held did not
// need the pool.
class HeldBlockingPool {
 public:
  explicit HeldBlockingPool(rt::Runtime& runtime) {
    runtime.post_blocking([held = release_.get_future(), released = released_] {
      held.wait_for(60s);
      released->store(true);
    });
  }
  ~HeldBlockingPool() { release(); }
  HeldBlockingPool(const HeldBlockingPool&) = delete;
  HeldBlockingPool& operator=(const HeldBlockingPool&) = delete;
  void release() {
    if (!let_go_) release_.set_value();
    let_go_ = true;
  }
  bool released() const { return released_->load(); }

 private:
  std::promise<void> release_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  bool let_go_ = false;
};

TEST(PeerFiles, ProbeNeedsNoGrantAndOtherMethodsAreNotFound) {
  test::PeerWorld w;
  const Served probe = serve(w.context(), get("/__tarn_model_transfer_probe__?x=1", std::nullopt));
  EXPECT_EQ(probe.status, 204u);
  EXPECT_TRUE(probe.headers.empty());
  EXPECT_TRUE(probe.body.empty());
  for (std::string_view method : {"HEAD", "POST", "PUT"}) {
    GatewayRequest r = get("/__tarn_model_transfer_probe__", test::grant_for({}));
    r.method = std::string(method);
    const Served s = serve(w.context(), r);
    EXPECT_EQ(s.status, 404u) << method;
    EXPECT_NE(s.body.find(R"("code":"not_found")"), std::string::npos) << s.body;
  }
}

TEST(PeerFiles, ServesWholeFilesThroughSnapshotLinksWithoutContentType) {
  test::PeerWorld w;
  const Served s = serve(w.context(), get(file_path("ten.bin"), test::grant_for({})));
  EXPECT_EQ(s.status, 200u);
  EXPECT_EQ(s.body, test::kTenBytes);
  ASSERT_EQ(s.headers.size(), 2u);
  EXPECT_EQ(s.headers[0], (std::pair<std::string, std::string>("accept-ranges", "bytes")));
  EXPECT_EQ(s.headers[1], (std::pair<std::string, std::string>("content-length", "10")));
  const Served nested = serve(w.context(), get(file_path("sub/nested.bin"), test::grant_for({})));
  EXPECT_EQ(nested.status, 200u);
  EXPECT_EQ(nested.body, test::kTenBytes);
}

TEST(PeerFiles, RangeTableOnTenBytesAndOnAnEmptyFile) {
  test::PeerWorld w;
  struct Case {
    std::string file;
    std::optional<std::string> range;
    unsigned status;
    std::string content_range;  // empty: no such header
    std::string body;
  };
  const std::string grant = test::grant_for({});
  for (const Case& c : std::initializer_list<Case>{
           {"ten.bin", "bytes=0-", 206, "bytes 0-9/10", "0123456789"},
           {"ten.bin", "bytes=5-100", 206, "bytes 5-9/10", "56789"},
           {"ten.bin", "bytes=-3", 206, "bytes 7-9/10", "789"},
           {"ten.bin", "bytes=-30", 206, "bytes 0-9/10", "0123456789"},
           {"ten.bin", "bytes=3-3", 206, "bytes 3-3/10", "3"},
           {"ten.bin", "bytes=-0", 416, "bytes */10", ""},
           {"ten.bin", "bytes=10-", 416, "bytes */10", ""},
           {"ten.bin", "bytes=4-2", 416, "bytes */10", ""},
           {"ten.bin", "bytes=0-1,3-4", 416, "bytes */10", ""},
           {"ten.bin", "items=0-1", 416, "bytes */10", ""},
           {"ten.bin", "bytes=5", 416, "bytes */10", ""},
           {"ten.bin", "bytes=+1-2", 416, "bytes */10", ""},
           {"ten.bin", "bytes=99999999999999999999-", 416, "bytes */10", ""},
           {"empty.bin", "bytes=0-", 416, "bytes */0", ""},
           {"empty.bin", "bytes=-1", 416, "bytes */0", ""},
           {"empty.bin", std::nullopt, 200, "", ""},
       }) {
    SCOPED_TRACE(c.file + " " + c.range.value_or("(none)"));
    const Served s = serve(w.context(), get(file_path(c.file), grant, c.range));
    EXPECT_EQ(s.status, c.status);
    const auto cr = find_header(s.headers, "content-range");
    EXPECT_EQ(std::string(cr.value_or("")), c.content_range);
    if (c.status == 416) {
      EXPECT_NE(s.body.find(R"("code":"range_not_satisfiable")"), std::string::npos) << s.body;
    } else {
      EXPECT_EQ(s.body, c.body);
      EXPECT_EQ(find_header(s.headers, "content-length"), std::to_string(c.body.size()));
      if (cr) {
        EXPECT_EQ(s.headers.back().first, "content-range");
      }
    }
  }
}

TEST(PeerFiles, RefusesWhatTheGrantOrThePathDoesNotCover) {
  test::PeerWorld w;
  std::filesystem::create_directories(w.snapshot_dir() / "dir");
  test::GrantFields registry;
  registry.kind = "registry";
  test::GrantFields no_revision;
  no_revision.revision.reset();
  test::GrantFields foreign;
  foreign.source = "node-other";
  test::GrantFields other_repo;
  other_repo.repo = "org/other";
  struct Case {
    std::string target;
    std::optional<std::string> grant;
    unsigned status;
  };
  const std::string good = test::grant_for({});
  for (const Case& c : std::initializer_list<Case>{
           {file_path("ten.bin"), std::nullopt, 401},
           {file_path("ten.bin"), "not-a-grant", 401},
           {file_path("ten.bin"), test::grant_for({}, "another-key"), 401},
           {file_path("ten.bin"), test::grant_for(foreign), 401},
           {file_path("ten.bin"), test::grant_for(registry), 403},
           {file_path("ten.bin"), test::grant_for(no_revision), 403},
           {file_path("ten.bin"), test::grant_for(other_repo), 403},
           {"/files/models/", good, 404},
           {"/files/models/models--org--model", good, 404},
           {"/files/other/ten.bin", good, 404},
           {file_path("sub%2Fnested.bin"), good, 403},
           {file_path("../ten.bin"), good, 403},
           {file_path("sub//nested.bin"), good, 403},
           {file_path("sub/"), good, 403},
           {file_path("%zz"), good, 403},
           {"/files/models/models--org--other/ten.bin", good, 403},
           {file_path("leak.bin"), good, 403},
           {file_path("dir"), good, 403},
           {file_path("missing.bin"), good, 404},
       }) {
    SCOPED_TRACE(c.target);
    const Served s = serve(w.context(), get(c.target, c.grant));
    EXPECT_EQ(s.status, c.status) << s.body;
    EXPECT_EQ(s.body.find("secret"), std::string::npos);
  }
}

TEST(PeerFiles, PolicyOfTheManifestAtEveryRequest) {
  test::PeerWorld w;
  const std::string grant = test::grant_for({});
  EXPECT_EQ(serve(w.context(), get(file_path("ten.bin"), grant)).status, 200u);
  w.manifest().peer_serve.enabled = false;
  w.write_manifest();
  EXPECT_EQ(serve(w.context(), get(file_path("ten.bin"), grant)).status, 403u);
  w.manifest().peer_serve.enabled = true;
  w.manifest().external_rental = true;
  w.write_manifest();
  EXPECT_EQ(serve(w.context(), get(file_path("ten.bin"), grant)).status, 403u);
  // A closed node says so before anything about the path.
  EXPECT_EQ(serve(w.context(), get("/files/models/", grant)).status, 403u);
  w.manifest().external_rental = false;
  w.write_manifest();
  EXPECT_EQ(serve(w.context(), get(file_path("ten.bin"), grant)).status, 200u);
  // Unparsable, then gone.
  test::write_text(w.manifest_path(), "{not json");
  EXPECT_EQ(serve(w.context(), get(file_path("ten.bin"), grant)).status, 403u);
  std::filesystem::remove(w.manifest_path());
  EXPECT_EQ(serve(w.context(), get(file_path("ten.bin"), grant)).status, 403u);
}

TEST(PeerFiles, PolicyIsReadAgainOnlyWhenTheManifestChanges) {
  test::PeerWorld w;
  const auto first = peer_serve_policy(w.manifest_path());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->primary_root, w.cache_root());
  EXPECT_EQ(peer_serve_policy(w.manifest_path())->get(), first->get());
  w.manifest().peer_serve.aggregate_mibps = 7;
  w.write_manifest();
  const auto second = peer_serve_policy(w.manifest_path());
  ASSERT_TRUE(second && *second);
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ((*second)->aggregate_mibps, 7u);
}

TEST(PeerFiles, OneSessionAdmitsItsOwnRequestsAndRefusesOthersUntilItsLastBodyEnds) {
  test::PeerWorld w;
  w.manifest().peer_serve.max_sessions = 0;  // counts as 1
  w.write_manifest();
  test::GrantFields other;
  other.dest = "node-else";
  const std::string mine = test::grant_for({});
  const std::string theirs = test::grant_for(other);
  rt::Runtime runtime(2, 4);
  auto first = runtime.block_on(serve_peer_files(get(file_path("ten.bin"), mine), w.context()));
  ASSERT_EQ(first.head.status, 200u);
  auto second =
      runtime.block_on(serve_peer_files(get(file_path("ten.bin"), mine, "bytes=0-1"), w.context()));
  ASSERT_EQ(second.head.status, 206u);
  EXPECT_EQ(w.context()->sessions->lock()->front().connections, 2u);

  const auto refused =
      runtime.block_on(serve_peer_files(get(file_path("ten.bin"), theirs), w.context()));
  EXPECT_EQ(refused.head.status, 429u);
  EXPECT_EQ(find_header(refused.head.headers, "retry-after"), "1");

  // The first body read to its end lets its guard go; the second is dropped unread.
  EXPECT_EQ(runtime.block_on(drain(*first.file)), test::kTenBytes);
  EXPECT_EQ(w.context()->sessions->lock()->front().connections, 1u);
  EXPECT_EQ(runtime.block_on(serve_peer_files(get(file_path("ten.bin"), theirs), w.context()))
                .head.status,
            429u);
  second.file.reset();
  EXPECT_TRUE(w.context()->sessions->lock()->empty());
  auto admitted =
      runtime.block_on(serve_peer_files(get(file_path("ten.bin"), theirs), w.context()));
  EXPECT_EQ(admitted.head.status, 200u);
}

TEST(PeerFiles, AClientGoneMidBodyEndsItWithoutASignalAndFreesTheSession) {
  test::PeerWorld w;
  test::write_text(w.snapshot_dir() / "big.bin", std::string(8 << 20, 'x'));
  rt::Runtime runtime(2, 4);
  auto served = runtime.block_on(
      serve_peer_files(get(file_path("big.bin"), test::grant_for({})), w.context()));
  ASSERT_EQ(served.head.status, 200u);
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  ::close(ends[1]);  // the client has gone before the first byte
  const PeerSocket sink{ends[0], []() -> rt::Awaitable<bool> { co_return true; }};
  const auto sent = runtime.block_on(served.file->send_next(sink));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), std::strerror(EPIPE));
  EXPECT_NE(served.file->remaining(), 0u);
  EXPECT_TRUE(w.context()->sessions->lock()->empty());
  ::close(ends[0]);
}

// Drops a file's pages from the page cache, as a file not read for a long while would have.
void drop_cached_pages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

// A body whose pages are all in memory goes out from the awaiting task itself: it ends while
// the only blocking thread is still held. One whose pages were dropped is read through the
// blocking pool. Both arrive whole, in order, across several steps.
TEST(PeerFiles, CachedPagesGoOutWithoutTheBlockingPoolAndDroppedOnesThroughIt) {
  std::string content(3 * kPeerChunkBytes + 4321, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached" : "dropped");
    test::PeerWorld w;
    const auto file = w.snapshot_dir() / "big.bin";
    test::write_text(file, content);
    if (!cached) drop_cached_pages(file);
    rt::Runtime runtime(2, 1);
    auto answer = runtime.block_on(
        serve_peer_files(get(file_path("big.bin"), test::grant_for({})), w.context()));
    ASSERT_EQ(answer.head.status, 200u);
    std::optional<HeldBlockingPool> hold;
    if (cached) hold.emplace(runtime);
    const std::string received = runtime.block_on(drain(*answer.file));
    if (hold) {
      EXPECT_FALSE(hold->released());
      hold->release();
    }
    EXPECT_EQ(received.size(), content.size());
    EXPECT_TRUE(received == content);
    EXPECT_EQ(answer.file->remaining(), 0u);
  }
}

// Whether the kernel still holds, without asking the file system, what a request of the
// test below may take from memory: each path from the lookup caches (a cached absence
// counts) and the page of the blob it sends. The kernel may drop any of it under memory
// pressure; a request then falls back to the blocking pool by design, and nothing looks the
// path up again while the pool is held, so the drop stays visible here.
bool kernel_holds(const std::vector<std::pair<std::filesystem::path, int>>& paths,
                  const std::filesystem::path& blob) {
  for (const auto& [path, flags] : paths) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC | flags);
    how.resolve = RESOLVE_CACHED;
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return false;
    }
  }
  const int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const long page = ::sysconf(_SC_PAGESIZE);
  void* map = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  unsigned char resident = 0;
  const bool held =
      ::mincore(map, static_cast<std::size_t>(page), &resident) == 0 && (resident & 1) != 0;
  ::munmap(map, static_cast<std::size_t>(page));
  return held;
}

// Once the kernel holds a request's paths (an earlier request looked them up), the lookup
// and the open run on the serving thread: every answer, refusals included, comes while the
// only blocking thread is held, and it is the one the pool gave. A changed manifest is read
// again, on the pool.
TEST(PeerFiles, CachedPathsAreLookedUpWithoutTheBlockingPoolAndCheckedAlike) {
  test::PeerWorld w;
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(w.cache_root().c_str(), &fs_info), 0);
  if (!file_system_opens_from_memory(static_cast<std::int64_t>(fs_info.f_type))) {
    GTEST_SKIP() << "requests on this file system are always looked up on the blocking pool";
  }
  std::filesystem::create_directories(w.snapshot_dir() / "dir");
  test::GrantFields other_repo;
  other_repo.repo = "org/other";
  const std::string good = test::grant_for({});
  struct Case {
    std::string target;
    std::string grant;
    std::optional<std::string> range;
    unsigned status;
    std::string_view body;
  };
  const std::vector<Case> cases{
      {file_path("ten.bin"), good, std::nullopt, 200, test::kTenBytes},
      {file_path("sub/nested.bin"), good, "bytes=2-4", 206, test::kTenBytes.substr(2, 3)},
      {file_path("ten.bin"), good, "bytes=50-", 416, {}},
      {file_path("leak.bin"), good, std::nullopt, 403, {}},
      {file_path("dir"), good, std::nullopt, 403, {}},
      {file_path("missing.bin"), good, std::nullopt, 404, {}},
      {file_path("../ten.bin"), good, std::nullopt, 403, {}},
      {file_path("ten.bin"), test::grant_for(other_repo), std::nullopt, 403, {}},
  };
  // Everything the requests above look up, as they look it up.
  const std::vector<std::pair<std::filesystem::path, int>> looked_up{
      {w.manifest_path(), 0},
      {manifest::worker_state_path(w.manifest_path()), 0},
      {w.repo_dir(), O_DIRECTORY},
      {w.snapshot_dir() / "ten.bin", 0},
      {w.snapshot_dir() / "sub" / "nested.bin", 0},
      {w.snapshot_dir() / "leak.bin", 0},
      {w.snapshot_dir() / "dir", 0},
      {w.snapshot_dir() / "missing.bin", 0},
  };
  const std::filesystem::path blob = w.repo_dir() / "blobs" / "b10";
  rt::Runtime runtime(2, 1);
  auto check = [&](const Case& c, const Served& s) {
    EXPECT_EQ(s.status, c.status) << s.body;
    if (c.status < 300) {
      EXPECT_EQ(s.body, c.body);
    }
  };
  auto answer = [&](const Case& c) {
    return runtime.block_on(answered(get(c.target, c.grant, c.range), w.context()));
  };
  {
    SCOPED_TRACE("first lookups");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      check(c, answer(c));
    }
  }
  SCOPED_TRACE("paths cached, pool held");
  constexpr int kTries = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    bool answered_held = false;
    for (int attempt = 0; attempt < kTries && !answered_held; ++attempt) {
      // The kernel holds what the earlier requests looked up, unless it dropped some of it
      // since: every request of the table once more brings it all back.
      for (const Case& warm : cases) answer(warm);
      HeldBlockingPool hold(runtime);
      auto served = std::async(std::launch::async, [&] { return answer(c); });
      bool dropped = false;
      while (served.wait_for(10ms) != std::future_status::ready) {
        // Only what the test holds is asked of the request: after a drop it may rightly wait
        // for the pool, and is tried again.
        if (!kernel_holds(looked_up, blob)) {
          dropped = true;
          break;
        }
        if (hold.released()) break;  // a minute: it waited for the pool with all in memory
      }
      const bool waited_out = hold.released();
      hold.release();
      const Served s = served.get();
      check(c, s);
      if (!dropped) {
        EXPECT_FALSE(waited_out) << "the request waited for the blocking pool";
        answered_held = true;
      }
    }
    EXPECT_TRUE(answered_held) << "the kernel dropped the paths on each of " << kTries << " tries";
  }
  w.manifest().peer_serve.enabled = false;
  w.write_manifest();
  EXPECT_EQ(runtime.block_on(answered(get(file_path("ten.bin"), good), w.context())).status, 403u);
  EXPECT_TRUE(w.context()->sessions->lock()->empty());
}

TEST(PeerFiles, RefusalsBeforeAdmissionOpenNoSession) {
  test::PeerWorld w;
  w.manifest().peer_serve.max_sessions = 1;
  w.write_manifest();
  const std::string grant = test::grant_for({});
  EXPECT_EQ(serve(w.context(), get(file_path("ten.bin"), grant, "bytes=50-")).status, 416u);
  EXPECT_EQ(serve(w.context(), get(file_path("missing.bin"), grant)).status, 404u);
  EXPECT_TRUE(w.context()->sessions->lock()->empty());
}

// A clock that stands still and records every sleep instead of sleeping.
class StillClock final : public cache::PacingClock {
 public:
  SteadyClock::time_point now() override { return start; }
  rt::Awaitable<void> sleep_until(SteadyClock::time_point t) override {
    sleeps.push_back(t - start);
    co_return;
  }
  const SteadyClock::time_point start = SteadyClock::time_point{} + 1000s;
  std::vector<SteadyClock::duration> sleeps;
};

class PeerPacing : public ::testing::Test {
 protected:
  void SetUp() override { cache::reset_traffic_gate_for_testing(); }
  void TearDown() override { cache::reset_traffic_gate_for_testing(); }
};

TEST_F(PeerPacing, ChunksQueueBehindOneSharedSlotAtTheAggregateRate) {
  auto clock = std::make_shared<StillClock>();
  PeerServePacer pacer(clock);
  constexpr std::uint64_t kMiB = 1024 * 1024;
  test::run([](PeerServePacer& p) -> rt::Awaitable<void> {
    co_await pace_served_chunk(p, kMiB, 2);      // at once; its slot is half a second
    co_await pace_served_chunk(p, kMiB / 2, 2);  // after that half; a quarter more
    co_await pace_served_chunk(p, kMiB, 0);      // unpaced, no slot taken
    co_await pace_served_chunk(p, kMiB, 1);      // after the quarter; a whole second more
    co_await pace_served_chunk(p, 1, 1);         // after that second
  }(pacer));
  ASSERT_EQ(clock->sleeps.size(), 3u);
  EXPECT_EQ(clock->sleeps[0], std::chrono::duration_cast<SteadyClock::duration>(500ms));
  EXPECT_EQ(clock->sleeps[1], std::chrono::duration_cast<SteadyClock::duration>(750ms));
  EXPECT_EQ(clock->sleeps[2], std::chrono::duration_cast<SteadyClock::duration>(1750ms));
}

// A clock the simulation moves: now() is the simulated instant, a sleep moves it to its end.
class SteppedClock final : public cache::PacingClock {
 public:
  SteadyClock::time_point now() override { return at; }
  rt::Awaitable<void> sleep_until(SteadyClock::time_point t) override {
    at = std::max(at, t);
    co_return;
  }
  SteadyClock::time_point at = SteadyClock::time_point{} + 1000s;
};

struct PacedStreams {
  int connections;
  std::uint32_t aggregate_mibps;
  std::uint64_t chunk;
  double link_mibps;  // how fast one connection sends a chunk once the pacer lets it go
  double reached_mibps;
};

// The combined rate of `connections` streams sharing one pacer, each sending its chunks
// back to back, on a simulated clock: every connection asks the pacer when its previous chunk
// has been sent, in the order of those instants.
double combined_rate(const PacedStreams& c) {
  constexpr double kMiBd = 1024.0 * 1024.0;
  constexpr int kChunks = 400;
  auto clock = std::make_shared<SteppedClock>();
  PeerServePacer pacer(clock);
  const SteadyClock::time_point begin = clock->at;
  const auto send_time = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(static_cast<double>(c.chunk) / (c.link_mibps * kMiBd)));
  std::vector<SteadyClock::time_point> ready(static_cast<std::size_t>(c.connections), begin);
  test::run([&]() -> rt::Awaitable<void> {
    for (int i = 0; i < kChunks; ++i) {
      const auto next = std::min_element(ready.begin(), ready.end());
      clock->at = *next;
      co_await pace_served_chunk(pacer, c.chunk, c.aggregate_mibps);
      *next = clock->at + send_time;
    }
  }());
  const SteadyClock::time_point end = *std::max_element(ready.begin(), ready.end());
  return static_cast<double>(c.chunk) * kChunks / kMiBd /
         std::chrono::duration<double>(end - begin).count();
}

TEST_F(PeerPacing, SendTimeCountsTowardTheSlotSoStreamsReachTheRate) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  for (const PacedStreams& c : std::initializer_list<PacedStreams>{
           {1, 100, kMiB, 150, 100},   // not 1/(1/100 + 1/150) = 60
           {1, 100, kMiB, 1000, 100},  // a fast link: not 91
           {1, 100, 64 * 1024, 150, 100},
           {1, 1, 100000, 50, 1},    // chunks that divide no second evenly
           {1, 100, kMiB, 40, 40},   // a link slower than the rate is not slowed further
           {2, 100, kMiB, 80, 100},  // together at the rate, not 160
           {4, 50, kMiB, 1000, 50},
           {3, 100, kMiB, 20, 60}}) {  // three slow links all go at their own speed
    SCOPED_TRACE(testing::Message() << c.connections << " x " << c.chunk << " B at " << c.link_mibps
                                    << " MiB/s, aggregate " << c.aggregate_mibps);
    EXPECT_NEAR(combined_rate(c), c.reached_mibps, c.reached_mibps * 0.01);
  }
}

TEST_F(PeerPacing, AThrottleFloorBelowTheRateOrWithoutOnePaces) {
  auto clock = std::make_shared<StillClock>();
  PeerServePacer pacer(clock);
  cache::set_inference_pressure("throttled", true, 1024 * 1024);
  test::run([](PeerServePacer& p) -> rt::Awaitable<void> {
    co_await pace_served_chunk(p, 512 * 1024, 100);  // the floor is lower: half a second
    co_await pace_served_chunk(p, 512 * 1024, 0);    // no rate of its own: the floor
    co_await pace_served_chunk(p, 1, 0);             // after both slots
  }(pacer));
  ASSERT_EQ(clock->sleeps.size(), 2u);
  EXPECT_EQ(clock->sleeps[0], std::chrono::duration_cast<SteadyClock::duration>(500ms));
  EXPECT_EQ(clock->sleeps[1], std::chrono::duration_cast<SteadyClock::duration>(1000ms));
}

TEST_F(PeerPacing, PressureWithoutAFloorHoldsSendingUntilItClears) {
  PeerServePacer pacer;
  rt::Runtime runtime(2, 2);
  cache::begin_relay_request();
  auto paced = rt::spawn(runtime.executor(), pace_served_chunk(pacer, 1024, 0));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(paced.is_finished());
  cache::release_relay_request();
  EXPECT_TRUE(runtime.block_on(paced.join()).has_value());
}

TEST(PeerFileRange, ParsesOnlyOneSatisfiableRange) {
  EXPECT_EQ(parse_byte_range(std::nullopt, 10), (ByteRange{0, 10, false}));
  EXPECT_EQ(parse_byte_range("bytes=2-", 10), (ByteRange{2, 8, true}));
  EXPECT_EQ(parse_byte_range("bytes=0-18446744073709551615", 10), (ByteRange{0, 10, true}));
  EXPECT_EQ(parse_byte_range("bytes=-18446744073709551615", 10), (ByteRange{0, 10, true}));
  EXPECT_FALSE(parse_byte_range("bytes=\x01-", 10));
  EXPECT_FALSE(parse_byte_range("bytes= 1-2", 10));
  EXPECT_FALSE(parse_byte_range("bytes=-", 10));
  EXPECT_FALSE(parse_byte_range("Bytes=0-1", 10));
}

}  // namespace
}  // namespace tarn::gateway
