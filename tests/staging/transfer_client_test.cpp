// The download client's lifetime against a source that sends a head and part of a body and
// then stalls: a transfer never keeps its client alive, so the client's connection is closed
// when the client goes, whether the runtime ended first or the client was dropped while its
// body was still being read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/unique_fd.hpp"
#include "staging/transfer_client.hpp"
#include "support/race.hpp"

namespace tarn::staging {
namespace {

using namespace std::chrono_literals;

// One connection on 127.0.0.1: the request is read, a head promising a megabyte and the first
// kilobyte of it are sent, and then nothing more until the client closes the connection.
class StallingSource {
 public:
  StallingSource() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingSource() {
    stop_.store(true);
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  StallingSource(const StallingSource&) = delete;
  StallingSource& operator=(const StallingSource&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }

  // Whether the client closed its connection; waits at most `limit` (a bound on a hang only).
  bool closed_within(std::chrono::milliseconds limit) {
    if (thread_.joinable()) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!closed_.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    return closed_.load();
  }

 private:
  void serve() {
    core::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) return;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(1024, 'm');
    if (::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    // The client's end of the connection: the end of the stream, or an error once it is gone.
    for (;;) {
      pollfd p{c.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) return;
      if (stop_.load()) return;
      if (p.revents == 0) continue;
      if (::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT) <= 0) break;
    }
    closed_.store(true);
  }

  core::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds its client and its response and reads until the body breaks off (it never ends:
// the source stalls).
rt::Awaitable<void> read_for_ever(std::string url, std::shared_ptr<rt::Event> reading) {
  const std::shared_ptr<TransferClient> client = TransferClient::make();
  auto stream = co_await client->get(std::move(url), {});
  reading->set();
  if (!stream) co_return;
  for (;;) {
    auto piece = co_await (*stream)->next();
    if (!piece || piece->empty()) co_return;
  }
}

rt::Awaitable<void> start_reading(std::string url) {
  auto reading = std::make_shared<rt::Event>();
  rt::spawn(read_for_ever(std::move(url), reading));  // detached: it ends with the runtime
  co_await reading->wait();
}

TEST(TransferClient, AConnectionStillOpenWhenTheRuntimeEndsIsClosed) {
  StallingSource source;
  {
    rt::Runtime runtime(2, 2);
    runtime.block_on(start_reading(source.url()));
  }
  EXPECT_TRUE(source.closed_within(30s)) << "the client and its connection outlived the runtime";
}

// Dropping the client ends its transfers: a consumer still reading a body gets their end as
// an error instead of waiting for bytes that will never come.
rt::Awaitable<std::string> drop_client_then_read(std::string url) {
  auto client = TransferClient::make();
  auto stream = co_await client->get(std::move(url), {});
  if (!stream) co_return "no response: " + stream.error();
  client.reset();
  for (;;) {
    auto piece = co_await (*stream)->next();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return "the body ended as if complete";
  }
}

TEST(TransferClient, DroppingTheClientEndsTheTransfersStillBeingRead) {
  StallingSource source;
  rt::Runtime runtime(2, 2);
  const auto ended = runtime.block_on(test::timeout(30s, drop_client_then_read(source.url())));
  ASSERT_TRUE(ended) << "the body was still awaited 30 s after its client was dropped";
  EXPECT_EQ(*ended, "transfer client closed");
  EXPECT_TRUE(source.closed_within(30s));
}

}  // namespace
}  // namespace tarn::staging
