// A model's whole repository fetched from an NFS export served by ganesha on loopback: the
// whole tree (files, directories, links) moved into place; a staging directory of the same
// revision resumed without reading its bytes again, and one already holding every file ended
// without reading any; one of another revision, or without its identity, discarded; an
// oversized partial restarted; the reader chosen by the bytes left; the lookup failures
// after three attempts; names that are no plain path component.
#include "staging/nfs_fetch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/nfs/rpc_proxy.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging::nfs_fetch_tests {

namespace hf = cache::hub_fixture;
using Progress = cache::CopyProgressKind;
using namespace std::chrono_literals;

// The listing rewrite further down matches on these two RPC numbers, so it touches READDIRPLUS
// replies of NFSv3 and passes every other reply through unchanged.
constexpr std::uint32_t kNfsProgram = 100003;
constexpr std::uint32_t kNfsReaddirplus = 17;

// The bytes depend on their offset, so a part written in the wrong place shows up in a comparison.
// With i * 131 alone they would repeat after 256 bytes; i / 997 changes that. For seed 1, byte 0
// is 7, byte 1 is 138 and byte 997 is 55. Shifting by 1 MiB adds 1051 or 1052 to the quotient, 27
// or 28 modulo 256, so no byte equals the one 1 MiB further on.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 997) & 0xff);
  return s;
}

// What the fetch reported, in order.
struct Recorder {
  // Guards both lists, since the callbacks that fill them are called from inside the fetch while
  // other copies may be running.
  std::mutex m;
  std::vector<std::pair<Progress, std::uint64_t>> events;
  // One entry for each call of on_reader: the path within the repository and the reader chosen for
  // it. It stays empty when no file needs reading.
  std::vector<std::pair<std::string, NfsFileReader>> readers;

  // The returned function keeps a pointer to this recorder, so the recorder must outlive the fetch
  // that was given it.
  cache::CopyProgressSink sink() {
    return [this](Progress k, std::uint64_t n) {
      std::lock_guard l(m);
      events.emplace_back(k, n);
    };
  }
  std::uint64_t sum(Progress k) {
    std::lock_guard l(m);
    std::uint64_t total = 0;
    for (const auto& [kind, n] : events) {
      if (kind == k) total += n;
    }
    return total;
  }
  // Counts events, not bytes, so a report of 0 bytes counts here while it adds nothing to sum().
  std::size_t count(Progress k) {
    std::lock_guard l(m);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [k](const auto& e) { return e.first == k; }));
  }
};

class NfsRepoFetch : public ::testing::Test {
 protected:
  // The server is shared by the tests of the process, so each test gets a subdirectory of its own
  // in the export. Where no server runs, the skip leaves sub_ and origin_ unset and the test body
  // does not run.
  void SetUp() override {
    if (!peer().running()) GTEST_SKIP() << "no NFS server (ganesha) here";
    sub_ = peer().make_subdir("nfs-fetch");
    origin_ = peer().origin(sub_);
  }
  static test::NfsPeer& peer() { return test::NfsPeer::shared(); }
  // The export as seen on the local disk. Tests build the origin's repository here directly, while
  // the fetch reads the same files over NFS.
  fs::path origin_hub() const { return peer().export_dir() / sub_ / "hub"; }
  fs::path dest() const { return tmp_ / "cache" / "hub" / cache::repo_dir_name("org/model"); }
  // Asks the code under test for the path, so files staged by a test lie where the fetch looks for
  // them.
  fs::path staging() const { return nfs_repo_staging_dir(dest()); }

  // Runs one fetch to its end without a rate limit, reporting into rec_. The recorder is not
  // cleared here, so a test that fetches more than once must clear the lists it checks between the
  // calls.
  std::expected<void, cache::CacheCopyError> fetch() {
    NfsRepoFetchSettings settings;
    // Keeps the failing cases fast, as they go through every attempt.
    settings.retry_pause = 1ms;
    settings.on_reader = [this](const std::string& path, NfsFileReader r) {
      std::lock_guard l(rec_.m);
      rec_.readers.emplace_back(path, r);
    };
    return test::run(
        fetch_nfs_repo(origin_, "org/model", dest(), rec_.sink(), nullptr, std::move(settings)), 4);
  }
  // Stages a file as an earlier call would have left it.
  void stage(const std::string& rel, const std::string& bytes) {
    // The parent must exist before the write; this also makes the staging directory itself on
    // first use.
    fs::create_directories((staging() / rel).parent_path());
    test::write_text(staging() / rel, bytes);
  }
  // Without this file, or with another revision in it, the fetch discards what is staged. Every
  // test that expects a resume must therefore call it with the origin's revision.
  void stage_identity(const std::string& revision) {
    stage(std::string(cache::kStagingIdentityFile), revision + "\n");
  }

  test::TempDir tmp_;
  std::string sub_;
  manifest::SharedOrigin::Nfs origin_;
  Recorder rec_;
};

TEST_F(NfsRepoFetch, TheWholeTreeIsMovedIntoPlace) {
  const std::string rev = hf::revision_of(1);
  const std::string weights = pattern(300 * 1024 + 7, 1);
  // Blobs are numbered in the order of this list: config.json becomes a link to blobs/0 and
  // w/model.bin a link to blobs/1.
  const fs::path repo = hf::make_repo(origin_hub(), "org/model", rev,
                                      {{"config.json", "{}"}, {"w/model.bin", weights}});
  // An empty file and an empty directory carry no bytes, so they show that the tree is recreated
  // and not only the content that was read.
  test::write_text(repo / "blobs" / "empty", "");
  fs::create_directories(repo / ".no_exist" / rev);
  // An older destination is replaced whole.
  fs::create_directories(dest() / "old");

  auto got = fetch();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(dest() / "old"));
  EXPECT_FALSE(fs::exists(dest() / cache::kStagingIdentityFile));
  EXPECT_EQ(test::read_text(dest() / "refs" / "main"), rev + "\n");
  EXPECT_EQ(test::read_text(dest() / "snapshots" / rev / "w" / "model.bin"), weights);
  EXPECT_EQ(fs::read_symlink(dest() / "snapshots" / rev / "config.json"), "../../blobs/0");
  EXPECT_TRUE(fs::is_symlink(dest() / "snapshots" / rev / "w" / "model.bin"));
  EXPECT_TRUE(fs::is_regular_file(dest() / "blobs" / "empty"));
  EXPECT_TRUE(fs::is_directory(dest() / ".no_exist" / rev));
  EXPECT_EQ(rec_.sum(Progress::AlreadyPresent), 0u);
  // The bytes already present are reported once even when there are none, hence one event with a
  // sum of 0.
  EXPECT_EQ(rec_.count(Progress::AlreadyPresent), 1u);
  // Both blobs plus refs/main with its newline. Links and the empty blob add nothing, and the 2 is
  // the length of "{}".
  EXPECT_EQ(rec_.sum(Progress::Added), weights.size() + 2 + (rev.size() + 1));
  EXPECT_EQ(rec_.count(Progress::Reset), 0u);
}

// A staging that claimed the name while no folder held it: a folder another tool makes
// during the fetch is refused at publication and stays as it is, with no record beside it.
TEST_F(NfsRepoFetch, AClaimedNameRefusesAFolderMadeDuringTheFetch) {
  const std::string rev = hf::revision_of(3);
  hf::make_repo(origin_hub(), "org/model", rev, {{"w.bin", pattern(64 * 1024, 3)}});
  // Only the parent is made: the claim has to be taken while the model's own folder does not
  // exist.
  fs::create_directories(dest().parent_path());
  auto claim = cache::RepoClaim::take(dest(), "{}");
  NfsRepoFetchSettings settings;
  settings.retry_pause = 1ms;
  // This callback runs once the fetch is under way, after the claim and before publication, which
  // is the moment the other tool's folder has to appear. The existence check keeps a later file's
  // call from writing it again.
  settings.on_reader = [this](const std::string&, NfsFileReader) {
    if (!fs::exists(dest())) test::write_text(dest() / "snapshots/userrev/user.bin", "mine");
  };
  // Publication goes through the claim instead of the default move. The lambda holds its own copy
  // of the handle, and the test still uses its own afterwards to release the claim.
  settings.place = [claim](const fs::path& staged, const std::optional<cache::InodeId>& built) {
    return claim->put_tree(staged, *cache::FsOps::real(), built);
  };
  auto got = test::run(
      fetch_nfs_repo(origin_, "org/model", dest(), rec_.sink(), nullptr, std::move(settings)), 4);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), cache::kNotOwnedText);
  // Released first, so the check for a record below sees what remains once the claim has ended.
  claim->release();
  EXPECT_EQ(test::read_text(dest() / "snapshots/userrev/user.bin"), "mine");
  // No part of the fetched tree was merged into the other tool's folder.
  EXPECT_FALSE(fs::exists(dest() / "refs"));
  EXPECT_FALSE(cache::has_repo_lock(dest()));
  EXPECT_FALSE(fs::exists(staging())) << "the refused tree, which nothing resumes, is left";
}

TEST_F(NfsRepoFetch, AStagingDirectoryOfTheSameRevisionIsResumedWithoutReadingItAgain) {
  const std::string rev = hf::revision_of(2);
  const std::string weights = pattern(200 * 1024, 2);
  hf::make_repo(origin_hub(), "org/model", rev,
                {{"config.json", "{\"a\":1}"}, {"model.bin", weights}});
  // Staged bytes that differ from the origin's: had they been read again, they would not be
  // there after the fetch.
  stage_identity(rev);
  // Seven bytes, as long as {"a":1} at the origin, so the file passes as complete by its size and
  // is not fetched.
  stage("blobs/0", "XXXXXXX");
  // A partial of 1000 out of 204800 bytes: the fetch continues at offset 1000 and adds the
  // remaining 203800, leaving the Y's in front.
  stage("blobs/1", std::string(1000, 'Y'));
  // A file and a link where the origin has links: both replaced.
  stage("snapshots/" + rev + "/config.json", "plain file");
  fs::create_symlink("/etc/hostname", staging() / "snapshots" / rev / "model.bin");

  auto got = fetch();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(test::read_text(dest() / "blobs" / "0"), "XXXXXXX");
  EXPECT_EQ(test::read_text(dest() / "blobs" / "1"), std::string(1000, 'Y') + weights.substr(1000));
  EXPECT_EQ(fs::read_symlink(dest() / "snapshots" / rev / "config.json"), "../../blobs/0");
  EXPECT_EQ(fs::read_symlink(dest() / "snapshots" / rev / "model.bin"), "../../blobs/1");
  EXPECT_EQ(rec_.sum(Progress::AlreadyPresent), 7u + 1000u);
  // The rest of blobs/1 and the whole of refs/main, which was not staged.
  EXPECT_EQ(rec_.sum(Progress::Added), weights.size() - 1000 + rev.size() + 1);
  EXPECT_EQ(rec_.count(Progress::Reset), 0u);
}

TEST_F(NfsRepoFetch, AStagingDirectoryHoldingEveryFileEndsWithoutReadingAny) {
  // Nothing is left to read, so each copy ends without waiting: the first worker may take
  // and finish every file before the others are spawned. The fetch must still end.
  const std::string rev = hf::revision_of(7);
  hf::make_repo(origin_hub(), "org/model", rev,
                {{"config.json", "{}"}, {"a.bin", "aaaa"}, {"b.bin", "bbbbbbbb"}});
  stage_identity(rev);
  // refs/main counts as a file to fetch like the blobs, so it has to be staged too or one read
  // would remain.
  stage("refs/main", rev + "\n");
  stage("blobs/0", "{}");
  stage("blobs/1", "aaaa");
  stage("blobs/2", "bbbbbbbb");

  auto got = fetch();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(test::read_text(dest() / "blobs" / "2"), "bbbbbbbb");
  EXPECT_EQ(fs::read_symlink(dest() / "snapshots" / rev / "b.bin"), "../../blobs/2");
  // refs/main with its newline, then the three blobs of 2, 4 and 8 bytes. The identity file is not
  // counted.
  EXPECT_EQ(rec_.sum(Progress::AlreadyPresent), rev.size() + 1 + 2 + 4 + 8);
  EXPECT_EQ(rec_.count(Progress::Added), 0u);
  EXPECT_TRUE(rec_.readers.empty());
}

TEST_F(NfsRepoFetch, AStagingDirectoryOfAnotherRevisionOrWithoutIdentityIsDiscarded) {
  struct Case {
    const char* name;
    std::optional<std::string> identity;
  };
  const std::string rev = hf::revision_of(3);
  const std::string weights = pattern(64 * 1024, 3);
  hf::make_repo(origin_hub(), "org/model", rev, {{"model.bin", weights}});
  const std::vector<Case> cases = {{"another revision", hf::revision_of(4)}, {"no identity", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec_.events.clear();
    fs::remove_all(dest());
    // Shorter than the origin's 65536 bytes, so if it were wrongly accepted it would be resumed,
    // and the result would begin with Z's and report 500 bytes as present.
    stage("blobs/0", std::string(500, 'Z'));
    stage("leftover.bin", "stale");
    if (c.identity) stage_identity(*c.identity);

    auto got = fetch();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(test::read_text(dest() / "blobs" / "0"), weights);
    EXPECT_FALSE(fs::exists(dest() / "leftover.bin"));
    // One Reset tells the receiver that the staged tree was dropped as a whole. A staging that is
    // resumed reports none.
    EXPECT_EQ(rec_.count(Progress::Reset), 1u);
    EXPECT_EQ(rec_.sum(Progress::AlreadyPresent), 0u);
  }
}

TEST_F(NfsRepoFetch, AnOversizedPartialIsCopiedAgainFromTheStart) {
  const std::string rev = hf::revision_of(5);
  const std::string weights = pattern(10 * 1024, 5);
  hf::make_repo(origin_hub(), "org/model", rev, {{"model.bin", weights}});
  stage_identity(rev);
  // Four bytes too long: 10244 staged against 10240 at the origin. A size above the origin's
  // cannot be a prefix of the file, so nothing of it is kept.
  stage("blobs/0", weights + "tail");

  auto got = fetch();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(test::read_text(dest() / "blobs" / "0"), weights);
  // Counted once as present (up to its size), withdrawn, then copied again.
  EXPECT_EQ(rec_.sum(Progress::AlreadyPresent), weights.size());
  EXPECT_EQ(rec_.sum(Progress::Retracted), weights.size());
  // A lower bound, because refs/main is added as well.
  EXPECT_GE(rec_.sum(Progress::Added), weights.size());
}

TEST_F(NfsRepoFetch, EightMebibytesLeftAreReadInStripesOneByteLessInSequence) {
  struct Case {
    std::size_t staged;
    NfsFileReader reader;
  };
  constexpr std::size_t kExtra = 4096;
  const std::string weights = pattern((8u << 20) + kExtra, 6);
  unsigned n = 10;
  // The file is 8392704 bytes long. With 4096 staged, exactly 8388608 are left and it is read in
  // stripes; with 4097 staged, 8388607 are left and it is read in sequence.
  const std::vector<Case> cases = {{kExtra, NfsFileReader::Striped},
                                   {kExtra + 1, NfsFileReader::Sequential}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.staged);
    const std::string rev = hf::revision_of(++n);
    fs::remove_all(origin_hub());
    fs::remove_all(dest());
    hf::make_repo(origin_hub(), "org/model", rev, {{"model.bin", weights}});
    rec_.readers.clear();
    stage_identity(rev);
    // A true prefix of the file, so the comparison with the whole content also proves that the
    // chosen reader started at the right offset.
    stage("blobs/0", weights.substr(0, c.staged));

    auto got = fetch();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(test::read_text(dest() / "blobs" / "0"), weights);
    std::vector<NfsFileReader> blob_readers;
    // refs/main gets a reader too, so the list is narrowed to the blob. Comparing with a list of
    // one also shows that the blob's reader was chosen only once.
    for (const auto& [path, reader] : rec_.readers) {
      if (path == "blobs/0") blob_readers.push_back(reader);
    }
    EXPECT_EQ(blob_readers, std::vector<NfsFileReader>{c.reader});
  }
}

TEST_F(NfsRepoFetch, AnAbandonedFetchLeavesItsBytesForTheNextCall) {
  const std::string rev = hf::revision_of(30);
  const std::string weights = pattern(6u << 20, 30);
  hf::make_repo(origin_hub(), "org/model", rev, {{"model.bin", weights}});
  // Paced at 4 MiB/s and abandoned once its first bytes are staged.
  test::run(
      [this]() -> rt::Awaitable<void> {
        // At this rate the 6 MiB take more than a second, which leaves time to abort between the
        // first staged byte and the last.
        auto limiter = std::make_shared<cache::TransferRateLimiter>(std::uint64_t{4u << 20});
        auto task =
            rt::spawn(fetch_nfs_repo(origin_, "org/model", dest(), nullptr, std::move(limiter)));
        const fs::path partial = staging() / "blobs" / "0";
        std::error_code ec;
        auto started = [&] {
          // The file may not exist yet. file_size then sets ec and returns the largest value, so
          // ec has to be tested before n.
          const auto n = fs::file_size(partial, ec);
          return !ec && n > 0;
        };
        // Waits about a minute at most; if nothing was staged by then, the assertions after the
        // run fail.
        for (int i = 0; i < 6000 && !started(); ++i) co_await rt::sleep(10ms);
        // Joining matters as much as aborting: the sizes measured below must not change under a
        // copy that is still running.
        co_await task.abort_and_join();
      }(),
      4);
  ASSERT_TRUE(fs::exists(staging() / "blobs" / "0"));
  const auto staged = fs::file_size(staging() / "blobs" / "0");
  EXPECT_GT(staged, 0u);
  EXPECT_LT(staged, weights.size());
  // Other files, such as refs/main, may have been staged before the abort, so the expected sum is
  // taken from the disk and not from the blob alone. is_regular_file follows links, so the sum
  // relies on no snapshot link to a blob standing in the staging yet.
  std::uintmax_t staged_total = 0;
  for (const auto& e : fs::recursive_directory_iterator(staging())) {
    if (e.is_regular_file() && e.path().filename() != cache::kStagingIdentityFile)
      staged_total += e.file_size();
  }

  auto got = fetch();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(test::read_text(dest() / "blobs" / "0"), weights);
  EXPECT_EQ(rec_.sum(Progress::AlreadyPresent), staged_total);
}

TEST_F(NfsRepoFetch, AMissingHubRepositoryOrRevisionFailsEveryAttempt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& hub)> make;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no hub", [](const fs::path&) {}, "nfs origin: hub dir not found"},
      {"no repository", [](const fs::path& hub) { fs::create_directories(hub / "models--x--y"); },
       "nfs origin: repo models--org--model not found"},
      {"no revision",
       [](const fs::path& hub) {
         test::write_text(hub / "models--org--model" / "refs" / "main", "not-a-revision\n");
       },
       "nfs origin: repo models--org--model has no valid revision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh subdirectory, so nothing an earlier case made at the origin can
    // satisfy this one's lookup.
    sub_ = peer().make_subdir("nfs-fetch-missing");
    origin_ = peer().origin(sub_);
    fs::create_directories(peer().export_dir() / sub_);
    c.make(origin_hub());
    test::TempDir logs;
    test::LogCapture capture(logs);

    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              "nfs origin: whole-repo fetch failed after 3 attempts: " + c.text);
    EXPECT_EQ(got.error().io_kind(), health::ErrorReportKind::StorageOrigin);
    // Three attempts have two interruptions between them; the last failure is returned to the
    // caller instead.
    EXPECT_EQ(capture.count(kNfsRepoFetchInterrupted), 2u);
    EXPECT_TRUE(capture.contains(R"("attempt":3)"));
    EXPECT_FALSE(fs::exists(dest()));
  }
}

TEST_F(NfsRepoFetch, NamesThatAreNoPlainComponentNeverReachTheLocalTree) {
  // The server's listing is rewritten so that a file and a directory are named with a "/":
  // joined to the staging directory they would reach beside it.
  const std::string rev = hf::revision_of(20);
  const fs::path repo = hf::make_repo(origin_hub(), "org/model", rev, {{"config.json", "{}"}});
  test::write_text(repo / "up_f", "file");
  test::write_text(repo / "up_d" / "inner", "in a directory");
  test::RpcProxy proxy(
      peer().state().nfs_port,
      [](const test::RpcProxyCall&) { return test::RpcProxy::Verdict::Forward; },
      [](std::uint32_t program, std::uint32_t procedure, std::string& reply) {
        // Only listings are changed. Lookups and reads keep the real names.
        if (program != kNfsProgram || procedure != kNfsReaddirplus) return;
        for (std::string_view name : {"up_f", "up_d"}) {
          for (auto at = reply.find(name); at != std::string::npos; at = reply.find(name, at)) {
            // Turns up_f into up/f and up_d into up/d. The length stays the same, so the encoded
            // reply remains well formed, and the changed name no longer matches, so the search
            // moves on.
            reply[at + 2] = '/';
          }
        }
      });
  // Only the NFS port is redirected to the proxy, which forwards every call to the real server.
  origin_.nfs_port = proxy.port();
  test::TempDir logs;
  test::LogCapture capture(logs);

  auto got = fetch();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(fs::read_symlink(dest() / "snapshots" / rev / "config.json"), "../../blobs/0");
  EXPECT_FALSE(fs::exists(dest() / "up"));
  EXPECT_FALSE(fs::exists(dest().parent_path() / "up"));
  // The real name must be missing as well: had the rewrite not taken effect, the file would have
  // been fetched under it.
  EXPECT_FALSE(fs::exists(dest() / "up_f"));
  EXPECT_TRUE(capture.contains("skipping directory entries whose names are not plain"));
}

TEST_F(NfsRepoFetch, ALinkLeftInTheStagingDirectoryIsNeverFollowed) {
  const std::string rev = hf::revision_of(21);
  hf::make_repo(origin_hub(), "org/model", rev, {{"model.bin", "weights"}});
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Makes the staging directory in which the link is created, and has it accepted for resuming;
  // otherwise it would be discarded together with the link.
  stage_identity(rev);
  fs::create_symlink(elsewhere, staging() / "blobs");

  auto got = fetch();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with(
      "nfs origin: whole-repo fetch failed after 3 attempts: create dir: "))
      << got.error().to_string();
  // Nothing was written through the link in any of the three attempts.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(dest()));
}

// Works on trees built by hand, so it needs no server and is not skipped without one.
TEST(NfsRepoWalkPaths, EveryWalkedPathMustBeCanonicalAndRelative) {
  struct Case {
    cache::OriginRepoTree tree;
    std::optional<std::string> failure;
  };
  auto file = [](std::string p) { return cache::OriginRepoFile{std::move(p), {}, 1}; };
  // The target is absolute on purpose: the first case passes with it, so the check covers where a
  // link lies and not where it points.
  auto link = [](std::string p) { return cache::OriginRepoLink{std::move(p), "/anywhere"}; };
  // Each failing tree has a single bad path, so the text also shows which list it came from.
  // "a//b" would stay inside the tree but is refused for not being canonical, and an empty path is
  // refused too.
  const std::vector<Case> cases = {
      {{{"refs", "snapshots/r"}, {file("refs/main")}, {link("snapshots/r/x")}}, std::nullopt},
      {{{"a/../.."}, {}, {}}, "invalid origin directory path: expected a canonical relative path"},
      {{{}, {file("/etc/passwd")}, {}},
       "invalid origin file path: expected a canonical relative path"},
      {{{}, {file("a//b")}, {}}, "invalid origin file path: expected a canonical relative path"},
      {{{}, {}, {link("../x")}}, "invalid origin link path: expected a canonical relative path"},
      {{{}, {}, {link("")}}, "invalid origin link path: expected a canonical relative path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_walked_paths(c.tree), c.failure);
  }
}

}  // namespace tarn::staging::nfs_fetch_tests
