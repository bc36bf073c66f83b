// Cache roots as the manifest and the worker state resolve them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "cache/roots.hpp"
#include "manifest/store.hpp"
#include "manifest/worker_state.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace fs = std::filesystem;

// Clears the variables resolution reads, and restores them afterwards.
class CacheRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // The value is copied into saved_ before unsetenv runs, since the pointer getenv returns may
      // not outlive that call. A variable that was not set leaves no entry, so TearDown knows to
      // leave it unset.
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    // Unsetting the whole list first removes values a test set for a variable that was absent
    // before; the loop over saved_ alone would leave those behind for the next test.
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Each variable a test in this file sets must be listed here, otherwise its value reaches later
  // tests in the same process.
  static constexpr const char* kVars[] = {"TARN_CACHE_HOST_PATH", "HF_HOME",
                                          "TARN_MODELS_SHARED_PATH", "TARN_MANIFEST_PATH"};
  std::vector<std::pair<std::string, std::string>> saved_;
  test::TempDir tmp;
};

// Sets just the two fields that decide whether a disk can be primary; tests that care about
// container_path assign it afterwards.
manifest::CacheDisk disk(std::string path, bool read_only) {
  manifest::CacheDisk d;
  d.host_path = std::move(path);
  d.read_only = read_only;
  return d;
}

TEST_F(CacheRootsTest, NoManifestFallsBackToTheLocalFolderAndCreatesIt) {
  const fs::path local = tmp / "local-models";
  // A null manifest leaves the choice to the environment and the given folder. The last argument
  // asks for the folder to be created, which the is_directory check below relies on.
  auto roots = resolve_cache_roots(nullptr, local.string(), true);
  ASSERT_EQ(roots.storages.size(), 1u);
  EXPECT_EQ(roots.primary.host_path, local.string());
  EXPECT_EQ(roots.primary.label, "models-local");
  EXPECT_EQ(roots.primary.container_path, "/root/.cache/huggingface");
  EXPECT_TRUE(roots.primary.is_default_download);
  EXPECT_TRUE(fs::is_directory(local));
  EXPECT_TRUE(roots.shared_origin_inventory);
  EXPECT_FALSE(roots.allow_unmanaged);
  EXPECT_FALSE(roots.shared);
  EXPECT_EQ(roots.local_models_path(), local.string());

  ::setenv("HF_HOME", (tmp / "hf").c_str(), 1);
  // HF_HOME now outranks the local folder passed in, and it serves as both host and container
  // path. With false as the last argument the directory must not appear on disk.
  auto with_env = resolve_cache_roots(nullptr, local.string(), false);
  EXPECT_EQ(with_env.primary.host_path, (tmp / "hf").string());
  EXPECT_EQ(with_env.primary.container_path, (tmp / "hf").string());
  EXPECT_FALSE(fs::exists(tmp / "hf"));
}

TEST_F(CacheRootsTest, FirstWritableDiskIsPrimaryAndReadOnlyDisksAreExtra) {
  manifest::Manifest m;
  // The read-only disk comes first on purpose: the primary is chosen by being writable, not by its
  // position in the list.
  m.cache_disks = {disk((tmp / "ro").string(), true), disk((tmp / "rw").string(), false)};
  // A container path of nothing but spaces counts as unset, so the default is expected below.
  m.cache_disks[1].container_path = "   ";
  auto roots = resolve_cache_roots(&m, std::nullopt, false);
  EXPECT_EQ(roots.primary.host_path, (tmp / "rw").string());
  EXPECT_EQ(roots.primary.container_path, "/root/.cache/huggingface");
  EXPECT_EQ(roots.storages.size(), 2u);
  EXPECT_EQ(roots.extra_paths, std::vector<std::string>{(tmp / "ro").string()});
}

TEST_F(CacheRootsTest, EveryDiskReadOnlyAddsTheDefaultAsPrimary) {
  fs::create_directories(tmp / "primary");
  // The first disk's path differs from the primary's as text but resolves to the same directory,
  // so comparing strings would not be enough.
  fs::create_symlink(tmp / "primary", tmp / "link");
  ::setenv("TARN_CACHE_HOST_PATH", (tmp / "primary").c_str(), 1);
  manifest::Manifest m;
  m.cache_disks = {disk((tmp / "link").string(), true), disk((tmp / "other").string(), true)};
  auto roots = resolve_cache_roots(&m, std::nullopt, false);
  // Two read-only disks plus the appended default make three. Storages keeps the linked disk
  // although extra_paths drops it.
  ASSERT_EQ(roots.storages.size(), 3u);
  EXPECT_EQ(roots.primary.host_path, (tmp / "primary").string());
  EXPECT_EQ(roots.storages.back().label, "models-local");
  // The link names the primary's directory, so it is not an extra disk.
  EXPECT_EQ(roots.extra_paths, std::vector<std::string>{(tmp / "other").string()});
}

TEST_F(CacheRootsTest, PathOriginNamingThePrimaryIsDroppedNfsIsKept) {
  fs::create_directories(tmp / "p");
  ::setenv("TARN_CACHE_HOST_PATH", (tmp / "p").c_str(), 1);
  ::setenv("TARN_MODELS_SHARED_PATH", (tmp / "p").c_str(), 1);
  // The shared path equals the primary, so it is no separate origin and resolution returns none.
  EXPECT_FALSE(resolve_cache_roots(nullptr, std::nullopt, false).shared);

  manifest::Manifest m;
  manifest::SharedOrigin::Nfs nfs;
  nfs.host = "h";
  nfs.export_path = "/e";
  // A blank subpath must come back as no subpath, not as two spaces.
  nfs.subpath = "  ";
  m.shared_origin = manifest::SharedOrigin{nfs};
  m.eviction.allow_unmanaged = true;
  m.eviction.free_space_floor_gb = 10.0;
  m.shared_origin_inventory = false;
  auto roots = resolve_cache_roots(&m, std::nullopt, false);
  ASSERT_TRUE(roots.shared);
  // TARN_MODELS_SHARED_PATH is still set here, so this also shows that the manifest's origin is
  // the one used: std::get would throw if the value held a path origin.
  EXPECT_FALSE(std::get<manifest::SharedOrigin::Nfs>(roots.shared->value).subpath);
  EXPECT_TRUE(roots.allow_unmanaged);
  EXPECT_EQ(roots.free_space_floor_gb, 10.0);
  EXPECT_FALSE(roots.shared_origin_inventory);
}

TEST_F(CacheRootsTest, ForManifestReadsTheRecordedLocalFolder) {
  const fs::path manifest_file = tmp / "manifest.json";
  ::setenv("TARN_MANIFEST_PATH", manifest_file.c_str(), 1);
  const fs::path local = tmp / "recorded";
  // Records the folder for this manifest path without writing a manifest, so both calls below have
  // to find it through that record.
  ASSERT_TRUE(manifest::save_local_models_path(manifest_file, local.string()));
  auto roots = current_cache_roots(manifest_file);  // no manifest file: defaults
  EXPECT_EQ(roots.primary.host_path, local.string());
  EXPECT_TRUE(fs::is_directory(local));
  // No path is passed here, so the manifest's location can come just from TARN_MANIFEST_PATH.
  EXPECT_EQ(cache_roots_for_manifest_readonly(nullptr).primary.host_path, local.string());
}

}  // namespace
}  // namespace tarn::cache

namespace tarn::cache {
namespace {

// Gives these tests a suite name of their own while keeping the environment clearing and the
// temporary directory of the base fixture.
class CacheLayoutTest : public CacheRootsTest {};

TEST_F(CacheLayoutTest, BlankContainerPathTakesTheDefaultAndLinkedDisksAreNotExtra) {
  fs::create_directories(tmp / "primary");
  fs::create_directory_symlink(tmp / "primary", tmp / "alias");
  ::setenv("TARN_MODELS_SHARED_PATH", (tmp / "alias").c_str(), 1);
  manifest::Manifest m;
  // The read-only disk and the shared path both reach the primary through the link, so each must
  // be resolved before it is compared.
  auto ro = disk((tmp / "alias").string(), true);
  auto rw = disk((tmp / "primary").string(), false);
  rw.container_path = "   ";
  m.cache_disks = {ro, rw};
  auto roots = resolve_cache_roots(&m, std::nullopt, false);
  EXPECT_EQ(roots.primary.container_path, "/root/.cache/huggingface");
  EXPECT_TRUE(roots.extra_paths.empty()) << "a read-only link to the primary is not extra";
  EXPECT_FALSE(roots.shared) << "the shared path names the primary through a link";
}

TEST(CacheLayout, RepositoryDirectoryNamesRoundTrip) {
  EXPECT_EQ(repo_dir_name("org/name"), "models--org--name");
  EXPECT_EQ(parse_repo_dir_name("models--org--name"), "org/name");
  EXPECT_EQ(parse_repo_dir_name("models--name"), "name");
  // After the prefix, "a---b" has its first two dashes read as the separator, which leaves "-b" as
  // the name.
  EXPECT_EQ(parse_repo_dir_name("models--a---b"), "a/-b") << "scanned left to right, no overlap";
  EXPECT_EQ(parse_repo_dir_name("models--"), std::nullopt);
  EXPECT_EQ(parse_repo_dir_name("datasets--a--b"), std::nullopt);
  EXPECT_EQ(parse_repo_dir_name("datasets--x"), std::nullopt);
  EXPECT_EQ(hub_dir("/c"), fs::path("/c/hub"));
}

// The files to write under refs, by name, and the revision expected from them; nullopt means no
// usable ref.
struct RefCase {
  std::map<std::string, std::string> refs;
  std::optional<std::string> revision;
};

TEST(CacheLayout, ReadRepoRevisionPrefersMainThenTheFirstName) {
  const std::string h40(40, 'a'), h64(64, 'B'), other(40, 'c');
  // A revision is 40 or 64 hex digits of either case once surrounding white space is trimmed, so
  // 39, 41 and a trailing "g" are refused. Without main the first name in sorted order wins: "dev"
  // before "release", whatever order the directory lists them in.
  const std::vector<RefCase> cases = {
      {{{"main", h40}, {"pr", other}}, h40},
      {{{"release", h40}, {"dev", other}}, other},
      {{{"main", h40 + "\n"}}, h40},
      {{{"main", "  " + h64 + " \n"}}, h64},
      {{{"main", std::string(39, 'a')}}, std::nullopt},
      {{{"main", std::string(41, 'a')}}, std::nullopt},
      {{{"main", std::string(39, 'a') + "g"}}, std::nullopt},
      {{}, std::nullopt},
      // A next text of refs/main that a crash kept from its rename is no ref.
      {{{".main.tarn-publish.0123456789abcdef", h40}}, std::nullopt},
      {{{".main.tarn-publish.0123456789abcdef", h40}, {"dev", other}}, other},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    // Created even when the case has no refs, so that case covers an empty directory and not a
    // missing one.
    fs::create_directories(tmp / "refs");
    for (const auto& [name, text] : c.refs) test::write_text(tmp / ("refs/" + name), text);
    EXPECT_EQ(read_repo_revision(tmp.path()), c.revision);
  }
  test::TempDir file_refs;
  // The text would be a valid revision, so the refusal can come just from refs being a file.
  test::write_text(file_refs / "refs", h40);
  EXPECT_EQ(read_repo_revision(file_refs.path()), std::nullopt) << "refs must be a directory";
}

TEST(CacheLayout, CurrentSnapshotMustBeADirectoryThroughLinks) {
  const std::string rev(40, 'a');
  // For "missing" none of the branches below runs, so refs/main names a snapshot that does not
  // exist.
  for (const std::string kind : {"missing", "file", "link", "dir"}) {
    test::TempDir tmp;
    test::write_text(tmp / "refs/main", rev);
    fs::create_directories(tmp / "snapshots");
    fs::create_directories(tmp / "elsewhere");
    const fs::path entry = tmp / ("snapshots/" + rev);
    if (kind == "file") test::write_text(entry, "x");
    if (kind == "link") fs::create_directory_symlink(tmp / "elsewhere", entry);
    if (kind == "dir") fs::create_directory(entry);
    EXPECT_EQ(has_current_snapshot(tmp.path()), kind == "link" || kind == "dir") << kind;
  }
}

TEST(CacheLayout, DirSizeCountsBlobsOnceAndStopsSevenLevelsDown) {
  test::TempDir tmp;
  for (int i = 0; i < 3; ++i) {
    test::write_text(tmp / ("blobs/b" + std::to_string(i)), std::string(100, 'x'));
    fs::create_directories(tmp / "snapshots/r");
    fs::create_symlink(tmp / ("blobs/b" + std::to_string(i)),
                       tmp / ("snapshots/r/f" + std::to_string(i)));
  }
  // Three blobs of 100 bytes give 300; following the snapshot links would count them twice and
  // give 600.
  EXPECT_EQ(dir_size_bytes(tmp.path()), 300u);
  test::write_text(tmp / "snapshots/r/plain", std::string(7, 'x'));
  EXPECT_EQ(dir_size_bytes(tmp.path()), 307u);

  test::TempDir deep;
  // This file is the seventh path component and is counted; the one below it is the eighth and its
  // 1000 bytes are not.
  test::write_text(deep / "1/2/3/4/5/6/seven", std::string(10, 'x'));
  test::write_text(deep / "1/2/3/4/5/6/7/eight", std::string(1000, 'x'));
  EXPECT_EQ(dir_size_bytes(deep.path()), 10u);
  EXPECT_EQ(dir_size_bytes(deep / "nothing"), 0u);
}

TEST(CacheLayout, DirectoryListingsSkipOrReplaceInvalidNames) {
  test::TempDir tmp;
  test::write_text(tmp / "main", "");
  // The byte 0xff cannot occur in valid UTF-8, so this name cannot be passed on as text unchanged.
  test::write_text(tmp / "bad\xff", "");
  std::error_code ec;
  fs::directory_iterator refs(tmp.path(), ec);
  std::vector<std::string> names;
  while (auto n = next_ref_name(refs)) names.push_back(*n);
  EXPECT_EQ(names, std::vector<std::string>{"main"});
  // The first iterator has been advanced to its end, so the second listing needs a new one.
  fs::directory_iterator all(tmp.path(), ec);
  // A set, because directory order is unspecified.
  std::set<std::string> lossy;
  while (auto n = next_dir_entry_name(all)) lossy.insert(*n);
  // The three bytes are U+FFFD in UTF-8: this listing keeps the entry and replaces the bad byte,
  // where next_ref_name skips the entry.
  EXPECT_EQ(lossy, (std::set<std::string>{"main", "bad\xef\xbf\xbd"}));
}

}  // namespace
}  // namespace tarn::cache
