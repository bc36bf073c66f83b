// The metadata file ".tarn-private.json" of a private model: its architecture facts and the
// complete weights manifest. Nothing upstream vouches for a private model, so every reader
// validates the file strictly against the repository and, where it can, the files on disk;
// a file that does not pass makes the model count as having no metadata.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/weights.hpp"
#include "core/json.hpp"

namespace tarn::cache {

namespace fs = std::filesystem;

inline constexpr std::string_view kPrivateModelFile = ".tarn-private.json";
inline constexpr std::string_view kPrivateRepoPrefix = "tarn/";
inline constexpr std::uint64_t kMaxPrivateModelFileBytes = 64ull << 20;

struct PrivateModelArchitecture {
  std::optional<std::uint64_t> hidden_size;
  std::optional<std::uint64_t> num_hidden_layers;
  std::optional<std::uint64_t> num_attention_heads;
  std::optional<std::uint64_t> num_key_value_heads;
  std::optional<std::uint64_t> max_position_embeddings;
  bool operator==(const PrivateModelArchitecture&) const = default;
};

// The weights manifest block of the file.
struct PrivateModelMetadata {
  WeightsManifest manifest;
  json::Value to_json() const;
  bool operator==(const PrivateModelMetadata&) const = default;
};

struct PrivateModelRecord {
  std::uint64_t version = 1;
  std::string handle;
  PrivateModelArchitecture architecture;
  PrivateModelMetadata manifest;
  bool operator==(const PrivateModelRecord&) const = default;
};

// The object form, or the four values as an array (version, handle, architecture, manifest).
std::expected<PrivateModelRecord, std::string> parse_private_model_file(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);
bool validate_private_model(const PrivateModelRecord& r, std::string_view repo_id,
                            std::string_view revision);
// The local reader: the file (not a link, at most 64 MiB) parsed and valid, and every
// manifest file a regular file of the declared size inside the repository.
std::optional<PrivateModelRecord> read_private_model(const fs::path& repo_dir,
                                                     std::string_view repo_id,
                                                     std::string_view revision);
// The origin's check against a listing of the snapshot's files (relative path, size).
bool check_private_model_file(const PrivateModelRecord& r, std::string_view repo_id,
                              std::string_view revision,
                              const std::vector<std::pair<std::string, std::uint64_t>>& listing);
// `privateMetadata` of an inventory row.
json::Value private_model_to_json(const PrivateModelRecord& r);

}  // namespace tarn::cache
