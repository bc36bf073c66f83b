/*
 * Pairs each loopback client with a connection to the target and runs two pump threads per pair,
 * one for each direction. A pump splits the byte stream into RPC fragments, shows the first
 * fragment of a record to a hook and sends the fragments on under a new length mark. The upstream
 * pump files program and procedure under the call's xid, and the downstream pump looks them up
 * there, because a reply carries only the xid. Threads and descriptors are kept until the
 * destructor.
 */
#include "support/nfs/rpc_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace tarn::test {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

// The top bit of a record mark flags the last fragment and the other 31 bits hold its length:
// 0x80000028 is a final fragment of 40 bytes.
constexpr std::uint32_t kLastFragment = 0x80000000u;

}  // namespace

struct RpcProxy::Connection {
  int client = -1;
  int server = -1;
  std::mutex m;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> calls;  // xid → program, proc
  std::uint64_t sent = 0;
  // Shutting down instead of closing wakes both pumps from their blocking reads while the
  // descriptor numbers stay reserved, so neither pump can touch a reused one.
  void cut() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

// Reads big-endian. A position too close to the end yields 0 instead of reading past it, so
// callers that treat 0 as meaningful must check the size themselves.
std::uint32_t RpcProxy::get32(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return 0;
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// The caller must make sure that four bytes exist at this position; the string is not grown.
void RpcProxy::put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

void RpcProxy::put64(std::string& s, std::size_t at, std::uint64_t v) {
  put32(s, at, static_cast<std::uint32_t>(v >> 32));
  put32(s, at + 4, static_cast<std::uint32_t>(v));
}

std::size_t RpcProxy::reply_body_offset(std::string_view r) {
  // xid, REPLY (1), MSG_ACCEPTED (0), verifier flavor and body, SUCCESS (0).
  if (get32(r, 4) != 1 || get32(r, 8) != 0) return 0;
  const std::size_t verf_len = get32(r, 16);
  // XDR pads the verifier to a multiple of four. An empty one puts the status at 20 and the result
  // at 24; one of 5 bytes takes 8, giving 28 and 32.
  const std::size_t stat_at = 20 + ((verf_len + 3) & ~std::size_t{3});
  // The size check has to come first: get32 returns 0 past the end, which would read as SUCCESS.
  if (stat_at + 4 > r.size() || get32(r, stat_at) != 0) return 0;
  return stat_at + 4;
}

RpcProxy::RpcProxy(std::uint16_t target_port, CallHook on_call, ReplyHook on_reply)
    : target_(target_port), on_call_(std::move(on_call)), on_reply_(std::move(on_reply)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname below reads the choice back for port().
  sockaddr_in a = loopback(0);
  ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stop_ is set before the shutdown because accept_loop retries a failed accept while it is false.
// Joining the acceptor first means no connection or pump can be added during the rest, and
// descriptors are closed only after the pumps have ended.
RpcProxy::~RpcProxy() {
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  ::close(listen_);
  acceptor_.join();
  {
    std::lock_guard l(m_);
    for (auto& c : connections_) c->cut();
  }
  for (auto& t : pumps_) t.join();
  for (auto& c : connections_) {
    ::close(c->client);
    ::close(c->server);
  }
}

void RpcProxy::accept_loop() {
  while (!stop_) {
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stop_) return;
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    auto c = std::make_shared<Connection>();
    c->client = client;
    c->server = server;
    std::lock_guard l(m_);
    connections_.push_back(c);
    pumps_.emplace_back([this, c] { pump(c, true); });
    pumps_.emplace_back([this, c] { pump(c, false); });
  }
}

void RpcProxy::pump(const std::shared_ptr<Connection>& c, bool upstream) {
  const int from = upstream ? c->client : c->server;
  const int to = upstream ? c->server : c->client;
  std::string buf;
  std::vector<char> chunk(1 << 16);
  bool record_start = true;
  for (;;) {
    const ssize_t n = ::read(from, chunk.data(), chunk.size());
    // End of input leaves the loop and passes the half-close on, so the other direction can still
    // drain.
    if (n <= 0) break;
    if (upstream) client_bytes_ += static_cast<std::uint64_t>(n);
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (buf.size() - at >= 4) {
      const std::uint32_t mark = get32(buf, at);
      const std::size_t len = mark & ~kLastFragment;
      // Reads do not line up with fragments; an incomplete one stays in buf until more bytes
      // arrive.
      if (buf.size() - at - 4 < len) break;
      std::string fragment = buf.substr(at + 4, len);
      at += 4 + len;
      // Only the first fragment of a record holds the RPC header, so later ones are forwarded
      // without a hook.
      if (record_start) {
        const std::uint32_t xid = get32(fragment, 0);
        if (upstream) {
          // The call header has the xid at 0, the program at 12 and the procedure at 20. The
          // record is a view of the local fragment, so a hook must copy what it wants to keep.
          RpcProxyCall call{xid, get32(fragment, 12), get32(fragment, 20), fragment, 0};
          {
            std::lock_guard l(c->m);
            c->calls[xid] = {call.program, call.procedure};
            c->sent += 4 + len;
            call.connection_bytes = c->sent;
          }
          if (on_call_ && on_call_(call) == Verdict::Cut) {
            ++cuts_;
            c->cut();
            return;
          }
        } else {
          std::optional<std::pair<std::uint32_t, std::uint32_t>> of;
          {
            std::lock_guard l(c->m);
            if (auto it = c->calls.find(xid); it != c->calls.end()) {
              of = it->second;
              // Dropping the entry keeps the map down to calls still waiting for a reply.
              c->calls.erase(it);
            }
          }
          if (of && on_reply_) on_reply_(of->first, of->second, fragment);
        }
      }
      record_start = (mark & kLastFragment) != 0;
      std::string out(4, '\0');
      // The length is taken again from the fragment, since a reply hook may have resized it; the
      // last-fragment bit is carried over.
      put32(out, 0, (mark & kLastFragment) | static_cast<std::uint32_t>(fragment.size()));
      out += fragment;
      if (!send_all(to, out)) return;
    }
    buf.erase(0, at);
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace tarn::test
