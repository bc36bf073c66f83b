// Import staging directories: their names, when a staging directory is reused, and that
// nothing standing in their place is followed.
#include "import/staging.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Asks about the entry itself and does not follow it. A link whose target is gone still counts as
// standing, where a plain exists(p) would report it as absent.
bool stands(const fs::path& p) {
  return fs::exists(fs::symlink_status(p));
}

// An operation with nothing but an id in its plan, enough for the functions here that take an
// operation in order to see a cancellation.
ImportOperation staging_operation() {
  ImportPlan plan;
  plan.operation_id = "op-1";
  return ImportOperation(std::move(plan));
}

TEST(ImportStaging, NamesSitBesideTheDestination) {
  std::string rev(40, 'a');
  // The name is a dot, the destination's own name, ".tarn-import-" and the revision, in the
  // destination's parent directory. The identity path adds ".identity" to that, so the two stand
  // side by side.
  auto s = import_temp_name("/cache/hub/models--a--b", rev);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, fs::path("/cache/hub/.models--a--b.tarn-import-" + rev));
  auto id = import_staging_identity_path(*s);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, fs::path("/cache/hub/.models--a--b.tarn-import-" + rev + ".identity"));

  // The byte 0xff does not occur in valid UTF-8, so the name must be refused. The identity path
  // has the same rule with a text of its own.
  auto bad = import_temp_name(fs::path("/cache/hub/models--\xff"), rev);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "model target name is not valid UTF-8");
  // The root path has no last component from which a staging name could be made.
  EXPECT_FALSE(import_temp_name("/", rev));
  auto bad_id = import_staging_identity_path(fs::path("/cache/\xfe"));
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().to_string(), "import staging name is not valid UTF-8");
}

TEST(ImportStaging, ReusedOnlyOnTheExactIdentity) {
  struct Case {
    const char* name;
    // The text found in the identity file before the call. The flag below tells whether the files
    // already staged must survive.
    std::string held;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"exact", "selected-files-v1", true},
      {"line end", "selected-files-v1\n", false},
      {"other", "sha256-root", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path s = dir / ".models--a--b.tarn-import-r";
    write_text(s / "part.bin", "abc");
    write_text(dir / ".models--a--b.tarn-import-r.identity", c.held);
    // The call succeeds whether it reuses the directory or starts anew. The result does not tell
    // which, so the next check looks for the old part.bin.
    ASSERT_TRUE(create_import_staging(s, kSelectedFilesIdentity));
    EXPECT_EQ(stands(s / "part.bin"), c.kept);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(s)));
    // Afterwards the file holds the exact text in all four cases, so a later call with the same
    // identity can reuse the directory.
    EXPECT_EQ(read_text(dir / ".models--a--b.tarn-import-r.identity"), "selected-files-v1");
  }
}

TEST(ImportStaging, LinksStandingForStagingAreRemovedNotFollowed) {
  TempDir dir;
  fs::path target = dir / "elsewhere";
  write_text(target / "keep.bin", "keep");
  fs::path s = dir / ".m.tarn-import-r";
  fs::create_directory_symlink(target, s);
  // An identity file that is a link to a file with the right text is not trusted either.
  write_text(dir / "id-target", "selected-files-v1");
  fs::create_symlink(dir / "id-target", dir / ".m.tarn-import-r.identity");

  ASSERT_TRUE(create_import_staging(s, kSelectedFilesIdentity));
  auto st = fs::symlink_status(s);
  EXPECT_EQ(st.type(), fs::file_type::directory);
  // keep.bin would be visible here if the link still stood or had been followed. Its absence shows
  // that the staging directory is a new one.
  EXPECT_FALSE(stands(s / "keep.bin"));
  EXPECT_EQ(read_text(target / "keep.bin"), "keep");
  EXPECT_EQ(read_text(dir / "id-target"), "selected-files-v1");
  // This is the check that tells the outcomes apart. Writing through the link would leave the same
  // text in id-target, but the entry itself would still be a link.
  EXPECT_EQ(fs::symlink_status(dir / ".m.tarn-import-r.identity").type(), fs::file_type::regular);

  // The reset takes away both the directory and its identity file, so no identity is left behind
  // to vouch for files that are gone.
  ASSERT_TRUE(reset_import_staging(s));
  EXPECT_FALSE(stands(s));
  EXPECT_FALSE(stands(dir / ".m.tarn-import-r.identity"));
  EXPECT_TRUE(reset_import_staging(s)) << "nothing left to reset is fine";
}

TEST(ImportStaging, StaleEntriesGoAsThemselves) {
  TempDir dir;
  write_text(dir / "outside" / "keep.bin", "keep");
  write_text(dir / "tree" / "a" / "b.bin", "x");
  // A link deep inside the tree: removing the tree must delete the link as an entry and not go on
  // into "outside". The link below tests the same at the top.
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "link");
  fs::create_directory_symlink(dir / "outside", dir / "dirlink");
  write_text(dir / "file", "x");
  for (const char* name : {"tree", "dirlink", "file", "absent"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(remove_stale_entry(dir / name));
    EXPECT_FALSE(stands(dir / name));
  }
  // One check after the loop is enough, because a link followed in any round would have deleted
  // this file for good.
  EXPECT_EQ(read_text(dir / "outside" / "keep.bin"), "keep");
}

TEST(ImportStaging, DirectoriesAndParents) {
  TempDir dir;
  fs::path root = dir / "root";
  // The last component is taken as a file name, so "a" and "a/b" are created but "c.bin" is not.
  ASSERT_TRUE(ensure_import_parents(root, "a/b/c.bin"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a" / "b")));
  EXPECT_FALSE(stands(root / "a" / "b" / "c.bin"));

  ASSERT_TRUE(ensure_import_parents(root, "top.bin"));
  // "top.bin" has no parent below the root, so "a" from the call above is still the single entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  // The first two climb out of the root. The third stays inside it but is refused too, since a
  // path with "." is not in canonical form.
  for (const char* bad : {"../c.bin", "a/../../c.bin", "./c/d.bin"}) {
    SCOPED_TRACE(bad);
    auto r = ensure_import_parents(root, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "private import path is no longer canonical");
  }

  // A file and a link standing where directories belong are replaced by real directories.
  write_text(dir / "outside" / "keep.bin", "keep");
  write_text(root / "f", "x");
  fs::create_directory_symlink(dir / "outside", root / "l");
  // "f" is a file standing where the parent of "l.bin" belongs, so it is replaced. The link "l" is
  // handled by the next call, which makes the directory itself and not just its parents.
  ASSERT_TRUE(ensure_import_parents(root, "f/l.bin"));
  ASSERT_TRUE(ensure_import_directory(root / "l"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "f")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "l")));
  EXPECT_EQ(read_text(dir / "outside" / "keep.bin"), "keep");
}

TEST(ImportStaging, RemoveSourceAfterMove) {
  TempDir dir;
  auto op = staging_operation();
  // A source that is already gone counts as removed, so repeating the step after an earlier
  // success does no harm.
  EXPECT_TRUE(remove_source_after_move(dir / "gone", op));

  write_text(dir / "src" / "models--a--b" / "x.bin", "x");
  ASSERT_TRUE(remove_source_after_move(dir / "src", op));
  EXPECT_FALSE(stands(dir / "src"));

  write_text(dir / "outside" / "keep.bin", "keep");
  // Where the source is itself a link, the link alone goes and the directory it leads to keeps its
  // files.
  fs::create_directory_symlink(dir / "outside", dir / "linked");
  ASSERT_TRUE(remove_source_after_move(dir / "linked", op));
  EXPECT_FALSE(stands(dir / "linked"));
  EXPECT_EQ(read_text(dir / "outside" / "keep.bin"), "keep");

  write_text(dir / "again" / "x.bin", "x");
  // The cancellation comes last because all calls share this one operation. From here on the
  // removal must report Cancelled and leave the source in place.
  op.cancel();
  auto r = remove_source_after_move(dir / "again", op);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Cancelled);
  EXPECT_TRUE(stands(dir / "again" / "x.bin"));
}

}  // namespace
}  // namespace tarn::import
