// Tree copies against cp on a synthetic repository (2 × 1 GiB blobs, 2,000 files of 4–256 KiB,
// snapshot links): across filesystems (source under /tmp, destinations under
// TARN_BENCH_OTHER_FS, default /dev/shm) by copy_repo_via_staging without a limiter and by
// link_or_copy_tree vs `cp -a`; on one filesystem link_or_copy_tree vs `cp -al`; and a staged
// copy stopped at half its bytes, resumed (bytes moved printed). The staged copy runs twice:
// as shipped, syncing every file and directory before it publishes, and with the syncs
// skipped, which prices its durability (tmpfs, the default destination, syncs for free: name
// a disk in TARN_BENCH_OTHER_FS to see the cost). One run, best of 3 with the contenders
// taking turns; ratios are cp's time over ours. TARN_BENCH_BLOB_MIB shrinks the two blobs for
// a quick look.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "cache/copy.hpp"
#include "core/rt.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench_files::best_of_3_rounds;
using bench_files::make_temp;
using bench_files::shell;
using bench_files::write_bytes;
const std::string kRev(40, 'a');

// The synthetic repository; returns its byte count.
std::uint64_t make_repo(const fs::path& repo) {
  const std::uint64_t blob = bench_files::env_number("TARN_BENCH_BLOB_MIB", 1024) << 20;
  std::mt19937 rng(7);
  std::uint64_t total = 0;
  auto add = [&](const std::string& name, std::uint64_t size) {
    write_bytes(repo / "blobs" / name, size, static_cast<char>('a' + total % 26));
    const fs::path link = repo / "snapshots" / kRev / name;
    fs::create_directories(link.parent_path());
    fs::create_symlink(fs::path("../../blobs") / name, link);
    total += size;
  };
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs/main") << kRev;
  add("big-1", blob);
  add("big-2", blob);
  for (int i = 0; i < 2000; ++i) add(fmt::format("f{:04}", i), (4 + rng() % 253) << 10);
  return total;
}

struct World {
  fs::path src_base = make_temp("/tmp", "src");
  fs::path other_base;
  fs::path src = src_base / "models--o--m";
  std::uint64_t bytes = 0;
  rt::Runtime runtime;
  World() {
    const char* other = std::getenv("TARN_BENCH_OTHER_FS");
    other_base = make_temp(other ? other : "/dev/shm", "dst");
    bytes = make_repo(src);
    ::sync();
  }
  ~World() {
    fs::remove_all(src_base);
    fs::remove_all(other_base);
  }
  std::expected<void, cache::CacheCopyError> staged(
      const fs::path& dst, std::uint64_t* moved,
      std::shared_ptr<cache::FsOps> ops = cache::FsOps::real()) {
    return runtime.block_on(cache::copy_repo_via_staging(
        src, dst, nullptr,
        [moved](cache::CopyProgressKind k, std::uint64_t n) {
          if (moved && k == cache::CopyProgressKind::Added) *moved += n;
        },
        std::move(ops)));
  }
};

// The real operations with every sync skipped.
class NoSyncOps final : public cache::FsOps {
 public:
  int sync(const fs::path&) override { return 0; }
};

void BM_TreeCopy(benchmark::State& state) {
  World w;
  const auto no_sync = std::make_shared<NoSyncOps>();
  const fs::path dst = w.other_base / "dst";
  const fs::path same = w.src_base / "same";
  auto clean = [&] {
    std::error_code ec;
    fs::remove_all(dst, ec);
    fs::remove_all(same, ec);
  };
  double staged = 0, staged_no_sync = 0, linked_x = 0, cp_x = 0, linked_same = 0, cp_same = 0;
  std::uint64_t resumed_bytes = 0;
  for (auto _ : state) {
    const auto best = best_of_3_rounds(
        {[&] { (void)w.staged(dst, nullptr); },
         [&] { (void)cache::link_or_copy_tree(w.src, dst, {}); },
         [&] { shell(fmt::format("cp -a {} {}", w.src.string(), dst.string())); },
         [&] { (void)cache::link_or_copy_tree(w.src, same, {}); },
         [&] { shell(fmt::format("cp -al {} {}", w.src.string(), same.string())); },
         [&] { (void)w.staged(dst, nullptr, no_sync); }},
        clean);
    staged = best[0];
    linked_x = best[1];
    cp_x = best[2];
    linked_same = best[3];
    cp_same = best[4];
    staged_no_sync = best[5];

    // Stop a staged copy at half its bytes: copy it whole, then cut every staged file in half.
    const fs::path staging = cache::staging_dir_for(dst, kRev);
    shell(fmt::format("cp -a {} {}", w.src.string(), staging.string()));
    std::ofstream(staging / cache::kStagingIdentityFile) << kRev;
    for (const auto& e : fs::recursive_directory_iterator(staging / "blobs")) {
      if (e.is_regular_file()) fs::resize_file(e.path(), e.file_size() / 2);
    }
    (void)w.staged(dst, &resumed_bytes);
    clean();
  }
  state.counters["repo_bytes"] = static_cast<double>(w.bytes);
  state.counters["cp_a_s"] = cp_x;
  state.counters["cp_al_s"] = cp_same;
  state.counters["link_same_s"] = linked_same;
  state.counters["staged_vs_cp_a"] = cp_x / staged;
  state.counters["staged_no_sync_vs_cp_a"] = cp_x / staged_no_sync;
  state.counters["link_or_copy_vs_cp_a"] = cp_x / linked_x;
  state.counters["same_fs_link_vs_cp_al"] = cp_same / linked_same;
  state.counters["resumed_bytes_moved"] = static_cast<double>(resumed_bytes);
}
BENCHMARK(BM_TreeCopy)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarn

BENCHMARK_MAIN();
