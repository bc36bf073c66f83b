// The Xid journal: bookkeeping bounds, the strict file, per-boot loading, and the listener
// thread against the fake NVML library's scripted Xid events.
#include "health/xid_journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "fake_nvml_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::health {
namespace {

using namespace std::chrono_literals;

// Checks the journal's limits: 256 events, 32 losses and 32 coverage segments per GPU, and 64 GPUs
// in one state.
TEST(XidJournalBookkeeping, EvictionMergesAndLossesCompact) {
  GpuJournal j;
  // The events are stamped 1000 to 1256. The 257th push drops the one at 1000, which leaves 1001
  // at the front and a loss of count 1 covering 1000 to 1000.
  for (int i = 0; i < 257; ++i) j.push_event(13, 1000 + i);
  ASSERT_EQ(j.events.size(), 256u);
  EXPECT_EQ(j.events.front().at, 1001);
  ASSERT_EQ(j.losses.size(), 1u);
  EXPECT_EQ(j.losses[0], (XidLoss{1000, 1000, 1, XidLossReason::Evicted}));
  // This push evicts the event at 1001. The eviction widens the existing loss to 1000 to 1001 with
  // count 2 instead of adding a second entry, so steady eviction does not fill the loss list.
  j.push_event(13, 5000);
  ASSERT_EQ(j.losses.size(), 1u);
  EXPECT_EQ(j.losses[0], (XidLoss{1000, 1001, 2, XidLossReason::Evicted}));

  GpuJournal u;
  // The ranges 0 to 1, 10 to 11 and so on do not touch. The 33rd one forces the two oldest
  // together as 0 to 11 with count 2 and the reason Compacted, while the next entry keeps its own
  // reason.
  for (int i = 0; i < 33; ++i) u.record_loss(10 * i, 10 * i + 1, XidLossReason::Unattributed);
  ASSERT_EQ(u.losses.size(), 32u);
  EXPECT_EQ(u.losses[0], (XidLoss{0, 11, 2, XidLossReason::Compacted}));
  EXPECT_EQ(u.losses[1].reason, XidLossReason::Unattributed);

  GpuJournal c;
  // Coverage is trimmed by dropping the oldest segment, not by merging: after segments 0 to 32 the
  // front is 1. Merging would claim coverage for the gap between two segments.
  for (int i = 0; i < 33; ++i) {
    c.coverage.push_back({i, i});
    c.trim_coverage();
  }
  ASSERT_EQ(c.coverage.size(), 32u);
  EXPECT_EQ(c.coverage.front().from, 1);
  // Only the end of the newest segment moves, from {32, 32} to {32, 100}.
  c.extend_coverage(100);
  EXPECT_EQ(c.coverage.back(), (XidCoverageSegment{32, 100}));

  XidJournalState s;
  // The 65th new GPU gets a null pointer, so callers must test the result before using it.
  for (int i = 0; i < 65; ++i) {
    auto* g = journal_for_gpu(s, "GPU-" + std::to_string(1000 + i));
    EXPECT_EQ(g == nullptr, i == 64);
  }
}

TEST(XidJournalFile, RoundTripsAndRefusesAnythingNotExactlyItsForm) {
  XidJournalState s;
  s.boot_id = "boot-a";
  auto& g = s.gpus["GPU-1"];
  g.events.push_back({79, 10});
  g.coverage.push_back({5, 20});
  g.losses.push_back({7, 8, 3, XidLossReason::Unattributed});
  // The live set belongs to the running listener. It is filled here to show that it is neither
  // written to the text nor restored by the parser.
  s.live.insert("GPU-1");
  const auto text = serialize_xid_journal(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"version":1,"bootId":"boot-a","gpus":{"GPU-1":{"events":[{"code":79,"at":10}],)"
      R"("coverage":[{"from":5,"to":20}],"losses":[{"from":7,"to":8,"count":3,"reason":"unattributed"}]}}})");
  auto back = parse_xid_journal(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->gpus.at("GPU-1").losses, g.losses);
  EXPECT_TRUE(back->live.empty());

  // Each row breaks one rule: version number, unknown key, missing key, repeated key, fractional
  // code, unknown loss reason, and a boot id that is not a string.
  for (
      std::string_view bad : {
          R"({"version":2,"bootId":"b","gpus":{}})",
          R"({"version":1,"bootId":"b","gpus":{},"extra":1})",
          R"({"version":1,"bootId":"b"})",
          R"({"version":1,"bootId":"b","gpus":{"G":{"events":[{"code":1,"at":2,"at":3}],"coverage":[],"losses":[]}}})",
          R"({"version":1,"bootId":"b","gpus":{"G":{"events":[{"code":1.5,"at":2}],"coverage":[],"losses":[]}}})",
          R"({"version":1,"bootId":"b","gpus":{"G":{"events":[],"coverage":[],"losses":[{"from":1,"to":2,"count":1,"reason":"lost"}]}}})",
          R"({"version":1,"bootId":7,"gpus":{}})",
      }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_xid_journal(bad));
  }
  // A journal without a boot id cannot be written, since a later load could not tell which boot it
  // belongs to.
  XidJournalState no_boot;
  EXPECT_FALSE(serialize_xid_journal(no_boot));
}

TEST(XidJournalFile, WritesPrivatelyThroughItsTemporarySibling) {
  test::TempDir dir;
  const auto path = dir / "sub" / "xid-journal.json";
  // The directory "sub" does not exist yet, so the write has to create it.
  ASSERT_TRUE(write_journal_file(path, "{}"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / "xid-journal.json.tmp"));
  // A bare file name has no parent directory and is refused here, whereas xid_journal_path puts
  // the journal of a bare manifest name under /etc/tarnwell.
  auto no_parent = write_journal_file("xid-journal.json", "{}");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().to_string(), "journal path has no parent");
  EXPECT_EQ(xid_journal_path("/etc/x/manifest.json"), "/etc/x/xid-journal.json");
  EXPECT_EQ(xid_journal_path("manifest.json"), "/etc/tarnwell/xid-journal.json");
}

TEST(XidJournalLoad, KeepsThisBootsFileAndDiscardsAnotherBootsOrAMalformedOne) {
  test::TempDir dir;
  // The blanks and the newline around the id must be trimmed, or it would not equal the "boot-a"
  // stored in the file.
  test::write_text(dir / "boot_id", " boot-a \n");
  set_boot_id_path_for_testing(dir / "boot_id");
  XidJournalState s;
  s.boot_id = "boot-a";
  // Filling the vector directly goes around the limit in push_event, so the file holds 257 events.
  // Loading must cut them to 256 and account for the dropped one as a loss.
  for (int i = 0; i < 257; ++i) s.gpus["GPU-1"].events.push_back({13, i});
  const auto path = dir / "xid-journal.json";
  test::write_text(path, *serialize_xid_journal(s));

  load_xid_journal(path);
  {
    auto g = lock_xid_journal();
    EXPECT_EQ(g->boot_id, "boot-a");
    ASSERT_EQ(g->gpus.size(), 1u);
    EXPECT_EQ(g->gpus.at("GPU-1").events.size(), 256u);
    EXPECT_EQ(g->gpus.at("GPU-1").losses.size(), 1u);
  }
  test::write_text(dir / "boot_id", "boot-b\n");
  load_xid_journal(path);
  {
    auto g = lock_xid_journal();
    EXPECT_EQ(g->boot_id, "boot-b");
    EXPECT_TRUE(g->gpus.empty());
  }
  // With no readable boot id the load leaves boot_id unset, and such a state refuses to be
  // serialized.
  std::filesystem::remove(dir / "boot_id");
  load_xid_journal(path);
  {
    auto g = lock_xid_journal();
    EXPECT_FALSE(g->boot_id);
    EXPECT_FALSE(serialize_xid_journal(*g));
  }
  // The path is process-wide, so it is put back for the tests that run after this one.
  set_boot_id_path_for_testing(std::string(kBootIdPath));
}

// The third GPU supports only event type 1, while the scripted events have type 8, so it should
// get neither a journal entry nor a place in the live set.
constexpr const char* kTwoGpus = R"({
  "eventsFile": "${DIR}/events.jsonl",
  "events": [{"afterMs": 50, "gpu": 0, "type": 8, "data": 79},
             {"afterMs": 60, "gpu": 1, "type": 8, "data": 999}],
  "gpus": [{"uuid": "GPU-aaa"}, {"uuid": "GPU-bbb"}, {"uuid": "GPU-nox", "supportedEvents": 1}]
})";

// A file that cannot be read and one that cannot be parsed both give nullopt, so a poller simply
// tries again.
std::optional<XidJournalState> read_journal(const std::filesystem::path& p) {
  auto text = core::read_file(p);
  if (!text) return std::nullopt;
  auto s = parse_xid_journal(*text);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Polls the file until pred holds (at most 10 s).
template <class P>
std::optional<XidJournalState> wait_for_journal(const std::filesystem::path& p, P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (auto s = read_journal(p); s && pred(*s)) return s;
    std::this_thread::sleep_for(10ms);
  }
  // After the last try this returns what the file holds even if pred is still false, or nullopt if
  // it cannot be read.
  return read_journal(p);
}

TEST(XidListener, RecordsScriptedEventsAndKeepsThemAcrossARestartOnTheSameBoot) {
  if (!test::in_fake_nvml_child(kTwoGpus)) return;
  const auto dir = test::fake_nvml_dir();
  test::write_text(dir / "boot_id", "boot-a\n");
  set_boot_id_path_for_testing(dir / "boot_id");
  const auto path = dir / "etc" / "xid-journal.json";
  XidListenerOptions opt;
  opt.retry_delay = 50ms;
  opt.persist_every = 100ms;
  opt.wait_ms = 20;

  load_xid_journal(path);
  {
    // Leaving the block destroys the jthread, which requests a stop and joins, so the listener has
    // finished before the next block looks at the state.
    std::jthread listener([&](std::stop_token st) { run_xid_listener(path, st, opt); });
    auto s = wait_for_journal(path, [](const XidJournalState& j) {
      return j.gpus.contains("GPU-aaa") && j.gpus.at("GPU-aaa").events.size() == 1 &&
             j.gpus.contains("GPU-bbb") && j.gpus.at("GPU-bbb").events.size() == 1;
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->boot_id, "boot-a");
    EXPECT_EQ(s->gpus.at("GPU-aaa").events[0].code, 79u);
    EXPECT_EQ(s->gpus.at("GPU-bbb").events[0].code, 999u);
    EXPECT_FALSE(s->gpus.contains("GPU-nox"));
    EXPECT_EQ(s->gpus.at("GPU-aaa").coverage.size(), 1u);
    // Declared after the listener, this guard is destroyed first. The lock is therefore free again
    // before the join, when the listener still has to clear the live set.
    auto g = lock_xid_journal();
    EXPECT_EQ(g->live, (std::set<std::string>{"GPU-aaa", "GPU-bbb"}));
  }
  {
    auto g = lock_xid_journal();
    EXPECT_TRUE(g->live.empty());
  }

  // A restart on the same boot keeps the events and opens a second coverage segment.
  load_xid_journal(path);
  {
    std::jthread listener([&](std::stop_token st) { run_xid_listener(path, st, opt); });
    // The fake library plays its script again for each run, so the event kept from the first run
    // and the new one make two.
    auto s = wait_for_journal(path, [](const XidJournalState& j) {
      return j.gpus.contains("GPU-aaa") && j.gpus.at("GPU-aaa").coverage.size() == 2 &&
             j.gpus.at("GPU-aaa").events.size() == 2;
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->gpus.at("GPU-aaa").events[0].code, 79u);
    const auto& cov = s->gpus.at("GPU-aaa").coverage;
    // Segments stay in time order and do not overlap, though the second may start at the very
    // moment the first ended.
    EXPECT_LE(cov[0].to, cov[1].from);
  }

  // Another boot discards what the file held.
  test::write_text(dir / "boot_id", "boot-b\n");
  load_xid_journal(path);
  {
    std::jthread listener([&](std::stop_token st) { run_xid_listener(path, st, opt); });
    // The boot id is part of the condition because the file still holds the boot-a journal until
    // the new listener first writes.
    auto s = wait_for_journal(path, [](const XidJournalState& j) {
      return j.boot_id == "boot-b" && j.gpus.contains("GPU-aaa") &&
             j.gpus.at("GPU-aaa").coverage.size() == 1 && j.gpus.at("GPU-aaa").events.size() == 1;
    });
    ASSERT_TRUE(s);
    EXPECT_EQ(s->gpus.at("GPU-aaa").coverage.size(), 1u);
  }
}

TEST(XidListener, AnEventOfAnUnidentifiableGpuIsALossOnEveryLiveGpu) {
  if (!test::in_fake_nvml_child(R"({"eventsFile": "${DIR}/events.jsonl",
        "gpus": [{"uuid": "GPU-aaa"}, {"uuid": "GPU-bbb"}]})"))
    return;
  const auto dir = test::fake_nvml_dir();
  test::write_text(dir / "boot_id", "boot-a\n");
  set_boot_id_path_for_testing(dir / "boot_id");
  const auto path = dir / "xid-journal.json";
  XidListenerOptions opt;
  opt.wait_ms = 20;
  load_xid_journal(path);
  std::jthread listener([&](std::stop_token st) { run_xid_listener(path, st, opt); });
  // Both GPUs must be registered before the UUID lookup is made to fail, otherwise GPU-aaa would
  // never be live and could not receive the loss.
  ASSERT_TRUE(wait_for_journal(path, [](const XidJournalState& j) { return j.gpus.size() == 2; }));
  test::rewrite_fake_nvml_config(R"({"eventsFile": "${DIR}/events.jsonl",
        "gpus": [{"uuid": "GPU-aaa", "fail": {"nvmlDeviceGetUUID": 999}}, {"uuid": "GPU-bbb"}]})");
  // The temporary stream closes at the end of the statement, which flushes the line so the fake
  // library can read it.
  std::ofstream(dir / "events.jsonl", std::ios::app) << R"({"gpu": 0, "type": 8, "data": 48})"
                                                     << "\n";
  // The event came from GPU 0, yet the wait is for a loss on GPU-bbb: with the source unknown,
  // either live GPU may have missed an event.
  auto s = wait_for_journal(path, [](const XidJournalState& j) {
    return j.gpus.size() == 2 && j.gpus.at("GPU-bbb").losses.size() == 1;
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gpus.at("GPU-aaa").losses.size(), 1u);
  EXPECT_EQ(s->gpus.at("GPU-aaa").losses[0].reason, XidLossReason::Unattributed);
  EXPECT_TRUE(s->gpus.at("GPU-aaa").events.empty());
}

}  // namespace
}  // namespace tarn::health
