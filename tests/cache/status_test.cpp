// Storage status rows, readiness and the models cache check: missing storages, the free-space
// margin and reservations (through the free-space seam), the shared origin's row on ganesha,
// an origin that cannot be mounted, the kept origin check, and the write probe's link rule.
#include "cache/status.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/xdr.hpp"
#include "core/disk.hpp"
#include "support/nfs/fake_rpc_server.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

using namespace std::chrono_literals;
// The free-space seam works in bytes, while the rows report gigabytes, so the tests state their
// sizes with these two units.
constexpr std::uint64_t kStatusMiB = 1ull << 20;
constexpr std::uint64_t kStatusGiB = 1ull << 30;

CacheStorage storage_at(const fs::path& p, std::optional<std::string> label = std::nullopt,
                        std::optional<double> budget = std::nullopt, bool read_only = false) {
  CacheStorage s;
  s.host_path = p.string();
  s.label = std::move(label);
  s.budget_gb = budget;
  s.read_only = read_only;
  return s;
}

// Needs at least one storage, because the first is indexed without a check. That first one becomes
// both the default download target and the primary.
CacheRoots roots_of(std::vector<CacheStorage> storages) {
  CacheRoots r;
  r.storages = std::move(storages);
  r.storages[0].is_default_download = true;
  // Copied only after the flag is set, so that the primary carries is_default_download as well.
  r.primary = r.storages[0];
  return r;
}

// An NFS origin record nothing answers for (loopback port 1).
manifest::SharedOrigin unreachable_origin() {
  manifest::SharedOrigin::Nfs nfs;
  nfs.host = "127.0.0.1";
  nfs.export_path = "/export";
  nfs.nfs_port = 1;
  nfs.mount_port = 1;
  return manifest::SharedOrigin{nfs};
}

// The free-space probe, the origin check clock and the origin caches outlive a single test, so the
// fixture resets them at both ends. Time stands still unless a test moves now_.
class StorageStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // An origin check kept from an earlier test would otherwise answer here without any call to
    // the server.
    invalidate_origin_caches();
    set_origin_check_clock_for_testing([this] { return now_; });
  }
  void TearDown() override {
    core::set_free_space_probe_for_testing(nullptr);
    // The installed clock reads now_ through this fixture, so it must be gone before the fixture
    // is destroyed.
    set_origin_check_clock_for_testing(nullptr);
    invalidate_origin_caches();
  }
  // Gives every path the same free space. The figure is captured by value because the probe runs
  // long after this call has returned.
  void free_space(std::uint64_t bytes) {
    core::set_free_space_probe_for_testing(
        [bytes](const fs::path&) -> std::optional<std::uint64_t> { return bytes; });
  }
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
  test::TempDir tmp;
};

// The whole row is compared as text, so key order and number format count too. Sizes of a missing
// storage are null, not zero, and it is not critical: unknown space is not the same as no space.
TEST_F(StorageStatus, AMissingStorageKeepsItsLabelAndBudget) {
  auto rows = test::run(
      cache_storage_statuses(roots_of({storage_at(tmp / "absent", std::string("disk-a"), 100.0)})));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(
      json::write(rows[0]),
      R"({"id":0,"path":")" + (tmp / "absent").string() +
          R"(","label":"disk-a","shared":false,"read_only":false,"is_default_download":true,)"
          R"("enabled":true,"budget_gb":100.0,"exists":false,"readable":false,"writable":false,)"
          R"("total_gb":null,"free_gb":null,"available_gb":null,"used_by_models_gb":null,)"
          R"("critical":false})");
}

// Two figures on either side of the 100 MiB margin. With 90 MiB free, nothing is left after the
// margin, so available_gb is 0.0 and the row is critical, although the directory itself exists and
// can be written.
TEST_F(StorageStatus, FreeSpaceMarginAndReservations) {
  free_space(90 * kStatusMiB);
  auto rows = test::run(cache_storage_statuses(roots_of({storage_at(tmp.path())})));
  EXPECT_EQ(rows[0].at("critical"), json::Value(true));
  EXPECT_EQ(rows[0].at("available_gb"), json::Value(0.0));
  EXPECT_EQ(rows[0].at("exists"), json::Value(true));
  EXPECT_EQ(rows[0].at("writable"), json::Value(true));

  free_space(10 * kStatusGiB);
  // Held in a local across the next status call. 10 GiB free less 4 GiB reserved less the 100 MiB
  // margin leaves about 5.902 GiB, which the row shows as 5.9.
  auto reservation = core::reserve_disk_space(tmp.path(), 4 * kStatusGiB);
  ASSERT_TRUE(reservation) << reservation.error().to_string();
  rows = test::run(cache_storage_statuses(roots_of({storage_at(tmp.path())})));
  EXPECT_EQ(rows[0].at("available_gb"), json::Value(5.9));
  EXPECT_EQ(rows[0].at("critical"), json::Value(false));
}

// Both halves use the same existing directory and change only the reported free space: 50 MiB is
// below the margin and gives the error text, 10 GiB passes.
TEST_F(StorageStatus, ModelsCacheCheckTexts) {
  // The two variables point the cache and the manifest into the temporary directory, so the check
  // does not look at the machine's real cache.
  test::ScopedEnv cache("TARN_CACHE_HOST_PATH", (tmp / "models").string());
  test::ScopedEnv manifest("TARN_MANIFEST_PATH", (tmp / "manifest.json").string());
  fs::create_directories(tmp / "models");
  free_space(50 * kStatusMiB);
  auto r = check_models_cache(tmp / "manifest.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Models cache \"" + (tmp / "models").string() +
                           "\" has no usable space. Tarnwell keeps 100 MiB free for the OS.");
  free_space(10 * kStatusGiB);
  EXPECT_TRUE(check_models_cache(tmp / "manifest.json"));
}

// An origin that does not answer still gets a row, after the local storages and with the next id.
// Its path and label come from the record, its flags are false and its sizes null.
TEST_F(StorageStatus, AnUnmountableOriginReportsNothingAndIsNotReady) {
  CacheRoots roots = roots_of({storage_at(tmp.path())});
  roots.shared = unreachable_origin();
  auto rows = test::run(cache_storage_statuses(roots));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("id"), json::Value(1));
  EXPECT_EQ(rows[1].at("path"), json::Value("nfs://127.0.0.1/export"));
  EXPECT_EQ(rows[1].at("label"), json::Value("models-shared"));
  EXPECT_EQ(rows[1].at("read_only"), json::Value(true));
  for (const char* key : {"exists", "readable", "writable"}) {
    EXPECT_EQ(rows[1].at(key), json::Value(false)) << key;
  }
  for (const char* key : {"total_gb", "free_gb", "available_gb", "used_by_models_gb"}) {
    EXPECT_TRUE(rows[1].at(key).is_null()) << key;
  }
  // The local and the shared half are judged apart: a dead origin leaves local_ok true and only
  // fills shared_reason.
  auto ready = test::run(cache_readiness(roots));
  EXPECT_EQ(ready.at("local_ok"), json::Value(true));
  EXPECT_TRUE(ready.at("local_reason").is_null());
  EXPECT_EQ(ready.at("shared_required"), json::Value(true));
  EXPECT_EQ(ready.at("shared_ok"), json::Value(false));
  ASSERT_TRUE(ready.at("shared_reason").is_string());
  EXPECT_TRUE(std::string_view(ready.at("shared_reason").as_string()).starts_with("nfs origin"));
}

// The calls fall at 0, 3 and 6 seconds and share one mount. The loop leaves the clock at 9
// seconds, so the next step of 2 passes the ten-second limit.
TEST_F(StorageStatus, ReadinessKeepsTheOriginCheckTenSeconds) {
  test::FakeRpcServer server;
  CacheRoots roots = roots_of({storage_at(tmp.path())});
  roots.shared = manifest::SharedOrigin{server.origin()};
  // Procedure 1 of RPC program 100005 is MNT of the NFS mount protocol, so this counts how often
  // the origin was really contacted.
  auto mounts = [&] { return server.count(100005, 1); };
  for (int i = 0; i < 3; ++i) {
    auto ready = test::run(cache_readiness(roots));
    EXPECT_EQ(ready.at("shared_ok"), json::Value(true));
    now_ += 3s;
  }
  EXPECT_EQ(mounts(), 1u);
  now_ += 2s;  // 11 s after the check
  test::run(cache_readiness(roots));
  EXPECT_EQ(mounts(), 2u);
  // The clock does not move here, so the third mount comes from the invalidation alone and not
  // from age.
  invalidate_origin_caches();
  test::run(cache_readiness(roots));
  EXPECT_EQ(mounts(), 3u);
}

TEST_F(StorageStatus, AProbeFileRemovedByAnotherProberIsWrittenAgain) {
  test::FakeRpcServer server;
  std::atomic<int> writes{0};
  server.set_hook([&](const test::FakeRpcCall& call) -> std::optional<test::FakeRpcReply> {
    // The order of the tests matters: writes is raised only for an NFS WRITE (program 100003,
    // procedure 7). The first WRITE gets the reply below, and returning nullopt leaves other calls
    // to the server's own handling.
    if (call.program != 100003 || call.procedure != 7 || writes++ > 0) return std::nullopt;
    test::FakeRpcReply r;
    r.body = test::FakeRpcServer::encode_raw([](void* z) {
      WRITE3res v{};
      // Stale is what a server answers when the file behind a handle is gone, which is how a
      // removal by another prober shows up between CREATE and WRITE.
      v.status = NFS3ERR_STALE;
      return zdr_WRITE3res(static_cast<ZDR*>(z), &v) != 0;
    });
    return r;
  });
  auto row = test::run(shared_origin_status(manifest::SharedOrigin{server.origin()}, 0));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("writable"), json::Value(true));
  EXPECT_EQ(server.count(100003, 8), 2u);  // CREATE again after the stale WRITE
}

// Without a configured origin the shared half counts as fine: not required, ok and no reason. Only
// the missing primary makes the result negative.
TEST_F(StorageStatus, ReadinessNamesTheMissingPrimary) {
  auto ready = test::run(cache_readiness(roots_of({storage_at(tmp / "gone")})));
  EXPECT_EQ(json::write(ready),
            R"({"local_ok":false,"local_reason":"local cache dir missing: )" +
                (tmp / "gone").string() +
                R"(","shared_required":false,"shared_ok":true,"shared_reason":null})");
}

TEST_F(StorageStatus, TheWriteProbeNeverWritesThroughALink) {
  test::write_text(tmp / "precious", "keep me");
  // The link sits at the very name the probe uses, so a probe that opened it and followed it would
  // overwrite the target.
  fs::create_symlink(tmp / "precious", tmp.path() / kWriteProbeFile);
  EXPECT_TRUE(probe_dir_writable(tmp.path()));
  EXPECT_EQ(test::read_text(tmp / "precious"), "keep me");
  // symlink_status looks at the name itself. A plain exists would follow the link and also report
  // false for one left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / kWriteProbeFile)));
  // The access result is a set of bits: all three for a usable directory, none for a missing one.
  EXPECT_EQ(probe_dir_access(tmp.path()), kDirExists | kDirReadable | kDirWritable);
  EXPECT_EQ(probe_dir_access(tmp / "nothing"), 0u);
}

TEST_F(StorageStatus, TwoDisksAndAnNfsOriginOnGanesha) {
  auto& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  const std::string sub = peer.make_subdir("status");
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  // The second storage is marked read-only, so that a local row with that flag stands beside the
  // origin's row.
  CacheRoots roots =
      roots_of({storage_at(tmp / "a"), storage_at(tmp / "b", std::nullopt, std::nullopt, true)});
  roots.shared = manifest::SharedOrigin{peer.origin(sub)};
  auto rows = test::run(cache_storage_statuses(roots));
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(rows[i].at("id"), json::Value(i));
  const json::Value& origin = rows[2];
  EXPECT_EQ(origin.at("shared"), json::Value(true));
  EXPECT_EQ(origin.at("read_only"), json::Value(true));
  EXPECT_EQ(origin.at("exists"), json::Value(true));
  EXPECT_EQ(origin.at("readable"), json::Value(true));
  // For the origin, read_only and writable can both be true: writable reports what the probe
  // found, so neither field may be derived from the other.
  EXPECT_EQ(origin.at("writable"), json::Value(true));
  EXPECT_TRUE(origin.at("total_gb").is_double());
  EXPECT_TRUE(origin.at("free_gb").is_double());
  // Total and free space are known for a mounted origin, but available_gb stays null, unlike in a
  // local row. A reader of the rows must accept that mix.
  EXPECT_TRUE(origin.at("available_gb").is_null());
  EXPECT_TRUE(origin.at("used_by_models_gb").is_null());
  EXPECT_EQ(origin.at("critical"), json::Value(false));
  // The probe file is gone again.
  EXPECT_FALSE(fs::exists(peer.export_dir() / sub / kWriteProbeFile));
  EXPECT_EQ(rows[1].at("read_only"), json::Value(true));
  EXPECT_EQ(rows[0].at("is_default_download"), json::Value(true));
}

}  // namespace
}  // namespace tarn::cache
