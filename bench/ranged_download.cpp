// One download through the worker's ranged downloader, for bench/ranged_download.sh: runs
// download_chunked under a stage operation of the given connection limit (and byte rate),
// then prints one line "wall_s cpu_s digest" (digest "-" when none came on the way).
//
//   bench_ranged_download URL DEST SIZE CONNECTIONS [BYTES_PER_SECOND]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/rt.hpp"
#include "staging/download.hpp"

namespace {

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarn;
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s URL DEST SIZE CONNECTIONS [BYTES_PER_SECOND]\n", argv[0]);
    return 2;
  }
  const std::uint64_t size = std::stoull(argv[3]);
  const std::uint64_t conns = std::stoull(argv[4]);
  std::optional<std::uint64_t> rate;
  if (argc > 5) rate = std::stoull(argv[5]);
  rt::Runtime runtime;
  const auto start = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  auto got = runtime.block_on([&]() -> rt::Awaitable<staging::DownloadResult> {
    auto op = staging::StageOperation::make({"bench/model", staging::TargetStorage::Primary}, rate,
                                            conns);
    staging::DownloadRequest req;
    req.client = staging::TransferClient::make();
    req.url = argv[1];
    req.destination = argv[2];
    req.size = size;
    req.permits = op->permits();
    req.limiter = op->rate_limiter();
    co_return co_await staging::download_chunked(std::move(req));
  }());
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", got.error().to_string().c_str());
    return 1;
  }
  std::printf("%.3f %.3f %s\n", wall, cpu_seconds() - cpu0, *got ? (*got)->sha256.c_str() : "-");
  return 0;
}
