// Weights hashing against OpenSSL's own command: one 1 GiB file hashed by
// sha256_file_with_progress vs `openssl dgst -sha256`; C verifications of different models
// at once (C = available cores, one 256 MiB file each) vs `xargs -P C -n 1 openssl dgst`;
// and the marker fast path over 10,000 files. Best of 3 runs on a warm page cache (9 for the
// parallel case, which also prints the median of the per-round ratios), ours and the tool's
// taking turns; the ratios (ours over the tool's speed) are printed as counters.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache/weights.hpp"
#include "core/rt.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1 << 20;

const cache::HashProgress kNoProgress =
    [](std::uint64_t) -> std::expected<void, cache::WeightsError> { return {}; };

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/tarn-bench-hash-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir); }
};

void write_file(const fs::path& p, std::uint64_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(kMiB, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::uint64_t done = 0; done < bytes; done += kMiB) out.write(block.data(), kMiB);
}

double best_of_3(const std::function<void()>& run) {
  double best = 1e100;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return best;
}

// Two contenders over `rounds` rounds, their runs taking turns so that a change in the
// machine's load falls on both alike: each one's best time, and the median over the rounds of
// the ratio within a round (the tool's time over ours), which one lucky or unlucky run on a
// shared machine does not move.
struct Alternated {
  double ours = 1e100, theirs = 1e100, median_ratio = 0;
};

Alternated alternate(const std::function<void()>& ours, const std::function<void()>& theirs,
                     int rounds) {
  auto timed = [](const std::function<void()>& run) {
    const auto t = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  Alternated out;
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    const double a = timed(ours), b = timed(theirs);
    out.ours = std::min(out.ours, a);
    out.theirs = std::min(out.theirs, b);
    ratios.push_back(b / a);
  }
  std::sort(ratios.begin(), ratios.end());
  out.median_ratio = ratios[ratios.size() / 2];
  return out;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

void BM_OneFileVsOpenssl(benchmark::State& state) {
  Scratch s;
  const fs::path file = s.dir / "one.bin";
  write_file(file, 1024 * kMiB);
  Alternated r;
  for (auto _ : state) {
    r = alternate([&] { (void)cache::sha256_file_with_progress(file, kNoProgress); },
                  [&] { shell("openssl dgst -sha256 " + file.string() + " > /dev/null"); }, 3);
  }
  state.counters["ours_s"] = r.ours;
  state.counters["openssl_s"] = r.theirs;
  state.counters["speed_ratio"] = r.theirs / r.ours;
}
BENCHMARK(BM_OneFileVsOpenssl)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ParallelModelsVsXargs(benchmark::State& state) {
  Scratch s;
  rt::Runtime runtime;
  const unsigned c = rt::default_thread_count();
  std::vector<cache::VerifyRequest> requests;
  std::string list;
  for (unsigned i = 0; i < c; ++i) {
    const fs::path snap = s.dir / fmt::format("m{}", i);
    write_file(snap / "w.bin", 256 * kMiB);
    auto digest = *cache::sha256_file_with_progress(snap / "w.bin", kNoProgress);
    cache::WeightsManifest m;
    m.files = {{"w.bin", digest, 256 * kMiB}};
    m.total_size = 256 * kMiB;
    m.root_sha256 = cache::compute_root_sha256(m.files);
    requests.push_back({snap, m, "bench", true, {}, {}});
    list += (snap / "w.bin").string() + "\n";
  }
  std::ofstream(s.dir / "list") << list;
  Alternated r;
  for (auto _ : state) {
    // Eight-way runs on a shared machine swing with everyone else's load: more rounds, and
    // the median ratio beside the best times.
    r = alternate(
        [&] {
          runtime.block_on([&]() -> rt::Awaitable<void> {
            std::vector<rt::Task<std::expected<void, cache::WeightsError>>> tasks;
            for (const auto& r : requests)
              tasks.push_back(rt::spawn(cache::verify_weights_manifest(r)));
            for (auto& t : tasks) co_await t.join();
          }());
        },
        [&] {
          shell(fmt::format("xargs -P {} -n 1 openssl dgst -sha256 < {} > /dev/null", c,
                            (s.dir / "list").string()));
        },
        9);
  }
  state.counters["models"] = c;
  state.counters["ours_s"] = r.ours;
  state.counters["xargs_s"] = r.theirs;
  state.counters["speed_ratio"] = r.theirs / r.ours;
  state.counters["median_round_ratio"] = r.median_ratio;
}
BENCHMARK(BM_ParallelModelsVsXargs)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MarkerFastPath(benchmark::State& state) {
  Scratch s;
  cache::WeightsManifest m;
  for (int i = 0; i < 10'000; ++i) {
    const std::string name = fmt::format("f{:05}", i);
    std::ofstream(s.dir / name) << i;
    m.files.push_back({name, std::string(64, 'a'), std::to_string(i).size()});
    m.total_size += m.files.back().size;
  }
  m.root_sha256 = cache::compute_root_sha256(m.files);
  (void)cache::write_verification_marker(s.dir, m, "bench");
  double ms = 0;
  for (auto _ : state) {
    ms = 1000 * best_of_3([&] {
           if (!cache::verification_marker_matches(s.dir, m)) throw std::runtime_error("no match");
         });
  }
  state.counters["fast_path_ms"] = ms;
}
BENCHMARK(BM_MarkerFastPath)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
