/*
 * Checks three ways of judging a path: the browse policy, a prefix test on the text, and a
 * containment test on the real file system. The first runs a table of paths through
 * check_browse_policy and compares both verdict and reason. The prefix test needs no files, while
 * the containment test builds directories and symbolic links in a temporary directory. No state is
 * shared between the tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "hostfs/path_policy.hpp"
#include "support/temp_dir.hpp"

namespace tarn::hostfs {
namespace {

struct Case {
  std::string_view path;
  Verdict verdict;
  std::string_view reason;
};

TEST(BrowsePolicy, TooBroadFirstThenSystemTreesThenSelectable) {
  const std::string broad(kTooBroadReason);
  const std::string allowed(kAllowedReason);
  // Too-broad paths match exactly, so /root is only traversable while /root/models is selectable.
  // System directories also cover what lies below them, by whole components: /usr/local/share is
  // denied, /usrdata is not. Matching ignores repeated slashes and "." parts, but the reason
  // quotes the path as it was given.
  for (const Case& c : std::initializer_list<Case>{
           {"/", Verdict::Traversable, broad},
           {"/root", Verdict::Traversable, broad},
           {"/home", Verdict::Traversable, broad},
           {"/var", Verdict::Traversable, broad},
           {"/var/", Verdict::Traversable, broad},
           {"/home/alice", Verdict::Selectable, allowed},
           {"/root/models", Verdict::Selectable, allowed},
           {"/usr", Verdict::Denied, R"("/usr" is at or under the system directory /usr)"},
           {"/usr/local/share", Verdict::Denied,
            R"("/usr/local/share" is at or under the system directory /usr)"},
           {"/usrdata", Verdict::Selectable, allowed},
           {"/var/lib/docker/volumes", Verdict::Denied,
            R"("/var/lib/docker/volumes" is at or under the system directory /var/lib/docker)"},
           {"/var/run/x", Verdict::Denied,
            R"("/var/run/x" is at or under the system directory /var/run)"},
           {"/var/lib/models", Verdict::Selectable, allowed},
           {"/var/data", Verdict::Selectable, allowed},
           {"/etc/", Verdict::Denied, R"("/etc/" is at or under the system directory /etc)"},
           {"//proc//1/./x", Verdict::Denied,
            R"("//proc//1/./x" is at or under the system directory /proc)"},
           {"/lib64/x", Verdict::Denied,
            R"("/lib64/x" is at or under the system directory /lib64)"},
           {"/data/lib", Verdict::Selectable, allowed},
       }) {
    SCOPED_TRACE(c.path);
    auto v = check_browse_policy(c.path);
    EXPECT_EQ(to_string(v.verdict), to_string(c.verdict));
    EXPECT_EQ(v.reason, c.reason);
  }
}

TEST(BrowsePolicy, JsonHasVerdictThenReason) {
  EXPECT_EQ(json::write(to_json(check_browse_policy("/srv"))),
            R"({"verdict":"selectable","reason":"Allowed by the fixed node policy."})");
}

// A trailing slash or a "." part makes no difference, and a path counts as its own prefix. /datax
// is not below /data, and a relative path does not match an absolute prefix.
TEST(PathPrefix, ComparesWholeComponents) {
  EXPECT_TRUE(check_path_prefix("/data/models", "/data"));
  EXPECT_TRUE(check_path_prefix("/data", "/data/"));
  EXPECT_TRUE(check_path_prefix("/data/./models/", "/data/models"));
  EXPECT_FALSE(check_path_prefix("/datax/models", "/data"));
  EXPECT_FALSE(check_path_prefix("/data", "/data/models"));
  EXPECT_FALSE(check_path_prefix("data/models", "/data"));
}

TEST(CanonicallyWithin, FollowsLinksAndRefusesMissingCandidates) {
  test::TempDir t;
  namespace fs = std::filesystem;
  // The temporary directory may itself be reached through a link, so it is resolved before the
  // tree is built on it.
  const fs::path root = fs::canonical(t.path()) / "data";
  fs::create_directories(root / "models");
  fs::create_directories(t.path() / "elsewhere");
  fs::create_directory_symlink(root / "models", t.path() / "link-in");
  fs::create_directory_symlink(t.path() / "elsewhere", root / "link-out");
  // What counts is where a link leads, not where it sits: link-in lies outside root but points
  // inside, and link-out is the reverse.
  EXPECT_TRUE(is_canonically_within(root, t.path() / "link-in"));
  EXPECT_TRUE(is_canonically_within(root, root));
  EXPECT_FALSE(is_canonically_within(root, root / "link-out"));
  EXPECT_FALSE(is_canonically_within(root, root / "missing"));
  // The two ".." parts climb from models past data to its parent, so the text starts with root but
  // the resolved path is outside it.
  EXPECT_FALSE(is_canonically_within(root, root / "models" / ".." / ".."));
}

}  // namespace
}  // namespace tarn::hostfs
