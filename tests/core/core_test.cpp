#include <gtest/gtest.h>

#include <stdexcept>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/util.hpp"

namespace tarn::core {
namespace {

TEST(Guarded, GuardDestroyedDuringUnwindingPoisonsTheLock) {
  Guarded<int> g(1);
  EXPECT_FALSE(g.lock().poisoned());
  try {
    auto guard = g.lock();
    *guard = 2;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto guard = g.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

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

TEST(CanonicalPath, AcceptsPlainComponents) {
  for (std::string_view p :
       {"a/b.txt", "models--x/snapshots/abc/config.json", "a", "..a/b..", "é/ü"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(check_canonical_relative_path(p, "path"), std::nullopt);
  }
}

TEST(CanonicalPath, RefusesWhatEscapesOrIsAmbiguous) {
  using namespace std::string_literals;
  for (const std::string& p :
       {""s, "/a"s, "a/"s, "a//b"s, "./a"s, "a/./b"s, "a/../b"s, ".."s, "."s, "a\\b"s, "a\0b"s}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(check_canonical_relative_path(p, "file"),
              "invalid file: expected a canonical relative path");
  }
}

TEST(Fnv1a, PublishedVectors) {
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a_hex("foobar"), "85944171f73967e8");
}

TEST(RuntimeDir, EmptyValueFallsBack) {
  ::setenv("TARN_RUNTIME_DIR", "", 1);
  EXPECT_EQ(runtime_dir(), "/run/tarnwell");
  ::setenv("TARN_RUNTIME_DIR", "/tmp/x", 1);
  EXPECT_EQ(runtime_dir(), "/tmp/x");
  ::unsetenv("TARN_RUNTIME_DIR");
  EXPECT_EQ(runtime_dir(), "/run/tarnwell");
}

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
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, new_uuid_v4());
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8("héllo"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
}  // namespace tarn::core
