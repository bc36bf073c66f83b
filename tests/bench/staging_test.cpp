// Prompt corpora and the bench harness staged for a run: found locally, fetched from a
// loopback release endpoint, checked by digest or by a minisign signature.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "bench/artifacts.hpp"
#include "core/sha256.hpp"
#include "selfupdate/minisign_fixture.hpp"
#include "support/file_server/file_server.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::bench {
namespace {

namespace fs = std::filesystem;

// Forty hex digits stand in the commit part of both build ids below, so the two ids differ only in
// the digits before the hyphen.
constexpr std::string_view kCommit = "0123456789abcdef0123456789abcdef01234567";
// The leading digits put this id above kOlderBuild. The fixtures give it to the context as the
// worker's own build and sign with it by default; the downgrade test signs with kOlderBuild
// instead.
const std::string kWorkerBuild = "20261212101010-" + std::string(kCommit);
const std::string kOlderBuild = "20250101000000-" + std::string(kCommit);

// The environment each staging test starts from: nothing set but what the test sets.
struct CleanBenchEnv {
  // Tests override these variables with ScopedEnv objects of their own. Those are locals, so they
  // are destroyed before this fixture member and the overrides unwind in reverse order.
  test::ScopedEnv bin{"TARN_BENCH_BIN", std::nullopt};
  test::ScopedEnv dir{"TARN_BENCH_DIR", std::nullopt};
  test::ScopedEnv sig{"TARN_BENCH_SIG", std::nullopt};
  test::ScopedEnv exec{"TARN_BENCH_EXEC_DIR", std::nullopt};
  test::ScopedEnv corpus{"TARN_BENCH_CORPUS_DIR", std::nullopt};
  test::ScopedEnv release{"TARN_CONTROLLER_RELEASE_URL", std::nullopt};
};

// A test puts bytes behind the loopback endpoint with serve(), points the environment at server_
// and root_, calls stage(), and then uses requests() to tell a download from a local hit. The
// release URL and the corpus directory stay unset until a test sets them, so a test that sets
// neither exercises the fallback paths.
class CorpusStaging : public ::testing::Test {
 protected:
  // The server is built from served_.path(), so served_ has to stay declared before server_:
  // members are initialised in declaration order, whatever the initialiser list says.
  CorpusStaging() : server_(served_.path()) {
    ctx_.runtime_dir = runtime_.path();
    ctx_.build_id = kWorkerBuild;
  }

  // A corpus served by the release endpoint; its digest.
  std::string serve(const std::string& profile, const std::string& text) {
    // The relative path must stay in step with the URL path counted in requests(); if they drift
    // apart, the counts read 0 while downloads still happen.
    test::write_text(served_ / ("corpus/" + profile + ".jsonl"), text);
    // The digest comes from the text in memory, not from the served file, so the expected value
    // does not depend on the code under test.
    return core::sha256_hex(text);
  }

  // Runs the asynchronous staging to its end and hands back either the directory holding the
  // corpus or the error text. The spec is the expected digest followed by an optional size.
  std::expected<fs::path, std::string> stage(const std::string& profile, CorpusSpec spec) {
    return test::run(stage_prompt_corpus(profile, std::move(spec), ctx_));
  }

  // Counts requests by URL path, so files served under other names do not disturb the figure.
  std::size_t requests(const std::string& profile) const {
    return server_.requests("/corpus/" + profile + ".jsonl");
  }

  CleanBenchEnv env_;
  test::TempDir served_;
  test::TempDir runtime_;
  test::TempDir root_;
  test::FileServer server_;
  BenchContext ctx_;
};

// The cast to unsigned char comes first because std::toupper has undefined behaviour for a
// negative char value.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(CorpusStaging, DownloadsChecksStoresAndThenFindsItLocally) {
  const std::string digest = serve("chat_short", "{\"prompt\":\"hi\"}\n");
  test::ScopedEnv release("TARN_CONTROLLER_RELEASE_URL", server_.url("/"));
  test::ScopedEnv root("TARN_BENCH_CORPUS_DIR", root_.path().string());
  // The digest is sent in upper case with a trailing newline and is still accepted. The directory
  // checked next is named from the lower-case form, so staging has to normalise the digest before
  // it uses it.
  auto dir = stage("chat_short", {upper(digest) + "\n", std::nullopt});
  ASSERT_TRUE(dir) << dir.error();
  // The corpus directory is named by the first 16 of the digest's 64 hex digits, and the file
  // inside it by the profile.
  EXPECT_EQ(*dir, root_.path() / digest.substr(0, 16));
  EXPECT_EQ(test::read_text(*dir / "chat_short.jsonl"), "{\"prompt\":\"hi\"}\n");
  EXPECT_EQ(requests("chat_short"), 1u);
  // The listing has to hold the corpus file alone, which also catches a partial or temporary file
  // left behind by the download.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"chat_short.jsonl"}));

  // The same digest in its plain form must resolve to the same directory. The request count
  // staying at 1 shows that the second call was answered from disk.
  auto again = stage("chat_short", {digest, std::nullopt});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *dir);
  EXPECT_EQ(requests("chat_short"), 1u);
}

TEST_F(CorpusStaging, AHitUnderTheRuntimeDirectoryNeedsNoRequest) {
  // The text contains this fixture's own runtime path, which ties its digest, and so the directory
  // looked up, to this test rather than to a corpus already on the machine.
  const std::string text = "{\"unique\":\"" + runtime_.path().string() + "\"}\n";
  const std::string digest = core::sha256_hex(text);
  // TARN_BENCH_CORPUS_DIR is unset here, so the copy is placed under prompt-corpus in the runtime
  // directory, by the same 16-digit rule as a downloaded one.
  test::write_text(runtime_.path() / "prompt-corpus" / digest.substr(0, 16) / "p1.jsonl", text);
  test::ScopedEnv release("TARN_CONTROLLER_RELEASE_URL", server_.url("/"));
  // The size given, 3, is well below the length of the text, and the local copy is still expected
  // to be taken. Nothing named p1 is served, so a missed lookup would show up as a request and an
  // error.
  auto dir = stage("p1", {digest, 3});
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, runtime_.path() / "prompt-corpus" / digest.substr(0, 16));
  EXPECT_EQ(requests("p1"), 0u);
}

TEST_F(CorpusStaging, RefusesBadDigestsNamesAndDivergentDownloads) {
  const std::string digest = serve("p", "served bytes");
  // A well-formed digest of text that is never served: it passes the format check and can then
  // fail only at the lookup or at the comparison after the download.
  const std::string other = core::sha256_hex("what the controller expects");
  test::ScopedEnv root("TARN_BENCH_CORPUS_DIR", root_.path().string());
  struct Case {
    std::string profile;
    std::string sha;
    bool with_release;
    std::string error;
  };
  // The first two rows break the digest format in different ways: 63 digits, then 64 characters
  // ending in a non-hex g. The next two pair a valid digest with a bad name, one with capitals and
  // one empty. The last two share a valid but unmatched digest, and the endpoint decides whether
  // the error is a hash mismatch or a missing source.
  const std::vector<Case> cases{
      {"p", digest.substr(1), true,
       "controller sent a malformed corpus sha256 (" + digest.substr(1) + ")"},
      {"p", std::string(63, 'a') + "g", true,
       "controller sent a malformed corpus sha256 (" + std::string(63, 'a') + "g)"},
      {"Bad-Name", digest, true, "invalid corpus profile name (Bad-Name)"},
      {"", digest, true, "invalid corpus profile name ()"},
      {"p", other, true,
       "corpus p.jsonl download hash mismatch (expected " + other + ", got " + digest +
           ") — refusing to bench on a divergent corpus"},
      {"p", other, false,
       "corpus p.jsonl not staged locally and no controller release endpoint to fetch it from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The optional lives for one iteration, so a release URL set for one row is gone before the
    // next; the last row depends on having none.
    std::optional<test::ScopedEnv> release;
    if (c.with_release) release.emplace("TARN_CONTROLLER_RELEASE_URL", server_.url("/"));
    auto got = stage(c.profile, {c.sha, std::nullopt});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Bytes that failed the check must not be left under the expected digest's name, where a later
  // lookup would find them.
  EXPECT_FALSE(fs::exists(root_.path() / other.substr(0, 16) / "p.jsonl"));
}

TEST_F(CorpusStaging, ADownloadPastTheGivenSizeFails) {
  const std::string digest = serve("big", std::string(100, 'x'));
  test::ScopedEnv release("TARN_CONTROLLER_RELEASE_URL", server_.url("/"));
  test::ScopedEnv root("TARN_BENCH_CORPUS_DIR", root_.path().string());
  // 100 bytes are served under their correct digest against a given size of 10, so the size is the
  // only thing that can make this fail.
  auto got = stage("big", {digest, 10});
  ASSERT_FALSE(got);
  EXPECT_FALSE(fs::exists(root_.path() / digest.substr(0, 16) / "big.jsonl"));
}

// The size the controller gives caps the download and the local read; past 1 GiB it is
// refused before anything is looked up or fetched.
TEST_F(CorpusStaging, ASizeAbove1GiBIsRefusedBeforeAnyDownload) {
  const std::string digest = serve("huge", "{\"prompt\":\"x\"}\n");
  test::ScopedEnv release("TARN_CONTROLLER_RELEASE_URL", server_.url("/"));
  test::ScopedEnv root("TARN_BENCH_CORPUS_DIR", root_.path().string());
  struct Case {
    std::uint64_t size;
    std::string error;
  };
  // The first row is one byte past the limit. The second is the largest value the field holds,
  // where adding 1 to the size before comparing would wrap to 0 and let it through.
  const std::vector<Case> cases{
      {kMaxCorpusSize + 1, "bench corpus too large: 1073741825 bytes (limit 1073741824)"},
      {UINT64_MAX, "bench corpus too large: 18446744073709551615 bytes (limit 1073741824)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto got = stage("huge", {digest, c.size});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // Zero requests after both refusals shows that the size is judged before the endpoint is
  // contacted.
  EXPECT_EQ(requests("huge"), 0u);
  // The limit itself is allowed. The served text is only a few bytes long, so the size acts as an
  // upper bound and not as an exact length.
  auto at_limit = stage("huge", {digest, kMaxCorpusSize});
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(requests("huge"), 1u);
}

// Tests write a harness and its signature with signed_file(), choose its source through the
// environment, and call stage(), which also checks the returned descriptor. The copies land in
// exec_ once TARN_BENCH_EXEC_DIR names it.
class HarnessStaging : public ::testing::Test {
 protected:
  // The directory for copies is set to mode 0700 because staging refuses one that others can write
  // to, as CopiesOnlyWhereNobodyElseCanWrite shows.
  HarnessStaging() : server_(served_.path()), key_(test::build_tree_release_key()) {
    ctx_.runtime_dir = runtime_.path();
    ctx_.build_id = kWorkerBuild;
    ::chmod(exec_.path().c_str(), 0700);
  }

  // Writes the file and signs it for `build` (with `key`, or the release key).
  void signed_file(const fs::path& path, const std::string& content,
                   const std::string& build = kWorkerBuild,
                   const std::optional<test::MinisignKey>& key = std::nullopt) {
    test::write_text(path, content);
    // The signed text names the build, which is how a correctly signed harness can still be
    // refused as older than the worker. ASSERT_FALSE leaves this helper only, not the calling
    // test, and needs the void return type.
    ASSERT_FALSE(test::minisign_sign(key.value_or(key_), path, "tarnwell-bench@" + build).empty());
  }

  // The copy's path; the descriptor handed with it must be a read-only one of that file.
  std::expected<fs::path, std::string> stage(std::optional<std::string> key) {
    auto staged = test::run(stage_bench_harness(std::move(key), ctx_));
    if (!staged) return std::unexpected(std::move(staged.error()));
    struct stat by_fd {
    }, by_path{};
    EXPECT_EQ(::fstat(staged->fd.get(), &by_fd), 0);
    EXPECT_EQ(::stat(staged->path.c_str(), &by_path), 0);
    // Inode and device together identify a file, so equal pairs prove that the descriptor and the
    // path lead to the same one, not merely to equal contents.
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
    EXPECT_EQ(by_fd.st_dev, by_path.st_dev);
    // The access mode is a field inside the flags, so it is masked out before the comparison. The
    // next check makes sure the descriptor is not inherited across an exec.
    EXPECT_EQ(::fcntl(staged->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(::fcntl(staged->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    return staged->path;
  }
  // Verifies with the public half of the key that signed_file() uses by default, so a plain
  // stage() succeeds for files signed without a key argument.
  std::expected<fs::path, std::string> stage() { return stage(key_.public_text); }

  CleanBenchEnv env_;
  test::TempDir served_;
  test::TempDir harness_dir_;
  test::TempDir runtime_;
  test::TempDir exec_;
  test::FileServer server_;
  test::MinisignKey key_;
  BenchContext ctx_;
};

TEST_F(HarnessStaging, VerifiedCopyOfTheHarnessInTheDirectoryIsPrivateAndFresh) {
  signed_file(harness_dir_ / "tarnwell-bench", "#!/bin/sh\necho plain\n");
  // Both files are validly signed, so the content read back later shows that the plain name is
  // preferred to a versioned one.
  signed_file(harness_dir_ / "tarnwell-bench-9.9.9", "#!/bin/sh\necho versioned\n");
  test::ScopedEnv dir("TARN_BENCH_DIR", harness_dir_.path().string());
  test::ScopedEnv exec("TARN_BENCH_EXEC_DIR", exec_.path().string());
  auto copy = stage();
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->parent_path(), exec_.path());
  EXPECT_TRUE(copy->filename().string().starts_with("tarnwell-bench.verified."));
  EXPECT_EQ(test::read_text(*copy), "#!/bin/sh\necho plain\n");
  EXPECT_EQ(test::mode_of(*copy), 0700u);
  // A second staging of the same harness must give a different path: copies are made anew for each
  // call and not shared between runs.
  auto second = stage();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *copy);
}

TEST_F(HarnessStaging, SourcesInOrderBinThenGreatestVersionedNameThenDownload) {
  test::ScopedEnv exec("TARN_BENCH_EXEC_DIR", exec_.path().string());
  test::ScopedEnv dir("TARN_BENCH_DIR", harness_dir_.path().string());
  signed_file(harness_dir_ / "tarnwell-bench-1.9.0", "nine");
  // Names are compared as text: 1.9.0 and 1.10.0 first differ at 9 against 1, so the file holding
  // "nine" is the greatest name and is the one expected.
  signed_file(harness_dir_ / "tarnwell-bench-1.10.0", "ten");
  auto versioned = stage();
  ASSERT_TRUE(versioned) << versioned.error();
  EXPECT_EQ(test::read_text(*versioned), "nine");

  signed_file(harness_dir_ / "elsewhere", "from bin");
  {
    // The directory still holds both versioned files, so reading "from bin" shows that
    // TARN_BENCH_BIN takes precedence over it.
    test::ScopedEnv bin("TARN_BENCH_BIN", (harness_dir_ / "elsewhere").string());
    auto from_bin = stage();
    ASSERT_TRUE(from_bin) << from_bin.error();
    EXPECT_EQ(test::read_text(*from_bin), "from bin");
  }

  test::TempDir empty;
  // Hides the earlier directory with an empty one, leaving the download as the last source. It is
  // tried first without a release URL and then with one.
  test::ScopedEnv none("TARN_BENCH_DIR", empty.path().string());
  signed_file(served_ / "tarnwell-bench", "downloaded");
  {
    auto no_endpoint = stage();
    ASSERT_FALSE(no_endpoint);
    EXPECT_EQ(no_endpoint.error(), "no controller release endpoint to fetch tarnwell-bench from");
  }
  test::ScopedEnv release("TARN_CONTROLLER_RELEASE_URL", server_.url("/"));
  auto downloaded = stage();
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(test::read_text(*downloaded), "downloaded");
  // The harness and its detached signature are fetched as separate files, one request for each.
  EXPECT_EQ(server_.requests("/tarnwell-bench"), 1u);
  EXPECT_EQ(server_.requests("/tarnwell-bench.minisig"), 1u);
}

TEST_F(HarnessStaging, RefusesWhatItCannotTrust) {
  test::ScopedEnv exec("TARN_BENCH_EXEC_DIR", exec_.path().string());
  // The cases below reuse this one path and overwrite the file and its signature in turn, so their
  // order matters: the unsigned case has to run before the first signature is written.
  test::ScopedEnv bin("TARN_BENCH_BIN", (harness_dir_ / "tarnwell-bench").string());
  const std::string path = (harness_dir_ / "tarnwell-bench").string();

  test::write_text(path, "unsigned");
  auto missing = stage();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "bench signature " + path +
                                 ".minisig missing (fail-closed): No such file or directory (os "
                                 "error 2)");

  // The signature is made with the release key and is valid, so the refusal can rest only on the
  // build it names.
  signed_file(path, "old", kOlderBuild);
  auto older = stage();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(),
            fmt::format("downgrade refused: the controller serves tarnwell-bench build {}, older "
                        "than this worker (build {}) — the controller runs an older release "
                        "than its workers (rolled back?). A worker never runs an older bench: "
                        "reinstall this worker from the controller's release, or move the "
                        "controller back up to the worker's release",
                        kOlderBuild, kWorkerBuild));

  test::TempDir keys;
  const test::MinisignKey other = test::make_minisign_key(keys.path());
  ASSERT_FALSE(other.public_text.empty());
  // Here the build is the worker's own and only the key differs, which separates this failure from
  // the downgrade above.
  signed_file(path, "foreign", kWorkerBuild, other);
  auto foreign = stage();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "bench signature verification failed: signature verification failed");

  {
    // A device named as the harness is refused, not read without end.
    test::ScopedEnv zero("TARN_BENCH_BIN", std::string("/dev/zero"));
    auto device = stage();
    ASSERT_FALSE(device);
    EXPECT_TRUE(device.error().starts_with("cannot read /dev/zero: ")) << device.error();
  }

  // The scoped device override has ended, so the harness path is back in force, still with the
  // foreign signature. The error names the absent key, not that signature.
  auto no_key = stage(std::nullopt);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "bench execution refused: no signing key embedded (fail-closed)");
  // None of the refusals above may leave a copy in the directory for executables.
  EXPECT_TRUE(fs::is_empty(exec_.path()));
}

TEST_F(HarnessStaging, CopiesOnlyWhereNobodyElseCanWrite) {
  signed_file(harness_dir_ / "tarnwell-bench", "ok");
  test::ScopedEnv bin("TARN_BENCH_BIN", (harness_dir_ / "tarnwell-bench").string());
  test::TempDir open_dir;
  // An explicit chmod is used because its result, unlike a mode passed at creation, is not reduced
  // by the umask.
  ASSERT_EQ(::chmod(open_dir.path().c_str(), 0777), 0);
  struct Case {
    std::string dir;
    std::string prefix;
  };
  // Files and directories cannot be created in sysfs, even by root, so these rows fail whoever
  // runs the tests. Only prefixes are compared, which leaves out the system's error text that
  // follows the colon.
  const std::vector<Case> cases{
      {"/sys", "cannot stage bench binary in /sys: "},
      {open_dir.path().string(), "cannot stage bench binary in " + open_dir.path().string() +
                                     ": directory is writable by group or others"},
      {"/sys/tarn-bench-missing", "cannot create /sys/tarn-bench-missing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    test::ScopedEnv exec("TARN_BENCH_EXEC_DIR", c.dir);
    auto got = stage();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(c.prefix)) << got.error();
  }
  EXPECT_TRUE(fs::is_empty(open_dir.path()));
  // A sticky shared directory, as /tmp is, is fine.
  ASSERT_EQ(::chmod(open_dir.path().c_str(), 01777), 0);
  test::ScopedEnv exec("TARN_BENCH_EXEC_DIR", open_dir.path().string());
  // In a sticky directory a file can be renamed or removed only by its owner, the directory's
  // owner or root, so other users cannot swap the copy even though they can create files beside
  // it.
  auto sticky = stage();
  ASSERT_TRUE(sticky) << sticky.error();
}

}  // namespace
}  // namespace tarn::bench
