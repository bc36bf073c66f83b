// Reopening the files a walk listed, on real trees changed after the walk: no link is
// followed anywhere on the way, only the very file the walk saw is opened, and a hard link is
// made from the descriptor. Both roads: openat2, and the per-component one of kernels
// without it.
#include "import/source_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;

// Stands in for what a walk would have recorded. With lstat a link gives its own identity, not
// that of the file it leads to.
FileIdentity identity_at(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return identity_of(st);
}

// `want` may hold several error numbers because the same change need not fail in the same way on
// both roads.
struct OpenCase {
  const char* name;
  // Changes the tree after the "walk" of `root/sub/file`.
  std::function<void(const fs::path& root, const fs::path& outside)> change;
  // What the open may fail with (0: another file than the walk's); empty: it opens.
  std::vector<int> want;
};

TEST(ImportSourceFile, OnlyTheWalkedFileIsOpenedWithoutFollowingAnyLink) {
  const std::vector<OpenCase> cases = {
      {"unchanged", [](const fs::path&, const fs::path&) {}, {}},
      {"a directory on the way swapped for a link outside",
       [](const fs::path& root, const fs::path& outside) {
         fs::rename(root / "sub", root / "sub.old");
         fs::create_directory_symlink(outside, root / "sub");
       },
       {ELOOP, ENOTDIR}},
      {"a directory on the way swapped for a link inside",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "sub", root / "sub.old");
         fs::create_directory_symlink("sub.old", root / "sub");
       },
       {ELOOP, ENOTDIR}},
      {"the file swapped for a link to itself moved aside",
       [](const fs::path& root, const fs::path&) {
         fs::rename(root / "sub/file", root / "sub/file.old");
         fs::create_symlink("file.old", root / "sub/file");
       },
       {ELOOP, EINVAL}},
      {"the file replaced by another one",
       [](const fs::path& root, const fs::path&) {
         // Renamed over the old file instead of written into it, so the same name now leads to a
         // different inode.
         test::write_text(root / "sub/other", "other");
         fs::rename(root / "sub/other", root / "sub/file");
       },
       {0}},
      {"the file replaced by a FIFO",
       [](const fs::path& root, const fs::path&) {
         fs::remove(root / "sub/file");
         // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the
         // test instead of failing it.
         ASSERT_EQ(::mkfifo((root / "sub/file").c_str(), 0600), 0);
       },
       {EINVAL}},
      {"the file removed",
       [](const fs::path& root, const fs::path&) { fs::remove(root / "sub/file"); },
       {ENOENT}},
  };
  for (const bool openat2 : {true, false}) {
    set_openat2_unavailable_for_testing(!openat2);
    for (const OpenCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (openat2 ? " (openat2)" : " (per component)"));
      test::TempDir dir;
      const fs::path root = dir / "root";
      const fs::path outside = dir / "outside";
      test::write_text(root / "sub/file", "inside");
      test::write_text(outside / "file", "secret");
      const fs::path file = root / "sub/file";
      // Identity and root are both taken before the change, in the order of a real import: the
      // walk comes first, the open later.
      const FileIdentity seen = identity_at(file);
      auto held = SourceRoot::open(root);
      ASSERT_TRUE(held) << held.error().to_string();
      c.change(root, outside);
      // O_PATH yields a descriptor that cannot be read from but can still be linked, so it has to
      // meet the same refusals as a reading open.
      for (const int flags : {O_RDONLY, O_PATH}) {
        auto fd = held->open_file(file, seen, flags);
        if (c.want.empty()) {
          ASSERT_TRUE(fd) << fd.error().os_error;
          struct stat st {};
          ASSERT_EQ(::fstat(fd->get(), &st), 0);
          // Compares the open descriptor and not the path, which could lead elsewhere by now.
          EXPECT_EQ(identity_of(st), seen);
          continue;
        }
        ASSERT_FALSE(fd);
        EXPECT_NE(std::find(c.want.begin(), c.want.end(), fd.error().os_error), c.want.end())
            << fd.error().os_error;
      }
    }
  }
  set_openat2_unavailable_for_testing(false);
}

TEST(ImportSourceFile, AFileOutsideTheRootIsNeverOpened) {
  test::TempDir dir;
  test::write_text(dir / "root/a", "a");
  test::write_text(dir / "b", "b");
  auto held = SourceRoot::open(dir / "root");
  ASSERT_TRUE(held);
  // The identity passed is the true one of "b", so the refusal can come just from its place
  // outside the root.
  auto fd = held->open_file(dir / "b", identity_at(dir / "b"), O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().os_error, EXDEV);
  // This path begins with the root's own text and leaves it through "..", so comparing prefixes
  // would not be enough to refuse it.
  fd = held->open_file(dir / "root/../b", identity_at(dir / "b"), O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().os_error, EXDEV);
  // The root itself may not be a link.
  fs::create_directory_symlink(dir / "root", dir / "alias");
  auto aliased = SourceRoot::open(dir / "alias");
  ASSERT_FALSE(aliased);
  EXPECT_EQ(aliased.error().kind(), ModelImportError::Kind::Io);
}

TEST(ImportSourceFile, AHardLinkIsMadeFromTheOpenedFile) {
  test::TempDir dir;
  test::write_text(dir / "root/sub/file", "inside");
  const FileIdentity seen = identity_at(dir / "root/sub/file");
  auto held = SourceRoot::open(dir / "root");
  ASSERT_TRUE(held);
  // O_PATH is enough here, since making the link does not read the file.
  auto fd = held->open_file(dir / "root/sub/file", seen, O_PATH);
  ASSERT_TRUE(fd);
  // Even once the name leads elsewhere, the link is to the file opened.
  fs::rename(dir / "root/sub", dir / "root/sub.old");
  test::write_text(dir / "root/sub/file", "other");
  ASSERT_TRUE(link_open_file(fd->get(), dir / "linked"));
  // The same identity means a second name for the same inode, not a copy. Renaming and linking
  // change the inode's change time and link count, so the identity must not take those in.
  EXPECT_EQ(identity_at(dir / "linked"), seen);
  EXPECT_EQ(test::read_text(dir / "linked"), "inside");
  // A name that is already taken gives EEXIST and is not replaced, so a caller has to deal with a
  // leftover target itself.
  auto again = link_open_file(fd->get(), dir / "linked");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
}

TEST(ImportSourceFile, ErrorsNameTheFileAndTellAReplacedOneApart) {
  const fs::path p = "/models/raw/a.bin";
  const ModelImportError io = source_open_error("open {} for hashing: {}", p, {ELOOP});
  EXPECT_EQ(io.kind(), ModelImportError::Kind::Io);
  EXPECT_EQ(io.to_string(),
            "open /models/raw/a.bin for hashing: " + core::IoError::from_errno(ELOOP).to_string());
  // Error number 0 means that the open worked but found another file. The caller's message text is
  // then dropped for one that asks for a new probe, and the kind becomes Mismatch instead of Io.
  const ModelImportError replaced = source_open_error("open {} for hashing: {}", p, {0});
  EXPECT_EQ(replaced.kind(), ModelImportError::Kind::Mismatch);
  EXPECT_EQ(replaced.to_string(),
            "/models/raw/a.bin is no longer the file the folder listed; probe the folder again");
}

}  // namespace
}  // namespace tarn::import
