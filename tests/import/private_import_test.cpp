// Raw weights folders imported as private models: the hash and its checks, the metadata
// file's exact bytes, the three ways into the snapshot, a failed publication after a move,
// and the architecture facts read from "config.json".
#include "import/private_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <memory>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "import/golden.hpp"
#include "import/private_config.hpp"
#include "import/source_file.hpp"
#include "import/staging.hpp"
#include "support/hub_fixture.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// Fails the rename that would publish into `to`.
class FailingPublishOps : public cache::FsOps {
 public:
  explicit FailingPublishOps(fs::path to) : to_(std::move(to)) {}
  // Returns the error number itself, with 0 for success. Renames to other targets go through to
  // the real call, so a move can still take the folder into staging and put it back; just the
  // final step fails.
  int rename(const fs::path& from, const fs::path& to) override {
    return to == to_ ? EIO : FsOps::rename(from, to);
  }

 private:
  fs::path to_;
};

// A raw folder with a config and two weight files, an empty hub beside it, and the calls to hash
// and import the one into the other. Hash and import build a new operation for every call, so a
// test can run several attempts on one bench without sharing operation state.
struct PrivateBench {
  test::TempDir dir;
  fs::path folder;
  // Built from `dir`, which has to be declared first; it is then also destroyed last, after the
  // members that use its paths.
  fs::path hub = dir / "primary" / "hub";
  cache::ActivityReporter reporter{"node-1", "op-p", "model", "tarn/my-model", nullptr};

  PrivateBench() {
    // The weight files differ in size and fill byte, so a mix-up between them shows in the
    // content. The published metadata is compared with a golden file, so changing a name or a byte
    // here can mean changing that file too.
    folder = hf::make_raw_folder(
        dir / "My Model",
        {{"config.json",
          R"({"num_attention_heads": 32, "num_key_value_heads": "8", "hidden_size": 4096,)"
          R"( "num_hidden_layers": 2, "max_position_embeddings": 4096})"},
         {"weights/model-00001.safetensors", hf::bytes(3000, 'w')},
         {"weights/model-00002.safetensors", hf::bytes(1000, 'v')}});
    fs::create_directories(hub);
  }
  std::shared_ptr<ImportOperation> operation() const {
    ImportPlan p;
    p.operation_id = "op-p";
    p.path = folder.native();
    p.slug = "my-model";
    return std::make_shared<ImportOperation>(std::move(p));
  }
  // Has to agree with the repository name "tarn/my-model" that `import` passes along.
  fs::path dest() const { return hub / "models--tarn--my-model"; }
  std::expected<PrivateModelDigest, ModelImportError> hash() const {
    return hash_private_model(folder, *operation(), reporter);
  }
  // Hashes the folder afresh and then materialises it. Each weight file is thus opened once for
  // the hash and again for the chosen mode, an order that the tests with an `OnReopen` hook count
  // on.
  std::expected<void, ModelImportError> import(ImportMode mode,
                                               cache::FsOps& ops = *cache::FsOps::real()) const {
    auto digest = hash();
    if (!digest) return std::unexpected(digest.error());
    const std::string root = digest->root();
    // The staging name is derived from the destination and the root hash. Another attempt on an
    // unchanged folder therefore finds the staging an earlier one left behind.
    return materialise_private_model(*digest, mode, *operation(), reporter, dest(), "tarn/my-model",
                                     root, "node-1", *import_temp_name(dest(), root), ops);
  }
};

// Runs on a new bench for each mode, as a move uses up its folder. The same golden metadata is
// expected three times, so the mode must not leave a trace in it.
TEST(PrivateModelImport, EachModePublishesTheSameRepository) {
  for (ImportMode mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(std::string(wire_name(mode)));
    PrivateBench b;
    auto digest = b.hash();
    ASSERT_TRUE(digest) << digest.error().to_string();
    const std::string root = digest->root();
    ASSERT_TRUE(b.import(mode)) << b.import(mode).error().to_string();
    const fs::path d = b.dest();
    EXPECT_EQ(test::read_text(d / cache::kPrivateModelFile),
              golden::text("private_model_metadata.json"));
    EXPECT_EQ(test::read_text(d / "refs/main"), root);
    const fs::path snap = d / "snapshots" / root;
    EXPECT_EQ(test::read_text(snap / "weights/model-00001.safetensors"), hf::bytes(3000, 'w'));
    // The manifest comes from the hash taken before the import, so this also shows that the
    // import's own hash came to the same result.
    EXPECT_TRUE(cache::verification_marker_matches(snap, digest->record.manifest.manifest));
    auto marker = json::parse(test::read_text(cache::repo_lock_path(d)));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->at("source").as_string(), "import");
    EXPECT_EQ(fs::exists(b.folder), mode != ImportMode::Move);
    // Neither the staging directory nor the ".identity" file next to it may outlive a successful
    // import.
    EXPECT_FALSE(fs::exists(*import_temp_name(d, root)));
    EXPECT_FALSE(fs::exists(fs::path(import_temp_name(d, root)->string() + ".identity")));
  }
}

TEST(PrivateModelImport, TheSameFolderHashesToTheSameBytes) {
  PrivateBench b;
  auto one = b.hash();
  auto two = b.hash();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->root(), two->root());
  // Compares the whole record as written out, which covers fields that the root hash might not
  // depend on.
  EXPECT_EQ(json::write_pretty(cache::private_model_to_json(one->record)),
            json::write_pretty(cache::private_model_to_json(two->record)));
  // The config counts towards the total as well: 3000 + 1000 bytes of weights plus its own size.
  EXPECT_EQ(one->total_size, 4000u + test::read_text(b.folder / "config.json").size());
}

TEST(PrivateModelImport, AFileChangedWhileHashedIsRefused) {
  PrivateBench b;
  // A file big enough for two chunks grows after its first one.
  const fs::path big = b.folder / "weights/model-00001.safetensors";
  test::write_text(big, hf::bytes(3 << 20, 'g'));
  set_private_hash_chunk_hook_for_testing([&](const fs::path& p, std::uint64_t hashed) {
    // The hook gets the number of bytes hashed so far. The comparison with exactly 1 MiB makes the
    // append happen once, while 2 of the file's 3 MiB are still to be read.
    if (p == big && hashed == (1u << 20)) {
      // The stream is a temporary that closes at the end of the statement, so the four bytes are
      // in the file before hashing goes on.
      std::ofstream(big, std::ios::app) << "more";
    }
  });
  auto digest = b.hash();
  // Cleared before the first assertion that could return, because the hook refers to local
  // variables of this test.
  set_private_hash_chunk_hook_for_testing(nullptr);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().kind(), ModelImportError::Kind::Mismatch);
  EXPECT_EQ(digest.error().to_string(),
            big.string() + " changed while it was being hashed; probe the folder again");
}

TEST(PrivateModelImport, AFailedPublicationAfterAMoveRestoresTheFolder) {
  PrivateBench b;
  // The publishing rename is the last step, so by the time it fails the folder already sits in
  // staging and has to be brought back.
  FailingPublishOps ops(b.dest());
  auto r = b.import(ImportMode::Move, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "publish imported repository: " + core::IoError::from_errno(EIO).to_string());
  EXPECT_EQ(test::read_text(b.folder / "weights/model-00002.safetensors"), hf::bytes(1000, 'v'));
  // A move makes the folder itself the snapshot, so a marker written there would come back with it
  // unless it is removed.
  EXPECT_FALSE(fs::exists(b.folder / cache::kVerificationMarkerName));
  EXPECT_FALSE(fs::exists(b.dest()));
  // The hub must be empty, staging included: the body runs just for an entry that was left over,
  // and each one is a failure.
  for (const auto& e : fs::directory_iterator(b.hub)) ADD_FAILURE() << "left " << e.path();
}

// Every regular file below `dir` (links not followed).
std::vector<fs::path> files_below(const fs::path& dir) {
  // An error ends the walk and gives back what was found so far, so a missing `dir` yields an
  // empty list.
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // `is_regular_file` follows links, hence the second check to keep links to files out.
    if (it->is_regular_file() && !it->is_symlink()) out.push_back(it->path());
  }
  return out;
}

// Two names with the same pair are hard links to one file. A failed lstat is recorded but does not
// stop the test, and the result is then a pair of zeros.
std::pair<dev_t, ino_t> inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {st.st_dev, st.st_ino};
}

// Runs `change` with the path of the `nth` reopen of a walked file named `name`.
class OnReopen {
 public:
  OnReopen(std::string name, int nth, std::function<void(const fs::path&)> change) {
    // The hook is copied for each call: the count lives outside it.
    set_source_open_hook_for_testing([name = std::move(name), nth, change = std::move(change),
                                      seen = std::make_shared<int>(0)](const fs::path& p) {
      // The count goes up just for files of that name, since the name is compared first. The test
      // for equality makes `change` run once, however often the file is opened later.
      if (p.filename() == name && ++*seen == nth) change(p);
    });
  }
  // Clears the hook on the early return of a failed assertion too, so it cannot run later with
  // references to dead locals.
  ~OnReopen() { set_source_open_hook_for_testing(nullptr); }
  // A copy's destructor would clear the hook while the original still needs it.
  OnReopen(const OnReopen&) = delete;
  OnReopen& operator=(const OnReopen&) = delete;
};

TEST(PrivateModelImport, AFolderSwappedForALinkAfterTheWalkNeverBringsAnOutsideFileIn) {
  struct Case {
    ImportMode mode;
    // 1: the hash's open; 2: the copy's or link's open, or the move's check after the rename.
    int open;
  };
  const std::vector<Case> cases = {{ImportMode::Copy, 1}, {ImportMode::Copy, 2},
                                   {ImportMode::Link, 1}, {ImportMode::Link, 2},
                                   {ImportMode::Move, 1}, {ImportMode::Move, 2}};
  // Runs the six cases by both ways of opening a file, with openat2 and without it.
  for (const bool openat2 : {true, false}) {
    set_openat2_unavailable_for_testing(!openat2);
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at open {}{}", wire_name(c.mode), c.open,
                               openat2 ? "" : " (per component)"));
      PrivateBench b;
      // The same names and sizes outside the folder.
      const fs::path outside = b.dir / "outside";
      // Names and sizes match the real weights, so a check of those two alone would not notice the
      // swap; the fill byte 'S' tells the content apart.
      test::write_text(outside / "model-00001.safetensors", hf::bytes(3000, 'S'));
      test::write_text(outside / "model-00002.safetensors", hf::bytes(1000, 'S'));
      const OnReopen swap("model-00001.safetensors", c.open, [&](const fs::path& p) {
        // Taken from the opened path and not from the bench's folder: at a move's second open the
        // file already lies in staging, and the swap has to happen there.
        const fs::path weights = p.parent_path();
        fs::rename(weights, weights.string() + ".old");
        fs::create_directory_symlink(outside, weights);
      });
      auto r = b.import(c.mode);
      ASSERT_FALSE(r);
      // The kind is otherwise left open, as the swap may show up as a failed open or as a changed
      // file.
      EXPECT_NE(r.error().kind(), ModelImportError::Kind::Cancelled);
      EXPECT_FALSE(fs::exists(b.dest()));
      const auto secret_one = inode_of(outside / "model-00001.safetensors");
      const auto secret_two = inode_of(outside / "model-00002.safetensors");
      // Looks through everything below "primary", so a file left in staging counts as much as a
      // published one.
      for (const fs::path& f : files_below(b.dir / "primary")) {
        // The inode comparison finds a hard link to an outside file, and the content check below
        // finds a copy. A prefix of 1000 bytes is enough to match either outside file.
        EXPECT_NE(inode_of(f), secret_one) << f;
        EXPECT_NE(inode_of(f), secret_two) << f;
        EXPECT_FALSE(test::read_text(f).starts_with(hf::bytes(1000, 'S'))) << f;
      }
    }
  }
  set_openat2_unavailable_for_testing(false);
}

TEST(PrivateModelImport, AFileChangedAfterHashingFailsALinkOrAMove) {
  for (ImportMode mode : {ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(std::string(wire_name(mode)));
    PrivateBench b;
    const fs::path changed = b.folder / "weights/model-00002.safetensors";
    // Rewritten in place at the same size once hashed, just before it is linked (or checked
    // where the move put it); its time moved on a second so that a coarse clock shows it.
    const OnReopen rewrite("model-00002.safetensors", 2, [](const fs::path& p) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      // Opened for reading and writing, the file is not truncated, so 1000 new bytes over 1000 old
      // ones keep both the inode and the size. Content and times are what change.
      std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << hf::bytes(1000, 'X');
      timespec times[2] = {st.st_atim, st.st_mtim};
      times[1].tv_sec += 1;
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    });
    auto r = b.import(mode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Mismatch);
    // The message names the file by its path in the source folder, even for a move, where the
    // check reads it in staging.
    EXPECT_EQ(r.error().to_string(),
              changed.string() + " changed after it was hashed; probe the folder again");
    EXPECT_FALSE(fs::exists(b.dest()));
    // The rewritten bytes must survive: a refused import may not bring back or damage what the
    // user has in the folder.
    EXPECT_EQ(test::read_text(changed), hf::bytes(1000, 'X'));
    EXPECT_EQ(test::read_text(b.folder / "weights/model-00001.safetensors"), hf::bytes(3000, 'w'));
    // The checks below concern a folder that was taken away and returned, which happens in a move
    // and not in a link.
    if (mode != ImportMode::Move) continue;
    // A move is put back whole; nothing is left in the hub.
    EXPECT_FALSE(fs::exists(b.folder / cache::kVerificationMarkerName));
    for (const auto& e : fs::directory_iterator(b.hub)) ADD_FAILURE() << "left " << e.path();
  }
}

TEST(PrivateModelImport, AFailedMoveThatCannotBePutBackKeepsTheFolderInItsStaging) {
  PrivateBench b;
  // Once moved, the folder's path is taken again, and a moved file is changed.
  const OnReopen taken("model-00002.safetensors", 2, [&](const fs::path& p) {
    // An empty directory at the old path is enough to keep the folder from being put back, so
    // nothing the user creates there meanwhile is overwritten.
    fs::create_directories(b.folder);
    // One changed byte makes the check after the rename fail, and that failure is what sets off
    // the attempt to put the folder back.
    std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "X";
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += 1;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  });
  // Hashed here and passed on directly. Calling `import` would hash a second time, and the hook
  // set for the second open would then run before the move instead of after it.
  auto digest = b.hash();
  ASSERT_TRUE(digest);
  const std::string root = digest->root();
  const fs::path staging = *import_temp_name(b.dest(), root);
  auto r = materialise_private_model(*digest, ImportMode::Move, *b.operation(), b.reporter,
                                     b.dest(), "tarn/my-model", root, "node-1", staging);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("the moved folder stays in " + staging.string()),
            std::string::npos)
      << r.error().to_string();
  // The moved folder is the snapshot inside the staging, so the user's files are found there under
  // their own relative names.
  const fs::path kept = private_snapshot_dir(staging, root);
  EXPECT_EQ(test::read_text(kept / "weights/model-00001.safetensors"), hf::bytes(3000, 'w'));
  EXPECT_TRUE(fs::exists(kept / "config.json"));
  EXPECT_FALSE(fs::exists(b.dest()));
}

TEST(PrivateModelImport, AnAbsoluteLinkBlocksOnlyTheMove) {
  PrivateBench b;
  // An absolute link that stays inside the folder: link and copy may follow it.
  fs::create_symlink(b.folder / "config.json", b.folder / "alias.json");
  // Refused before anything is touched: after a move the link would still name the old path, where
  // the file no longer is. The copy below then succeeds from the same folder.
  auto moved = b.import(ImportMode::Move);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(),
            "raw model contains an absolute symlink and cannot be moved safely; choose Link or "
            "Copy");
  EXPECT_TRUE(fs::exists(b.folder / "config.json"));
  EXPECT_FALSE(fs::exists(b.dest()));
  auto copied = b.import(ImportMode::Copy);
  ASSERT_TRUE(copied) << copied.error().to_string();
}

TEST(PrivateModelImport, AnInterruptedCopyResumesAndIsVerified) {
  PrivateBench b;
  auto digest = b.hash();
  ASSERT_TRUE(digest);
  const fs::path staging = *import_temp_name(b.dest(), digest->root());
  // Creates the staging under the very name that `import` will work out, which makes the call
  // below resume instead of starting from nothing.
  ASSERT_TRUE(create_import_staging(staging, digest->root()));
  const fs::path snap = private_snapshot_dir(staging, digest->root());
  // 60 % of one file staged, and a corrupt prefix of the other.
  test::write_text(snap / "weights/model-00001.safetensors", hf::bytes(1800, 'w'));
  // The source has 'v' here. Completing these 500 bytes to 1000 gives a file of the right size
  // with wrong content, which just the verification can tell.
  test::write_text(snap / "weights/model-00002.safetensors", hf::bytes(500, 'X'));
  auto r = b.import(ImportMode::Copy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Mismatch);
  // The corrupt file was deleted; the next attempt copies it again and completes.
  auto again = b.import(ImportMode::Copy);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(
      test::read_text(b.dest() / "snapshots" / digest->root() / "weights/model-00002.safetensors"),
      hf::bytes(1000, 'v'));
}

TEST(PrivateModelConfig, ArchitectureFacts) {
  using A = cache::PrivateModelArchitecture;
  struct Case {
    const char* name;
    std::string text;
    // Fields that a row does not name stay at their defaults, so the comparison also shows that
    // nothing else was read from the text.
    A want;
  };
  // A number counts from 1 up to 2147483647, so 2147483648 is passed over, as are 0, -5 and 1.5,
  // and the next candidate key is tried. Numbers written as text are accepted, so "2048" counts
  // while "x" does not. Text that cannot be read as an object gives empty facts, not an error.
  const std::vector<Case> cases = {
      {"nested heads, top-level kv heads as text",
       R"({"text_config": {"num_attention_heads": 32}, "num_key_value_heads": "8"})",
       A{.num_attention_heads = 32, .num_key_value_heads = 8}},
      {"kv heads default to the attention heads", R"({"n_head": 12, "n_embd": 768})",
       A{.hidden_size = 768, .num_attention_heads = 12, .num_key_value_heads = 12}},
      {"out-of-range candidates are skipped",
       R"({"hidden_size": 0, "n_embd": -5, "d_model": 2147483648, "num_hidden_layers": 2147483647,)"
       R"( "max_position_embeddings": "x", "n_positions": 1.5, "max_sequence_length": "2048"})",
       A{.num_hidden_layers = 2147483647, .max_position_embeddings = 2048}},
      {"the first object-valued nested key wins",
       R"({"text_config": 3, "llm_config": {"n_layer": 4}, "language_config": {"n_layer": 9}})",
       A{.num_hidden_layers = 4}},
      {"nested before top level", R"({"n_ctx": 10, "language_config": {"seq_length": 20}})",
       A{.max_position_embeddings = 20}},
      {"not an object", "[1, 2]", A{}},
      {"not JSON", "{", A{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(private_architecture_from_config(c.text), c.want);
  }
  test::TempDir dir;
  // The directory has no "config.json" yet, and that also gives empty facts.
  EXPECT_EQ(read_private_architecture(dir.path()), A{});
  test::write_text(dir / "config.json", std::string(kMaxPrivateConfigBytes + 1, ' '));
  EXPECT_EQ(read_private_architecture(dir.path()), A{});
}

}  // namespace
}  // namespace tarn::import
