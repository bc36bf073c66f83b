// Staging the bench harness for a run: the worker's path (read the signed harness, verify it
// against the embedded key, write the private 0700 copy) against `minisign -Vm` + `cp` +
// `chmod 700` on the same file, rounds alternating so that both see the same page cache.
// Prints the best time of each, their ratio (target: the worker at least 0.9x as fast) and the
// worker's peak resident memory growth (target: at most 1.1 x the artifact). Asserts nothing.
//
//   build-bench/bench/bench_harness_stage [MiB] [rounds]      (default 512 MiB, the harness cap; 3)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/artifacts.hpp"
#include "core/rt.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBuild = "20260101000000-0123456789abcdef0123456789abcdef01234567";

// Returns the raw status of std::system, where 0 means the command succeeded, so callers compare
// it with 0 or OR several together.
int sh(const std::string& command) {
  return std::system(command.c_str());
}

// A minisign public key file holds a comment on its first line and the base64 key on its second; a
// file that cannot be opened gives an empty string.
std::string second_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Linux reports ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that never
// falls, and RUSAGE_SELF leaves out child processes, so minisign and cp do not count towards the
// worker's memory.
double peak_rss_mib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The seed is fixed, so every run with the same size writes the same bytes. One 1 MiB block is
// refilled and written repeatedly, which keeps this function's own memory small before the peak is
// first read.
void write_random(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    // The last write is cut to what remains, so a size that is not a multiple of 1 MiB still comes
    // out exact.
    out.write(block.data(),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t size = mib * 1024 * 1024;
  std::string tmpl = (fs::temp_directory_path() / "tarn-harness-stage-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  // mkdtemp replaces the X's inside tmpl, so the path may be taken only after that call.
  const fs::path dir = tmpl;
  const fs::path harness = dir / "tarnwell-bench";
  const fs::path worker_exec = dir / "worker-exec";
  const fs::path tool_exec = dir / "tool-exec";
  fs::create_directories(worker_exec);
  fs::create_directories(tool_exec);
  fs::permissions(worker_exec, fs::perms::owner_all);
  write_random(harness, size);
  // Only the directory is quoted; the shell joins the quoted part to the suffix that follows, as
  // in '/tmp/x'/k.pub.
  const std::string q = "'" + dir.string() + "'";
  // -W makes a key without a password, so neither command stops to prompt. The trusted comment
  // names the same build as ctx.build_id below, and the signature lands beside the harness, where
  // minisign -V looks for it by default.
  if (sh("minisign -G -W -f -p " + q + "/k.pub -s " + q + "/k.key >/dev/null 2>&1") != 0 ||
      sh("minisign -S -s " + q + "/k.key -m " + q + "/tarnwell-bench -t 'tarnwell-bench@" + kBuild +
         "' >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "minisign failed\n");
    fs::remove_all(dir);
    return 1;
  }
  const std::string key = second_line(dir / "k.pub");
  ::setenv("TARN_BENCH_BIN", harness.c_str(), 1);
  ::unsetenv("TARN_BENCH_SIG");
  ::setenv("TARN_BENCH_EXEC_DIR", worker_exec.c_str(), 1);

  // The runtime is made after the setenv calls, because changing the environment while other
  // threads read it is a data race.
  tarn::rt::Runtime runtime(2, 2);
  tarn::bench::BenchContext ctx;
  ctx.runtime_dir = dir;
  ctx.build_id = kBuild;

  // Read after the harness is written and the runtime is up, so their peak belongs to the
  // baseline.
  const double rss_before = peak_rss_mib();
  // Larger than any real run, so the first measured round replaces it.
  double worker_s = 1e9;
  double tool_s = 1e9;
  bool worker_ok = true;
  int tool_rc = 0;
  for (int i = 0; i < rounds; ++i) {
    auto began = Clock::now();
    auto copy = runtime.block_on(tarn::bench::stage_bench_harness(key, ctx));
    worker_s = std::min(worker_s, seconds_since(began));
    // A failure ends the rounds but still reaches the report and the removal of the directory; the
    // exit status is then 1.
    if (!copy) {
      std::fprintf(stderr, "staging failed: %s\n", copy.error().c_str());
      worker_ok = false;
      break;
    }
    // Removed outside the timed span, so the next round has to make its copy anew.
    fs::remove(copy->path);

    began = Clock::now();
    const std::string copy_path = q + "/tool-exec/tarnwell-bench.copy";
    // The && chain makes the status non-zero if any of the three steps fails, and |= keeps a
    // failure from an earlier round. Both sides verify with the same key.
    tool_rc |= sh("minisign -V -q -P " + key + " -m " + q + "/tarnwell-bench && cp " + q +
                  "/tarnwell-bench " + copy_path + " && chmod 700 " + copy_path);
    tool_s = std::min(tool_s, seconds_since(began));
    fs::remove(tool_exec / "tarnwell-bench.copy");
  }
  const double rss_growth = peak_rss_mib() - rss_before;

  std::printf("harness                 %llu MiB (prehashed signature), %d rounds alternating\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("worker stage            %.3f s best (%s)\n", worker_s,
              worker_ok ? "verified copy made" : "failed");
  std::printf("minisign -Vm + cp + chmod %.3f s best (%s)\n", tool_s,
              tool_rc == 0 ? "verified" : "failed");
  // Above 1 the worker is faster: 0.9 s for the tools and 1.0 s for the worker print 0.90x, just
  // on target.
  std::printf("ratio tools/worker      %.2fx (target >= 0.9x)\n", tool_s / worker_s);
  std::printf("worker peak RSS growth  %.1f MiB (target <= %.1f MiB)\n", rss_growth,
              1.1 * static_cast<double>(mib));
  fs::remove_all(dir);
  // Missing a speed or memory target does not change the exit status; only a failed staging or
  // tool command does.
  return worker_ok && tool_rc == 0 ? 0 : 1;
}
