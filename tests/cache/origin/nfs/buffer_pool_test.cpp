// Reply buffers kept for reuse: what the pool keeps and hands out, and a READ reply received
// into a buffer taken from it, its data left where it arrived.
#include <gtest/gtest.h>

#include "cache/origin/nfs/buffer.hpp"
#include "cache/origin/nfs/rpc.hpp"
#include "cache/origin/nfs/session.hpp"
#include "support/nfs/fake_rpc_server.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::cache {
namespace {

nfs::ByteBuffer buffer_of(std::size_t capacity) {
  nfs::ByteBuffer b;
  b.reserve(capacity);
  b.push_back('x');
  return b;
}

TEST(ReplyByteBuffer, KeepsItsBytesAndRoomThroughGrowthClearAndMoves) {
  nfs::ByteBuffer b;
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 0u);
  b.append("abc", 3);
  b.push_back('d');
  b.reserve(1000);  // growth keeps what was there
  EXPECT_EQ(std::string(b.begin(), b.end()), "abcd");
  const char* room = b.data();
  b.resize(600);  // within the room: no new storage
  EXPECT_EQ(b.size(), 600u);
  EXPECT_EQ(b.data(), room);
  EXPECT_EQ(std::string(b.data(), 4), "abcd");
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), 1000u);
  const std::string text = "header and data";
  b.assign(text.data(), text.data() + text.size());
  EXPECT_EQ(b.data(), room);
  b.resize(1001);  // past the room: the bytes move with it
  EXPECT_GE(b.capacity(), 1001u);
  EXPECT_EQ(std::string(b.data(), text.size()), text);

  nfs::ByteBuffer moved(std::move(b));
  EXPECT_EQ(moved.size(), 1001u);
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_EQ(b.capacity(), 0u);
  nfs::ByteBuffer other;
  other.append("x", 1);
  other.swap(moved);
  EXPECT_EQ(other.size(), 1001u);
  EXPECT_EQ(std::string(moved.begin(), moved.end()), "x");
}

TEST(ReplyBufferPool, KeepsEmptiedBuffersUpToItsLimit) {
  nfs::BufferPool pool(2);
  EXPECT_EQ(pool.take().capacity(), 0u);  // nothing waits yet

  auto a = buffer_of(1000);
  const char* a_room = a.data();
  pool.give(std::move(a));
  pool.give(nfs::ByteBuffer{});  // no room: nothing to keep
  EXPECT_EQ(pool.waiting(), 1u);
  pool.give(buffer_of(2000));
  pool.give(buffer_of(3000));  // beyond the limit: freed
  EXPECT_EQ(pool.waiting(), 2u);

  auto second = pool.take();
  auto first = pool.take();
  EXPECT_TRUE(second.empty());
  EXPECT_GE(second.capacity(), 2000u);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.data(), a_room);
  EXPECT_EQ(pool.take().capacity(), 0u);
}

TEST(ReplyBufferPool, AReadReplyLandsInAPooledBufferAndStaysThere) {
  test::FakeRpcServer server;
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 5);
  server.add_file(0, "blob", data);
  auto pool = std::make_shared<nfs::BufferPool>(4);
  auto room = buffer_of(2 << 20);
  const char* pooled = room.data();  // a buffer keeps its storage when it moves
  pool->give(std::move(room));
  struct Out {
    NfsBytes bytes;
    std::size_t waiting_after = 0;
  };
  auto r = test::run([&]() -> rt::Awaitable<OriginResult<Out>> {
    auto s = co_await open_nfs_origin(server.origin());
    if (!s) co_return std::unexpected(s.error());
    auto f = co_await nfs_lookup(*s, s->root, "blob");
    if (!f || !*f) co_return std::unexpected(OriginError{"lookup failed"});
    s->client->set_buffer_pool(pool);
    auto range = co_await nfs_read_send(*s, (*f)->handle, 0, data.size());
    if (!range) co_return std::unexpected(range.error());
    auto bytes = co_await nfs_read_collect(*s, std::move(*range));
    co_await close_nfs_origin(*s);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return Out{std::move(*bytes), pool->waiting()};
  }());
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->bytes.pieces.size(), 1u);  // one READ of the server's 1 MiB read size
  const auto& piece = r->bytes.pieces[0];
  EXPECT_EQ(r->waiting_after, 0u);
  EXPECT_EQ(piece.record.data(), pooled);
  EXPECT_GT(piece.offset, 0u);  // past the RPC and READ headers
  const auto view = piece.bytes();
  EXPECT_EQ(std::string(view.begin(), view.end()), data);
  EXPECT_EQ(r->bytes.flatten(), std::vector<char>(data.begin(), data.end()));
}

}  // namespace
}  // namespace tarn::cache
