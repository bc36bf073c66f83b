// The folder probe against `du -sbL` on the same tree: a Hugging Face cache of 512
// repositories, each a snapshot of 8 links into its blobs, on a warm page cache. The probe
// does more than du (every link resolved and checked against the folder, the snapshot listed,
// the blobs matched against the links, units built), so the goal is a ratio of at least 0.5:
// du's time over the probe's. Rounds take turns, each printed with its ratio; the best times
// and the median ratio are the counters.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cache/roots.hpp"
#include "import/source.hpp"
#include "manifest/manifest.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepositories = 512;
constexpr int kLinksPerSnapshot = 8;
constexpr int kRounds = 7;

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/tarn-bench-probe-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
};

void make_cache(const fs::path& hub) {
  const std::string rev(40, 'a');
  for (int r = 0; r < kRepositories; ++r) {
    const fs::path repo = hub / fmt::format("models--org--model-{:03}", r);
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs/main") << rev;
    const fs::path snap = repo / "snapshots" / rev;
    fs::create_directories(snap);
    fs::create_directories(repo / "blobs");
    for (int f = 0; f < kLinksPerSnapshot; ++f) {
      const std::string blob = fmt::format("{:064x}", r * kLinksPerSnapshot + f);
      std::ofstream(repo / "blobs" / blob) << std::string(4096 + f, 'w');
      // One unit a repository: 512 in all, within the limit of one source.
      const std::string name =
          f == 0 ? "config.json" : fmt::format("model-{:05}-of-00007.safetensors", f);
      fs::create_symlink("../../blobs/" + blob, snap / name);
    }
  }
}

double timed(const std::function<void()>& run) {
  const auto t = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void BM_ProbeVsDu(benchmark::State& state) {
  Scratch s;
  const fs::path folder = s.dir / "library";
  make_cache(folder / "hub");
  fs::create_directories(s.dir / "primary");
  fs::create_directories(s.dir / "etc");
  ::setenv("TARN_MANIFEST_PATH", (s.dir / "etc/manifest.json").c_str(), 1);
  ::unsetenv("TARN_MODELS_SHARED_PATH");
  manifest::Manifest m;
  manifest::CacheDisk primary;
  primary.host_path = (s.dir / "primary").string();
  m.cache_disks.push_back(primary);

  auto probe = [&] {
    auto a = import::analyse_import_source(&m, folder.native(), {});
    if (!a) throw std::runtime_error(a.error().to_string());
    benchmark::DoNotOptimize(a->response.total_bytes);
  };
  const std::string du = fmt::format("du -sbL {} > /dev/null", folder.string());
  auto run_du = [&] {
    if (std::system(du.c_str()) != 0) throw std::runtime_error("du failed");
  };
  // Warm the page cache and the dentries for both.
  probe();
  run_du();
  double ours = 1e100, theirs = 1e100;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      const double a = timed(probe), b = timed(run_du);
      ours = std::min(ours, a);
      theirs = std::min(theirs, b);
      ratios.push_back(b / a);
      fmt::print("round {}: probe {:.1f} ms, du -sbL {:.1f} ms, ratio {:.2f}\n", i + 1, a * 1e3,
                 b * 1e3, b / a);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["repositories"] = kRepositories;
  state.counters["probe_ms"] = ours * 1e3;
  state.counters["du_ms"] = theirs * 1e3;
  state.counters["best_ratio"] = theirs / ours;
  state.counters["median_round_ratio"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_ProbeVsDu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
