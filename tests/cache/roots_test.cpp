// Cache roots as the manifest and the worker state resolve them.
#include <gtest/gtest.h>

#include <cstdlib>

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
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static constexpr const char* kVars[] = {"TARN_CACHE_HOST_PATH", "HF_HOME",
                                          "TARN_MODELS_SHARED_PATH", "TARN_MANIFEST_PATH"};
  std::vector<std::pair<std::string, std::string>> saved_;
  test::TempDir tmp;
};

manifest::CacheDisk disk(std::string path, bool read_only) {
  manifest::CacheDisk d;
  d.host_path = std::move(path);
  d.read_only = read_only;
  return d;
}

TEST_F(CacheRootsTest, NoManifestFallsBackToTheLocalFolderAndCreatesIt) {
  const fs::path local = tmp / "local-models";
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
  auto with_env = resolve_cache_roots(nullptr, local.string(), false);
  EXPECT_EQ(with_env.primary.host_path, (tmp / "hf").string());
  EXPECT_EQ(with_env.primary.container_path, (tmp / "hf").string());
  EXPECT_FALSE(fs::exists(tmp / "hf"));
}

TEST_F(CacheRootsTest, FirstWritableDiskIsPrimaryAndReadOnlyDisksAreExtra) {
  manifest::Manifest m;
  m.cache_disks = {disk((tmp / "ro").string(), true), disk((tmp / "rw").string(), false)};
  m.cache_disks[1].container_path = "   ";
  auto roots = resolve_cache_roots(&m, std::nullopt, false);
  EXPECT_EQ(roots.primary.host_path, (tmp / "rw").string());
  EXPECT_EQ(roots.primary.container_path, "/root/.cache/huggingface");
  EXPECT_EQ(roots.storages.size(), 2u);
  EXPECT_EQ(roots.extra_paths, std::vector<std::string>{(tmp / "ro").string()});
}

TEST_F(CacheRootsTest, EveryDiskReadOnlyAddsTheDefaultAsPrimary) {
  fs::create_directories(tmp / "primary");
  fs::create_symlink(tmp / "primary", tmp / "link");
  ::setenv("TARN_CACHE_HOST_PATH", (tmp / "primary").c_str(), 1);
  manifest::Manifest m;
  m.cache_disks = {disk((tmp / "link").string(), true), disk((tmp / "other").string(), true)};
  auto roots = resolve_cache_roots(&m, std::nullopt, false);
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
  EXPECT_FALSE(resolve_cache_roots(nullptr, std::nullopt, false).shared);

  manifest::Manifest m;
  manifest::SharedOrigin::Nfs nfs;
  nfs.host = "h";
  nfs.export_path = "/e";
  nfs.subpath = "  ";
  m.shared_origin = manifest::SharedOrigin{nfs};
  m.eviction.allow_unmanaged = true;
  m.eviction.free_space_floor_gb = 10.0;
  m.shared_origin_inventory = false;
  auto roots = resolve_cache_roots(&m, std::nullopt, false);
  ASSERT_TRUE(roots.shared);
  EXPECT_FALSE(std::get<manifest::SharedOrigin::Nfs>(roots.shared->value).subpath);
  EXPECT_TRUE(roots.allow_unmanaged);
  EXPECT_EQ(roots.free_space_floor_gb, 10.0);
  EXPECT_FALSE(roots.shared_origin_inventory);
}

TEST_F(CacheRootsTest, ForManifestReadsTheRecordedLocalFolder) {
  const fs::path manifest_file = tmp / "manifest.json";
  ::setenv("TARN_MANIFEST_PATH", manifest_file.c_str(), 1);
  const fs::path local = tmp / "recorded";
  ASSERT_TRUE(manifest::save_local_models_path(manifest_file, local.string()));
  auto roots = current_cache_roots(manifest_file);  // no manifest file: defaults
  EXPECT_EQ(roots.primary.host_path, local.string());
  EXPECT_TRUE(fs::is_directory(local));
  EXPECT_EQ(cache_roots_for_manifest_readonly(nullptr).primary.host_path, local.string());
}

}  // namespace
}  // namespace tarn::cache
