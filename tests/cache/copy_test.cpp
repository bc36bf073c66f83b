// Tree copies into a cache on temporary trees: the staged, resumable copy and its publish
// rules, and the link-or-copy engine with the file-operation seam forcing byte copies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cache/copy.hpp"
#include "cache/roots.hpp"
#include "support/fifo_deadline.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

const std::string kRevA(40, 'a');
const std::string kRevB(40, 'b');

// A hub-layout repository: refs/main, one blob per file and snapshot links into blobs.
void make_repo(const fs::path& repo, const std::string& rev,
               const std::vector<std::pair<std::string, std::string>>& files) {
  test::write_text(repo / "refs/main", rev);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string blob = "blob" + std::to_string(i);
    test::write_text(repo / "blobs" / blob, files[i].second);
    const fs::path link = repo / "snapshots" / rev / files[i].first;
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::path("../../blobs") / blob, link);
  }
}

struct SinkLog {
  std::vector<std::pair<CopyProgressKind, std::uint64_t>> events;
  CopyProgressSink sink() {
    return [this](CopyProgressKind k, std::uint64_t n) { events.emplace_back(k, n); };
  }
  std::uint64_t added() const {
    std::uint64_t n = 0;
    for (const auto& [k, b] : events) n += k == CopyProgressKind::Added ? b : 0;
    return n;
  }
};

std::expected<void, CacheCopyError> copy(const fs::path& src, const fs::path& dst, SinkLog& log,
                                         TransferRateLimiter* limiter = nullptr) {
  return test::run(copy_repo_via_staging(src, dst, limiter, log.sink()));
}

TEST(TreeCopy, TheSameDirectoryIsLeftUntouched) {
  test::TempDir tmp;
  make_repo(tmp / "repo", kRevA, {{"a", "x"}});
  fs::create_directory_symlink(tmp / "repo", tmp / "alias");
  SinkLog log;
  ASSERT_TRUE(copy(tmp / "repo", tmp / "alias", log));
  EXPECT_TRUE(log.events.empty());
  EXPECT_FALSE(fs::exists(staging_dir_for(tmp / "alias", kRevA)));
}

TEST(TreeCopy, AFreshCopyPublishesKeepsLinkTargetsAndRemovesStaging) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {{"config.json", "{}"}, {"w/model.bin", std::string(3000, 'm')}});
  fs::create_symlink("/absolute/target", tmp / "src/abs-link");
  SinkLog log;
  ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log));
  EXPECT_EQ(read_repo_revision(tmp / "dst"), kRevA);
  EXPECT_TRUE(has_current_snapshot(tmp / "dst"));
  EXPECT_EQ(fs::read_symlink(tmp / "dst/snapshots" / kRevA / "w/model.bin"),
            fs::path("../../blobs/blob1"));
  EXPECT_EQ(fs::read_symlink(tmp / "dst/abs-link"), fs::path("/absolute/target"));
  EXPECT_EQ(log.events.front(), (std::pair{CopyProgressKind::AlreadyPresent, std::uint64_t{0}}));
  EXPECT_EQ(log.added(), 2u + 3000u + 40u);
  EXPECT_FALSE(fs::exists(staging_dir_for(tmp / "dst", kRevA)));
  EXPECT_FALSE(fs::exists(tmp / "dst" / kStagingIdentityFile));
}

TEST(TreeCopy, AHalfFinishedStagingDirOfTheSameRevisionResumes) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {{"a", std::string(5000, 'a')}, {"b", std::string(100, 'b')}});
  const fs::path staging = staging_dir_for(tmp / "dst", kRevA);
  test::write_text(staging / kStagingIdentityFile, kRevA + "\n");
  test::write_text(staging / "blobs/blob0", std::string(2000, 'a'));
  test::write_text(staging / "blobs/blob1", std::string(100, 'b'));
  SinkLog log;
  ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log));
  EXPECT_EQ(log.events.front(), (std::pair{CopyProgressKind::AlreadyPresent, std::uint64_t{2100}}));
  EXPECT_EQ(log.added(), 3000u + 40u) << "only the missing bytes move";
  EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob0"), std::string(5000, 'a'));
}

struct StaleCase {
  std::string name;
  std::optional<std::string> identity;
};

TEST(TreeCopy, AStagingDirOfAnotherRevisionOrNoneIsReset) {
  for (const auto& c :
       std::vector<StaleCase>{{"other revision", kRevB}, {"no identity", std::nullopt}}) {
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, {{"a", std::string(100, 'a')}});
    const fs::path staging = staging_dir_for(tmp / "dst", kRevA);
    test::write_text(staging / "blobs/blob0", std::string(100, 'a'));
    if (c.identity) test::write_text(staging / kStagingIdentityFile, *c.identity);
    SinkLog log;
    ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log)) << c.name;
    EXPECT_EQ(log.events.front(), (std::pair{CopyProgressKind::Reset, std::uint64_t{0}})) << c.name;
    EXPECT_EQ(log.added(), 140u) << c.name;
  }
}

TEST(TreeCopy, ALongerStagedFileIsRetractedAndCopiedAgain) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {{"a", std::string(100, 'a')}});
  const fs::path staging = staging_dir_for(tmp / "dst", kRevA);
  test::write_text(staging / kStagingIdentityFile, kRevA);
  test::write_text(staging / "blobs/blob0", std::string(150, 'z'));
  SinkLog log;
  ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log));
  EXPECT_EQ(log.events[0], (std::pair{CopyProgressKind::AlreadyPresent, std::uint64_t{100}}));
  const auto retracted = std::find(log.events.begin(), log.events.end(),
                                   std::pair{CopyProgressKind::Retracted, std::uint64_t{100}});
  ASSERT_NE(retracted, log.events.end());
  EXPECT_EQ(log.added(), 140u);
  EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob0"), std::string(100, 'a'));
}

TEST(TreeCopy, APlantedLinkInTheStagingDirIsReplacedAndItsTargetUntouched) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {{"a", std::string(100, 'a')}});
  const fs::path staging = staging_dir_for(tmp / "dst", kRevA);
  test::write_text(staging / kStagingIdentityFile, kRevA);
  test::write_text(tmp / "victim", "precious");
  fs::create_directories(staging / "blobs");
  fs::create_symlink(tmp / "victim", staging / "blobs/blob0");
  SinkLog log;
  ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log));
  EXPECT_EQ(test::read_text(tmp / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(tmp / "dst/blobs/blob0"));
  EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob0"), std::string(100, 'a'));
}

TEST(TreeCopy, PublishRulesAgainstAnExistingDestination) {
  {
    test::TempDir tmp;  // the same revision, published meanwhile by another writer
    make_repo(tmp / "src", kRevA, {{"a", "x"}});
    make_repo(tmp / "dst", kRevA, {{"a", "x"}});
    SinkLog log;
    ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log));
    EXPECT_FALSE(fs::exists(staging_dir_for(tmp / "dst", kRevA)));
  }
  {
    test::TempDir tmp;  // another revision
    make_repo(tmp / "src", kRevA, {{"a", "x"}});
    make_repo(tmp / "dst", kRevB, {{"a", "y"}});
    SinkLog log;
    auto r = copy(tmp / "src", tmp / "dst", log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "publish conflict: destination already holds revision " + kRevB);
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob0"), "y");
  }
  {
    test::TempDir tmp;  // an incomplete earlier copy: no current snapshot
    make_repo(tmp / "src", kRevA, {{"a", "x"}});
    test::write_text(tmp / "dst/blobs/partial", "p");
    SinkLog log;
    ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log));
    EXPECT_FALSE(fs::exists(tmp / "dst/blobs/partial"));
    EXPECT_TRUE(has_current_snapshot(tmp / "dst"));
  }
  {
    test::TempDir tmp;
    test::write_text(tmp / "src/blobs/x", "x");
    SinkLog log;
    auto r = copy(tmp / "src", tmp / "dst", log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "copy failed: source repo has no valid revision");
  }
}

TEST(TreeCopy, SeventeenLevelsAreTooDeepSixteenAreCopied) {
  for (int levels : {16, 17}) {
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, {{"a", "x"}});
    fs::path deep = tmp / "src";
    for (int i = 0; i < levels; ++i) deep /= "d";
    test::write_text(deep / "leaf", "l");
    SinkLog log;
    auto r = copy(tmp / "src", tmp / "dst", log);
    if (levels == 16) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "copy failed: source tree too deep");
    }
  }
}

// A clock that stands still and counts reads; each paced acquire reads it once.
class CountingClock final : public PacingClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    ++reads;
    return {};
  }
  rt::Awaitable<void> sleep_until(std::chrono::steady_clock::time_point) override { co_return; }
  int reads = 0;
};

TEST(TreeCopy, EveryMebibyteChunkWaitsOnTheLimiter) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {});
  test::write_text(tmp / "src/blobs/big", std::string(20 << 20, 'b'));
  auto clock = std::make_shared<CountingClock>();
  TransferRateLimiter limiter(1'000'000'000, clock);
  const int at_creation = clock->reads;
  SinkLog log;
  ASSERT_TRUE(copy(tmp / "src", tmp / "dst", log, &limiter));
  EXPECT_EQ(clock->reads - at_creation, 20 + 1) << "20 chunks of the blob and the ref file";
}

class ExdevLinks final : public FsOps {
 public:
  int link_at(int, const char*, int) override { return EXDEV; }
};

// Real file operations, except that each can be made to fail with a chosen errno; counts the
// byte-move calls.
class ForcedOps final : public FsOps {
 public:
  int link_err = 0, range_err = 0, send_err = 0;
  int range_calls = 0, send_calls = 0;
  std::vector<std::string> link_names;  // in call order
  int link_at(int from_dir, const char* name, int to_dir) override {
    link_names.emplace_back(name);
    return link_err != 0 ? link_err : FsOps::link_at(from_dir, name, to_dir);
  }
  ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off,
                          std::size_t len) override {
    ++range_calls;
    return range_err != 0 ? -range_err : FsOps::copy_file_range(in, in_off, out, out_off, len);
  }
  ssize_t sendfile(int out, int in, off_t* in_off, std::size_t len) override {
    ++send_calls;
    return send_err != 0 ? -send_err : FsOps::sendfile(out, in, in_off, len);
  }
};

// Bytes that differ at every offset within a chunk, so a chunk written at the wrong place shows.
std::string patterned(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4099 + seed) % 251);
  return s;
}

// The ways bytes move between two files, each forced by refusing the ones before it.
struct ByteWayCase {
  std::string name;
  int range_err, send_err;
};

const std::vector<ByteWayCase> kByteWays = {
    {"copy_file_range", 0, 0},
    {"copy_file_range refused across filesystems: sendfile", EXDEV, 0},
    {"copy_file_range unsupported: sendfile", EOPNOTSUPP, 0},
    {"copy_file_range missing: sendfile", ENOSYS, 0},
    {"copy_file_range and sendfile refused: read and write", EXDEV, EINVAL},
    {"sendfile missing: read and write", EINVAL, ENOSYS},
};

// Once refused, a way is not asked again for the rest of the tree.
void expect_each_refusal_asked_once(const ByteWayCase& c, const ForcedOps& ops) {
  if (c.range_err != 0) {
    EXPECT_EQ(ops.range_calls, 1) << c.name;
  } else {
    EXPECT_GT(ops.range_calls, 1) << c.name;
  }
  if (c.range_err == 0) {
    EXPECT_EQ(ops.send_calls, 0) << c.name;
  } else if (c.send_err != 0) {
    EXPECT_EQ(ops.send_calls, 1) << c.name;
  } else {
    EXPECT_GT(ops.send_calls, 1) << c.name;
  }
}

TEST(LinkOrCopy, EveryWayOfMovingBytesCopiesContentAndPermissionBits) {
  for (const auto& c : kByteWays) {
    test::TempDir tmp;
    const std::string big = patterned((3 << 20) + 12345, 1);
    make_repo(tmp / "src", kRevA, {{"big", big}, {"small", "tiny"}, {"empty", ""}});
    ::chmod((tmp / "src/blobs/blob0").c_str(), 0640);
    ::chmod((tmp / "src/blobs/blob1").c_str(), 0604);
    ForcedOps ops;
    ops.link_err = EXDEV;
    ops.range_err = c.range_err;
    ops.send_err = c.send_err;
    ASSERT_TRUE(link_or_copy_tree(tmp / "src", tmp / "dst", {}, ops)) << c.name;
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob0"), big) << c.name;
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob1"), "tiny") << c.name;
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob2"), "") << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "dst/blobs/blob0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    ASSERT_EQ(::stat((tmp / "dst/blobs/blob1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u) << c.name;
    EXPECT_EQ(fs::read_symlink(tmp / "dst/snapshots" / kRevA / "big"),
              fs::path("../../blobs/blob0"))
        << c.name;
    expect_each_refusal_asked_once(c, ops);
  }
}

TEST(LinkOrCopy, AFailingByteMoveIsReportedNotRetriedAnotherWay) {
  // An error about the data itself (not a refusal of the two files) ends the copy.
  for (const auto& [range_err, send_err] :
       std::vector<std::pair<int, int>>{{EIO, 0}, {EXDEV, EIO}}) {
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, {{"a", "data"}});
    ForcedOps ops;
    ops.link_err = EXDEV;
    ops.range_err = range_err;
    ops.send_err = send_err;
    auto r = link_or_copy_tree(tmp / "src", tmp / "dst", {}, ops);
    ASSERT_FALSE(r) << range_err << " " << send_err;
    EXPECT_EQ(r.error().io_error().os_error(), EIO);
    EXPECT_EQ(ops.send_calls, send_err != 0 ? 1 : 0);
  }
}

TEST(TreeCopy, AResumedCopyContinuesAtTheStagedLengthInEveryWay) {
  // The staged part ends inside a chunk; the rest must land right behind it whichever way
  // the bytes move (sendfile writes at the file position, which the open leaves at 0).
  for (const auto& c : kByteWays) {
    test::TempDir tmp;
    const std::string whole = patterned((2 << 20) + 777, 2);
    const std::string other = patterned(5000, 3);
    make_repo(tmp / "src", kRevA, {{"a", whole}, {"b", other}});
    const fs::path staging = staging_dir_for(tmp / "dst", kRevA);
    test::write_text(staging / kStagingIdentityFile, kRevA);
    test::write_text(staging / "blobs/blob0", whole.substr(0, 1'500'001));
    ForcedOps ops;
    ops.range_err = c.range_err;
    ops.send_err = c.send_err;
    SinkLog log;
    ASSERT_TRUE(test::run(copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr, log.sink(),
                                                std::shared_ptr<FsOps>(&ops, [](FsOps*) {}))))
        << c.name;
    EXPECT_EQ(log.added(), whole.size() - 1'500'001 + other.size() + 40u) << c.name;
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob0"), whole) << c.name;
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob1"), other) << c.name;
    expect_each_refusal_asked_once(c, ops);
  }
}

// Real file operations that record syncs and renames in order, and can cut the listing of
// one directory (by name) short with EIO after `keep` entries on its `cut_on`-th listing, as
// a failing getdents would.
class ListingOps final : public FsOps {
 public:
  std::string cut_dir;
  std::size_t keep = 0;
  int cut_on = 0;
  std::vector<std::string> calls;
  int list_directory(const fs::path& dir, std::vector<ListedEntry>& entries) override {
    const int err = FsOps::list_directory(dir, entries);
    if (err != 0 || dir.filename() != cut_dir || ++listings_of_cut_ != cut_on) return err;
    entries.resize(std::min(entries.size(), keep));
    return EIO;
  }
  int sync(const fs::path& p) override {
    calls.push_back("sync " + p.string());
    return FsOps::sync(p);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    calls.push_back("rename " + from.string() + " -> " + to.string());
    return FsOps::rename(from, to);
  }

 private:
  int listings_of_cut_ = 0;
};

std::vector<std::pair<std::string, std::string>> numbered_files(int n) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < n; ++i) files.emplace_back(fmt::format("f{:04}", i), fmt::format("{}", i));
  return files;
}

struct CutListingCase {
  std::string name;
  bool resumed;  // a staging dir holds part of blobs, so the count lists the source blobs too
  int cut_on;    // which listing of the source's blobs fails
};

TEST(TreeCopy, AListingThatFailsPartWayFailsTheCopyAndPublishesNothing) {
  for (const auto& c : std::vector<CutListingCase>{{"the copy's listing", false, 1},
                                                   {"the count's listing", true, 1},
                                                   {"the copy's listing after a count", true, 2}}) {
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, numbered_files(300));
    const fs::path staging = staging_dir_for(tmp / "dst", kRevA);
    if (c.resumed) {
      test::write_text(staging / kStagingIdentityFile, kRevA);
      test::write_text(staging / "blobs/blob0", "0");
    }
    ListingOps ops;
    ops.cut_dir = "blobs";
    ops.keep = 100;
    ops.cut_on = c.cut_on;
    SinkLog log;
    auto r = test::run(copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr, log.sink(),
                                             std::shared_ptr<FsOps>(&ops, [](FsOps*) {})));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().io_error().os_error(), EIO) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "dst")) << c.name;
    EXPECT_FALSE(has_current_snapshot(tmp / "dst")) << c.name;
    for (const auto& call : ops.calls) EXPECT_FALSE(call.starts_with("rename")) << c.name;
    EXPECT_TRUE(fs::exists(staging / kStagingIdentityFile)) << c.name << ": kept for a resume";
  }
}

TEST(TreeCopy, EveryFileAndDirectoryIsSyncedBeforeThePublishingRename) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {{"config.json", "{}"}, {"w/model.bin", std::string(3000, 'm')}});
  const fs::path staging = staging_dir_for(tmp / "dst", kRevA);
  // A complete file from an earlier attempt is synced too: that attempt may not have been.
  test::write_text(staging / kStagingIdentityFile, kRevA);
  test::write_text(staging / "blobs/blob0", "{}");
  ListingOps ops;
  SinkLog log;
  ASSERT_TRUE(test::run(copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr, log.sink(),
                                              std::shared_ptr<FsOps>(&ops, [](FsOps*) {}))));
  const std::string publish = "rename " + staging.string() + " -> " + (tmp / "dst").string();
  const auto at = std::find(ops.calls.begin(), ops.calls.end(), publish);
  ASSERT_NE(at, ops.calls.end());
  const std::set<std::string> synced_before(ops.calls.begin(), at);
  std::size_t expected = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp / "dst")) {
    if (e.is_symlink()) continue;  // its directory's sync covers it
    const fs::path staged = staging / e.path().lexically_relative(tmp / "dst");
    EXPECT_TRUE(synced_before.contains("sync " + staged.string())) << staged;
    ++expected;
  }
  EXPECT_EQ(expected, 3u + 5u) << "two blobs, refs/main and five directories";
  EXPECT_EQ(*std::prev(at), "sync " + staging.string()) << "after the identity went";
  ASSERT_NE(std::next(at), ops.calls.end());
  EXPECT_EQ(*std::next(at), "sync " + tmp.path().string()) << "the rename itself made durable";
}

TEST(TreeCopy, ADroppedUnlimitedCopyStopsWithinAChunk) {
  // No limiter and no pressure: only the copy's own yield lets an abort in before its end.
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {});
  test::write_text(tmp / "src/blobs/big", std::string(32 * kCopyChunkBytes, 'b'));
  using Copy = std::expected<void, CacheCopyError>;
  struct Dropper {
    std::mutex m;
    rt::Task<Copy> task;
    int chunks = 0;
    int chunks_at_abort = -1;
  };
  auto d = std::make_shared<Dropper>();
  CopyProgressSink sink = [d](CopyProgressKind k, std::uint64_t n) {
    if (k != CopyProgressKind::Added || n != kCopyChunkBytes) return;
    std::lock_guard l(d->m);
    ++d->chunks;
    if (d->chunks >= 2 && d->chunks_at_abort < 0 && d->task.valid()) {
      d->task.abort();
      d->chunks_at_abort = d->chunks;
    }
  };
  auto body = [&]() -> rt::Awaitable<rt::TaskResult<Copy>> {
    auto task = rt::spawn(copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr, sink));
    {
      std::lock_guard l(d->m);
      d->task = task;
    }
    auto ended = co_await task.join();
    {
      // The handle holds the task's strand: it must go before the runtime that made it.
      std::lock_guard l(d->m);
      d->task = {};
    }
    co_return ended;
  };
  auto ended = test::run(body());
  ASSERT_FALSE(ended) << "the copy ran to its end";
  EXPECT_EQ(ended.error().kind, rt::TaskEnd::Aborted);
  ASSERT_GT(d->chunks_at_abort, 0);
  EXPECT_LE(d->chunks, d->chunks_at_abort + 1);
  EXPECT_FALSE(fs::exists(tmp / "dst"));
  EXPECT_LT(fs::file_size(staging_dir_for(tmp / "dst", kRevA) / "blobs/big"), 32 * kCopyChunkBytes);
}

// Real file operations, except that the first call of one kind waits until a coroutine on
// the copy's own strand releases it. A copy that did that call on its strand would keep the
// release out for good: the wait gives up after a minute so that the test fails instead of
// hanging.
class StrandHeldOps final : public FsOps {
 public:
  enum class Held { Sync, ChunkCopy, Rename };
  explicit StrandHeldOps(Held held) : held_(held) {}
  int sync(const fs::path& p) override {
    hold(Held::Sync);
    return FsOps::sync(p);
  }
  ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off,
                          std::size_t len) override {
    hold(Held::ChunkCopy);
    return FsOps::copy_file_range(in, in_off, out, out_off, len);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    hold(Held::Rename);
    return FsOps::rename(from, to);
  }
  // Polls from the strand until the held call waits, then lets it go on; gives up once the
  // copy has ended without it.
  rt::Awaitable<void> release_from_the_strand(const std::atomic<bool>& copy_ended) {
    while (!holding_.load() && !copy_ended.load()) co_await rt::sleep(std::chrono::milliseconds(1));
    if (holding_.load()) release_.set_value();
  }
  bool released_while_held() const { return released_while_held_.load(); }

 private:
  void hold(Held which) {
    if (which != held_ || holding_.exchange(true)) return;
    released_while_held_ = released_.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  }
  Held held_;
  std::atomic<bool> holding_{false};
  std::atomic<bool> released_while_held_{false};
  std::promise<void> release_;
  std::future<void> released_ = release_.get_future();
};

TEST(TreeCopy, FileWorkLeavesTheCopysStrandFreeWhileItWaitsOnTheDisk) {
  // A chunk, a sync or the publishing rename that waits on a slow disk must not hold up what
  // else runs on the caller's strand: for a stage command that is the controller link.
  using Held = StrandHeldOps::Held;
  const std::vector<std::pair<std::string, Held>> cases = {
      {"a chunk copy", Held::ChunkCopy}, {"a sync", Held::Sync}, {"the rename", Held::Rename}};
  for (const auto& [name, held] : cases) {
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, {{"w.bin", std::string(3 << 20, 'w')}});
    StrandHeldOps ops(held);
    SinkLog log;
    std::atomic<bool> ended{false};
    auto copy_to_its_end = [&]() -> rt::Awaitable<std::expected<void, CacheCopyError>> {
      auto copied = co_await copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr, log.sink(),
                                                   std::shared_ptr<FsOps>(&ops, [](FsOps*) {}));
      ended = true;
      co_return copied;
    };
    // Both branches run on the strand of the test's runtime.
    auto both = [&]() -> rt::Awaitable<std::expected<void, CacheCopyError>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto copying = copy_to_its_end();
      auto releasing = ops.release_from_the_strand(ended);
      co_return co_await (std::move(copying) && std::move(releasing));
    };
    auto r = test::run(both());
    ASSERT_TRUE(r) << name << ": " << r.error().to_string();
    EXPECT_TRUE(ops.released_while_held()) << name << " held the copy's strand";
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob0"), std::string(3 << 20, 'w')) << name;
  }
}

TEST(LinkOrCopy, HardLinksOrByteCopiesWithThePermissionBits) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {{"a", std::string(3 << 20, 'a')}});
  ::chmod((tmp / "src/blobs/blob0").c_str(), 0640);
  ASSERT_TRUE(link_or_copy_tree(tmp / "src", tmp / "linked", {}));
  struct stat a {
  }, b{};
  ::stat((tmp / "src/blobs/blob0").c_str(), &a);
  ::stat((tmp / "linked/blobs/blob0").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino) << "same filesystem: a hard link";

  ExdevLinks exdev;
  ASSERT_TRUE(link_or_copy_tree(tmp / "src", tmp / "copied", {}, exdev));
  ::stat((tmp / "copied/blobs/blob0").c_str(), &b);
  EXPECT_NE(a.st_ino, b.st_ino);
  EXPECT_EQ(b.st_mode & 07777, 0640u);
  EXPECT_EQ(test::read_text(tmp / "copied/blobs/blob0"), std::string(3 << 20, 'a'));
  EXPECT_EQ(fs::read_symlink(tmp / "copied/snapshots" / kRevA / "a"),
            fs::path("../../blobs/blob0"));
}

// Link operations that put a FIFO in place of the file they are asked to link, as another
// writer of the source could between the listing and the link; then link or refuse as told.
class SwapForFifoAtLink final : public FsOps {
 public:
  explicit SwapForFifoAtLink(int link_err) : link_err_(link_err) {}
  int link_at(int from_dir, const char* name, int to_dir) override {
    if (std::string_view(name) == "blob0") {
      ::unlinkat(from_dir, name, 0);
      EXPECT_EQ(::mkfifoat(from_dir, name, 0600), 0);
    }
    return link_err_ != 0 ? link_err_ : FsOps::link_at(from_dir, name, to_dir);
  }

 private:
  int link_err_;
};

// A FIFO in the source tree, there when listed or put in place of a file before its link or
// its open, is neither linked nor copied by either engine, and the copy goes on.
TEST(TreeCopies, AFifoIsNeitherLinkedNorCopiedAndTheCopyGoesOn) {
  struct Case {
    std::string name;
    std::function<std::expected<void, CacheCopyError>(const fs::path&, const fs::path&)> copy;
    bool listed_fifo;  // else swapped in for blobs/blob0
  };
  ExdevLinks exdev;
  SwapForFifoAtLink swap_then_link(0), swap_then_copy(EXDEV);
  const auto link_with = [](FsOps& ops) {
    return [&ops](const fs::path& from, const fs::path& to) {
      return link_or_copy_tree(from, to, {}, ops);
    };
  };
  const auto staged = [](const fs::path& from, const fs::path& to) {
    SinkLog log;
    return copy(from, to, log);
  };
  for (const Case& c : std::initializer_list<Case>{
           {"staged copy", staged, true},
           {"links", link_with(*FsOps::real()), true},
           {"byte copies", link_with(exdev), true},
           {"swapped before the link", link_with(swap_then_link), false},
           {"swapped before the byte copy's open", link_with(swap_then_copy), false}}) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, {{"a", "first"}, {"b", "second"}});
    const fs::path fifo = tmp / "src/blobs" / (c.listed_fifo ? "stray" : "blob0");
    if (c.listed_fifo) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
    {
      const test::FifoDeadline deadline(fifo);
      ASSERT_TRUE(c.copy(tmp / "src", tmp / "dst"));
      EXPECT_FALSE(deadline.fired()) << "the copy waited in the FIFO's open";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst/blobs" / fifo.filename())));
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/blob1"), "second");
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
}

TEST(LinkOrCopy, LinksKeepTheirTargetsAndReplaceWhatHoldsTheirName) {
  // Targets relative, absolute, dangling and longer than a first read buffer; a name in the
  // destination already taken by a link elsewhere. Where hard links work the link itself is
  // linked (same inode, still a symbolic link); where they fail it is recreated.
  const std::string long_target = "../" + std::string(300, 'l') + "/x";
  const std::vector<std::string> targets = {"../../blobs/blob0", "/absolute/target", "missing/file",
                                            long_target};
  for (const int link_err : {0, EXDEV, EPERM}) {
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, {{"a", "x"}});
    for (std::size_t i = 0; i < targets.size(); ++i) {
      fs::create_symlink(targets[i], tmp / "src" / fmt::format("l{}", i));
    }
    fs::create_directories(tmp / "dst");
    fs::create_symlink("/elsewhere", tmp / "dst/l0");
    ForcedOps ops;
    ops.link_err = link_err;
    ASSERT_TRUE(link_or_copy_tree(tmp / "src", tmp / "dst", {}, ops)) << link_err;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const fs::path from = tmp / "src" / fmt::format("l{}", i);
      const fs::path to = tmp / "dst" / fmt::format("l{}", i);
      ASSERT_TRUE(fs::is_symlink(to)) << link_err << " " << i;
      EXPECT_EQ(fs::read_symlink(to).string(), targets[i]) << link_err << " " << i;
      struct stat a {
      }, b{};
      ASSERT_EQ(::lstat(from.c_str(), &a), 0);
      ASSERT_EQ(::lstat(to.c_str(), &b), 0);
      // The taken name is always recreated: linking onto it fails.
      const bool linked = link_err == 0 && i != 0;
      EXPECT_EQ(a.st_ino == b.st_ino, linked) << link_err << " " << i;
    }
    EXPECT_EQ(fs::read_symlink(tmp / "dst/snapshots" / kRevA / "a"), fs::path("../../blobs/blob0"))
        << link_err;
    EXPECT_FALSE(fs::exists("/absolute/target")) << "never followed";
  }
}

TEST(LinkOrCopy, EntriesOfADirectoryAreTakenInInodeOrder) {
  // Files and links made in an order their names do not follow; the listing's own order is
  // neither, so only sorting gives ascending inodes.
  test::TempDir tmp;
  fs::create_directories(tmp / "src");
  for (int i = 0; i < 300; ++i) {
    const std::string name = fmt::format("{:03}", (i * 7919) % 300);
    if (i % 3 == 0) {
      fs::create_symlink("target-" + name, tmp / "src" / name);
    } else {
      test::write_text(tmp / "src" / name, name);
    }
  }
  ForcedOps ops;
  ASSERT_TRUE(link_or_copy_tree(tmp / "src", tmp / "dst", {}, ops));
  ASSERT_EQ(ops.link_names.size(), 300u);
  std::vector<ino_t> inodes;
  for (const auto& name : ops.link_names) {
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "src" / name).c_str(), &st), 0) << name;
    inodes.push_back(st.st_ino);
  }
  EXPECT_TRUE(std::is_sorted(inodes.begin(), inodes.end()));
  EXPECT_EQ(test::read_text(tmp / "dst/119"), "119");
  EXPECT_EQ(fs::read_symlink(tmp / "dst/000").string(), "target-000");
}

TEST(LinkOrCopy, AnUnreadableSourceFails) {
  test::TempDir tmp;
  auto r = link_or_copy_tree(tmp / "missing", tmp / "dst", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().os_error(), ENOENT);
  EXPECT_TRUE(fs::is_directory(tmp / "dst")) << "the destination is made before the listing";
}

class CancelOnSecondCheck final : public StageOperationControl {
 public:
  bool is_canceled() const override { return ++checks > 3; }
  mutable int checks = 0;
};

TEST(LinkOrCopy, CancellingEndsTheCopy) {
  test::TempDir tmp;
  make_repo(tmp / "src", kRevA, {{"a", std::string(3 << 20, 'a')}});
  LinkProgress p;
  p.operation = std::make_shared<CancelOnSecondCheck>();
  ExdevLinks exdev;
  auto r = link_or_copy_tree(tmp / "src", tmp / "copied", p, exdev);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "copy failed: Model transfer canceled by the operator");
}

// Records the publication's syncs, renames and swaps (paths relative to a base) and does them.
class PublishOrderOps final : public FsOps {
 public:
  explicit PublishOrderOps(fs::path base) : base_(std::move(base)) {}
  int sync(const fs::path& p) override {
    log.push_back("sync " + rel(p));
    return FsOps::sync(p);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    log.push_back("rename " + rel(from) + " -> " + rel(to));
    return FsOps::rename(from, to);
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    log.push_back("exchange " + rel(a) + " <-> " + rel(b));
    return FsOps::exchange(a, b);
  }
  std::vector<std::string> log;

 private:
  std::string rel(const fs::path& p) const { return p.lexically_relative(base_).string(); }
  fs::path base_;
};

// Each way a staged tree takes its name, given the directory its writer built while the
// staging name holds another writer's tree: that tree is not placed, what the destination held
// stays (an old tree is not deleted first), and the failure names the staging directory.
TEST(PublishTreeDurably, OnlyTheStagingDirectoryItsWriterBuiltTakesTheName) {
  using Publish = std::function<std::expected<void, CacheCopyError>(
      const fs::path&, const fs::path&, const std::optional<InodeId>&)>;
  struct Case {
    std::string name;
    Publish publish;
    bool dest_exists;
  };
  const Publish durably = [](const fs::path& s, const fs::path& d,
                             const std::optional<InodeId>& b) {
    return publish_tree_durably(s, d, *FsOps::real(), b);
  };
  const std::vector<Case> cases{
      {"durably, replacing a tree", durably, true},
      {"durably, a new tree", durably, false},
      {"durably, on a free name",
       [](const fs::path& s, const fs::path& d, const std::optional<InodeId>& b) {
         return publish_new_tree_durably(s, d, *FsOps::real(), b);
       },
       false},
      {"a revision's tree, over an incomplete one",
       [](const fs::path& s, const fs::path& d, const std::optional<InodeId>& b) {
         return publish_revision_tree(s, d, kRevA, *FsOps::real(), b);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dest = tmp / "hub" / "models--a--b";
    const fs::path staging = tmp / "hub" / ("models--a--b.staging-tmp-" + kRevA);
    make_repo(staging, kRevA, {{"w.bin", "weights"}});
    const auto built = inode_id_at(staging);
    ASSERT_TRUE(built);
    fs::rename(staging, tmp / "hub" / "aside");
    make_repo(staging, kRevA, {{"w.bin", "0000000"}});
    if (c.dest_exists) test::write_text(dest / "old.bin", "old");

    auto r = c.publish(staging, dest, *built);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().to_string(),
        fmt::format("staging directory {} was replaced before its publication", staging.string()));
    EXPECT_EQ(test::read_text(staging / "blobs" / "blob0"), "0000000");
    EXPECT_EQ(fs::exists(dest), c.dest_exists);
    if (c.dest_exists) {
      EXPECT_EQ(test::read_text(dest / "old.bin"), "old");
    }

    // The tree it built, under the name again, is published.
    fs::remove_all(staging);
    fs::rename(tmp / "hub" / "aside", staging);
    fs::remove_all(dest);
    auto own = c.publish(staging, dest, *built);
    ASSERT_TRUE(own) << own.error().to_string();
    EXPECT_EQ(test::read_text(dest / "blobs" / "blob0"), "weights");
  }
}

TEST(PublishTreeDurably, EveryFileAndDirectoryIsSyncedBeforeTheTreeTakesItsNameThenTheParent) {
  for (const bool replacing : {false, true}) {
    SCOPED_TRACE(replacing ? "replacing a tree" : "a new tree");
    test::TempDir tmp;
    const fs::path hub = tmp / "hub";
    const fs::path dest = hub / "models--a--b";
    const fs::path staging = hub / "models--a--b.staging-tmp";
    if (replacing) test::write_text(dest / "old.bin", "old");
    test::write_text(staging / "blobs" / "1", "weights");
    test::write_text(staging / "refs" / "main", "rev");
    fs::create_directories(staging / "snapshots" / "rev");
    fs::create_symlink("../../blobs/1", staging / "snapshots" / "rev" / "w.bin");
    PublishOrderOps ops(hub);
    ASSERT_TRUE(publish_tree_durably(staging, dest, ops));

    const std::string taken = replacing ? "exchange models--a--b.staging-tmp <-> models--a--b"
                                        : "rename models--a--b.staging-tmp -> models--a--b";
    const auto at = std::find(ops.log.begin(), ops.log.end(), taken);
    ASSERT_NE(at, ops.log.end()) << fmt::format("{}", fmt::join(ops.log, "\n"));
    const std::set<std::string> before(ops.log.begin(), at);
    for (const char* synced :
         {"sync models--a--b.staging-tmp/blobs/1", "sync models--a--b.staging-tmp/blobs",
          "sync models--a--b.staging-tmp/refs/main", "sync models--a--b.staging-tmp/refs",
          "sync models--a--b.staging-tmp/snapshots/rev", "sync models--a--b.staging-tmp/snapshots",
          "sync models--a--b.staging-tmp"}) {
      EXPECT_TRUE(before.contains(synced)) << synced;
    }
    // A directory is synced after the entries in it.
    const auto pos = [&](const std::string& e) {
      return std::find(ops.log.begin(), ops.log.end(), e) - ops.log.begin();
    };
    EXPECT_LT(pos("sync models--a--b.staging-tmp/blobs/1"),
              pos("sync models--a--b.staging-tmp/blobs"));
    EXPECT_LT(pos("sync models--a--b.staging-tmp/blobs"), pos("sync models--a--b.staging-tmp"));
    ASSERT_NE(at + 1, ops.log.end());
    EXPECT_EQ(*(at + 1), "sync .");
    EXPECT_EQ(test::read_text(dest / "blobs" / "1"), "weights");
    EXPECT_EQ(fs::read_symlink(dest / "snapshots" / "rev" / "w.bin"), "../../blobs/1");
    EXPECT_FALSE(fs::exists(dest / "old.bin"));
    EXPECT_FALSE(fs::exists(staging));
  }
}

TEST(CopyRepoViaStaging, AnEmptyFileIsCopiedAndSynced) {
  test::TempDir tmp;
  test::write_text(tmp / "src" / "refs" / "main", std::string(40, 'c'));
  test::write_text(tmp / "src" / "snapshots" / std::string(40, 'c') / "empty.txt", "");
  test::write_text(tmp / "src" / "snapshots" / std::string(40, 'c') / "w.bin", "w");
  auto r = test::run(copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr,
                                           [](CopyProgressKind, std::uint64_t) {}));
  ASSERT_TRUE(r) << r.error().to_string();
  const fs::path empty = tmp / "dst" / "snapshots" / std::string(40, 'c') / "empty.txt";
  ASSERT_TRUE(fs::is_regular_file(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
}

// A copy into a cache other nodes read (a seed into a path origin, the writer's own staging)
// takes no link to a folder and no link out of the copy in: it fails before anything takes
// the destination's name, naming the first such entry, and the folder a link names keeps its
// files. Relative links into the copy's blobs come in as they stand.
TEST(CopyRepoViaStaging, IntoASharedCacheNoLinkToAFolderOrOutOfTheCopyComesIn) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& src, const fs::path& outside)> make;
    std::optional<std::string> named;  // none: the copy is placed
  };
  const std::vector<Case> cases = {
      {"blobs, a link to a folder outside",
       [](const fs::path& src, const fs::path& outside) {
         fs::rename(src / "blobs", outside);
         fs::create_symlink(outside, src / "blobs");
       },
       "blobs"},
      {"a link out of the copy",
       [](const fs::path& src, const fs::path& outside) {
         test::write_text(outside / "f", "x");
         fs::create_symlink(outside / "f", src / "refs/extra");
       },
       "refs/extra"},
      {"a link to a folder of the copy",
       [](const fs::path& src, const fs::path&) {
         fs::create_symlink("../../blobs", src / "snapshots" / kRevA / "all");
       },
       "snapshots/" + kRevA + "/all"},
      {"links into the copy's blobs only", [](const fs::path&, const fs::path&) {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    make_repo(tmp / "src", kRevA, {{"a", "x"}, {"b", "yy"}});
    c.make(tmp / "src", tmp / "outside");
    std::map<std::string, std::string> outside;
    if (fs::exists(tmp / "outside")) {
      for (const auto& e : fs::recursive_directory_iterator(tmp / "outside"))
        if (e.is_regular_file()) outside[e.path().string()] = test::read_text(e.path());
    }
    SinkLog log;
    auto r = test::run(copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr, log.sink(),
                                             FsOps::real(), {}, std::string("node-9")));
    if (!c.named) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(fs::read_symlink(tmp / "dst/snapshots" / kRevA / "b"),
                fs::path("../../blobs/blob1"));
      continue;
    }
    ASSERT_FALSE(r) << "a link that leads elsewhere came in";
    EXPECT_EQ(r.error().to_string(), fmt::format(fmt::runtime(kLeftOutEntryText), *c.named));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "dst")));
    for (const auto& [path, bytes] : outside) EXPECT_EQ(test::read_text(path), bytes) << path;
  }
}

}  // namespace
}  // namespace tarn::cache
