// Striped origin reads against nfs-cp on the same 1 GiB file of a loopback ganesha: straight,
// and again through a TCP proxy that delays every segment by 1 ms each way (this kernel has
// no netem). Prints the best of three of each, their ratio and the fan-out the reads reached,
// and the median of the three rounds' own ratios.
// Each loopback round also reads the file with the fan-out held at one reader (a measurement
// window longer than the read, so the fan-out is never judged): on a busy machine the adaptive
// fan-out grows, which hides what one reader's own pipeline costs. nfs-cp's copy is then
// flushed with fsync and timed apart: read_striped's time includes its own closing flush,
// nfs-cp's does not, so "nfs-cp then fsync" is the like-for-like durable copy. The CPU seconds
// per GiB of each side (the bench process for the reads, with the delaying proxy when there is
// one; nfs-cp and its shell for the copy; the server's CPU in neither) close the report.
// Every timed run starts after a sync, so that neither side pays for the other's (or the
// set-up's) dirty pages being written back.
//
// Run: ./scripts/build-bench, then build-bench/bench/bench_cache_striped_read, or with the
// argument "loopback" for the loopback runs alone. Putting /tmp on a tmpfs (a private mount
// namespace) takes the disk out and leaves the network pipeline.
//
// Figures, main before and after the reader's receive and write-back changes, side by side in
// one sitting on the shared 6-CPU machine (load 11-27), median of the rounds' own ratios
// against nfs-cp, best round's rate in brackets:
//   loopback, one reader     0.61x (404 MB/s) -> 0.66x (556 MB/s)
//   loopback, adaptive       0.57x (469 MB/s) -> 0.69x (519 MB/s)
//   +1 ms each way           5.98x (171 MB/s) -> 4.54x (185 MB/s; nfs-cp 28 -> 36 MB/s)
// On this disk both are bound by the durable write: nfs-cp then fsync made 317 and 346 MB/s,
// so read_striped beat the like-for-like copy 1.26x and 1.34x (one reader). With /tmp on a
// tmpfs (load 26-32): one reader 1.09x (881 MB/s) -> 1.22x (1023 MB/s), adaptive 0.91x ->
// 1.15x; receives per MiB 17 -> 2.4, futex calls per MiB 57 -> 24 (strace).
// The same code on a quiet machine (load 1-3, CPUs 2-5), median of the rounds' ratios:
//   disk   adaptive 0.55x, one reader 0.51x nfs-cp (529 / 500 against 1141 MB/s, which is the
//          page cache's speed: nfs-cp's copy is not yet on the disk when it ends); against
//          nfs-cp then fsync 1.28x and 1.36x. The disk itself wrote 751 MB/s with O_DIRECT and
//          351 MB/s with dd conv=fsync in the same minutes, so no durable copy reaches 1.0x here.
//   tmpfs  adaptive 1.85x, one reader 1.96x nfs-cp (1901 / 1919 against 1011 MB/s); CPU per GiB
//          1.00 s against nfs-cp's 0.72 s.
//   +1 ms each way  7.34x (178.5 against 24.3 MB/s, fan-out 6).

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/origin/nfs/striped.hpp"
#include "core/log.hpp"
#include "core/rt.hpp"
#include "support/loopback_http.hpp"
#include "support/nfs/nfs_peer.hpp"

// g++ 12 sees Asio's coroutine frame allocator (operator new and delete of the frame) here
// and reports a mismatched delete that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
using namespace tarn;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kFileSize = 1ull << 30;

// Forwards one loopback port to another, holding every segment 1 ms in each direction.
class DelayProxy {
 public:
  explicit DelayProxy(std::uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static void pump(int from, int to) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::send(to, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  void accept_loop() {
    while (!stop_) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back(pump, client, server);
      pumps_.emplace_back(pump, server, client);
    }
  }
  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

struct Run {
  double seconds = 1e9;
  unsigned readers = 1;
  double cpu = 0;  // user and system seconds
  // nfs-cp only: the fsync of its copy right after it, which read_striped's own closing flush
  // pays inside its time (the copy is only durable after it).
  double flush = 0;
};

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Readers reached: one, plus every growth, less every retirement the log shows.
unsigned readers_in(const fs::path& log) {
  std::ifstream f(log);
  std::string line;
  unsigned readers = 1;
  while (std::getline(f, line)) {
    if (line.find("growing the fan-out") != std::string::npos) ++readers;
    if (line.find("newcomer bought no gain") != std::string::npos) --readers;
  }
  return readers;
}

rt::Awaitable<cache::OriginResult<void>> read_once(manifest::SharedOrigin::Nfs origin, fs::path out,
                                                   cache::StripedReadSettings settings) {
  auto s = co_await cache::open_nfs_origin(origin);
  if (!s) co_return std::unexpected(s.error());
  auto f = co_await cache::nfs_lookup(*s, s->root, "big.bin");
  co_await cache::close_nfs_origin(*s);
  if (!f || !*f) co_return std::unexpected(cache::OriginError{"big.bin not found"});
  co_return co_await cache::read_striped(origin, (*f)->handle, "big.bin", 0, kFileSize, out,
                                         nullptr, nullptr, std::move(settings));
}

Run striped_once(rt::Runtime& runtime, const manifest::SharedOrigin::Nfs& origin,
                 const fs::path& out, const fs::path& log, bool one_reader) {
  cache::StripedReadSettings settings;
  if (one_reader) settings.window = std::chrono::hours(24);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  log::Output o;
  o.format = log::Format::Json;
  o.fd = fd;
  log::install_logger(o);
  const double cpu = cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  auto r = runtime.block_on(read_once(origin, out, std::move(settings)));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double used = cpu_seconds(RUSAGE_SELF) - cpu;
  log::install_logger(log::Output{});
  ::close(fd);
  if (!r) {
    std::fprintf(stderr, "read_striped failed: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return Run{secs, readers_in(log), used};
}

Run nfs_cp_once(const std::string& sub, std::uint16_t nfs_port, std::uint16_t mount_port,
                const fs::path& out) {
  const std::string cmd =
      "nfs-cp \"nfs://127.0.0.1/export/" + sub + "/big.bin?nfsport=" + std::to_string(nfs_port) +
      "&mountport=" + std::to_string(mount_port) + "\" " + out.string() + " >/dev/null 2>&1";
  const double cpu = cpu_seconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "nfs-cp failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double used = cpu_seconds(RUSAGE_CHILDREN) - cpu;
  const auto flush_start = Clock::now();
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    std::fprintf(stderr, "fsync of nfs-cp's copy failed\n");
    std::exit(1);
  }
  ::close(fd);
  const double flush = std::chrono::duration<double>(Clock::now() - flush_start).count();
  return Run{secs, 1, used, flush};
}

// Three rounds in which the contenders take turns, so that all meet the same page-cache and
// write-back state; each starts without its previous output (dropping 1 GiB of cached pages
// is not part of a read) and after a sync. Every round is kept: the page cache and write-back
// of a shared machine swing single runs by several times, so the spread is printed beside the
// best.
struct Rounds {
  std::vector<Run> striped;     // adaptive fan-out
  std::vector<Run> one_reader;  // fan-out held at one
  std::vector<Run> cp;
};
Rounds three_rounds(rt::Runtime& runtime, const manifest::SharedOrigin::Nfs& origin,
                    const std::string& sub, const fs::path& tmp, bool with_one_reader) {
  Rounds all;
  for (int i = 0; i < 3; ++i) {
    for (bool one : {false, true}) {
      if (one && !with_one_reader) continue;
      fs::remove(tmp / "striped.out");
      ::sync();
      Run r = striped_once(runtime, origin, tmp / "striped.out", tmp / "log.jsonl", one);
      (one ? all.one_reader : all.striped).push_back(r);
    }
    fs::remove(tmp / "cp.out");
    ::sync();
    all.cp.push_back(nfs_cp_once(sub, origin.nfs_port.value_or(0), origin.mount_port.value_or(0),
                                 tmp / "cp.out"));
  }
  return all;
}

Run fastest(const std::vector<Run>& runs) {
  Run best;
  for (const Run& r : runs) {
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of the rounds' own ratios, each of two runs that met the same machine.
double median_ratio(const std::vector<Run>& striped, const std::vector<Run>& cp) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < striped.size() && i < cp.size(); ++i) {
    ratios.push_back(cp[i].seconds / striped[i].seconds);
  }
  return median(ratios);
}

double median_cpu_per_gib(const std::vector<Run>& runs) {
  std::vector<double> cpu;
  for (const Run& r : runs) cpu.push_back(r.cpu * static_cast<double>(1ull << 30) / kFileSize);
  return median(cpu);
}

void report(const char* name, const Rounds& all) {
  const Run striped = fastest(all.striped);
  const Run one = fastest(all.one_reader);
  const double cp = fastest(all.cp).seconds;
  const double mb = static_cast<double>(kFileSize) / 1e6;
  std::printf("%-10s read_striped %8.1f MB/s (fan-out %u)   nfs-cp %8.1f MB/s   ratio %.2fx\n",
              name, mb / striped.seconds, striped.readers, mb / cp, cp / striped.seconds);
  if (!all.one_reader.empty()) {
    std::printf("%-10s one reader   %8.1f MB/s (fan-out 1)   ratio %.2fx\n", "", mb / one.seconds,
                cp / one.seconds);
  }
  // nfs-cp's copy made durable as read_striped's is: its time plus the fsync after it.
  std::vector<Run> durable = all.cp;
  for (Run& r : durable) r.seconds += r.flush;
  std::printf("%-10s nfs-cp then fsync of its copy %8.1f MB/s   ratio %.2fx\n", "",
              mb / fastest(durable).seconds, fastest(durable).seconds / striped.seconds);
  // Per contender: its rounds, the median of its rounds' ratios (against nfs-cp, and against
  // nfs-cp then fsync) and its median CPU per GiB; one reader only where it ran.
  std::string rounds;
  std::string ratios;
  std::string cpu;
  auto add = [&](const char* label, const std::vector<Run>& runs, bool reads) {
    if (runs.empty()) return;
    char text[160];
    rounds += std::string("   ") + label;
    for (const Run& r : runs) {
      std::snprintf(text, sizeof text, " %.3fs", r.seconds);
      rounds += text;
    }
    if (reads) {
      std::snprintf(text, sizeof text, "   %s %.2fx (%.2fx)", label, median_ratio(runs, all.cp),
                    median_ratio(runs, durable));
      ratios += text;
    }
    if (&runs != &durable) {
      std::snprintf(text, sizeof text, "   %s %.2f", label, median_cpu_per_gib(runs));
      cpu += text;
    }
  };
  add("read_striped", all.striped, true);
  add("one reader", all.one_reader, true);
  add("nfs-cp", all.cp, false);
  add("nfs-cp then fsync", durable, false);
  std::printf("%-10s rounds:%s\n", "", rounds.c_str());
  std::printf("%-10s median ratio of the rounds (against nfs-cp then fsync):%s\n", "",
              ratios.c_str());
  std::printf("%-10s CPU s per GiB (median):%s\n", "", cpu.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // "loopback" as the only argument skips the delayed runs (a quicker look while profiling).
  const bool loopback_only = argc > 1 && std::string(argv[1]) == "loopback";
  auto& peer = test::NfsPeer::shared();
  if (!peer.running()) {
    std::printf("no NFS server (ganesha) here: nothing measured\n");
    return 0;
  }
  const std::string sub = peer.make_subdir("bench");
  const fs::path big = peer.export_dir() / sub / "big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (std::uint64_t i = 0; i < kFileSize / block.size(); ++i) {
      block[0] = static_cast<char>(i);
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  char tmpl[] = "/tmp/tarn-bench-XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  rt::Runtime runtime;

  const auto& st = peer.state();
  auto direct = peer.origin(sub);
  report("loopback", three_rounds(runtime, direct, sub, tmp, true));

  if (!loopback_only) {
    DelayProxy nfs_proxy(st.nfs_port);
    DelayProxy mount_proxy(st.mount_port);
    auto delayed = direct;
    delayed.nfs_port = nfs_proxy.port();
    delayed.mount_port = mount_proxy.port();
    // One reader behind the delay only repeats what the loopback runs show, at length.
    report("+1ms each way", three_rounds(runtime, delayed, sub, tmp, false));
  }

  fs::remove_all(tmp);
  fs::remove_all(peer.export_dir() / sub);
  return 0;
}
