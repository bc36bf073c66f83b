// ONC RPC replies as an NFS origin server sends them: record marking (fragments, the last
// fragment bit, sizes), the reply header (accepted, denied, verifier, accept status) and
// the client's matching of replies to calls in flight by xid.
//
// The client picks its xids at random, so the input cannot know them: every aligned word
// "xid" followed by a byte k is replaced by the xid of the k-th call before it is sent.
#include <mutex>
#include <string>

#include "cache/origin/nfs/rpc.hpp"
#include "core/rt.hpp"
#include "fuzz/harness.hpp"
#include "fuzz/support/answer_peer.hpp"

using namespace tarn;

namespace {

std::mutex rpc_input_mutex;
std::string input;

std::uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

// Reads the first call (its record mark and xid), then sends the input as the replies.
void answer_rpc(int fd) {
  char head[8];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = fuzz::recv_some(fd, head + got, sizeof head - got);
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  const std::uint32_t xid = be32(head + 4);
  std::string bytes;
  {
    std::lock_guard lock(rpc_input_mutex);
    bytes = input;
  }
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    if (bytes.compare(at, 3, "xid") == 0) {
      const std::uint32_t v = xid + static_cast<unsigned char>(bytes[at + 3]);
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
  }
  fuzz::AnswerPeer::write_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);
  fuzz::AnswerPeer::drain(fd);
}

rt::Awaitable<void> exchange(std::uint16_t port) {
  auto client = co_await cache::nfs::RpcClient::connect(
      "127.0.0.1", port, cache::nfs::SourcePort::Any, cache::nfs::auth_unix_body(0, 0));
  TARN_FUZZ_CHECK(client.has_value());
  auto& c = **client;
  const char args[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  // Three calls in flight with different reply limits; their replies taken out of order.
  std::uint32_t xids[3] = {};
  const std::size_t limits[3] = {64, 1 << 20, 512};
  for (int i = 0; i < 3; ++i) {
    auto x = co_await c.send(cache::nfs::kNfsProgram, 3, 1, {args, sizeof args}, limits[i]);
    if (!x) co_return;
    xids[i] = *x;
  }
  for (int i : {1, 0, 2}) {
    auto r = co_await c.reply(xids[i]);
    if (r) {
      TARN_FUZZ_CHECK(r->result <= r->record.size());
      TARN_FUZZ_CHECK(r->record.size() <= limits[i]);
    } else {
      TARN_FUZZ_CHECK(!r.error().empty());
    }
  }
  c.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* runtime = new rt::Runtime(1, 1);
  static auto* peer = new fuzz::AnswerPeer(answer_rpc);
  {
    std::lock_guard lock(rpc_input_mutex);
    input.assign(fuzz::as_text(data, size));
  }
  runtime->block_on(exchange(peer->port()));
  return 0;
}
