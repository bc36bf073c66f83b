// Several calls in flight on one RPC connection: replies that come back in another order
// reach their own callers, and a forgotten call's reply is dropped. Large replies are
// received whole however the stream is cut.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

// The xid of the next call record on `fd`; false once the client is gone.
bool take_call(int fd, std::uint32_t& xid) {
  char mark[4];
  if (!read_exactly(fd, mark, 4)) return false;
  std::vector<char> body(be32_at(mark) & 0x7fffffffu);
  if (!read_exactly(fd, body.data(), body.size())) return false;
  xid = be32_at(body.data());
  return true;
}

// The start of an accepted, successful reply record to `xid`, without its record mark.
std::vector<char> accepted_reply(std::uint32_t xid) {
  std::vector<char> rec;
  put_be32(rec, xid);
  put_be32(rec, 1);  // REPLY
  put_be32(rec, 0);  // MSG_ACCEPTED
  put_be32(rec, 0);  // verifier AUTH_NONE
  put_be32(rec, 0);
  put_be32(rec, 0);  // SUCCESS
  return rec;
}

// Writes an accepted reply to `xid` carrying one word as its result, in one fragment.
bool answer_with_word(int fd, std::uint32_t xid, std::uint32_t word) {
  std::vector<char> rec;
  put_be32(rec, 0x80000000u | 28u);
  const std::vector<char> body = accepted_reply(xid);
  rec.insert(rec.end(), body.begin(), body.end());
  put_be32(rec, word);
  return ::write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
}

// Accepts one loopback connection on a thread of its own and hands it to `serve`.
class OneConnectionServer {
 public:
  explicit OneConnectionServer(std::function<void(int)> serve) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      ::close(fd);
    });
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;
  ~OneConnectionServer() {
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

// Reads `calls` call records, then answers them in `order` (indexes into the calls as they
// arrived), and every later call at once; each accepted reply carries its call's index as its
// result.
OneConnectionServer reordering_server(std::size_t calls, std::vector<std::size_t> order) {
  return OneConnectionServer([calls, order = std::move(order)](int fd) {
    std::vector<std::uint32_t> xids;
    auto take = [&] {
      std::uint32_t xid = 0;
      if (!take_call(fd, xid)) return false;
      xids.push_back(xid);
      return true;
    };
    auto answer = [&](std::size_t i) {
      return answer_with_word(fd, xids[i], static_cast<std::uint32_t>(i));
    };
    bool ok = true;
    for (std::size_t i = 0; ok && i < calls; ++i) ok = take();
    for (std::size_t i : order) ok = ok && i < xids.size() && answer(i);
    // Every later call is answered at once.
    while (ok && take()) ok = answer(xids.size() - 1);
    char drain[64];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
  });
}

std::uint32_t result_of(const RpcReply& r) {
  return be32_at(r.record.data() + r.result);
}

TEST(RpcPipeline, RepliesInAnotherOrderReachTheirOwnCalls) {
  // Three calls in flight; the server answers the third, then the first, then the second.
  // The second call is forgotten before its reply arrives.
  OneConnectionServer server = reordering_server(3, {2, 0, 1});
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

// Answers the first call with one large reply record whose result is `payload`, cut into
// fragments after the given byte counts of the record, and writes the stream (record marks
// included) in pieces of `piece` bytes with a pause after each, so that the client meets an
// empty socket inside fragments. Every later call gets the result 7 at once.
OneConnectionServer trickling_server(std::vector<char> payload, std::vector<std::size_t> cuts,
                                     std::size_t piece) {
  return OneConnectionServer([payload = std::move(payload), cuts = std::move(cuts), piece](int fd) {
    std::uint32_t xid = 0;
    if (!take_call(fd, xid)) return;
    std::vector<char> record = accepted_reply(xid);
    record.insert(record.end(), payload.begin(), payload.end());
    std::vector<char> stream;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : record.size();
      const std::uint32_t last = i == cuts.size() ? 0x80000000u : 0u;
      put_be32(stream, last | static_cast<std::uint32_t>(to - from));
      stream.insert(stream.end(), record.begin() + static_cast<std::ptrdiff_t>(from),
                    record.begin() + static_cast<std::ptrdiff_t>(to));
      from = to;
    }
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      if (::write(fd, stream.data() + at, n) != static_cast<ssize_t>(n)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (take_call(fd, xid) && answer_with_word(fd, xid, 7)) {
    }
  });
}

TEST(RpcPipeline, ALargeReplyArrivesWholeHoweverTheStreamIsCut) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::vector<std::size_t> cuts;  // fragment ends within the record
    std::size_t piece;              // bytes written at a time
  };
  const std::vector<Case> cases = {
      {"one fragment in small pieces", 300000, {}, 4096},
      {"two fragments, pieces across their boundary", 350000, {200000}, 65537},
      {"a fragment cut inside the reply header", 200000, {10}, 100003},
      {"a megabyte in one write", 1u << 20, {}, 1u << 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> payload(c.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 17);
    OneConnectionServer server = trickling_server(payload, c.cuts, c.piece);
    auto got = test::run([&]() -> rt::Awaitable<std::vector<std::string>> {
      auto client = co_await RpcClient::connect("127.0.0.1", server.port(), SourcePort::Any,
                                                auth_unix_body(0, 0));
      if (!client) co_return std::vector<std::string>{client.error()};
      auto& rpc = **client;
      std::vector<std::string> out;
      auto big = co_await rpc.call(kNfsProgram, 3, 6, {}, c.payload + 1024);
      if (!big) {
        out.push_back(big.error());
      } else {
        const char* result = big->record.data() + big->result;
        const std::size_t size = big->record.size() - big->result;
        out.push_back(size == payload.size() && std::equal(payload.begin(), payload.end(), result)
                          ? "whole"
                          : "differs, " + std::to_string(size) + " bytes");
      }
      // The stream is still in step: the next call gets its own reply.
      auto next = co_await rpc.call(kNfsProgram, 3, 0, {}, 1024);
      out.push_back(next ? std::to_string(result_of(*next)) : next.error());
      rpc.close();
      co_return out;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"whole", "7"}));
  }
}

}  // namespace
}  // namespace tarn::cache::nfs
