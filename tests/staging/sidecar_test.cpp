/*
 * Exercises the small JSON record that a partial download keeps beside its destination: where it
 * lives, its exact text, when a read accepts it, how many bytes it counts as present and how a
 * reset clears it. Apart from the pure path checks, the tests work in temporary directories, run
 * each coroutine to its end with test::run and then look at what is on disk. A write goes through
 * a temporary name and a rename, so several tests check both paths. A read takes the expected
 * total size and gives back nothing when the record does not fit it.
 */
#include "staging/sidecar.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace sidecar_tests {

TEST(PartsSidecar, LivesBesideTheDestinationAsAHiddenFile) {
  EXPECT_EQ(parts_sidecar_path("/s/dir/model.bin"), "/s/dir/.model.bin.tarn-parts");
  EXPECT_EQ(parts_sidecar_temp_path("/s/dir/model.bin"), "/s/dir/.model.bin.tarn-parts.tmp");
  // A path that ends in a slash has no last component, so the name falls back to "file".
  EXPECT_EQ(parts_sidecar_path("/s/dir/"), "/s/dir/.file.tarn-parts");
  // The byte 0xff can't occur in UTF-8. It comes out as the three bytes EF BF BD, the encoding of
  // U+FFFD, so the sidecar's name stays valid text.
  EXPECT_EQ(parts_sidecar_path(std::string("/s/w\xff.bin")), "/s/.w\xef\xbf\xbd.bin.tarn-parts");
}

TEST(PartsSidecar, IsWrittenAsOneCompactLineAndReadBack) {
  test::TempDir dir;
  const auto dest = dir / "model.bin";
  const std::vector<PartRange> plan{{0, 4}, {4, 7}, {7, 10}};
  // Atomics can't be copied or moved, so the vector gets its full size here. The counters start at
  // zero, which is why part 4 to 7 is written with done 0.
  std::vector<std::atomic<std::uint64_t>> done(3);
  done[0] = 4;
  // A counter holds bytes done within its part, not an offset in the file: 1 here means one byte
  // of the part 7 to 10.
  done[2] = 1;
  test::run(write_parts_sidecar(dest, 10, plan, done));
  EXPECT_EQ(
      test::read_text(parts_sidecar_path(dest)),
      R"({"size":10,"parts":[{"start":0,"end":4,"done":4},{"start":4,"end":7,"done":0},{"start":7,"end":10,"done":1}]})");
  EXPECT_FALSE(std::filesystem::exists(parts_sidecar_temp_path(dest)));
  auto read = test::run(read_parts_sidecar(dest, 10));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->parts, (std::vector<PartState>{{0, 4, 4}, {4, 7, 0}, {7, 10, 1}}));
  // Fewer counters than parts: only the counted parts are written.
  test::run(write_parts_sidecar(dest, 10, plan, std::span(done).first(1)));
  EXPECT_EQ(test::read_text(parts_sidecar_path(dest)),
            R"({"size":10,"parts":[{"start":0,"end":4,"done":4}]})");
}

// The views point at string literals, so they stay valid for the whole loop.
struct TrustCase {
  std::string_view name;
  std::string_view text;
  bool trusted;
};

TEST(PartsSidecar, IsTrustedOnlyWhenItParsesAndFitsThePlan) {
  // Every row is read with an expected size of 10. The "wrong size" row agrees with itself at 11
  // and fails only against that 10. The "arrays" row is the same record by position: size, then
  // start, end and done for each part. Unknown keys are skipped, but a repeated key is refused
  // even when both values agree.
  for (const TrustCase& c : std::initializer_list<TrustCase>{
           {"plain", R"({"size":10,"parts":[{"start":0,"end":10,"done":3}]})", true},
           {"arrays", R"([10,[[0,5,5],[5,10,0]]])", true},
           {"one extra key",
            R"({"size":10,"mine":1,"parts":[{"start":0,"end":10,"done":3,"x":[]}]})", true},
           {"white space after", "{\"size\":10,\"parts\":[{\"start\":0,\"end\":10,\"done\":0}]}\n ",
            true},
           {"wrong size", R"({"size":11,"parts":[{"start":0,"end":11,"done":3}]})", false},
           {"empty parts", R"({"size":10,"parts":[]})", false},
           {"done past its part", R"({"size":10,"parts":[{"start":0,"end":4,"done":5}]})", false},
           {"end before start", R"({"size":10,"parts":[{"start":4,"end":0,"done":1}]})", false},
           {"repeated key", R"({"size":10,"size":10,"parts":[{"start":0,"end":10,"done":3}]})",
            false},
           {"missing key", R"({"size":10,"parts":[{"start":0,"end":10}]})", false},
           {"trailing data", R"({"size":10,"parts":[{"start":0,"end":10,"done":3}]}x)", false},
           {"negative", R"({"size":10,"parts":[{"start":-1,"end":10,"done":3}]})", false},
           {"not json", "size=10", false},
       }) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row keeps one row's sidecar from being read by the next.
    test::TempDir dir;
    test::write_text(parts_sidecar_path(dir / "m.bin"), std::string(c.text));
    EXPECT_EQ(test::run(read_parts_sidecar(dir / "m.bin", 10)).has_value(), c.trusted);
  }
}

TEST(PartsSidecar, PresentBytesCountTheSidecarOrThePartialCappedAtThePlan) {
  test::TempDir dir;
  const auto dest = dir / "m.bin";
  EXPECT_EQ(test::run(download_present_bytes(dest, 100)), 0u);
  test::write_text(dest, std::string(150, 'a'));
  // The file holds 150 bytes but the plan is 100, so the count stops at 100.
  EXPECT_EQ(test::run(download_present_bytes(dest, 100)), 100u);
  test::write_text(dest, std::string(40, 'a'));
  EXPECT_EQ(test::run(download_present_bytes(dest, 100)), 40u);
  // A trusted sidecar counts its done bytes, without any resume rollback.
  test::write_text(dest, std::string(100, 'a'));
  // The file is a full 100 bytes long here, so a count of 50 + 7 = 57 can only come from the
  // sidecar, which wins over the file's length.
  test::write_text(
      parts_sidecar_path(dest),
      R"({"size":100,"parts":[{"start":0,"end":50,"done":50},{"start":50,"end":100,"done":7}]})");
  EXPECT_EQ(test::run(download_present_bytes(dest, 100)), 57u);
}

TEST(PartsSidecar, ResetRemovesSidecarTemporaryAndPartialAndToleratesAbsence) {
  test::TempDir dir;
  const auto dest = dir / "m.bin";
  EXPECT_TRUE(test::run(reset_partial_download(dest)));
  test::write_text(dest, "abc");
  // The text "{}" lacks the required keys, so removal can't depend on the sidecar being readable.
  test::write_text(parts_sidecar_path(dest), "{}");
  test::write_text(parts_sidecar_temp_path(dest), "{}");
  EXPECT_TRUE(test::run(reset_partial_download(dest)));
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(parts_sidecar_path(dest)));
  EXPECT_FALSE(std::filesystem::exists(parts_sidecar_temp_path(dest)));
  // A destination that cannot be removed is a failure of the reset.
  std::filesystem::create_directories(dest / "inside");
  auto failed = test::run(reset_partial_download(dest));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("reset partial file: ")) << failed.error();
}

TEST(PartsSidecar, PartialLengthIsZeroWhenUnreadableOrNotAFile) {
  test::TempDir dir;
  EXPECT_EQ(test::run(partial_file_length(dir / "none")), 0u);
  test::write_text(dir / "real", std::string(12, 'a'));
  EXPECT_EQ(test::run(partial_file_length(dir / "real")), 12u);
  std::filesystem::create_symlink(dir / "real", dir / "link");
  // The link leads to a 12-byte file, yet counts as 0: the length is not taken through a link.
  EXPECT_EQ(test::run(partial_file_length(dir / "link")), 0u);
}

TEST(PartsSidecar, PlantedLinksAreNeitherReadNorWrittenThrough) {
  test::TempDir dir;
  const auto dest = dir / "m.bin";
  const auto elsewhere = dir / "elsewhere";
  // The linked text is a valid sidecar for size 10, so the refusal below comes from the link and
  // not from the content.
  test::write_text(elsewhere, R"({"size":10,"parts":[{"start":0,"end":10,"done":3}]})");
  std::filesystem::create_symlink(elsewhere, parts_sidecar_path(dest));
  EXPECT_FALSE(test::run(read_parts_sidecar(dest, 10)));
  // A link in the temporary's place is replaced, never written through.
  std::filesystem::create_symlink(elsewhere, parts_sidecar_temp_path(dest));
  const std::vector<PartRange> plan{{0, 10}};
  std::vector<std::atomic<std::uint64_t>> done(1);
  test::run(write_parts_sidecar(dest, 10, plan, done));
  // The write carries done 0. Had it gone through the link, this file would no longer say done 3.
  EXPECT_EQ(test::read_text(elsewhere), R"({"size":10,"parts":[{"start":0,"end":10,"done":3}]})");
  // The same read now succeeds, because the rename put a regular file where the sidecar's link
  // stood.
  EXPECT_TRUE(test::run(read_parts_sidecar(dest, 10)));
}

TEST(PartsSidecar, AFailedWriteLeavesNoTemporaryAndKeepsThePrevious) {
  test::TempDir dir;
  const std::vector<PartRange> plan{{0, 10}};
  std::vector<std::atomic<std::uint64_t>> done(1);
  // Its directory is missing: nothing is written and nothing is thrown.
  test::run(write_parts_sidecar(dir / "gone" / "m.bin", 10, plan, done));
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
  // The sidecar's own name is a directory: the rename fails and the temporary goes.
  const auto dest = dir / "m.bin";
  // The directory holds an entry, so a rename can't replace it with a file.
  std::filesystem::create_directories(parts_sidecar_path(dest) / "x");
  test::run(write_parts_sidecar(dest, 10, plan, done));
  EXPECT_FALSE(std::filesystem::exists(parts_sidecar_temp_path(dest)));
  EXPECT_TRUE(std::filesystem::is_directory(parts_sidecar_path(dest)));
}

}  // namespace sidecar_tests
}  // namespace tarn::staging
