// The names and sizes of a model folder's snapshot files, which whoever can write the folder
// chooses: one file a line, "<size> <relative path>". Run through the inspection's grouping,
// labelling and unit building, whose results must hold together whatever the names.
#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "core/util.hpp"
#include "fuzz/harness.hpp"
#include "import/plan.hpp"

using namespace tarn;

namespace {

std::vector<import::SnapshotFile> read_files(std::string_view text) {
  std::vector<import::SnapshotFile> files;
  std::set<std::string, std::less<>> seen;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::uint64_t size = 0;
    if (std::from_chars(line.data(), line.data() + space, size).ec != std::errc{}) continue;
    const std::string_view path = line.substr(space + 1);
    // What the snapshot walk lets through: canonical relative UTF-8 paths, each once.
    if (!core::is_valid_utf8(path) || core::check_canonical_relative_path(path, "p")) continue;
    if (!seen.emplace(path).second) continue;
    files.push_back({std::string(path), "/blobs/" + std::string(path), size, true});
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Any text is a stem the label scan may see; the label is always a piece of it.
  TARN_FUZZ_CHECK(text.find(import::quant_label_of_stem(text)) != std::string_view::npos);

  const auto files = read_files(text);
  auto classes = import::classify_snapshot_files(files);
  if (!classes) return 0;
  std::set<std::string> keys;
  std::uint64_t last_weight = 0;
  for (const auto& g : classes->groups) {
    TARN_FUZZ_CHECK(keys.insert(g.key).second);
    TARN_FUZZ_CHECK(!g.files.empty() && g.weight_bytes >= last_weight);
    last_weight = g.weight_bytes;
  }
  auto units = import::build_snapshot_units("org/m", std::string(40, 'a'), files, *classes,
                                            import::mode_availability(true, ""));
  if (!units) return 0;
  TARN_FUZZ_CHECK(units->units.size() == units->plan_units.size());
  TARN_FUZZ_CHECK(units->units.size() == std::max<std::size_t>(classes->groups.size(), 1));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < units->units.size(); ++i) {
    const auto& unit = units->units[i];
    const auto& plan = units->plan_units[i];
    TARN_FUZZ_CHECK(ids.insert(unit.id).second && plan.unit_id == unit.id);
    TARN_FUZZ_CHECK(std::is_sorted(plan.file_indices.begin(), plan.file_indices.end()));
    TARN_FUZZ_CHECK(std::adjacent_find(plan.file_indices.begin(), plan.file_indices.end()) ==
                    plan.file_indices.end());
    TARN_FUZZ_CHECK(plan.file_indices.empty() || plan.file_indices.back() < files.size());
    TARN_FUZZ_CHECK(std::includes(plan.file_indices.begin(), plan.file_indices.end(),
                                  plan.weight_indices.begin(), plan.weight_indices.end()));
    TARN_FUZZ_CHECK(unit.size_bytes <= json::kMaxSafeInteger);
    if (unit.kind == import::ProbeImportUnit::Kind::GgufQuant) {
      TARN_FUZZ_CHECK(unit.size_bytes == unit.weight_bytes + unit.shared_bytes);
      TARN_FUZZ_CHECK(unit.shard_count == plan.weight_indices.size());
    }
  }
  return 0;
}
