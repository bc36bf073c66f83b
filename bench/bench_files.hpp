// What the file benches share: scratch directories, synthetic files, the contenders' rounds
// and the standard tools they run against.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn::bench_files {

namespace fs = std::filesystem;

// A whole number from the environment (a size in MiB, a count), or `fallback` when unset.
inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

inline fs::path make_temp(const fs::path& base, const char* tag) {
  std::string tmpl = (base / (std::string("tarn-bench-") + tag + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

inline void write_bytes(const fs::path& p, std::uint64_t n, char fill) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, fill);
  while (n > 0) {
    const auto k = std::min<std::uint64_t>(n, block.size());
    out.write(block.data(), static_cast<std::streamsize>(k));
    n -= k;
  }
}

// Best of 3 for each contender; the contenders take turns, each run starts from a clean
// destination with no dirty data left to write back, so neither a change in the machine's
// load nor the writeback of an earlier run falls on one of them alone.
inline std::vector<double> best_of_3_rounds(const std::vector<std::function<void()>>& runs,
                                            const std::function<void()>& clean) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> best(runs.size(), 1e100);
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      ::sync();
      const auto t = Clock::now();
      runs[i]();
      best[i] = std::min(best[i], std::chrono::duration<double>(Clock::now() - t).count());
      clean();
    }
  }
  return best;
}

inline void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace tarn::bench_files
