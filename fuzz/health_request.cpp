// The health endpoint's request handling: whatever a client on the network sends (a
// request, a fragment, binary bytes, nothing), it answers 200 with the JSON body and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/rt.hpp"
#include "fuzz/harness.hpp"
#include "fuzz/support/answer_peer.hpp"
#include "health/health_endpoint.hpp"

using namespace tarn;

namespace {

std::uint16_t endpoint_port() {
  static const std::uint16_t port = [] {
    static auto* runtime = new rt::Runtime(1, 1);
    static std::atomic<std::uint16_t> bound{0};
    health::HealthEndpointOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.on_listening = [](std::uint16_t p) { bound.store(p); };
    // A loaded machine may leave the endpoint unscheduled past its usual 2 s; the request
    // deadline is not what this harness looks at.
    o.read_deadline = std::chrono::seconds(60);
    // Detached: the endpoint serves for the whole run. A handle kept in a static pointer that
    // nothing reads was optimised away, and its block was reported as leaked.
    rt::spawn(runtime->executor(), health::run_health_endpoint(std::move(o)));
    for (int i = 0; i < 2000 && bound.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TARN_FUZZ_CHECK(bound.load() != 0);
    return bound.load();
  }();
  return port;
}

// A connected client socket. Every unit leaves a TIME_WAIT entry behind, so at thousands of
// units a second loopback's ephemeral ports run out for a moment; that, and the time-out
// alarm interrupting connect, is waited out rather than taken for the endpoint's fault.
int connect_endpoint(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    TARN_FUZZ_CHECK(fd >= 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    const int error = errno;
    ::close(fd);
    if ((error == EADDRNOTAVAIL || error == EINTR) && attempt < 2000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::fprintf(stderr, "connect to the health endpoint: %s\n", std::strerror(error));
    TARN_FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = connect_endpoint(endpoint_port());
  fuzz::AnswerPeer::write_all(fd, fuzz::as_text(data, size));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  int read_error = 0;
  for (;;) {
    ssize_t n = fuzz::recv_some(fd, buf, sizeof buf);
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The endpoint reads one buffer of 1 KiB and answers; more than that is left unread, and
  // closing on unread bytes resets the connection, which may destroy the answer in flight.
  if (size <= 1024 && !got.starts_with("HTTP/1.1 200 OK\r\n")) {
    std::fprintf(stderr, "answer of %zu bytes, read error: %s\n", got.size(),
                 read_error == 0 ? "none" : std::strerror(read_error));
    TARN_FUZZ_CHECK(got.starts_with("HTTP/1.1 200 OK\r\n"));
  }
  return 0;
}
