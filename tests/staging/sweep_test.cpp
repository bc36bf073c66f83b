// The age sweep: its day counts and cut-off, the model half on a fixture hub with the clock,
// census and advice given by the test, and the image half on a real Docker engine.
#include "staging/sweep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>

#include "cache/ownership.hpp"
#include "docker/images.hpp"
#include "link/command.hpp"
#include "staging/image.hpp"
#include "staging/inventory.hpp"
#include "staging/module_node.hpp"
#include "support/dockerd_fixture.hpp"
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

json::Value run_sweep(SweepDays days, SweepContext c) {
  auto r = test::run(evict_stale(days, std::move(c)));
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return r ? *r : json::Value(nullptr);
}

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

TEST(AgeSweep, ARepositoryWhoseTargetLockIsHeldIsKeptAndStagingDirectoriesAreNotOffered) {
  SweepNode node;
  const std::int64_t day = 86'400;
  const fs::path busy = node.repo("o/busy", 3 * day);
  const fs::path idle = node.repo("o/idle", 3 * day);
  // An NFS fetch in progress, old and, with unmanaged repositories allowed or not, no model.
  const fs::path staging = node.hub() / "models--o--busy.staging-tmp";
  test::write_text(staging / "blobs" / "0", "abcd");
  test::write_text(cache::repo_lock_path(staging), "{}");
  set_mtime(staging, kNow - 3 * day);
  // An import of o/busy holds its lock.
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "o/busy");
  ASSERT_TRUE(lock);
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  const SweepContext c = node.context(
      {},
      {{"o/busy", std::nullopt}, {"o/idle", std::nullopt}, {"o/busy.staging-tmp", std::nullopt}});
  auto count = test::run(sweep_stale_models(2, c));
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(count->removed, 1u);
  ASSERT_EQ(node.calls->offered.size(), 1u);
  for (const auto& o : node.calls->offered[0]) EXPECT_NE(o.hf_repo, "o/busy.staging-tmp");
  EXPECT_TRUE(fs::exists(busy / "snapshots" / hf::revision_of(1) / "w.bin"));
  EXPECT_TRUE(fs::exists(staging / "blobs" / "0"));
  EXPECT_FALSE(fs::exists(idle));
}

TEST(AgeSweep, BothHalvesOffTouchNothing) {
  SweepNode node;
  node.repo("o/old", 10 * 86'400);
  EXPECT_EQ(json::write(run_sweep({0, 0}, node.context({}, {{"o/old", std::nullopt}}))),
            R"({"removed":0,"freedBytes":0})");
  EXPECT_EQ(node.calls->census, 0);
  EXPECT_TRUE(node.calls->offered.empty());
  EXPECT_TRUE(node.events->events().empty());
  EXPECT_TRUE(fs::exists(node.hub() / "models--o--old"));
}

TEST(AgeSweep, TheProcessRuntimeHasNoImageHalf) {
  SweepNode node;
  test::ScopedEnv process("TARN_ENGINE_RUNTIME", "process");
  EXPECT_EQ(json::write(run_sweep({0, 30}, node.context({}, {}))),
            R"({"removed":0,"freedBytes":0})");
  // Without an engine the image half fails as an unavailable capability.
  test::ScopedEnv docker("TARN_ENGINE_RUNTIME", "docker");
  auto r = test::run(evict_stale({0, 30}, node.context({}, {})));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().to_string().starts_with("capability unavailable: docker socket unavailable"))
      << r.error().to_string();
}

TEST(AgeSweep, RemovesOldUnusedImagesOnARealEngine) {
  test::DockerEngine engine;
  if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "no Docker engine here";
  SweepNode node;
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + engine.socket().string());
  const std::string tar = (engine.socket().parent_path() / "busybox.tar").string();
  for (const char* name : {"old", "used", "marked", "edge"}) {
    ASSERT_EQ(engine.docker(fmt::format("import -c 'ENV K={}' {} tarn-test/{}:1", name, tar, name)),
              0);
  }
  // An image without a real tag.
  ASSERT_EQ(engine.docker(fmt::format("import -c 'ENV K=untagged' {}", tar)), 0);
  const auto untagged = [&] { return engine.docker_output("images -q --filter dangling=true"); };
  ASSERT_FALSE(untagged().empty());
  // A stopped container names one image; the markers put another's last use just after the
  // cut-off and a third's exactly at it.
  ASSERT_EQ(engine.docker("create --network none --name stopped tarn-test/used:1 /loop"), 0);
  const fs::path run = node.tmp / "run";
  docker::mark_image_used(run, "tarn-test/marked:1");
  set_mtime(docker::image_use_marker_path(run, "tarn-test/marked:1"), kNow + 1);
  docker::mark_image_used(run, "tarn-test/edge:1");
  set_mtime(docker::image_use_marker_path(run, "tarn-test/edge:1"), kNow);
  const std::string before = engine.docker_output("images --format '{{.Repository}}:{{.Tag}}'");

  // A day's limit a day after kNow: the cut-off is kNow, and every image was made long before.
  SweepContext c = node.context({}, {});
  c.now = [] { return kNow + 86'400; };
  int reported = 0;
  c.report_images = [&reported]() -> rt::Awaitable<void> {
    ++reported;
    co_return;
  };
  const json::Value reply = run_sweep({0, 1}, std::move(c));
  const std::string after = engine.docker_output("images --format '{{.Repository}}:{{.Tag}}'");
  EXPECT_EQ(after.find("tarn-test/old:1"), std::string::npos) << after;
  EXPECT_EQ(after.find("tarn-test/edge:1"), std::string::npos) << after;
  EXPECT_NE(after.find("tarn-test/used:1"), std::string::npos) << after;
  EXPECT_NE(after.find("tarn-test/marked:1"), std::string::npos) << after;
  EXPECT_FALSE(untagged().empty());
  EXPECT_FALSE(fs::exists(docker::image_use_marker_path(run, "tarn-test/edge:1")));
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; };
  EXPECT_EQ(reply.at("removed").to_number<std::int64_t>(), lines(before) - lines(after));
  EXPECT_GT(reply.at("freedBytes").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(reported, 1);
}

// Markers are kept under the reference as staged, the tag the engine lists and the image id;
// the sweep reads every one of them, and those an earlier version kept under the reference
// alone. Staged images: one named with Docker Hub's domain (listed without it) and one pinned
// by digest, kept under "<repo>:tarn-digest" with the alias a LAN pull leaves.
TEST(AgeSweep, StagedImagesSurviveWhateverNameTheEngineListsThemUnder) {
  test::DockerEngine engine;
  if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "no Docker engine here";
  SweepNode node;
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + engine.socket().string());
  const std::string tar = (engine.socket().parent_path() / "busybox.tar").string();
  const auto import = [&](const std::string& name) {
    ASSERT_EQ(engine.docker(fmt::format("import -c 'ENV K={}' {} {}", name, tar, name)), 0);
  };
  const auto id_of = [&](const std::string& name) {
    return engine.docker_output("image inspect -f '{{.Id}}' " + name);
  };
  const fs::path run = node.tmp / "run";
  ImageStagingContext staging;
  staging.runtime_dir = run;
  const auto stage = [&](const std::string& reference) {
    auto staged = test::run(stage_image(staging, reference, std::nullopt, std::nullopt));
    EXPECT_TRUE(staged) << reference << ": " << staged.error().to_string();
  };
  const auto alias = [&](const std::string& reference, const std::string& image) {
    test::write_text(image_alias_path(run, reference), image_alias_json({reference, id_of(image)}));
  };
  const std::string digest = "sha256:" + std::string(64, 'a');

  import("docker.io/org/qualified:1");
  stage("docker.io/org/qualified:1");
  import("tarn-test/pinned:tarn-digest");
  alias("tarn-test/pinned@" + digest, "tarn-test/pinned:tarn-digest");
  stage("tarn-test/pinned@" + digest);
  // What earlier versions left: a marker under the reference as written, nothing else.
  import("docker.io/org/legacy:1");
  test::write_text(docker::image_use_marker_path(run, "docker.io/org/legacy:1"), "x");
  import("tarn-test/lanold:tarn-digest");
  alias("tarn-test/lanold@" + digest, "tarn-test/lanold:tarn-digest");
  test::write_text(docker::image_use_marker_path(run, "tarn-test/lanold@" + digest), "x");
  docker::mark_image_used(run, test::kBusyboxImage);
  // Everything so far was used just after the cut-off.
  for (const auto& marker : fs::directory_iterator(run / "image-use")) {
    set_mtime(marker.path(), kNow + 1);
  }
  // Staged long before the cut-off (its markers keep the real time), and never used.
  import("docker.io/org/gone:1");
  const std::string gone_id = id_of("org/gone:1");
  stage("docker.io/org/gone:1");
  import("tarn-test/unused:1");

  SweepContext c = node.context({}, {});
  c.now = [] { return kNow + 86'400; };
  const json::Value reply = run_sweep({0, 1}, std::move(c));
  EXPECT_EQ(reply.at("removed"), 2u);
  const std::string after = engine.docker_output("images --format '{{.Repository}}:{{.Tag}}'");
  for (const char* kept : {"org/qualified:1", "tarn-test/pinned:tarn-digest", "org/legacy:1",
                           "tarn-test/lanold:tarn-digest"}) {
    EXPECT_NE(after.find(kept), std::string::npos) << kept << " in\n" << after;
  }
  EXPECT_EQ(after.find("org/gone:1"), std::string::npos) << after;
  EXPECT_EQ(after.find("tarn-test/unused:1"), std::string::npos) << after;
  // Every marker of the removed image went with it.
  for (const std::string& name :
       {std::string("docker.io/org/gone:1"), std::string("org/gone:1"), gone_id}) {
    EXPECT_FALSE(fs::exists(docker::image_use_marker_path(run, name))) << name;
  }
  EXPECT_TRUE(fs::exists(docker::image_use_marker_path(run, "org/qualified:1")));
}

// With one runtime thread, the walk and the deletion of a 100,000-file repository run on the
// blocking pool: cmd:host_status, asked once the controller allowed the deletion, answers
// while the repository is still being deleted.
TEST(AgeSweep, DeletingAHugeRepositoryLeavesHostStatusAnswering) {
  SweepNode node;
  const fs::path big = node.repo("o/big", 5 * 86'400);
  ASSERT_TRUE(hf::make_many_files(big / "blobs" / "many", 100'000));
  set_mtime(big, kNow - 5 * 86'400);
  SweepContext c = node.context({}, {});
  auto allowed = std::make_shared<rt::Event>();
  c.advice =
      [allowed](
          std::string, double, std::vector<cache::EvictionCandidate>,
          std::chrono::steady_clock::duration) -> rt::Awaitable<std::vector<AllowedEviction>> {
    allowed->set();
    co_return std::vector<AllowedEviction>{{"o/big", std::nullopt}};
  };
  auto ctx = std::make_shared<const link::CommandContext>();
  auto registry = std::make_shared<const link::ModuleRegistry>();
  const auto body = [&]() -> rt::Awaitable<void> {
    auto sweep = rt::spawn(evict_stale({2, 0}, std::move(c)));
    co_await allowed->wait();
    auto status = co_await link::run_command(link::kHostStatusCommand, json::Value(json::Object()),
                                             registry, ctx, nullptr);
    EXPECT_TRUE(status.has_value());
    EXPECT_FALSE(sweep.is_finished()) << "host_status waited for the deletion";
    EXPECT_TRUE(fs::exists(big)) << "host_status waited for the deletion";
    auto swept = co_await sweep.join();
    EXPECT_TRUE(swept.has_value() && swept->has_value());
    if (swept && *swept) {
      EXPECT_EQ((**swept).at("removed"), 1u);
    }
  };
  test::run(body(), 1);
  EXPECT_FALSE(fs::exists(big));
}

TEST(AgeSweep, ARepositoryARunningEngineNamesIsNeverOffered) {
  test::DockerEngine engine;
  if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "no Docker engine here";
  SweepNode node;
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + engine.socket().string());
  ASSERT_EQ(
      engine.docker(fmt::format("run -d --network none --name recipe-sweep -e MODEL_ID=o/used "
                                "{} /loop",
                                test::kBusyboxImage)),
      0);
  const fs::path used = node.repo("o/used", 5 * 86'400);
  const fs::path old = node.repo("o/old", 5 * 86'400);

  // The controller would allow both; the engine's own census keeps the one it runs.
  SweepContext c = node.context({}, {{"o/used", std::nullopt}, {"o/old", std::nullopt}});
  c.census = workload_census;
  const json::Value reply = run_sweep({2, 0}, std::move(c));
  EXPECT_EQ(reply.at("removed"), 1u);
  ASSERT_EQ(node.calls->offered.size(), 1u);
  ASSERT_EQ(node.calls->offered[0].size(), 1u);
  EXPECT_EQ(node.calls->offered[0][0].hf_repo, "o/old");
  EXPECT_TRUE(fs::exists(used / "refs" / "main"));
  EXPECT_FALSE(fs::exists(old));
}

TEST(AgeSweep, TheCommandIsRoutedAndReadsItsDays) {
  SweepNode node;
  node.repo("o/old", 10 * 86'400);
  // Days of 0 switch both halves off: no census, so no engine is needed.
  auto r = node.command("cmd:evict_stale", *json::parse(R"({"modelsOlderThanDays":0})"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(json::write(*r), R"({"removed":0,"freedBytes":0})");
  // A day count with no engine to take the census from deletes nothing.
  r = node.command("cmd:evict_stale", *json::parse(R"({"modelsOlderThanDays":1})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().to_string().starts_with("capability unavailable: docker socket unavailable"))
      << r.error().to_string();
  EXPECT_TRUE(fs::exists(node.hub() / "models--o--old" / "refs" / "main"));
}

}  // namespace sweep_test
}  // namespace tarn::staging
