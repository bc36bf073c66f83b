/*
 * Runs three directory walks over real temporary trees: source, snapshot and private model. Most
 * tests go through run_walk, which calls the chosen walk and folds its totals, state or file list
 * into one WalkRun, so a single tree can be checked against all three in a loop. The fixture puts
 * the selected folder one level below the temporary directory, leaving room beside it for targets
 * outside the selection. Tests call a walk directly when they need something run_walk hides, such
 * as byte totals, link targets or the cancel hook.
 */
#include "import/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "support/temp_dir.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;

// A new value needs a case in run_walk, a name in walk_name and a place in kAllWalks, or the
// looped tests will pass it by.
enum class Walk { Source, Snapshot, Private };

// Common shape for three different results. A field the chosen walk does not report keeps its
// default: only the snapshot walk sets outside_repository, and the source walk leaves sources
// empty.
struct WalkRun {
  std::string error;  // empty: the walk passed
  // For the source walk this holds one string, the file count, because that walk yields totals and
  // not a list.
  std::vector<std::string> relative_paths;
  std::vector<fs::path> sources;
  bool absolute_symlink = false;
  bool outside_repository = false;
};

// Uses EXPECT because ASSERT needs a function returning void; a failed stat is therefore recorded
// and the test runs on.
dev_t device_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_dev;
}

// Runs one walk over `root` with `folder` (the selected folder) as containment root; for the
// snapshot walk `repo` is the repository directory.
WalkRun run_walk(Walk walk, const fs::path& folder, const fs::path& root,
                 const fs::path& repo = {}) {
  WalkRun out;
  const dev_t dev = device_of(folder);
  // A hook result without an error means carry on, so this one lets a walk run to its end.
  const ImportCancelHook never = [] { return std::expected<void, std::string>{}; };
  switch (walk) {
    case Walk::Source: {
      SourceWalkTotals totals;
      auto r = walk_source_tree(root, root, folder, dev, true, 0, totals, never);
      if (!r) out.error = r.error();
      out.absolute_symlink = totals.absolute_symlink;
      out.relative_paths.push_back(std::to_string(totals.file_count));
      break;
    }
    case Walk::Snapshot: {
      SnapshotWalkState state;
      // With no repo given, the walked root stands in for it. A test that checks
      // outside_repository on a snapshot linking to ../blobs must pass the real repository
      // directory.
      auto r =
          walk_snapshot_tree(root, root, repo.empty() ? root : repo, folder, dev, 0, state, never);
      if (!r) out.error = r.error();
      // Files are copied out even when the walk failed, so check error before treating the lists
      // as complete.
      for (const SnapshotFile& f : state.files) {
        out.relative_paths.push_back(f.relative_path);
        out.sources.push_back(f.source_path);
        EXPECT_TRUE(f.on_primary);
      }
      out.absolute_symlink = state.absolute_symlink;
      out.outside_repository = state.link_outside_repository;
      break;
    }
    case Walk::Private: {
      // This walk takes neither folder nor dev; links are contained by root alone. The braces on
      // ImportPlan matter too: with parentheses the line would declare a function.
      ImportOperation op(ImportPlan{});
      std::vector<PrivateModelFile> files;
      auto r = walk_private_model_folder(root, root, 0, op, out.absolute_symlink, files);
      if (!r) out.error = r.error().to_string();
      for (const PrivateModelFile& f : files) {
        out.relative_paths.push_back(f.relative_path);
        out.sources.push_back(f.read_path);
      }
      break;
    }
  }
  return out;
}

const char* walk_name(Walk w) {
  return w == Walk::Source ? "source" : w == Walk::Snapshot ? "snapshot" : "private";
}

constexpr Walk kAllWalks[] = {Walk::Source, Walk::Snapshot, Walk::Private};

class ImportWalkTest : public ::testing::Test {
 protected:
  // Canonical form makes the expected paths match the resolved ones even if the temporary
  // directory is itself reached through a link. Only tmp_.path() is canonicalised, because
  // fs::canonical fails on a missing path and SetUp calls this before the folder exists.
  fs::path folder() const { return fs::canonical(tmp_.path()) / "folder"; }
  void SetUp() override { fs::create_directories(folder()); }
  void file(const std::string& rel, const std::string& text = "x") {
    test::write_text(folder() / rel, text);
  }
  // The target is stored as given, so a relative one resolves from the link's own directory:
  // snap/relative.bin to ../blobs/abc ends at blobs/abc under the folder. The target need not
  // exist.
  void link(const std::string& rel, const fs::path& target) {
    fs::create_directories((folder() / rel).parent_path());
    fs::create_symlink(target, folder() / rel);
  }
  test::TempDir tmp_;
};

// Depth counts directories below the root. A file inside d1/.../d16 passes, while an empty d17
// next to that file is enough to fail, so the limit does not wait for a file at level 17.
TEST_F(ImportWalkTest, SixteenLevelsPassAndSeventeenFailInEveryWalk) {
  fs::path deep = folder();
  for (int level = 1; level <= 16; ++level) deep /= "d" + std::to_string(level);
  test::write_text(deep / "w.bin", "weights");
  for (Walk w : kAllWalks) {
    SCOPED_TRACE(walk_name(w));
    EXPECT_EQ(run_walk(w, folder(), folder()).error, "");
  }
  fs::create_directories(deep / "d17");
  for (Walk w : kAllWalks) {
    SCOPED_TRACE(walk_name(w));
    EXPECT_EQ(run_walk(w, folder(), folder()).error, "source tree exceeds the maximum depth of 16");
  }
}

struct LinkCase {
  std::string_view name;
  // A function, because the paths exist only once the fixture has made its temporary directory.
  std::function<fs::path(const fs::path& folder, const fs::path& outside)> target;
  std::string_view source_error, snapshot_error, private_error;  // "{link}" names the link
};

TEST_F(ImportWalkTest, LinksMustEndAtRegularFilesInsideTheFolder) {
  const fs::path outside = tmp_.path() / "outside.bin";
  test::write_text(outside, "secret");
  fs::create_directories(folder() / "sub");
  // Relative targets resolve from the folder holding the link. The folder itself counts as inside,
  // so linking to it fails for not being a regular file and not for escaping.
  const std::vector<LinkCase> cases = {
      {"out of the folder", [](const fs::path&, const fs::path& o) { return o; },
       "symlink {link} escapes the selected source folder",
       "symlink {link} escapes the selected source folder",
       "private model symlink {link} escapes its source"},
      {"to a directory", [](const fs::path&, const fs::path&) { return fs::path("sub"); },
       "symlink {link} does not target a regular file",
       "symlink {link} does not target a regular file",
       "private model symlink {link} does not target a regular file"},
      {"to the folder itself", [](const fs::path& f, const fs::path&) { return f; },
       "symlink {link} does not target a regular file",
       "symlink {link} does not target a regular file",
       "private model symlink {link} does not target a regular file"},
      {"dangling", [](const fs::path&, const fs::path&) { return fs::path("missing"); },
       "cannot resolve symlink {link}: No such file or directory",
       "cannot resolve symlink {link}: No such file or directory",
       "resolve private model symlink: No such file or directory"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path l = folder() / "l";
    // Removes the link and not its target, and just returns false on the first round, when there
    // is no link yet. Without it create_symlink would fail on the second case.
    fs::remove(l);
    fs::create_symlink(c.target(folder(), outside), l);
    for (Walk w : kAllWalks) {
      SCOPED_TRACE(walk_name(w));
      std::string want(w == Walk::Source     ? c.source_error
                       : w == Walk::Snapshot ? c.snapshot_error
                                             : c.private_error);
      // 6 is the length of "{link}". The private walk's text for a dangling link has no
      // placeholder and is compared as it stands.
      if (auto at = want.find("{link}"); at != std::string::npos) want.replace(at, 6, l.string());
      EXPECT_EQ(run_walk(w, folder(), folder()).error, want);
    }
  }
}

// Both links leave snap but end at a blob inside the folder. Containment is judged against the
// folder, so both are accepted, and the absolute one raises the flag.
TEST_F(ImportWalkTest, AnAbsoluteLinkResolvingInsideIsAcceptedAndFlagged) {
  file("blobs/abc", "12345");
  link("snap/model.bin", folder() / "blobs" / "abc");
  link("snap/relative.bin", "../blobs/abc");
  for (Walk w : kAllWalks) {
    SCOPED_TRACE(walk_name(w));
    // The private walk's containment root is the folder it walks, so it walks the whole one.
    const WalkRun r = run_walk(w, folder(), w == Walk::Private ? folder() : folder() / "snap");
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.absolute_symlink);
  }
  // Passing the folder as repository puts blobs inside it, so nothing is marked outside.
  // relative_path keeps the link's name while source_path is the resolved blob, which is why one
  // blob is listed twice.
  const WalkRun snap = run_walk(Walk::Snapshot, folder(), folder() / "snap", folder());
  EXPECT_EQ(snap.relative_paths, (std::vector<std::string>{"model.bin", "relative.bin"}));
  EXPECT_EQ(snap.sources, (std::vector<fs::path>{folder() / "blobs/abc", folder() / "blobs/abc"}));
  EXPECT_FALSE(snap.outside_repository);

  SourceWalkTotals totals;
  ASSERT_TRUE(
      walk_source_tree(folder(), folder(), folder(), device_of(folder()), false, 0, totals, {}));
  // One real file of 5 bytes plus two links: the links count as files, giving 3, but add no bytes.
  EXPECT_EQ(totals.total_bytes, 5u) << "without the flag a link adds no size";
  EXPECT_EQ(totals.file_count, 3u);
}

TEST_F(ImportWalkTest, ALinkIntoASiblingRepositoryOnlyMarksTheSnapshotAsOutside) {
  file("models--o--b/blobs/shared", "shared");
  // Three steps up from r pass snapshots and models--o--a and reach the folder, so the target is
  // inside the selection but outside the repository directory passed below.
  link("models--o--a/snapshots/r/w.bin", "../../../models--o--b/blobs/shared");
  SnapshotWalkState state;
  ASSERT_TRUE(walk_snapshot_tree(folder() / "models--o--a/snapshots/r",
                                 folder() / "models--o--a/snapshots/r", folder() / "models--o--a",
                                 folder(), device_of(folder()), 0, state, {}));
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0].source_path, folder() / "models--o--b/blobs/shared");
  // 6 is the length of the target's text "shared", not the size of the link.
  EXPECT_EQ(state.files[0].size, 6u);
  EXPECT_TRUE(state.link_outside_repository);
  EXPECT_EQ(state.link_targets, (std::set<fs::path>{folder() / "models--o--b/blobs/shared"}));
}

TEST_F(ImportWalkTest, EntriesThatAreNotFilesDirectoriesOrLinksAreRefusedUnopened) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that opened this
  // entry could hang the test.
  ASSERT_EQ(::mkfifo((folder() / "pipe").c_str(), 0600), 0);
  const std::string pipe = (folder() / "pipe").string();
  EXPECT_EQ(run_walk(Walk::Source, folder(), folder()).error, "unsupported source entry " + pipe);
  EXPECT_EQ(run_walk(Walk::Snapshot, folder(), folder()).error,
            "unsupported snapshot entry " + pipe);
  EXPECT_EQ(run_walk(Walk::Private, folder(), folder()).error,
            "unsupported private model entry " + pipe);
}

TEST_F(ImportWalkTest, ReservedNamesFailOnlyThePrivateWalk) {
  file("nested/.tarn.x", "mine");
  EXPECT_EQ(run_walk(Walk::Source, folder(), folder()).error, "");
  EXPECT_EQ(run_walk(Walk::Snapshot, folder(), folder()).error, "");
  EXPECT_EQ(run_walk(Walk::Private, folder(), folder()).error,
            "private model source contains reserved Tarnwell entry nested/.tarn.x");
}

TEST_F(ImportWalkTest, ANameThatIsNotUtf8FailsEveryWalk) {
  // The byte 0xff cannot occur in valid UTF-8. The file system under the temporary directory must
  // accept such a name for this test to run.
  file(std::string("bad\xff.bin"));
  EXPECT_EQ(run_walk(Walk::Source, folder(), folder()).error, "source contains a non-UTF-8 path");
  EXPECT_EQ(run_walk(Walk::Snapshot, folder(), folder()).error,
            "snapshot contains a non-UTF-8 path");
  EXPECT_EQ(run_walk(Walk::Private, folder(), folder()).error,
            "private model path is not valid UTF-8");
}

TEST_F(ImportWalkTest, CreationOrderChangesNeitherTheListNorTheFirstError) {
  // The expected list is in byte order: the last name starts with 0xc3 and so sorts after "c",
  // which requires comparing bytes as unsigned.
  const std::vector<std::string> names = {"b.bin", "a/z.bin", "a/y.bin", "c", "\xc3\xa9.bin"};
  std::vector<std::vector<std::string>> lists;
  for (bool reversed : {false, true}) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    std::vector<std::string> order = names;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const std::string& n : order) file(n);
    lists.push_back(run_walk(Walk::Private, folder(), folder()).relative_paths);
  }
  EXPECT_EQ(lists[0],
            (std::vector<std::string>{"a/y.bin", "a/z.bin", "b.bin", "c", "\xc3\xa9.bin"}));
  EXPECT_EQ(lists[0], lists[1]);

  // Two bad entries compete here. a-out points at the folder's parent and sorts before b-pipe, so
  // its error must win even when the pipe was created first.
  std::vector<std::string> errors;
  for (bool reversed : {false, true}) {
    fs::remove_all(folder());
    fs::create_directories(folder());
    const fs::path pipe = folder() / "b-pipe";
    if (reversed) {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    }
    link("a-out", tmp_.path());
    if (!reversed) {
      ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    }
    errors.push_back(run_walk(Walk::Source, folder(), folder()).error);
  }
  EXPECT_EQ(errors[0],
            "symlink " + (folder() / "a-out").string() + " escapes the selected source folder");
  EXPECT_EQ(errors[0], errors[1]);
}

TEST_F(ImportWalkTest, CancellationIsCheckedBeforeEachEntry) {
  file("a.bin");
  SourceWalkTotals totals;
  auto hooked =
      walk_source_tree(folder(), folder(), folder(), device_of(folder()), true, 0, totals,
                       [] { return std::expected<void, std::string>(std::unexpect, "stop"); });
  EXPECT_EQ(hooked.error(), "stop");
  // a.bin exists but is not counted, so the hook ran before the entry was handled.
  EXPECT_EQ(totals.file_count, 0u);

  // The private walk has no hook argument; it learns of the cancellation from the operation, which
  // is cancelled before the walk starts.
  ImportOperation op(ImportPlan{});
  op.cancel();
  bool absolute = false;
  std::vector<PrivateModelFile> files;
  auto cancelled = walk_private_model_folder(folder(), folder(), 0, op, absolute, files);
  EXPECT_EQ(cancelled.error().kind(), ModelImportError::Kind::Cancelled);
  EXPECT_TRUE(files.empty());
}

// The upper bound is 2^53 - 1: adding 1 to 2^53 - 2 just fits, and one more is refused. UINT64_MAX
// + 1 would wrap to 0 and look in range, so overflow has to be detected separately.
TEST(ImportSourceSize, AddsWithinTheSafeIntegerRange) {
  EXPECT_EQ(add_source_size(1, 2), 3u);
  EXPECT_EQ(add_source_size((1ULL << 53) - 2, 1), (1ULL << 53) - 1);
  EXPECT_EQ(add_source_size((1ULL << 53) - 1, 1).error(),
            "source size exceeds the protocol's safe integer range");
  EXPECT_EQ(add_source_size(UINT64_MAX, 1).error(), "source size overflow");
}

}  // namespace
}  // namespace tarn::import
