/*
 * Checks the core helpers one by one: the lock that remembers a failed holder, error texts with
 * their exit statuses, path, text and environment parsing, the JSON layer, and the opening of
 * files by path. Many tests walk a table of cases and put the current input in the failure
 * message, so one bad row can be found without a debugger. The tests share no fixture; those that
 * need files make their own temporary directory. Those that set environment variables change the
 * whole process, and so unset them before they end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/json_arena.hpp"
#include "core/util.hpp"
#include "support/temp_dir.hpp"

namespace tarn::core {
namespace {

// Poisoning hangs on how the guard dies: a normal release leaves the lock clean, while a release
// during stack unwinding marks it.
TEST(Guarded, GuardDestroyedDuringUnwindingPoisonsTheLock) {
  Guarded<int> g(1);
  // The temporary guard is released at the end of this statement, so the lock is free again for
  // the try block.
  EXPECT_FALSE(g.lock().poisoned());
  try {
    auto guard = g.lock();
    *guard = 2;
    // Thrown while guard is still in scope, so its destructor runs with the exception in flight,
    // after the value was already changed to 2.
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // A poisoned lock can still be taken. The flag only tells the new holder that the value may be
  // half updated; the 2 written before the throw is neither undone nor hidden.
  auto guard = g.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

TEST(Guarded, AMovedGuardKeepsWhatItSawAtLock) {
  for (const bool poisoned : {false, true}) {
    Guarded<int> g(1);
    // Sets the mark directly, with no exception needed, so both states run through the same move
    // below.
    if (poisoned) g.poison();
    auto first = g.lock();
    // The new guard must carry over the flag read at lock time along with access to the value; a
    // move that reset it would hide an earlier holder's failure.
    const auto moved = std::move(first);
    EXPECT_EQ(moved.poisoned(), poisoned);
    EXPECT_EQ(*moved, 1);
  }
}

// The texts are compared whole, so a change of wording fails here. A node lock held by another
// process is the one case that exits with 75; failing to take the lock for another reason, such as
// EACCES, exits with 1, so the two can be told apart by status alone.
TEST(WorkerError, Texts) {
  struct Case {
    WorkerError error;
    std::string text;
    int exit;
  };
  const Case cases[] = {
      {WorkerError::enroll_http(403, "denied"), "enroll HTTP 403: denied", 1},
      {WorkerError::config("enroll needs --controller wss://host:port"),
       "config: enroll needs --controller wss://host:port", 1},
      {WorkerError::node_lock_held("/run/lock/tarnwell-worker.lock"),
       "another tarnwell-worker process is already running (node lock: "
       "/run/lock/tarnwell-worker.lock)",
       75},
      {WorkerError::node_lock_failed("/run/lock/tarnwell-worker.lock", IoError::from_errno(EACCES)),
       "cannot acquire the tarnwell-worker node lock at /run/lock/tarnwell-worker.lock: "
       "Permission denied (os error 13)",
       1},
      {WorkerError::io(IoError::from_errno(ENOENT)), "io: No such file or directory (os error 2)",
       1},
      {WorkerError::pin_verification("x"), "pin verification failed: x", 1},
      {WorkerError::tls("x"), "tls: x", 1},
      {WorkerError::websocket("x"), "websocket: x", 1},
      {WorkerError::not_enrolled(),
       "not enrolled: run `tarnwell-worker enroll --controller <wss-url> --token "
       "<tarnenr1__...>` first",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.exit_status(), c.exit);
  }
}

// Dots matter only when they make up a whole component: "..a" and "b.." are ordinary names. Bytes
// outside ASCII are accepted too, and nullopt means there is no complaint.
TEST(CanonicalPath, AcceptsPlainComponents) {
  for (std::string_view p :
       {"a/b.txt", "models--x/snapshots/abc/config.json", "a", "..a/b..", "é/ü"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(check_canonical_relative_path(p, "path"), std::nullopt);
  }
}

TEST(CanonicalPath, RefusesWhatEscapesOrIsAmbiguous) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside "a\0b". As a plain C string it would end at "a", which is a
  // valid path, and the case would test nothing.
  for (const std::string& p :
       {""s, "/a"s, "a/"s, "a//b"s, "./a"s, "a/./b"s, "a/../b"s, ".."s, "."s, "a\\b"s, "a\0b"s}) {
    SCOPED_TRACE(p);
    // The second argument is the label put into the message, here "file".
    EXPECT_EQ(check_canonical_relative_path(p, "file"),
              "invalid file: expected a canonical relative path");
  }
}

TEST(Fnv1a, PublishedVectors) {
  // With no input byte nothing is mixed in, so the result is the 64-bit FNV offset basis itself.
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  // One byte is enough to tell FNV-1a, which xors before it multiplies, from FNV-1, which does it
  // the other way round.
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_hex("foobar"), "85944171f73967e8");
}

// A variable set to the empty string counts as unset; taken literally, it would give an empty
// directory path.
TEST(RuntimeDir, EmptyValueFallsBack) {
  ::setenv("TARN_RUNTIME_DIR", "", 1);
  EXPECT_EQ(runtime_dir(), "/run/tarnwell");
  ::setenv("TARN_RUNTIME_DIR", "/tmp/x", 1);
  EXPECT_EQ(runtime_dir(), "/tmp/x");
  ::unsetenv("TARN_RUNTIME_DIR");
  EXPECT_EQ(runtime_dir(), "/run/tarnwell");
}

// Anything that is not wholly a number from 0 to 65535 gives the fallback. 70000 must not wrap to
// 4464, and a leading space is refused although a leading plus is accepted. 0 is a real value and
// does not trigger the fallback.
TEST(EnvU16, Table) {
  struct Case {
    const char* value;
    std::uint16_t want;
  };
  for (const Case& c : {Case{"70000", 48700}, Case{"-1", 48700}, Case{" 5", 48700}, Case{"+5", 5},
                        Case{"0", 0}, Case{"65535", 65535}, Case{"", 48700}, Case{"+", 48700}}) {
    SCOPED_TRACE(c.value);
    ::setenv("TARN_TEST_PORT", c.value, 1);
    EXPECT_EQ(env_u16("TARN_TEST_PORT", 48700), c.want);
  }
  ::unsetenv("TARN_TEST_PORT");
}

TEST(Uuid, IsVersion4) {
  const std::string id = new_uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group, which holds the
  // version.
  EXPECT_EQ(id[14], '4');
  // Index 19 opens the fourth group. Its top two bits are fixed at binary 10, which leaves only 8,
  // 9, a or b as the digit.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, new_uuid_v4());
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("héllo"));
  // The byte ff occurs nowhere in UTF-8, and c3 on the next line is a lead byte whose continuation
  // is missing.
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
TEST(Utf8, TrimUnicodeRemovesEveryWhiteSpaceAroundTheText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming goes by code point, not by byte: U+0085 is written c2 85 and is removed, while a lone
  // 85 or a0 is malformed and stays. The literal with \x85 is split in two because a hex escape
  // takes every hex digit that follows, so "\x85a" would be read as one escape.
  const std::vector<Case> cases = {
      {" a/b ", "a/b"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"\u3000\u00a0a/b\u2003\u2028\u0085", "a/b"},  // ideographic, no-break, em, line sep, NEL
      {"\u1680\u202f\u205f\u2029", ""},
      {"a\u3000b", "a\u3000b"},            // inside the text it stays
      {"\u200ba\u200b", "\u200ba\u200b"},  // a zero-width space is not white space
      {"\x85"
       "a\xa0",
       "\x85"
       "a\xa0"},  // malformed bytes are kept
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
  }
}

TEST(JsonIntegers, OnlyNumbersWrittenAsIntegersAreIntegers) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> u;
    std::optional<std::int64_t> i;
  };
  // How the number is written decides, not its value: 5.0 and 5e0 equal 5 but are refused. The two
  // readers differ only by range: -5 fits just the signed one, and the largest 64-bit value just
  // the unsigned one.
  for (const Case& c :
       std::initializer_list<Case>{{"5", 5u, 5},
                                   {"-5", std::nullopt, -5},
                                   {"18446744073709551615", UINT64_MAX, std::nullopt},
                                   {"5.0", std::nullopt, std::nullopt},
                                   {"5e0", std::nullopt, std::nullopt},
                                   {"5.5", std::nullopt, std::nullopt},
                                   {"\"5\"", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.text);
    // Boost stores 5 as a signed integer and uses the unsigned kind only for values above the
    // signed range, so as_u64 has to accept both kinds.
    const json::Value v = boost::json::parse(c.text);
    EXPECT_EQ(json::as_u64(v), c.u);
    EXPECT_EQ(json::as_i64(v), c.i);
  }
}

// A number past the double range parsed to an infinity, which the writer then printed as
// "Infinity": a controller's 2e308 came back out as text no reader takes. It is refused
// wherever it stands, also when a later duplicate member replaces it, so a document parses
// only if each of its members' values does on its own.
TEST(JsonParse, RefusesNumbersBeyondTheDoubleRange) {
  // -1.7976931348623159e308 lies just past the largest finite double, 1.7976931348623157e308, by
  // enough to round to infinity. It is also replaced by a later "q", which must not save the
  // document.
  for (std::string_view text :
       {"2e308", "[1,-2e308]", "{\"a\":{\"b\":[1e99999]}}", "{\"p\":2e308,\"p\":1}",
        "{\"p\":{\"q\":-1.7976931348623159e308,\"q\":0}}"}) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "exponent overflow");
  }
  // The largest finite double passes, and a number too small for a double, such as 1e-400, is no
  // overflow and is not refused.
  for (std::string_view text :
       {"1.7976931348623157e308", "[-1e308,1e-400,0]", "{\"p\":-1e-400,\"p\":1}"}) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(json::parse(json::write(*v)).value(), *v);
  }
}

// A document read and dropped at once can be built in a buffer of the caller's own: every
// value, nested ones included, comes from it, and a value moved out to the default heap
// owns its memory and reads the same after the buffer is gone.
TEST(JsonParse, BuildsTheValueInTheStorageItIsGiven) {
  const std::string_view text = R"({"type":"cmd:x","payload":{"names":["a","bb"],"n":{"k":1.5}}})";
  // Declared outside the block so that it outlives the buffer and the arena; as a default-built
  // value it uses the default heap.
  json::Value kept;
  {
    // The order of declaration matters: v is destroyed first, then the arena, then the bytes they
    // both use.
    std::array<unsigned char, 512> room;
    json::bj::monotonic_resource arena(room.data(), room.size());
    auto v = json::parse_in(&arena, text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->storage().get(), &arena);
    const json::Value& payload = v->at("payload");
    EXPECT_EQ(payload.storage().get(), &arena);
    EXPECT_EQ(payload.at("names").storage().get(), &arena);
    // A Boost.JSON value keeps its storage for life, so a move between different storages is
    // really a deep copy. That is why kept may be read after the arena is gone.
    kept = std::move(v->as_object()["payload"]);
    EXPECT_EQ(kept.storage().get(), json::bj::storage_ptr().get());
  }
  EXPECT_EQ(json::write(kept), R"({"names":["a","bb"],"n":{"k":1.5}})");
  // Without a storage the default heap is used, as before.
  EXPECT_EQ(json::parse(text)->storage().get(), json::bj::storage_ptr().get());
}

// The dispatcher reads a frame's top level once: names decoded, values as written (nested
// objects, strings holding brackets or quotes, white space between the tokens).
TEST(JsonMemberReader, ReadsEachTopLevelMemberInOrderWithItsTextAsWritten) {
  using Members = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view text;
    Members members;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a":1,"b":{"a":[1,{"c":"}"}]},"a":"x\"]"})",
            {{"a", "1"}, {"b", R"({"a":[1,{"c":"}"}]})"}, {"a", R"("x\"]")"}}},
           {" { \"t\" : true ,\n\"\\u0074\":null\t}", {{"t", "true"}, {"t", "null"}}},
           {R"({"k":-1.5e3,"e":[]})", {{"k", "-1.5e3"}, {"e", "[]"}}},
           {"{}", {}},
           {"[1,2]", {}},
           {R"("text")", {}},
       }) {
    SCOPED_TRACE(c.text);
    // The reader is exercised only on texts the full parser accepts, so this settles that first.
    ASSERT_TRUE(json::parse(c.text).has_value());
    Members got;
    json::MemberReader members(c.text);
    while (auto m = members.next()) got.emplace_back(m->name, m->text);
    EXPECT_EQ(got, c.members);
    // Asking again after the end still gives nothing.
    EXPECT_FALSE(members.next());
    // member_text is the first member of the name.
    for (auto m = c.members.rbegin(); m != c.members.rend(); ++m) {
      // For the first text, both entries named "a" must look up "1", not the later string.
      const auto first = std::find_if(c.members.begin(), c.members.end(),
                                      [&](const auto& e) { return e.first == m->first; });
      EXPECT_EQ(json::member_text(c.text, m->first), first->second);
    }
  }
}

// The parser's own conversion was a unit in the last place off for many large and small
// numbers, so a double the worker wrote came back as another one.
TEST(JsonParse, ReadsBackEveryDoubleTheWriterWrites) {
  struct Case {
    std::string_view text;
    double value;
  };
  // The long literal has over a hundred digits before its point and must round to the same double
  // as its short form.
  for (const Case& c : std::initializer_list<Case>{
           {"1.5555555555555757e121", 1.5555555555555757e121},
           {"15555555555555755555155555555555555555555555555555555555555555555555555555555555555"
            "555555555555555555555555555555555555555.5",
            1.5555555555555757e121},
           {"5.409760742964738e124", 5.409760742964738e124},
           {"1.3927926388013963e-143", 1.3927926388013963e-143},
           {"-1.8088101387491814e-140", -1.8088101387491814e-140},
           {"0.1", 0.1}}) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->is_double());
    // An exact comparison on purpose: a tolerance would let through a result that is off by one
    // unit in the last place.
    EXPECT_EQ(v->get_double(), c.value);
    EXPECT_EQ(json::parse(json::write(*v)).value(), *v);
  }
}

TEST(ReadNamedFile, RefusesWhatIsNotARegularFileOfItsSize) {
  test::TempDir dir;
  // Sixteen bytes is exactly the limit used below and is still read; seventeen is one too many and
  // gives an error rather than a shortened text.
  test::write_text(dir / "exact", std::string(16, 'x'));
  test::write_text(dir / "over", std::string(17, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_named_file(dir / "exact", 16).value(), std::string(16, 'x'));
  struct Case {
    fs::path path;
    std::string error;
  };
  // The kind of file has to be checked as well as its size: /dev/zero has no end to read to, and a
  // FIFO without a writer would block an ordinary open.
  for (const Case& c :
       std::initializer_list<Case>{{dir / "over", "larger than the limit of 16 bytes"},
                                   {dir / "fifo", "not a regular file (a FIFO)"},
                                   {"/dev/zero", "not a regular file (a character device)"},
                                   {dir.path(), "not a regular file (a directory)"},
                                   {dir / "absent", "No such file or directory (os error 2)"}}) {
    SCOPED_TRACE(c.path.string());
    auto r = read_named_file(c.path, 16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// What a file of a tree others write may be at its open: only a regular file is opened, and
// none of the others holds the open, whichever way it is opened.
TEST(OpenRegular, OpensOnlyARegularFileAndNeverWaits) {
  test::TempDir dir;
  test::write_text(dir / "file", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("file", dir / "link");
  // Binding this socket is what creates the socket file in the directory; the descriptor itself is
  // not otherwise used.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock").string();
  // Strictly less, so the copy fits the fixed array and at least one zero byte of the cleared
  // struct remains to end the path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    fs::path path;
    int flags;
    std::string error;  // empty: opened
    bool not_regular;
  };
  // The FIFO is tried in each access mode because a plain open for reading or for writing would
  // wait for the other end. A symbolic link is followed unless the caller passes O_NOFOLLOW.
  for (const Case& c : std::initializer_list<Case>{
           {dir / "file", O_RDONLY, "", false},
           {dir / "file", O_WRONLY | O_APPEND, "", false},
           {dir / "link", O_RDONLY, "", false},
           {dir / "link", O_RDONLY | O_NOFOLLOW, "Too many levels of symbolic links (os error 40)",
            false},
           {dir / "fifo", O_RDONLY, "not a regular file (a FIFO)", true},
           {dir / "fifo", O_WRONLY, "not a regular file (a FIFO)", true},
           {dir / "fifo", O_RDWR, "not a regular file (a FIFO)", true},
           {dir / "sock", O_RDONLY, "not a regular file (a socket)", true},
           {"/dev/zero", O_RDONLY, "not a regular file (a character device)", true},
           {dir.path(), O_RDONLY, "not a regular file (a directory)", true},
           {dir / "absent", O_RDONLY, "No such file or directory (os error 2)", false}}) {
    // The flags are part of the trace because the same path appears in several rows.
    SCOPED_TRACE(c.path.string() + " " + std::to_string(c.flags));
    auto r = open_regular(c.path, c.flags);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      // Three bytes is the length of "abc", so the returned status describes the link's target and
      // the file was not truncated by the open for writing.
      EXPECT_EQ(r->st.st_size, 3);
      // The reads and writes that follow have the ordinary blocking semantics.
      EXPECT_EQ(::fcntl(r->fd.get(), F_GETFL) & O_NONBLOCK, 0);
      // Covers both directions in one line: with O_APPEND requested, the descriptor must have it;
      // otherwise both sides are 0.
      EXPECT_EQ(::fcntl(r->fd.get(), F_GETFL) & c.flags & O_APPEND, c.flags & O_APPEND);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // Set only when something was found but is of the wrong kind. A refused link or an absent path
    // is an ordinary open error and leaves it false, so callers can tell the two apart without
    // reading the text.
    EXPECT_EQ(r.error().not_regular, c.not_regular);
  }
  ::close(sock);
}

}  // namespace tarn::core
