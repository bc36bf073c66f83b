// Model repositories in the cache layout for the cache, origin and import tests: refs/main,
// blobs, and a snapshot of links into the blobs (GGUF groups, split shards, projector files,
// safetensors, whatever the file list names); private models with a valid metadata file;
// raw weight folders; and the node an import runs on, with its primary cache on the work
// filesystem or on /dev/shm.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/private_model.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "manifest/manifest.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache::hub_fixture {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;  // snapshot path, content

// A 40-digit revision made from n.
inline std::string revision_of(unsigned n) {
  std::string hex = std::to_string(n);
  return std::string(40 - hex.size(), 'a') + hex;
}

// hub/models--<id> with refs/main naming `revision` and one blob per file, linked from the
// snapshot with a relative "../../blobs/<n>" (one level deeper per subdirectory).
inline fs::path make_repo(const fs::path& hub, const std::string& id, const std::string& revision,
                          const Files& files) {
  const fs::path repo = hub / repo_dir_name(id);
  test::write_text(repo / "refs" / "main", revision + "\n");
  const fs::path snap = repo / "snapshots" / revision;
  fs::create_directories(snap);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [path, content] = files[i];
    test::write_text(repo / "blobs" / std::to_string(i), content);
    const fs::path link = snap / path;
    fs::create_directories(link.parent_path());
    std::string up = "../../";
    for (char c : path) {
      if (c == '/') up += "../";
    }
    fs::create_symlink(up + "blobs/" + std::to_string(i), link);
  }
  return repo;
}

// A valid private model tarn/<slug> with the given files; its revision.
inline std::string make_private_repo(const fs::path& hub, const std::string& id,
                                     const Files& files) {
  std::vector<ManifestFile> listed;
  for (const auto& [path, content] : files) {
    std::string sha;
    {
      test::TempDir t;
      test::write_text(t / "f", content);
      sha = *sha256_file_with_progress(
          t / "f", [](std::uint64_t) -> std::expected<void, WeightsError> { return {}; });
    }
    listed.push_back({path, sha, content.size()});
  }
  PrivateModelRecord record;
  record.handle = id;
  record.architecture.hidden_size = 64;
  record.manifest.manifest.files = listed;
  for (const auto& f : listed) record.manifest.manifest.total_size += f.size;
  record.manifest.manifest.root_sha256 = compute_root_sha256(listed);
  const std::string revision = record.manifest.manifest.root_sha256;
  const fs::path repo = make_repo(hub, id, revision, files);
  test::write_text(repo / kPrivateModelFile, json::write(private_model_to_json(record)));
  return revision;
}

// Content of n bytes.
inline std::string bytes(std::size_t n, char fill = 'x') {
  return std::string(n, fill);
}

// Another snapshot revision of a repository made by make_repo, with `path` linked to the
// existing blob `blob` (its index in that repository's file list).
inline void add_snapshot_link(const fs::path& repo, const std::string& revision,
                              const std::string& path, std::size_t blob) {
  const fs::path link = repo / "snapshots" / revision / path;
  fs::create_directories(link.parent_path());
  std::string up = "../../";
  for (char c : path) {
    if (c == '/') up += "../";
  }
  fs::create_symlink(up + "blobs/" + std::to_string(blob), link);
}

// A folder of plain files (raw weights), parents made as the paths need.
inline fs::path make_raw_folder(const fs::path& dir, const Files& files) {
  fs::create_directories(dir);
  for (const auto& [path, content] : files) test::write_text(dir / path, content);
  return dir;
}

// `count` empty files below `dir`, a thousand to a subdirectory: a tree whose walk and
// deletion take a while. True when every file was made.
inline bool make_many_files(const fs::path& dir, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path sub = dir / std::to_string(i / 1000);
    if (i % 1000 == 0) fs::create_directories(sub);
    const int fd = ::open((sub / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

inline dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

// The node an import test runs on: a primary cache in a temporary directory under `base`
// (the work filesystem by default, "/dev/shm" for another one) named by a manifest, the
// manifest path pointed at a directory of its own (no worker state there), and no shared
// model path from the environment unless the test sets one.
class ImportNode {
 public:
  explicit ImportNode(const fs::path& base = fs::temp_directory_path())
      : dir_(base),
        manifest_env_("TARN_MANIFEST_PATH", (dir_.path() / "etc/manifest.json").string()),
        shared_env_("TARN_MODELS_SHARED_PATH", std::nullopt) {
    fs::create_directories(dir_.path() / "etc");
    fs::create_directories(dir_.path() / "primary/hub");
    add_disk(primary_path(), false);
  }

  // Canonical.
  fs::path primary_path() const { return fs::canonical(dir_.path()) / "primary"; }
  // Another directory on the primary's filesystem, outside the primary.
  fs::path beside(const std::string& name) const {
    const fs::path p = fs::canonical(dir_.path()) / name;
    fs::create_directories(p);
    return p;
  }
  // A read-only cache disk, named by the path as given (a link is kept as a link).
  void add_read_only_disk(const fs::path& host_path) { add_disk(host_path, true); }
  void set_shared_origin_path(const fs::path& host_path) {
    manifest_.shared_origin =
        manifest::SharedOrigin{manifest::SharedOrigin::Path{host_path.string()}};
  }
  const manifest::Manifest* manifest() const { return &manifest_; }
  dev_t primary_dev() const { return device_of(primary_path()); }

 private:
  void add_disk(const fs::path& host_path, bool read_only) {
    manifest::CacheDisk disk;
    disk.host_path = host_path.string();
    disk.read_only = read_only;
    manifest_.cache_disks.push_back(std::move(disk));
  }

  test::TempDir dir_;
  test::ScopedEnv manifest_env_;
  test::ScopedEnv shared_env_;
  manifest::Manifest manifest_;
};

}  // namespace tarn::cache::hub_fixture
