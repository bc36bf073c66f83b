// worker-state.json: location, strict reading, file form, the writers' protocol.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "manifest/led_effect.hpp"
#include "manifest/worker_state.hpp"
#include "support/temp_dir.hpp"

namespace tarn::manifest {
namespace {

namespace fs = std::filesystem;

// Checks worker-state.json through real loads and saves in temporary directories. A missing file
// loads as the default state, while an existing one is decoded strictly and refused as a whole on
// any fault tested here. LED entries stay as raw JSON in the state, and parse_persisted_led_effect
// turns one into a typed record on request. Saves go through a temporary file named after the
// process, which the two-process test puts under load. The last test poisons the lock shared by
// the whole process and must clear it again.
constexpr std::string_view kEntry =
    R"({"gpuUuid":"GPU-1","pciBdf":"0000:3b:00.0","gpuName":"RTX","vendor":"nvidia","effect":"static","colors":["ff0000"],"speed":50})";

// The manifest's file name is replaced and its directory kept, even when that is just the current
// one. "/" and "" name no file, so they fall back to the default directory.
TEST(WorkerState, LivesBesideTheManifest) {
  EXPECT_EQ(worker_state_path("/etc/tarnwell/manifest.json"),
            fs::path("/etc/tarnwell/worker-state.json"));
  EXPECT_EQ(worker_state_path("manifest.json"), fs::path("worker-state.json"));
  EXPECT_EQ(worker_state_path("/"), fs::path("/etc/tarnwell/worker-state.json"));
  EXPECT_EQ(worker_state_path(""), fs::path("/etc/tarnwell/worker-state.json"));
}

// Unlike the manifest, this file leaves out what is absent: the default state is written as its
// version alone, with no null or empty list, and it ends with a newline.
TEST(WorkerState, MissingFileIsTheDefaultAndMinimalStateRoundTrips) {
  test::TempDir tmp;
  const fs::path p = tmp / "worker-state.json";
  auto st = load_worker_state(p);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->version, 1u);
  EXPECT_FALSE(st->local_models_path);
  EXPECT_TRUE(st->led_effects.empty());
  ASSERT_TRUE(save_worker_state(p, *st));
  EXPECT_EQ(test::read_text(p), "{\n  \"version\": 1\n}\n");
  struct stat s {};
  ::stat(p.c_str(), &s);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  auto back = load_worker_state(p);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->eq(*st));
}

TEST(WorkerState, LedEntriesAreKeptAsWritten) {
  test::TempDir tmp;
  const fs::path p = tmp / "worker-state.json";
  // The positional form of an entry: nine elements in the fixed order gpuUuid, pciBdf, gpuName,
  // vendor, effect, colors, speed, brightness, direction, with null where a value is absent.
  const std::string array_entry =
      R"(["GPU-2","0000:5e:00.0","RTX","nvidia","rainbow",[],null,null,"left"])";
  test::write_text(
      p, R"({"version":1,"ledEffects":[)" + std::string(kEntry) + "," + array_entry + "]}");
  auto st = load_worker_state(p);
  ASSERT_TRUE(st) << st.error().to_string();
  ASSERT_EQ(st->led_effects.size(), 2u);
  // Loading checks the entry but does not turn it into an object, so a later save writes back the
  // form that was read.
  EXPECT_TRUE(st->led_effects[1].is_array());
  auto e = parse_persisted_led_effect(st->led_effects[0]);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->speed, 50);
  // kEntry has neither brightness nor direction. The values are equal only if the writer leaves
  // absent members out instead of adding them as null.
  EXPECT_EQ(boost::json::value(persisted_led_effect_to_value(*e)), boost::json::parse(kEntry));
  ASSERT_TRUE(save_worker_state(p, *st));
  auto back = load_worker_state(p);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->eq(*st));
}

// LED entries are checked at load although they are stored raw: a speed of 300 does not fit u8,
// and an array of 4 elements is short of 9. Faults found while decoding carry a position; the
// unsupported version 2 has none, because the text itself decodes.
TEST(WorkerState, StrictReadingRefusesAndLeavesTheFileAlone) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  test::TempDir tmp;
  const fs::path p = tmp / "worker-state.json";
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"version":2})", "unsupported worker state version 2"},
          {R"({"version":1,"extra":true})",
           "unknown field `extra`, expected one of `version`, `localModelsPath`, `ledEffects` at "
           "line 1 column 20"},
          {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 22"},
          {R"({"localModelsPath":"/m"})", "missing field `version` at line 1 column 24"},
          {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
          {R"({"version":1,"ledEffects":[{"pciBdf":"a","gpuName":"b","vendor":"c","effect":"d","speed":300}]})",
           "invalid value: integer `300`, expected u8 at line 1 column 92"},
          {R"({"version":1,"ledEffects":[{"pciBdf":"a","gpuName":"b","vendor":"c","effect":"d","x":1}]})",
           "unknown field `x`, expected one of `gpuUuid`, `pciBdf`, `gpuName`, `vendor`, "
           "`effect`, `colors`, `speed`, `brightness`, `direction` at line 1 column 84"},
          {R"({"version":1,"ledEffects":[["u","a","b","c"]]})",
           "invalid length 4, expected struct PersistedLedEffect with 9 elements at line 1 "
           "column 44"},
          {"{\"version\":1}\n{}", "trailing characters at line 2 column 1"},
      }) {
    SCOPED_TRACE(c.text);
    test::write_text(p, std::string(c.text));
    auto st = load_worker_state(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().to_string(), c.error);
    // The refused file must keep its exact bytes: a failed load neither repairs it nor replaces it
    // with a default state.
    EXPECT_EQ(test::read_text(p), c.text);
  }
}

TEST(WorkerState, SaveReplacesAStaleTemporaryAndNeedsAParent) {
  test::TempDir tmp;
  const fs::path p = tmp / "sub" / "worker-state.json";
  // This is the name that this process's own save will use, so the leftover is directly in its
  // way.
  const fs::path own_tmp =
      tmp / "sub" / (".worker-state.json." + std::to_string(::getpid()) + ".tmp");
  test::write_text(own_tmp, "stale stale stale stale");
  // An older worker's fixed temporary name is neither written through nor renamed.
  test::write_text(tmp / "sub" / "worker-state.json.tmp", "older worker");
  WorkerLocalState st;
  st.local_models_path = "/m";
  // Succeeds although the temporary name is taken, where write_manifest fails with EEXIST in the
  // same situation.
  ASSERT_TRUE(save_worker_state(p, st));
  EXPECT_FALSE(fs::exists(own_tmp));
  EXPECT_EQ(test::read_text(tmp / "sub" / "worker-state.json.tmp"), "older worker");
  EXPECT_EQ(load_worker_state(p)->local_models_path, "/m");
  // The root path has no parent directory to hold a temporary file, so it is refused with an error
  // of its own.
  EXPECT_EQ(save_worker_state("/", st).error().to_string(), "worker state path has no parent");
}

// During a handover the old worker and its replacement both save: neither may tear the
// other's file, so a reader always finds one whole state.
TEST(WorkerState, TwoProcessesSavingAtOnceAlwaysLeaveAWholeFile) {
  test::TempDir tmp;
  const fs::path p = tmp / "worker-state.json";
  WorkerLocalState first;
  // A missing file would load as the default state without error, so a complete file is put in
  // place before the writers start.
  ASSERT_TRUE(save_worker_state(p, first));
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit on both paths: returning would carry on the test in a
    // second process and run TempDir's destructor there.
    if (pid == 0) {
      WorkerLocalState st;
      // States of different lengths, so a torn file cannot read as either.
      st.local_models_path = std::string(w == 0 ? 3 : 300, w == 0 ? 'a' : 'b');
      for (int i = 0; i < 1000; ++i) {
        // A failed save ends the child with status 1, which the parent turns into a test failure
        // when it collects the child.
        if (!save_worker_state(p, st)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  int reads = 0;
  int torn = 0;
  auto all_ended = [&] {
    for (pid_t& pid : writers) {
      // Zero marks a child already collected. Passing it to waitpid would mean any child in the
      // process group, not this one.
      if (pid == 0) continue;
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs, so the reader can go on
      // reading in between.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed to save";
        pid = 0;
      }
    }
    return std::all_of(writers.begin(), writers.end(), [](pid_t pid) { return pid == 0; });
  };
  // A save takes milliseconds (its fsync): a read every 200 us still looks at each state
  // many times, where reading without a pause kept a CPU busy for the whole test.
  while (!all_ended()) {
    auto st = load_worker_state(p);
    ++reads;
    // Failed reads are counted rather than reported on the spot, so one message can give their
    // number against the total.
    if (!st) ++torn;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  auto last = load_worker_state(p);
  ASSERT_TRUE(last) << last.error().to_string();
  ASSERT_TRUE(last->local_models_path);
  // Either writer may finish last, so both lengths are accepted: 3 from the first, 300 from the
  // second.
  EXPECT_TRUE(last->local_models_path->size() == 3 || last->local_models_path->size() == 300);
}

TEST(WorkerState, OwnerOnlyModeTest) {
  test::TempDir tmp;
  const fs::path p = tmp / "f";
  // A file that does not exist counts as not owner-only, so the answer is false rather than an
  // error.
  EXPECT_FALSE(has_owner_only_mode(p));
  test::write_text(p, "x");
  ::chmod(p.c_str(), 0600);
  EXPECT_TRUE(has_owner_only_mode(p));
  ::chmod(p.c_str(), 0640);
  // Group read alone, 0640, is enough to fail the test.
  EXPECT_FALSE(has_owner_only_mode(p));
}

TEST(WorkerState, PoisonedLockRefusesReaders) {
  test::TempDir tmp;
  try {
    // The guard has to be alive when the exception is thrown: its destruction during unwinding is
    // what poisons the lock.
    auto g = worker_state_lock().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // No state file exists here, which would normally load as the default. Getting the lock's error
  // instead shows that the lock is taken before the file is looked at.
  EXPECT_EQ(read_local_models_path(tmp / "manifest.json").error().to_string(),
            "worker state lock poisoned");
  // The poison outlives this test because all callers in the process share the lock. Without this
  // call, later reads in the same run would be refused too.
  worker_state_lock().clear_poison();
}

}  // namespace
}  // namespace tarn::manifest
