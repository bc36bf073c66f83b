// The private-model check of the origin inventory at its limit: a metadata record of 100,000
// files checked against a listing of the same files (in another order, as a walk gives
// them). It runs under the inventory lock, so every refresh waits for it. Prints the time of
// one check; TARN_BENCH_PRIVATE_FILES changes the count.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cache/private_model.hpp"

namespace tarn {
namespace {

void BM_PrivateModelCheck(benchmark::State& state) {
  const char* env = std::getenv("TARN_BENCH_PRIVATE_FILES");
  const std::size_t count = env ? std::strtoull(env, nullptr, 10) : cache::kMaxMarkerFiles;
  cache::PrivateModelRecord record;
  record.version = 1;
  record.handle = "tarn/bench-model";
  record.architecture.hidden_size = 4096;
  auto& m = record.manifest.manifest;
  m.version = 1;
  std::vector<std::pair<std::string, std::uint64_t>> listing;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string path = fmt::format("shards/part-{:06}/model.safetensors", i);
    m.files.push_back({path, std::string(64, "0123456789abcdef"[i % 16]), 1000 + i});
    m.total_size += 1000 + i;
    listing.emplace_back(path, 1000 + i);
  }
  m.root_sha256 = cache::compute_root_sha256(m.files);
  std::shuffle(listing.begin(), listing.end(), std::mt19937(7));
  bool valid = false;
  for (auto _ : state) {
    valid = cache::check_private_model_file(record, record.handle, m.root_sha256, listing);
    benchmark::DoNotOptimize(valid);
  }
  if (!valid) state.SkipWithError("the record did not check out");
  state.counters["files"] = static_cast<double>(count);
}
BENCHMARK(BM_PrivateModelCheck)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
