// The built tarnwell-worker, run as a child process: what the operator sees.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/build_info.hpp"
#include "core/json.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

// Each test spawns the built binary through run_worker, which puts the child's three standard
// streams on files in a temporary directory, waits for it to end and returns its status and text
// in an Outcome. Files rather than pipes mean that the child cannot block on output nobody is
// reading yet. The expected messages are mostly compared whole, so a changed word or line break in
// the worker must be changed here too. The child inherits this process's environment apart from
// the variables run_worker drops, and the last test relies on that to steer the dynamic loader.
extern char** environ;

namespace tarn::app {
namespace {

const std::string kWorker = TARN_BINARY_DIR "/tarnwell-worker";

struct Outcome {
  // Stays -1 when the spawn itself fails. No child that ran can produce it: an exit gives 0 to 255
  // and a fatal signal gives 128 plus its number.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the worker with `input` on its standard input (or the file `stdin_path` when one is
// named), without the handover or logging variables of this process.
Outcome run_worker(const std::vector<std::string>& args, const std::string& input = "",
                   const std::string& stdin_path = "") {
  test::TempDir dir;
  test::write_text(dir / "stdin", input);
  // A named stdin_path takes the place of the file just written, so `input` then has no effect.
  // That lets a test feed a device that never ends.
  const std::string in = stdin_path.empty() ? (dir / "stdin").string() : stdin_path,
                    out = (dir / "stdout").string(), err = (dir / "stderr").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These opens happen in the child, between the fork and the exec. The output files are created
  // even if the worker prints nothing, so the reads below find an empty file rather than none.
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The array borrows pointers from kWorker and `args`, both of which outlive the spawn. The casts
  // only satisfy the signature of posix_spawn, and the closing null ends the list.
  std::vector<char*> argv{const_cast<char*>(kWorker.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    // 14 and 8 are the lengths of the two prefixes, so any name that begins with them is dropped.
    // A handover or log setting of the test run would otherwise change what the worker does or
    // prints.
    if (std::strncmp(*e, "TARN_HANDOVER_", 14) == 0 || std::strncmp(*e, "TARN_LOG", 8) == 0) {
      continue;
    }
    envp.push_back(*e);
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  if (posix_spawn(&pid, kWorker.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) return o;
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  // A signal to the test process can interrupt the wait. Without the retry, `ws` would still be 0
  // and read as a clean exit.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Follows the shell's convention: a worker killed by signal 9 is reported as 137, so a crash
  // never looks like one of the expected statuses.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = test::read_text(dir / "stdout");
  o.err = test::read_text(dir / "stderr");
  return o;
}

// The `{}` stands for the flag and is filled in by refusal(). The escapes become UTF-8 bytes,
// which the worker's output must match exactly.
const std::string kRefusal =
    "[worker] refused: {} does not exist. The worker\u2194controller channel is always "
    "wss+mTLS with an SPKI-pinned CA \u2014 there is no degraded mode (D11).\n";

std::string refusal(const std::string& flag) {
  std::string s = kRefusal;
  // Works on a copy, so the template keeps its placeholder for the next call. The 2 is the length
  // of `{}`.
  s.replace(s.find("{}"), 2, flag);
  return s;
}

// The last case mixes an unknown subcommand, a refused flag and -V. The version still wins, which
// fixes its place ahead of both of those checks.
TEST(Executable, VersionAnywherePrintsTheBuildId) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"enroll", "--version"}, {"bogus", "--insecure", "-V"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run_worker(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "tarnwell-worker " + build_id() + "\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Executable, BuildInfoIsOneCompactJsonLineAndBeatsVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"run", "--build-info"},
                                                                {"--build-info", "--version"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run_worker(args);
    EXPECT_EQ(o.status, 0);
    ASSERT_FALSE(o.out.empty());
    // The first newline must also be the last character, which proves there is exactly one line.
    // For an output of `{}` and a newline, that is position 2 with size 3.
    EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
    EXPECT_EQ(o.out.find(' '), std::string::npos);
    auto v = json::parse(o.out);
    ASSERT_TRUE(v.has_value()) << o.out;
    const json::Object& obj = v->as_object();
    std::vector<std::string> keys;
    for (const auto& kv : obj) keys.emplace_back(kv.key());
    // The keys are compared in the order the object yields them, so moving a field in the worker's
    // output fails here as surely as renaming one.
    EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit",
                                              "dirty", "artifactSha256", "protocolRevision"}));
    EXPECT_EQ(obj.at("buildId"), build_id().c_str());
    EXPECT_TRUE(obj.at("dirty").is_bool());
    // The digest is the file that ran, not this test binary.
    EXPECT_EQ(obj.at("artifactSha256"), sha256_file(kWorker).value().c_str());
  }
}

// The flag is looked for before the subcommand is judged: `bogus --insecure` gets the refusal, not
// the unknown subcommand message. An otherwise complete enroll line is refused as well.
TEST(Executable, WeakeningFlagsAreRefusedWhereverTheyStand) {
  for (const auto& [args, flag] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"enroll", "--insecure"}, "--insecure"},
           {{"enroll", "--controller", "wss://h:1", "--token", "t", "--no-verify"}, "--no-verify"},
           {{"--allow-plaintext", "run"}, "--allow-plaintext"},
           {{"bogus", "--insecure"}, "--insecure"},
       }) {
    SCOPED_TRACE(testing::PrintToString(args));
    Outcome o = run_worker(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, refusal(flag));
  }
}

TEST(Executable, OperatorLinesAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"bogus"},
            "",
            "[worker] unknown subcommand 'bogus' (expected: enroll | apply | install-manifest | "
            "run)\n"},
           {{"enroll"}, "", "[worker] config: enroll needs --controller wss://host:port\n"},
           // A joined form is not the refused flag; enroll ignores it.
           {{"enroll", "--insecure=x"},
            "",
            "[worker] config: enroll needs --controller wss://host:port\n"},
           {{"enroll", "--controller"},
            "",
            "[worker] config: enroll needs --controller wss://host:port\n"},
           {{"enroll", "--controller=wss://h:1", "--token-stdin"},
            " \n\t ",
            "[worker] config: enroll needs --token-stdin (or --token for interactive "
            "compatibility)\n"},
           {{"enroll", "--controller", "wss://h:1", "--token="},
            "",
            "[worker] config: enroll needs --token-stdin (or --token for interactive "
            "compatibility)\n"},
           {{"enroll", "--controller", "wss://h:1", "--token-stdin"},
            "tok\xff",
            "[worker] io: stream did not contain valid UTF-8\n"},
           {{"install-manifest"},
            "",
            "[worker] config: install-manifest needs --from <rendered manifest>\n"},
           {{"install-manifest", "--from=m.json"},
            "",
            "[worker] config: unknown install-manifest option '--from=m.json' (expected: --from "
            "<file> [--own-env K1,K2] [--reset])\n"},
           {{"ok", "\xff\xfe"}, "", "[worker] argument 2 is not valid UTF-8\n"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Outcome o = run_worker(c.args, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

// A token is short: standard input past the cap is refused without reading it all, so an
// endless input ends too.
TEST(Executable, TokenOnStandardInputIsReadUpToItsCap) {
  const std::vector<std::string> args{"enroll", "--controller", "wss://127.0.0.1:9",
                                      "--token-stdin"};
  const std::string too_long =
      "[worker] config: enrollment token too long: more than 65536 bytes on standard input\n";
  // One byte over the cap of 65536, the smallest input that must be refused.
  Outcome over = run_worker(args, std::string(65537, 'a'));
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, too_long);
  // This device never reports an end of file and run_worker has no time limit, so a worker that
  // read to the end before checking the length would hang the test here.
  Outcome endless = run_worker(args, "", "/dev/zero");
  EXPECT_EQ(endless.status, 1);
  EXPECT_EQ(endless.err, too_long);
  // At the cap the token is read whole and goes on to its own checks.
  Outcome at_cap = run_worker(args, std::string(65536, 'a'));
  // The run still fails, but for some other reason than length. The test leaves that reason open
  // and asks only that there is a message.
  EXPECT_EQ(at_cap.status, 1);
  EXPECT_EQ(at_cap.err.find("too long"), std::string::npos) << at_cap.err;
  EXPECT_NE(at_cap.err, "") << "the token at the cap was not read on";
}

// gRPC and its companions load with the containerd client module on the first containerd
// call, and libcurl with its own on the first transfer, not with the executable: start-up
// maps none of them.
TEST(Executable, StartsWithoutTheLibrariesLoadedOnFirstUse) {
  // With this variable set, the glibc loader prints the libraries it would map and exits before
  // main, so the output is that list and not the version. It reaches the child because run_worker
  // copies the environment at each call.
  test::ScopedEnv trace("LD_TRACE_LOADED_OBJECTS", "1");
  Outcome o = run_worker({"--version"});
  EXPECT_EQ(o.status, 0);
  // Guards the checks below: an empty listing contains none of the names and would let them pass
  // without proving anything.
  ASSERT_NE(o.out.find("libc.so"), std::string::npos) << "the loader listed nothing: " << o.out;
  // The names are matched as substrings, so `libgrpc` also catches libraries whose names merely
  // begin with it.
  for (std::string_view lib :
       {"libgrpc", "libgpr", "libprotobuf", "libabsl", "libupb", "libaddress_sorting", "libcurl",
        "libgnutls", "libldap", "libkrb5", "libssh2", "librtmp"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(o.out.find(lib), std::string::npos) << o.out;
  }
}

}  // namespace
}  // namespace tarn::app
