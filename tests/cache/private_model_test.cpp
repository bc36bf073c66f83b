// The private-model metadata file: parsing, the validation rules and the local reader.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "cache/private_model.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

// Checks a private model's metadata at three levels: the rules for a record in memory, the reader
// that judges the file and the snapshot on disk, and the comparison with a listing of paths and
// sizes. Each level starts from a PrivateRepo, which builds a consistent repository, and the table
// cases then spoil or vary one aspect of it. The root digest doubles as the revision and names the
// snapshot folder, so a case that edits the manifest's files also has to renew the digest, or it
// would fail for another reason than the one it names.
const HashProgress kQuiet = [](std::uint64_t) -> std::expected<void, WeightsError> { return {}; };

// A private repository tarn/<slug> whose snapshot holds the given files (links into blobs).
struct PrivateRepo {
  // Stands before repo, whose initializer uses it: members are initialized in the order of their
  // declaration.
  test::TempDir tmp;
  fs::path repo = tmp / "hub/models--tarn--m";
  std::string id = "tarn/m";
  PrivateModelRecord record;

  PrivateRepo() {
    std::vector<ManifestFile> files;
    for (const std::string name : {"config.json", "w/model.safetensors"}) {
      // The blob's name is the count of files so far: config.json goes to blobs/0 and
      // w/model.safetensors to blobs/1, the names the links below and the file cases rely on.
      const fs::path blob = repo / "blobs" / std::to_string(files.size());
      test::write_text(blob, "content of " + name);
      files.push_back({name, *sha256_file_with_progress(blob, kQuiet), fs::file_size(blob)});
    }
    record.handle = id;
    record.architecture.hidden_size = 4096;
    record.manifest.manifest.files = files;
    // With "content of " before each name the sizes are 22 and 30 bytes, so the total is 52.
    for (const auto& f : files) record.manifest.manifest.total_size += f.size;
    record.manifest.manifest.root_sha256 = compute_root_sha256(files);
    // Needs the root digest set just above, as snapshot() takes the folder's name from the record.
    const fs::path snap = snapshot();
    fs::create_directories(snap / "w");
    fs::create_symlink(repo / "blobs/0", snap / "config.json");
    fs::create_symlink(repo / "blobs/1", snap / "w/model.safetensors");
    write(json::write(private_model_to_json(record)));
  }
  // Read from the record at each call, so a change to the record's root digest also moves
  // snapshot() and what read() asks for.
  std::string revision() const { return record.manifest.manifest.root_sha256; }
  fs::path snapshot() const { return repo / "snapshots" / revision(); }
  void write(const std::string& text) const { test::write_text(repo / kPrivateModelFile, text); }
  std::optional<PrivateModelRecord> read() const {
    return read_private_model(repo, id, revision());
  }
};

TEST(PrivateModel, AValidFileIsReadAndReportedWithNullsForMissingArchitecture) {
  PrivateRepo r;
  auto got = r.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, r.record);
  // Only the two ends of the text are compared, which fixes the order of the keys without spelling
  // out the digests between them.
  const auto json = json::write(private_model_to_json(*got));
  EXPECT_TRUE(json.starts_with(
      R"({"version":1,"handle":"tarn/m","manifest":{"version":1,"files":[{"path":"config.json","sha256":")"));
  EXPECT_TRUE(json.ends_with(
      R"("architecture":{"numAttentionHeads":null,"numKeyValueHeads":null,"maxPositionEmbeddings":null,"hiddenSize":4096,"numHiddenLayers":null}})"));
}

struct RuleCase {
  std::string name;
  // Gets copies of a valid record, id and revision; what it leaves in them is what the validation
  // sees.
  std::function<void(PrivateModelRecord&, std::string& id, std::string& revision)> change;
  bool valid;
};

// Brings the total, the root digest and the expected revision back in line with the edited files,
// so that a case is decided by its own rule and not by a stale sum.
void rehash(PrivateModelRecord& r, std::string& revision) {
  auto& m = r.manifest.manifest;
  m.total_size = 0;
  for (const auto& f : m.files) m.total_size += f.size;
  m.root_sha256 = compute_root_sha256(m.files);
  revision = m.root_sha256;
}

// Id and handle change together, since a handle that differs from the id is refused whatever the
// slug looks like.
RuleCase slug(std::string s, bool valid) {
  return {"slug " + s,
          [s](PrivateModelRecord& r, std::string& id, std::string&) {
            id = "tarn/" + s;
            r.handle = id;
          },
          valid};
}

// Renames only the first file. The pair of .tarn. cases shows that the marker counts at the start
// of a path segment, not in its middle.
RuleCase path(std::string p, bool valid) {
  return {"path " + p,
          [p](PrivateModelRecord& r, std::string&, std::string& rev) {
            r.manifest.manifest.files[0].path = p;
            rehash(r, rev);
          },
          valid};
}

TEST(PrivateModel, ValidationRulesHoldInEveryCase) {
  // Limits are tested from both sides: a slug of 64 characters passes and one of 65 fails;
  // 2147483647 layers pass, while 0 and 2147483648 fail.
  const std::vector<RuleCase> cases = {
      {"as built", [](auto&, auto&, auto&) {}, true},
      {"handle case", [](PrivateModelRecord& r, auto&, auto&) { r.handle = "tarn/M"; }, false},
      {"version 2", [](PrivateModelRecord& r, auto&, auto&) { r.version = 2; }, false},
      {"not tarn/", [](PrivateModelRecord& r, std::string& id, auto&) { id = r.handle = "org/m"; },
       false},
      slug("a", true),
      slug("a.b-c_d", true),
      slug(std::string(64, 'a'), true),
      slug("", false),
      slug(std::string(65, 'a'), false),
      slug("-a", false),
      slug("a-", false),
      slug("a--b", false),
      slug("a..b", false),
      slug("Model", false),
      {"upper-case root",
       [](PrivateModelRecord& r, auto&, std::string& rev) {
         for (auto& c : r.manifest.manifest.root_sha256) c = static_cast<char>(std::toupper(c));
         // The revision takes the same upper-case text, so the two still agree and only the letter
         // case can be refused.
         rev = r.manifest.manifest.root_sha256;
       },
       false},
      {"revision differs", [](auto&, auto&, std::string& rev) { rev = std::string(64, 'a'); },
       false},
      {"inconsistent",
       [](PrivateModelRecord& r, auto&, auto&) { r.manifest.manifest.total_size += 1; }, false},
      {"no files",
       [](PrivateModelRecord& r, auto&, std::string& rev) {
         r.manifest.manifest.files.clear();
         // Leaves a total of 0 and the digest of an empty list, consistent in themselves, so the
         // empty list is what fails.
         rehash(r, rev);
       },
       false},
      {"only hiddenSize",
       [](PrivateModelRecord& r, auto&, auto&) { r.architecture = {.hidden_size = 1}; }, true},
      {"layers 0",
       [](PrivateModelRecord& r, auto&, auto&) { r.architecture.num_hidden_layers = 0; }, false},
      {"layers 2^31",
       [](PrivateModelRecord& r, auto&, auto&) { r.architecture.num_hidden_layers = 2147483648u; },
       false},
      {"layers 2^31-1",
       [](PrivateModelRecord& r, auto&, auto&) { r.architecture.num_hidden_layers = 2147483647u; },
       true},
      path("a/.tarn.x", false),
      path("a/x.tarn.y", true),
      path("a/../b", false),
      path("/a", false),
      {"duplicate path",
       [](PrivateModelRecord& r, auto&, std::string& rev) {
         r.manifest.manifest.files[1].path = r.manifest.manifest.files[0].path;
         rehash(r, rev);
       },
       false},
      {"upper-case file digest",
       [](PrivateModelRecord& r, auto&, std::string& rev) {
         for (auto& c : r.manifest.manifest.files[0].sha256) c = static_cast<char>(std::toupper(c));
         rehash(r, rev);
       },
       false},
  };
  PrivateRepo base;
  for (const auto& c : cases) {
    // Fresh copies for each case keep one change from reaching the next; the repository on disk is
    // not touched here.
    PrivateModelRecord r = base.record;
    std::string id = base.id;
    std::string rev = base.revision();
    c.change(r, id, rev);
    EXPECT_EQ(validate_private_model(r, id, rev), c.valid) << c.name;
  }
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'f')));
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'F')));
}

struct FileCase {
  std::string name;
  // Edits the repository on disk after its constructor has made it valid.
  std::function<void(PrivateRepo&)> change;
  bool read;
};

TEST(PrivateModel, TheLocalReaderChecksTheFileAndTheSnapshot) {
  const std::vector<FileCase> cases = {
      {"extra top-level key",
       [](PrivateRepo& r) {
         auto v = private_model_to_json(r.record);
         v.as_object()["x"] = 1;
         r.write(json::write(v));
       },
       false},
      {"extra key inside manifest",
       [](PrivateRepo& r) {
         auto v = private_model_to_json(r.record);
         v.at("manifest").as_object()["x"] = 1;
         // Unknown keys are tolerated in the manifest and in its file entries, unlike at the top
         // level and in the architecture.
         v.at("manifest").at("files").as_array()[0].as_object()["y"] = 2;
         r.write(json::write(v));
       },
       true},
      {"unknown architecture key",
       [](PrivateRepo& r) {
         auto v = private_model_to_json(r.record);
         v.at("architecture").as_object()["vocabSize"] = 3;
         r.write(json::write(v));
       },
       false},
      {"duplicate key",
       [](PrivateRepo& r) {
         auto text = json::write(private_model_to_json(r.record));
         // Cutting the opening brace and putting a new start before the rest gives
         // {"version":1,"version":1,... with equal values, so the repetition alone is refused.
         r.write(R"({"version":1,)" + text.substr(1));
       },
       false},
      {"array form",
       [](PrivateRepo& r) {
         const auto v = private_model_to_json(r.record);
         // The positional form has the architecture before the manifest, the reverse of their
         // order in the object's text.
         json::Array a{v.at("version"), v.at("handle"), v.at("architecture"), v.at("manifest")};
         r.write(json::write(a));
       },
       true},
      {"metadata is a link",
       [](PrivateRepo& r) {
         // The content stays valid and reachable under the old name; what changes is that the name
         // is now a link.
         fs::rename(r.repo / kPrivateModelFile, r.tmp / "real.json");
         fs::create_symlink(r.tmp / "real.json", r.repo / kPrivateModelFile);
       },
       false},
      {"64 MiB",
       [](PrivateRepo& r) {
         auto text = json::write(private_model_to_json(r.record));
         // Trailing spaces are legal JSON, so the padding changes the size and nothing else; the
         // limit itself is still accepted.
         text.resize(kMaxPrivateModelFileBytes, ' ');
         r.write(text);
       },
       true},
      {"64 MiB + 1",
       [](PrivateRepo& r) {
         auto text = json::write(private_model_to_json(r.record));
         text.resize(kMaxPrivateModelFileBytes + 1, ' ');
         r.write(text);
       },
       false},
      {"file link inside the repository", [](PrivateRepo&) {}, true},
      {"file link outside the repository",
       [](PrivateRepo& r) {
         // The copy has the same bytes and size as the blob, so only its place outside the
         // repository can fail it.
         fs::copy_file(r.repo / "blobs/0", r.tmp / "outside");
         fs::remove(r.snapshot() / "config.json");
         fs::create_symlink(r.tmp / "outside", r.snapshot() / "config.json");
       },
       false},
      {"file missing", [](PrivateRepo& r) { fs::remove(r.repo / "blobs/1"); }, false},
      {"file resized", [](PrivateRepo& r) { test::write_text(r.repo / "blobs/1", "x"); }, false},
  };
  for (const auto& c : cases) {
    // A new repository for each case, since the changes are made to its files.
    PrivateRepo r;
    c.change(r);
    EXPECT_EQ(r.read().has_value(), c.read) << c.name;
  }
}

TEST(PrivateModel, TheOriginCheckComparesTheListing) {
  PrivateRepo r;
  const auto& files = r.record.manifest.manifest.files;
  // The manifest's files in reverse order with one foreign entry: neither the order nor an extra
  // name matters.
  std::vector<std::pair<std::string, std::uint64_t>> listing = {
      {files[1].path, files[1].size}, {files[0].path, files[0].size}, {"other", 1}};
  EXPECT_TRUE(check_private_model_file(r.record, r.id, r.revision(), listing));
  // This entry is w/model.safetensors, now listed with 31 bytes against the manifest's 30.
  listing[0].second += 1;
  EXPECT_FALSE(check_private_model_file(r.record, r.id, r.revision(), listing));
  // Drops the wrong entry altogether, so a file of the manifest is now absent from the listing.
  listing.erase(listing.begin());
  EXPECT_FALSE(check_private_model_file(r.record, r.id, r.revision(), listing));
}

}  // namespace
}  // namespace tarn::cache
