// Small cache files that others can write, read as such: a FIFO, a link to /dev/zero or an
// oversized file in place of a ref, the staging identity or the verification marker is
// refused at once (the FIFO would block the open or the read forever, /dev/zero would fill
// memory), and the reader goes on as it does for a missing file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "cache/copy.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

const std::string kSmallRev(40, 'c');

struct PlantCase {
  std::string name;
  std::function<void(const fs::path&)> plant;
};

const std::vector<PlantCase>& planted_kinds() {
  static const std::vector<PlantCase> kinds = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  return kinds;
}

TEST(SmallCacheFiles, ARefThatIsNoSmallRegularFileGivesNoRevision) {
  std::vector<PlantCase> cases = planted_kinds();
  cases.push_back({"oversized", [](const fs::path& p) {
                     // Valid once trimmed, but past the bound: a ref is never this long.
                     test::write_text(p, kSmallRev + std::string(kMaxRefFileBytes, ' '));
                   }});
  for (const auto& c : cases) {
    test::TempDir tmp;
    fs::create_directories(tmp / "refs");
    fs::create_directories(tmp / "snapshots" / kSmallRev);
    c.plant(tmp / "refs/main");
    EXPECT_EQ(read_repo_revision(tmp.path()), std::nullopt) << c.name;
    EXPECT_FALSE(has_current_snapshot(tmp.path())) << c.name;
  }
  test::TempDir tmp;
  test::write_text(tmp / "refs/main", kSmallRev + std::string(kMaxRefFileBytes - 40, ' '));
  EXPECT_EQ(read_repo_revision(tmp.path()), kSmallRev) << "exactly at the bound";
}

TEST(SmallCacheFiles, AStagingIdentityThatIsNoRegularFileResetsTheStagingDir) {
  for (const auto& c : planted_kinds()) {
    test::TempDir tmp;
    test::write_text(tmp / "src/refs/main", kSmallRev);
    test::write_text(tmp / "src/blobs/b", "data");
    const fs::path staging = staging_dir_for(tmp / "dst", kSmallRev);
    fs::create_directories(staging);
    c.plant(staging / kStagingIdentityFile);
    std::vector<CopyProgressKind> kinds;
    auto r = test::run(
        copy_repo_via_staging(tmp / "src", tmp / "dst", nullptr,
                              [&kinds](CopyProgressKind k, std::uint64_t) { kinds.push_back(k); }));
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    ASSERT_FALSE(kinds.empty()) << c.name;
    EXPECT_EQ(kinds.front(), CopyProgressKind::Reset) << c.name;
    EXPECT_EQ(test::read_text(tmp / "dst/blobs/b"), "data") << c.name;
    EXPECT_FALSE(fs::exists(tmp / "dst" / kStagingIdentityFile)) << c.name;
  }
}

TEST(SmallCacheFiles, AMarkerThatIsNoRegularFileIsNoMarker) {
  for (const auto& c : planted_kinds()) {
    test::TempDir tmp;
    fs::create_directories(tmp / "snap");
    c.plant(verification_marker_path(tmp / "snap"));
    EXPECT_FALSE(read_verification_marker(tmp / "snap")) << c.name;
  }
}

}  // namespace
}  // namespace tarn::cache
