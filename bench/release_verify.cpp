// Verifying a release artifact: the worker's path (read_release_artifact reads the file into
// memory and digests it on the way, then verify_release_signature checks the signature) against
// `minisign -V` on the same file, in one run. Prints both times, their ratio (target: the worker at
// least as fast, ratio >= 1.0x) and the worker's peak resident memory (target: at most the artifact
// size plus 64 MiB). Asserts nothing.
//
//   build-bench/bench/bench_release_verify [MiB]        (default 512, the executable download cap)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/fs.hpp"
#include "selfupdate/signature.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int sh(const std::string& command) {
  return std::system(command.c_str());
}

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

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const std::uint64_t size = mib * 1024 * 1024;
  std::string tmpl = (fs::temp_directory_path() / "tarn-release-verify-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path artifact = dir / "tarnwell-worker.incoming";
  const fs::path sig = dir / "tarnwell-worker.incoming.minisig";

  {
    std::ofstream out(artifact, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(
                                  std::min<std::uint64_t>(block.size(), size - written)));
    }
  }
  const std::string q = "'" + dir.string() + "'";
  if (sh("minisign -G -W -f -p " + q + "/k.pub -s " + q + "/k.key >/dev/null 2>&1") != 0 ||
      sh("minisign -S -s " + q + "/k.key -m " + q +
         "/tarnwell-worker.incoming -t "
         "'tarnwell-worker@20260101000000-0123456789abcdef0123456789abcdef01234567' >/dev/null "
         "2>&1") != 0) {
    std::fprintf(stderr, "minisign failed\n");
    fs::remove_all(dir);
    return 1;
  }
  const std::string key = second_line(dir / "k.pub");
  const std::string signature = tarn::core::read_file(sig).value_or("");

  // Best of three for each side: the machine is shared, and the first pass warms the cache.
  double worker_s = 1e9;
  double read_s = 0;
  std::expected<tarn::selfupdate::SignedRelease, std::string> verdict =
      std::unexpected(std::string("not run"));
  for (int i = 0; i < 3; ++i) {
    const auto began = Clock::now();
    auto bytes = tarn::selfupdate::read_release_artifact(artifact, std::size_t{512} << 20);
    const double read = seconds_since(began);
    if (!bytes) {
      std::fprintf(stderr, "read failed: %s\n", bytes.error().to_string().c_str());
      break;
    }
    verdict =
        tarn::selfupdate::verify_release_signature(key, *bytes, signature, "tarnwell-worker", "");
    if (seconds_since(began) < worker_s) {
      worker_s = seconds_since(began);
      read_s = read;
    }
  }

  double minisign_s = 1e9;
  int rc = 0;
  for (int i = 0; i < 3; ++i) {
    const auto began = Clock::now();
    rc |= sh("minisign -V -q -P " + key + " -x " + q + "/tarnwell-worker.incoming.minisig -m " + q +
             "/tarnwell-worker.incoming");
    minisign_s = std::min(minisign_s, seconds_since(began));
  }

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const double peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  std::printf("artifact            %llu MiB (prehashed signature)\n",
              static_cast<unsigned long long>(mib));
  std::printf("worker read+verify  %.3f s best of 3 (%s; read+digest %.3f s, verify %.3f s)\n",
              worker_s, verdict ? "verified" : verdict.error().c_str(), read_s, worker_s - read_s);
  std::printf("minisign -V         %.3f s best of 3 (%s)\n", minisign_s,
              rc == 0 ? "verified" : "failed");
  std::printf("ratio minisign/worker %.2fx (target >= 1.0x)\n", minisign_s / worker_s);
  std::printf("worker peak RSS     %.1f MiB (target <= %llu MiB)\n", peak_mib,
              static_cast<unsigned long long>(mib + 64));
  fs::remove_all(dir);
  return verdict && rc == 0 ? 0 : 1;
}
