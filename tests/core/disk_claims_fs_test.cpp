/*
 * Checks the bookkeeping of disk reservations and GPU claims, then the helpers that write, read
 * and measure files. The first two groups use fixtures that swap in a fake free-space probe and a
 * fake clock, so a test moves free space or time by assigning a member. Reservations and claims
 * outlive a single call, so the tests depend on when a reservation is dropped and on claims being
 * cleared between cases. The remaining tests work on real files in temporary directories.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/disk.hpp"
#include "core/fs.hpp"
#include "core/gpu_claims.hpp"
#include "core/util.hpp"
#include "support/temp_dir.hpp"

namespace tarn::core {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

class DiskReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads free_ at the time of the call, so a test can change free space halfway. It
    // captures the fixture, so TearDown must remove it before the fixture is destroyed.
    set_free_space_probe_for_testing([this](const std::filesystem::path&) { return free_; });
  }
  void TearDown() override { set_free_space_probe_for_testing(nullptr); }
  std::optional<std::uint64_t> free_ = 1024 * kMiB;
  test::TempDir dir_;
};

TEST_F(DiskReservationTest, MarginOfOneHundredMiBIsKept) {
  // The limit is exact: 1024 free less 924 leaves 100 MiB, which passes, while 925 leaves 99. The
  // temporary result ends with this statement, so the next request starts with nothing reserved.
  EXPECT_TRUE(reserve_disk_space(dir_.path() / "f", 924 * kMiB).has_value());  // dropped at once
  auto refused = reserve_disk_space(dir_.path() / "f", 925 * kMiB);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "not enough usable disk space on " + dir_.path().string() +
                ": the transfer needs 969932800 bytes and Tarnwell must leave 100 MiB free");
}

TEST_F(DiskReservationTest, SecondRequestSeesTheFirstUntilItIsDropped) {
  // Two missing levels, so finding the filesystem to charge takes more than one step up.
  const auto target = dir_.path() / "missing" / "deeper" / "file";
  std::optional<DiskReservation> first;
  {
    auto r = reserve_disk_space(target, 500 * kMiB);
    ASSERT_TRUE(r.has_value());
    // Moving must carry the reservation along without releasing it when r goes out of scope;
    // otherwise the second request below would succeed.
    first.emplace(std::move(*r));
  }
  EXPECT_EQ(first->path(), dir_.path());  // charged to the nearest existing ancestor
  // 500 already reserved plus 500 asked plus the 100 margin is 1100 MiB, more than the 1024 free.
  EXPECT_FALSE(reserve_disk_space(target, 500 * kMiB).has_value());
  first.reset();
  EXPECT_TRUE(reserve_disk_space(target, 500 * kMiB).has_value());
}

TEST_F(DiskReservationTest, ConsumeTurnsReservationIntoUsage) {
  auto r = reserve_disk_space(dir_.path(), 300 * kMiB);
  ASSERT_TRUE(r.has_value());
  const auto fs = r->filesystem();
  r->consume(100 * kMiB);
  EXPECT_EQ(reserved_bytes_on(fs), 200 * kMiB);
  // Only 200 MiB remain, so the excess 300 is cut off; an unsigned count would otherwise wrap to a
  // huge value.
  r->consume(500 * kMiB);  // never below zero
  EXPECT_EQ(reserved_bytes_on(fs), 0u);
  EXPECT_EQ(r->remaining(), 0u);
}

TEST_F(DiskReservationTest, ZeroBytesNeedsOnlyTheMarginAndReservesNothing) {
  // Free space equal to the margin is still enough for a request of zero bytes.
  free_ = 100 * kMiB;
  auto r = reserve_disk_space(dir_.path(), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(reserved_bytes_on(r->filesystem()), 0u);
}

TEST_F(DiskReservationTest, FreeSpaceCheckWhileCopying) {
  auto r = reserve_disk_space(dir_.path(), 400 * kMiB);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->check_free_space().has_value());
  // The 400 MiB still reserved would leave 50 of these 450, below the margin. At 1024 free the
  // same sum left 624.
  free_ = 450 * kMiB;  // someone else filled the disk
  auto bad = r->check_free_space();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "disk reserve exhausted on " + dir_.path().string() +
                                         ": Tarnwell must leave 100 MiB free");
  // An unreadable free space is an error, not zero and not unlimited, even for one byte.
  free_ = std::nullopt;
  EXPECT_EQ(reserve_disk_space(dir_.path(), 1).error().to_string(),
            "cannot read free space for " + dir_.path().string());
}

class GpuClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Claims are shared by the whole process, so they are cleared before and after a test.
    lock_workload_gpu_claims()->clear();
    set_gpu_claims_clock_for_testing([this] { return now_; });
  }
  void TearDown() override {
    set_gpu_claims_clock_for_testing(nullptr);
    lock_workload_gpu_claims()->clear();
  }
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(GpuClaimsTest, ReleasedWorkloadHoldsItsGpusForSixtySecondsInclusive) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::seconds after;
    bool held;
  };
  for (const Case& c : {Case{59s, true}, Case{60s, true}, Case{61s, false}}) {
    SCOPED_TRACE(c.after.count());
    // Each case starts from an empty map and the same instant; now_ is put back at the end of the
    // loop body.
    lock_workload_gpu_claims()->clear();
    const auto start = now_;
    record_workload_gpus("recipe-a", true, {3});
    mark_workload_released("recipe-a");
    now_ += c.after;
    EXPECT_EQ(gpu_held_by_workload(3), c.held);
    EXPECT_EQ(claimed_gpu_indices().contains(3), c.held);
    // Past the hold the entry itself must be gone from the map, not merely ignored by the queries.
    EXPECT_EQ(lock_workload_gpu_claims()->contains("recipe-a"), c.held);
    now_ = start;
  }
}

TEST_F(GpuClaimsTest, ClaimedSeesEntriesHoweverTheyWereMadeAndAPoisonedMap) {
  // The "direct" entry goes straight into the map, so an answer kept up to date only by
  // record_workload_gpus would miss it.
  EXPECT_FALSE(workload_gpus_claimed());
  (*lock_workload_gpu_claims())["direct"] = WorkloadGpuClaim{{1}, true, std::nullopt};
  EXPECT_TRUE(workload_gpus_claimed());
  lock_workload_gpu_claims()->clear();
  EXPECT_FALSE(workload_gpus_claimed());
  record_workload_gpus("w", true, {2});
  mark_workload_released("w");
  EXPECT_TRUE(workload_gpus_claimed());
  now_ += std::chrono::seconds(61);
  EXPECT_FALSE(workload_gpus_claimed()) << "past its hold";
  init_workload_gpu_claims().poison();
  EXPECT_TRUE(workload_gpus_claimed()) << "an empty but poisoned map";
  // TearDown only clears entries, so the poison has to be lifted here or it would reach later
  // tests.
  init_workload_gpu_claims().clear_poison();
}

TEST_F(GpuClaimsTest, SecondReleaseKeepsTheFirstTime) {
  using namespace std::chrono_literals;
  record_workload_gpus("w", true, {1});
  mark_workload_released("w");
  now_ += 30s;
  mark_workload_released("w");
  // This is 61 s after the first release but 31 s after the second. Had the second release
  // restarted the hold, GPU 1 would still be claimed.
  now_ += 31s;
  EXPECT_FALSE(claimed_gpu_indices().contains(1));
}

TEST_F(GpuClaimsTest, GpuIdListKeepsOnlyNumbers) {
  claim_workload_gpus("w", " 0 , x,2 ");
  EXPECT_EQ((*lock_workload_gpu_claims())["w"].gpus, (std::vector<std::uint32_t>{0, 2}));
  claim_workload_gpus("empty", "");
  claim_workload_gpus("junk", "a,b");
  // A list without a single number leaves no entry at all. The check uses contains because
  // operator[] would create the entry it looks for.
  EXPECT_FALSE(lock_workload_gpu_claims()->contains("empty"));
  EXPECT_FALSE(lock_workload_gpu_claims()->contains("junk"));
}

TEST_F(GpuClaimsTest, ReintegrationRunsOwnClaimDoesNotMakeItsGpuBusy) {
  record_workload_gpus("tarn-reintegration-1", true, {4});
  // The two queries differ on purpose here: the claim is listed among the claimed indices but does
  // not count as a workload holding the GPU.
  EXPECT_FALSE(gpu_held_by_workload(4));
  EXPECT_TRUE(claimed_gpu_indices().contains(4));
}

TEST(AtomicWrite, KilledWriterLeavesTheOldFileIntact) {
  test::TempDir dir;
  const auto target = dir / "state.json";
  test::write_text(target, "old");
  // Built before the fork, so the child spends its time writing; the size makes it likely that the
  // kill lands during the write.
  const std::string big(256 * kMiB, 'x');
  const pid_t child = ::fork();
  if (child == 0) {
    (void)atomic_write(target, big);
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Read only after waitpid, when the child can no longer change the file. A child that finished
  // early also passes, since both whole contents are accepted.
  const std::string now = test::read_text(target);
  EXPECT_TRUE(now == "old" || now == big) << "partial content of " << now.size() << " bytes";
}

TEST(AtomicWrite, ReplacesWithModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const auto target = dir / "m.json";
  ASSERT_TRUE(atomic_write(target, "one", 0600).has_value());
  ASSERT_TRUE(atomic_write(target, "two", 0600).has_value());
  EXPECT_EQ(test::read_text(target), "two");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The single entry is the target itself; a leftover temporary would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A file other writers also write: each write goes through a temporary of its own, which
// takes the name whole and is gone afterwards; one that a caller puts in place its own way is
// complete and synced when handed over.
TEST(WriteSharedFile, ReplacesWholeThroughATemporaryOfItsOwn) {
  test::TempDir dir;
  const auto target = dir / "r.lock";
  ASSERT_TRUE(write_shared_file(target, "first").has_value());
  ASSERT_TRUE(write_shared_file(target, "second", 0600).has_value());
  EXPECT_EQ(test::read_text(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // The temporary stays for the caller to put in place, which is why the directory was counted
  // before this call.
  const auto tmp = write_own_temporary(target, "third");
  ASSERT_TRUE(tmp.has_value());
  EXPECT_NE(*tmp, target);
  EXPECT_EQ(tmp->parent_path(), dir.path());
  EXPECT_EQ(test::read_text(*tmp), "third");
  EXPECT_NE(*tmp, write_own_temporary(target, "fourth").value()) << "two writes shared one name";
}

TEST(WriteSecretFile, CreatesPrivateFileAndRefusesSymlinkedReads) {
  test::TempDir dir;
  const auto target = dir / "token";
  ::umask(0);
  // With the umask at 0 nothing else removes permission bits, so 0600 must come from the function
  // itself.
  ASSERT_TRUE(write_secret_file(target, "s3cret").has_value());
  ::umask(022);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_private_file(target).value(), "s3cret");
  std::filesystem::create_symlink(target, dir / "link");
  EXPECT_FALSE(read_private_file(dir / "link").has_value());
  std::filesystem::create_hard_link(target, dir / "hard");
  // The same name was readable above; a second hard link to the file is enough to have it refused.
  EXPECT_FALSE(read_private_file(target).has_value());
}

TEST(RecursiveDirSize, FollowsLinksAndSurvivesCycles) {
  test::TempDir dir;
  test::write_text(dir / "a" / "f", "12345");
  test::write_text(dir / "b" / "g", "123");
  std::filesystem::create_symlink(dir / "b" / "g", dir / "a" / "link-to-file");
  std::filesystem::create_symlink(dir.path(), dir / "a" / "loop");
  // 5 for f, 3 through the file link, and 3 for b/g reached through loop; the way back into a is
  // not counted again.
  EXPECT_EQ(recursive_dir_size(dir / "a"), 5u + 3u + 3u);  // loop reaches b/g once more
  EXPECT_EQ(recursive_dir_size(dir / "missing"), 0u);
}

}  // namespace
}  // namespace tarn::core
