// Deleting inside a tree others may still write to (a container's data, an operator's model
// folder): bounded descriptors however deep, and no link followed on the way down or inside.
#include "core/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace tarn::core {
namespace {

namespace fs = std::filesystem;

// The process's descriptor limit lowered for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// A chain of `depth` directories "d" below `top`, a file and a link out at every level.
void make_deep_tree(const fs::path& top, int depth, const fs::path& outside) {
  UniqueFd dir(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
    UniqueFd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::symlinkat(outside.c_str(), dir.get(), "out"), 0);
    UniqueFd next(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next);
    dir = std::move(next);
  }
}

TEST(RemoveTreeNofollow, ADeepTreeGoesUnderALowDescriptorLimit) {
  test::TempDir root;
  test::TempDir outside;
  test::write_text(outside / "keep", "x");
  const fs::path apps = fs::canonical(root.path());
  fs::create_directories(apps / "wiki");
  make_deep_tree(apps / "wiki", 5000, outside.path());
  if (HasFatalFailure()) return;
  {
    DescriptorLimit limit(256);
    ASSERT_TRUE(limit.ok());
    auto removed = remove_tree_nofollow(apps, apps / "wiki");
    ASSERT_TRUE(removed) << removed.error();
  }
  EXPECT_FALSE(fs::exists(apps / "wiki"));
  EXPECT_EQ(test::read_text(outside / "keep"), "x") << "the links were removed, not followed";
}

// A running container deletes its own files while its data is purged: an entry listed and
// gone before it is looked at is no failure, the last one of a directory included.
TEST(RemoveTreeNofollow, FilesRemovedDuringTheScanAreNoFailure) {
  test::TempDir root;
  const fs::path apps = fs::canonical(root.path());
  for (int round = 0; round < 200; ++round) {
    const fs::path data = apps / "data";
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i) {
      names.push_back("f" + std::to_string(i));
      test::write_text(data / "d" / names.back(), "x");
    }
    // The deleter goes through the listing from its end, where the purge arrives last.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(data / "d")) listed.push_back(e.path().filename());
    std::atomic<bool> go{false};
    std::thread container([&] {
      while (!go.load()) {
      }
      for (auto it = listed.rbegin(); it != listed.rend(); ++it)
        ::unlink((data / "d" / *it).c_str());
    });
    go.store(true);
    auto removed = remove_tree_nofollow(apps, data);
    container.join();
    ASSERT_TRUE(removed) << "round " << round << ": " << removed.error();
    ASSERT_FALSE(fs::exists(data));
  }
}

TEST(RemoveTreeNofollow, ALinkSwappedIntoThePathLeadsNowhere) {
  test::TempDir root;
  test::TempDir outside;
  const fs::path apps = fs::canonical(root.path());
  test::write_text(outside / "data/keep", "x");
  test::write_text(apps / "wiki/data/file", "x");
  // Resolved as apps/wiki/data, then "wiki" is replaced by a link to a tree elsewhere.
  fs::rename(apps / "wiki", apps / "wiki.real");
  fs::create_directory_symlink(outside.path(), apps / "wiki");
  auto removed = remove_tree_nofollow(apps, apps / "wiki/data");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Not a directory (os error 20)") << "the link is not followed";
  EXPECT_EQ(test::read_text(outside / "data/keep"), "x");

  // The last component swapped for a link is refused the same way; outside the root is not
  // even tried.
  fs::create_directory_symlink(outside.path() / "data", apps / "wiki.real/linked");
  EXPECT_FALSE(remove_tree_nofollow(apps, apps / "wiki.real/linked"));
  EXPECT_FALSE(remove_tree_nofollow(apps, outside.path() / "data"));
  EXPECT_EQ(test::read_text(outside / "data/keep"), "x");
  ASSERT_TRUE(remove_tree_nofollow(apps, apps / "wiki.real"));
  EXPECT_FALSE(fs::exists(apps / "wiki.real"));
}

TEST(RemoveEntryNofollow, RemovesOneEntryWithoutFollowingALinkOnTheWay) {
  test::TempDir root;
  test::TempDir outside;
  const fs::path top = fs::canonical(root.path());
  test::write_text(outside / "data/keep", "x");
  test::write_text(top / "snap/sub/file", "x");
  fs::create_symlink(outside / "data/keep", top / "snap/link");

  // A link is removed as itself, its target stays.
  ASSERT_TRUE(remove_entry_nofollow(top, top / "snap/link", false));
  EXPECT_FALSE(fs::exists(fs::symlink_status(top / "snap/link")));
  EXPECT_EQ(test::read_text(outside / "data/keep"), "x");

  // A directory on the way swapped for a link leads nowhere.
  fs::rename(top / "snap/sub", top / "snap/sub.real");
  fs::create_directory_symlink(outside / "data", top / "snap/sub");
  auto through_link = remove_entry_nofollow(top, top / "snap/sub/keep", false);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().os_error(), ENOTDIR);
  EXPECT_EQ(test::read_text(outside / "data/keep"), "x");

  // A directory goes only when empty; the root and anything outside it are refused.
  auto not_empty = remove_entry_nofollow(top, top / "snap/sub.real", true);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().os_error(), ENOTEMPTY);
  ASSERT_TRUE(remove_entry_nofollow(top, top / "snap/sub.real/file", false));
  ASSERT_TRUE(remove_entry_nofollow(top, top / "snap/sub.real", true));
  EXPECT_FALSE(fs::exists(top / "snap/sub.real"));
  EXPECT_EQ(remove_entry_nofollow(top, top, true).error().os_error(), EINVAL);
  EXPECT_EQ(remove_entry_nofollow(top, outside / "data/keep", false).error().os_error(), EXDEV);
  EXPECT_EQ(remove_entry_nofollow(top, top / "missing", false).error().os_error(), ENOENT);
}

TEST(ResolveAt, GivesWhereALinkLeadsWithItsMetadata) {
  test::TempDir t;
  const fs::path top = fs::canonical(t.path());
  test::write_text(top / "real/file", "abc");
  fs::create_directory_symlink(top / "real", top / "alias");
  fs::create_symlink("../alias/file", top / "real/link");
  UniqueFd dir(::open((top / "real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  auto r = resolve_at(dir.get(), "link");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->path, top / "real/file");
  EXPECT_TRUE(S_ISREG(r->st.st_mode));
  EXPECT_EQ(r->st.st_size, 3);
  EXPECT_EQ(path_of_fd(dir.get()).value(), top / "real");
  EXPECT_EQ(resolve_at(dir.get(), "missing").error().os_error(), ENOENT);
}

}  // namespace
}  // namespace tarn::core
