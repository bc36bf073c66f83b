/*
 * Checks the build description the worker reports: its fields agree with one another, it
 * serialises to one fixed JSON text, and its artifact digest is the SHA-256 of the running
 * executable. Expected digests come from the openssl command line, so the tests need `openssl` on
 * the PATH and a mounted /proc. Time formatting and the caching of a digest are checked on fixed
 * inputs.
 */
#include "app/build_info.hpp"

#include <cstdio>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarn::app {
namespace {

// The digest of a file as the openssl command line computes it.
std::string openssl_sha256(const std::filesystem::path& p) {
  std::string cmd = "openssl dgst -sha256 -r '" + p.string() + "'";
  std::FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
  ::pclose(f);
  // With -r the digest comes first on the line, so its 64 hex digits are the first 64 characters.
  // If openssl printed nothing, this is an empty string.
  return out.substr(0, 64);
}

TEST(BuildInfo, IdCommitAndTimeAgree) {
  auto info = build_info();
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  // 14 time digits, a dash and 40 commit digits make 55, so the commit starts at offset 15.
  EXPECT_EQ(info->build_id.size(), 55u);
  EXPECT_EQ(info->build_id, build_id());
  EXPECT_EQ(info->build_id.substr(15), info->commit);
  EXPECT_TRUE(std::regex_match(info->commit, std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(info->protocol_revision, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(
      std::regex_match(info->built_at, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  // Keeping only the digits turns a time such as 2024-01-02T03:04:05Z into 20240102030405, the
  // form the id begins with.
  std::string digits;
  for (char c : info->built_at) {
    if (c >= '0' && c <= '9') digits += c;
  }
  EXPECT_EQ(info->build_id.substr(0, 15), digits + "-");
}

TEST(BuildInfo, ArtifactDigestIsTheRunningExecutablesAndStaysTheSame) {
  auto first = build_info();
  auto second = build_info();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The link is resolved in this process; passed on unresolved, /proc/self/exe would name the
  // openssl binary.
  EXPECT_EQ(first->artifact_sha256,
            openssl_sha256(std::filesystem::read_symlink("/proc/self/exe")));
  EXPECT_EQ(first->artifact_sha256, second->artifact_sha256);
}

TEST(BuildInfo, WritesSevenKeysInOrderCompactly) {
  BuildInfo info{"20240102030405-" + std::string(40, 'a'),
                 BuildProfile::Debug,
                 "2024-01-02T03:04:05Z",
                 std::string(40, 'a'),
                 true,
                 std::string(64, 'b'),
                 std::string(64, 'c')};
  // The existing text must survive, which shows that the writer appends; substr(7) below drops
  // these seven characters again.
  std::string out = "prefix:";
  ASSERT_TRUE(write_build_info(info, out).has_value());
  EXPECT_EQ(out, "prefix:{\"buildId\":\"20240102030405-" + std::string(40, 'a') +
                     "\",\"buildProfile\":\"debug\",\"builtAt\":\"2024-01-02T03:04:05Z\","
                     "\"commit\":\"" +
                     std::string(40, 'a') + "\",\"dirty\":true,\"artifactSha256\":\"" +
                     std::string(64, 'b') + "\",\"protocolRevision\":\"" + std::string(64, 'c') +
                     "\"}");
  EXPECT_EQ(json::write(build_info_value(info)), out.substr(7));
  EXPECT_EQ(profile_debug_text(BuildProfile::Release), "Release");
  EXPECT_EQ(profile_json_text(BuildProfile::Release), "release");
}

TEST(BuildInfo, TimeForms) {
  EXPECT_EQ(compact_utc(0), "19700101000000");
  EXPECT_EQ(compact_utc(1700000000), "20231114221320");
  EXPECT_EQ(rfc3339_utc(1700000000), "2023-11-14T22:13:20Z");
}

TEST(DigestCell, ComputesOnceAndRetriesAfterAFailure) {
  DigestCell cell;
  int calls = 0;
  auto failing = [&]() -> std::expected<std::string, core::IoError> {
    ++calls;
    return std::unexpected(core::IoError(2, "No such file or directory"));
  };
  auto ok = [&]() -> std::expected<std::string, core::IoError> {
    ++calls;
    return std::string("d");
  };
  EXPECT_FALSE(cell.get(failing).has_value());
  EXPECT_EQ(cell.get(ok).value(), "d");
  EXPECT_EQ(cell.get(ok).value(), "d");
  EXPECT_EQ(cell.get(failing).value(), "d");
  // The failure was not kept, so `ok` ran as the second call; its value then answered the last two
  // gets without calling either function.
  EXPECT_EQ(calls, 2);
}

TEST(Sha256File, MatchesOpensslAndReportsMissingFiles) {
  test::TempDir dir;
  // Larger than one 64 KiB chunk and not a multiple of it.
  std::string data(200 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide 64 KiB, so each chunk starts at a
  // different point of it and a repeated or swapped chunk would change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  test::write_text(dir / "blob", data);
  EXPECT_EQ(sha256_file(dir / "blob").value(), openssl_sha256(dir / "blob"));
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarn::app
