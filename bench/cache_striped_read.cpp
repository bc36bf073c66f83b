// Striped origin reads against nfs-cp on the same 1 GiB file of a loopback ganesha: straight,
// and again through a TCP proxy that delays every segment by 1 ms each way (this kernel has
// no netem). Prints the best of three of each, their ratio and the fan-out the reads reached,
// and the median of the three rounds' own ratios.
// Every timed run starts after a sync, so that neither side pays for the other's (or the
// set-up's) dirty pages being written back.
#include <fcntl.h>
#include <netinet/in.h>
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
};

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

rt::Awaitable<cache::OriginResult<void>> read_once(manifest::SharedOrigin::Nfs origin,
                                                   fs::path out) {
  auto s = co_await cache::open_nfs_origin(origin);
  if (!s) co_return std::unexpected(s.error());
  auto f = co_await cache::nfs_lookup(*s, s->root, "big.bin");
  co_await cache::close_nfs_origin(*s);
  if (!f || !*f) co_return std::unexpected(cache::OriginError{"big.bin not found"});
  co_return co_await cache::read_striped(origin, (*f)->handle, "big.bin", 0, kFileSize, out,
                                         nullptr, nullptr);
}

Run striped_once(rt::Runtime& runtime, const manifest::SharedOrigin::Nfs& origin,
                 const fs::path& out, const fs::path& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  log::Output o;
  o.format = log::Format::Json;
  o.fd = fd;
  log::install_logger(o);
  auto start = Clock::now();
  auto r = runtime.block_on(read_once(origin, out));
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  log::install_logger(log::Output{});
  ::close(fd);
  if (!r) {
    std::fprintf(stderr, "read_striped failed: %s\n", r.error().text.c_str());
    std::exit(1);
  }
  return Run{secs, readers_in(log)};
}

double nfs_cp_once(const std::string& sub, std::uint16_t nfs_port, std::uint16_t mount_port,
                   const fs::path& out) {
  const std::string cmd =
      "nfs-cp \"nfs://127.0.0.1/export/" + sub + "/big.bin?nfsport=" + std::to_string(nfs_port) +
      "&mountport=" + std::to_string(mount_port) + "\" " + out.string() + " >/dev/null 2>&1";
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "nfs-cp failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Three rounds in which the two take turns, so that both meet the same page-cache and
// write-back state; each starts without its previous output (dropping 1 GiB of cached pages
// is not part of a read) and after a sync. The best of each.
struct Pair {
  Run striped;
  double cp = 1e9;
  // Every round's seconds: the page cache and write-back of a shared machine swing single
  // runs by several times, so the spread is printed beside the best.
  std::vector<double> striped_all;
  std::vector<double> cp_all;
};
Pair best_of_three(rt::Runtime& runtime, const manifest::SharedOrigin::Nfs& origin,
                   const std::string& sub, const fs::path& tmp) {
  Pair best;
  for (int i = 0; i < 3; ++i) {
    fs::remove(tmp / "striped.out");
    ::sync();
    Run r = striped_once(runtime, origin, tmp / "striped.out", tmp / "log.jsonl");
    if (r.seconds < best.striped.seconds) best.striped = r;
    best.striped_all.push_back(r.seconds);
    fs::remove(tmp / "cp.out");
    ::sync();
    const double cp = nfs_cp_once(sub, origin.nfs_port.value_or(0), origin.mount_port.value_or(0),
                                  tmp / "cp.out");
    best.cp = std::min(best.cp, cp);
    best.cp_all.push_back(cp);
  }
  return best;
}

void report(const char* name, const Pair& p) {
  const Run& striped = p.striped;
  const double cp = p.cp;
  const double mb = static_cast<double>(kFileSize) / 1e6;
  std::printf("%-10s read_striped %8.1f MB/s (fan-out %u)   nfs-cp %8.1f MB/s   ratio %.2fx\n",
              name, mb / striped.seconds, striped.readers, mb / cp, cp / striped.seconds);
  auto rounds = [](const std::vector<double>& all) {
    std::string out;
    char one[32];
    for (double s : all) {
      std::snprintf(one, sizeof one, " %.3fs", s);
      out += one;
    }
    return out;
  };
  std::printf("%-10s rounds: read_striped%s   nfs-cp%s\n", "", rounds(p.striped_all).c_str(),
              rounds(p.cp_all).c_str());
  // The rounds' own ratios, each of two runs that met the same machine, and their median.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < p.striped_all.size() && i < p.cp_all.size(); ++i) {
    ratios.push_back(p.cp_all[i] / p.striped_all[i]);
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    std::printf("%-10s median ratio of the rounds %.2fx\n", "", ratios[ratios.size() / 2]);
  }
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
  report("loopback", best_of_three(runtime, direct, sub, tmp));

  if (!loopback_only) {
    DelayProxy nfs_proxy(st.nfs_port);
    DelayProxy mount_proxy(st.mount_port);
    auto delayed = direct;
    delayed.nfs_port = nfs_proxy.port();
    delayed.mount_port = mount_proxy.port();
    report("+1ms each way", best_of_three(runtime, delayed, sub, tmp));
  }

  fs::remove_all(tmp);
  fs::remove_all(peer.export_dir() / sub);
  return 0;
}
