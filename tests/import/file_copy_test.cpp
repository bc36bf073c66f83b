// The resumable file copy: where it resumes, what it throws away, the digest proof, the disk
// reserve and cancellation between chunks.
#include "import/file_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

#include "core/sha256.hpp"
#include "support/temp_dir.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Runs the resumable copy on real files in temporary folders and checks the resulting bytes, the
// error kind and text, and what stays staged after a failure. A test writes the source and, where
// it needs one, a staged destination, then copies through copy_walked, directly or by way of
// CopyBench. The source has to be in its final state before that call, because its identity is
// taken there, just ahead of the copy. Cancellation is driven from inside the progress reports,
// and low disk space through a probe shared by the whole process, so a test that sets the probe
// must also clear it.
constexpr std::uint64_t kMiB = 1 << 20;

// What a walk of the source's folder would list for it now (nothing when it is missing).
FileIdentity walked_identity(const fs::path& source) {
  struct stat st {};
  // lstat describes a link itself and not its target, so a linked source gets the link's identity.
  if (::lstat(source.c_str(), &st) != 0) return {};
  return identity_of(st);
}

// Copies `src` as the walk of its folder lists it.
std::expected<void, ModelImportError> copy_walked(const fs::path& src, const fs::path& dst,
                                                  std::uint64_t planned, const ImportOperation& op,
                                                  const cache::ActivityReporter& reporter,
                                                  core::DiskReservation& reservation,
                                                  std::optional<std::string_view> digest,
                                                  StagedWriteback* writeback = nullptr) {
  // The root is opened on the source's parent folder and stays alive in this frame until the copy
  // returns. The identity is read during this call, so a source a test changed beforehand still
  // matches it, and a size difference shows up against `planned` instead.
  auto root = SourceRoot::open(src.parent_path());
  if (!root) return std::unexpected(root.error());
  return copy_file_resumable(SourceFile{*root, src, walked_identity(src)}, dst, planned, op,
                             reporter, "copying", planned, reservation, digest, writeback);
}

// Cancels the operation once the reporter has counted `after` bytes.
class CancellingSink : public core::EventSink {
 public:
  CancellingSink(ImportOperation& op, std::uint64_t after) : op_(op), after_(after) {}
  bool is_closed() const override { return false; }
  core::Offer offer_event(std::string_view, json::Value payload) const override {
    const auto& a = payload.at("activity").as_object();
    // The count is taken from the report's payload, so cancelling depends on a report being sent.
    // A payload without transferredBytes is ignored; with `after` at 2 MiB a report of 1 MiB
    // passes and one of 2 MiB cancels.
    if (auto* t = a.if_contains("transferredBytes"); t && t->to_number<std::uint64_t>() >= after_) {
      op_.cancel();
    }
    return core::Offer::Queued;
  }
  // Both ways of offering an event end in the same check, so the cancel happens whichever one the
  // reporter uses.
  core::Offer try_offer_event(std::string_view type, json::Value payload) const override {
    return offer_event(type, std::move(payload));
  }
  rt::Awaitable<bool> send_terminal_event(std::string, json::Value) const override {
    co_return true;
  }

 private:
  // A reference, so the const event methods can still cancel the operation. The operation must
  // outlive the sink.
  ImportOperation& op_;
  std::uint64_t after_;
};

// Every call a second later, so each advance reports.
cache::ActivityClock stepping_clock() {
  // The time point sits behind a shared_ptr so that copies of the clock go on advancing one common
  // time, by two seconds a call. The second function always returns 0.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return {[now] { return *now += std::chrono::seconds(2); }, [] { return std::int64_t{0}; }};
}

// Letters run from `seed` and repeat every 23 bytes: 'a' to 'w' by default. A zero byte, 'x', 'z'
// or '#' in a staged file therefore differs from the source wherever it stands. As 23 does not
// divide 1 MiB, neighbouring chunks start on different letters (offset 0 is 'a', offset 1 MiB is
// 'g'), so a chunk written at the wrong place shows.
std::string pattern(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// A fresh folder, operation and reservation for one case. `dir` has to stay the first member: the
// reservation and both paths are built from it, and it is destroyed after them. The constructor
// makes the staging folder but no source, which the test writes itself.
struct CopyBench {
  TempDir dir;
  ImportOperation op{ImportPlan{}};
  cache::ActivityReporter reporter{"node", "op", "model", "a/b", nullptr};
  core::DiskReservation reservation{dir.path(), 0, 0};
  fs::path src = dir / "src.bin";
  fs::path dst = dir / "staging" / "dst.bin";

  CopyBench() { fs::create_directories(dst.parent_path()); }
  std::expected<void, ModelImportError> copy(std::uint64_t planned,
                                             std::optional<std::string> digest = std::nullopt) {
    // The view points into the by-value `digest` parameter, which lives until the copy has
    // returned.
    return copy_walked(src, dst, planned, op, reporter, reservation,
                       digest ? std::optional<std::string_view>(*digest) : std::nullopt);
  }
};

// Replaces the process-wide free-space probe for one scope. The destructor sets it to null and
// does not bring back an earlier probe, so two of these must not be nested.
struct FreeSpaceOverride {
  explicit FreeSpaceOverride(std::uint64_t free) {
    core::set_free_space_probe_for_testing([free](const fs::path&) { return free; });
  }
  ~FreeSpaceOverride() { core::set_free_space_probe_for_testing(nullptr); }
};

TEST(ImportFileCopy, ResumePointsAndStagedLeftovers) {
  const std::string content = pattern(3 * kMiB + 17);
  struct Case {
    const char* name;
    // What is staged before the copy; none: nothing.
    std::optional<std::string> staged;
    // When set, the destination is a link to outside.bin. Writing through it would change that
    // file's "keep", and the copy must leave a regular file in the link's place.
    bool staged_link = false;
  };
  // The staged lengths cover nothing, part of the file, exactly the file and one byte too many.
  // The ten 'z' bytes have a plausible prefix length but differ from the source at byte 0, so the
  // copy has to begin there again.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt},
      {"prefix", content.substr(0, kMiB + 5)},
      {"complete", content},
      {"one byte longer", content + "x"},
      {"foreign prefix copied again", std::string(10, 'z')},
      {"link at the destination", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyBench b;
    write_text(b.src, content);
    write_text(b.dir / "outside.bin", "keep");
    if (c.staged) write_text(b.dst, *c.staged);
    if (c.staged_link) fs::create_symlink(b.dir / "outside.bin", b.dst);
    ASSERT_TRUE(b.copy(content.size()));
    // symlink_status does not follow links, so a link left at the destination would fail here even
    // though its target is a regular file.
    EXPECT_EQ(fs::symlink_status(b.dst).type(), fs::file_type::regular);
    EXPECT_EQ(read_text(b.dir / "outside.bin"), "keep");
    // Without a digest a staged prefix that differs from the source is not trusted.
    EXPECT_EQ(read_text(b.dst), content);
  }
}

// A power cut can leave a staged file whose length covers data never written (zeros). Only
// the last 16 MiB before the resume point are compared: from the first difference the copy
// starts again at the 1 MiB boundary below it, and what lies before is kept as staged.
TEST(ImportFileCopy, AResumeWithoutDigestCopiesAZeroTailAgain) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t staged;
    // Bytes from `zeros_from` up to `staged` are blanked; when the two are equal nothing is.
    std::uint64_t zeros_from;
    // A foreign byte at offset 0 of the staged file: outside the compared range it stays.
    bool foreign_head;
  };
  // The third case stages 19.5 MiB, so comparing begins at 3.5 MiB, finds the zeros at 18.25 MiB
  // and copies again from 18 MiB. In the fourth the range is 4 to 20 MiB and the copy restarts at
  // 19 MiB. The small files lie wholly inside the range: the first restarts at 2 MiB, the second
  // at 0. In the last case nothing differs between 3 and 19 MiB, so just the final 1 MiB is
  // copied.
  const std::vector<Case> cases = {
      {"small file, complete length", 3 * kMiB + 17, 3 * kMiB + 17, 3 * kMiB - 100, false},
      {"small file, zeros from the start", 2 * kMiB, kMiB + 9, 0, false},
      {"large file, partly staged", 20 * kMiB, 19 * kMiB + kMiB / 2, 18 * kMiB + kMiB / 4, true},
      {"large file, complete length", 20 * kMiB, 20 * kMiB, 20 * kMiB - 4096, true},
      {"large file, tail sound", 20 * kMiB, 19 * kMiB, 19 * kMiB, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyBench b;
    const std::string content = pattern(c.size);
    write_text(b.src, content);
    std::string staged = content.substr(0, c.staged);
    std::fill(staged.begin() + static_cast<std::ptrdiff_t>(c.zeros_from), staged.end(), '\0');
    if (c.foreign_head) staged[0] = '#';
    write_text(b.dst, staged);
    struct stat before {};
    ASSERT_EQ(::stat(b.dst.c_str(), &before), 0);
    ASSERT_TRUE(b.copy(c.size));
    std::string expected = content;
    // The foreign byte surviving proves that the head was neither compared nor copied again.
    if (c.foreign_head) expected[0] = '#';
    EXPECT_EQ(read_text(b.dst), expected);
    struct stat after {};
    ASSERT_EQ(::stat(b.dst.c_str(), &after), 0);
    // The same inode means the staged file was repaired in place, not replaced by a new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST(ImportFileCopy, DigestProvesTheWholeContent) {
  const std::string content = pattern(2 * kMiB + 3);
  const std::string good = core::sha256_hex(content);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::optional<std::string> staged;
    std::string digest;
    bool ok;
  };
  // With a digest, a corrupt staged prefix is not repaired as it is without one: the copy ends in
  // a mismatch and the staged file is removed, so the next attempt cannot resume from the bad
  // bytes. The upper-case row shows that the hex text is compared exactly.
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, good, true},
      {"complete staged file re-verified", content, good, true},
      {"resumed prefix proven", content.substr(0, kMiB + 1), good, true},
      {"corrupt complete staged file", std::string(content.size(), 'q'), good, false},
      {"corrupt prefix", std::string(kMiB, 'q'), good, false},
      {"upper case never matches", std::nullopt, upper, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyBench b;
    write_text(b.src, content);
    if (c.staged) write_text(b.dst, *c.staged);
    auto r = b.copy(content.size(), c.digest);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(read_text(b.dst), content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Mismatch);
      EXPECT_EQ(r.error().to_string(),
                "copied file " + b.dst.string() + " does not match its planned sha256");
      // Asking through symlink_status makes a dangling link count as present too, so this demands
      // that no entry of any type is left.
      EXPECT_FALSE(fs::exists(fs::symlink_status(b.dst)));
    }
  }
}

// The digest trails the copy by a bounded gap, so a file many times that gap long makes the
// copy wait for it; the proof must still cover every byte, from the start or from a resume
// point that is not chunk aligned.
TEST(ImportFileCopy, DigestKeepsUpWithALongCopy) {
  const std::string content = pattern(70 * kMiB + 5);
  const std::string good = core::sha256_hex(content);
  std::string other = good;
  // Changing one hex digit keeps the digest well formed, so the failure can come from the
  // comparison alone.
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::uint64_t staged;
    const std::string* digest;
    bool ok;
  };
  for (const Case& c :
       {Case{0, &good, true}, Case{3 * kMiB + 1, &good, true}, Case{0, &other, false}}) {
    SCOPED_TRACE(testing::Message() << c.staged << (c.ok ? " good" : " other"));
    CopyBench b;
    write_text(b.src, content);
    if (c.staged > 0) write_text(b.dst, content.substr(0, c.staged));
    auto r = b.copy(content.size(), *c.digest);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 70 MiB strings on failure.
      EXPECT_TRUE(read_text(b.dst) == content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Mismatch);
      EXPECT_FALSE(fs::exists(fs::symlink_status(b.dst)));
    }
  }
}

TEST(ImportFileCopy, EmptyFileIsCreated) {
  CopyBench b;
  write_text(b.src, "");
  // With a planned size of 0 there is no chunk to write, yet the destination must still be created
  // and the digest of empty input must match.
  ASSERT_TRUE(b.copy(0, core::sha256_hex("")));
  EXPECT_EQ(fs::symlink_status(b.dst).type(), fs::file_type::regular);
  EXPECT_EQ(fs::file_size(b.dst), 0u);
}

// With a digest the copy also reads every chunk back from the destination on a second thread;
// the checks between chunks hold with and without it.
std::vector<std::optional<std::string>> with_and_without_digest(const std::string& content) {
  return {std::nullopt, core::sha256_hex(content)};
}

TEST(ImportFileCopy, SourceShrunkFailsGrownCopiesThePlannedSize) {
  const std::string content = pattern(kMiB + 100);
  for (const auto& digest : with_and_without_digest(content)) {
    SCOPED_TRACE(digest ? "digest" : "no digest");
    {
      CopyBench b;
      write_text(b.src, content);
      // The source is one byte short of the plan. The digest is made for content of the full
      // planned length, and since a digest mismatch has the same error kind, the text below is
      // what tells the two apart.
      auto r = b.copy(content.size() + 1,
                      digest ? std::optional(core::sha256_hex(content + "x")) : std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Mismatch);
      EXPECT_EQ(r.error().to_string(),
                "copy source " + b.src.string() + " ended before its planned size");
    }
    {
      CopyBench b;
      // Five bytes beyond the plan are left uncopied, and the digest covers the planned bytes
      // alone.
      write_text(b.src, content + "grown");
      ASSERT_TRUE(b.copy(content.size(), digest));
      EXPECT_EQ(read_text(b.dst), content);
    }
  }
}

TEST(ImportFileCopy, SourceMustBeARegularFileNotALink) {
  CopyBench b;
  write_text(b.dir / "real.bin", "abc");
  fs::create_symlink(b.dir / "real.bin", b.src);
  auto r = b.copy(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Io);
  EXPECT_TRUE(r.error().to_string().starts_with("open copy source " + b.src.string() + ": "));

  fs::remove(b.src);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(b.src.c_str(), 0600), 0);
  r = b.copy(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("open copy source " + b.src.string() + ": "));
}

TEST(ImportFileCopy, LowSpaceStopsBeforeTheNextChunkAndKeepsThePrefix) {
  const std::string content = pattern(3 * kMiB);
  for (const auto& digest : with_and_without_digest(content)) {
    SCOPED_TRACE(digest ? "digest" : "no digest");
    CopyBench b;
    write_text(b.src, content);
    write_text(b.dst, content.substr(0, kMiB));
    // One byte under the margin is the highest value that must be refused. The 1 MiB already
    // staged has to survive unchanged, so that a later run can resume.
    FreeSpaceOverride low(core::kDiskReserveMargin - 1);
    auto r = b.copy(content.size(), digest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Io);
    EXPECT_EQ(r.error().to_string(), "disk reserve exhausted on " + b.dir.path().string() +
                                         ": Tarnwell must leave 100 MiB free");
    EXPECT_EQ(read_text(b.dst), content.substr(0, kMiB));

    // A probe without an answer must stop the copy as well, not pass for enough space. It replaces
    // the one set by `low`, whose destructor still clears it at the end of the iteration.
    core::set_free_space_probe_for_testing([](const fs::path&) { return std::nullopt; });
    r = b.copy(content.size(), digest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "cannot read free space for " + b.dir.path().string());
  }
}

TEST(ImportFileCopy, ResumedCopyConsumesOnlyTheRest) {
  const std::string content = pattern(5 * kMiB);
  TempDir dir;
  fs::path src = dir / "src.bin", dst = dir / "dst.bin";
  write_text(src, content);
  write_text(dst, content.substr(0, 3 * kMiB));  // 60 %
  auto staged = staged_bytes_present(dir.path(), "dst.bin");
  ASSERT_EQ(staged, 3 * kMiB);
  // Reserves what is still missing: 5 MiB less the 3 MiB staged is 2 MiB. Ending at exactly 0
  // shows that the staged part was not charged to the reservation again.
  auto reservation = core::reserve_disk_space(dir.path(), content.size() - *staged);
  ASSERT_TRUE(reservation);
  EXPECT_EQ(reservation->remaining(), 2 * kMiB);
  ImportOperation op{ImportPlan{}};
  cache::ActivityReporter reporter{"node", "op", "model", "a/b", nullptr};
  ASSERT_TRUE(copy_walked(src, dst, content.size(), op, reporter, *reservation, std::nullopt));
  EXPECT_EQ(reservation->remaining(), 0u);
  EXPECT_EQ(read_text(dst), content);
}

TEST(ImportFileCopy, CancelBetweenChunksKeepsThePrefix) {
  const std::string content = pattern(4 * kMiB);
  for (const auto& digest : with_and_without_digest(content)) {
    SCOPED_TRACE(digest ? "digest" : "no digest");
    TempDir dir;
    fs::path src = dir / "src.bin", dst = dir / "dst.bin";
    write_text(src, content);
    ImportOperation op{ImportPlan{}};
    // The report at 2 MiB cancels, and the check before the next chunk ends the copy with exactly
    // 2 MiB staged. The stepping clock matters here: a report held back by its interval would
    // cancel later and leave a longer prefix.
    auto sink = std::make_shared<CancellingSink>(op, 2 * kMiB);
    cache::ActivityReporter reporter{"node", "op", "model", "a/b", sink, stepping_clock()};
    core::DiskReservation reservation{dir.path(), 0, 0};
    auto r = copy_walked(src, dst, content.size(), op, reporter, reservation,
                         digest ? std::optional<std::string_view>(*digest) : std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Cancelled);
    EXPECT_EQ(r.error().to_string(), kImportCanceledText);
    EXPECT_EQ(read_text(dst), content.substr(0, 2 * kMiB));
  }
}

// The writeback head start opens what it is given without following a link or waiting on a
// FIFO, and changes nothing it touches; whatever it cannot start is left to the later sync.
TEST(ImportFileCopy, StagedWritebackLeavesEveryEntryAsItWas) {
  TempDir dir;
  write_text(dir / "file.bin", "staged");
  write_text(dir / "target.bin", "elsewhere");
  fs::create_symlink(dir / "target.bin", dir / "link.bin");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    // The inner scope destroys the writeback before the entries are checked. The link and the FIFO
    // would give away a followed link or a blocking open, and the missing name must not be
    // created.
    StagedWriteback writeback;
    for (const char* name : {"file.bin", "link.bin", "fifo", "missing.bin"}) {
      writeback.start(dir / name);
    }
  }
  EXPECT_EQ(read_text(dir / "file.bin"), "staged");
  EXPECT_EQ(read_text(dir / "target.bin"), "elsewhere");
  EXPECT_TRUE(fs::is_symlink(dir / "link.bin"));
  EXPECT_EQ(fs::symlink_status(dir / "fifo").type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(dir / "missing.bin"));
}

// A copy given a writeback hands it what has landed every 16 MiB through a descriptor of the
// staged file itself: the requests join up from the resume point to the last whole step, the
// tail being left to the caller's whole-file request, and the staged bytes are the source's.
TEST(ImportFileCopy, CopyHandsLandedStepsToTheWriteback) {
  const std::string content = pattern(3 * kWritebackStepBytes + 5);
  const std::string digest = core::sha256_hex(content);
  struct Case {
    std::uint64_t staged;
    bool with_digest;
    std::uint64_t handed_to;  // end of the last range handed over
  };
  // Steps count from the resume point, not from multiples of the step size. From 0, three steps
  // reach 48 MiB and leave 5 bytes. From 5 MiB + 1, two steps reach 37 MiB + 1 and the remaining
  // 11 MiB + 4 bytes are too short for a third. With 3 bytes to copy nothing is handed over, so
  // the end stays at the resume point.
  for (const Case& c : {Case{0, false, 3 * kWritebackStepBytes},
                        Case{5 * kMiB + 1, true, 5 * kMiB + 1 + 2 * kWritebackStepBytes},
                        Case{content.size() - 3, false, content.size() - 3}}) {
    SCOPED_TRACE(c.staged);
    CopyBench b;
    write_text(b.src, content);
    if (c.staged > 0) write_text(b.dst, content.substr(0, c.staged));
    struct Seen {
      ino_t inode;
      std::uint64_t offset, length;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    {
      StagedWriteback writeback([&](int fd, std::uint64_t offset, std::uint64_t length) {
        struct stat st {};
        // A failed ASSERT returns from this callback only; the copy goes on and the test is still
        // marked as failed.
        ASSERT_EQ(::fstat(fd, &st), 0);
        std::lock_guard lock(mutex);
        seen.push_back({st.st_ino, offset, length});
      });
      // `seen` is read after this scope without the mutex, which relies on no callback running
      // once the writeback is destroyed.
      auto r = copy_walked(b.src, b.dst, content.size(), b.op, b.reporter, b.reservation,
                           c.with_digest ? std::optional<std::string_view>(digest) : std::nullopt,
                           &writeback);
      ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_TRUE(read_text(b.dst) == content);
    struct stat staged {};
    ASSERT_EQ(::stat(b.dst.c_str(), &staged), 0);
    std::uint64_t end = c.staged;
    for (const Seen& s : seen) {
      EXPECT_EQ(s.inode, staged.st_ino);
      // Each range must begin where the previous one ended, which rules out gaps, overlaps and
      // ranges out of order.
      EXPECT_EQ(s.offset, end);
      EXPECT_GT(s.length, 0u);
      end = s.offset + s.length;
    }
    EXPECT_EQ(end, c.handed_to);
  }
}

TEST(ImportFileCopy, StagedBytesPresent) {
  TempDir dir;
  write_text(dir / "root" / "a" / "f.bin", "12345");
  write_text(dir / "outside.bin", "123");
  fs::create_symlink(dir / "outside.bin", dir / "root" / "link.bin");
  fs::create_directory_symlink(dir.path(), dir / "root" / "up");
  EXPECT_EQ(staged_bytes_present(dir / "root", "a/f.bin"), 5u);
  EXPECT_EQ(staged_bytes_present(dir / "root", "link.bin"), std::nullopt);
  // This path and "../outside.bin" both lead to an existing 3-byte file, so an empty result means
  // the route through a linked folder or out of the root was refused, not that the file was
  // absent.
  EXPECT_EQ(staged_bytes_present(dir / "root", "up/outside.bin"), std::nullopt);
  EXPECT_EQ(staged_bytes_present(dir / "root", "../outside.bin"), std::nullopt);
  EXPECT_EQ(staged_bytes_present(dir / "root", "a"), std::nullopt);
  EXPECT_EQ(staged_bytes_present(dir / "root", "missing.bin"), std::nullopt);
  EXPECT_EQ(staged_bytes_present(dir / "nowhere", "a/f.bin"), std::nullopt);
}

}  // namespace
}  // namespace tarn::import
