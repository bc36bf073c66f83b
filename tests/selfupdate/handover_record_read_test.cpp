// Reading the handover record as the status command, the update's live check and the
// waits do: a FIFO, a directory or a huge file at the record's path is an error at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "selfupdate/handover/prepare.hpp"
#include "selfupdate/handover/store.hpp"
#include "selfupdate/handover_helpers.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The read's error text, or "ok". A read that blocks is released by a writer after a
// deadline far beyond any read of a small file, so a regression fails instead of hanging.
std::string read_error(const fs::path& path, bool async) {
  auto read = std::async(std::launch::async, [path, async] {
    auto r = async ? test::run(read_handover_record_async(path)) : read_handover_record(path);
    return r ? std::string("ok") : r.error().to_string();
  });
  if (read.wait_for(30s) != std::future_status::ready) {
    ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    read.wait();
    return "blocked";
  }
  return read.get();
}

TEST(HandoverRecordRead, AnythingButASmallRegularFileFailsWithoutBlocking) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& record);
    std::string error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
            "read handover record: not a regular file (a FIFO)"},
           {"directory", [](const fs::path& p) { fs::create_directory(p); },
            "read handover record: not a regular file (a directory)"},
           {"huge",
            [](const fs::path& p) {
              test::write_text(p, std::string(kHandoverRecordCap + 1, ' '));
              ::chmod(p.c_str(), 0600);
            },
            "read handover record: larger than the limit of 65536 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path record = dir / kHandoverRecordFile;
    c.make(record);
    EXPECT_EQ(read_error(record, false), c.error);
    EXPECT_EQ(read_error(record, true), c.error);
    auto live = std::async(std::launch::async, [&] { return live_handover_exists(dir.path()); });
    ASSERT_EQ(live.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(live.get());
  }
}

TEST(HandoverRecordRead, ARecordAtTheLimitIsRead) {
  test::TempDir dir;
  const fs::path record = dir / kHandoverRecordFile;
  ASSERT_TRUE(write_handover_record(record, test_support::prepared_record()));
  std::string text = test::read_text(record);
  text.resize(kHandoverRecordCap, ' ');  // JSON allows trailing white space
  test::write_text(record, text);
  EXPECT_EQ(read_error(record, false), "ok");
  EXPECT_TRUE(live_handover_exists(dir.path()));
}

}  // namespace
}  // namespace tarn::selfupdate
