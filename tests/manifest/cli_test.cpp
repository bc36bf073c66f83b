// The two subcommands that read the manifest, run as the operator runs them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace tarn::manifest {
namespace {

namespace fs = std::filesystem;

// Runs the worker binary through the shell, as an operator would, and checks the exit status and
// both output streams. `ManifestCli::run` starts the binary inside a temp dir, sends its output to
// files there and reads them back into a `CliRun` once the command has ended. The tests put a
// rendered manifest in that dir, install, merge or reset it, and then look at the installed file
// or run `apply` on it. Runs within one test share the manifest path, so their order matters: the
// merge needs the first install, and the reset needs the merged file.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class ManifestCli : public ::testing::Test {
 protected:
  // `args` goes to the shell unquoted, so it splits into words there. `wrapper` is pasted directly
  // before the quoted binary path and must end in a space, as "timeout 240 " does; the variables
  // set before it reach the worker through it.
  CliRun run(const std::string& args, std::string_view wrapper = "") {
    // The `cd` lets tests name inputs relative to the temp dir, such as `--from r.json`. Each run
    // overwrites `out` and `err`.
    const std::string cmd = fmt::format(
        "cd '{}' && TARN_MANIFEST_PATH='{}' TARN_LOG=off {}'{}/tarnwell-worker' {} >'{}' 2>'{}'",
        tmp.path().string(), manifest.string(), wrapper, TARN_BINARY_DIR, args,
        (tmp / "out").string(), (tmp / "err").string());
    const int rc = std::system(cmd.c_str());
    // -1 marks a shell that did not exit normally; no real exit status can equal it, so such a run
    // fails every status check.
    return CliRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, test::read_text(tmp / "out"),
                  test::read_text(tmp / "err")};
  }
  test::TempDir tmp;
  // Uses `tmp`, so it must stay declared after it. The fixture does not create `etc`, so tests
  // create the parent directory themselves.
  fs::path manifest = tmp / "etc" / "manifest.json";
};

// The empty image makes this a manifest without an app container, which is what `apply` refuses at
// the end of the first test.
constexpr std::string_view kRendered =
    R"({"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":"/disk0"}]})";

TEST_F(ManifestCli, InstallMergeResetAndApply) {
  fs::create_directories(manifest.parent_path());
  test::write_text(tmp / "r.json", std::string(kRendered));

  auto first = run("install-manifest --from r.json");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.out.starts_with(R"({"ok":true,"merged":false,"manifest":{"schemaVersion":2,)"))
      << first.out;
  EXPECT_TRUE(first.out.ends_with("}\n"));

  // The operator's settings survive a reinstallation.
  std::string text = test::read_text(manifest);
  // The lengths are those of the searched texts: `"ledBinary": null` has 17 characters,
  // `"enabled": true` 15, and the `readOnly` text with its newline and indentation 23. If the
  // printed layout changes, `find` gives npos and `replace` throws.
  text.replace(text.find("\"ledBinary\": null"), 17, "\"ledBinary\": \"/usr/bin/leds\"");
  text.replace(text.find("\"enabled\": true"), 15, "\"enabled\": false");
  text.replace(text.find("\"readOnly\": false\n    }"), 23,
               "\"readOnly\": false\n    },\n    {\"hostPath\": \"/disk1\"}");
  test::write_text(manifest, text);
  auto second = run("install-manifest --from r.json");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find(R"("merged":true)"), std::string::npos);
  EXPECT_NE(second.out.find(R"("ledBinary":"/usr/bin/leds")"), std::string::npos);
  EXPECT_NE(second.out.find(R"("peerServe":{"enabled":false)"), std::string::npos);
  EXPECT_NE(second.out.find(R"("hostPath":"/disk1")"), std::string::npos);

  auto reset = run("install-manifest --reset --from r.json");
  EXPECT_EQ(reset.status, 0) << reset.err;
  // Only the start of the line is compared, because the archive name ends in a suffix that depends
  // on the time.
  const auto archive_at = reset.err.find("[worker] previous manifest archived at " +
                                         manifest.string() + ".before-reset.");
  EXPECT_EQ(archive_at, 0u) << reset.err;
  // The newlines at both ends pin a whole line, so an additional lost setting would fail the test
  // too.
  EXPECT_NE(reset.err.find("\n[worker] NOT carried over (recover them from the archive, then set "
                           "them again from the UI): cacheDisks[1] (/disk1), ledBinary, "
                           "peerServe\n"),
            std::string::npos)
      << reset.err;
  EXPECT_TRUE(reset.out.starts_with(R"({"ok":true,"reset":true,"archive":")")) << reset.out;

  auto apply = run("apply");
  EXPECT_EQ(apply.status, 1);
  EXPECT_EQ(apply.err,
            "[worker] config: manifest declares no app container — this is a worker node, "
            "nothing to apply\n");
}

TEST_F(ManifestCli, FailuresAreReportedAndLeaveNothingBehind) {
  fs::create_directories(manifest.parent_path());
  // A data root of blanks only counts as empty.
  test::write_text(tmp / "bad.json", R"({"image":"","dataRoot":" "})");
  auto invalid = run("install-manifest --from bad.json");
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, "[worker] config: manifest.dataRoot is empty\n");
  EXPECT_FALSE(fs::exists(manifest));

  // The refused install wrote no manifest, so `apply` finds none to read.
  auto missing = run("apply");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "[worker] config: cannot read manifest: No such file or directory (os error 2)\n");

  // `r.json` is not written in this test, so the reset fails on its input. The flags also come in
  // the other order than in the first test.
  auto reset_empty = run("install-manifest --from r.json --reset");
  EXPECT_EQ(reset_empty.status, 1);
  EXPECT_TRUE(
      reset_empty.err.starts_with("[worker] config: cannot read the rendered manifest r.json: "))
      << reset_empty.err;
}

// A --from path that is not a manifest-sized regular file ends at once with its reason,
// without blocking on a FIFO or reading an endless device into memory.
TEST_F(ManifestCli, SourcesThatAreNotManifestSizedRegularFilesAreRefusedAtOnce) {
  fs::create_directories(manifest.parent_path());
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  fs::create_directories(tmp / "dir");
  // One byte over the 4 MiB limit, as valid JSON followed by blanks.
  std::string big(kRendered);
  // 4 * 1024 * 1024 + 1 is 4194305, the smallest size that must be refused.
  big.resize(4 * 1024 * 1024 + 1, ' ');
  test::write_text(tmp / "big.json", big);
  struct Case {
    std::string from;
    std::string reason;
  };
  for (const Case& c :
       std::initializer_list<Case>{{"fifo", "not a regular file (a FIFO)"},
                                   {"/dev/zero", "not a regular file (a character device)"},
                                   {"dir", "not a regular file (a directory)"},
                                   {"big.json", "larger than the limit of 4194304 bytes"}}) {
    SCOPED_TRACE(c.from);
    // The limit turns a hang or an endless read into exit status 124. It bounds only a hang:
    // one start of the sanitizer build's worker (300 MB, every global registered before main)
    // takes up to 23 s on two loaded CPUs, against a second unloaded.
    auto r = run("install-manifest --from " + c.from, "timeout 240 ");
    EXPECT_EQ(r.status, 1);
    // The message repeats the path just as it was given to `--from`, relative or absolute.
    EXPECT_EQ(r.err, fmt::format("[worker] config: cannot read the rendered manifest {}: {}\n",
                                 c.from, c.reason));
    EXPECT_FALSE(fs::exists(manifest));
  }
}

TEST_F(ManifestCli, ResetWithoutPreviousManifestSaysSo) {
  test::write_text(tmp / "r.json", std::string(kRendered));
  fs::create_directories(manifest.parent_path());
  auto reset = run("install-manifest --from r.json --reset");
  EXPECT_EQ(reset.status, 0) << reset.err;
  // Compared in full, so a reset with nothing to archive prints these two lines and no others.
  EXPECT_EQ(reset.err,
            "[worker] no previous manifest; the fresh one is written\n"
            "[worker] nothing from the previous manifest is lost\n");
  EXPECT_TRUE(reset.out.starts_with(R"({"ok":true,"reset":true,"archive":null,"lost":[],)"));
}

}  // namespace
}  // namespace tarn::manifest
