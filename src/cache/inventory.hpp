// The node's model listing: the inventory rows of the caches and the shared origin, with
// the quantization groups of GGUF repositories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/roots.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::cache {

// Rows after which the listing stops and is marked truncated.
inline constexpr std::size_t kMaxInventoryRows = 512;
// Quantization groups kept per repository.
inline constexpr std::size_t kMaxQuantGroups = 32;

struct ModelInventory {
  std::vector<json::Object> rows;
  std::string digest;
  bool truncated = false;
};

// One quantization of a GGUF repository.
struct QuantGroup {
  std::string group_key;
  std::string label;
  std::vector<std::string> files;  // relative to the snapshot directory, sorted
  std::uint64_t weight_bytes = 0;
  std::string revision;  // the snapshot directory that holds the files
  bool operator==(const QuantGroup&) const = default;
};

// GiB with two decimals (halves away from zero).
double bytes_to_gb(std::uint64_t bytes);

// The models of the primary hub, then of the extra disks, then of the shared origin (when
// the roots list it): at most kMaxInventoryRows rows, keys hfRepo, revision, sizeGb,
// sizeBytes, disk, then privateMetadata, quants and quantSelections when present; the digest
// of inventory_row_keys. Never fails: what cannot be read drops out.
rt::Awaitable<ModelInventory> scan_model_inventory(CacheRoots roots);

// (root, tag) pairs to scan: the list extended with (path, "extra") per extra path.
using ScanList = std::vector<std::pair<std::string, std::string>>;
ScanList tag_extra_disks(ScanList list, const std::vector<std::string>& extra_paths);
// Names of the hub's "models--" entries in listing order; an unreadable hub gives none.
std::vector<std::string> list_hub_repo_dirs(const fs::path& hub);
// The privateMetadata of a valid private model, else none.
std::optional<json::Value> private_metadata_json(const fs::path& repo_dir, std::string_view repo_id,
                                                 std::string_view revision);

// The quantization groups of a repository's snapshots (the current one first), smallest
// first, at most kMaxQuantGroups.
std::vector<QuantGroup> gguf_quant_groups(const fs::path& repo_dir);
// Appends the GGUF files below dir ("mmproj" files left out) as prefix-relative paths.
// Directory links are followed; a directory already on the current path (a cycle) is not
// entered again.
void list_gguf_files(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out);
// The group key of a file: a "-00001-of-00003" shard tail dropped (lower-cased), other
// names unchanged.
std::string gguf_shard_base_name(std::string_view name);
// The quantization tag of a file name ("Q4_K_M"), or the name without ".gguf".
std::string gguf_quant_label(std::string_view path);
std::vector<std::string> quant_group_keys(const std::vector<QuantGroup>& groups);
json::Array quant_groups_to_json(const std::vector<QuantGroup>& groups);

}  // namespace tarn::cache
