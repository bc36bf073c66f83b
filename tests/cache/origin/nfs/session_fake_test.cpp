// The origin client against a scripted server: time limits, refusals, transfer sizes,
// credentials and source ports, paging faults, exact reads, oversized replies.
#include <gtest/gtest.h>

#include "cache/origin/check.hpp"
#include "cache/origin/nfs/session.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/origin/nfs/xdr.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/fake_rpc_server.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

using namespace std::chrono_literals;
using test::FakeRpcCall;
using test::FakeRpcReply;
using test::FakeRpcServer;

// Limits scaled down, for the tests whose server stays silent on purpose; the texts still
// name 20 s and 8 s. Only such a test's silent call may meet them: a limit this short also
// ends calls a loaded machine answers late.
NfsLimits fast_limits() {
  NfsLimits l;
  l.call = 300ms;
  l.mount_attempt = 400ms;
  l.unmount = 100ms;
  return l;
}

// Wrapped in an optional so it fits both a hook's return and a table's reply field. An empty
// optional means something else to a hook: the call goes on to the server's ordinary answer.
std::optional<FakeRpcReply> silent() {
  FakeRpcReply r;
  r.kind = FakeRpcReply::Kind::Silent;
  return r;
}

// T is deduced from the coroutine's result type, so a test passes its coroutine and gets back an
// expected to check. Inside this namespace the name hides test::run, hence the qualified call.
template <class T>
OriginResult<T> run(rt::Awaitable<OriginResult<T>> aw) {
  return test::run(std::move(aw));
}

// Sessions to a server that answers keep the worker's own limits, which only bound a hang.
rt::Awaitable<OriginResult<NfsOriginSession>> open(manifest::SharedOrigin::Nfs o,
                                                   NfsLimits limits = {}) {
  // The origin is taken by value and so lives in this coroutine's frame until the opening has
  // finished, whatever the caller does with its own copy.
  co_return co_await open_nfs_origin(std::move(o), limits);
}

// Opens and closes a session (sessions never outlive the runtime of one test step).
struct Opened {
  // Held by value, so that a test can compare the root after the session is closed.
  NfsHandle root;
  std::uint32_t read_size = 0;
  std::uint32_t write_size = 0;
};
// A failed opening returns its error at once, since there is no session to close. On success the
// three values are copied out before the close, and nothing returned refers to the session.
rt::Awaitable<OriginResult<Opened>> open_close(manifest::SharedOrigin::Nfs o,
                                               NfsLimits limits = {}) {
  auto s = co_await open(std::move(o), limits);
  if (!s) co_return std::unexpected(s.error());
  Opened out{s->root, s->read_size, s->write_size};
  co_await close_nfs_origin(*s);
  co_return out;
}

// Checks the bytes of the AUTH_SYS credential (flavor 1) on each recorded call, and that the calls
// come from reserved ports. The uid and gid set on the origin must reappear in the credential.
TEST(NfsOriginFake, SendsTheTarnCredentialAndAReservedSourcePortFirst) {
  FakeRpcServer server;
  auto origin = server.origin();
  origin.uid = 1000;
  origin.gid = 100;
  // The lambda's captures live in the closure object, not in the coroutine frame. That temporary
  // lasts until the end of this full expression, so the coroutine must also be run to its end
  // here; storing the awaitable and running it later would leave the captures dangling.
  auto r = run([&]() -> rt::Awaitable<OriginResult<int>> {
    auto s = co_await open(origin);
    if (!s) co_return std::unexpected(s.error());
    co_await close_nfs_origin(*s);
    co_return 0;
  }());
  ASSERT_TRUE(r) << r.error().text;
  auto calls = server.calls();
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(calls.empty());
  // XDR layout, big-endian in units of four bytes: stamp, name length 15, the 15 name bytes plus
  // one zero to reach 16, uid, gid, and a group count of zero, 36 bytes together. Uid 1000 is 3 *
  // 256 + 232, hence 0x03 0xe8; the cast is there because 0xe8 does not fit a signed char and
  // would be a narrowing error in braces.
  const std::vector<char> expected = {0x74, 0x61, 0x72, 0x6e,  // stamp "tarn"
                                      0,    0,    0,    15,
                                      't',  'a',  'r',  'n',
                                      'w',  'e',  'l',  'l',
                                      '-',  'w',  'o',  'r',
                                      'k',  'e',  'r',  0,  // machine name, padded
                                      0,    0,    0x03, static_cast<char>(0xe8),  // uid 1000
                                      0,    0,    0,    100,                      // gid 100
                                      0,    0,    0,    0};                       // no groups
  for (const auto& c : calls) {
    EXPECT_EQ(c.cred_flavor, 1u);
    EXPECT_EQ(c.credential, expected);
    EXPECT_GE(c.source_port, 300);
    EXPECT_LE(c.source_port, 1023);
  }
  // Program 100005 is MOUNT and 100003 is NFS; count takes the program and then the procedure. A
  // single MNT shows that the first attempt was enough.
  EXPECT_EQ(server.count(100005, 1), 1u);  // MNT
  EXPECT_EQ(server.count(100005, 3), 1u);  // UMNT on close
}

// The server turns away connections from ports below 1024, so the first attempt fails before a
// call is read. The client must then get through from an ordinary port.
TEST(NfsOriginFake, MountsOnTheSecondAttemptWhenReservedPortsAreRefused) {
  FakeRpcServer server;
  server.set_refuse_reserved_ports(true);
  auto r = run(open_close(server.origin()));
  ASSERT_TRUE(r) << r.error().text;
  auto calls = server.calls();
  // One entry for the refused connection and at least one real call; front() below also needs a
  // list that is not empty.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().program, 0u);  // refused connection
  EXPECT_GE(calls.front().source_port, 300);
  EXPECT_LE(calls.front().source_port, 1023);
  for (const auto& c : calls) {
    // Entries with program 0 are refused connections, which may carry reserved ports. The calls
    // that did reach the server must come from port 1024 or above.
    if (c.program != 0) {
      EXPECT_GE(c.source_port, 1024);
    }
  }
}

// Three ways for MNT to fail: no answer, a refusal by the RPC layer, and a refusal by the mount
// service itself. Each must lead to a second attempt and end in one exact text.
TEST(NfsOriginFake, MountFailuresAreReportedFromTheSecondAttempt) {
  struct Case {
    const char* name;
    std::optional<FakeRpcReply> reply;
    std::string text;
  };
  FakeRpcReply prog_unavail;
  prog_unavail.kind = FakeRpcReply::Kind::Refuse;
  // An accept status of 1 is PROG_UNAVAIL in ONC RPC: the server runs, but not this program.
  prog_unavail.accept_stat = 1;
  FakeRpcReply mnt_acces;
  // encode_raw passes the encoder stream as void*, so the callback casts it back to ZDR* and
  // reports whether encoding succeeded. The body is then a well-formed MNT result that carries an
  // error status.
  mnt_acces.body = FakeRpcServer::encode_raw([](void* z) {
    mountres3 m{};
    m.fhs_status = MNT3ERR_ACCES;
    return zdr_mountres3(static_cast<ZDR*>(z), &m) != 0;
  });
  // Expected after PROG_UNAVAIL alone. A server that answers MNT3ERR_ACCES does offer the service,
  // so its text must come without the hint.
  const std::string hint =
      " (the server offers no NFSv3 service — it may be NFSv4-only; declare an "
      "already-mounted path instead)";
  for (const Case& c : std::initializer_list<Case>{
           {"silence", silent(), "nfs origin: nfs://127.0.0.1/export did not answer after 8s"},
           {"prog_unavail", prog_unavail,
            "nfs origin: mount nfs://127.0.0.1/export failed: RPC error: PROG_UNAVAIL (program "
            "100005 version 3)" +
                hint},
           {"mnt_acces", mnt_acces,
            "nfs origin: mount nfs://127.0.0.1/export failed: MNT3ERR_ACCES"}}) {
    SCOPED_TRACE(c.name);
    FakeRpcServer server;
    // Replaces the answer to MNT (procedure 1) and leaves other calls to the server. The reference
    // to c is good for as long as the server lives, because the server is destroyed at the end of
    // each iteration.
    server.set_hook([&](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
      if (call.program == 100005 && call.procedure == 1) return c.reply;
      return std::nullopt;
    });
    // The two cases that get an answer keep the ordinary limits, so a slow machine cannot turn
    // their expected text into a timeout.
    const bool silence = c.reply && c.reply->kind == FakeRpcReply::Kind::Silent;
    auto r = run(open_close(server.origin(), silence ? fast_limits() : NfsLimits{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(server.count(100005, 1), 2u);  // both attempts
  }
}

// The read and write sizes come from the server's FSINFO limits. A limit of 0 or none at all gives
// 256 KiB (262144), 4 MiB is cut to 1 MiB (1048576), and 64 KiB is taken as it is.
TEST(NfsOriginFake, TransferSizesFollowFsinfo) {
  struct Case {
    std::optional<std::uint32_t> rtmax;
    std::uint32_t read_size;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0, 262144}, {4194304, 1048576}, {65536, 65536}, {std::nullopt, 262144}}) {
    // 12345 is just a label for the case without a value; it is not sent to the server.
    SCOPED_TRACE(c.rtmax.value_or(12345));
    FakeRpcServer server;
    // Both limits get the same value, which is why the write size below is compared with
    // c.read_size.
    server.set_fsinfo(c.rtmax, c.rtmax);
    auto s = run(open_close(server.origin()));
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->read_size, c.read_size);
    EXPECT_EQ(s->write_size, c.read_size);
  }
}

// One lookup is left unanswered and must end in a timeout; the same lookup on the same session
// must then succeed, so a timeout may not spoil the session for later calls.
TEST(NfsOriginFake, ACallWithoutAnswerTimesOutAndLeavesTheSessionUsable) {
  FakeRpcServer server;
  server.add_file(0, "f", "x");
  // Atomic because the coroutine changes it while the server's hook reads it.
  std::atomic<bool> quiet{true};
  server.set_hook([&](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
    if (call.program == 100003 && call.procedure == 3 && quiet) return silent();
    return std::nullopt;
  });
  auto r = run([&]() -> rt::Awaitable<OriginResult<bool>> {
    auto s = co_await open(server.origin());
    if (!s) co_return std::unexpected(s.error());
    // Lowered after the opening, so that mounting still runs under the ordinary limits and only
    // the silent lookup meets the short one.
    s->limits.call = fast_limits().call;
    auto first = co_await nfs_lookup(*s, s->root, "f");
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().text, "nfs origin lookup: no answer after 20s");
    }
    // Both the limit and the server's behaviour are put back before the second lookup; with 300 ms
    // still in force, a late answer on a busy machine would fail the test.
    s->limits.call = NfsLimits{}.call;
    quiet = false;
    auto second = co_await nfs_lookup(*s, s->root, "f");
    if (!second) co_return std::unexpected(second.error());
    // A lookup has three outcomes: an error, an empty optional for a name that is absent, and an
    // entry. Returning has_value() tells the last two apart.
    co_return second->has_value();
  }());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(*r);
}

// LOOKUP (3), READDIRPLUS (17) and READ (6) each answer with a different error status, while
// mounting and the other calls work normally. The operations must turn the status into its
// protocol name.
TEST(NfsOriginFake, StatusesAreNamedInTheOperationsTexts) {
  FakeRpcServer server;
  server.set_hook([&](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
    if (call.program != 100003) return std::nullopt;
    FakeRpcReply r;
    if (call.procedure == 3) {
      r.body = FakeRpcServer::encode_raw([](void* z) {
        LOOKUP3res v{};
        v.status = NFS3ERR_ACCES;
        return zdr_LOOKUP3res(static_cast<ZDR*>(z), &v) != 0;
      });
      return r;
    }
    if (call.procedure == 17) {
      r.body = FakeRpcServer::encode_raw([](void* z) {
        READDIRPLUS3res v{};
        v.status = NFS3ERR_JUKEBOX;
        return zdr_READDIRPLUS3res(static_cast<ZDR*>(z), &v) != 0;
      });
      return r;
    }
    if (call.procedure == 6) {
      r.body = FakeRpcServer::encode_raw([](void* z) {
        READ3res v{};
        v.status = NFS3ERR_IO;
        return zdr_READ3res(static_cast<ZDR*>(z), &v) != 0;
      });
      return r;
    }
    return std::nullopt;
  });
  auto r = run([&]() -> rt::Awaitable<OriginResult<std::vector<std::string>>> {
    auto s = co_await open(server.origin());
    if (!s) co_return std::unexpected(s.error());
    // The texts are collected instead of stopping at the first error, so one comparison covers the
    // four operations. An operation that wrongly succeeds shows up as "ok".
    std::vector<std::string> texts;
    auto l = co_await nfs_lookup(*s, s->root, "models--x");
    texts.push_back(l ? "ok" : l.error().text);
    auto d = co_await nfs_list_dir(*s, s->root);
    texts.push_back(d ? "ok" : d.error().text);
    // The root directory's handle will do for both reads, since the hook answers READ without
    // looking at the handle.
    auto h = co_await nfs_read_head(*s, s->root, 4096);
    texts.push_back(h ? "ok" : h.error().text);
    auto e = co_await nfs_read_exact(*s, s->root, 0, 10);
    texts.push_back(e ? "ok" : e.error().text);
    co_return texts;
  }());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(
      *r, (std::vector<std::string>{"nfs origin lookup models--x: NFS3ERR_ACCES",
                                    "nfs origin readdir: NFS3ERR_JUKEBOX",
                                    "nfs origin read: NFS3ERR_IO", "nfs origin read: NFS3ERR_IO"}));
}

// A server may put any word where a status or a file type belongs; such words are carried as
// numbers, never loaded as values of the protocol's enumerations.
TEST(NfsOriginFake, StatusAndTypeWordsOutsideTheProtocolAreCarriedAsNumbers) {
  // A want starting with NFS3ERR_ tests the status word, the others the type word. 0x80000046 must
  // print as the unsigned 2147483718, not as a negative number. Type words outside the protocol
  // come out as kind 0, and the size of 7 must still be read correctly after them.
  struct Case {
    std::uint32_t status;
    std::uint32_t type;
    std::string want;
  } cases[] = {
      {32838, 1, "NFS3ERR_32838"},      {0x80000046, 1, "NFS3ERR_2147483718"},
      {0, 0x10001, "kind 0 size 7"},  // wrapping to 8 bits would read as a regular file
      {0, 0xffffffff, "kind 0 size 7"}, {0, 2, "kind 2 size 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    FakeRpcServer server;
    server.set_hook([&](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
      if (call.program != 100003 || call.procedure != 1) return std::nullopt;
      FakeRpcReply r;
      // A valid reply is encoded first and then patched byte by byte, because the odd words must
      // not be stored in the enumeration fields of the result struct.
      r.body = FakeRpcServer::encode_raw([](void* z) {
        GETATTR3res v{};
        v.status = NFS3_OK;
        v.GETATTR3res_u.resok.obj_attributes.type = NF3REG;
        v.GETATTR3res_u.resok.obj_attributes.size = 7;
        return zdr_GETATTR3res(static_cast<ZDR*>(z), &v) != 0;
      });
      // The status is the body's first word and the file type its second.
      auto put = [&](std::size_t at, std::uint32_t word) {
        // Writes the word big-endian, as XDR wants it. For 0x10001 at offset 4, bytes 4 to 7
        // become 00 01 00 01.
        for (int i = 0; i < 4; ++i) r.body[at + i] = static_cast<char>(word >> (24 - 8 * i));
      };
      put(0, c.status);
      if (c.status == 0) {
        put(4, c.type);
      } else {
        // A GETATTR result with an error status has no attributes after it, so the reply ends with
        // the four status bytes.
        r.body.resize(4);
      }
      return r;
    });
    auto r = run([&]() -> rt::Awaitable<OriginResult<std::string>> {
      auto s = co_await open(server.origin());
      if (!s) co_return std::unexpected(s.error());
      auto a = co_await nfs_getattr(*s, s->root);
      co_await close_nfs_origin(*s);
      if (!a) co_return std::unexpected(a.error());
      // Two levels of failure: the outer result fails when the call itself failed, the inner one
      // holds a status that the server answered with. Here the inner status is what is tested, so
      // it is returned as a value.
      if (!*a) co_return nfs3_status_name(a->error());
      co_return fmt::format("kind {} size {}", (**a).kind, (**a).size);
    }());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.want);
  }
}

// A reply cut inside an 8-byte verifier: the decoder copies such fields without looking at
// the end of the record, so it reads room past the record and the decode must still fail.
TEST(NfsOriginFake, AReplyCutInsideAVerifierIsGarbage) {
  FakeRpcServer server;
  server.set_hook([&](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
    if (call.program != 100003) return std::nullopt;
    FakeRpcReply r;
    if (call.procedure == 17) {
      // NFS3_OK, no directory attributes, then the cookie verifier's first half.
      r.body.assign(12, '\0');
      return r;
    }
    if (call.procedure == 7) {
      r.body = FakeRpcServer::encode_raw([](void* z) {
        WRITE3res v{};
        v.status = NFS3_OK;
        // Agrees with the three bytes written below, so the missing half of the verifier is what
        // remains wrong with this reply.
        v.WRITE3res_u.resok.count = 3;
        v.WRITE3res_u.resok.committed = FILE_SYNC;
        return zdr_WRITE3res(static_cast<ZDR*>(z), &v) != 0;
      });
      r.body.resize(r.body.size() - 4);  // the write verifier ends the result
      return r;
    }
    return std::nullopt;
  });
  auto r = run([&]() -> rt::Awaitable<OriginResult<std::vector<std::string>>> {
    auto s = co_await open(server.origin());
    if (!s) co_return std::unexpected(s.error());
    std::vector<std::string> texts;
    auto d = co_await nfs_list_dir(*s, s->root);
    texts.push_back(d ? "ok" : d.error().text);
    const std::string bytes = "abc";
    auto w = co_await nfs_write(*s, s->root, 0, bytes, "write");
    texts.push_back(w ? "ok" : w.error().text);
    co_await close_nfs_origin(*s);
    co_return texts;
  }());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (std::vector<std::string>{"nfs origin readdirplus: garbage reply",
                                          "nfs origin write: garbage reply"}));
}

// Reads a 1 MiB file through a 256 KiB read size, then tries a read of length zero and one that
// runs past the end. An exact read must deliver the full length or fail.
TEST(NfsOriginFake, ExactReadsUseReadSizeAndRefuseAShortFile) {
  FakeRpcServer server;
  server.set_fsinfo(262144, 262144);
  std::string data(1 << 20, '\0');
  // Neighbouring bytes differ and the values wrap at 256: byte 1 is 7, byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  int file = server.add_file(0, "blob", data);
  (void)file;
  struct Out {
    std::vector<char> whole;
    std::size_t reads_whole = 0;
    std::size_t reads_empty = 0;
    std::string past_end;
  };
  auto r = run([&]() -> rt::Awaitable<OriginResult<Out>> {
    auto s = co_await open(server.origin());
    if (!s) co_return std::unexpected(s.error());
    auto f = co_await nfs_lookup(*s, s->root, "blob");
    if (!f || !*f) co_return std::unexpected(OriginError{"lookup failed"});
    Out out;
    // Calls are counted as differences around each read, so READs sent earlier do not matter.
    auto before = server.count(100003, 6);
    auto whole = co_await nfs_read_exact(*s, (*f)->handle, 0, 1 << 20);
    if (!whole) co_return std::unexpected(whole.error());
    out.whole = *whole;
    out.reads_whole = server.count(100003, 6) - before;
    before = server.count(100003, 6);
    // A length of zero must succeed with no bytes and without sending a READ.
    auto empty = co_await nfs_read_exact(*s, (*f)->handle, 5, 0);
    EXPECT_TRUE(empty && empty->empty());
    out.reads_empty = server.count(100003, 6) - before;
    // Starts at 1048566 and asks for 20 bytes where 10 are left. The ten bytes must not be
    // returned as a short result.
    auto past = co_await nfs_read_exact(*s, (*f)->handle, (1 << 20) - 10, 20);
    out.past_end = past ? "read" : past.error().text;
    co_await close_nfs_origin(*s);
    co_return out;
  }());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(std::string(r->whole.begin(), r->whole.end()), data);
  // 1048576 / 262144 = 4 READ calls.
  EXPECT_EQ(r->reads_whole, 4u);
  EXPECT_EQ(r->reads_empty, 0u);
  EXPECT_EQ(r->past_end, "origin file ended before the planned size");
}

TEST(NfsOriginFake, AnOversizedReplyFailsTheCallAndTheNextCallStillWorks) {
  FakeRpcServer server;
  server.add_file(0, "f", "abc");
  std::atomic<bool> huge{true};
  server.set_hook([&](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
    if (call.program == 100003 && call.procedure == 6 && huge) {
      FakeRpcReply r;
      // 200 KiB is 204800 bytes, well over the 16 + 65536 = 65552 that a read of 16 bytes may
      // bring back.
      r.body.assign(200 * 1024, 'x');  // count 16 + 64 KiB allowed
      return r;
    }
    return std::nullopt;
  });
  auto r = run([&]() -> rt::Awaitable<OriginResult<std::string>> {
    auto s = co_await open(server.origin());
    if (!s) co_return std::unexpected(s.error());
    auto f = co_await nfs_lookup(*s, s->root, "f");
    if (!f || !*f) co_return std::unexpected(OriginError{"lookup failed"});
    auto big = co_await nfs_read_head(*s, (*f)->handle, 16);
    EXPECT_FALSE(big);
    if (!big) {
      // Only the beginning is compared, which leaves the number in the text open.
      EXPECT_TRUE(big.error().text.starts_with("nfs origin read: reply of more than"));
    }
    huge = false;
    // The same read on the same session, now answered normally. It asks for 16 bytes and gets the
    // file's 3: a head read accepts a short file, unlike nfs_read_exact.
    auto ok = co_await nfs_read_head(*s, (*f)->handle, 16);
    if (!ok) co_return std::unexpected(ok.error());
    co_return std::string(ok->begin(), ok->end());
  }());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "abc");
}

// In both cases the next request would start from the same cookie again, and a client that kept
// asking would loop without end. The listing must give up with an error.
TEST(NfsOriginFake, ListingFaults) {
  // An empty page that is not the last, and a page repeating the cookie it started from.
  for (bool repeat : {false, true}) {
    SCOPED_TRACE(repeat);
    FakeRpcServer server;
    server.add_file(0, "a", "1");
    server.set_hook([&](const FakeRpcCall& call) -> std::optional<FakeRpcReply> {
      if (call.program != 100003 || call.procedure != 17) return std::nullopt;
      FakeRpcReply r;
      r.body = FakeRpcServer::encode_raw([&](void* z) {
        READDIRPLUS3res v{};
        v.status = NFS3_OK;
        // Lives on the callback's stack, which is enough because the result is encoded before the
        // callback returns.
        entryplus3 e{};
        // The generated struct wants a char*; encoding just reads the name.
        e.name = const_cast<char*>("a");
        e.cookie = 0;  // the cookie the listing started from
        v.READDIRPLUS3res_u.resok.reply.entries = repeat ? &e : nullptr;
        v.READDIRPLUS3res_u.resok.reply.eof = 0;
        return zdr_READDIRPLUS3res(static_cast<ZDR*>(z), &v) != 0;
      });
      return r;
    });
    auto r = run([&]() -> rt::Awaitable<OriginResult<std::size_t>> {
      auto s = co_await open(server.origin());
      if (!s) co_return std::unexpected(s.error());
      auto d = co_await nfs_list_dir(*s, s->root);
      if (!d) co_return std::unexpected(d.error());
      co_return d->size();
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "nfs origin readdir: server made no progress");
  }
}

TEST(NfsOriginFake, RepoWalkSkipsOddEntriesAndRequiresHandles) {
  FakeRpcServer server;
  int repo = server.add_dir(0, "repo");
  server.add_file(repo, "a.bin", "12345");
  test::FakeNode fifo;
  // Type 7 is a FIFO in NFSv3. The walk must pass over it without an error and without listing it.
  fifo.kind = 7;
  server.add(repo, "pipe", fifo);
  int sub = server.add_dir(repo, "sub");
  server.add_link(sub, "l", "../a.bin");
  // The node holds two bytes of data, yet size 0 is expected below: the size comes from the
  // attributes, and the walk does not read the file to find it.
  test::FakeNode no_attrs;
  no_attrs.send_attributes = false;
  no_attrs.data = "zz";
  server.add(sub, "plain", no_attrs);
  // Named and used twice, so the closure outlives both runs. Each run opens its own session and
  // starts with an empty tree.
  auto walk = [&]() -> rt::Awaitable<OriginResult<OriginRepoTree>> {
    auto s = co_await open(server.origin("repo"));
    if (!s) co_return std::unexpected(s.error());
    OriginRepoTree tree;
    auto r = co_await walk_nfs_repo(*s, s->root, "", tree, 0);
    if (!r) co_return std::unexpected(r.error());
    co_return tree;
  };
  auto tree = run(walk());
  ASSERT_TRUE(tree) << tree.error().text;
  EXPECT_EQ(tree->dirs, std::vector<std::string>{"sub"});
  ASSERT_EQ(tree->files.size(), 2u);
  EXPECT_EQ(tree->files[0].path, "a.bin");
  EXPECT_EQ(tree->files[0].size, 5u);
  EXPECT_EQ(tree->files[1].path, "sub/plain");  // no attributes: a regular file of size 0
  EXPECT_EQ(tree->files[1].size, 0u);
  ASSERT_EQ(tree->links.size(), 1u);
  EXPECT_EQ(tree->links[0].path, "sub/l");
  // The target is reported as stored, not resolved against the link's directory.
  EXPECT_EQ(tree->links[0].target, "../a.bin");

  // Without a handle the walk cannot enter the directory. Skipping it would give a tree that looks
  // complete, so the whole walk must fail.
  server.node(sub).send_handle = false;
  auto broken = run(walk());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "nfs origin: server returned no dir handle");
}

TEST(NfsOriginFake, NamesThatAreNotOnePlainComponentNeverReachAResult) {
  // Walks join names into paths that staging later makes local: a server sending these
  // would place files anywhere.
  FakeRpcServer server;
  const std::string rev(40, 'a');
  const int repo = server.add_dir(server.add_dir(0, "hub"), "models--a--b");
  server.add_file(server.add_dir(repo, "refs"), "main", rev);
  // The snapshot directory bears the revision that refs/main contains, which is how the listing
  // gets from the repository name "a/b" to these files.
  const int snapshot = server.add_dir(server.add_dir(repo, "snapshots"), rev);
  const std::vector<std::string> hostile = {
      "../../../../etc/cron.d/evil", "../x", ".", "..", "a/b", ""};
  for (const auto& name : hostile) server.add_file(snapshot, name, "x");
  server.add_file(snapshot, "ok", "12");
  const int sub = server.add_dir(snapshot, "sub");
  // The same names one level down, so the check must also hold in nested directories.
  for (const auto& name : hostile) server.add_file(sub, name, "y");
  server.add_file(sub, "fine", "123");
  test::TempDir tmp;
  // Set up before the walk, whose warning is counted below.
  test::LogCapture log(tmp);

  auto listed =
      run(list_origin_snapshot(manifest::SharedOrigin{server.origin()}, "a/b", NfsLimits{}));
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_TRUE(*listed);
  using Files = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ((*listed)->files, (Files{{"ok", 2}, {"sub/fine", 3}}));
  // Twelve entries are dropped, six in each of two directories, but the log gets a single line.
  EXPECT_EQ(log.count("whose names are not plain"), 1u) << "one warning for the walk";

  // The repository walk is a separate path from the snapshot listing above and must drop the same
  // names.
  auto walk = [&]() -> rt::Awaitable<OriginResult<OriginRepoTree>> {
    auto s = co_await open(server.origin("hub/models--a--b"));
    if (!s) co_return std::unexpected(s.error());
    OriginRepoTree tree;
    auto r = co_await walk_nfs_repo(*s, s->root, "", tree, 0);
    co_await close_nfs_origin(*s);
    if (!r) co_return std::unexpected(r.error());
    co_return tree;
  };
  auto tree = run(walk());
  ASSERT_TRUE(tree) << tree.error().text;
  std::vector<std::string> files;
  for (const auto& f : tree->files) files.push_back(f.path);
  EXPECT_EQ(files, (std::vector<std::string>{"refs/main", "snapshots/" + rev + "/ok",
                                             "snapshots/" + rev + "/sub/fine"}));
  EXPECT_EQ(tree->dirs, (std::vector<std::string>{"refs", "snapshots", "snapshots/" + rev,
                                                  "snapshots/" + rev + "/sub"}));
}

TEST(NfsOriginFake, SubpathComponentsMustBeDirectories) {
  FakeRpcServer server;
  int a = server.add_dir(0, "a");
  server.add_file(a, "b", "file");
  // Empty components are ignored, so a subpath of nothing but slashes stands for the export's
  // root, whose handle in this server is "h0".
  for (const char* sub : {"", "/", "//"}) {
    auto s = run(open_close(server.origin(sub)));
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->root, NfsHandle({'h', '0'}));
  }
  // "b" exists but is a file, and is reported like a missing name. The URL in the text keeps the
  // doubled slash and loses the trailing one.
  auto s = run(open_close(server.origin("a//b/")));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text,
            "nfs origin: subpath component \"b\" not found under nfs://127.0.0.1/export/a//b");
  auto missing = run(open_close(server.origin("nope")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "nfs origin: subpath component \"nope\" not found under nfs://127.0.0.1/export/nope");
}

TEST(NfsOriginText, DisplayUrlsAndNames) {
  manifest::SharedOrigin::Nfs n;
  n.host = "nas1";
  n.export_path = "/srv/models/";
  manifest::SharedOrigin o{n};
  EXPECT_EQ(o.display_url(), "nfs://nas1/srv/models");
  n.subpath = "/team/";
  o = manifest::SharedOrigin{n};
  EXPECT_EQ(o.display_url(), "nfs://nas1/srv/models/team");
  EXPECT_EQ(o.label(), "nfs://nas1/srv/models/team");
  n.subpath = "";
  // With an empty subpath nfs_origin_url keeps the export path's trailing slash, which display_url
  // dropped above.
  EXPECT_EQ(manifest::nfs_origin_url(n), "nfs://nas1/srv/models/");
  EXPECT_EQ(manifest::SharedOrigin{manifest::SharedOrigin::Path{"/mnt/o"}}.display_url(), "/mnt/o");

  EXPECT_EQ(nfs3_status_name(Nfs3Status{0}), "NFS3_OK");
  EXPECT_EQ(nfs3_status_name(Nfs3Status{13}), "NFS3ERR_ACCES");
  EXPECT_EQ(nfs3_status_name(Nfs3Status{10008}), "NFS3ERR_JUKEBOX");
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A three-byte sequence cut after two bytes yields one replacement character, not two.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace tarn::cache
