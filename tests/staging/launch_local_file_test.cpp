// The local GGUF file a launch hands to engines that load one: the pinned or only
// quantisation of the staged snapshot.
#include <gtest/gtest.h>

#include "staging/launch.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

// Builds small model caches on disk and checks which GGUF file resolve_local_model_file picks from
// them, or the exact error text it gives. The function takes two roots: the directory it searches
// and the prefix under which the engine sees the same tree, so files are written under the first
// and expected paths are spelled under the second. Each snapshot file holds the same text, which
// leaves names and groups of shards to decide the choice. The failures are checked from a snapshot
// without GGUF files down to an empty cache.
constexpr std::string_view kGgufRev = "0123456789abcdef0123456789abcdef01234567";

// A cache whose org/m repository names kGgufRev in refs/main and holds the given snapshot files.
struct StagedRepo {
  // Must stay ahead of repo, whose initializer reads it; members are initialised in the order they
  // are declared.
  test::TempDir tmp;
  std::filesystem::path repo = tmp / "hub" / "models--org--m";

  explicit StagedRepo(std::initializer_list<std::string_view> files) {
    test::write_text(repo / "refs" / "main", std::string(kGgufRev));
    // Made even when the list of files is empty, and separately from refs/main, so that a test can
    // delete the snapshot and keep a ref that still names it.
    std::filesystem::create_directories(snapshot());
    for (std::string_view f : files) {
      // A name may carry a subdirectory, as quant/m-Q5_K.gguf does; for a plain name the parent is
      // the snapshot directory itself.
      std::filesystem::create_directories((snapshot() / f).parent_path());
      test::write_text(snapshot() / f, "gguf");
    }
  }
  std::filesystem::path snapshot() const { return repo / "snapshots" / std::string(kGgufRev); }
};

engine::ModelRef gguf_model(std::optional<std::string> gguf_file,
                            std::optional<std::string> revision = std::nullopt) {
  engine::ModelRef m;
  m.hf_repo = "org/m";
  m.source = "hub";
  m.gguf_file = std::move(gguf_file);
  m.revision = std::move(revision);
  return m;
}

// The callers pass the prefix both as "/models/" and as "/models"; this one spelling serves for
// both, so a trailing slash must not end up doubled in the result.
std::string gguf_in_models(std::string_view file) {
  return "/models/hub/models--org--m/snapshots/" + std::string(kGgufRev) + "/" + std::string(file);
}

struct PinCase {
  std::string name;
  std::optional<std::string> pinned;
  std::string expected;  // a path when it starts with "/", else the error
};

TEST(LaunchLocalFile, PicksThePinnedOrOnlyQuantisation) {
  StagedRepo repo({"m-Q4-00001-of-00002.gguf", "m-Q4-00002-of-00002.gguf", "m-Q8.gguf",
                   "quant/m-Q5_K.gguf", "README.md"});
  // Five files make three groups: the two Q4 shards count once, listed in lower case without their
  // shard numbers, the two unsharded files keep their spelling, and README.md is left out.
  const std::string groups = "m-q4.gguf, m-Q8.gguf, quant/m-Q5_K.gguf";
  const std::vector<PinCase> cases = {
      {"side by side", std::nullopt,
       "model org/m stages 3 GGUF quantisations side by side (" + groups +
           "); pin the file to launch on the recipe (gguf_file) or keep a single quantisation"},
      {"empty pin counts as none", std::string(""),
       "model org/m stages 3 GGUF quantisations side by side (" + groups +
           "); pin the file to launch on the recipe (gguf_file) or keep a single quantisation"},
      {"single file", std::string("m-Q8.gguf"), gguf_in_models("m-Q8.gguf")},
      {"second shard names the first", std::string("m-Q4-00002-of-00002.gguf"),
       gguf_in_models("m-Q4-00001-of-00002.gguf")},
      {"first shard", std::string("m-Q4-00001-of-00002.gguf"),
       gguf_in_models("m-Q4-00001-of-00002.gguf")},
      {"bare name in a subdirectory", std::string("m-Q5_K.gguf"),
       gguf_in_models("quant/m-Q5_K.gguf")},
      {"relative path", std::string("quant/m-Q5_K.gguf"), gguf_in_models("quant/m-Q5_K.gguf")},
      {"missing pin", std::string("m-Q2.gguf"),
       "model org/m does not stage the pinned GGUF file \"m-Q2.gguf\"; staged: " + groups},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_local_model_file(gguf_model(c.pinned), repo.tmp.path(), "/models/");
    if (c.expected.starts_with("/")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(LaunchLocalFile, TwoGroupsWithoutAPinAreRefusedByCount) {
  // Three files but two quantisations, so the number in the message has to come from groups, not
  // files.
  StagedRepo repo({"m-Q4-00001-of-00002.gguf", "m-Q4-00002-of-00002.gguf", "m-Q8.gguf"});
  auto r = resolve_local_model_file(gguf_model(std::nullopt), repo.tmp.path(), "/models");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "model org/m stages 2 GGUF quantisations side by side (m-q4.gguf, m-Q8.gguf); pin "
            "the file to launch on the recipe (gguf_file) or keep a single quantisation");
  // With the cache root itself as the engine's prefix the answer is the file's real path on this
  // machine.
  auto host = resolve_local_model_file(gguf_model(std::string("m-Q8.gguf")), repo.tmp.path(),
                                       repo.tmp.path().string());
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(*host, (repo.snapshot() / "m-Q8.gguf").string());
}

TEST(LaunchLocalFile, RevisionAndSnapshotFailures) {
  {
    StagedRepo repo({"only.gguf"});
    // A revision without a snapshot, or one that is no plain name, gives way to refs/main.
    for (std::string rev : {std::string(40, 'f'), std::string("../../m"), std::string("")}) {
      SCOPED_TRACE(rev);
      auto r = resolve_local_model_file(gguf_model(std::nullopt, rev), repo.tmp.path(), "/models");
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, gguf_in_models("only.gguf"));
    }
  }
  {
    // The snapshot exists but has no GGUF file. Without a pin the error says what the engine
    // needs; with one it names the pin and reports "none" as staged.
    StagedRepo repo({"weights.safetensors"});
    auto r = resolve_local_model_file(gguf_model(std::nullopt), repo.tmp.path(), "/models");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "model org/m has no .gguf file in its staged snapshot — this engine loads a local "
              "GGUF file");
    auto pinned =
        resolve_local_model_file(gguf_model(std::string("a.gguf")), repo.tmp.path(), "/m");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(),
              "model org/m does not stage the pinned GGUF file \"a.gguf\"; staged: none");
    // The ref is still there, so the revision is known and the error can name it. The last case
    // below has no ref at all and gets a different text.
    std::filesystem::remove_all(repo.snapshot());
    auto gone = resolve_local_model_file(gguf_model(std::nullopt), repo.tmp.path(), "/models");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(),
              "model org/m snapshot " + std::string(kGgufRev) + " is missing from the cache");
  }
  test::TempDir empty;
  auto none = resolve_local_model_file(gguf_model(std::nullopt), empty.path(), "/models");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "model org/m is not staged (no revision ref)");
}

}  // namespace
}  // namespace tarn::staging
