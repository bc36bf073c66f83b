// The origin client's write side: the wrappers against a scripted server (weak stability,
// short and zero counts, replies without handles, statuses), tree removal, and uploads of a
// local tree into ganesha, resumed by size.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "cache/origin/nfs/remove.hpp"
#include "cache/origin/nfs/upload.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/origin/nfs/xdr.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/fake_rpc_server.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/nfs/with_session.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace fs = std::filesystem;
using test::FakeRpcCall;
using test::FakeRpcReply;
using test::FakeRpcServer;

// The fake server records each call by RPC program and procedure number, so the counts and hooks
// below match on the pair. These are the NFSv3 numbers.
constexpr std::uint32_t kNfs = 100003;
constexpr std::uint32_t kLookup = 3, kGetattr = 1, kWrite = 7, kCreate = 8, kRemove = 12,
                        kRmdir = 13, kCommit = 21;

// Creates or rewrites "f" in the root through a session of its own. The lambda may hold `content`
// by reference because with_session hands back a finished result, so the coroutine has ended
// before the parameter goes away. The bool carries no news: failure travels as the error.
OriginResult<bool> write_file(FakeRpcServer& server, std::string content) {
  return test::with_session<bool>(server.origin(),
                                  [&](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
                                    auto r = co_await nfs_write_file(s, s.root, "f", content);
                                    if (!r) co_return std::unexpected(r.error());
                                    co_return true;
                                  });
}

// The level that counts is the one the server reports in its WRITE reply. Anything below FILE_SYNC
// may still be lost in a server crash, so it has to be followed by a COMMIT; ten bytes in pieces
// of 4, 4 and 2 give three WRITEs and, for the two weaker levels, three COMMITs.
TEST(NfsOriginWrite, WeakStabilityIsCommittedAfterEachWrite) {
  for (std::uint32_t level : {kNfsUnstable, kNfsDataSync, kNfsFileSync}) {
    SCOPED_TRACE(level);
    FakeRpcServer server;
    server.set_fsinfo(1048576, 4);  // write_size 4: ten bytes take three WRITEs
    server.set_write_reply(level);
    auto r = write_file(server, "0123456789");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(server.node(server.find(0, "f")).data, "0123456789");
    EXPECT_EQ(server.count(kNfs, kWrite), 3u);
    EXPECT_EQ(server.count(kNfs, kCommit), level == kNfsFileSync ? 0u : 3u);
  }
}

// A WRITE reply may accept fewer bytes than were sent, and the client has to go on from the
// accepted count, not from what it sent.
TEST(NfsOriginWrite, ShortCountsContinueAndZeroCountsFail) {
  FakeRpcServer server;
  // At most three bytes are accepted per call, so ten bytes leave 7, then 4, then 1, then none:
  // four WRITEs.
  server.set_write_reply(kNfsFileSync, [](std::uint32_t sent) { return sent > 3 ? 3u : sent; });
  auto r = write_file(server, "abcdefghij");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(server.node(server.find(0, "f")).data, "abcdefghij");
  EXPECT_EQ(server.count(kNfs, kWrite), 4u);

  FakeRpcServer zero;
  // A zero count makes no progress. Taken as just another short write it would be repeated without
  // end, so it has to be an error.
  zero.set_write_reply(kNfsFileSync, [](std::uint32_t) { return 0u; });
  auto z = write_file(zero, "abc");
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text, "nfs origin write: server accepted zero bytes");

  FakeRpcServer empty;
  // Empty content still has to leave a file behind: one CREATE, and no WRITE since there is
  // nothing to send.
  auto e = write_file(empty, "");
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(empty.count(kNfs, kCreate), 1u);
  EXPECT_EQ(empty.count(kNfs, kWrite), 0u);
}

// NFSv3 lets a server leave the new handle out of its CREATE and MKDIR replies. The client then
// finds the handle with a LOOKUP of the name it has just made.
TEST(NfsOriginWrite, CreateAndMkdirWithoutHandleLookTheNameUp) {
  FakeRpcServer server;
  server.set_create_returns_handle(false);
  auto r = test::with_session<bool>(
      server.origin(), [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
        auto d = co_await nfs_mkdir(s, s.root, "d");
        if (!d) co_return std::unexpected(d.error());
        // Writing below `*d` shows that the looked-up handle is the right one: with a wrong one
        // "f" would not end up inside "d".
        auto w = co_await nfs_write_file(s, *d, "f", std::string_view("xyz"));
        if (!w) co_return std::unexpected(w.error());
        co_return true;
      });
  ASSERT_TRUE(r) << r.error().text;
  // One LOOKUP for the directory "d" and one for the file "f".
  EXPECT_EQ(server.count(kNfs, kLookup), 2u);
  EXPECT_EQ(server.node(server.find(server.find(0, "d"), "f")).data, "xyz");

  // A name the server made but will not find again.
  server.set_hook([](const FakeRpcCall& c) -> std::optional<FakeRpcReply> {
    // Only LOOKUP is scripted; nullopt leaves the other calls, CREATE among them, to the server's
    // usual answers.
    if (c.program != kNfs || c.procedure != kLookup) return std::nullopt;
    FakeRpcReply r;
    // The encoder gets the XDR stream as an untyped pointer, and the zdr_ functions return nonzero
    // on success, hence the cast and the comparison.
    r.body = FakeRpcServer::encode_raw([](void* z) {
      LOOKUP3res v{};
      v.status = NFS3ERR_NOENT;
      return zdr_LOOKUP3res(static_cast<ZDR*>(z), &v) != 0;
    });
    return r;
  });
  auto lost = test::with_session<bool>(
      server.origin(), [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
        // CREATE itself succeeds but still carries no handle, as that setting stays on, and the
        // LOOKUP meant to supply it finds nothing. Without a handle the caller could not write, so
        // the create counts as failed.
        auto h = co_await nfs_create(s, s.root, "g");
        if (!h) co_return std::unexpected(h.error());
        co_return true;
      });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text, "nfs origin create g: no handle returned");
}

TEST(NfsOriginWrite, StatusTextsAndFsstat) {
  FakeRpcServer server;
  server.add_dir(0, "d");
  server.add_file(0, "f", "1");
  struct Out {
    std::vector<std::string> texts;
    NfsFsstat stat;
  };
  auto r = test::with_session<Out>(server.origin(),
                                   [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<Out>> {
                                     Out out;
                                     // Takes only results without a value. nfs_mkdir returns a
                                     // handle, so its text is pushed by hand below.
                                     auto text = [&](const OriginResult<void>& v) {
                                       out.texts.push_back(v ? "ok" : v.error().text);
                                     };
                                     // Removing a name that does not exist gives "ok", as the
                                     // wanted state is already there. The rename below is
                                     // different: its missing source is reported as NFS3ERR_NOENT.
                                     text(co_await nfs_remove(s, s.root, "missing"));
                                     auto m = co_await nfs_mkdir(s, s.root, "d");
                                     out.texts.push_back(m ? "ok" : m.error().text);
                                     text(co_await nfs_symlink(s, s.root, "f", "target"));
                                     text(co_await nfs_rename(s, s.root, "nope", s.root, "other"));
                                     text(co_await nfs_remove(s, s.root, "d"));
                                     auto st = co_await nfs_fsstat(s, s.root, "fsstat");
                                     // Two layers to test: the outer result holds a failed call,
                                     // the inner one may be empty although the call itself went
                                     // through. Only after both is `**st` valid.
                                     if (!st || !*st)
                                       co_return std::unexpected(OriginError{"fsstat failed"});
                                     out.stat = **st;
                                     co_return out;
                                   });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->texts, (std::vector<std::string>{"ok", "nfs origin mkdir d: NFS3ERR_EXIST",
                                                "nfs origin symlink f: NFS3ERR_EXIST",
                                                "nfs origin rename nope → other: NFS3ERR_NOENT",
                                                "nfs origin remove d: NFS3ERR_ISDIR"}));
  EXPECT_EQ(r->stat.tbytes, 1000u);
  EXPECT_EQ(r->stat.abytes, 500u);
  EXPECT_EQ(r->stat.afiles, 50u);
  EXPECT_EQ(r->stat.invarsec, 7u);
}

// NFS has no recursive delete and RMDIR refuses a directory that still has entries, so the tree
// must be emptied from the bottom up.
TEST(NfsOriginRemove, RemovesEntriesFirstThenTheDirectory) {
  FakeRpcServer server;
  // Nodes are addressed by the index that add_dir and add_file return; 0 is the root.
  int top = server.add_dir(0, "top");
  server.add_file(top, "a", "1");
  int sub = server.add_dir(top, "sub");
  server.add_file(sub, "b", "2");
  // The link points at its neighbour "a". It must go as an entry of its own and not be followed,
  // so "a" is removed once.
  server.add_link(top, "l", "a");
  auto remove = [&](std::string name) {
    return test::with_session<bool>(
        server.origin(), [name](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
          auto r = co_await nfs_remove_tree(s, s.root, name);
          if (!r) co_return std::unexpected(r.error());
          co_return true;
        });
  };
  auto missing = remove("nothing");
  ASSERT_TRUE(missing) << missing.error().text;
  // A missing tree is a success found out without sending a single REMOVE or RMDIR.
  EXPECT_EQ(server.count(kNfs, kRemove) + server.count(kNfs, kRmdir), 0u);

  auto r = remove("top");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(server.find(0, "top"), -1);
  std::vector<std::uint32_t> order;
  for (const auto& c : server.calls()) {
    if (c.program == kNfs && (c.procedure == kRemove || c.procedure == kRmdir)) {
      order.push_back(c.procedure);
    }
  }
  // a, then sub's b and sub itself, then l, then top.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{kRemove, kRemove, kRmdir, kRemove, kRmdir}));

  // A directory listed without attributes is taken for a file: its REMOVE fails.
  int again = server.add_dir(0, "again");
  int hidden = server.add_dir(again, "hidden");
  // Without attributes the listing does not tell what kind of entry "hidden" is. The server's
  // refusal of the REMOVE then ends the whole removal with that entry's error.
  server.node(hidden).send_attributes = false;
  auto isdir = remove("again");
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().text, "nfs origin remove hidden: NFS3ERR_ISDIR");
}

// The record lies beside the model's directory, not inside it, so emptying the directory does not
// take it along. A missing directory must not end the removal early either, or the record would
// stay behind.
TEST(NfsOriginRemove, RemovingAModelTakesItsRecordEvenWhenTheDirectoryIsGone) {
  for (bool dir_present : {true, false}) {
    SCOPED_TRACE(dir_present);
    FakeRpcServer server;
    if (dir_present) {
      int repo = server.add_dir(0, "models--org--m");
      server.add_file(repo, "f", "1");
    }
    server.add_file(0, "models--org--m.tarn.lock", "{}");
    // Another model of the same org, to show that the record is matched by the full name and not
    // by the "models--org--" prefix.
    server.add_file(0, "models--org--other.tarn.lock", "{}");
    auto r = test::with_session<bool>(
        server.origin(), [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
          auto removed = co_await remove_origin_model(s, s.root, "org/m");
          if (!removed) co_return std::unexpected(OriginError{removed.error().to_string()});
          co_return true;
        });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(server.find(0, "models--org--m"), -1);
    EXPECT_EQ(server.find(0, "models--org--m.tarn.lock"), -1);
    EXPECT_NE(server.find(0, "models--org--other.tarn.lock"), -1);
  }
}

// A resumed upload picks its starting point from the remote size. When the listing carries no
// attributes, that size has to come from a GETATTR, and if this fails too, the file is written
// anew.
TEST(NfsOriginUpload, AMissingRemoteSizeIsAskedForAndNeverTrusted) {
  test::TempDir tmp;
  test::write_text(tmp / "src" / "f", "0123456789");
  struct Case {
    const char* name;
    std::string remote;
    bool getattr_fails;
    // Expected CREATE calls: 0 when the existing file is continued, 1 when it is started over.
    std::size_t creates;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"resumed after GETATTR", "01234", false, 0},
                                   {"rewritten when GETATTR fails", "XXXXXXXXXXXXXXX", true, 1}}) {
    SCOPED_TRACE(c.name);
    FakeRpcServer server;
    int f = server.add_file(0, "f", c.remote);
    server.node(f).send_attributes = false;
    if (c.getattr_fails) {
      server.set_hook([](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
        if (call.program != kNfs || call.procedure != kGetattr) return std::nullopt;
        FakeRpcReply r;
        r.body = FakeRpcServer::encode_raw([](void* z) {
          GETATTR3res v{};
          v.status = NFS3ERR_IO;
          return zdr_GETATTR3res(static_cast<ZDR*>(z), &v) != 0;
        });
        return r;
      });
    }
    auto r = test::with_session<bool>(
        server.origin(), [&](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
          auto up = co_await upload_tree_to_origin(s, tmp / "src", s.root, nullptr, 0);
          if (!up) co_return std::unexpected(OriginError{up.error().to_string()});
          co_return true;
        });
    ASSERT_TRUE(r) << r.error().text;
    // One question per file: a failed GETATTR is not repeated, and a good answer is not asked for
    // again.
    EXPECT_EQ(server.count(kNfs, kGetattr), 1u);
    EXPECT_EQ(server.count(kNfs, kCreate), c.creates);
    EXPECT_EQ(server.node(server.find(0, "f")).data, "0123456789");
  }
}

// Uploads into ganesha, each test in its own export subdirectory.
class NfsOriginUploadGanesha : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so no test sees the members
  // below unset.
  void SetUp() override {
    if (!test::NfsPeer::shared().running()) GTEST_SKIP() << "no NFS server (ganesha) here";
    // The server is shared by the tests, so each works in a subdirectory named after itself and
    // cannot meet another's files.
    sub_ = test::NfsPeer::shared().make_subdir(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The same directory seen through the local file system, which lets a test prepare and check
    // remote files without the client under test.
    remote_ = test::NfsPeer::shared().export_dir() / sub_;
    local_ = tmp_.path() / "repo";
    fs::create_directories(local_ / "blobs");
    fs::create_directories(local_ / "snapshots" / "rev" / "onnx");
    fs::create_directories(local_ / "refs");
    test::write_text(local_ / "blobs" / "aaa", std::string(300000, 'a'));
    test::write_text(local_ / "blobs" / "bbb", "b");
    test::write_text(local_ / "blobs" / "empty", "");
    test::write_text(local_ / "refs" / "main", "rev");
    // Relative targets count from the link's own directory: two steps up from snapshots/rev, three
    // from snapshots/rev/onnx. They must arrive as this very text to work at the other end.
    fs::create_symlink("../../blobs/aaa", local_ / "snapshots" / "rev" / "model.bin");
    fs::create_symlink("../../../blobs/bbb", local_ / "snapshots" / "rev" / "onnx" / "m.onnx");
  }

  // Takes the tree to send as a parameter because the depth test uploads trees other than
  // `local_`.
  OriginResult<bool> upload(const fs::path& from) {
    return test::with_session<bool>(
        test::NfsPeer::shared().origin(sub_),
        [&](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
          auto up = co_await upload_tree_to_origin(s, from, s.root, nullptr, 0);
          if (!up) co_return std::unexpected(OriginError{up.error().to_string()});
          co_return true;
        });
  }

  // Lists the export over NFS, starting at the session's root with an empty prefix, so the paths
  // come out relative to this test's subdirectory.
  OriginResult<OriginRepoTree> walk_back() {
    return test::with_session<OriginRepoTree>(
        test::NfsPeer::shared().origin(sub_),
        [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<OriginRepoTree>> {
          OriginRepoTree tree;
          auto r = co_await walk_nfs_repo(s, s.root, "", tree, 0);
          if (!r) co_return std::unexpected(r.error());
          co_return tree;
        });
  }

  test::TempDir tmp_;
  std::string sub_;
  fs::path remote_;
  fs::path local_;
};

TEST_F(NfsOriginUploadGanesha, ArrivesIdenticalAndASecondUploadWritesNothing) {
  auto r = upload(local_);
  ASSERT_TRUE(r) << r.error().text;
  auto tree = walk_back();
  ASSERT_TRUE(tree) << tree.error().text;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& f : tree->files) files.emplace_back(f.path, f.size);
  // The walk's order is not part of what is tested, so files, links and directories are sorted
  // before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::pair<std::string, std::uint64_t>>{
                {"blobs/aaa", 300000}, {"blobs/bbb", 1}, {"blobs/empty", 0}, {"refs/main", 3}}));
  std::vector<std::pair<std::string, std::string>> links;
  for (const auto& l : tree->links) links.emplace_back(l.path, l.target);
  std::sort(links.begin(), links.end());
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{
                       {"snapshots/rev/model.bin", "../../blobs/aaa"},
                       {"snapshots/rev/onnx/m.onnx", "../../../blobs/bbb"}}));
  auto dirs = tree->dirs;
  std::sort(dirs.begin(), dirs.end());
  EXPECT_EQ(dirs, (std::vector<std::string>{"blobs", "refs", "snapshots", "snapshots/rev",
                                            "snapshots/rev/onnx"}));
  // The listing proves only names and sizes; the bytes are compared separately.
  EXPECT_EQ(test::read_text(remote_ / "blobs" / "aaa"), std::string(300000, 'a'));

  // Nothing is written again: the remote files keep their modification times.
  auto before = fs::last_write_time(remote_ / "blobs" / "aaa");
  auto again = upload(local_);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(fs::last_write_time(remote_ / "blobs" / "aaa"), before);
}

// Size alone decides: 1000 of 300000 bytes are there, so "aaa" is continued, while "bbb" has 8
// bytes against a local 1 and cannot be a prefix, so it is replaced.
TEST_F(NfsOriginUploadGanesha, ContinuesShortFilesAndRewritesLongerOnes) {
  fs::create_directories(remote_ / "blobs");
  test::write_text(remote_ / "blobs" / "aaa", std::string(1000, 'a'));
  test::write_text(remote_ / "blobs" / "bbb", "bbbbbbbb");  // longer than the local "b"
  // The test process made this file, but the upload writes it under whatever user the server maps
  // the request to. Mode 0666 keeps the result independent of that.
  ASSERT_EQ(::chmod((remote_ / "blobs" / "aaa").c_str(), 0666), 0);
  auto r = upload(local_);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(test::read_text(remote_ / "blobs" / "aaa"), std::string(300000, 'a'));
  EXPECT_EQ(test::read_text(remote_ / "blobs" / "bbb"), "b");
}

// SYMLINK fails on a name that exists, so the directory in the way has to be removed first, with
// all its contents.
TEST_F(NfsOriginUploadGanesha, ALocalLinkReplacesARemoteDirectory) {
  fs::create_directories(remote_ / "snapshots" / "rev" / "model.bin" / "deep");
  test::write_text(remote_ / "snapshots" / "rev" / "model.bin" / "deep" / "x", "x");
  auto r = upload(local_);
  ASSERT_TRUE(r) << r.error().text;
  // is_symlink looks at the entry itself and does not follow it, so a directory left in place
  // would fail here.
  EXPECT_TRUE(fs::is_symlink(remote_ / "snapshots" / "rev" / "model.bin"));
  EXPECT_EQ(fs::read_symlink(remote_ / "snapshots" / "rev" / "model.bin"), "../../blobs/aaa");
}

// The reverse of the link case: a remote file in a directory's place is not cleared away, and the
// error from MKDIR ends the upload.
TEST_F(NfsOriginUploadGanesha, ARemoteFileWhereALocalDirectoryStandsEndsTheUpload) {
  test::write_text(remote_ / "refs", "a file");
  auto r = upload(local_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "nfs origin mkdir refs: NFS3ERR_EXIST");
}

// The limit counts directories below the uploaded top, not the top itself: with 16 nested "d" the
// file still arrives, with 17 the upload fails with its own error.
TEST_F(NfsOriginUploadGanesha, SixteenLevelsPassSeventeenAreTooDeep) {
  for (int levels : {16, 17}) {
    SCOPED_TRACE(levels);
    fs::path top = tmp_.path() / ("deep" + std::to_string(levels));
    fs::path p = top;
    for (int i = 0; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    test::write_text(p / "f", "x");
    auto r = upload(top);
    if (levels == 16) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "nfs origin: local tree too deep");
    }
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, so an upload that treated it
// as a file could hang. It is left out, and the rest of the tree still counts as a success.
TEST_F(NfsOriginUploadGanesha, SkipsAFifoWithAWarning) {
  test::LogCapture logs(tmp_);
  ASSERT_EQ(::mkfifo((local_ / "pipe").c_str(), 0644), 0);
  auto r = upload(local_);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(fs::exists(remote_ / "pipe"));
  EXPECT_TRUE(
      logs.contains("nfs origin upload: skipping an entry that is not a directory, link or file"));
  // The warning must also name the skipped path, or nobody could tell which entry is absent from
  // the origin.
  EXPECT_TRUE(logs.contains((local_ / "pipe").string()));
}

TEST_F(NfsOriginUploadGanesha, RemovesAnUploadedTree) {
  ASSERT_TRUE(upload(local_));
  auto r =
      test::with_session<bool>(test::NfsPeer::shared().origin(sub_),
                               [](NfsOriginSession& s) -> rt::Awaitable<OriginResult<bool>> {
                                 // "blobs" goes first, which leaves the links in "snapshots"
                                 // dangling; that must not matter to their removal. "gone" never
                                 // existed and has to pass as well.
                                 for (const char* name : {"blobs", "snapshots", "refs", "gone"}) {
                                   auto removed = co_await nfs_remove_tree(s, s.root, name);
                                   if (!removed) co_return std::unexpected(removed.error());
                                 }
                                 co_return true;
                               });
  ASSERT_TRUE(r) << r.error().text;
  // The session's root is this directory itself. It is not among the names removed, so it must
  // still exist, and be empty.
  EXPECT_TRUE(fs::is_empty(remote_));
}

}  // namespace
}  // namespace tarn::cache
