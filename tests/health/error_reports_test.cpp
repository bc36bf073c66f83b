/*
 * Exercises the error report store and the panic hook that feeds it. Reports of the same kind,
 * name and message merge into one entry with a count; a drain takes the entries out, offers each
 * as JSON and puts back what is refused. Occurrences that cannot be kept go into a dropped count,
 * which travels with the events. The store tests each build their own store and use an Outbox as
 * the receiver. The task panic test works on the process-wide store, so it empties that before and
 * after.
 */
#include "health/error_reports.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/panic.hpp"
#include "core/rt.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::health {
namespace {

using Kind = ErrorReportKind;

// Collects the payloads a pass offers; refuses from the `accept`-th offer on.
struct Outbox {
  std::size_t accept = SIZE_MAX;
  std::vector<json::Object> sent;
  // The callback holds a pointer to this Outbox, so the Outbox must outlive the drain. Refused
  // payloads are not stored, so once the limit is reached each later offer is refused as well.
  std::function<bool(json::Value)> offer() {
    return [this](json::Value v) {
      if (sent.size() >= accept) return false;
      sent.push_back(v.as_object());
      return true;
    };
  }
};

// Builds a report with a ready-made count. Passed to requeue(), it puts large counts into a store
// without that many record() calls.
ErrorReport report(Kind kind, std::string name, std::string message, std::uint32_t occurrences) {
  ErrorReport r;
  r.kind = kind;
  r.name = std::move(name);
  r.message = std::move(message);
  r.occurrences = occurrences;
  return r;
}

TEST(ErrorReportKind, TextsKeepTheWireNumbering) {
  EXPECT_EQ(to_string(Kind::Unhandled), "unhandled");
  EXPECT_EQ(to_string(Kind::GpuUnknownModel), "gpu.unknown_model");
  EXPECT_EQ(to_string(Kind::HardwareRgb), "hardware.rgb");
  EXPECT_EQ(to_string(Kind::StorageDisk), "storage.disk");
  EXPECT_EQ(to_string(Kind::CentralLink), "central.link");
  // Pins the number as well as the text: a kind inserted ahead of this one would shift it and fail
  // here.
  EXPECT_EQ(static_cast<int>(Kind::CentralLink), 14);
}

TEST(ErrorReportStore, SameKeyMergesKeepingTheFirstFramesAndContext) {
  ErrorReportStore store;
  json::Object ctx;
  ctx.emplace("board", "A");
  // Kind, name and message form the key. The two recordings after this one bring other frames or
  // another context, but they only raise the count to 3.
  EXPECT_TRUE(store.record(Kind::HardwareRgb, "rgb", "no controller", {"first:1"}, ctx));
  EXPECT_TRUE(store.record(Kind::HardwareRgb, "rgb", "no controller", {"second:2"}));
  EXPECT_TRUE(store.record(Kind::HardwareRgb, "rgb", "no controller", {}, json::Value("x")));
  // A different kind is a different report.
  EXPECT_TRUE(store.record(Kind::Docker, "rgb", "no controller"));
  Outbox out;
  EXPECT_EQ(store.drain("node-1", out.offer()), 2u);
  ASSERT_EQ(out.sent.size(), 2u);
  const json::Object& first = out.sent[0];
  EXPECT_EQ(json::write(first),
            R"({"nodeId":"node-1","tag":"hardware.rgb","name":"rgb","message":"no controller",)"
            R"("frames":["first:1"],"context":{"board":"A"},"occurrences":3,"dropped":0})");
  // A report recorded without a context has no such field at all, rather than a null one.
  EXPECT_FALSE(out.sent[1].contains("context"));
  EXPECT_EQ(out.sent[1].at("tag"), "docker");
  EXPECT_TRUE(store.snapshot().empty());
}

TEST(ErrorReportStore, CutsTextsOnCharacterBoundariesAndKeepsEightFrames) {
  ErrorReportStore store;
  // Bytes 200 and 201 are one two-byte character: the name keeps 199 bytes.
  const std::string name = std::string(199, 'n') + "\xc3\xa9";
  const std::string message = std::string(4000, 'm');
  std::vector<std::string> frames;
  // Nine frames, one more than is kept, so f8 is lost. The first is then replaced by 401 bytes to
  // show the cut at 400.
  for (int i = 0; i < 9; ++i) frames.push_back(fmt::format("f{}", i));
  frames[0] = std::string(401, 'x');
  store.record(Kind::Unhandled, name, message + "tail one", frames);
  // Differs from the first only after the 4000th byte: the same report.
  store.record(Kind::Unhandled, name, message + "tail two");
  auto entries = store.snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, std::string(199, 'n'));
  EXPECT_EQ(entries[0].message, message);
  EXPECT_EQ(entries[0].occurrences, 2u);
  ASSERT_EQ(entries[0].frames.size(), 8u);
  EXPECT_EQ(entries[0].frames[0], std::string(400, 'x'));
  EXPECT_EQ(entries[0].frames[7], "f7");
  // The euro sign takes three bytes, so the whole text is four bytes long. A cut at 3 would split
  // the sign and falls back to 1 byte; a cut at 4 keeps everything.
  EXPECT_EQ(cut_utf8("a\xe2\x82\xac", 3), "a");
  EXPECT_EQ(cut_utf8("a\xe2\x82\xac", 4), "a\xe2\x82\xac");
}

TEST(ErrorReportStore, The65thDistinctReportEvictsTheOldestIntoDropped) {
  ErrorReportStore store;
  store.record(Kind::Unhandled, "r", "0");
  store.record(Kind::Unhandled, "r", "0");
  // With "0" already stored, these 64 make 65 distinct reports. "0" is evicted, and because it had
  // been recorded twice, dropped rises by 2 and not by 1.
  for (int i = 1; i <= 64; ++i) store.record(Kind::Unhandled, "r", std::to_string(i));
  EXPECT_EQ(store.dropped(), 2u);
  Outbox out;
  EXPECT_EQ(store.drain("n", out.offer()), 64u);
  EXPECT_EQ(out.sent.front().at("message"), "1");
  // The first event of a drain carries the whole dropped count and the later ones carry 0, so a
  // receiver that adds them up does not count a loss twice.
  EXPECT_EQ(out.sent.front().at("dropped"), 2);
  EXPECT_EQ(out.sent.back().at("message"), "64");
  EXPECT_EQ(out.sent.back().at("dropped"), 0);
  EXPECT_EQ(store.dropped(), 0u);
}

TEST(ErrorReportStore, BusyStoreCountsInsteadOfWaiting) {
  ErrorReportStore store;
  {
    // Keeps the store busy until the end of the braces. record() must return false at once here;
    // if it waited for the store, the test would hang, as the same thread holds it.
    auto held = store.hold_for_testing();
    EXPECT_FALSE(store.record(Kind::Unhandled, "panic", "while held"));
    // A busy store also skips the pass, and requeued reports become lost occurrences.
    EXPECT_FALSE(store.take_pass().has_value());
    store.requeue({report(Kind::Docker, "a", "b", 5)}, 1);
  }
  // The sum is 1 for the refused recording, 5 for the occurrences of the requeued report and 1 for
  // the dropped count handed back with it.
  EXPECT_EQ(store.dropped(), 7u);
  // A pass with an empty store sends nothing and keeps the lost count for later.
  Outbox out;
  EXPECT_EQ(store.drain("n", out.offer()), 0u);
  EXPECT_EQ(store.dropped(), 7u);
  store.record(Kind::Unhandled, "x", "y");
  store.drain("n", out.offer());
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].at("dropped"), 7);
}

TEST(ErrorReportStore, CapsCountsPerEventAndCarriesTheRest) {
  struct Case {
    std::uint32_t occurrences;
    std::uint32_t pending;
    int sent_occurrences;
    int sent_dropped;
    std::uint32_t left;
  };
  // Each field holds at most 1'000'000 per event, and occurrences above that move to dropped. In
  // the second case 500'000 left over plus 700'000 pending makes 1'200'000, so 1'000'000 is sent
  // and 200'000 waits for a later event.
  for (const Case& c :
       std::initializer_list<Case>{{1'500'000, 0, 1'000'000, 500'000, 0},
                                   {1'500'000, 700'000, 1'000'000, 1'000'000, 200'000},
                                   {4, 3, 4, 3, 0}}) {
    SCOPED_TRACE(c.pending);
    ErrorReportStore store;
    store.requeue({report(Kind::BenchArtifact, "bench", "harness", c.occurrences)}, c.pending);
    Outbox out;
    store.drain("n", out.offer());
    ASSERT_EQ(out.sent.size(), 1u);
    EXPECT_EQ(out.sent[0].at("occurrences"), c.sent_occurrences);
    EXPECT_EQ(out.sent[0].at("dropped"), c.sent_dropped);
    EXPECT_EQ(store.dropped(), c.left);
  }
}

TEST(ErrorReportStore, RefusedEventsGoBackAndMergeWithLaterRecordings) {
  ErrorReportStore store;
  // Requeuing an empty list is a short way to give the store a dropped count of 9 without any
  // report.
  store.requeue({}, 9);
  store.record(Kind::Docker, "a", "1");
  store.record(Kind::Docker, "b", "2");
  store.record(Kind::Docker, "c", "3");
  Outbox full;
  full.accept = 1;
  EXPECT_EQ(store.drain("n", full.offer()), 1u);
  EXPECT_EQ(full.sent[0].at("name"), "a");
  EXPECT_EQ(full.sent[0].at("dropped"), 9);
  // The 9 left with "a", which was accepted. The refusal of "b" must not bring it back, or the
  // same loss would be sent twice.
  EXPECT_EQ(store.dropped(), 0u);
  // "b" and "c" went back; a later recording of "b" merges into it.
  auto entries = store.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  store.record(Kind::Docker, "b", "2");
  Outbox out;
  EXPECT_EQ(store.drain("n", out.offer()), 2u);
  EXPECT_EQ(out.sent[0].at("name"), "b");
  // One occurrence from the refused event plus one recorded since. The merge leaves "b" in its
  // place ahead of "c".
  EXPECT_EQ(out.sent[0].at("occurrences"), 2);
  EXPECT_EQ(out.sent[1].at("name"), "c");

  // A refused first event hands its dropped count back too.
  store.requeue({}, 4);
  store.record(Kind::Docker, "e", "5");
  Outbox closed;
  closed.accept = 0;
  EXPECT_EQ(store.drain("n", closed.offer()), 0u);
  EXPECT_EQ(store.dropped(), 4u);
  EXPECT_EQ(store.snapshot().size(), 1u);
}

TEST(ErrorReportStore, RequeuedReportsFollowThoseRecordedDuringThePass) {
  ErrorReportStore store;
  store.record(Kind::Proxy, "old", "x");
  auto pass = store.take_pass();
  ASSERT_TRUE(pass.has_value());
  // Recorded between taking the pass and handing it back, as can happen while a pass is being
  // sent. The requeued report then joins at the end, behind this one.
  store.record(Kind::Proxy, "new", "y");
  store.requeue(std::move(pass->reports), pass->dropped);
  auto entries = store.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "new");
  EXPECT_EQ(entries[1].name, "old");
}

// Runs with standard error sent to a file, to see the standard panic message.
std::string with_stderr_captured(const std::function<void()>& body) {
  std::FILE* f = std::tmpfile();
  // Keeps the real standard error open under another number, so it can be put back after the body.
  // The body must not throw, because the lines that restore it would be skipped.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(f), STDERR_FILENO);
  body();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  // Reads from an explicit offset. The duplicated descriptor shares its file position, which
  // stands at the end after the writes, so a plain read would find nothing.
  while ((n = ::pread(::fileno(f), buf, sizeof buf, off)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  std::fclose(f);
  return out;
}

TEST(PanicHook, ATaskPanicBecomesOneUnhandledReportBeforeTheStandardMessage) {
  install_panic_hook();
  install_panic_hook();  // at most once: a second call must not record twice
  // Throws away whatever earlier tests left in the process-wide store, so the single entry
  // expected below is this panic.
  ErrorReportStore::global().take_pass();
  int line = 0;
  const std::string err = with_stderr_captured([&] {
    test::run([&]() -> rt::Awaitable<void> {
      auto task = rt::spawn([&]() -> rt::Awaitable<void> {
        // Records the number of the line right below, so the panic must stay directly under this
        // statement.
        line = __LINE__ + 1;
        TARN_PANIC(fmt::format("gpu {} vanished", 3));
        // Not reached, but the keyword is what makes the lambda a coroutine.
        co_return;
      }());
      auto r = co_await task.join();
      // The panic ends the task, not the process: join() hands it back as an error value.
      EXPECT_FALSE(r.has_value());
    }());
  });
  const std::string where = fmt::format("{}:{}", __FILE__, line);
  auto entries = ErrorReportStore::global().snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, Kind::Unhandled);
  EXPECT_EQ(entries[0].name, "panic");
  EXPECT_EQ(entries[0].message, "gpu 3 vanished");
  EXPECT_EQ(entries[0].frames, std::vector<std::string>{where});
  EXPECT_FALSE(entries[0].context.has_value());
  EXPECT_NE(err.find("panicked at " + where), std::string::npos) << err;
  EXPECT_NE(err.find("gpu 3 vanished"), std::string::npos) << err;
  ErrorReportStore::global().take_pass();

  // Any exception escaping a task is a panic too; its frame names where the task was
  // spawned.
  with_stderr_captured([&] {
    test::run([&]() -> rt::Awaitable<void> {
      auto task = rt::spawn([&]() -> rt::Awaitable<void> {
        throw std::runtime_error("plain failure");
        co_return;
      }());
      co_await task.join();
    }());
  });
  entries = ErrorReportStore::global().snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "plain failure");
  ASSERT_EQ(entries[0].frames.size(), 1u);
  // Checks the file but not the line, since the frame points at the spawn and not at the throw.
  EXPECT_TRUE(entries[0].frames[0].starts_with(std::string(__FILE__) + ":"));
  ErrorReportStore::global().take_pass();
}

TEST(PanicHookDeathTest, AnExceptionEscapingAPlainThreadIsReported) {
  // This style runs the test program anew for the child process instead of going on from a plain
  // fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process whose standard error must match the pattern. The line
  // break right after "panicked:" shows that no source position is printed for a plain thread.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("thread broke"); }).join();
      },
      "panicked:\nthread broke");
}

}  // namespace
}  // namespace tarn::health
