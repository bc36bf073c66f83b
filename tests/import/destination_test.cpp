// What an import finds at its destination in the primary hub: absent, present, or blocked
// with the reason the outcome shows.
#include "import/destination.hpp"

#include <gtest/gtest.h>

#include "cache/ownership.hpp"
#include "cache/private_model.hpp"
#include "support/hub_fixture.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// refs/main ("{rev}\n") plus the blobs; the snapshot links count nothing.
std::uint64_t hub_size(std::uint64_t blobs) {
  // The revision is 40 characters and its newline one more, so blobs of 3 and 40 bytes give 41 +
  // 43 = 84.
  return 41 + blobs;
}

// A lock file with an empty JSON object is enough to make the repository count as owned. The "not
// owned" case leaves this call out and is blocked for that alone.
void own(const fs::path& repo) {
  test::write_text(cache::repo_lock_path(repo), "{}");
}

// Flattens the result to one string for comparison. The "error: " prefix keeps a failed check from
// passing as a blocked reason, and both present and absent give "not blocked".
std::string reason(const std::expected<DestinationState, ModelImportError>& s) {
  if (!s) return "error: " + s.error().to_string();
  if (auto* b = std::get_if<DestinationBlocked>(&*s)) return b->reason;
  return "not blocked";
}

// Each case starts from the same complete but unowned repository and lets prepare change it, so
// one difference leads to one answer.
TEST(ImportDestination, HubRepositoryStates) {
  const std::string rev = hf::revision_of(1);
  const hf::Files files = {{"config.json", hf::bytes(3)}, {"m-Q4_0.gguf", hf::bytes(40)}};
  ProbeRepository expected{.hf_repo = "org/m", .revision = rev, .size_bytes = hub_size(43)};
  struct Case {
    const char* name;
    std::function<void(const fs::path& hub, const fs::path& repo)> prepare;
    std::string want;  // "present", "absent" or the blocked reason
  };
  const std::vector<Case> cases = {
      {"complete", [](auto&, auto& repo) { own(repo); }, "present"},
      {"absent", [](auto&, auto& repo) { fs::remove_all(repo); }, "absent"},
      {"not owned", [](auto&, auto&) {}, "org/m is not owned by Tarnwell"},
      {"refs name a missing snapshot",
       [](auto&, auto& repo) {
         own(repo);
         test::write_text(repo / "refs" / "main", hf::revision_of(2) + "\n");
       },
       "org/m is present but incomplete"},
      {"another revision",
       [](auto&, auto& repo) {
         // The second revision gets a snapshot of its own before refs/main names it. Without that
         // link the repository would be incomplete, as in the case above, and the revisions would
         // never be compared.
         own(repo);
         hf::add_snapshot_link(repo, hf::revision_of(2), "config.json", 0);
         test::write_text(repo / "refs" / "main", hf::revision_of(2) + "\n");
       },
       "org/m holds revision " + hf::revision_of(2) + ", expected " + rev},
      {"unexpected volume",
       [](auto&, auto& repo) {
         // Five stray bytes in blobs raise the measured volume from 84 to 89 while the revision
         // still matches.
         own(repo);
         test::write_text(repo / "blobs" / "extra", "12345");
       },
       "org/m has an unexpected volume: " + std::to_string(hub_size(48)) + " bytes, expected " +
           std::to_string(hub_size(43))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::path repo = hf::make_repo(dir.path(), "org/m", rev, files);
    c.prepare(dir.path(), repo);
    auto s = check_import_destination(repo, expected, false);
    // A blocked destination is an ordinary value, so every case must get past this; the error side
    // is left for a check that could not be made.
    ASSERT_TRUE(s) << s.error().to_string();
    if (c.want == "present") {
      EXPECT_EQ(*s, DestinationState(DestinationPresent{hub_size(43)}));
    } else if (c.want == "absent") {
      EXPECT_EQ(*s, DestinationState(DestinationAbsent{}));
    } else {
      EXPECT_EQ(reason(s), c.want);
    }
  }
}

// The steps share one repository and depend on their order: no proof yet, proof written, another
// revision asked for, and last the metadata removed.
TEST(ImportDestination, PrivateModelNeedsItsProof) {
  test::TempDir dir;
  const std::string rev =
      hf::make_private_repo(dir.path(), "tarn/m", {{"w.safetensors", hf::bytes(50)}});
  fs::path repo = dir / "models--tarn--m";
  own(repo);
  // A private model is measured by its files alone: the 50 bytes of weights, without the 41 that
  // hub_size adds for refs/main.
  ProbeRepository expected{.hf_repo = "tarn/m", .revision = rev, .size_bytes = 50};
  EXPECT_EQ(reason(check_import_destination(repo, expected, true)),
            "tarn/m has no current manifest verification proof");

  auto record = cache::read_private_model(repo, "tarn/m", rev);
  ASSERT_TRUE(record);
  ASSERT_TRUE(
      cache::write_verification_marker(repo / "snapshots" / rev, record->manifest.manifest, "n"));
  auto s = check_import_destination(repo, expected, true);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, DestinationState(DestinationPresent{50}));

  ProbeRepository other = expected;
  other.revision = std::string(64, 'b');
  EXPECT_EQ(reason(check_import_destination(repo, other, true)),
            "tarn/m holds revision " + rev + ", expected " + other.revision +
                ". Choose a new slug, or delete the existing model and import it again");
  // The same mismatch without the private flag gives the bare reason; the advice on slugs belongs
  // to private models.
  EXPECT_EQ(reason(check_import_destination(repo, other, false)),
            "tarn/m holds revision " + rev + ", expected " + other.revision);

  // The verification marker is still in the snapshot, but it does not stand in for the metadata
  // file.
  fs::remove(repo / cache::kPrivateModelFile);
  EXPECT_EQ(reason(check_import_destination(repo, expected, true)),
            "tarn/m has absent or incoherent private metadata");
}

// The file lies in the deepest directory, so 16 nested levels below the root are still measured
// and the 17th turns the check into an error.
TEST(ImportDestination, DepthLimit) {
  for (unsigned levels : {16u, 17u}) {
    SCOPED_TRACE(levels);
    test::TempDir dir;
    fs::path deep = dir.path();
    for (unsigned i = 0; i < levels; ++i) deep /= "d";
    test::write_text(deep / "f.bin", "abc");
    auto size = verify_import_destination(dir.path(), 0);
    if (levels == 16) {
      ASSERT_TRUE(size) << size.error().to_string();
      EXPECT_EQ(*size, 3u);
    } else {
      ASSERT_FALSE(size);
      EXPECT_EQ(size.error().to_string(), "destination tree is too deep to verify");
    }
  }
}

// Only the four bytes of f.bin count. Following either link would add the 1000 bytes of big.bin.
TEST(ImportDestination, LinksCountNothing) {
  test::TempDir dir;
  test::write_text(dir / "outside" / "big.bin", hf::bytes(1000));
  test::write_text(dir / "d" / "f.bin", "abcd");
  fs::create_directory_symlink(dir / "outside", dir / "d" / "dirlink");
  fs::create_symlink(dir / "outside" / "big.bin", dir / "d" / "filelink");
  auto size = verify_import_destination(dir / "d", 0);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 4u);
  // A missing root is an error and not a size of zero.
  auto missing = verify_import_destination(dir / "missing", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("read import destination: "));
}

}  // namespace
}  // namespace tarn::import
