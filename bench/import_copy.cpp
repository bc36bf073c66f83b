// The import's copies against the standard tools, on one filesystem (TARN_BENCH_DIR, default
// /tmp), page cache warm: one file (TARN_BENCH_FILE_MIB, default 2048) by copy_file_resumable
// without a digest vs `cp --reflink=never`, and with a digest vs the slower of that cp and
// `openssl dgst -sha256`; a selected-files copy import (TARN_BENCH_SMALL_FILES files of
// TARN_BENCH_SMALL_MIB, default 64 × 16 MiB, plus two of TARN_BENCH_BIG_MIB, default 1024)
// published into a hub vs `cp -r` + `sync -f`. Best of 3, contenders taking turns; ratios are
// the tool's time over ours. The cost of one free-space check (made before every 1 MiB chunk)
// is printed too.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "cache/roots.hpp"
#include "core/disk.hpp"
#include "core/rt.hpp"
#include "core/sha256.hpp"
#include "import/file_copy.hpp"
#include "import/hf_import.hpp"

namespace tarn {
namespace {

namespace fs = std::filesystem;

// What a walk of the source folder records of a file.
import::FileIdentity identity_at(const fs::path& p){struct stat st{};
// stat follows links, so for a link this is the identity of the file it points to.
if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot inspect " + p.string());
return import::identity_of(st);
}  // namespace
using Clock = std::chrono::steady_clock;
using bench_files::best_of_3_rounds;
using bench_files::env_number;
using bench_files::make_temp;
using bench_files::shell;
using bench_files::write_bytes;

std::string file_digest(const fs::path& p) {
  core::Sha256 h;
  std::ifstream in(p, std::ios::binary);
  std::string buf(1 << 20, '\0');
  // The final short read sets the stream's fail state, and the gcount test keeps its bytes. A file
  // of 2.5 MiB takes two full reads, a third that fails with 512 KiB delivered, and a fourth that
  // delivers nothing and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return h.hex_digest();
}

void BM_ImportCopy(benchmark::State& state) {
  const char* base_env = std::getenv("TARN_BENCH_DIR");
  // Sources and destinations all live under this one directory, which keeps every copy on a single
  // filesystem.
  const fs::path base = make_temp(base_env ? base_env : "/tmp", "import-copy");
  // The shift turns MiB into bytes: 2048 << 20 is 2147483648. The file count below is not shifted.
  const std::uint64_t file_bytes = env_number("TARN_BENCH_FILE_MIB", 2048) << 20;
  const std::uint64_t small_count = env_number("TARN_BENCH_SMALL_FILES", 64);
  const std::uint64_t small_bytes = env_number("TARN_BENCH_SMALL_MIB", 16) << 20;
  const std::uint64_t big_bytes = env_number("TARN_BENCH_BIG_MIB", 1024) << 20;
  rt::Runtime runtime;
  import::ImportOperation op{import::ImportPlan {.operation_id = "bench" }};
  cache::ActivityReporter reporter{"node", "bench", "model", "bench", nullptr};

  const fs::path src = base / "src.bin";
  const fs::path dst = base / "dst.bin";
  write_bytes(src, file_bytes, 'a');
  // Computed before the timed rounds, so that the copy with a digest is given its expected value;
  // the read also brings the source into the page cache.
  const std::string digest = file_digest(src);
  // One timed copy. Reserving space, opening the root and taking the source's identity happen
  // inside, so their cost counts against our time. Every failure throws, since a copy that stopped
  // early would otherwise pass for a fast one. Passing nullopt selects the copy without a digest.
  auto ours = [&](std::optional<std::string_view> sha) {
    auto reservation = core::reserve_disk_space(base, file_bytes);
    if (!reservation) throw std::runtime_error(reservation.error().to_string());
    auto root = import::SourceRoot::open(base);
    if (!root) throw std::runtime_error(root.error().to_string());
    const import::SourceFile source{*root, src, identity_at(src)};
    auto r = import::copy_file_resumable(source, dst, file_bytes, op, reporter, "bench", file_bytes,
                                         *reservation, sha);
    if (!r) throw std::runtime_error(r.error().to_string());
  };
  // The openssl contender creates no dst; fs::remove then returns false without throwing.
  auto rm_dst = [&] { fs::remove(dst); };

  // A repository of the selected files, imported by copy into a hub beside it.
  const fs::path repo = base / "source" / "models--o--m";
  import::RepositoryPlan plan;
  plan.repo_dir = repo;
  plan.selected_folder = repo;
  plan.repository.hf_repo = "o/m";
  plan.repository.revision = std::string(40, 'a');
  import::PlanUnit unit{.unit_id = "u"};
  std::uint64_t tree_bytes = 0;
  // Writes one blob and enters it in both the plan and the unit. The fill letter follows the
  // file's index, so s000 gets 'a', s025 'z' and s026 'a' again.
  auto add = [&](const std::string& name, std::uint64_t size) {
    const fs::path p = repo / "blobs" / name;
    write_bytes(p, size, static_cast<char>('a' + plan.files.size() % 26));
    // The index is taken before the push_back below, while size() is still the position the new
    // file will get.
    unit.file_indices.push_back(plan.files.size());
    plan.files.push_back({name, p, size, true, identity_at(p)});
    tree_bytes += size;
  };
  for (std::uint64_t i = 0; i < small_count; ++i) add(fmt::format("s{:03}", i), small_bytes);
  add("big-1", big_bytes);
  add("big-2", big_bytes);
  // Sorting moves files under the indices already stored in the unit: index 0 was s000 and becomes
  // big-1. This is harmless because the unit holds every index, so the set still names all files;
  // a unit with only some of them would need its indices built after the sort.
  std::sort(plan.files.begin(), plan.files.end(),
            [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  // The unit is copied here, so a file added later would not reach the plan's unit.
  plan.units = {unit};
  const fs::path primary = base / "primary";
  // Each run gets an operation of its own, so no state of an earlier round carries over.
  auto import_tree = [&] {
    auto operation =
        std::make_shared<import::ImportOperation>(import::ImportPlan{.operation_id = "bench-tree"});
    auto r = runtime.block_on(
        import::import_hf_repository(plan, import::ImportMode::Copy, {"u"}, primary, operation,
                                     import::HfImportContext{{"node", nullptr}}));
    if (!r) throw std::runtime_error(r.error().to_string());
  };
  const fs::path cp_tree = base / "cp-tree";
  // cp-tree must not exist beforehand, or cp -r would put the files in cp-tree/blobs instead. sync
  // -f flushes the whole filesystem that holds the copy, not just the copied files.
  auto cp_r = [&] {
    shell(fmt::format("cp -r {} {} && sync -f {}", (repo / "blobs").string(), cp_tree.string(),
                      cp_tree.string()));
  };
  auto clean_trees = [&] {
    fs::remove_all(primary);
    fs::remove_all(cp_tree);
  };

  double plain = 0, cp = 0, hashed = 0, openssl = 0, tree = 0, cp_tree_s = 0, check_ns = 0;
  for (auto _ : state) {
    // Results come back in the order of the contenders, so the indices below must follow any
    // change to this list.
    auto b1 = best_of_3_rounds(
        {[&] { ours(std::nullopt); },
         [&] { shell(fmt::format("cp --reflink=never {} {}", src.string(), dst.string())); },
         [&] { ours(std::string_view(digest)); },
         [&] { shell(fmt::format("openssl dgst -sha256 {} > /dev/null", src.string())); }},
        rm_dst);
    plain = b1[0];
    cp = b1[1];
    hashed = b1[2];
    openssl = b1[3];
    // The trees take their own rounds because they need a different clean-up.
    auto b2 = best_of_3_rounds({import_tree, cp_r}, clean_trees);
    tree = b2[0];
    cp_tree_s = b2[1];

    // Nothing is reserved; the object is needed just to call its check.
    auto reservation = core::reserve_disk_space(base, 0);
    constexpr int kChecks = 20000;
    const auto t = Clock::now();
    // A single check is too short to time well, so the loop is timed and divided: 10 ms for 20,000
    // checks is 500 ns each. DoNotOptimize keeps the unused results from being dropped.
    for (int i = 0; i < kChecks; ++i) benchmark::DoNotOptimize(reservation->check_free_space());
    check_ns = std::chrono::duration<double, std::nano>(Clock::now() - t).count() / kChecks;
  }
  fs::remove_all(base);
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  // With the defaults this is 64 × 16 MiB + 2 × 1024 MiB, or 3072 MiB.
  state.counters["tree_bytes"] = static_cast<double>(tree_bytes);
  state.counters["copy_s"] = plain;
  state.counters["cp_s"] = cp;
  state.counters["copy_vs_cp"] = cp / plain;
  state.counters["digest_copy_s"] = hashed;
  state.counters["openssl_s"] = openssl;
  // Our copy hashes while it copies, so the fair bar is the slower of the two tools, not their
  // sum: cp at 1 s and openssl at 4 s against our 5 s give 0.8.
  state.counters["digest_copy_vs_slower_tool"] = std::max(cp, openssl) / hashed;
  state.counters["import_tree_s"] = tree;
  state.counters["cp_r_sync_s"] = cp_tree_s;
  state.counters["import_tree_vs_cp_r_sync"] = cp_tree_s / tree;
  state.counters["free_space_check_ns"] = check_ns;
}
// One iteration is enough, since the repetition is in the rounds inside it.
BENCHMARK(BM_ImportCopy)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace tarn
}  // namespace tarn

BENCHMARK_MAIN();
