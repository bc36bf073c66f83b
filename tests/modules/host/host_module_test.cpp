/*
 * Checks the browsing and creation of host directories under a fixed path policy, and the module
 * that offers both as commands. Browsing replies with JSON in every tested case, a refusal being
 * an "error" member next to the scope, whereas creation returns either JSON or a ModuleError with
 * a kind. Most cases build a real directory tree in a temporary place and compare the complete
 * reply text. The module tests cover how the runtime setting switches availability.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "modules/host/host_module.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::host {
namespace {

namespace fs = std::filesystem;

json::Value payload(std::string_view path) {
  return json::Object{{"path", path}};
}

std::string browse(std::string_view path) {
  return json::write(host_browse(payload(path)));
}

// Expected in successful listings and refusals alike, so the browse tests append it to both.
const std::string kScope =
    R"("scope":{"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})";

struct Tree {
  test::TempDir tmp;
  // Has to be declared after tmp, from which it is initialised. The canonical form matters because
  // replies name resolved link targets, and a temporary directory reached through a link would
  // otherwise not match.
  fs::path root = fs::canonical(tmp.path());
  std::string s(const fs::path& p) const { return p.string(); }
};

// The order is by byte value: ".cache", then "Zeta", then the lower-case names. Missing from the
// reply are .git, the plain file, the link to it, the dangling link and the link into /usr, which
// is a directory but lies in an excluded tree.
TEST(HostBrowse, ListsDirectoriesSortedWithHiddenOnesSkippedExceptCache) {
  Tree t;
  for (auto d : {"models", ".cache", ".git", "alpha", "Zeta"}) fs::create_directories(t.root / d);
  test::write_text(t.root / "file.txt", "x");
  fs::create_directories(t.root / "models-new");
  // Listed under its own name "latest" but with the path of its target, so choosing it leads to
  // the real directory.
  fs::create_directory_symlink(t.root / "models-new", t.root / "latest");
  fs::create_symlink(t.root / "file.txt", t.root / "file-link");
  fs::create_symlink(t.root / "missing", t.root / "dangling");
  fs::create_directory_symlink("/usr", t.root / "usr-link");
  const std::string r = t.s(t.root);
  const auto entry = [&](std::string_view name, const fs::path& target) {
    return R"({"name":")" + std::string(name) + R"(","path":")" + t.s(target) +
           R"(","verdict":"selectable","reason":"Allowed by the fixed node policy."})";
  };
  // Surrounding blanks and the trailing slash are removed before the path is used and echoed.
  EXPECT_EQ(browse("  " + r + "/  "),
            R"({"path":")" + r + R"(","exists":true,"parent":")" + t.s(t.root.parent_path()) +
                R"(","dirs":[)" + entry(".cache", t.root / ".cache") + "," +
                entry("Zeta", t.root / "Zeta") + "," + entry("alpha", t.root / "alpha") + "," +
                entry("latest", t.root / "models-new") + "," + entry("models", t.root / "models") +
                "," + entry("models-new", t.root / "models-new") + "]," + kScope +
                R"(,"verdict":"selectable","reason":"Allowed by the fixed node policy."})");
}

// A blank path stands for "/". The root has no parent, and its verdict is "traversable": it can be
// browsed, but HostMkdir shows that it is refused as a target.
TEST(HostBrowse, RootListsAllowedTopLevelTreesOnly) {
  auto v = host_browse(payload("   "));
  ASSERT_TRUE(v.is_object());
  const auto& o = v.get_object();
  EXPECT_EQ(o.at("path"), "/");
  EXPECT_TRUE(o.at("parent").is_null());
  EXPECT_EQ(o.at("verdict"), "traversable");
  std::vector<std::string> names;
  for (const auto& d : o.at("dirs").get_array()) {
    names.emplace_back(d.at("name").get_string());
    // Checked only if present, as the top-level directories depend on the machine running the
    // test.
    if (d.at("name") == "root" || d.at("name") == "home") {
      EXPECT_EQ(d.at("verdict"), "traversable");
    }
  }
  for (auto denied : {"proc", "sys", "usr", "etc", "dev", "boot", "run"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), denied), 0) << denied;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The expected count follows the machine too: 1 if /tmp is a directory, otherwise 0.
  EXPECT_EQ(std::count(names.begin(), names.end(), "tmp"), fs::is_directory("/tmp") ? 1 : 0);
}

// The ".." case is refused on the text of the path, without resolving it first. A path that does
// not exist is no error: the reply says exists false, lists nothing, and names the parent by text
// even though that is missing as well.
TEST(HostBrowse, RefusalsAndMissingPaths) {
  Tree t;
  const std::string r = t.s(t.root);
  struct Case {
    std::string path;
    std::string reply;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/usr/share", R"({"error":"\"/usr/share\" is at or under the system directory /usr",)" +
                              kScope + "}"},
           {"relative/x", R"({"error":"bad payload: path must be absolute",)" + kScope + "}"},
           {r + "/../etc", R"({"error":"path traversal ('..') is not allowed",)" + kScope + "}"},
           {r + "/missing/deeper",
            R"({"path":")" + r + R"(/missing/deeper","exists":false,"parent":")" + r +
                R"(/missing","dirs":[],)" + kScope +
                R"(,"verdict":"selectable","reason":"Allowed by the fixed node policy."})"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(browse(c.path), c.reply);
  }
}

// The policy applies to the resolved path, and the message names /etc instead of the link that was
// asked for. Judging the link's own path would open the excluded tree.
TEST(HostBrowse, LinkIntoASystemTreeIsRefusedByItsTarget) {
  Tree t;
  fs::create_directory_symlink("/etc", t.root / "cfg");
  EXPECT_EQ(browse(t.s(t.root / "cfg")),
            R"({"error":"\"/etc\" is at or under the system directory /etc",)" + kScope + "}");
}

TEST(HostBrowse, UnreadableSubdirectoryCarriesPermissionDenied) {
  // Mode 0 does not stop root from listing a directory, so the expected error could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root can list any directory";
  Tree t;
  fs::create_directories(t.root / "locked");
  ::chmod((t.root / "locked").c_str(), 0);
  // Runs between the two chmod calls. The mode is restored before the checks, so a failing one
  // does not leave a locked directory behind.
  auto v = host_browse(payload(t.s(t.root)));
  ::chmod((t.root / "locked").c_str(), 0755);
  const auto& d = v.at("dirs").get_array().at(0);
  EXPECT_EQ(d.at("name"), "locked");
  EXPECT_EQ(d.at("error"), "permission denied");
}

TEST(HostMkdir, CreatesMissingLevelsAndRepeats) {
  Tree t;
  const fs::path target = t.root / "srv" / "models" / "new";
  // The second round finds the directory in place and must give the same reply, so repeating the
  // command is harmless.
  for (int i = 0; i < 2; ++i) {
    auto r = host_mkdir(payload(t.s(target)));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(json::write(*r), R"({"ok":true,"path":")" + t.s(target) + R"(","exists":true})");
  }
  EXPECT_TRUE(fs::is_directory(target));
}

// BadPayload covers paths that are blank or not absolute and puts "bad payload: " before the text;
// policy refusals are Failed and carry the bare text. Unlike browsing, a leading blank is not
// trimmed here, so " /x" is not absolute. For cfg/x the link is resolved although x does not exist
// yet, which yields /etc/x.
TEST(HostMkdir, RefusalsCarryTheirTexts) {
  Tree t;
  fs::create_directory_symlink("/etc", t.root / "cfg");
  struct Case {
    std::string path;
    link::ModuleError::Kind kind;
    std::string text;
  };
  using K = link::ModuleError::Kind;
  for (const Case& c : std::initializer_list<Case>{
           {"", K::BadPayload, "bad payload: path is required"},
           {"   ", K::BadPayload, "bad payload: path is required"},
           {"rel/x", K::BadPayload, "bad payload: path must be absolute"},
           {" /x", K::BadPayload, "bad payload: path must be absolute"},
           {"/a/../b", K::Failed, "path traversal ('..') is not allowed"},
           {"/etc/x", K::Failed, R"("/etc/x" is at or under the system directory /etc)"},
           {"/var", K::Failed,
            "Browse to a specific subdirectory before selecting a cache folder."},
           {"/", K::Failed, "Browse to a specific subdirectory before selecting a cache folder."},
           {t.s(t.root / "cfg" / "x"), K::Failed,
            R"("/etc/x" is at or under the system directory /etc)"},
       }) {
    SCOPED_TRACE(c.path);
    auto r = host_mkdir(payload(c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // The refusal has to come before creation: a directory made through the link would appear here.
  EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST(HostMkdir, CreationFailureNamesThePath) {
  Tree t;
  test::write_text(t.root / "plain", "x");
  // A plain file stands where a parent directory is needed, so creation must fail. Only the start
  // of the message is compared, as the reason after the colon comes from the system.
  auto r = host_mkdir(payload(t.s(t.root / "plain" / "sub")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().to_string().starts_with("cannot create " + t.s(t.root / "plain" / "sub") + ": "))
      << r.error().to_string();
}

TEST(HostModule, StatusCommandsAndUnknownCommand) {
  std::string kind = "docker";
  // The callback reads kind by reference, so the change below reaches the same module object.
  HostModule m([&] { return kind; });
  link::CommandContext ctx;
  EXPECT_EQ(m.name(), "host");
  EXPECT_EQ(m.commands(), (std::vector<std::string_view>{"cmd:host_mkdir", "cmd:host_browse"}));
  auto st = m.status(ctx);
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.detail, "fixed browse scope /; system paths excluded");
  kind = "process";
  st = m.status(ctx);
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.detail, "host filesystem controls unavailable in process runtime");
  // The runtime is still "process" at this point, yet the error is about the unknown command, not
  // about the runtime.
  auto r = test::run(m.handle("cmd:host_other", nullptr, ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "capability unavailable: host owns no command cmd:host_other");
}

}  // namespace
}  // namespace tarn::modules::host

namespace tarn::modules::host {
namespace {

// Without a callback the module consults the environment. "Process" with a capital must match, and
// since one object gives both answers, the variable is read at each status call and not once in
// the constructor. Unset means available.
TEST(HostModule, DefaultFollowsTheEngineRuntimeSetting) {
  link::CommandContext ctx;
  HostModule m;
  ::setenv("TARN_ENGINE_RUNTIME", "Process", 1);
  EXPECT_FALSE(m.status(ctx).available);
  ::unsetenv("TARN_ENGINE_RUNTIME");
  EXPECT_TRUE(m.status(ctx).available);
}

}  // namespace
}  // namespace tarn::modules::host
