// Hashing a raw weights folder for a private import against `openssl dgst -sha256`, page
// cache warm, in TARN_BENCH_DIR (default /tmp): one file of TARN_BENCH_FILE_MIB (default
// 2048), and TARN_BENCH_SMALL_FILES files (default 256) of TARN_BENCH_SMALL_MIB (default 4)
// against one openssl run over them all. Best of 3, taking turns; ratios are openssl's time
// over ours.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_files.hpp"
#include "import/private_import.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using bench_files::best_of_3_rounds;
using bench_files::env_number;
using bench_files::make_temp;
using bench_files::shell;
using bench_files::write_bytes;

void hash_folder(const fs::path& folder) {
  import::ImportPlan plan;
  plan.operation_id = "bench";
  plan.slug = "bench";
  import::ImportOperation op(std::move(plan));
  cache::ActivityReporter reporter{"node", "bench", "model", "tarn/bench", nullptr};
  auto digest = import::hash_private_model(folder, op, reporter);
  if (!digest) throw std::runtime_error(digest.error().to_string());
  benchmark::DoNotOptimize(digest->root());
}

void BM_ImportHash(benchmark::State& state) {
  const char* base_env = std::getenv("TARN_BENCH_DIR");
  const fs::path base = make_temp(base_env ? base_env : "/tmp", "import-hash");
  const fs::path one = base / "one";
  const fs::path many = base / "many";
  write_bytes(one / "model.safetensors", env_number("TARN_BENCH_FILE_MIB", 2048) << 20, 'a');
  const std::uint64_t count = env_number("TARN_BENCH_SMALL_FILES", 256);
  const std::uint64_t small = env_number("TARN_BENCH_SMALL_MIB", 4) << 20;
  for (std::uint64_t i = 0; i < count; ++i) {
    write_bytes(many / fmt::format("shard-{:04}.bin", i), small, static_cast<char>('a' + i % 26));
  }
  // Warm the page cache once.
  shell(fmt::format("cat {}/model.safetensors {}/* > /dev/null", one.string(), many.string()));
  double ours_one = 0, openssl_one = 0, ours_many = 0, openssl_many = 0;
  for (auto _ : state) {
    auto best = best_of_3_rounds(
        {[&] { hash_folder(one); },
         [&] {
           shell(
               fmt::format("openssl dgst -sha256 {}/model.safetensors > /dev/null", one.string()));
         },
         [&] { hash_folder(many); },
         [&] { shell(fmt::format("openssl dgst -sha256 {}/* > /dev/null", many.string())); }},
        [] {});
    ours_one = best[0];
    openssl_one = best[1];
    ours_many = best[2];
    openssl_many = best[3];
  }
  fs::remove_all(base);
  state.counters["one_file_s"] = ours_one;
  state.counters["openssl_one_file_s"] = openssl_one;
  state.counters["one_file_vs_openssl"] = openssl_one / ours_one;
  state.counters["many_files_s"] = ours_many;
  state.counters["openssl_many_files_s"] = openssl_many;
  state.counters["many_files_vs_openssl"] = openssl_many / ours_many;
}
BENCHMARK(BM_ImportHash)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
