// The health endpoint's request handling: whatever a client on the network sends (a
// request, a fragment, binary bytes, nothing), it answers 200 with the JSON body and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    static auto* task = new rt::Task<void>(
        rt::spawn(runtime->executor(), health::run_health_endpoint(std::move(o))));
    (void)task;
    for (int i = 0; i < 2000 && bound.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TARN_FUZZ_CHECK(bound.load() != 0);
    return bound.load();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = endpoint_port();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  TARN_FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  TARN_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  fuzz::AnswerPeer::write_all(fd, fuzz::as_text(data, size));
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The endpoint reads one buffer of 1 KiB and answers; more than that is left unread, and
  // closing on unread bytes resets the connection, which may destroy the answer in flight.
  if (size <= 1024) TARN_FUZZ_CHECK(got.starts_with("HTTP/1.1 200 OK\r\n"));
  return 0;
}
