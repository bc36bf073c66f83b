// The origin's model listing, its one-minute cache, the readability check and the snapshot
// listing, on both kinds of origin: a host directory, and an NFS export served by ganesha on
// loopback (faults by the scripted server).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

#include <iostream>

#include "cache/inventory.hpp"
#include "cache/origin/check.hpp"
#include "cache/origin/inventory.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/origin/nfs/xdr.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/fake_rpc_server.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/nfs/with_session.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace hf = hub_fixture;
using namespace std::chrono_literals;

// Sizes as an NFS listing reports them: every non-directory below, links by their own size.
std::uint64_t listed_size_below(const fs::path& dir) {
  // A link adds the length of its target text, not the size of what it points to, because lstat
  // does not follow it. The iterator does not enter linked directories either, so a blob is
  // counted once where it lies.
  std::uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// Every test works in its own subdirectory of one shared export, named after the test, so
// repositories planted by one do not show up in the listing of another. The listing cache outlives
// a single test, so it is cleared on both sides of each one.
class OriginOnGanesha : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp leaves the test body out, but TearDown still runs, so TearDown uses nothing
    // that depends on the server or on sub_.
    if (!peer().running()) GTEST_SKIP() << "no NFS server (ganesha) here";
    sub_ = peer().make_subdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    clear_origin_inventory_cache();
  }
  void TearDown() override {
    clear_origin_inventory_cache();
    // Drops the clock a test installed, so that later tests do not run on a time that stands
    // still.
    set_origin_inventory_clock_for_testing(nullptr);
  }
  static test::NfsPeer& peer() { return test::NfsPeer::shared(); }
  fs::path dir() const { return peer().export_dir() / sub_; }
  fs::path hub() const { return dir() / "hub"; }
  manifest::SharedOrigin::Nfs nfs() const { return peer().origin(sub_); }
  manifest::SharedOrigin origin() const { return manifest::SharedOrigin{nfs()}; }
  std::string sub_;
};

// Plants eight repositories of which only three may be listed. The other five each break one rule,
// and each has to be left out quietly without failing the listing or disturbing its neighbours.
TEST_F(OriginOnGanesha, ListsModelsAsTheFixtureHoldsThem) {
  const hf::Files files = {{"config.json", "{}"}, {"w/model.safetensors", "weights!"}};
  const fs::path ab = hf::make_repo(hub(), "a/b", hf::revision_of(1), files);
  // Revision from the only ref, "release".
  const fs::path cd = hf::make_repo(hub(), "c/d", hf::revision_of(2), files);
  fs::rename(cd / "refs/main", cd / "refs/release");
  // Beside it a publication's next text of refs/main that a crash kept from its rename, first
  // in byte order: no ref.
  test::write_text(cd / "refs/.main.tarn-publish.0123456789abcdef", hf::revision_of(2).substr(1));
  // A 39-character ref: no revision, left out.
  const fs::path ef = hf::make_repo(hub(), "e/f", hf::revision_of(3), files);
  test::write_text(ef / "refs/main", hf::revision_of(3).substr(1));
  const std::string good = hf::make_private_repo(hub(), "tarn/good", files);
  hf::make_private_repo(hub(), "tarn/big", files);
  // Grows the metadata file to 70 * 2^20 = 73,400,320 bytes, filled up with zeros. The model must
  // then be missing from the rows.
  fs::resize_file(hub() / "models--tarn--big" / kPrivateModelFile, 70ull << 20);
  hf::make_private_repo(hub(), "tarn/invalid", files);
  // Well-formed JSON that lacks the rest of the metadata, so parsing alone must not be enough for
  // a model to be listed.
  test::write_text(hub() / "models--tarn--invalid" / kPrivateModelFile, R"({"version":1})");
  // Built with make_repo instead of make_private_repo: a name under tarn/ with a good revision is
  // still left out when it does not come with private metadata.
  hf::make_repo(hub(), "tarn/missing", hf::revision_of(4), files);
  // A private model whose snapshot lacks a listed file.
  hf::make_private_repo(hub(), "tarn/short", files);
  // The snapshot directory of a private model is named by the manifest's root_sha256, so the hash
  // is read back from the metadata to find it.
  const std::string short_rev =
      json::parse(test::read_text(hub() / "models--tarn--short" / kPrivateModelFile))
          ->at("manifest")
          .at("root_sha256")
          .as_string()
          .c_str();
  // Only the snapshot entry goes. The metadata still lists config.json, and that mismatch is what
  // keeps the model out of the rows.
  fs::remove(hub() / "models--tarn--short/snapshots" / short_rev / "config.json");

  auto rows = test::run(scan_nfs_origin_models(nfs(), 100));
  ASSERT_TRUE(rows) << rows.error().text;
  // Has to be an ASSERT, since the checks below index the rows. They also rely on the order a/b,
  // c/d, tarn/good.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].hf_repo, "a/b");
  EXPECT_EQ((*rows)[0].revision, hf::revision_of(1));
  // The size covers the whole repository tree, so refs/main and the links' own lengths count on
  // top of the 2 and 8 bytes of file content.
  EXPECT_EQ((*rows)[0].size_bytes, listed_size_below(ab));
  EXPECT_FALSE((*rows)[0].private_metadata);
  EXPECT_EQ((*rows)[1].hf_repo, "c/d");
  EXPECT_EQ((*rows)[1].revision, hf::revision_of(2));
  EXPECT_EQ((*rows)[2].hf_repo, "tarn/good");
  EXPECT_EQ((*rows)[2].revision, good);
  ASSERT_TRUE((*rows)[2].private_metadata);
  EXPECT_EQ((*rows)[2].private_metadata->at("handle"), json::Value("tarn/good"));

  // The listing stops at its limit.
  auto one = test::run(scan_nfs_origin_models(nfs(), 1));
  ASSERT_TRUE(one) << one.error().text;
  EXPECT_EQ(one->size(), 1u);
}

// Without refs/main the scan falls back to the first entry of refs. An error while reading that
// entry fails the whole listing, unlike a malformed ref, which costs only its own repository's
// row.
TEST_F(OriginOnGanesha, ARefsDirectoryFirstWithoutMainEndsTheListing) {
  const fs::path repo = hf::make_repo(hub(), "a/b", hf::revision_of(1), {{"x", "y"}});
  fs::rename(repo / "refs/main", repo / "refs/release");
  // "a-dir" sorts before "release" in byte order, so the directory is tried as the ref and the
  // read is answered with NFS3ERR_ISDIR.
  fs::create_directories(repo / "refs/a-dir");
  auto rows = test::run(scan_nfs_origin_models(nfs(), 10));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "nfs origin read: NFS3ERR_ISDIR");
}

TEST_F(OriginOnGanesha, TheInventoryReusesAListingForAMinute) {
  hf::make_repo(hub(), "a/b", hf::revision_of(1), {{"x", "y"}});
  // The time is shared with the clock function, which keeps its own reference, so the function
  // stays valid after this body returns and until TearDown removes it.
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  set_origin_inventory_clock_for_testing([now] { return *now; });
  test::TempDir local;
  CacheRoots roots;
  roots.primary.host_path = local.path().string();
  // The only local storage is an empty directory, so the single row expected below can come only
  // from the shared origin.
  roots.storages = {roots.primary};
  roots.shared = origin();

  // The counter keeps running across tests, so only its growth from here on means anything.
  const std::uint64_t before = nfs_origin_listings_started();
  auto first = test::run(scan_model_inventory(roots));
  ASSERT_EQ(first.rows.size(), 1u);
  EXPECT_EQ(first.rows[0].at("disk"), json::Value("shared"));
  EXPECT_EQ(nfs_origin_listings_started(), before + 1);

  *now += 30s;
  auto second = test::run(scan_model_inventory(roots));
  EXPECT_EQ(second.rows, first.rows);
  EXPECT_EQ(nfs_origin_listings_started(), before + 1);  // no session opened

  *now += 31s;
  // The clock is now 30 + 31 = 61 seconds past the first listing, so a second one starts. It also
  // shows that the reuse at 30 seconds did not renew the entry, which would otherwise be just 31
  // seconds old and still served.
  auto third = test::run(scan_model_inventory(roots));
  EXPECT_EQ(third.rows, first.rows);
  EXPECT_EQ(nfs_origin_listings_started(), before + 2);
}

TEST_F(OriginOnGanesha, TheRevisionOfARepositoryAtAPlace) {
  // The repositories lie directly in the export subdirectory, not under hub, because the lookup
  // below names them relative to the session's root.
  hf::make_repo(dir(), "a/b", hf::revision_of(1), {});
  const fs::path bad = hf::make_repo(dir(), "c/d", hf::revision_of(2), {});
  test::write_text(bad / "refs/main", "not a revision");
  // A plain file where a repository directory would be. The lookup must answer "no revision" here,
  // not an error.
  test::write_text(dir() / "models--f--ile", "x");
  using Found = std::vector<std::optional<std::string>>;
  auto r = test::with_session<
      Found>(nfs(), [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<Found>> {
    Found out;
    for (const char* name : {"models--a--b", "models--c--d", "models--f--ile", "models--none"}) {
      auto rev = co_await nfs_repo_revision_at(s, s.root, name);
      // An error ends the walk over the names, so the bad ref, the plain file and the absent name
      // must all arrive as empty values for the loop to finish.
      if (!rev) co_return std::unexpected(rev.error());
      out.push_back(*rev);
    }
    co_return out;
  });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (Found{hf::revision_of(1), std::nullopt, std::nullopt, std::nullopt}));
}

// The readability check and the snapshot listing, for both kinds of origin.
TEST_F(OriginOnGanesha, SnapshotListingOnBothKinds) {
  const fs::path hub_dir_path = hub();
  hf::make_repo(hub_dir_path, "a/b", hf::revision_of(1),
                {{"config.json", "12"}, {"onnx/model.onnx", "12345"}});
  // refs/main naming a snapshot that is not there.
  const fs::path gone = hf::make_repo(hub_dir_path, "g/one", hf::revision_of(2), {});
  fs::remove(gone / "snapshots" / hf::revision_of(2));
  // An empty snapshot directory.
  hf::make_repo(hub_dir_path, "e/mpty", hf::revision_of(3), {});
  // A link leaving the repository.
  const fs::path out = hf::make_repo(hub_dir_path, "o/ut", hf::revision_of(4), {{"a", "1"}});
  test::write_text(hub_dir_path / "outside", "outside!");
  // Seen from snapshots/<revision>, the three steps up pass snapshots and the repository and
  // arrive in the hub, where "outside" exists. The refusal is therefore about leaving the
  // repository, not about a missing target.
  fs::create_symlink("../../../outside", out / "snapshots" / hf::revision_of(4) / "b");

  const manifest::SharedOrigin path_origin{manifest::SharedOrigin::Path{dir().string()}};
  for (const manifest::SharedOrigin& o : {path_origin, origin()}) {
    const bool is_nfs = std::holds_alternative<manifest::SharedOrigin::Nfs>(o.value);
    SCOPED_TRACE(is_nfs ? "nfs" : "path");
    auto readable = test::run(check_origin_readable(o));
    EXPECT_TRUE(readable) << readable.error().text;

    auto ab = test::run(list_origin_snapshot(o, "a/b"));
    ASSERT_TRUE(ab) << ab.error().text;
    // The result has two levels: the outer one tells whether the origin could be read, the inner
    // one whether it holds a snapshot. Both must be checked before the files are used.
    ASSERT_TRUE(*ab);
    auto files = (*ab)->files;
    // Sorted first, because the order in which files are listed may differ between the two kinds.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::uint64_t>>{{"config.json", 2},
                                                                         {"onnx/model.onnx", 5}}));
    EXPECT_EQ((*ab)->total_bytes, 7u);
    EXPECT_EQ((*ab)->revision, hf::revision_of(1));

    // A ref without its snapshot and a repository that does not exist give the same answer, which
    // is a successful call with nothing in it.
    for (const char* absent : {"g/one", "n/othere"}) {
      auto none = test::run(list_origin_snapshot(o, absent));
      ASSERT_TRUE(none) << none.error().text;
      EXPECT_FALSE(*none) << absent;
    }
    auto empty = test::run(list_origin_snapshot(o, "e/mpty"));
    ASSERT_TRUE(empty) << empty.error().text;
    // The two kinds differ here: NFS reports an empty snapshot directory as no snapshot, while a
    // host path gives a snapshot with an empty file list.
    if (is_nfs) {
      EXPECT_FALSE(*empty);
    } else {
      ASSERT_TRUE(*empty);
      EXPECT_TRUE((*empty)->files.empty());
    }
    // The same rule on both kinds: a link never leads the walk out of its repository.
    auto escaping = test::run(list_origin_snapshot(o, "o/ut"));
    ASSERT_FALSE(escaping);
    EXPECT_EQ(escaping.error().text, is_nfs ? "nfs origin: symlink escapes the repository"
                                            : "symlink escapes the repository");
  }
}

// A path that does not exist is reported as not mounted, while one that exists but cannot be
// opened as a directory is reported as not readable, with the system's reason.
TEST(OriginPathChecks, MissingAndNonDirectoryOrigins) {
  test::TempDir tmp;
  const std::string missing = (tmp / "absent").string();
  auto r = test::run(
      check_origin_readable(manifest::SharedOrigin{manifest::SharedOrigin::Path{missing}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "shared origin not mounted at " + missing);
  test::write_text(tmp / "file", "x");
  const std::string file = (tmp / "file").string();
  r = test::run(check_origin_readable(manifest::SharedOrigin{manifest::SharedOrigin::Path{file}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "shared origin not readable: " + file + " (Not a directory (os error 20))");
}

TEST(OriginPathChecks, ALinkLoopInASnapshotListsFinitely) {
  test::TempDir tmp;
  const fs::path repo =
      hf::make_repo(hub_dir(tmp.path()), "a/b", hf::revision_of(1), {{"d/w.bin", "123"}});
  const fs::path snap = repo / "snapshots" / hf::revision_of(1);
  // Seen from d, ".." is the snapshot directory itself, so following the link would yield
  // d/loop/d/loop and so on without end. The one real file must be listed exactly once.
  fs::create_directory_symlink("..", snap / "d" / "loop");
  auto listed = test::run(list_origin_snapshot(
      manifest::SharedOrigin{manifest::SharedOrigin::Path{tmp.path().string()}}, "a/b"));
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->files, (std::vector<std::pair<std::string, std::uint64_t>>{{"d/w.bin", 3}}));
}

// Each case plants one link into a fresh repository holding w.bin with 3 bytes, then expects
// either an exact error text or a total size. The total shows which links were counted as files.
TEST(OriginPathChecks, LinksAreFollowedOnlyInsideTheRepositoryAndAtMostEightDeep) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& repo, const fs::path& snap, const fs::path& host)> plant;
    // When empty, the listing must succeed and `total` is compared; otherwise `total` is ignored.
    std::optional<std::string> error;
    std::uint64_t total = 3;
  };
  // A chain of `n` links in the snapshot ending at the weights, themselves a link to their blob.
  const auto chain = [](const fs::path& snap, int n) {
    // Each new link points to the one before it: c0 to w.bin, c1 to c0, and so on. Since w.bin is
    // a link too, the last of n links is n + 1 links away from the blob.
    std::string next = "w.bin";
    for (int i = 0; i < n; ++i) {
      const std::string name = "c" + std::to_string(i);
      fs::create_symlink(next, snap / name);
      next = name;
    }
  };
  const std::vector<Case> cases = {
      {"absolute link to a host directory",
       [](const fs::path&, const fs::path& snap, const fs::path& host) {
         fs::create_directory_symlink(host, snap / "usr");
       },
       "symlink escapes the repository"},
      {"absolute link to a host file",
       [](const fs::path&, const fs::path& snap, const fs::path& host) {
         fs::create_symlink(host / "secret", snap / "secret");
       },
       "symlink escapes the repository"},
      {"relative link climbing out",
       [](const fs::path&, const fs::path& snap, const fs::path&) {
         fs::create_symlink("../../../../host/secret", snap / "up");
       },
       "symlink escapes the repository"},
      {"link to a directory of the repository is not walked",
       [](const fs::path& repo, const fs::path& snap, const fs::path&) {
         // Five more bytes in the blob directory make a wrong walk visible, because the total
         // would then rise above the 3 bytes of w.bin.
         test::write_text(repo / "blobs" / "extra", "12345");
         fs::create_directory_symlink("../../blobs", snap / "blobs");
       },
       std::nullopt, 3},
      {"eight links",
       [&](const fs::path&, const fs::path& snap, const fs::path&) { chain(snap, 7); },
       std::nullopt, 3 * 8},
      {"nine links",
       [&](const fs::path&, const fs::path& snap, const fs::path&) { chain(snap, 8); },
       "symlink chain too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    // The host directory lies beside the origin and not inside it, so a link that reaches it has
    // left the origin altogether.
    const fs::path host = tmp / "host";
    test::write_text(host / "secret", "host file");
    const fs::path origin = tmp / "origin";
    const fs::path repo =
        hf::make_repo(hub_dir(origin), "a/b", hf::revision_of(1), {{"w.bin", "123"}});
    c.plant(repo, repo / "snapshots" / hf::revision_of(1), host);
    auto listed = test::run(list_origin_snapshot(
        manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.string()}}, "a/b"));
    if (c.error) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().text, *c.error);
    } else {
      ASSERT_TRUE(listed && *listed) << (listed ? "none" : listed.error().text);
      EXPECT_EQ((*listed)->total_bytes, c.total);
    }
  }
}

// The scripted server answers every READDIRPLUS with `status`.
void fail_readdirplus(test::FakeRpcServer& server, std::uint32_t status) {
  server.set_hook([status](const test::FakeRpcCall& call) -> std::optional<test::FakeRpcReply> {
    // Program 100003 is NFS and procedure 17 of version 3 is READDIRPLUS. All other calls are left
    // to the server itself, because mounting and lookups must succeed for the client to get as far
    // as listing a directory.
    if (call.program != 100003 || call.procedure != 17) return std::nullopt;
    test::FakeRpcReply r;
    r.body = test::FakeRpcServer::encode_raw([status](void* z) {
      // Zeroed first, so that for a failure status the optional directory attributes are encoded
      // as absent.
      READDIRPLUS3res v{};
      v.status = static_cast<nfsstat3>(status);
      return zdr_READDIRPLUS3res(static_cast<ZDR*>(z), &v) != 0;
    });
    return r;
  });
}

// The same fault is seen at two levels: the origin scan returns it as an error, while the
// inventory logs it and still returns the rows of the local storage.
TEST(OriginFaults, AFailedHubListingEndsTheListingAndTheInventoryWarns) {
  test::FakeRpcServer server;
  const int hub = server.add_dir(0, "hub");
  server.add_dir(hub, "models--a--b");
  fail_readdirplus(server, NFS3ERR_IO);
  auto rows = test::run(scan_nfs_origin_models(server.origin(), 10));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().text, "nfs origin readdir: NFS3ERR_IO");

  // An entry left in the cache could answer for the origin without asking the server, and the
  // fault would never be met.
  clear_origin_inventory_cache();
  test::TempDir local;
  hf::make_repo(hub_dir(local.path()), "l/m", hf::revision_of(1), {{"x", "y"}});
  CacheRoots roots;
  roots.primary.host_path = local.path().string();
  roots.storages = {roots.primary};
  roots.shared = manifest::SharedOrigin{server.origin()};
  test::TempDir logs;
  test::LogCapture capture(logs);
  auto inv = test::run(scan_model_inventory(roots));
  // The one row is the local l/m; the failing origin adds none and takes none away.
  ASSERT_EQ(inv.rows.size(), 1u);
  EXPECT_EQ(inv.rows[0].at("disk"), json::Value("primary"));
  EXPECT_TRUE(capture.contains("shared origin inventory unavailable"));
  EXPECT_TRUE(capture.contains("nfs origin readdir: NFS3ERR_IO"));
  // A failed listing is not kept.
  EXPECT_FALSE(cached_origin_inventory(roots.shared->label(), 512, 60s));
}

TEST(OriginFaults, AnUnreadableRootFailsTheCheckWithoutAnUnmount) {
  test::FakeRpcServer server;
  fail_readdirplus(server, NFS3ERR_ACCES);
  auto r = test::run(check_origin_readable(manifest::SharedOrigin{server.origin()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nfs origin readdir: NFS3ERR_ACCES");
  // The count covers the server's whole life, so 0 here and 1 at the end mean that only the check
  // that succeeded sent an unmount.
  EXPECT_EQ(server.count(100005, 3), 0u);  // no UMNT
  // Removes the fault and keeps the server, so the second check differs from the first only in how
  // READDIRPLUS is answered.
  server.set_hook(nullptr);
  ASSERT_TRUE(test::run(check_origin_readable(manifest::SharedOrigin{server.origin()})));
  EXPECT_EQ(server.count(100005, 3), 1u);
}

}  // namespace
}  // namespace tarn::cache
