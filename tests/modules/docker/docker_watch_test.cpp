// The docker module's session tasks against a real engine: the container events watcher
// (events, claims, table) and the daemon watcher (listing, recovery of a missing engine).
#include <gtest/gtest.h>

#include <filesystem>

#include "core/gpu_claims.hpp"
#include "docker/containers.hpp"
#include "engine/routes.hpp"
#include "health/engine_metrics.hpp"
#include "modules/docker/docker_session_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::docker {
namespace {

using namespace session_test;
using tarn::docker::container_snapshot;

constexpr std::string_view kContainerEvent = "worker:container_event";
// FNV-1a's 64-bit start value, which is what remains when nothing is hashed, so it stands for a
// table without containers.
constexpr std::string_view kEmptyListDigest = "cbf29ce484222325";

// Cuts both waits to 100 ms so that several probes, or a new subscription after an ended stream,
// fit within a test; the other timings keep their defaults.
DockerWatchTimings quick_watch() {
  DockerWatchTimings t;
  t.daemon_period = 100ms;
  t.resubscribe_wait = 100ms;
  return t;
}

// "event containerName containerId" of a container event, or "none" when none came.
std::string describe(const std::optional<link::WsMessage>& m) {
  // A wait that ran out arrives as an empty optional; turning it into a word lets callers compare
  // strings and fail on the mismatch instead of dereferencing nothing.
  if (!m) return "none";
  const auto& p = m->payload.as_object();
  return std::string(p.at("event").as_string()) + " " +
         std::string(p.at("containerName").as_string()) + " " +
         std::string(p.at("containerId").as_string());
}

// Adds to the session fixture the two ways these tests keep in step with a watcher that runs in
// the background: waiting until its subscription delivers, and starting a marker container whose
// event shows that everything before it has been handled.
class DockerEventsWatch : public EngineSession {
 protected:
  // Waits until the watcher's subscription has reached the engine and the engine sends on
  // it: marker containers start until the event of one comes through, each waited for
  // briefly (a minute in all bounds a hang). Every event before that marker was handled.
  rt::Awaitable<void> wait_for_subscription(const link::CommandContext& ctx,
                                            std::size_t subscriptions = 1) {
    // 1200 rounds of 50 ms give a bound of one minute. The sleep blocks this thread rather than
    // suspending the coroutine, so the watcher must be able to run on another one meanwhile.
    for (int i = 0; i < 1200 && engine_.recorded_bodies("GET /v1.45/events").size() < subscriptions;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    // The loop above ends on success and on running out of rounds alike, so the count is read
    // again to tell the two apart.
    if (engine_.recorded_bodies("GET /v1.45/events").size() < subscriptions) {
      ADD_FAILURE() << "the watcher never subscribed";
      co_return;
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // A marker started before the engine was streaming may never be reported, so each round
      // starts a new one instead of waiting longer for the old.
      const std::string mark = marker();
      for (;;) {
        // Events other than the current marker are read and dropped here, which also clears late
        // markers of earlier rounds from the queue. Two seconds without any event lead to the next
        // marker.
        const std::string got = describe(co_await next_event(ctx, kContainerEvent, 2s));
        if (got == mark) co_return;
        if (got == "none") break;
      }
    }
    ADD_FAILURE() << "no event came through the subscription";
  }
  // Starts an application container whose "started" event marks that every earlier event
  // has been handled: the watcher handles events one at a time, in order.
  std::string marker() {
    // The counter keeps names distinct, tarn-app-mark-1, then tarn-app-mark-2, because Docker
    // refuses a second container of the same name. The prefix matters too: a container without a
    // known prefix is not reported.
    const std::string name = "tarn-app-mark-" + std::to_string(++markers_);
    const std::string id = run_detached(name, "/loop");
    // Has the same form as the result of describe(), so a caller can compare the two directly.
    return "started " + name + " " + id;
  }
  int markers_ = 0;
};

// Follows one managed container from create to destroy, then an application container and an
// unrelated one, then actions that must stay silent. Each step relies on the queue being empty
// after the one before, so a new step has to read every event it causes.
TEST_F(DockerEventsWatch, LifecycleOfManagedAndApplicationContainers) {
  engine_.record("GET /v1.45/events");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto watcher = rt::spawn(watch_docker_events(*state_->client, ctx, quick_watch()));
    // What happens before the subscription delivers could be missed, so no container under test is
    // touched earlier.
    co_await wait_for_subscription(*ctx);
    auto next = [&]() -> rt::Awaitable<std::string> {
      co_return describe(co_await next_event(*ctx, kContainerEvent));
    };

    // create: the table is refreshed, nothing is sent.
    EXPECT_EQ(engine_.docker(std::string("create --network none --name recipe-a ") +
                             test::kBusyboxImage + " /loop"),
              0);
    const std::string id = engine_.docker_output("inspect -f '{{.Id}}' recipe-a");
    {
      // Silence is shown without a timed wait: had the create sent an event, it would come out of
      // the queue before the marker and the comparison would fail.
      const std::string mark = marker();
      EXPECT_EQ(co_await next(), mark);
    }
    // The marker containers exist in the engine as well, yet only the managed one is in the table.
    EXPECT_EQ(container_snapshot().containers,
              (std::vector<tarn::docker::ContainerPair>{{id, "recipe-a"}}));
    // With a single container the hashed text is its id, a slash and its name, as in
    // "ab12/recipe-a" for the id ab12.
    EXPECT_EQ(container_snapshot().digest, core::fnv1a_hex(id + "/recipe-a"));

    // start, then the bookkeeping of a running engine, then stop.
    EXPECT_EQ(engine_.docker("start recipe-a"), 0);
    EXPECT_EQ(co_await next(), "started recipe-a " + id);
    // The claims clock is frozen at this value so that the release time below can be compared for
    // equality.
    const auto now = std::chrono::steady_clock::now();
    core::set_gpu_claims_clock_for_testing([now] { return now; });
    engine::engine_route_table().record(41001, id, "127.0.0.1");
    // A second route under a foreign id shows that the end of one engine removes its own routes
    // and leaves the others.
    engine::engine_route_table().record(41002, "another-engine", "127.0.0.1");
    (*health::engine_metrics_targets().lock())[id] = health::EngineMetricsTarget{id, "127.0.0.1"};
    core::record_workload_gpus(id, false, {3});

    EXPECT_EQ(engine_.docker("stop -t 5 recipe-a"), 0);
    EXPECT_EQ(co_await next(), "died recipe-a " + id);
    // These checks read the shared tables right after the event, without waiting, so the watcher
    // has to clean up before it sends "died".
    EXPECT_FALSE(engine::engine_route_table().lookup(41001));
    EXPECT_TRUE(engine::engine_route_table().lookup(41002));
    EXPECT_FALSE(health::engine_metrics_targets().lock()->contains(id));
    {
      // The scope gives the claims lock back before the test waits for the next event.
      auto claims = core::lock_workload_gpu_claims();
      // The claim is not erased when the container dies: it keeps its GPUs and gets the time of
      // release.
      EXPECT_TRUE(claims->contains(id));
      EXPECT_EQ(claims->at(id).released_at, now);
      EXPECT_EQ(claims->at(id).gpus, std::vector<std::uint32_t>{3});
    }
    core::set_gpu_claims_clock_for_testing(nullptr);
    EXPECT_EQ(co_await next(), "stopped recipe-a " + id);
    EXPECT_EQ(container_snapshot().containers.size(), 1u) << "a stopped container stays listed";

    // destroy: released and refreshed, nothing sent.
    EXPECT_EQ(engine_.docker("rm recipe-a"), 0);
    {
      const std::string mark = marker();
      EXPECT_EQ(co_await next(), mark);
    }
    EXPECT_EQ(container_snapshot().digest, kEmptyListDigest);
    EXPECT_TRUE(container_snapshot().containers.empty());

    // An application container is reported without touching the table; others not at all.
    tarn::docker::store_container_snapshot({{"zz-kept", "recipe-kept"}});
    const std::string web = run_detached("tarn-app-web", "/loop");
    EXPECT_EQ(co_await next(), "started tarn-app-web " + web);
    run_detached("other", "/loop");
    {
      const std::string mark = marker();
      EXPECT_EQ(co_await next(), mark);
    }
    // No container of the engine has the planted pair, so a refresh for any of the events above
    // would have removed it.
    EXPECT_EQ(container_snapshot().containers,
              (std::vector<tarn::docker::ContainerPair>{{"zz-kept", "recipe-kept"}}));

    // Actions without a row send nothing, also for managed containers; a restart brings
    // its own die and start.
    const std::string b =
        run_detached("recipe-b", "sh -c \"trap '' USR1; while :; do sleep 1; done\"");
    EXPECT_EQ(co_await next(), "started recipe-b " + b);
    // The id stays and the name changes, so the restart events further down carry recipe-b2.
    EXPECT_EQ(engine_.docker("rename recipe-b recipe-b2"), 0);
    EXPECT_EQ(engine_.docker("pause recipe-b2"), 0);
    EXPECT_EQ(engine_.docker("unpause recipe-b2"), 0);
    // The container's shell ignores USR1, so the signal does not end it; otherwise a "died" event
    // would come before the marker.
    EXPECT_EQ(engine_.docker("kill -s USR1 recipe-b2"), 0);
    {
      const std::string mark = marker();
      EXPECT_EQ(co_await next(), mark);
    }
    EXPECT_EQ(engine_.docker("restart -t 1 recipe-b2"), 0);
    std::vector<std::string> restart;
    // Collects events up to the new start, because others may lie between the die and the start. A
    // wait that ran out ends the loop too and then fails the check of the last entry.
    for (std::string e; e != "started recipe-b2 " + b && e != "none";) {
      e = co_await next();
      restart.push_back(e);
    }
    EXPECT_NE(std::find(restart.begin(), restart.end(), "died recipe-b2 " + b), restart.end());
    EXPECT_EQ(restart.back(), "started recipe-b2 " + b);
    // The watcher uses the client by reference, so it is stopped and joined before the body
    // returns.
    co_await watcher.abort_and_join();
  };
  test::run(body(), 4);
  // Claims and routes belong to the process, not to the fixture, and would otherwise reach later
  // tests.
  core::lock_workload_gpu_claims()->clear();
  engine::engine_route_table().replace_all({});
}

TEST_F(DockerEventsWatch, ErrorAndMalformedItemsAreDroppedAndAnEndedStreamIsFollowedAgain) {
  test::TempDir logs;
  test::LogCapture capture(logs);
  // Four lines in one finite answer: an error object and broken JSON, which give no event, then a
  // die without an id and a complete start. The slash before the first name is gone in the
  // reported event.
  engine_.answer("GET /v1.45/events", 200,
                 "{\"error\":\"engine hiccup\"}\n"
                 "{not json\n"
                 "{\"Action\":\"die\",\"Actor\":{\"Attributes\":{\"name\":\"/tarn-app-noid\"}}}\n"
                 "{\"Action\":\"start\",\"Actor\":{\"ID\":\"abc\",\"Attributes\":{\"name\":"
                 "\"tarn-app-hooked\"}}}\n");
  engine_.record("GET /v1.45/events");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    auto watcher = rt::spawn(watch_docker_events(*state_->client, ctx, quick_watch()));
    // The expected text ends in a space because the missing id is reported as an empty string.
    EXPECT_EQ(describe(co_await next_event(*ctx, kContainerEvent)), "died tarn-app-noid ");
    EXPECT_EQ(describe(co_await next_event(*ctx, kContainerEvent)), "started tarn-app-hooked abc");
    // The answer ended; the watcher subscribes again, now to the engine itself.
    engine_.clear_hooks();
    engine_.record("GET /v1.45/events");
    co_await wait_for_subscription(*ctx, 1);
    const std::string real = run_detached("tarn-app-real", "/loop");
    // Passes over other containers' events; running out of time also enters the branch, where the
    // comparison then fails.
    for (;;) {
      const std::string e = describe(co_await next_event(*ctx, kContainerEvent));
      if (e == "started tarn-app-real " + real || e == "none") {
        EXPECT_EQ(e, "started tarn-app-real " + real);
        break;
      }
    }
    co_await watcher.abort_and_join();
  };
  test::run(body(), 4);
  // At least one, not exactly one: the scripted answer can be served and end several times before
  // the hooks are cleared. The text says 5s although the wait here is 100 ms.
  EXPECT_GE(capture.count("docker events stream ended — resubscribing in 5s"), 1u);
  EXPECT_TRUE(capture.contains(R"("target":"tarnwell_worker::docker")"));
}

TEST_F(DockerEventsWatch, TheDaemonWatcherStoresAFailedListingAsTheEmptyList) {
  const std::string id = run_detached("recipe-listed", "/loop");
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    // The stale pair proves that the first listing replaces the table instead of adding to it.
    tarn::docker::store_container_snapshot({{"stale", "recipe-stale"}});
    auto watcher =
        rt::spawn(watch_docker_daemon(*state_->client, ctx, quick_watch(), FirstProbe::AtOnce));
    auto listed = [] {
      auto c = container_snapshot().containers;
      return c.size() == 1u && c.front().second == "recipe-listed";
    };
    for (int i = 0; i < 1200 && !listed(); ++i) {
      co_await rt::sleep(50ms);
    }
    EXPECT_EQ(container_snapshot().containers,
              (std::vector<tarn::docker::ContainerPair>{{id, "recipe-listed"}}));
    // From here each listing fails, and the table must go from one container to none rather than
    // keep its last good content.
    engine_.answer("GET /v1.45/containers/json?all=true", 500, R"({"message":"listing broke"})");
    for (int i = 0; i < 1200 && container_snapshot().digest != kEmptyListDigest; ++i) {
      co_await rt::sleep(50ms);
    }
    EXPECT_EQ(container_snapshot().digest, kEmptyListDigest);
    EXPECT_TRUE(container_snapshot().containers.empty());
    EXPECT_FALSE(watcher.is_finished()) << "an engine outage does not end the watcher";
    co_await watcher.abort_and_join();
  };
  test::run(body(), 4);
}

TEST_F(DockerEventsWatch, AnEngineThatComesUpMakesTheSessionReconnect) {
  test::TempDir dir;
  test::LogCapture capture(dir);
  const auto link_path = dir / "docker.sock";
  test::ScopedEnv host("DOCKER_HOST", "unix://" + link_path.string());
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    // Without a client the watcher has nothing to list and probes for an engine instead.
    auto watcher =
        rt::spawn(watch_docker_daemon(std::nullopt, ctx, quick_watch(), FirstProbe::AtOnce));
    // Several silent probes find no socket.
    co_await rt::sleep(500ms);
    EXPECT_FALSE(watcher.is_finished());
    EXPECT_FALSE(capture.contains("docker recovered"));
    // The link makes the running engine appear at the probed path in one step, with no engine
    // start to wait for.
    std::filesystem::create_symlink(engine_.socket(), link_path);
    EXPECT_TRUE(co_await rt::timeout(kEventWait, ctx->reconnect->wait()));
    auto end = co_await rt::timeout(kEventWait, watcher.join());
    // The first test says that the join came in time, the second that the task ended by itself and
    // was not aborted.
    EXPECT_TRUE(end && *end) << "the watcher ends after asking for the reconnect";
  };
  test::run(body(), 4);
  EXPECT_EQ(capture.count("docker recovered — reconnecting to refresh worker capabilities"), 1u);
  EXPECT_TRUE(capture.contains(R"("target":"tarnwell_worker::docker")"));
}

TEST_F(DockerEventsWatch, TheStartHookSpawnsTheEventsWatcherOnlyWithAnEngine) {
  auto body = [&]() -> rt::Awaitable<void> {
    auto ctx = session_context();
    DockerModuleOptions options;
    options.watch = quick_watch();
    DockerModule with(state_, options);
    auto tasks = with.start(ctx);
    // One task watches the daemon, the other the events; a state without a client gets the daemon
    // watcher alone, which can still notice an engine that comes up.
    EXPECT_EQ(tasks.size(), 2u);
    auto absent = std::make_shared<tarn::docker::DockerState>();
    absent->detail = "docker socket unavailable: x";
    DockerModule without(absent, options);
    auto alone = without.start(ctx);
    EXPECT_EQ(alone.size(), 1u);
    for (auto& t : tasks) co_await t.abort_and_join();
    for (auto& t : alone) co_await t.abort_and_join();
  };
  test::run(body(), 4);
}

}  // namespace
}  // namespace tarn::modules::docker
