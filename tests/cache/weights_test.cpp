// Weights verification against a manifest, its marker and the marker's rules, on fixture
// snapshots whose files are links into `blobs`.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include "cache/weights.hpp"

#include "support/fifo_deadline.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

using namespace std::chrono_literals;

// For hashes whose progress does not matter: it ignores the byte count and returns success, so the
// hash goes on.
const HashProgress kNoProgress = [](std::uint64_t) -> std::expected<void, WeightsError> {
  return {};
};

// Dereferences the result unchecked, so the file must exist and be readable.
std::string digest_of(const fs::path& p) {
  return *sha256_file_with_progress(p, kNoProgress);
}

// Derives the total and the root hash from the list, so the manifest is consistent by
// construction. The files keep the order they are given in, and tests that alter an entry later
// must recompute what depends on it.
WeightsManifest manifest_for(std::vector<ManifestFile> files) {
  WeightsManifest m;
  m.files = std::move(files);
  for (const auto& f : m.files) m.total_size += f.size;
  m.root_sha256 = compute_root_sha256(m.files);
  return m;
}

// A snapshot whose files are links into blobs, with the manifest of their real content.
struct Snapshot {
  // Declared first because dir is built from it, and destroyed last.
  test::TempDir tmp;
  fs::path dir = tmp / "snapshots/rev";
  WeightsManifest manifest;

  explicit Snapshot(int files) {
    std::vector<ManifestFile> list;
    for (int i = 1; i <= files; ++i) {
      const std::string name = fmt::format("model-{}.safetensors", i);
      const fs::path blob = tmp / ("blobs/b" + std::to_string(i));
      // Each file differs in length and content: file 1 holds 1001 times the letter b, file 2
      // holds 1002 times the letter c. Several tests below rely on these sizes.
      test::write_text(blob, std::string(1000 + i, static_cast<char>('a' + i)));
      fs::create_directories(dir);
      // The target is relative to the link's own directory, so two steps up from snapshots/rev
      // lead to blobs.
      fs::create_symlink(fs::path("../../blobs") / ("b" + std::to_string(i)), dir / name);
      list.push_back({name, digest_of(blob), 1000u + static_cast<unsigned>(i)});
    }
    manifest = manifest_for(std::move(list));
  }
  // Takes the manifest as it stands at the call, so a test must spoil it first. The last two
  // fields stay empty; the cancel test sets operation itself.
  VerifyRequest request(bool force = false) const {
    return {dir, manifest, "node-1", force, {}, {}};
  }
};

// Records every weight file opened for hashing while alive.
class OpenLog {
 public:
  // The hook is one global slot, so a test may have a single OpenLog alive and must not install
  // another open hook beside it.
  OpenLog() {
    set_weight_open_hook_for_testing([this](const fs::path& p) {
      // The coroutine form of the verification may hash on another thread than the one that reads
      // the log.
      std::lock_guard l(m_);
      opened_.push_back(p.filename().string());
    });
  }
  ~OpenLog() { set_weight_open_hook_for_testing(nullptr); }
  std::vector<std::string> opened() {
    std::lock_guard l(m_);
    return opened_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> opened_;
};

// Uses the published SHA-256 test vector for the text abc.
TEST(Weights, HashesAKnownVectorAndReportsProgressAroundEveryBlock) {
  test::TempDir tmp;
  test::write_text(tmp / "abc", "abc");
  std::vector<std::uint64_t> calls;
  auto d = sha256_file_with_progress(tmp / "abc",
                                     [&](std::uint64_t n) -> std::expected<void, WeightsError> {
                                       calls.push_back(n);
                                       return {};
                                     });
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The values are bytes added since the last call, not a running total: the 0 after the 3 shows
  // it, and their sum is the file size. Calls with 0 still matter, as they let the callback act
  // without new data.
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{0, 0, 3, 0}));
  auto missing = sha256_file_with_progress(tmp / "none", kNoProgress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().to_string(),
      fmt::format("open {}: No such file or directory (os error 2)", (tmp / "none").string()));
  EXPECT_EQ(missing.error().io_kind(), health::ErrorReportKind::StorageDisk);
}

TEST(Weights, RootHashAndManifestJsonKeepTheirOrder) {
  // The names are deliberately out of order, so a sort anywhere on the way to JSON and back would
  // show.
  auto m = manifest_for({{"b", std::string(64, 'b'), 2}, {"a", std::string(64, 'a'), 1}});
  EXPECT_TRUE(m.is_consistent());
  auto back = weights_manifest_from_json(to_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(
      json::write(to_json(m)).starts_with(R"({"version":1,"files":[{"path":"b","sha256":)"));
  // Parsing accepts unknown keys and does not judge the content: the root hash x is no digest, yet
  // the manifest is read. Consistency is a separate check.
  auto extra = json::parse(R"({"version":1,"files":[],"total_size":0,"root_sha256":"x","more":1})");
  EXPECT_TRUE(weights_manifest_from_json(*extra));
  auto lacking = json::parse(R"({"version":1,"files":[],"total_size":0})");
  EXPECT_FALSE(weights_manifest_from_json(*lacking));
}

// spoil damages a manifest that was consistent, and error is the exact text the verification must
// then give.
struct BadManifestCase {
  std::string name;
  std::function<void(WeightsManifest&)> spoil;
  std::string error;
};

TEST(Weights, BadManifestsFailBeforeAnyFileIsOpened) {
  const std::string inconsistent(kInconsistentManifestText);
  const std::string bad_path =
      "invalid weights manifest file path: expected a canonical relative path";
  // The cases that only change a path leave the root hash as it was, yet they expect the path
  // error and not the one for an inconsistent manifest.
  const std::vector<BadManifestCase> cases = {
      {"overflow",
       [](WeightsManifest& m) {
         m.files[0].size = UINT64_MAX;
         // UINT64_MAX plus 1002 wraps to 1001. The stored total equals the wrapped sum and the
         // root hash is renewed, so only a check for overflow can refuse this manifest.
         m.total_size = m.files[0].size + m.files[1].size;  // wraps
         m.root_sha256 = compute_root_sha256(m.files);
       },
       inconsistent},
      {"sum", [](WeightsManifest& m) { m.total_size += 1; }, inconsistent},
      {"root", [](WeightsManifest& m) { m.root_sha256[0] = m.root_sha256[0] == 'a' ? 'b' : 'a'; },
       inconsistent},
      {"absolute", [](WeightsManifest& m) { m.files[0].path = "/etc/passwd"; }, bad_path},
      {"empty", [](WeightsManifest& m) { m.files[0].path = ""; }, bad_path},
      {"dot", [](WeightsManifest& m) { m.files[0].path = "./a"; }, bad_path},
      {"dotdot", [](WeightsManifest& m) { m.files[0].path = "a/../../x"; }, bad_path},
      {"empty component", [](WeightsManifest& m) { m.files[0].path = "a//b"; }, bad_path},
  };
  for (const auto& c : cases) {
    Snapshot s(2);
    c.spoil(s.manifest);
    // Installed after the snapshot is built, because its constructor hashes the blobs itself and
    // those opens must not count.
    OpenLog log;
    auto r = verify_weights_manifest_blocking(s.request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    EXPECT_EQ(r.error().kind(), WeightsError::Kind::Invalid);
    EXPECT_TRUE(log.opened().empty()) << c.name;
  }
}

// The count of opened files is the measure throughout: 3 after the first run, still 3 with the
// marker, 6 after force and 9 after one file was touched.
TEST(Weights, TheMarkerSkipsHashingUntilForcedOrAFileIsTouched) {
  Snapshot s(3);
  OpenLog log;
  // The first run goes through the coroutine and the later ones through the blocking form; the
  // marker written by one is honoured by the other.
  ASSERT_TRUE(test::run(verify_weights_manifest(s.request())));
  EXPECT_EQ(log.opened().size(), 3u);
  auto marker = read_verification_marker(s.dir);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->node_id, "node-1");
  EXPECT_EQ(marker->manifest, s.manifest);
  const std::string text = test::read_text(verification_marker_path(s.dir));
  EXPECT_TRUE(text.starts_with(R"({"version":2,"manifest":{"version":1,)"));
  EXPECT_EQ(text.find('\n'), std::string::npos);

  ASSERT_TRUE(verify_weights_manifest_blocking(s.request()));
  EXPECT_EQ(log.opened().size(), 3u) << "the marker fast path opens no weight file";

  ASSERT_TRUE(verify_weights_manifest_blocking(s.request(true)));
  EXPECT_EQ(log.opened().size(), 6u) << "force hashes again";
  EXPECT_TRUE(verification_marker_matches(s.dir, s.manifest));

  // Same content, new modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
  // Changes the blob, not the link, so the marker check has to look through the link. The access
  // time is left alone and the modification time is set to a fixed old value.
  ASSERT_EQ(::utimensat(AT_FDCWD, (s.tmp / "blobs/b2").c_str(), times, 0), 0);
  EXPECT_FALSE(verification_marker_matches(s.dir, s.manifest));
  ASSERT_TRUE(verify_weights_manifest_blocking(s.request()));
  // One changed file makes the whole marker void, so all three files are hashed again and not just
  // b2.
  EXPECT_EQ(log.opened().size(), 9u);
  EXPECT_TRUE(verification_marker_matches(s.dir, s.manifest));
}

TEST(Weights, RemovingTheMarkerMakesTheNextRunHashAgain) {
  Snapshot s(2);
  OpenLog log;
  ASSERT_TRUE(test::run(verify_weights_manifest(s.request())));
  ASSERT_TRUE(read_verification_marker(s.dir));
  remove_verification_marker(s.dir);
  EXPECT_FALSE(fs::exists(verification_marker_path(s.dir)));
  remove_verification_marker(s.dir);  // nothing left to remove: no error to see
  remove_verification_marker(s.tmp / "absent");
  ASSERT_TRUE(verify_weights_manifest_blocking(s.request()));
  // Two opens in the first run and two in the second: without the marker there is no fast path.
  EXPECT_EQ(log.opened().size(), 4u);
}

TEST(Weights, TheFirstBadFileEndsVerificationAndLaterFilesAreNeverOpened) {
  Snapshot s(8);
  for (int i : {2, 5}) {
    // The length stays what the manifest declares, so the size check passes and only the hash can
    // tell that the content is wrong.
    test::write_text(s.tmp / ("blobs/b" + std::to_string(i)), std::string(1000 + i, 'z'));
  }
  OpenLog log;
  auto r = verify_weights_manifest_blocking(s.request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "file \"model-2.safetensors\" content does not match its sha256");
  EXPECT_EQ(r.error().io_kind(), health::ErrorReportKind::ModelTransfer);
  // Files are taken in manifest order, so the damage in file 2 is reported and the damage in file
  // 5 stays unseen.
  EXPECT_EQ(log.opened(), (std::vector<std::string>{"model-1.safetensors", "model-2.safetensors"}))
      << "file 5 is never opened";
}

// spoil gets the whole snapshot, as some cases change files on disk and others the manifest.
struct MismatchCase {
  std::string name;
  std::function<void(Snapshot&)> spoil;
  std::string error;
};

TEST(Weights, MissingShortAndUpperCaseFilesAreMismatches) {
  const std::vector<MismatchCase> cases = {
      {"dangling link", [](Snapshot& s) { fs::remove(s.tmp / "blobs/b1"); },
       "missing file \"model-1.safetensors\""},
      {"directory",
       [](Snapshot& s) {
         // The link has to go first, since a directory cannot be created over an existing name.
         fs::remove(s.dir / "model-1.safetensors");
         fs::create_directory(s.dir / "model-1.safetensors");
       },
       "missing file \"model-1.safetensors\""},
      {"size", [](Snapshot& s) { test::write_text(s.tmp / "blobs/b1", "short"); },
       "file \"model-1.safetensors\" has 5 bytes, the manifest declares 1001"},
      {"upper case",
       [](Snapshot& s) {
         for (auto& c : s.manifest.files[0].sha256) c = static_cast<char>(std::toupper(c));
         // With the root hash renewed the manifest is consistent again, so the failure comes from
         // comparing the file's own digest, which is case-sensitive.
         s.manifest.root_sha256 = compute_root_sha256(s.manifest.files);
       },
       "file \"model-1.safetensors\" content does not match its sha256"},
  };
  for (const auto& c : cases) {
    Snapshot s(2);
    c.spoil(s);
    auto r = verify_weights_manifest_blocking(s.request());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    // A failed check must leave no marker, or the next run would take the fast path and accept the
    // bad files.
    EXPECT_FALSE(fs::exists(verification_marker_path(s.dir)));
  }
}

TEST(Weights, AnUpperCaseDigestIsNeverAcceptedByTheMarkerRules) {
  Snapshot s(1);
  ASSERT_TRUE(write_verification_marker(s.dir, s.manifest, "node-1"));
  EXPECT_TRUE(verification_marker_matches(s.dir, s.manifest));
  WeightsManifest upper = s.manifest;
  for (auto& c : upper.files[0].sha256) c = static_cast<char>(std::toupper(c));
  upper.root_sha256 = compute_root_sha256(upper.files);
  // Writing succeeds with the upper-case digest; it is the match that refuses it, even though
  // marker and manifest agree with each other.
  ASSERT_TRUE(write_verification_marker(s.dir, upper, "node-1"));
  EXPECT_FALSE(verification_marker_matches(s.dir, upper));
}

TEST(Weights, EmptyAndOversizedManifestsNeverMatch) {
  test::TempDir tmp;
  // Consistent in itself, with a total of 0, and its marker can be written. It still must not
  // match, as a marker over no files vouches for nothing.
  const WeightsManifest empty = manifest_for({});
  ASSERT_TRUE(write_verification_marker(tmp.path(), empty, "n"));
  EXPECT_FALSE(verification_marker_matches(tmp.path(), empty));

  std::vector<ManifestFile> many;
  std::vector<MarkerFile> marked;
  // One file more than the limit allows.
  for (std::uint64_t i = 0; i < kMaxMarkerFiles + 1; ++i) {
    many.push_back({"f" + std::to_string(i), std::string(64, 'a'), 0});
    marked.push_back({many.back().path, 0, 0});
  }
  // Built in memory and compared with its own manifest, so a difference between the two manifests
  // cannot be the reason for the refusal.
  VerificationMarker big{2, manifest_for(std::move(many)), 1, "n", std::move(marked)};
  EXPECT_FALSE(big.matches(big.manifest, tmp.path()));
}

TEST(Weights, MarkerReadingToleratesExtraKeysButNotMissingOnes) {
  Snapshot s(1);
  ASSERT_TRUE(write_verification_marker(s.dir, s.manifest, "node-1"));
  auto v = *json::parse(test::read_text(verification_marker_path(s.dir)));
  v.as_object()["extra"] = 1;
  test::write_text(verification_marker_path(s.dir), json::write(v));
  EXPECT_TRUE(verification_marker_matches(s.dir, s.manifest));
  // The extra key is still present; only the loss of node_id turns a readable marker into none.
  v.as_object().erase("node_id");
  test::write_text(verification_marker_path(s.dir), json::write(v));
  EXPECT_FALSE(read_verification_marker(s.dir));
  // JSON that breaks off in the middle counts as no marker, not as an error to pass on.
  test::write_text(verification_marker_path(s.dir), "{\"version\":2,");
  EXPECT_FALSE(read_verification_marker(s.dir));
}

TEST(Weights, AnUnwritableMarkerIsAWarningOnly) {
  Snapshot s(1);
  fs::create_directory(verification_marker_path(s.dir));  // rename over a directory fails
  // Makes the directory non-empty, so it cannot simply be removed to make room for the marker.
  fs::create_directory(verification_marker_path(s.dir) / "keep");
  test::LogCapture logs(s.tmp);
  // The marker only saves work later, so failing to write it does not change the result of a check
  // that passed.
  ASSERT_TRUE(verify_weights_manifest_blocking(s.request()));
  EXPECT_TRUE(
      logs.contains("could not write the manifest verification marker: publish manifest "
                    "verification marker"));
  EXPECT_TRUE(logs.contains("verified 1 files (1001 bytes) against manifest"));
  // The marker is written under a temporary name and then renamed, so a failed rename must clean
  // that file up.
  for (const auto& e : fs::directory_iterator(s.dir))
    EXPECT_FALSE(e.path().filename().native().ends_with(".tmp")) << e.path();
}

// Another writer changes a checked name while the check hashes it, or after its hash and before
// the marker is written: the blob behind the link replaced by a file of the same bytes, or
// the name replaced and then unlinked. The check vouches only for a file it saw to the end: it
// fails, and no marker is written.
TEST(Weights, ACheckFailsWhenTheNameNoLongerHoldsTheFileItHashed) {
  // where and nth pick the moment of the change; unlink tells whether the link's name is replaced
  // and removed, or the blob behind it is replaced.
  struct Case {
    std::string_view name;
    WeightsRead where;
    int nth;  // which such read of the first file
    bool unlink;
    std::string_view error;
  };
  for (const Case& c : {
           Case{"the blob replaced during the hash", WeightsRead::Block, 1, false,
                "file \"model-1.safetensors\" was replaced while it was checked"},
           Case{"the name replaced and unlinked during the hash", WeightsRead::Block, 1, true,
                "missing file \"model-1.safetensors\""},
           // The first stat is before the hash, the second after it, the third the marker's.
           Case{"the blob replaced before the marker", WeightsRead::Stat, 3, false,
                "verified file \"model-1.safetensors\" was replaced after its check"},
       }) {
    SCOPED_TRACE(c.name);
    Snapshot s(2);
    const fs::path name = s.dir / "model-1.safetensors";
    const fs::path blob = s.tmp / "blobs/b1";
    const std::string bytes = test::read_text(blob);
    int seen = 0;
    set_weight_read_hook_for_testing([&](WeightsRead where, const fs::path& p, int&) {
      // seen rises only when both the kind of read and the name match, because the tests before it
      // end the condition early. The change therefore happens once, at the nth matching read.
      if (where != c.where || p != name || ++seen != c.nth) return;
      // The new file has the same bytes, so its digest is right. Only the file's identity can
      // reveal the change.
      test::write_text(s.tmp / "other", bytes);
      if (c.unlink) {
        fs::rename(s.tmp / "other", name);
        fs::remove(name);
      } else {
        fs::rename(s.tmp / "other", blob);
      }
    });
    auto r = verify_weights_manifest_blocking(s.request(true));
    // Removed before the assertions: the hook refers to locals of this loop, and a failing ASSERT
    // would leave the test with it still installed.
    set_weight_read_hook_for_testing(nullptr);
    // Without this a run in which the hook did not reach its moment could be mistaken for a real
    // result.
    EXPECT_EQ(seen >= c.nth, true) << "the other writer never came";
    ASSERT_FALSE(r) << "a check vouched for a file it did not see to the end";
    EXPECT_EQ(r.error().kind(), WeightsError::Kind::Mismatch);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_FALSE(fs::exists(verification_marker_path(s.dir)));
  }
}

// A weight file swapped for a FIFO after its facts were read and before its open counts as
// missing: the hash's open does not wait for a writer that never comes.
TEST(Weights, AFileSwappedForAFifoBeforeItsOpenIsMissing) {
  Snapshot s(2);
  const fs::path blob = s.tmp / "blobs/b1";
  set_weight_open_hook_for_testing([&](const fs::path& p) {
    // The hook gets the name in the snapshot, while the swap is made on the blob that the name
    // links to.
    if (p.filename() != "model-1.safetensors") return;
    fs::remove(blob);
    ASSERT_EQ(::mkfifo(blob.c_str(), 0600), 0);
  });
  // An ASSERT returns from the test at once, so the hook is removed by a destructor, which also
  // runs on that path.
  struct Unhook {
    ~Unhook() { set_weight_open_hook_for_testing(nullptr); }
  } unhook;
  const test::FifoDeadline deadline(blob);
  auto r = verify_weights_manifest_blocking(s.request(true));
  EXPECT_FALSE(deadline.fired()) << "the hash waited in the FIFO's open";
  ASSERT_FALSE(r);
  // Reported like a name without a file, and as a mismatch rather than an input or output error.
  EXPECT_EQ(r.error().to_string(), "missing file \"model-1.safetensors\"");
  EXPECT_EQ(r.error().kind(), WeightsError::Kind::Mismatch);
}

// Only a name that leads to no file is a missing file: a stat or a read that fails on a failing
// disk or a soft mount (EIO, ESTALE) is an input or output error, which says nothing of what
// the file holds.
TEST(Weights, AStatOrReadThatFailsIsAnIoErrorNotAMissingFile) {
  struct Case {
    std::string_view name;
    WeightsRead where;
    int error;
    bool io;
  };
  for (const Case& c :
       {Case{"a stat failing with EIO", WeightsRead::Stat, EIO, true},
        Case{"a stat failing with ESTALE", WeightsRead::Stat, ESTALE, true},
        Case{"a read failing with EIO", WeightsRead::Block, EIO, true},
        Case{"a stat that finds no file", WeightsRead::Stat, ENOENT, false},
        Case{"a stat through a file", WeightsRead::Stat, ENOTDIR, false},
        Case{"a stat through a link that loops", WeightsRead::Stat, ELOOP, false}}) {
    SCOPED_TRACE(c.name);
    Snapshot s(2);
    // The second file is the failing one, so the check must first get through a good file.
    const fs::path failing = s.dir / "model-2.safetensors";
    set_weight_read_hook_for_testing([&](WeightsRead where, const fs::path& p, int& error) {
      // The hook reports through its reference: a non-zero errno value stands for a failure of
      // that read, with no need for a broken disk.
      if (where == c.where && p == failing) error = c.error;
    });
    auto r = verify_weights_manifest_blocking(s.request(true));
    set_weight_read_hook_for_testing(nullptr);
    ASSERT_FALSE(r);
    if (c.io) {
      EXPECT_EQ(r.error().kind(), WeightsError::Kind::Io);
      // An input or output error names the operation, the full path and the system's text; a
      // missing file is given only by its manifest path.
      EXPECT_EQ(r.error().to_string(),
                fmt::format("{} {}: {}", c.where == WeightsRead::Stat ? "stat" : "read",
                            failing.string(), core::IoError::from_errno(c.error).to_string()));
      EXPECT_EQ(r.error().io_kind(), health::ErrorReportKind::StorageDisk);
    } else {
      EXPECT_EQ(r.error().kind(), WeightsError::Kind::Mismatch);
      EXPECT_EQ(r.error().to_string(), "missing file \"model-2.safetensors\"");
    }
  }
  // A link that loops, for real.
  Snapshot s(2);
  fs::remove(s.dir / "model-2.safetensors");
  // The link points to itself, so the system's own ELOOP is met here and not one set by the hook.
  fs::create_symlink("model-2.safetensors", s.dir / "model-2.safetensors");
  auto r = verify_weights_manifest_blocking(s.request(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "missing file \"model-2.safetensors\"");
}

// Cancels on demand: the open hook sets the flag and the verification asks for it through
// is_canceled. It is atomic so that the two may be on different threads.
class CancelAfter final : public StageOperationControl {
 public:
  bool is_canceled() const override { return cancel.load(); }
  std::atomic<bool> cancel{false};
};

TEST(Weights, CancellingDuringAHashEndsWithCanceled) {
  Snapshot s(6);
  auto op = std::make_shared<CancelAfter>();
  set_weight_open_hook_for_testing([op](const fs::path& p) {
    // Set as the fourth of six files is opened, after three have passed, so the cancellation
    // arrives in the middle of the work.
    if (p.filename() == "model-4.safetensors") op->cancel = true;
  });
  auto req = s.request();
  req.operation = op;
  auto r = verify_weights_manifest_blocking(req);
  set_weight_open_hook_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Model transfer canceled by the operator");
  EXPECT_EQ(r.error().kind(), WeightsError::Kind::Canceled);
}

// A verification whose command was aborted (its session ended) stops hashing at its next
// block and writes no marker for a caller that is gone; the task ends only once it stopped.
TEST(Weights, AnAbortedVerificationStopsHashingAndWritesNoMarker) {
  Snapshot s(6);
  // held tells the test that the hash has reached file 2, and let_go releases it again, so the
  // abort falls at a known point.
  std::atomic<bool> held{false};
  std::atomic<bool> let_go{false};
  std::atomic<int> opened{0};
  set_weight_open_hook_for_testing([&](const fs::path& p) {
    ++opened;
    if (p.filename() != "model-2.safetensors") return;
    held = true;
    // Blocks the hashing thread on purpose. The 6000 rounds of 10 ms limit the wait to about a
    // minute if the release does not come.
    for (int i = 0; i < 6000 && !let_go.load(); ++i) std::this_thread::sleep_for(10ms);
  });
  auto body = [&]() -> rt::Awaitable<void> {
    auto task = rt::spawn(verify_weights_manifest(s.request()));
    for (int i = 0; i < 6000 && !held.load(); ++i) co_await rt::sleep(10ms);
    task.abort();
    // Held at the open: the aborted task waits for its job.
    co_await rt::sleep(50ms);
    // The job still uses what the request refers to, so the task must not be reported as finished
    // while the job is held.
    EXPECT_FALSE(task.is_finished());
    let_go = true;
    auto r = co_await task.join();
    // An aborted task gives no result, so join returns the error side.
    EXPECT_FALSE(r.has_value());
  };
  test::run(body());
  // Removed only after the run has ended: the hook refers to locals of this test, and the job can
  // call it until the task is joined.
  set_weight_open_hook_for_testing(nullptr);
  // Files 1 and 2 were opened; files 3 to 6 must not be once the abort has been seen.
  EXPECT_EQ(opened.load(), 2) << "the hash went on past the abort";
  EXPECT_FALSE(fs::exists(verification_marker_path(s.dir)));
}

}  // namespace
}  // namespace tarn::cache
