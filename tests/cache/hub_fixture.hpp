// Model repositories in the cache layout for the inventory and origin tests: refs/main,
// blobs, and a snapshot of links into the blobs; private models with a valid metadata file.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cache/private_model.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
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

}  // namespace tarn::cache::hub_fixture
