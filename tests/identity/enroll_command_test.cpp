// The `enroll` subcommand of the real executable against the test controller.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "identity/identity.hpp"
#include "support/controller/test_controller.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace tarn::identity {
namespace {

using test::mode_of;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

CliRun enroll_cli(const test::TempDir& tmp, const std::string& controller,
                  const std::string& token) {
  const fs::path exe = fs::path(TARN_BINARY_DIR) / "tarnwell-worker";
  test::write_text(tmp / "token.txt", token + "\n");
  const std::string cmd = fmt::format(
      "TARN_IDENTITY_DIR='{}' TARN_MACHINE_ID_FILE='{}' '{}' enroll --controller '{}' "
      "--token-stdin < '{}' > '{}' 2> '{}'",
      (tmp / "identity").string(), (tmp / "machine-id").string(), exe.string(), controller,
      (tmp / "token.txt").string(), (tmp / "out").string(), (tmp / "err").string());
  const int rc = std::system(cmd.c_str());
  return {WEXITSTATUS(rc), test::read_text(tmp / "out"), test::read_text(tmp / "err")};
}

TEST(EnrollCommand, EnrollsWithATokenFromStandardInput) {
  if (!fs::exists(fs::path(TARN_BINARY_DIR) / "tarnwell-worker")) GTEST_SKIP() << "no executable";
  test::TempDir tmp;
  test::TestController ctl;
  const CliRun r = enroll_cli(tmp, ctl.url(), ctl.token());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("[worker] enrolling against {} ...\n[worker] enrolled. Identity "
                               "persisted under {}. Start the daemon with `tarnwell-worker`.\n",
                               ctl.url(), (tmp / "identity").string()));
  EXPECT_EQ(mode_of(tmp / "identity"), 0700);
  for (auto f : {"identity.json", "cert.pem", "key.pem"}) {
    EXPECT_EQ(mode_of(tmp / "identity" / f), 0600) << f;
  }
  EXPECT_EQ(r.err.find(ctl.token().substr(53)), std::string::npos);  // the secret stays out
  EXPECT_TRUE(load_identity(tmp / "identity"));

  // Enrolled already: the controller is not asked again.
  const CliRun again = enroll_cli(tmp, ctl.url(), ctl.token());
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(ctl.request_count("/enroll"), 1u);
}

TEST(EnrollCommand, WrongPinFailsWithExitOne) {
  if (!fs::exists(fs::path(TARN_BINARY_DIR) / "tarnwell-worker")) GTEST_SKIP() << "no executable";
  test::TempDir tmp;
  test::TestController ctl;
  const CliRun r = enroll_cli(tmp, ctl.url(), test::make_enrollment_token(test::TestCa().pin()));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[worker] tls: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("SPKI pin not found in server chain"), std::string::npos) << r.err;
  EXPECT_TRUE(ctl.requests().empty());
}

// The command runs in a process of its own: while the worker holds the identity's write
// lock (renewing, or re-enrolling), the command's write waits for it, then goes ahead.
TEST(EnrollCommand, WaitsForTheIdentityWriteLockAnotherProcessHolds) {
  if (!fs::exists(fs::path(TARN_BINARY_DIR) / "tarnwell-worker")) GTEST_SKIP() << "no executable";
  test::TempDir tmp;
  test::TestController ctl;
  const fs::path dir = tmp / "identity";
  fs::create_directories(dir);
  // Declared before the lock: the lock goes first on every way out, so the command can end.
  std::future<CliRun> command;
  std::optional<IdentityWriteLock> held;
  {
    auto lock = lock_identity_for_writing(dir);
    ASSERT_TRUE(lock) << lock.error().error.to_string();
    held.emplace(std::move(*lock));
  }
  command = std::async(std::launch::async, [&] { return enroll_cli(tmp, ctl.url(), ctl.token()); });
  auto ended = [&] {
    return command.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  EXPECT_TRUE(test::eventually([&] {
    return ended() || test::read_text(tmp / "err").find("waiting for the identity write lock") !=
                          std::string::npos;
  }));
  EXPECT_FALSE(ended());
  EXPECT_EQ(ctl.request_count("/enroll"), 1u);  // it asked the controller before it waited
  EXPECT_FALSE(fs::exists(dir / "identity.json"));
  EXPECT_FALSE(fs::exists(dir / "key.pem"));
  held.reset();
  const CliRun r = command.get();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(load_identity(dir));
  EXPECT_EQ(mode_of(dir / kIdentityLock), 0600);
}

}  // namespace
}  // namespace tarn::identity
