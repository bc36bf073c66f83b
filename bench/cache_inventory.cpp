// The model inventory scan against `du -sb` on the same hub (warm caches, best of three): 512
// repositories of 24 sparse blobs and 24 snapshot links each, a quarter of them GGUF
// repositories with 8 quantizations of 2 shards. Then the listing of an NFS origin holding 200
// repositories (loopback ganesha): cold, and again from the one-minute cache.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "cache/inventory.hpp"
#include "cache/origin/inventory.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "support/nfs/nfs_peer.hpp"

// g++ 12 sees Asio's coroutine frame allocator (operator new and delete of the frame) here
// and reports a mismatched delete that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using namespace tarn;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRepos = 512;
constexpr unsigned kFilesPerRepo = 24;
// 512 repositories of 24 blobs make 12,288 files and 768 GiB of apparent size, so the blobs have
// to stay sparse. du's -b counts apparent size too, so holes do not shrink its total.
constexpr std::uint64_t kBlobBytes = 64ull << 20;  // sparse: nothing is written

void sparse_file(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Extending the empty file with ftruncate sets its length and leaves a hole, so building the hub
  // costs metadata only.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::fprintf(stderr, "cannot make %s\n", p.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// One repository: refs/main, 24 blobs, 24 links; GGUF names for 8 groups × 2 shards.
void make_repo(const fs::path& hub, unsigned n, bool gguf, unsigned files) {
  char name[64];
  std::snprintf(name, sizeof name, "models--bench--m%04u", n);
  const fs::path repo = hub / name;
  char rev[48];
  // Zero-padding to 40 digits gives the revision the length of a hex SHA-1 commit id: n = 7
  // becomes 39 zeros and a 7. The same string names the snapshot directory and fills refs/main, so
  // the ref leads to the snapshot.
  std::snprintf(rev, sizeof rev, "%040u", n);
  const fs::path snap = repo / "snapshots" / rev;
  fs::create_directories(snap);
  fs::create_directories(repo / "refs");
  fs::create_directories(repo / "blobs");
  {
    FILE* f = std::fopen((repo / "refs" / "main").c_str(), "w");
    std::fputs(rev, f);
    std::fclose(f);
  }
  for (unsigned i = 0; i < files; ++i) {
    const std::string blob = "blob" + std::to_string(i);
    // Adding i gives the blobs of one repository distinct sizes.
    sparse_file(repo / "blobs" / blob, kBlobBytes + i);
    std::string file;
    // Pairs of consecutive i share a quantization: i = 5 gives model-Q2_K-00002-of-00002.gguf.
    // Files 16 to 23 of a GGUF repository fall through to the safetensors names.
    if (gguf && i < 16) {
      char g[64];
      std::snprintf(g, sizeof g, "model-Q%u_K-%05u-of-00002.gguf", i / 2, i % 2 + 1);
      file = g;
    } else {
      file = "part" + std::to_string(i) + ".safetensors";
    }
    // The target is stored as written and resolved from the link's own directory, so the two steps
    // up leave snapshots/<rev> and reach the repository.
    fs::create_symlink("../../blobs/" + blob, snap / file);
  }
}

double best_of_three(const std::function<void()>& fn) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

cache::CacheRoots roots_at(const fs::path& primary) {
  cache::CacheRoots roots;
  roots.primary.host_path = primary.string();
  roots.primary.is_default_download = true;
  // The list takes a copy of primary, so the fields above must be set first.
  roots.storages = {roots.primary};
  return roots;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarn-bench-inventory-XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  const fs::path hub = tmp / "hub";
  for (unsigned n = 0; n < kRepos; ++n) make_repo(hub, n, n % 4 == 0, kFilesPerRepo);
  rt::Runtime runtime;
  const cache::CacheRoots roots = roots_at(tmp);

  std::size_t rows = 0;
  // This pass is untimed, so the first timed scan does not pay for cold directory and inode
  // caches.
  runtime.block_on(cache::scan_model_inventory(roots));  // warm the caches
  const double scan = best_of_three([&] {
    auto inv = runtime.block_on(cache::scan_model_inventory(roots));
    rows = inv.rows.size();
  });
  const std::string du = "du -sb " + hub.string() + " >/dev/null";
  // The untimed du run gives it the same warm start and catches a failing command before anything
  // is timed.
  if (std::system(du.c_str()) != 0) {
    std::fprintf(stderr, "du failed\n");
    return 1;
  }
  const double du_secs = best_of_three([&] {
    if (std::system(du.c_str()) != 0) std::exit(1);
  });
  // The ratio is du's time over the scan's: 30 ms against 10 ms prints 3.00x, and above 1 the scan
  // is faster.
  std::printf(
      "local hub, %u repositories: scan_model_inventory %.1f ms (%zu rows)   du -sb %.1f ms"
      "   ratio %.2fx\n",
      kRepos, scan * 1e3, rows, du_secs * 1e3, du_secs / scan);
  fs::remove_all(tmp);

  auto& peer = test::NfsPeer::shared();
  if (!peer.running()) {
    std::printf("no NFS server (ganesha) here: the origin listing is not measured\n");
    return 0;
  }
  const std::string sub = peer.make_subdir("bench-inventory");
  // The repositories are written straight into the exported directory; only the scan goes through
  // the origin.
  const fs::path origin_hub = peer.export_dir() / sub / "hub";
  constexpr unsigned kOriginRepos = 200;
  for (unsigned n = 0; n < kOriginRepos; ++n) make_repo(origin_hub, n, false, kFilesPerRepo);
  char empty_tmpl[] = "/tmp/tarn-bench-inventory-local-XXXXXX";
  const fs::path empty = ::mkdtemp(empty_tmpl);
  // The local root is an empty directory, so the local hub's repositories do not mix into the
  // origin's rows.
  cache::CacheRoots with_origin = roots_at(empty);
  with_origin.shared = manifest::SharedOrigin{peer.origin(sub)};
  double cold = 1e9;
  for (int i = 0; i < 3; ++i) {
    // Clearing must precede each run and stay outside the clock, which is why best_of_three is not
    // used here. Only the inventory cache is dropped.
    cache::clear_origin_inventory_cache();
    auto start = Clock::now();
    auto inv = runtime.block_on(cache::scan_model_inventory(with_origin));
    cold = std::min(cold, std::chrono::duration<double>(Clock::now() - start).count());
    rows = inv.rows.size();
  }
  // The last cold scan left the listing cached, so these runs must follow it directly, before the
  // entry expires.
  const double cached =
      best_of_three([&] { runtime.block_on(cache::scan_model_inventory(with_origin)); });
  std::printf("nfs origin, %u repositories (%zu rows): cold %.1f ms   cached %.3f ms\n",
              kOriginRepos, rows, cold * 1e3, cached * 1e3);
  fs::remove_all(empty);
  fs::remove_all(peer.export_dir() / sub);
  return 0;
}
