// The age sweep: its day counts and cut-off, the model half on a fixture hub with the clock,
// census and advice given by the test, and the image half on a real Docker engine.
#include "staging/sweep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "cache/ownership.hpp"
#include "staging/inventory.hpp"
#include "staging/module_node.hpp"
#include "support/hub_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace sweep_test {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// The injected "now": a whole second well after the files' real times.
constexpr std::int64_t kNow = 2'000'000'000;

void set_mtime(const fs::path& p, std::int64_t secs) {
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// What the sweep asked of its census and the controller.
struct Calls {
  int census = 0;
  std::vector<std::vector<cache::EvictionCandidate>> offered;
  double needed_gb = 0;
};

struct SweepNode : test_node::ModuleNode {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<test::RecordingSink> events = std::make_shared<test::RecordingSink>();
  test::ScopedEnv docker_host{"DOCKER_HOST", "unix://" + (tmp / "no-docker.sock").string()};
  test::ScopedEnv runtime{"TARN_ENGINE_RUNTIME", std::nullopt};

  SweepNode() { reset_snapshots_for_testing(); }
  ~SweepNode() { reset_snapshots_for_testing(); }

  SweepContext context(WorkloadCensus census, std::vector<AllowedEviction> allowed) {
    SweepContext c;
    c.manifest_path = ctx.manifest_path;
    c.runtime_dir = tmp / "run";
    c.target = {"node-7", events};
    c.now = [] { return kNow; };
    c.census = [calls = calls, census = std::move(census)]()
        -> rt::Awaitable<std::expected<WorkloadCensus, CensusFailure>> {
      ++calls->census;
      co_return census;
    };
    c.advice =
        [calls = calls, allowed = std::move(allowed)](
            std::string, double needed, std::vector<cache::EvictionCandidate> offered,
            std::chrono::steady_clock::duration) -> rt::Awaitable<std::vector<AllowedEviction>> {
      calls->offered.push_back(std::move(offered));
      calls->needed_gb = needed;
      co_return allowed;
    };
    return c;
  }

  // An owned (or not) repository last modified `age` seconds before kNow.
  fs::path repo(const std::string& id, std::int64_t age, bool owned = true) {
    const fs::path r = hf::make_repo(hub(), id, hf::revision_of(1), {{"w.bin", "abcd"}});
    if (owned) {
      test::write_text(cache::repo_lock_path(r),
                       cache::lock_record_json(id, std::nullopt, "node-7", "test"));
      set_mtime(cache::repo_lock_path(r), kNow - age);
    }
    set_mtime(r, kNow - age);
    return r;
  }
};

struct DaysCase {
  std::string payload;
  std::uint32_t models;
  std::uint32_t images;
};

TEST(AgeSweep, ReadsDayCountsByTheirLowBitsAndCutsOffSaturating) {
  for (const DaysCase& c : std::initializer_list<DaysCase>{
           {R"({})", 0, 0},
           {R"({"modelsOlderThanDays":5,"imagesOlderThanDays":7})", 5, 7},
           {R"({"modelsOlderThanDays":4294967297})", 1, 0},
           {R"({"modelsOlderThanDays":-3,"imagesOlderThanDays":2.0})", 0, 0},
           {R"({"modelsOlderThanDays":"5","imagesOlderThanDays":null})", 0, 0},
           {R"([5])", 0, 0}}) {
    SCOPED_TRACE(c.payload);
    const SweepDays d = read_sweep_days(*json::parse(c.payload));
    EXPECT_EQ(d.models, c.models);
    EXPECT_EQ(d.images, c.images);
  }
  EXPECT_EQ(sweep_cutoff(kNow, 0), kNow);
  EXPECT_EQ(sweep_cutoff(kNow, 2), kNow - 2 * 86'400);
  EXPECT_EQ(sweep_cutoff(std::numeric_limits<std::int64_t>::min() + 5, 1),
            std::numeric_limits<std::int64_t>::min());
}

TEST(AgeSweep, OffersOnlyOldUnusedOwnedDirectoriesAndDeletesEachOnce) {
  SweepNode node;
  const std::int64_t day = 86'400;
  const fs::path old = node.repo("o/old", 3 * day);
  node.repo("o/edge", 2 * day);  // exactly at the cut-off
  node.repo("o/unowned", 5 * day, false);
  node.repo("o/used", 5 * day);
  const fs::path older = node.repo("o/older", 4 * day);

  // Allowed twice, in another letter case: deleted once. A wrong revision deletes nothing.
  const SweepContext c = node.context(
      {"vllm serve o/used"},
      {{"O/OLD", std::nullopt}, {"o/old", std::nullopt}, {"o/older", hf::revision_of(2)}});
  auto count = test::run(sweep_stale_models(2, c));
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(count->removed, 1u);
  EXPECT_GT(count->freed_bytes, 0u);
  ASSERT_EQ(node.calls->offered.size(), 1u);
  std::vector<std::string> offered;
  for (const auto& c : node.calls->offered[0]) offered.push_back(c.hf_repo);
  // Oldest first; never the ownership records beside the directories.
  EXPECT_EQ(offered, (std::vector<std::string>{"o/older", "o/old"}));
  EXPECT_GT(node.calls->needed_gb, 0.0);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(old)));
  EXPECT_TRUE(fs::exists(older));
  const auto events = node.events->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("worker:models_event ")) << events[0];
  EXPECT_NE(events[0].find(R"("reason":"evicted")"), std::string::npos) << events[0];
}

}  // namespace sweep_test
}  // namespace tarn::staging
