// The eviction pass before staging: what it offers the controller, what it deletes of the
// controller's answer, and when it asks nothing at all; on real hub directories.
#include "staging/eviction.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "cache/ownership.hpp"
#include "core/disk.hpp"
#include "core/util.hpp"
#include "link/module.hpp"
#include "manifest/store.hpp"
#include "staging/inventory.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

namespace fs = std::filesystem;
namespace hubf = cache::hub_fixture;

// One advice request as the pass made it.
struct AdviceCall {
  std::string disk_id;
  // The shortfall in units of 1073741824 bytes, not 10^9: a pass that is one byte over its limit
  // asks for budget_of(1).
  double needed_gb = 0;
  std::vector<cache::EvictionCandidate> candidates;
  // How long the pass is ready to wait for the answer; the first test expects 15 seconds.
  std::chrono::steady_clock::duration wait{};
};

// A primary cache named by a manifest that holds the eviction policy, and an advice hook
// that records every request and answers with a fixed list.
struct EvictNode {
  // Must stay the first member: the initializers of manifest_env and root read it, and since
  // members are destroyed in reverse order the directory goes last.
  test::TempDir tmp;
  test::ScopedEnv manifest_env{"TARN_MANIFEST_PATH", (tmp / "etc/manifest.json").string()};
  test::ScopedEnv shared_env{"TARN_MODELS_SHARED_PATH", std::nullopt};
  test::ScopedEnv cache_env{"TARN_CACHE_HOST_PATH", std::nullopt};
  fs::path root = tmp / "primary";
  fs::path hub = root / "hub";
  // Nothing here runs this context. It only lends its executor to the event queue held by ctx, so
  // it is declared before ctx and outlives it.
  boost::asio::io_context io;
  link::CommandContext ctx;
  std::vector<AdviceCall> calls;
  // Read when the advice hook runs, not when input() builds the pass, so a test may set it at any
  // time before the pass starts. Left empty, it is a controller that allows no deletion.
  std::vector<AllowedEviction> answer;

  // The eviction policy reaches the pass only through the manifest, as input() hands over its path
  // and not the values. The manifest must therefore be on disk before a pass runs. No floor and a
  // floor of 0.0 are different inputs here.
  EvictNode(std::optional<double> floor_gb, bool allow_unmanaged) {
    fs::create_directories(tmp / "etc");
    fs::create_directories(hub);
    manifest::Manifest m;
    m.data_root = "/data";
    manifest::CacheDisk disk;
    disk.host_path = root.string();
    m.cache_disks.push_back(disk);
    m.eviction.free_space_floor_gb = floor_gb;
    m.eviction.allow_unmanaged = allow_unmanaged;
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(manifest::write_manifest(m, tmp / "etc/manifest.json"));
    ctx.worker_id = "node-1";
    ctx.manifest_path = tmp / "etc/manifest.json";
    ctx.events = link::EventSender::make_queue(io.get_executor(), 16);
  }

  // A repository of `bytes` bytes used last at `mtime`, owned when asked.
  fs::path add(const std::string& id, unsigned rev, std::size_t bytes, std::int64_t mtime,
               bool owned) {
    const fs::path repo =
        hubf::make_repo(hub, id, hubf::revision_of(rev), {{"w.bin", hubf::bytes(bytes)}});
    // Ownership is nothing more than the presence of this lock file; without it the model counts
    // as unmanaged.
    if (owned) test::write_text(cache::repo_lock_path(repo), "{}");
    // The times are set after make_repo has filled the directory, because creating an entry in it
    // would move its modification time to now. Whole seconds let a test compare last_used_at with
    // the same number.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, repo.c_str(), times, 0), 0);
    return repo;
  }

  // `needed` is the size in bytes of what is about to be staged. It is added to the present use
  // before the comparison with the budget: with U bytes used, 700 needed and a budget of U + 699,
  // the pass is one byte over.
  EvictionPassInput input(std::optional<double> budget_gb, std::uint64_t needed,
                          WorkloadCensus census = {}) {
    EvictionPassInput in;
    in.budget_gb = budget_gb;
    in.manifest_path = ctx.manifest_path;
    in.target = ctx.event_target();
    in.root = root;
    in.census = std::move(census);
    in.needed = needed;
    // The closure holds a pointer to this node, so the node must outlive the pass. The parameters
    // are taken by value, which keeps them in the coroutine's own frame.
    in.advice = [this](std::string disk, double gb, std::vector<cache::EvictionCandidate> c,
                       std::chrono::steady_clock::duration wait)
        -> rt::Awaitable<std::vector<AllowedEviction>> {
      // Recorded before the answer is given, so the size of `calls` is the number of requests the
      // pass made.
      calls.push_back({std::move(disk), gb, std::move(c), wait});
      co_return answer;
    };
    return in;
  }

  // Drains the whole queue and drops messages of other types, so a second call returns only what
  // was sent after the first.
  std::vector<json::Value> models_events() {
    std::vector<json::Value> out;
    // The flag is cleared before each attempt and set only by the handler. An empty queue does not
    // run the handler, so the flag stays false and the loop ends.
    for (bool got = true; got;) {
      got = false;
      ctx.events.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
        got = true;
        if (m.type == "worker:models_event") out.push_back(std::move(m.payload));
      });
    }
    return out;
  }
};

// A budget of exactly `bytes` bytes.
double budget_of(std::uint64_t bytes) {
  // Dividing by 2^30 changes only the exponent of a double, so counts below 2^53 keep every byte
  // and a test can place a budget exactly one byte under the use.
  return static_cast<double>(bytes) / 1073741824.0;
}

// Keeps the order of the offer, so one comparison checks both which models were offered and that
// the oldest came first.
std::vector<std::string> repos_of(const std::vector<cache::EvictionCandidate>& c) {
  std::vector<std::string> out;
  for (const auto& e : c) out.push_back(e.hf_repo);
  return out;
}

TEST(EvictionPass, OffersOldestUnusedOwnedModelsAndDeletesInTheControllersOrder) {
  // Reset at both ends of the test, so that inventory snapshots left by one test do not reach the
  // next.
  reset_snapshots_for_testing();
  EvictNode node(std::nullopt, false);
  const auto a = node.add("org/a", 1, 1000, 1000, true);
  const auto b = node.add("org/b", 2, 1000, 500, true);  // oldest, but a running engine uses it
  const auto c = node.add("org/c", 3, 1000, 100, false);
  const auto d = node.add("org/d", 4, 2000, 2000, true);
  std::uint64_t used = 0;
  for (const auto& r : {a, b, c, d}) used += core::recursive_dir_size(r);
  // Measured now because the pass deletes this directory, and its size is compared with the offer
  // afterwards.
  const std::uint64_t d_size = core::recursive_dir_size(d);
  test::run(refresh_model_inventory(cache::current_cache_roots(node.ctx.manifest_path)));
  // Throws away the events of the refresh above, so the single event expected at the end can only
  // come from the eviction.
  node.models_events();

  // One byte over: deleting the first allowed model is enough.
  const std::uint64_t needed = 700;
  // org/zz was never offered and the first org/d entry names a revision that is not on disk, so
  // both are passed over. An entry without a revision matches whichever one is there: org/a would
  // go next if org/d had not covered the shortfall.
  node.answer = {{"org/zz", std::nullopt},
                 {"org/d", hubf::revision_of(9)},  // another revision: skipped
                 {"org/d", hubf::revision_of(4)},
                 {"org/a", std::nullopt}};
  test::TempDir logs;
  test::LogCapture log(logs);
  // The shortfall is (used + 700) - (used + 699) = 1 byte. The command line in the census names
  // the directory of org/b, which marks that model as in use.
  test::run(run_eviction_pass(
      node.input(budget_of(used + needed - 1), needed, {"serve --model /cache/models--org--b"})));

  ASSERT_EQ(node.calls.size(), 1u);
  const AdviceCall& call = node.calls[0];
  EXPECT_EQ(call.disk_id, node.root.string());
  EXPECT_DOUBLE_EQ(call.needed_gb, budget_of(1));
  EXPECT_EQ(call.wait, std::chrono::seconds(15));
  // org/b is missing because an engine uses it, org/c because it has no lock file and unmanaged
  // models are not allowed. The rest is sorted by time, 1000 before 2000.
  EXPECT_EQ(repos_of(call.candidates), (std::vector<std::string>{"org/a", "org/d"}));
  EXPECT_EQ(call.candidates[0].revision, hubf::revision_of(1));
  EXPECT_EQ(call.candidates[0].last_used_at, 1000);
  EXPECT_TRUE(call.candidates[0].owned);
  EXPECT_DOUBLE_EQ(call.candidates[1].size_gb, budget_of(d_size));

  EXPECT_FALSE(fs::exists(d));
  // The ownership record goes with the model; left behind, it would claim a directory that no
  // longer exists.
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(d)));
  EXPECT_TRUE(fs::exists(a)) << "the limit and the shortfall were met: no further deletion";
  EXPECT_TRUE(fs::exists(b) && fs::exists(c));
  EXPECT_TRUE(log.contains("evicted to reclaim cache space"));
  EXPECT_FALSE(log.contains("cache still over its limit"));
  auto events = node.models_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("reason"), "evicted");
  EXPECT_EQ(events[0].at("removed").at(0).at("hfRepo"), "org/d");
  reset_snapshots_for_testing();
}

TEST(EvictionPass, UnmanagedModelsAreOfferedOnlyWhenAllowedAndAnEmptyAnswerDeletesNothing) {
  reset_snapshots_for_testing();
  EvictNode node(std::nullopt, true);
  const auto a = node.add("org/a", 1, 1000, 300, true);
  const auto c = node.add("org/c", 3, 1000, 100, false);
  test::TempDir logs;
  test::LogCapture log(logs);
  // A budget of 10 bytes is exceeded by either model alone, so the pass has to ask although
  // nothing new is needed.
  test::run(run_eviction_pass(node.input(budget_of(10), 0)));
  ASSERT_EQ(node.calls.size(), 1u);
  const auto& offered = node.calls[0].candidates;
  // Fatal on a mismatch, since the next lines index the first two entries. org/c comes first with
  // time 100 against 300.
  ASSERT_EQ(repos_of(offered), (std::vector<std::string>{"org/c", "org/a"}));
  EXPECT_FALSE(offered[0].owned);
  EXPECT_TRUE(offered[1].owned);
  EXPECT_TRUE(fs::exists(a) && fs::exists(c));
  EXPECT_TRUE(log.contains(
      "cache still over its limit after eviction — no more evictable models, proceeding anyway"));
  EXPECT_TRUE(node.models_events().empty());
  reset_snapshots_for_testing();
}

TEST(EvictionPass, NothingIsAskedWithoutABudgetOrAFloorOrWhenThereIsRoom) {
  struct Case {
    std::string name;
    std::optional<double> budget_gb;
    std::optional<double> floor_gb;
  };
  // Zero means no limit, just like an absent value: read as a real budget of 0 bytes, it would put
  // the 1000-byte model over it. In the last case about 1000 bytes used and 1000 needed stay far
  // below 1 GiB.
  for (const Case& c : std::initializer_list<Case>{{"neither", std::nullopt, std::nullopt},
                                                   {"both zero", 0.0, 0.0},
                                                   {"room under the budget", 1.0, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EvictNode node(c.floor_gb, true);
    const auto a = node.add("org/a", 1, 1000, 300, true);
    test::run(run_eviction_pass(node.input(c.budget_gb, 1000)));
    EXPECT_TRUE(node.calls.empty());
    EXPECT_TRUE(fs::exists(a));
  }
}

TEST(EvictionPass, AFloorAloneReclaimsTheShortfallBelowIt) {
  EvictNode node(1.0, false);
  node.add("org/a", 1, 1000, 300, true);
  // The probe reports 4096 bytes less than the 1 GiB floor, and with no budget and nothing needed
  // that difference is the whole shortfall.
  core::set_free_space_probe_for_testing(
      [](const fs::path&) -> std::optional<std::uint64_t> { return 1073741824ULL - 4096; });
  test::run(run_eviction_pass(node.input(std::nullopt, 0)));
  // Taken out before the assertions, because a failing ASSERT returns at once and would leave the
  // probe in place for later tests.
  core::set_free_space_probe_for_testing(nullptr);
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_DOUBLE_EQ(node.calls[0].needed_gb, budget_of(4096));
}

TEST(EvictionPass, AtMostTheOldest512AreOfferedAndLinksOrRecordsNeverAre) {
  EvictNode node(std::nullopt, true);
  for (int i = 0; i < 515; ++i) {
    const fs::path dir = node.hub / ("models--org--m" + std::to_string(i));
    fs::create_directories(dir);
    test::write_text(cache::repo_lock_path(dir), "{}");
    // A higher index is older: m514 has time 9486 and m0 has 10000. Sorted from the oldest, the
    // 512th entry is m3, so m2, m1 and m0 fall off the end.
    const struct timespec times[2] = {{10'000 - i, 0}, {10'000 - i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  }
  // This link and the file below carry the prefix of a model directory, but neither is a directory
  // with a model in it.
  fs::create_directory_symlink("/nonexistent", node.hub / "models--org--dangling");
  test::write_text(node.hub / "models--org--file", "not a repository");
  // The 10 bytes needed already exceed the 1-byte budget, so the pass asks whatever size the empty
  // directories are given.
  test::run(run_eviction_pass(node.input(budget_of(1), 10)));
  ASSERT_EQ(node.calls.size(), 1u);
  const auto& offered = node.calls[0].candidates;
  ASSERT_EQ(offered.size(), 512u);
  EXPECT_EQ(offered.front().hf_repo, "org/m514");
  EXPECT_EQ(offered.back().hf_repo, "org/m3");
  for (const auto& c : offered) EXPECT_FALSE(c.hf_repo.ends_with(".tarn.lock")) << c.hf_repo;
}

TEST(EvictionPass, AStagingDirectoryCountsInTheUseButIsNeverOffered) {
  reset_snapshots_for_testing();
  EvictNode node(std::nullopt, true);
  const auto a = node.add("org/a", 1, 1000, 1000, true);
  // A whole-repository fetch in progress, and a copy's staging sibling of one revision.
  const fs::path nfs_staging = node.hub / "models--org--s.staging-tmp";
  // The name begins with that of org/a, a real repository, so only the staging suffix tells the
  // two apart.
  const fs::path copy_staging = node.hub / ("models--org--a.staging-tmp-" + hubf::revision_of(3));
  test::write_text(nfs_staging / "blobs" / "0", hubf::bytes(4000));
  test::write_text(copy_staging / "blobs" / "0", hubf::bytes(4000));
  const std::uint64_t used = core::recursive_dir_size(a) + core::recursive_dir_size(nfs_staging) +
                             core::recursive_dir_size(copy_staging);
  // The controller allows both staging directories although neither was offered. They must
  // survive, because only offered candidates may be deleted.
  node.answer = {{"org/s.staging-tmp", std::nullopt},
                 {"org/a.staging-tmp-" + hubf::revision_of(3), std::nullopt}};
  // Over by one byte only when the staging directories count.
  test::run(run_eviction_pass(node.input(budget_of(used - 1), 0)));
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_EQ(repos_of(node.calls[0].candidates), (std::vector<std::string>{"org/a"}));
  EXPECT_TRUE(fs::exists(nfs_staging / "blobs" / "0"));
  EXPECT_TRUE(fs::exists(copy_staging / "blobs" / "0"));
  reset_snapshots_for_testing();
}

TEST(EvictionPass, ARepositoryWhoseTargetLockIsHeldIsNeitherOfferedNorDeleted) {
  reset_snapshots_for_testing();
  EvictNode node(std::nullopt, false);
  const auto a = node.add("org/a", 1, 1000, 1000, true);
  const auto b = node.add("org/b", 2, 1000, 2000, true);
  const std::uint64_t used = core::recursive_dir_size(a) + core::recursive_dir_size(b);
  // Another operation (a staging of another revision, an import) works on org/a.
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/a");
  ASSERT_TRUE(lock);
  // The guard must stay alive through the pass, since dropping it frees the lock.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  // org/a is named first, so its survival comes from the held lock and not from the controller
  // leaving it out.
  node.answer = {{"org/a", std::nullopt}, {"org/b", std::nullopt}};
  test::run(run_eviction_pass(node.input(budget_of(used - 1), 0)));
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_EQ(repos_of(node.calls[0].candidates), (std::vector<std::string>{"org/b"}));
  EXPECT_TRUE(fs::exists(a / "snapshots" / hubf::revision_of(1) / "w.bin"));
  EXPECT_FALSE(fs::exists(b));
  // Released, the lock is free again: the pass held none of its own after the deletion.
  held.reset();
  EXPECT_TRUE(lock->try_lock().has_value());
  reset_snapshots_for_testing();
}

TEST(EvictionPass, ALockTakenAfterTheOfferKeepsTheCandidate) {
  reset_snapshots_for_testing();
  EvictNode node(std::nullopt, false);
  const auto a = node.add("org/a", 1, 1000, 1000, true);
  const std::uint64_t used = core::recursive_dir_size(a);
  node.answer = {{"org/a", std::nullopt}};
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/a");
  ASSERT_TRUE(lock);
  // Declared outside the hook so that the lock taken there is still held when the pass comes to
  // delete, after the answer.
  std::optional<cache::ModelTargetLock::Guard> held;
  EvictionPassInput in = node.input(budget_of(used - 1), 0);
  // The staging of another revision starts while the controller is being asked.
  auto ask = std::move(in.advice);
  in.advice =
      [&, ask](
          std::string disk, double gb, std::vector<cache::EvictionCandidate> c,
          std::chrono::steady_clock::duration wait) -> rt::Awaitable<std::vector<AllowedEviction>> {
    // By now the candidates have been chosen, so only a second look at the lock just before the
    // deletion can keep org/a.
    held = lock->try_lock();
    co_return co_await ask(std::move(disk), gb, std::move(c), wait);
  };
  test::run(run_eviction_pass(std::move(in)));
  // Shows that the lock was free when the hook ran, so the pass does not hold the locks of its
  // candidates while it waits for the controller.
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_EQ(repos_of(node.calls[0].candidates), (std::vector<std::string>{"org/a"}));
  EXPECT_TRUE(fs::exists(a / "snapshots" / hubf::revision_of(1) / "w.bin"));
  reset_snapshots_for_testing();
}

TEST(EvictionSizes, GibConversionsFloorAndSaturate) {
  EXPECT_EQ(gib_to_bytes(1.0), 1073741824u);
  EXPECT_EQ(gib_to_bytes(1.5), 1610612736u);
  // The product is about 1.07 bytes and is cut down to 1. Negative sizes give 0, and 1e300 gives
  // the largest value, since converting a double beyond the range of the integer type is undefined
  // in C++.
  EXPECT_EQ(gib_to_bytes(1e-9), 1u);
  EXPECT_EQ(gib_to_bytes(0.0), 0u);
  EXPECT_EQ(gib_to_bytes(-2.0), 0u);
  EXPECT_EQ(gib_to_bytes(1e300), UINT64_MAX);
  EXPECT_DOUBLE_EQ(bytes_to_gib(536870912), 0.5);
}

}  // namespace
}  // namespace tarn::staging
