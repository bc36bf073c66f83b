// Model description against OpenSSL's own command: a snapshot of one 4 GiB file described by
// hash_model_snapshot vs `openssl dgst -sha256` of that file, and a snapshot of 16 files of
// 256 MiB vs `openssl dgst -sha256` run on them one after the other. The marker is removed
// before each description so that every run hashes. Runs take turns on a warm page cache,
// best of 3; MB/s of both and the ratio (ours over the tool's speed) are printed as counters.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "bench_files.hpp"
#include "cache/weights.hpp"
#include "staging/describe.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
namespace bf = bench_files;
constexpr std::uint64_t kMiB = 1 << 20;

// A repository with one snapshot of `files` files of `each` bytes; the snapshot's path.
fs::path make_snapshot(const fs::path& repo, int files, std::uint64_t each) {
  const fs::path snap = repo / "snapshots" / std::string(40, 'a');
  for (int i = 0; i < files; ++i) {
    bf::write_bytes(snap / fmt::format("model-{:05}.bin", i), each, static_cast<char>('a' + i));
  }
  return snap;
}

void describe_vs_openssl(benchmark::State& state, int files, std::uint64_t each) {
  const fs::path scratch = bf::make_temp(fs::temp_directory_path(), "describe");
  const fs::path repo = scratch / "models--o--m";
  const fs::path snap = make_snapshot(repo, files, each);
  std::string names;
  for (int i = 0; i < files; ++i) {
    names += " " + (snap / fmt::format("model-{:05}.bin", i)).string();
  }
  std::vector<double> best;
  for (auto _ : state) {
    best = bf::best_of_3_rounds(
        {[&] {
           if (!staging::hash_model_snapshot(repo, snap, "bench")) {
             throw std::runtime_error("description failed");
           }
         },
         [&] {
           bf::shell(fmt::format("for f in{}; do openssl dgst -sha256 $f; done >/dev/null", names));
         }},
        // Every description hashes: the marker of the last one goes.
        [&] { cache::remove_verification_marker(snap); });
  }
  fs::remove_all(scratch);
  const double mb = static_cast<double>(each) * files / 1e6;
  state.counters["ours_MBps"] = mb / best[0];
  state.counters["openssl_MBps"] = mb / best[1];
  state.counters["speed_ratio"] = best[1] / best[0];
}

void BM_OneFileSnapshot(benchmark::State& state) {
  describe_vs_openssl(state, 1, 4096 * kMiB);
}
BENCHMARK(BM_OneFileSnapshot)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SixteenFileSnapshot(benchmark::State& state) {
  describe_vs_openssl(state, 16, 256 * kMiB);
}
BENCHMARK(BM_SixteenFileSnapshot)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
