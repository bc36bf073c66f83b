#include "cache/origin/nfs/rpc.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>

#include "cache/origin/nfs/xdr.hpp"

namespace tarn::cache::nfs {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using xdr::get_u32;
using xdr::put_u32;

namespace {

constexpr std::uint32_t kRpcVersion = 2;
constexpr std::uint32_t kMsgCall = 0;
constexpr std::uint32_t kMsgReply = 1;
constexpr std::uint32_t kAuthUnixFlavor = 1;
constexpr std::uint32_t kLastFragment = 0x80000000u;
constexpr std::size_t kReadChunk = 64 * 1024;

void put_opaque(std::vector<char>& out, std::span<const char> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.resize(out.size() + (4 - bytes.size() % 4) % 4, 0);
}

std::string accept_stat_name(std::uint32_t stat) {
  switch (stat) {
    case 1:
      return "PROG_UNAVAIL";
    case 2:
      return "PROG_MISMATCH";
    case 3:
      return "PROC_UNAVAIL";
    case 4:
      return "GARBAGE_ARGS";
    case 5:
      return "SYSTEM_ERR";
  }
  return fmt::format("accept status {}", stat);
}

std::uint16_t reserved_start_port() {
  static thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::uint16_t>(kReservedPortLow +
                                    rng() % (kReservedPortHigh - kReservedPortLow + 1));
}

}  // namespace

std::vector<char> auth_unix_body(std::uint32_t uid, std::uint32_t gid) {
  std::vector<char> out;
  put_u32(out, kAuthStamp);
  put_opaque(out, kAuthMachineName);
  put_u32(out, uid);
  put_u32(out, gid);
  put_u32(out, 0);  // no supplementary groups
  return out;
}

struct RpcClient::Impl {
  explicit Impl(tcp::socket s, std::vector<char> cred)
      : socket(std::move(s)), credential(std::move(cred)) {}

  tcp::socket socket;
  std::vector<char> credential;
  std::uint32_t next_xid = std::random_device{}();
  // Set when the byte stream can no longer be trusted (a write cut short, a malformed
  // record, the peer gone); every later call fails with it.
  std::optional<std::string> broken;

  // Receive state, kept across calls so that an abandoned reply can be skipped later.
  std::vector<char> rx = std::vector<char>(kReadChunk);
  std::size_t rx_pos = 0;
  std::size_t rx_end = 0;
  bool need_header = true;
  bool in_record = false;
  bool frag_last = false;
  std::uint32_t frag_left = 0;
  enum class Disposition { Unknown, Keep, Drop } disposition = Disposition::Unknown;
  ByteBuffer record;
  std::shared_ptr<BufferPool> pool;
  std::uint32_t record_xid = 0;  // of the record being read, once its disposition is known

  // Calls sent whose caller still wants the reply: the reply size each accepts, and what
  // was called (for the texts of a refusal).
  struct Pending {
    std::size_t max_reply = 0;
    std::uint32_t program = 0;
    std::uint32_t version = 0;
  };
  std::map<std::uint32_t, Pending> pending;
  // Replies (or their refusal) that arrived while the caller waited for another xid.
  std::map<std::uint32_t, std::expected<ByteBuffer, std::string>> kept;

  std::size_t available() const { return rx_end - rx_pos; }

  std::string fail(std::string text) {
    broken = text;
    boost::system::error_code ignored;
    socket.close(ignored);
    return text;
  }

  // Receives at most n bytes into `to`, at least one: straight from the socket while bytes
  // wait there, so that a busy connection costs one system call per batch and no trip
  // through the scheduler; only an empty socket waits for readiness. 0 with `broken` set when
  // the stream ended or failed.
  rt::Awaitable<std::size_t> receive_some(char* to, std::size_t n) {
    for (;;) {
      boost::system::error_code ec;
      const std::size_t got = socket.read_some(asio::buffer(to, n), ec);
      if (!ec) co_return got;
      if (ec == asio::error::interrupted) continue;
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [wec] =
            co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec == asio::error::operation_aborted) throw boost::system::system_error(wec);
        if (!wec) continue;
        ec = wec;
      }
      fail(ec == asio::error::eof ? std::string("connection closed by the server")
                                  : fmt::format("receive: {}", ec.message()));
      co_return 0;
    }
  }

  // Reads more bytes into rx; false with `broken` set when the stream ended.
  rt::Awaitable<bool> fill() {
    if (rx_pos > 0) {
      std::copy(rx.begin() + static_cast<std::ptrdiff_t>(rx_pos),
                rx.begin() + static_cast<std::ptrdiff_t>(rx_end), rx.begin());
      rx_end -= rx_pos;
      rx_pos = 0;
    }
    const std::size_t n = co_await receive_some(rx.data() + rx_end, rx.size() - rx_end);
    rx_end += n;
    co_return n > 0;
  }

  // The next reply record carrying `xid`. A record of another call in flight is kept for
  // it; records of calls nobody waits for any more are skipped as they pass.
  rt::Awaitable<std::expected<ByteBuffer, std::string>> read_reply(std::uint32_t xid) {
    if (auto k = kept.find(xid); k != kept.end()) {
      auto r = std::move(k->second);
      kept.erase(k);
      co_return r;
    }
    auto limit_of = [&](std::uint32_t x) {
      auto it = pending.find(x);
      return it == pending.end() ? std::size_t{0} : it->second.max_reply;
    };
    // Refuses the record being read; the rest of it is skipped.
    auto refuse = [&](std::size_t size) -> std::expected<ByteBuffer, std::string> {
      disposition = Disposition::Drop;
      record.clear();
      return std::unexpected(
          fmt::format("reply of more than {} bytes refused (at least {} announced)",
                      limit_of(record_xid), size));
    };
    for (;;) {
      if (need_header) {
        if (available() < 4) {
          if (!co_await fill()) co_return std::unexpected(*broken);
          continue;
        }
        std::uint32_t h = get_u32(rx.data() + rx_pos);
        rx_pos += 4;
        frag_last = (h & kLastFragment) != 0;
        frag_left = h & ~kLastFragment;
        need_header = false;
        if (!in_record) {
          in_record = true;
          disposition = Disposition::Unknown;
          record.clear();
        } else if (disposition == Disposition::Keep &&
                   record.size() + frag_left > limit_of(record_xid)) {
          auto refused = refuse(record.size() + frag_left);
          if (record_xid == xid) co_return refused;
          kept.insert_or_assign(record_xid, std::move(refused));
          continue;
        }
      }
      if (disposition == Disposition::Unknown) {
        if (frag_left < 4) co_return std::unexpected(fail("malformed reply record"));
        if (available() < 4) {
          if (!co_await fill()) co_return std::unexpected(*broken);
          continue;
        }
        record_xid = get_u32(rx.data() + rx_pos);
        if (record_xid == xid || (pending.contains(record_xid) && !kept.contains(record_xid))) {
          disposition = Disposition::Keep;
          if (frag_left > limit_of(record_xid)) {
            auto refused = refuse(frag_left);
            if (record_xid == xid) co_return refused;
            kept.insert_or_assign(record_xid, std::move(refused));
            continue;
          }
        } else {
          disposition = Disposition::Drop;
        }
      }
      if (frag_left > 0) {
        std::size_t n = std::min<std::size_t>(available(), frag_left);
        if (n == 0) {
          if (disposition == Disposition::Keep && frag_left > kReadChunk) {
            // Large replies (READ data) go straight into the record, each receive asking
            // for the whole rest of the fragment (a composed read would ask for 64 KiB at a
            // time); the room is not zero-filled first.
            std::size_t old = record.size();
            const std::size_t room = old + frag_left + xdr::kDecodeOverread;
            if (pool && record.capacity() < room) {
              ByteBuffer reused = pool->take();
              if (reused.capacity() >= room) {
                reused.assign(record.begin(), record.end());
                record.swap(reused);
              } else {
                pool->give(std::move(reused));
              }
            }
            record.reserve(room);
            while (frag_left > 0) {
              const std::size_t got = co_await receive_some(record.data() + old, frag_left);
              if (got == 0) co_return std::unexpected(*broken);
              old += got;
              record.resize(old);
              frag_left -= static_cast<std::uint32_t>(got);
            }
          } else if (!co_await fill()) {
            co_return std::unexpected(*broken);
          }
          continue;
        }
        if (disposition == Disposition::Keep) {
          record.append(rx.data() + rx_pos, n);
        }
        rx_pos += n;
        frag_left -= static_cast<std::uint32_t>(n);
      }
      if (frag_left == 0) {
        need_header = true;
        if (frag_last) {
          in_record = false;
          if (disposition == Disposition::Keep) {
            disposition = Disposition::Unknown;
            if (record_xid == xid) co_return std::move(record);
            // Another call's reply, or one whose caller left while it was being read.
            if (pending.contains(record_xid)) kept.insert_or_assign(record_xid, std::move(record));
            record = {};
          }
        }
      }
    }
  }
};

RpcClient::RpcClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcClient::~RpcClient() = default;

rt::Awaitable<std::expected<std::unique_ptr<RpcClient>, std::string>> RpcClient::connect(
    std::string address, std::uint16_t port, SourcePort source, std::vector<char> credential) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) co_return std::unexpected(fmt::format("bad address {}: {}", address, ec.message()));
  tcp::endpoint remote(ip, port);
  tcp::socket socket(ex);
  if (source == SourcePort::Any) {
    auto [cec] = co_await socket.async_connect(remote, asio::as_tuple(asio::use_awaitable));
    if (cec == asio::error::operation_aborted) throw boost::system::system_error(cec);
    if (cec)
      co_return std::unexpected(fmt::format("connect {}:{}: {}", address, port, cec.message()));
  } else {
    const unsigned span = kReservedPortHigh - kReservedPortLow + 1;
    const unsigned first = reserved_start_port() - kReservedPortLow;
    bool connected = false;
    for (unsigned i = 0; i < span && !connected; ++i) {
      auto local_port = static_cast<std::uint16_t>(kReservedPortLow + (first + i) % span);
      socket = tcp::socket(ex);
      socket.open(remote.protocol(), ec);
      if (ec) co_return std::unexpected(fmt::format("socket: {}", ec.message()));
      socket.set_option(tcp::socket::reuse_address(true), ec);
      auto any = ip.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                            : asio::ip::address(asio::ip::address_v6::any());
      socket.bind(tcp::endpoint(any, local_port), ec);
      if (ec == asio::error::address_in_use) continue;
      if (ec) {
        co_return std::unexpected(fmt::format("bind a reserved source port: {}", ec.message()));
      }
      auto [cec] = co_await socket.async_connect(remote, asio::as_tuple(asio::use_awaitable));
      if (cec == asio::error::operation_aborted) throw boost::system::system_error(cec);
      if (cec == asio::error::address_in_use || cec.value() == EADDRNOTAVAIL) {
        continue;
      }
      if (cec)
        co_return std::unexpected(fmt::format("connect {}:{}: {}", address, port, cec.message()));
      connected = true;
    }
    if (!connected) co_return std::unexpected(std::string("no reserved source port free"));
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Receives are tried on the socket first and wait for readiness only when it is empty.
  socket.non_blocking(true, ec);
  if (ec) co_return std::unexpected(fmt::format("socket: {}", ec.message()));
  co_return std::unique_ptr<RpcClient>(
      new RpcClient(std::make_unique<Impl>(std::move(socket), std::move(credential))));
}

rt::Awaitable<std::expected<RpcReply, std::string>> RpcClient::call(std::uint32_t program,
                                                                    std::uint32_t version,
                                                                    std::uint32_t procedure,
                                                                    std::span<const char> args,
                                                                    std::size_t max_reply) {
  auto xid = co_await send(program, version, procedure, args, max_reply);
  if (!xid) co_return std::unexpected(xid.error());
  co_return co_await reply(*xid);
}

rt::Awaitable<std::expected<std::uint32_t, std::string>> RpcClient::send(std::uint32_t program,
                                                                         std::uint32_t version,
                                                                         std::uint32_t procedure,
                                                                         std::span<const char> args,
                                                                         std::size_t max_reply) {
  auto& s = *impl_;
  if (s.broken) co_return std::unexpected(*s.broken);
  const std::uint32_t xid = s.next_xid++;
  std::vector<char> msg;
  msg.reserve(64 + s.credential.size() + args.size());
  put_u32(msg, 0);  // record mark, filled in below
  put_u32(msg, xid);
  put_u32(msg, kMsgCall);
  put_u32(msg, kRpcVersion);
  put_u32(msg, program);
  put_u32(msg, version);
  put_u32(msg, procedure);
  put_u32(msg, kAuthUnixFlavor);
  put_opaque(msg, s.credential);
  put_u32(msg, 0);  // verifier: AUTH_NONE, empty
  put_u32(msg, 0);
  msg.insert(msg.end(), args.begin(), args.end());
  std::uint32_t mark = kLastFragment | static_cast<std::uint32_t>(msg.size() - 4);
  for (int i = 0; i < 4; ++i) msg[i] = static_cast<char>(mark >> (24 - 8 * i));

  // A request is small: the socket's buffer nearly always takes it at once, without a trip
  // through the scheduler. What it does not take is written by a waiting write.
  boost::system::error_code ec;
  std::size_t written = 0;
  do {
    written += s.socket.write_some(asio::buffer(msg.data() + written, msg.size() - written), ec);
  } while (ec == asio::error::interrupted);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (!ec && written < msg.size()) {
    auto [wec, more] = co_await asio::async_write(
        s.socket, asio::buffer(msg.data() + written, msg.size() - written),
        asio::as_tuple(asio::use_awaitable));
    ec = wec;
    written += more;
  }
  if (ec) {
    // Part of a request on the wire leaves the stream unusable.
    if (written > 0 || ec != asio::error::operation_aborted)
      s.fail(fmt::format("send: {}", ec.message()));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    co_return std::unexpected(*s.broken);
  }
  s.pending[xid] = Impl::Pending{max_reply, program, version};
  co_return xid;
}

void RpcClient::forget(std::uint32_t xid) {
  impl_->pending.erase(xid);
  impl_->kept.erase(xid);
}

rt::Awaitable<std::expected<RpcReply, std::string>> RpcClient::reply(std::uint32_t xid) {
  auto& s = *impl_;
  // However this wait ends (answered, failed, abandoned), the xid is done with.
  struct Done {
    RpcClient* client;
    std::uint32_t xid;
    ~Done() { client->forget(xid); }
  } done{this, xid};
  const auto called = s.pending.find(xid);
  if (called == s.pending.end()) {
    co_return std::unexpected(std::string("no call in flight with that xid"));
  }
  const std::uint32_t program = called->second.program;
  const std::uint32_t version = called->second.version;
  if (s.broken && !s.kept.contains(xid)) co_return std::unexpected(*s.broken);
  auto record = co_await s.read_reply(xid);
  if (!record) co_return std::unexpected(record.error());
  auto& r = *record;
  // xid, REPLY, reply status, then the accepted or denied body.
  auto garbage = [&] { return std::unexpected(std::string("garbage reply")); };
  std::size_t pos = 4;
  auto take = [&](std::uint32_t& v) {
    if (pos + 4 > r.size()) return false;
    v = get_u32(r.data() + pos);
    pos += 4;
    return true;
  };
  std::uint32_t direction = 0, reply_stat = 0;
  if (!take(direction) || direction != kMsgReply || !take(reply_stat)) co_return garbage();
  if (reply_stat == 1) {
    std::uint32_t reject = 0, a = 0, b = 0;
    if (!take(reject)) co_return garbage();
    if (reject == 0 && take(a) && take(b)) {
      co_return std::unexpected(fmt::format("RPC denied: RPC_MISMATCH (versions {}-{})", a, b));
    }
    if (reject == 1 && take(a)) {
      co_return std::unexpected(fmt::format("RPC denied: AUTH_ERROR (auth status {})", a));
    }
    co_return garbage();
  }
  if (reply_stat != 0) co_return garbage();
  std::uint32_t verf_flavor = 0, verf_len = 0, accept = 0;
  if (!take(verf_flavor) || !take(verf_len) || verf_len > 400) co_return garbage();
  pos += (verf_len + 3) / 4 * 4;
  if (!take(accept)) co_return garbage();
  if (accept == 2) {
    std::uint32_t low = 0, high = 0;
    take(low);
    take(high);
    co_return std::unexpected(
        fmt::format("RPC error: PROG_MISMATCH (program {} versions {}-{})", program, low, high));
  }
  if (accept != 0) {
    co_return std::unexpected(fmt::format("RPC error: {} (program {} version {})",
                                          accept_stat_name(accept), program, version));
  }
  co_return RpcReply{std::move(r), pos};
}

void RpcClient::set_buffer_pool(std::shared_ptr<BufferPool> pool) {
  impl_->pool = std::move(pool);
}

std::uint16_t RpcClient::local_port() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void RpcClient::close() {
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace tarn::cache::nfs
