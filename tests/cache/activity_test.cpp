// worker:activity updates of the single-counter reporter and the per-file table, on a fake
// clock, read back from a real outbound queue.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "cache/activity.hpp"
#include "link/module.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Time moves only through advance, so the tests can check exact rates and updatedAt values without
// sleeping.
struct FakeClock {
  // The time point sits behind a shared_ptr because clock() hands out lambdas that capture the
  // pointer. Advancing the fixture's clock is therefore seen by reporters that were built earlier.
  std::shared_ptr<Clock::time_point> t = std::make_shared<Clock::time_point>(Clock::time_point{});
  void advance(Clock::duration d) { *t += d; }
  ActivityClock clock() const {
    // Both readings come from the same time point, which starts at zero. After advance(2s) the
    // second one returns 2000, and that is the updatedAt the tests expect.
    return {
        [t = t] { return *t; },
        [t = t] {
          return static_cast<std::int64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
        }};
  }
};

class ActivityTest : public ::testing::Test {
 protected:
  // The queue holds 4 messages. Tests that send more have to drain in between, and the full-queue
  // test relies on this number.
  ActivityTest() : sender(link::EventSender::make_queue(io.get_executor(), 4)) {}

  // The payloads queued so far, in order.
  std::vector<json::Value> drain() {
    // Draining consumes the queue, so a second call returns only what was sent since the first.
    // Nothing here runs the io_context: try_receive calls its handler inline when a message is
    // waiting, and got stays false once the queue is empty.
    std::vector<json::Value> out;
    for (;;) {
      bool got = false;
      sender.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
        got = true;
        EXPECT_EQ(m.type, "worker:activity");
        out.push_back(std::move(m.payload));
      });
      if (!got) return out;
    }
  }

  // The moment of creation matters: both the one-second send interval and the rate window start
  // there, so a test that advances the clock first gets a different baseline.
  ActivityReporter reporter() {
    return ActivityReporter("node-1", "op-1", "model", "a/b", sender.sink(), clock.clock());
  }

  // Declared before sender because members are initialised in declaration order and the queue
  // needs this executor.
  boost::asio::io_context io;
  link::EventSender sender;
  FakeClock clock;
};

// The result refers into the payload, so the drained vector must outlive it.
const json::Object& activity(const json::Value& payload) {
  return payload.at("activity").as_object();
}

// A copy of one table entry, so that assertions can run after the table lock is released.
struct FileRow {
  std::uint64_t received = 0;
  std::map<std::string, std::uint64_t> by_source;
};

// A progress without a detail (per-file rows) whose planned total is the files' sum.
TransferProgress progress_of(std::vector<PlannedFile> files, const FakeClock& clock,
                             const core::EventSinkPtr& sink) {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size_bytes;
  // Braced initialisers are evaluated left to right, so files.size() is read before files is moved
  // from. Swapping those two entries would plan for zero files.
  return TransferProgress({.node_id = "node-1",
                           .name = "a/b",
                           .sender = sink,
                           .planned_total_bytes = total,
                           .planned_file_count = files.size(),
                           .files = std::move(files),
                           .clock = clock.clock()});
}

FileRow row_of(const TransferProgress& p, const std::string& path) {
  // The guard lives until the return value has been copied out. The lookup uses at(), so a path
  // missing from the table throws instead of adding an entry.
  auto t = p.table_for_testing().lock();
  const FileProgress& f = t->files.at(path);
  return {f.received_bytes, f.bytes_by_source};
}

TEST_F(ActivityTest, AdvanceSendsAtMostOncePerSecondWithACappedCount) {
  auto r = reporter();
  // Even the first call stays silent, since the interval counts from creation and not from an
  // earlier send.
  r.advance("verifying weights", 0, 100);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(r.counters_for_testing().lock()->transferred_bytes, 0u);

  clock.advance(450ms);
  r.advance("verifying weights", 60, 100);
  clock.advance(450ms);
  r.advance("verifying weights", 60, 100);
  EXPECT_TRUE(drain().empty()) << "two calls within 0.9 s stay silent";

  clock.advance(100ms);
  // Exactly 1 s after creation the update is due. The count 60 + 60 + 30 = 150 is capped at the
  // total of 100, while the rate uses the uncapped 150 bytes over 1 s.
  r.advance("verifying weights", 30, 100);
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::write(sent[0]),
            R"({"nodeId":"node-1","operationId":"op-1","activity":{"kind":"model","name":"a/b",)"
            R"("detail":"verifying weights","totalBytes":100,"transferredBytes":100,)"
            R"("bytesPerSecond":150,"updatedAt":1000}})");
}

TEST_F(ActivityTest, AWindowUnderAQuarterSecondCarriesNoRateAndKeepsAccumulating) {
  auto r = reporter();
  r.begin_phase("copy");
  clock.advance(1100ms);
  // Restart the window just before the update is due: 0.1 s of window.
  r.restart_phase("copy");
  // Discards the updates sent by begin_phase and restart_phase, leaving only the one from advance
  // to be checked.
  drain();
  clock.advance(1000ms);
  r.advance("copy", 10, 1000);
  auto first = drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(activity(first[0]).contains("bytesPerSecond"));

  // A window shorter than 0.25 s at the moment of sending: no rate, and its bytes count
  // into the next update's rate.
  auto r2 = reporter();
  clock.advance(100ms);
  r2.begin_phase("copy");  // last emit now, window began 0.1 s ago... at creation
  drain();
  clock.advance(1000ms);
  // begin_phase moved the last send to 0.1 s but left the window alone. At 1.1 s the interval has
  // just passed, and 500 / 1.1 = 454.5 is truncated to 454.
  r2.advance("copy", 500, 10'000);  // window: 1.1 s since creation → rate
  auto second = drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(activity(second[0]).at("bytesPerSecond").as_uint64(), 454u);  // 500 / 1.1 s
}

TEST_F(ActivityTest, ForcedSnapshotUnderAQuarterSecondHasNoRate) {
  TransferProgress p({.node_id = "node-1",
                      .name = "a/b",
                      .operation_id = "op-1",
                      .sender = sender.sink(),
                      .planned_total_bytes = 1000,
                      .planned_file_count = 1,
                      .files = {{"w.bin", 1000}},
                      .clock = clock.clock()});
  clock.advance(100ms);
  // Silent, because only 0.1 s has passed. The 100 bytes stay in the window for the later rate.
  p.add_received("w.bin", "shared", 100);
  p.set_file_source("w.bin", "shared");  // forced, 0.1 s into the window
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(activity(sent[0]).contains("bytesPerSecond"));
  // The window went on: the next update measures 100 + 300 bytes over 2 s.
  clock.advance(1900ms);
  // A send without a rate must not reset the window: 400 bytes over 2 s give 200, whereas a reset
  // at 0.1 s would give 300 / 1.9 s, about 157.
  p.add_received("w.bin", "shared", 300);
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(activity(sent[0]).at("bytesPerSecond").as_uint64(), 200u);
}

TEST_F(ActivityTest, BeginPhaseSendsOnlyThePhaseAndDelaysTheNextByteUpdate) {
  auto r = reporter();
  clock.advance(2s);
  r.begin_phase("linking from referenced cache");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      json::write(activity(sent[0])),
      R"({"kind":"model","name":"a/b","detail":"linking from referenced cache","updatedAt":2000})");
  // 0.9 s after the phase update is still too early, although 2.9 s have passed since creation.
  // The phase update restarts the interval but not the rate window, hence 1000 bytes / 3 s = 333
  // below.
  clock.advance(900ms);
  r.advance("linking from referenced cache", 400, 1000);
  EXPECT_TRUE(drain().empty());
  clock.advance(100ms);
  r.advance("linking from referenced cache", 600, 1000);
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  // The rate window began at creation, 3 s ago.
  EXPECT_EQ(activity(sent[0]).at("bytesPerSecond").as_uint64(), 333u);
  EXPECT_EQ(activity(sent[0]).at("transferredBytes").as_uint64(), 1000u);
}

TEST_F(ActivityTest, RestartPhaseZeroesTheCountersAndTheWindow) {
  auto r = reporter();
  clock.advance(2s);
  r.advance("download", 5000, 10'000);
  drain();
  clock.advance(500ms);
  // Unlike begin_phase, this drops the 5000 bytes already counted. The next update therefore
  // reports 10 bytes over the 1 s since the restart, not over the 3.5 s since creation.
  r.restart_phase("importing");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(activity(sent[0]).contains("transferredBytes"));
  {
    // The inner scope releases the counter lock before advance needs the same counters.
    auto c = r.counters_for_testing().lock();
    EXPECT_EQ(c->transferred_bytes, 0u);
    EXPECT_EQ(c->window_bytes, 0u);
  }
  clock.advance(1s);
  r.advance("importing", 10, 10'000);
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(activity(sent[0]).at("transferredBytes").as_uint64(), 10u);
  EXPECT_EQ(activity(sent[0]).at("bytesPerSecond").as_uint64(), 10u);
}

TEST_F(ActivityTest, PoisonedCountersSkipByteUpdatesButNotPhases) {
  auto r = reporter();
  // With poisoned counters advance gives up without sending, even 5 s after creation. begin_phase
  // carries no byte counts and still goes out.
  r.counters_for_testing().poison();
  clock.advance(5s);
  r.advance("copy", 10, 10);
  EXPECT_TRUE(drain().empty());
  r.begin_phase("copy");
  EXPECT_EQ(drain().size(), 1u);
}

// One row of the summary table: how many files to finish and to verify, and the text expected from
// that.
struct SummaryCase {
  int finished;
  int verifying;
  std::string detail;
};

TEST_F(ActivityTest, TableSummaryCountsFinishedAndVerifyingFiles) {
  for (const auto& c : std::vector<SummaryCase>{{1, 1, "1/3 files transferred · verifying 1"},
                                                {1, 0, "1/3 files transferred"},
                                                {0, 2, "0/3 files transferred · verifying 2"}}) {
    auto p = progress_of({{"a", 10}, {"b", 10}, {"c", 10}}, clock, sender.sink());
    if (c.finished > 0) p.finish_file("a", "upstream");
    // Takes b and then c, because a is reserved for the finished file. A verifying file does not
    // count as transferred, and the suffix disappears when none is verifying.
    for (int i = 0; i < c.verifying; ++i) p.mark_verifying(i == 0 ? "b" : "c");
    // snapshot works on a table the caller has already locked. The temporary guard lasts to the
    // end of this statement, so it covers the whole call.
    auto snap = p.snapshot(*p.table_for_testing().lock(), true);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->detail, c.detail);
  }
  drain();
}

TEST_F(ActivityTest, FiftyActiveFilesGiveFortyRowsByPath) {
  std::vector<PlannedFile> files;
  // Planned in descending order, so that ascending rows show sorting by path and not insertion
  // order.
  for (int i = 49; i >= 0; --i) files.push_back({fmt::format("f{:02}", i), 10});
  TransferProgress p({.node_id = "node-1",
                      .name = "a/b",
                      .sender = sender.sink(),
                      .planned_total_bytes = 500,
                      .planned_file_count = 50,
                      .files = files,
                      .clock = clock.clock()});
  // One byte each makes all 50 files active, ten more than the rows can hold.
  for (const auto& f : files) p.add_received(f.path, "LAN peer", 1);
  p.mark_verifying("f03");
  auto snap = p.snapshot(*p.table_for_testing().lock(), true);
  ASSERT_TRUE(snap && snap->files);
  ASSERT_EQ(snap->files->size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ((*snap->files)[i].path, fmt::format("f{:02}", i));
    // A verifying file keeps its place by path among the transferring ones.
    EXPECT_EQ((*snap->files)[i].state, i == 3 ? "verifying" : "transferring");
    EXPECT_EQ((*snap->files)[i].source, "LAN peer");
  }
  ASSERT_EQ(snap->sources->size(), 1u);
  // Sources are summed over the whole table, including the ten files without a row: 50 bytes, and
  // 0 files because none has finished.
  EXPECT_EQ((*snap->sources)[0], (ActivitySource{"LAN peer", 0, 50}));
  drain();
}

TEST_F(ActivityTest, RowsGoActiveThenNewestFinishedThenPendingWithSourcesSorted) {
  auto p = progress_of({{"a", 10}, {"b", 10}, {"c", 10}, {"d", 10}}, clock, sender.sink());
  p.add_received("a", "upstream", 10);
  // The clock stands still in this test, so b is listed before a because of the order of the
  // finish calls, not because of a later time.
  p.finish_file("a", "upstream");
  p.add_received("b", "shared", 10);
  p.finish_file("b", "shared");
  p.set_file_source("d", "LAN peer");
  p.add_received("d", "LAN peer", 4);
  auto snap = p.snapshot(*p.table_for_testing().lock(), true);
  ASSERT_TRUE(snap);
  std::vector<std::string> order;
  for (const auto& f : *snap->files) order.push_back(f.path + ":" + f.state);
  EXPECT_EQ(order, (std::vector<std::string>{"d:transferring", "b:done", "a:done", "c:pending"}));
  // Sources are ordered by name. LAN peer has 4 bytes but 0 files, since d is still transferring.
  EXPECT_EQ(*snap->sources, (std::vector<ActivitySource>{
                                {"LAN peer", 0, 4}, {"shared", 1, 10}, {"upstream", 1, 10}}));
  EXPECT_EQ(snap->transferred_bytes, 24u);
  // The pending file c has no source yet, and the key is left out instead of being written empty.
  EXPECT_FALSE(json::write(to_json((*snap->files)[3])).contains("source"));
  drain();
}

TEST_F(ActivityTest, ADetailReplacesTheSummaryAndSuppressesFiles) {
  TransferProgress p({.node_id = "node-1",
                      .name = "a/b",
                      .detail = "pulling layers",
                      .operation_id = "op-9",
                      .sender = sender.sink(),
                      .planned_total_bytes = 100,
                      .planned_file_count = 1,
                      .files = {{"w", 100}},
                      .clock = clock.clock()});
  // Naming the source publishes at once. The bytes added next fall within the same second and send
  // nothing, so exactly one update is queued.
  p.set_file_source("w", "upstream");
  p.add_received("w", "upstream", 500);  // capped at the planned total
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto& a = activity(sent[0]);
  EXPECT_EQ(a.at("detail").as_string(), "pulling layers");
  EXPECT_FALSE(a.contains("files"));
  EXPECT_EQ(sent[0].at("operationId").as_string(), "op-9");
  auto snap = p.snapshot(*p.table_for_testing().lock(), true);
  EXPECT_EQ(snap->transferred_bytes, 100u);
}

// A whole-repository copy finished: the one entry is raised to the listing total under the
// finishing source, counts as a transferred file, and the state goes out at once; the raised
// bytes never moved now, so the rate does not count them.
TEST_F(ActivityTest, FinishingAWholeCopyCreditsTheLabelAndPublishesAtOnce) {
  TransferProgress p({.node_id = "node-1",
                      .name = "a/b",
                      .detail = "copying from shared cache",
                      .operation_id = "op-1",
                      .sender = sender.sink(),
                      .planned_total_bytes = 100,
                      .planned_file_count = 1,
                      .clock = clock.clock()});
  p.add_received("", "shared", 30);
  EXPECT_TRUE(drain().empty());
  // Half a second is long enough for a rate but too short for a regular update, so the message
  // below must come from finish_file itself.
  clock.advance(500ms);
  p.finish_file("", "shared");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto& a = activity(sent[0]);
  EXPECT_EQ(a.at("transferredBytes").as_uint64(), 100u);
  EXPECT_EQ(a.at("totalBytes").as_uint64(), 100u);
  EXPECT_EQ(a.at("bytesPerSecond").as_uint64(), 60u);  // 30 bytes in half a second
  const auto& sources = a.at("sources").as_array();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].at("source").as_string(), "shared");
  EXPECT_EQ(sources[0].at("files").as_uint64(), 1u);
  EXPECT_EQ(sources[0].at("bytes").as_uint64(), 100u);
}

TEST_F(ActivityTest, FinishingAnUnknownPathCreatesItAsTransferred) {
  auto p = progress_of({{"a", 10}}, clock, sender.sink());
  p.finish_file("late", "upstream");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  // The denominator is the planned file count, which stays 1 although the table now holds both a
  // and late.
  EXPECT_EQ(activity(sent[0]).at("detail").as_string(), "1/1 files transferred");
  auto snap = p.snapshot(*p.table_for_testing().lock(), true);
  ASSERT_TRUE(snap && snap->files);
  EXPECT_EQ((*snap->files)[0].path, "late");
  EXPECT_EQ((*snap->files)[0].state, "done");
}

TEST_F(ActivityTest, ClearEventsCarryNullAndTheNodeWideOneNoOperation) {
  link::CommandContext ctx;
  ctx.worker_id = "node-1";
  // The context sends into the same queue as the fixture, so drain sees its events.
  ctx.events = sender;
  clear_operation_activity(ctx.event_target(), "op-1");
  clear_node_activity(ctx.event_target());
  auto sent = drain();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::write(sent[0]), R"({"nodeId":"node-1","operationId":"op-1","activity":null})");
  EXPECT_EQ(json::write(sent[1]), R"({"nodeId":"node-1","activity":null})");
}

TEST_F(ActivityTest, AFullQueueWarnsOncePerDroppedUpdateAndAClosedOneIsSilent) {
  test::TempDir dir;
  test::LogCapture logs(dir);
  auto r = reporter();
  // Phase updates are not held back by the one-second interval, so all six calls try to send.
  for (int i = 0; i < 6; ++i) r.begin_phase("copy");  // capacity 4: two dropped
  EXPECT_EQ(logs.count("outbound WS channel full — dropping worker:activity event"), 2u);
  EXPECT_EQ(drain().size(), 4u);
  // The queue has just been drained, so the next send fails because of the close and not for lack
  // of room. The count staying at 2 shows that this case logs no warning.
  sender.queue()->close();
  r.begin_phase("copy");
  EXPECT_EQ(logs.count("dropping"), 2u);
}

TEST_F(ActivityTest, ResumedReplacesTheCountsUnderItsOwnBucketCappedAtThePlannedSize) {
  auto p = progress_of({{"w.bin", 1000}}, clock, sender.sink());
  p.add_received("w.bin", "LAN peer", 300);
  // Replaces instead of adding: the 300 bytes from LAN peer disappear together with their source,
  // and the file stands at 400, not 700.
  p.set_resumed("w.bin", 400);
  EXPECT_EQ(row_of(p, "w.bin").received, 400u);
  EXPECT_EQ(row_of(p, "w.bin").by_source, (std::map<std::string, std::uint64_t>{{"resumed", 400}}));
  p.set_resumed("w.bin", 5000);
  EXPECT_EQ(row_of(p, "w.bin").received, 1000u);
  // Zero removes the bucket as well, so no empty "resumed" source remains.
  p.set_resumed("w.bin", 0);
  EXPECT_EQ(row_of(p, "w.bin").received, 0u);
  EXPECT_TRUE(row_of(p, "w.bin").by_source.empty());
}

TEST_F(ActivityTest, AddNeverCountsPastTheFilesPlannedSize) {
  // The second file raises the planned total to 2000, so the limit of 1000 seen below can only
  // come from the size of w.bin itself.
  auto p = progress_of({{"w.bin", 1000}, {"x.bin", 1000}}, clock, sender.sink());
  p.add_received("w.bin", "upstream", 900);
  // Only 100 bytes of room are left after the first 900, so LAN peer is credited with 100 of its
  // 300.
  p.add_received("w.bin", "LAN peer", 300);
  const FileRow r = row_of(p, "w.bin");
  EXPECT_EQ(r.received, 1000u);
  EXPECT_EQ(r.by_source,
            (std::map<std::string, std::uint64_t>{{"LAN peer", 100}, {"upstream", 900}}));
}

TEST_F(ActivityTest, RetractTakesFromResumedFirstThenFromSourcesRemovingEmptyOnes) {
  auto p = progress_of({{"w.bin", 1000}}, clock, sender.sink());
  p.set_resumed("w.bin", 100);
  p.add_received("w.bin", "LAN peer", 50);
  p.add_received("w.bin", "upstream", 70);
  // Of the 130 bytes, 100 use up the resumed bucket and the other 30 come from LAN peer, leaving
  // 20 there. The file drops from 220 to 90.
  p.retract("w.bin", 130);
  FileRow r = row_of(p, "w.bin");
  EXPECT_EQ(r.received, 90u);
  EXPECT_EQ(r.by_source,
            (std::map<std::string, std::uint64_t>{{"LAN peer", 20}, {"upstream", 70}}));
  // Asks for more than the 90 bytes left; the count stops at zero instead of wrapping around.
  p.retract("w.bin", 1000);
  r = row_of(p, "w.bin");
  EXPECT_EQ(r.received, 0u);
  EXPECT_TRUE(r.by_source.empty());
}

TEST_F(ActivityTest, MarkVerifyingNowPublishesAtOnce) {
  auto p = progress_of({{"w.bin", 10}}, clock, sender.sink());
  p.add_received("w.bin", "upstream", 10);
  // Changes the state but leaves sending to the next due update. The clock never moves here, so
  // only the _now variant can publish.
  p.mark_verifying("w.bin");
  EXPECT_TRUE(drain().empty());
  p.mark_verifying_now("w.bin");
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(activity(sent[0]).at("files").as_array().at(0).at("state").as_string(), "verifying");
}

}  // namespace
}  // namespace tarn::cache
