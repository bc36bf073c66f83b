/*
 * Tests how a node settles its id: from the `NODE_ID` variable, or else from a file under `HOME`
 * that is created when missing. The path and variable tests go through the environment, which
 * `ScopedVar` changes and puts back. The others hand `settle_node_id_file` a path directly, in a
 * fresh temporary directory where they need a real file. They check both the returned id and what
 * is left on disk, since a refused file must still yield an id yet stay unchanged.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "app/node_id.hpp"
#include "support/temp_dir.hpp"

namespace tarn::app {
namespace {

namespace fs = std::filesystem;

bool is_v4_id(const std::string& id) {
  // `regex_match` must cover the whole string, so an id with a trailing newline or uppercase hex
  // digits fails.
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, re);
}

// Sets (or unsets, with nullptr) one variable for the scope.
class ScopedVar {
 public:
  ScopedVar(const char* name, const char* value) : name_(name) {
    // Copied before the change below, because `setenv` may invalidate the pointer `getenv`
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVar() {
    // An empty `old_` means the variable was not set, which differs from set to "", so it is unset
    // again.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NodeId, FilePathFollowsHome) {
  {
    ScopedVar home("HOME", "/home/op");
    EXPECT_EQ(node_id_file_path(), fs::path("/home/op/.tarnwell-node-id"));
  }
  {
    // An empty `HOME` still counts as set and gives a path at the root; only an unset or non-UTF-8
    // one falls back to `/tmp`.
    ScopedVar home("HOME", "");
    EXPECT_EQ(node_id_file_path(), fs::path("/.tarnwell-node-id"));
  }
  {
    ScopedVar home("HOME", nullptr);
    EXPECT_EQ(node_id_file_path(), fs::path("/tmp/.tarnwell-node-id"));
  }
  {
    ScopedVar home("HOME", "/home/\xff");
    EXPECT_EQ(node_id_file_path(), fs::path("/tmp/.tarnwell-node-id")) << "not UTF-8";
  }
}

TEST(NodeId, NodeIdVariableWinsAndTouchesNoFile) {
  test::TempDir dir;
  ScopedVar home("HOME", dir.path().c_str());
  // The padding shows that the variable is returned verbatim, while an id read from the file is
  // trimmed.
  ScopedVar id("NODE_ID", "  node 7 \n");
  EXPECT_EQ(settle_node_id(), "  node 7 \n");
  EXPECT_FALSE(fs::exists(dir / ".tarnwell-node-id"));
}

TEST(NodeId, MissingFileGetsAFreshIdWithoutNewlineAndPrivateMode) {
  test::TempDir dir;
  const fs::path file = dir / ".tarnwell-node-id";
  const std::string id = settle_node_id_file(file);
  EXPECT_TRUE(is_v4_id(id)) << id;
  EXPECT_EQ(test::read_text(file), id);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(settle_node_id_file(file), id) << "reused on the next start";
}

TEST(NodeId, StoredIdIsTrimmedAndTheFileLeftAsItIs) {
  test::TempDir dir;
  const fs::path file = dir / ".tarnwell-node-id";
  test::write_text(file, "\n\n  my-node-1 \n");
  EXPECT_EQ(settle_node_id_file(file), "my-node-1");
  EXPECT_EQ(test::read_text(file), "\n\n  my-node-1 \n");
}

TEST(NodeId, EmptyOrNonUtf8FileIsRewrittenWithAFreshId) {
  for (const std::string& content :
       {std::string(""), std::string(" \n\t"), std::string("\xff\xfe")}) {
    SCOPED_TRACE(content.size());
    test::TempDir dir;
    const fs::path file = dir / ".tarnwell-node-id";
    test::write_text(file, content);
    const std::string id = settle_node_id_file(file);
    EXPECT_TRUE(is_v4_id(id)) << id;
    EXPECT_EQ(test::read_text(file), id);
  }
}

TEST(NodeId, PlantedSymlinkIsRefusedNotFollowed) {
  test::TempDir dir;
  const fs::path file = dir / ".tarnwell-node-id";
  const fs::path victim = dir / "victim";
  test::write_text(victim, "");
  fs::create_symlink(victim, file);
  const std::string first = settle_node_id_file(file);
  EXPECT_TRUE(is_v4_id(first));
  EXPECT_EQ(test::read_text(victim), "") << "nothing written through the link";
  EXPECT_TRUE(fs::is_symlink(file)) << "the link is left alone";
  // Nothing was stored by the first call, so the second generates another id.
  EXPECT_NE(settle_node_id_file(file), first) << "a refused file keeps no id";

  // A dangling link (to a file an attacker wants created) is not followed either.
  const fs::path dangling = dir / "dangling-target";
  // Removes the link itself, not `victim`.
  fs::remove(file);
  fs::create_symlink(dangling, file);
  (void)settle_node_id_file(file);
  EXPECT_FALSE(fs::exists(dangling));
}

TEST(NodeId, HardLinkedOrForeignFileIsRefused) {
  test::TempDir dir;
  const fs::path file = dir / ".tarnwell-node-id";
  test::write_text(dir / "other", "stolen-id");
  fs::create_hard_link(dir / "other", file);
  EXPECT_NE(settle_node_id_file(file), "stolen-id");
  EXPECT_EQ(test::read_text(dir / "other"), "stolen-id");

  // Giving a file to another user needs root, so other users skip this half.
  if (::geteuid() == 0) {
    fs::remove(file);
    test::write_text(file, "foreign-id");
    ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
    EXPECT_NE(settle_node_id_file(file), "foreign-id");
    EXPECT_EQ(test::read_text(file), "foreign-id");
  }
}

TEST(NodeId, UnwritableLocationStillGivesAnId) {
  // A missing parent directory stops file creation even for root, which permission bits would not.
  const std::string id = settle_node_id_file("/nonexistent-dir-for-tarn-test/.tarnwell-node-id");
  EXPECT_TRUE(is_v4_id(id));
}

}  // namespace
}  // namespace tarn::app
