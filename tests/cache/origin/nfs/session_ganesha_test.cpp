// The origin client against a real NFSv3 server (ganesha on loopback): opening through the
// portmapper and with fixed ports, permissions under the session's uid, long listings, and
// the snapshot walk's symlink rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>

#include "cache/origin/nfs/session.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/nfs/with_session.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace fs = std::filesystem;

// Tests share one server, and each works in a subdirectory named after itself, so files of one
// test do not appear in another's listings.
class NfsOriginGanesha : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from this function only. A derived SetUp must check IsSkipped() before it
    // uses sub_.
    if (!peer().running()) GTEST_SKIP() << "no NFS server (ganesha) here";
    sub_ = peer().make_subdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  static test::NfsPeer& peer() { return test::NfsPeer::shared(); }
  fs::path dir() const { return peer().export_dir() / sub_; }
  // Fixed ports are the default, so a test needs the portmapper only if it asks for it.
  manifest::SharedOrigin::Nfs origin(bool fixed_ports = true) const {
    return peer().origin(sub_, fixed_ports);
  }
  std::string sub_;
};

// The session is taken by reference and must outlive the awaitable; the name is copied into the
// coroutine's frame. The length to read comes from the lookup's attributes, so the server has to
// send them along with the handle.
rt::Awaitable<OriginResult<std::string>> read_named(NfsOriginSession& s, std::string name) {
  auto f = co_await nfs_lookup(s, s.root, name);
  if (!f) co_return std::unexpected(f.error());
  if (!*f) co_return std::unexpected(OriginError{"absent"});
  auto bytes = co_await nfs_read_exact(s, (*f)->handle, 0, (*f)->attributes->size);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return std::string(bytes->begin(), bytes->end());
}

TEST_F(NfsOriginGanesha, OpensThroughThePortmapperAndWithFixedPorts) {
  test::write_text(dir() / "hello.txt", "hello origin");
  for (bool fixed : {true, false}) {
    SCOPED_TRACE(fixed);
    if (!fixed && !peer().owns_portmapper()) {
      // Several test runs on one machine share port 111; the latest server took it.
      std::cerr << "portmapper serves another run's server: its path is not checked\n";
      continue;
    }
    auto r = test::with_session<std::string>(
        origin(fixed), [](NfsOriginSession& s) { return read_named(s, "hello.txt"); });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "hello origin");
  }
}

// The directory belongs to uid 1234 with mode 0700. Under uid 1000 the lookup of "private" still
// works, as it depends on the parent directory, and the refusal comes from the listing. This shows
// that the server judges by the uid in the origin.
TEST_F(NfsOriginGanesha, ListsAsTheRecordsUidAndGetsAccesWhereItMayNot) {
  fs::create_directories(dir() / "private");
  test::write_text(dir() / "private" / "secret", "x");
  // Giving a directory to another uid takes privileges, so the test has to run as root or with the
  // matching capability.
  ASSERT_EQ(::chown((dir() / "private").c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod((dir() / "private").c_str(), 0700), 0);
  auto list_private = [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<std::size_t>> {
    auto d = co_await nfs_lookup_path(s, s.root, "private");
    if (!d) co_return std::unexpected(d.error());
    if (!*d) co_return std::unexpected(OriginError{"absent"});
    auto entries = co_await nfs_list_dir(s, **d);
    if (!entries) co_return std::unexpected(entries.error());
    co_return entries->size();
  };
  auto stranger =
      test::with_session<std::size_t>(peer().origin(sub_, true, 1000, 1000), list_private);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text, "nfs origin readdir: NFS3ERR_ACCES");
  auto owner = test::with_session<std::size_t>(peer().origin(sub_, true, 1234, 1234), list_private);
  ASSERT_TRUE(owner) << owner.error().text;
  // Just "secret": the entries "." and ".." are not counted.
  EXPECT_EQ(*owner, 1u);
}

TEST_F(NfsOriginGanesha, ListsTenThousandEntriesOverSeveralPages) {
  fs::create_directories(dir() / "big");
  std::set<std::string> expected;
  for (int i = 0; i < 10000; ++i) {
    std::string name = "entry-with-a-longish-name-" + std::to_string(i);
    test::write_text(dir() / "big" / name, "");
    expected.insert(name);
  }
  struct Out {
    std::vector<NfsDirEntry> all;
    // Starts as true, the value the test rejects, so a result that was not filled in cannot pass.
    bool first_page_last = true;
  };
  auto r = test::with_session<Out>(origin(),
                                   [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<Out>> {
                                     auto d = co_await nfs_lookup_path(s, s.root, "big");
                                     if (!d || !*d)
                                       co_return std::unexpected(OriginError{"no big"});
                                     Out out;
                                     // Cookie 0 with an empty verifier asks for the start of the
                                     // directory. This single page is fetched to prove that the
                                     // listing really takes several; nfs_list_dir then starts over
                                     // and gathers them.
                                     auto first = co_await nfs_readdirplus(s, **d, 0, {});
                                     if (!first) co_return std::unexpected(first.error());
                                     out.first_page_last = first->eof;
                                     auto all = co_await nfs_list_dir(s, **d);
                                     if (!all) co_return std::unexpected(all.error());
                                     out.all = std::move(*all);
                                     co_return out;
                                   });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->first_page_last);
  // Together with the comparison of the sets this rules out duplicates: 10000 entries that form a
  // set of 10000 names.
  ASSERT_EQ(r->all.size(), 10000u);
  std::set<std::string> got;
  for (const auto& e : r->all) {
    got.insert(e.name);
    // Handle and type must come with the listing itself, so that a walk needs no extra lookup for
    // each entry.
    EXPECT_TRUE(e.handle.has_value());
    EXPECT_EQ(e.kind, kNfsRegular);
  }
  EXPECT_EQ(got, expected);  // and so neither "." nor ".."
}

// A repository laid out like a hub cache, with the snapshot's files linking into blobs.
class NfsOriginSnapshotWalk : public NfsOriginGanesha {
 protected:
  void SetUp() override {
    NfsOriginGanesha::SetUp();
    // A skip in the base class does not stop this function, and without a server there is no
    // directory to fill.
    if (IsSkipped()) return;
    repo_ = dir() / "models--org--m";
    fs::create_directories(repo_ / "blobs");
    fs::create_directories(repo_ / "snapshots" / "rev1" / "onnx");
    test::write_text(repo_ / "blobs" / "aaa", std::string(1234, 'a'));
    test::write_text(repo_ / "blobs" / "bbb", std::string(77, 'b'));
    fs::create_directories(repo_ / "blobs" / "dir");
    snap_ = repo_ / "snapshots" / "rev1";
    fs::create_symlink("../../blobs/aaa", snap_ / "model.safetensors");
    // One "../" more than the link above, because onnx lies one level deeper.
    fs::create_symlink("../../../blobs/bbb", snap_ / "onnx" / "model.onnx");
    test::write_text(snap_ / "config.json", "{}");
    // This link and the next lead to nothing and to a directory. The snapshot listing must leave
    // both out without failing.
    fs::create_symlink("../../blobs/missing", snap_ / "dangling");
    fs::create_symlink("../../blobs/dir", snap_ / "to-dir");
  }

  // Looks up the repository, snapshots and revision one after the other because the walk needs the
  // handle of each directory on the way down.
  OriginResult<std::vector<OriginSnapshotFile>> walk() {
    return test::with_session<std::vector<OriginSnapshotFile>>(
        origin(),
        [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<std::vector<OriginSnapshotFile>>> {
          auto repo = co_await nfs_lookup_path(s, s.root, "models--org--m");
          if (!repo || !*repo) co_return std::unexpected(OriginError{"no repo"});
          auto snaps = co_await nfs_lookup_path(s, **repo, "snapshots");
          if (!snaps || !*snaps) co_return std::unexpected(OriginError{"no snapshots"});
          auto rev = co_await nfs_lookup_path(s, **snaps, "rev1");
          if (!rev || !*rev) co_return std::unexpected(OriginError{"no rev"});
          std::vector<OriginSnapshotFile> files;
          // Ordered from the repository down to the start of the walk. A ".." in a link target
          // goes one step back: "../../blobs/aaa" climbs from rev1 over snapshots to the
          // repository and then goes down into blobs. The first element is the boundary that links
          // may not cross.
          std::vector<NfsHandle> stack{**repo, **snaps, **rev};
          auto r = co_await walk_nfs_snapshot(s, std::move(stack), "", files, 0);
          if (!r) co_return std::unexpected(r.error());
          // The order in which a server lists entries is not fixed, so the files are sorted before
          // tests compare them.
          std::sort(files.begin(), files.end(),
                    [](const auto& a, const auto& b) { return a.path < b.path; });
          co_return files;
        });
  }
  fs::path repo_;
  fs::path snap_;
};

TEST_F(NfsOriginSnapshotWalk, ListsLinkedFilesWithTheirBlobSizes) {
  auto files = walk();
  ASSERT_TRUE(files) << files.error().text;
  // The linked files carry the sizes of their blobs, 1234 and 77, not the lengths of the link
  // targets.
  EXPECT_EQ(*files, (std::vector<OriginSnapshotFile>{
                        {"config.json", 2}, {"model.safetensors", 1234}, {"onnx/model.onnx", 77}}));
}

TEST_F(NfsOriginSnapshotWalk, RefusesLinksLeavingTheRepositoryOrAbsolute) {
  struct Case {
    const char* target;
    const char* text;
  };
  // From rev1 two steps up reach the repository, so the third "../" leaves it. One bad link must
  // fail the whole walk, unlike a dangling one.
  for (const Case& c : std::initializer_list<Case>{
           {"../../../x", "nfs origin: symlink escapes the repository"},
           {"/etc/passwd", "nfs origin: absolute symlink target refused"},
           {"bad", "nfs origin: symlink chain too deep"}}) {  // a link to itself
    SCOPED_TRACE(c.target);
    // Removes the link itself, not its target, and does nothing in the first round, when there is
    // no link yet.
    fs::remove(snap_ / "bad");
    fs::create_symlink(c.target, snap_ / "bad");
    auto files = walk();
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text, c.text);
  }
}

TEST_F(NfsOriginSnapshotWalk, FollowsEightChainedLinksButNotNine) {
  // chain/l1 -> l2 -> ... -> lN -> ../../../blobs/aaa
  for (int n : {8, 9}) {
    SCOPED_TRACE(n);
    fs::remove_all(snap_ / "chain");
    fs::create_directories(snap_ / "chain");
    // Creates l1 to l(n-1), each pointing to the next; the last link, to the blob, follows after
    // the loop. Resolving l1 thus takes n steps, 8 being the most allowed.
    for (int i = 1; i < n; ++i) {
      fs::create_symlink("l" + std::to_string(i + 1), snap_ / "chain" / ("l" + std::to_string(i)));
    }
    fs::create_symlink("../../../blobs/aaa", snap_ / "chain" / ("l" + std::to_string(n)));
    auto files = walk();
    if (n == 8) {
      ASSERT_TRUE(files) << files.error().text;
      // Every link of the chain is itself a file of the snapshot.
      EXPECT_EQ(std::count_if(files->begin(), files->end(),
                              [](const auto& f) { return f.path.starts_with("chain/"); }),
                8);
    } else {
      // Links l2 to l9 would resolve within the limit, but l1 needs nine steps and fails the
      // listing as a whole.
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().text, "nfs origin: symlink chain too deep");
    }
  }
}

TEST_F(NfsOriginSnapshotWalk, SizesRepositoriesAndWalksThemWithoutFollowingLinks) {
  // A FIFO must show up neither in the tree nor in the size.
  ASSERT_EQ(::mkfifo((repo_ / "pipe").c_str(), 0644), 0);
  struct Out {
    std::uint64_t size = 0;
    OriginRepoTree tree;
  };
  auto r = test::with_session<Out>(
      origin(), [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<Out>> {
        auto repo = co_await nfs_lookup_path(s, s.root, "models--org--m");
        if (!repo || !*repo) co_return std::unexpected(OriginError{"no repo"});
        Out out;
        auto size = co_await nfs_dir_size(s, **repo, 0);
        if (!size) co_return std::unexpected(size.error());
        out.size = *size;
        auto w = co_await walk_nfs_repo(s, **repo, "", out.tree, 0);
        if (!w) co_return std::unexpected(w.error());
        co_return out;
      });
  ASSERT_TRUE(r) << r.error().text;
  std::vector<std::string> files;
  for (const auto& f : r->tree.files) files.push_back(f.path);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{"blobs/aaa", "blobs/bbb", "snapshots/rev1/config.json"}));
  // The four links are model.safetensors, onnx/model.onnx, dangling and to-dir. They are recorded
  // but not followed, so the dangling one is listed like the rest.
  EXPECT_EQ(r->tree.links.size(), 4u);
  EXPECT_EQ(r->tree.dirs.size(), 5u);  // blobs, blobs/dir, snapshots, rev1, onnx
  // Files count their bytes, links the length of their target, directories nothing.
  std::uint64_t links = 0;
  // The targets are 15, 18, 19 and 15 characters long, 67 together, which makes the expected size
  // 1234 + 77 + 2 + 67 = 1380.
  for (const auto& l : r->tree.links) links += l.target.size();
  EXPECT_EQ(r->size, 1234u + 77u + 2u + links);
}

}  // namespace
}  // namespace tarn::cache
