// The primary hub watcher: which changes count as the worker's own, one event per burst of
// an operator's copy (a short debounce is injected), none for the worker's own changes, and
// a hub that cannot be made.
#include "cache/watcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "cache/ownership.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

class HubChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marks that earlier tests of this process left were stamped by the real clock and would
    // outlive the injected one.
    if (auto t = repo_change_table().lock(); !t.poisoned()) *t = RepoChanges{};
    set_repo_change_clock_for_testing([this] { return now_; });
  }
  void TearDown() override { set_repo_change_clock_for_testing(nullptr); }
  bool external(std::vector<std::string> rel) const {
    std::vector<fs::path> paths;
    for (const auto& r : rel) paths.push_back(hub_ / r);
    return classify_hub_changes(paths, hub_);
  }
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(500s);
  fs::path hub_ = "/cache/hub";
};

TEST_F(HubChanges, TheWorkersOwnChangesAndEverythingElse) {
  {
    RepoChangeGuard staging = begin_repo_change("a/b");
    EXPECT_FALSE(external({"models--a--b/blobs/x", "models--a--b.tarn.lock"}));
    EXPECT_FALSE(external({"models--a--b.tarn.manifest.ok.tmp"}));
    EXPECT_TRUE(external({"models--a--b/x", "models--c--d/y"}));  // a mixed burst
    EXPECT_TRUE(external({"stray-file"}));                        // not a repository
  }
  now_ += 1500ms;  // a late event after the guard ended
  EXPECT_FALSE(external({"models--a--b/snapshots/r/w.bin"}));
  now_ += 600ms;
  EXPECT_TRUE(external({"models--a--b.tarn.lock"}));
  EXPECT_TRUE(classify_hub_changes({"/elsewhere/models--a--b"}, hub_));
}

// The quiet time that ends a burst: long against the test's own steps between writes.
constexpr std::chrono::milliseconds kDebounce{1000};

struct WatchWorld {
  test::TempDir tmp;
  test::ScopedEnv cache{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  fs::path runtime_dir;  // none: nothing of an earlier worker to reap
  fs::path manifest_path = tmp / "manifest.json";
  std::atomic<int> refreshes{0};
  std::atomic<int> publishes{0};
  fs::path hub = tmp / "cache" / "hub";

  ModelWatchHooks hooks() {
    ModelWatchHooks h;
    h.refresh_inventory = [this](CacheRoots) -> rt::Awaitable<void> {
      ++refreshes;
      co_return;
    };
    h.publish_external = [this]() -> rt::Awaitable<void> {
      ++publishes;
      co_return;
    };
    h.debounce = kDebounce;
    return h;
  }
};

TEST(HubWatcher, OneEventPerOperatorBurstAndNoneForTheWorker) {
  WatchWorld w;
  test::TempDir logs;
  test::LogCapture capture(logs);
  // Waits (a minute bounds a hang) until `n` publications were made.
  auto published = [&](int n) -> rt::Awaitable<void> {
    for (int i = 0; i < 6000 && w.publishes.load() < n; ++i) co_await rt::sleep(10ms);
  };
  auto driver = [&]() -> rt::Awaitable<void> {
    // The watch is in place once the watcher says so (a minute bounds a hang).
    for (int i = 0; i < 6000 && !capture.contains("watching primary model hub"); ++i) {
      co_await rt::sleep(10ms);
    }
    if (!capture.contains("watching primary model hub")) {
      ADD_FAILURE() << "the hub was never watched";
      co_return;
    }
    EXPECT_EQ(w.refreshes.load(), 1);
    // An operator's copy, never pausing as long as the debounce (a tenth of it).
    for (int i = 0; i < 8; ++i) {
      test::write_text(w.hub / "models--op--copy" / "blobs" / std::to_string(i), "data");
      co_await rt::sleep(kDebounce / 10);
    }
    co_await published(1);
    co_await rt::sleep(2 * kDebounce);
    EXPECT_EQ(w.publishes.load(), 1) << "one event for the whole burst";
    // The worker's own change, with a late write just after its guard ended.
    {
      RepoChangeGuard guard = begin_repo_change("own/model");
      test::write_text(w.hub / "models--own--model" / "refs" / "main", std::string(40, 'a'));
    }
    test::write_text(w.hub / "models--own--model.tarn.lock", "{}");
    co_await rt::sleep(3 * kDebounce);
    EXPECT_EQ(w.publishes.load(), 1);
    // A file directly in the hub.
    test::write_text(w.hub / "notes.txt", "x");
    co_await published(2);
    EXPECT_EQ(w.publishes.load(), 2);
  };
  test::run([&]() -> rt::Awaitable<void> {
    co_await (watch_model_cache(w.runtime_dir, w.manifest_path, w.hooks()) || driver());
  }());
}

TEST(HubWatcher, AHubThatCannotBeMadeEndsTheWatcherWithOneWarning) {
  WatchWorld w;
  test::write_text(w.tmp / "cache", "a file where the cache directory belongs");
  test::TempDir logs;
  test::LogCapture capture(logs);
  test::run(watch_model_cache(w.runtime_dir, w.manifest_path, w.hooks()));
  EXPECT_EQ(capture.count("cannot create primary hub for model watch"), 1u);
  EXPECT_EQ(w.refreshes.load(), 1);
  EXPECT_EQ(w.publishes.load(), 0);
}

}  // namespace
}  // namespace tarn::cache
