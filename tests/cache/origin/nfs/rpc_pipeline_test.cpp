// Several calls in flight on one RPC connection: replies that come back in another order
// reach their own callers, and a forgotten call's reply is dropped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "cache/origin/nfs/rpc.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::cache::nfs {
namespace {

void put_be32(std::vector<char>& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t be32_at(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool read_exactly(int fd, char* buf, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    const ssize_t got = ::read(fd, buf + done, n - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Accepts one connection, reads `calls` call records, then answers them in `order` (indexes
// into the calls as they arrived), and every later call at once; each accepted reply
// carries its call's index as its result.
class ReorderingServer {
 public:
  ReorderingServer(std::size_t calls, std::vector<std::size_t> order) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, calls, order = std::move(order)] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<std::uint32_t> xids;
      auto take_call = [&] {
        char mark[4];
        if (!read_exactly(fd, mark, 4)) return false;
        std::vector<char> body(be32_at(mark) & 0x7fffffffu);
        if (!read_exactly(fd, body.data(), body.size())) return false;
        xids.push_back(be32_at(body.data()));
        return true;
      };
      auto answer = [&](std::size_t i) {
        std::vector<char> rec;
        put_be32(rec, 0);
        put_be32(rec, xids[i]);
        put_be32(rec, 1);  // REPLY
        put_be32(rec, 0);  // MSG_ACCEPTED
        put_be32(rec, 0);  // verifier AUTH_NONE
        put_be32(rec, 0);
        put_be32(rec, 0);  // SUCCESS
        put_be32(rec, static_cast<std::uint32_t>(i));
        const std::uint32_t m = 0x80000000u | static_cast<std::uint32_t>(rec.size() - 4);
        for (int b = 0; b < 4; ++b) rec[b] = static_cast<char>(m >> (24 - 8 * b));
        return ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
      };
      bool ok = true;
      for (std::size_t i = 0; ok && i < calls; ++i) ok = take_call();
      for (std::size_t i : order) ok = ok && i < xids.size() && answer(i);
      // Every later call is answered at once.
      while (ok && take_call()) ok = answer(xids.size() - 1);
      char drain[64];
      while (::read(fd, drain, sizeof drain) > 0) {
      }
      ::close(fd);
    });
  }
  ~ReorderingServer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

std::uint32_t result_of(const RpcReply& r) {
  return be32_at(r.record.data() + r.result);
}

TEST(RpcPipeline, RepliesInAnotherOrderReachTheirOwnCalls) {
  // Three calls in flight; the server answers the third, then the first, then the second.
  // The second call is forgotten before its reply arrives.
  ReorderingServer server(3, {2, 0, 1});
  auto results = test::run([&]() -> rt::Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto client = co_await RpcClient::connect("127.0.0.1", server.port(), SourcePort::Any,
                                              auth_unix_body(0, 0));
    if (!client) co_return std::vector<std::string>{client.error()};
    auto& c = **client;
    std::vector<std::uint32_t> xids;
    for (int i = 0; i < 3; ++i) {
      auto x = co_await c.send(kNfsProgram, 3, 0, {}, 1024);
      if (!x) co_return std::vector<std::string>{x.error()};
      xids.push_back(*x);
    }
    c.forget(xids[1]);
    for (std::size_t i : {std::size_t{0}, std::size_t{2}}) {
      auto r = co_await c.reply(xids[i]);
      out.push_back(r ? std::to_string(result_of(*r)) : r.error());
    }
    // A forgotten call has no reply to wait for.
    auto gone = co_await c.reply(xids[1]);
    out.push_back(gone ? "answered" : gone.error());
    // A plain call after them still gets its own reply (the forgotten one is skipped).
    auto last = co_await c.call(kNfsProgram, 3, 0, {}, 1024);
    out.push_back(last ? std::to_string(result_of(*last)) : last.error());
    c.close();
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"0", "2", "no call in flight with that xid", "3"}));
}

}  // namespace
}  // namespace tarn::cache::nfs
